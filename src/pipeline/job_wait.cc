/*
 * Paces the status checks of an outside job with a ticker bound to a derived context, whose
 * deadline is the earlier of the limit and the caller's own.
 */
#include "pipeline/job_wait.h"

#include "base/monotonic.h"

namespace tallowfen::pipeline {

namespace {

base::SteadyTime LimitOf(const base::Context& ctx, base::Duration limit) {
  base::SteadyTime at = base::SteadyNow() + limit;
  if (auto deadline = ctx.Deadline(); deadline && *deadline < at) at = *deadline;
  return at;
}

}  // namespace

JobWaiter::JobWaiter(const base::Context& ctx, base::Duration interval, base::Duration limit)
    : ctx_(ctx), ticker_(base::Clock::Real(), interval) {
  auto [limited, cancel] = base::WithDeadline(ctx, LimitOf(ctx, limit));
  limit_ctx_ = std::move(limited);
  cancel_ = std::move(cancel);
}

JobWaiter::~JobWaiter() { cancel_(); }

JobWaiter::Outcome JobWaiter::Next() {
  if (ticker_.Next(limit_ctx_)) return Outcome::kTick;
  // limit_ctx_ ends in both cases, so the caller's context tells which it was.
  return ctx_.Done() ? Outcome::kCancelled : Outcome::kTimedOut;
}

}  // namespace tallowfen::pipeline
