// Limits on attempts per key (a client address, an identity), for the authentication routes.
//
//   AttemptLimiter guesses({.max_attempts = 10, .window = std::chrono::minutes(5)});
//   if (auto wait = guesses.Blocked("users:ada@example.com")) return TooMany(*wait);
//   if (!password_ok) guesses.Count("users:ada@example.com");
//
// Each key has a token bucket holding `max_attempts` that refills one attempt every
// window / max_attempts, so a burst of `max_attempts` is allowed and then one attempt per refill.
// Buckets that are full again are dropped, so memory follows the keys that were limited lately.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "framework/ratelimit/bucket.h"

namespace tallowfen::framework::ratelimit {

struct AttemptLimit {
  int max_attempts = 10;  // below 1: no limit
  std::chrono::seconds window{300};
};

// Thread-safe.
class AttemptLimiter {
 public:
  explicit AttemptLimiter(AttemptLimit limit, const base::Clock& clock = base::Clock::Real());

  // Counts one attempt under `key`: nullopt when it may go ahead, else how long until the next
  // one may (the attempt is not counted then).
  std::optional<std::chrono::seconds> Take(std::string_view key);
  // Whether an attempt under `key` would be refused now, without counting one.
  std::optional<std::chrono::seconds> Blocked(std::string_view key);
  // Counts an attempt whatever the bucket holds (a failed one, after Blocked let it through).
  void Count(std::string_view key);

  void SetLimit(AttemptLimit limit);  // forgets every bucket
  size_t KeyCount() const;

 private:
  BucketState& BucketLocked(std::string_view key, base::Time now);
  void PruneLocked(base::Time now);
  static std::chrono::seconds Seconds(base::Duration d);

  const base::Clock& clock_;
  mutable std::mutex mu_;
  AttemptLimit limit_;
  std::unordered_map<std::string, BucketState> buckets_;
  base::Time last_prune_;
};

}  // namespace tallowfen::framework::ratelimit
