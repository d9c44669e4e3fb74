// Small file helpers of the configuration loader.
#pragma once

#include <string>

#include "base/error.h"

namespace tallowfen::config::internal {

// Payload of a ReadFile failure.
struct ReadFailure {
  bool not_found = false;  // the file does not exist
};

// The whole file. Failures read "open <path>: <reason>" or "read <path>: <reason>" and carry a
// ReadFailure.
base::Result<std::string> ReadFile(const std::string& path);

// True when something exists at `path`.
bool Exists(const std::string& path);

}  // namespace tallowfen::config::internal
