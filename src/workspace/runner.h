// The background tasks that run workspace reprocesses: each request starts one task that
// outlives the request, under a budget of its own. The tasks belong to one task group, which
// Stop (a background service's stop at shut-down) cancels and joins, so no reprocess outlives
// the services it uses.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/lifecycle.h"
#include "base/task.h"

namespace tallowfen::workspace {

// Thread-safe.
class ReprocessRunner : public base::ServiceLifecycleManager {
 public:
  ReprocessRunner();
  ~ReprocessRunner() override;

  // Runs `fn` on a task of its own with a fresh context (not the caller's) that ends after
  // `budget` or at Stop. False once stopped.
  bool Go(std::string name, base::Duration budget, std::function<void(const base::Context&)> fn);
  // Accepts tasks again after a Stop.
  base::Status Start(const base::Context& ctx) override;
  // Cancels the running tasks and waits for them; later Go calls are refused until Start.
  base::Status Stop(const base::Context& ctx) override;
  size_t Running() const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<base::TaskGroup> group_;
};

}  // namespace tallowfen::workspace
