// One program run in a child process of its own, confined: its own process group, limits on
// address space, processor time, file writes and open files, a wall-clock deadline, a cap on
// what it may write to its standard output. Input comes from an in-memory file on its standard
// input. Thread-safe (each call has its own child).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tallowfen::convert_standin {

struct ConfineLimits {
  std::chrono::milliseconds deadline{60'000};
  // RLIMIT_AS of the child; 0 leaves it as it is.
  uint64_t address_space_bytes = 0;
  uint64_t max_output_bytes = 64ull << 20;
  uint64_t max_error_bytes = 64ull << 10;  // more is read and dropped
};

struct ConfinedRun {
  enum class End {
    kExited,          // exit_code holds its status
    kSignalled,       // signal holds the signal that ended it
    kTimedOut,        // killed at the deadline
    kOutputTooLarge,  // killed when its output passed the cap
    kStopped,         // killed because the caller asked to stop
  };
  End end = End::kExited;
  int exit_code = -1;
  int signal = 0;
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};

// Runs `argv` (argv[0] is the program's path) with exactly the environment `env`
// ("NAME=value" entries), `input` on its standard input. Fails only when the child could not be
// started; every way the child ends is in the result. `stop`, when given, is polled: once true
// the child is killed.
base::Result<ConfinedRun> RunConfined(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env, std::string_view input,
                                      const ConfineLimits& limits,
                                      const std::atomic<bool>* stop = nullptr);

}  // namespace tallowfen::convert_standin
