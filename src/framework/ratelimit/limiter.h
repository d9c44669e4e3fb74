// Per-client request limits for the HTTP layer.
//
// A rule limits the requests of one client (by its key, normally the remote address) that fall
// under a label to `max_requests` per `duration`. Labels:
//   "/api/collections/users/auth-with-password"  one path exactly
//   "POST /api/collections/users/records"         one method and path exactly
//   "/api/"                                       every path under a prefix (ends with "/")
//   "users:auth"                                  an action tag of one collection
//   "*:auth"                                      an action tag of any collection
// A request is counted against the single most specific rule that applies to it: a tag rule
// of its collection, then a "*:" tag rule, then an exact method and path, an exact path, and
// then the longest prefix (with a method before without). Among rules of the same label one
// for the request's audience ("@guest" or "@auth") goes before one for everyone ("").
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "framework/ratelimit/bucket.h"

namespace tallowfen::framework::ratelimit {

inline constexpr std::string_view kAudienceAll = "";
inline constexpr std::string_view kAudienceGuest = "@guest";
inline constexpr std::string_view kAudienceAuth = "@auth";

struct Rule {
  std::string label;
  int max_requests = 0;
  std::chrono::seconds duration{0};
  std::string audience;  // "", "@guest" or "@auth"

  // Fails for an unknown label form or audience, fewer than one request or a duration below
  // one second.
  base::Status Validate() const;
};

struct Request {
  std::string_view client_key;
  std::string_view method;  // "GET", "POST", ...
  std::string_view path;    // without the query
  // Action tags of the request, such as "users:auth" (collection name and action).
  std::vector<std::string> tags;
  bool authenticated = false;
};

struct Decision {
  bool allowed = true;
  // For a refusal: whole seconds (at least 1) until the next request would be allowed.
  std::chrono::seconds retry_after{0};
  // The label of the rule that decided, or empty when no rule applies.
  std::string label;
};

class Limiter {
 public:
  explicit Limiter(const base::Clock& clock = base::Clock::Real());

  // Replaces the rules (each is validated first; nothing changes on failure) and forgets every
  // bucket.
  base::Status SetRules(std::vector<Rule> rules);
  std::vector<Rule> Rules() const;

  // Counts the request and answers whether it may go ahead.
  Decision Check(const Request& request);

  // Drops the buckets that are full again: a fresh bucket behaves the same. Also done on its
  // own during Check, at most once per `prune_interval`.
  void Prune();
  void SetPruneInterval(base::Duration interval);
  size_t BucketCount() const;

 private:
  const Rule* Match(const Request& request) const;
  const Rule* FindLabel(std::string_view label, bool authenticated) const;
  void PruneLocked(base::Time now);

  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::unordered_map<std::string, BucketState> buckets_;
  base::Duration prune_interval_ = std::chrono::minutes(1);
  base::Time last_prune_;
};

}  // namespace tallowfen::framework::ratelimit
