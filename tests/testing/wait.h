// Waiting on a condition with a deadline, in place of fixed sleeps.
#pragma once

#include <chrono>
#include <functional>

namespace tallowfen::testing {

// Polls `condition` every `interval` until it holds or `timeout` has passed; true when it held
// (it is asked once more at the deadline). Thread-safe as far as `condition` is.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::nanoseconds timeout = std::chrono::seconds(30),
             std::chrono::nanoseconds interval = std::chrono::milliseconds(2));

}  // namespace tallowfen::testing
