/*
 * Polls a condition against a steady-clock deadline, which changes of the system time cannot move.
 */
#include "testing/wait.h"

#include <thread>

namespace tallowfen::testing {

bool WaitFor(const std::function<bool()>& condition, std::chrono::nanoseconds timeout,
             std::chrono::nanoseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // Catches a condition that came true since the loop's test.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace tallowfen::testing
