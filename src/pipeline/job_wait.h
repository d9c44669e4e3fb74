// Waiting for an outside job between status checks: a tick every interval, until the context
// ends or a time limit passes.
#pragma once

#include <chrono>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"

namespace tallowfen::pipeline {

// How the message of a job's "timeout" error begins when the job itself passed its time limit
// (not one call to the service): running it again would only wait as long once more.
inline constexpr std::string_view kJobTimeLimitMessage = "job timeout for document ";

// Not thread-safe: one waiter per job.
class JobWaiter {
 public:
  enum class Outcome { kTick, kCancelled, kTimedOut };

  // The limit is `limit` from now, or the context's deadline when that comes first. The first
  // tick comes one interval from now.
  JobWaiter(const base::Context& ctx, base::Duration interval, base::Duration limit);
  ~JobWaiter();
  JobWaiter(const JobWaiter&) = delete;
  JobWaiter& operator=(const JobWaiter&) = delete;

  // Waits for the next tick. kCancelled when the context ended (also when the limit passed at
  // the same time), kTimedOut when only the limit passed.
  Outcome Next();

 private:
  const base::Context& ctx_;
  base::Context limit_ctx_;
  base::CancelFunc cancel_;
  base::Ticker ticker_;
};

}  // namespace tallowfen::pipeline
