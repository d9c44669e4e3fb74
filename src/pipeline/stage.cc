/*
 * Refills on demand: Allow first credits the time passed since the last refill, so no timer is
 * needed.
 */
#include "pipeline/stage.h"

#include <algorithm>

namespace tallowfen::pipeline {

TokenBucket::TokenBucket(double rate, int burst, const base::Clock* clock)
    : clock_(clock ? *clock : base::Clock::Real()),
      rate_(rate),
      burst_(burst > 0 ? burst : 1),
      tokens_(burst_),
      last_(clock_.Now()) {}

bool TokenBucket::Allow() {
  std::lock_guard lock(mu_);
  base::Time now = clock_.Now();
  if (now > last_) {
    double seconds = std::chrono::duration<double>(now - last_).count();
    // At rate 2, a quarter second lifts 0.5 tokens to 1.0, enough for one start.
    tokens_ = std::min(burst_, tokens_ + seconds * rate_);
    last_ = now;
  }
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

}  // namespace tallowfen::pipeline
