/*
 * Keeps one token bucket per key, created on first use, with one mutex over the map and the limit.
 * Take asks and charges in one step, while Blocked only asks and Count charges afterwards, which
 * suits callers that charge failures alone. Full buckets are dropped at most once a minute, as a
 * side effect of Take and Count.
 */
#include "framework/ratelimit/attempts.h"

#include <algorithm>

namespace tallowfen::framework::ratelimit {
namespace {

constexpr auto kPruneInterval = std::chrono::minutes(1);

}  // namespace

AttemptLimiter::AttemptLimiter(AttemptLimit limit, const base::Clock& clock)
    : clock_(clock), limit_(limit), last_prune_(clock.Now()) {}

std::chrono::seconds AttemptLimiter::Seconds(base::Duration d) {
  // Rounds up and reports at least 1, so a wait of 200 ms becomes 1 second.
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(d));
}

BucketState& AttemptLimiter::BucketLocked(std::string_view key, base::Time now) {
  PruneLocked(now);
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) {
    // Ten attempts in 300 seconds give 10 / 300 tokens per second, one every 30 seconds. The floor
    // of 1 keeps a zero window from dividing by zero.
    double window = std::max<double>(1.0, static_cast<double>(limit_.window.count()));
    double burst = static_cast<double>(limit_.max_attempts);
    it = buckets_.emplace(std::string(key), BucketState(burst / window, burst, now)).first;
  }
  return it->second;
}

std::optional<std::chrono::seconds> AttemptLimiter::Take(std::string_view key) {
  std::lock_guard<std::mutex> g(mu_);
  if (limit_.max_attempts < 1) return std::nullopt;
  base::Time now = clock_.Now();
  BucketState& b = BucketLocked(key, now);
  if (b.Take(now)) return std::nullopt;
  return Seconds(b.TimeToToken(now));
}

std::optional<std::chrono::seconds> AttemptLimiter::Blocked(std::string_view key) {
  std::lock_guard<std::mutex> g(mu_);
  if (limit_.max_attempts < 1) return std::nullopt;
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) return std::nullopt;
  base::Time now = clock_.Now();
  base::Duration wait = it->second.TimeToToken(now);
  if (wait == base::Duration::zero()) return std::nullopt;
  return Seconds(wait);
}

void AttemptLimiter::Count(std::string_view key) {
  std::lock_guard<std::mutex> g(mu_);
  if (limit_.max_attempts < 1) return;
  base::Time now = clock_.Now();
  BucketState& b = BucketLocked(key, now);
  b.Refill(now);
  // Stops at zero: concurrent attempts that all got past Blocked leave an empty bucket, not a
  // debt.
  b.tokens = std::max(0.0, b.tokens - 1.0);
}

void AttemptLimiter::SetLimit(AttemptLimit limit) {
  std::lock_guard<std::mutex> g(mu_);
  limit_ = limit;
  // Existing buckets carry the rate and burst of the old limit.
  buckets_.clear();
}

size_t AttemptLimiter::KeyCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return buckets_.size();
}

void AttemptLimiter::PruneLocked(base::Time now) {
  if (now - last_prune_ < kPruneInterval) return;
  last_prune_ = now;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    it = it->second.Full(now) ? buckets_.erase(it) : std::next(it);
  }
}

}  // namespace tallowfen::framework::ratelimit
