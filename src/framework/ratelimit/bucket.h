// Token buckets: a rate in tokens per second up to a burst, starting full.
#pragma once

#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tallowfen::framework::ratelimit {

// The unlocked arithmetic of one bucket, for owners that hold their own lock.
struct BucketState {
  BucketState(double rate, double burst, base::Time now);

  // Adds the tokens earned since the last call.
  void Refill(base::Time now);
  // Takes one token when one is there (after refilling).
  bool Take(base::Time now);
  // How long until one token is there (zero when one is there now); base::Duration::max() when
  // the bucket never refills.
  base::Duration TimeToToken(base::Time now);
  bool Full(base::Time now);

  double rate;    // tokens per second
  double burst;   // capacity
  double tokens;  // available now
  base::Time last;
};

class TokenBucket {
 public:
  // `rate` tokens per second (0 or more), holding at most `burst` tokens (burst below 1 holds
  // no whole token: every request is refused).
  TokenBucket(double rate, double burst, const base::Clock& clock = base::Clock::Real());

  // Takes a token if one is there now; never waits.
  bool Allow();
  // Waits for a token and takes it; fails with the context's error when it ends first.
  base::Status Wait(const base::Context& ctx);
  // How long until a token is there; zero when one is there now.
  base::Duration RetryAfter();

  double rate() const { return state_.rate; }
  double burst() const { return state_.burst; }

 private:
  const base::Clock& clock_;
  std::mutex mu_;
  BucketState state_;
};

}  // namespace tallowfen::framework::ratelimit
