/*
 * Does the token bucket arithmetic lazily: no timer runs, and each query first adds what the time
 * since the last one has earned. BucketState leaves locking to its owner, while TokenBucket pairs
 * one with a mutex and a clock and sleeps outside that mutex.
 */
#include "framework/ratelimit/bucket.h"

#include <algorithm>
#include <cmath>

namespace tallowfen::framework::ratelimit {

BucketState::BucketState(double r, double b, base::Time now)
    : rate(std::max(0.0, r)), burst(std::max(0.0, b)), tokens(burst), last(now) {}

void BucketState::Refill(base::Time now) {
  if (now <= last) return;  // a clock set back earns nothing
  double elapsed = std::chrono::duration<double>(now - last).count();
  // At 2 tokens per second, 1.5 seconds earn 3 tokens, cut off at the burst.
  tokens = std::min(burst, tokens + elapsed * rate);
  last = now;
}

bool BucketState::Take(base::Time now) {
  Refill(now);
  if (tokens < 1.0) return false;
  tokens -= 1.0;
  return true;
}

base::Duration BucketState::TimeToToken(base::Time now) {
  Refill(now);
  if (tokens >= 1.0) return base::Duration::zero();
  // A burst below 1 never holds a whole token, and a zero rate would divide by zero below.
  if (rate <= 0.0 || burst < 1.0) return base::Duration::max();
  // With 0.25 tokens and a rate of 0.5, the missing 0.75 takes 1.5 seconds.
  double seconds = (1.0 - tokens) / rate;
  // Rounded up so that waiting this long finds the token.
  return std::chrono::ceil<base::Duration>(std::chrono::duration<double>(seconds));
}

bool BucketState::Full(base::Time now) {
  Refill(now);
  return tokens >= burst;
}

TokenBucket::TokenBucket(double rate, double burst, const base::Clock& clock)
    : clock_(clock), state_(rate, burst, clock.Now()) {}

bool TokenBucket::Allow() {
  std::lock_guard<std::mutex> g(mu_);
  return state_.Take(clock_.Now());
}

base::Status TokenBucket::Wait(const base::Context& ctx) {
  while (true) {
    base::Duration wait;
    {
      std::lock_guard<std::mutex> g(mu_);
      base::Time now = clock_.Now();
      if (state_.Take(now)) return base::Ok();
      wait = state_.TimeToToken(now);
    }
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (wait == base::Duration::max()) {
      // Never refills: only the context can end the wait.
      std::mutex m;
      std::condition_variable cv;
      std::unique_lock<std::mutex> lock(m);
      ctx.Wait(lock, cv, [] { return false; });
      return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
    }
    // The awaited token is not reserved: another caller may take it first, so the loop goes back
    // to Take.
    if (!clock_.Sleep(ctx, wait)) {
      return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
    }
  }
}

base::Duration TokenBucket::RetryAfter() {
  std::lock_guard<std::mutex> g(mu_);
  return state_.TimeToToken(clock_.Now());
}

}  // namespace tallowfen::framework::ratelimit
