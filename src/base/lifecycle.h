// The start/stop contract of a service that runs work of its own in the background.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace tallowfen::base {

class ServiceLifecycleManager {
 public:
  virtual ~ServiceLifecycleManager() = default;
  virtual Status Start(const Context& ctx) = 0;
  virtual Status Stop(const Context& ctx) = 0;
};

}  // namespace tallowfen::base
