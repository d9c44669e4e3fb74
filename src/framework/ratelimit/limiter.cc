/*
 * Picks the one rule that applies to a request and charges a token bucket kept per client and
 * rule. SetRules validates and installs the rules, and Check prunes when due, matches, then takes
 * a token or works out the retry time. Rules and buckets share one mutex; Match and FindLabel
 * return pointers into rules_, which are valid only while it is held.
 */
#include "framework/ratelimit/limiter.h"

#include <cctype>
#include <cmath>
#include <tuple>

namespace tallowfen::framework::ratelimit {
namespace {

// Separates "users:auth" from path labels. A colon inside a path does not make a tag, because
// "/a:b" starts with a slash and "GET /a:b" holds a space.
bool IsTagLabel(std::string_view label) {
  return !label.empty() && label.front() != '/' && label.find(' ') == std::string_view::npos &&
         label.find(':') != std::string_view::npos;
}

bool ValidTagPart(std::string_view s, bool allow_star) {
  if (s.empty()) return false;
  if (allow_star && s == "*") return true;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

// Splits "METHOD /path" into its parts; a label without a method gives an empty method.
bool SplitPathLabel(std::string_view label, std::string_view* method, std::string_view* path) {
  *method = {};
  *path = label;
  if (size_t space = label.find(' '); space != std::string_view::npos) {
    *method = label.substr(0, space);
    *path = label.substr(space + 1);
    // A leading space gives an empty method, which is refused here rather than read as "any
    // method".
    if (method->empty()) return false;
    for (char c : *method) {
      if (!std::isupper(static_cast<unsigned char>(c))) return false;
    }
  }
  return !path->empty() && path->front() == '/' && path->find(' ') == std::string_view::npos;
}

bool AudienceFits(std::string_view audience, bool authenticated) {
  if (audience == kAudienceGuest) return !authenticated;
  if (audience == kAudienceAuth) return authenticated;
  return true;
}

}  // namespace

base::Status Rule::Validate() const {
  if (IsTagLabel(label)) {
    size_t colon = label.find(':');
    // The star is accepted only before the colon. The split is at the first colon, so in
    // "users:auth:x" the second part is "auth:x", which fails on its own colon.
    if (!ValidTagPart(label.substr(0, colon), true) ||
        !ValidTagPart(label.substr(colon + 1), false)) {
      return base::Failf("invalid rate limit label \"{}\"", label);
    }
  } else {
    std::string_view method;
    std::string_view path;
    if (!SplitPathLabel(label, &method, &path)) {
      return base::Failf("invalid rate limit label \"{}\"", label);
    }
  }
  if (audience != kAudienceAll && audience != kAudienceGuest && audience != kAudienceAuth) {
    return base::Failf(
        "invalid rate limit audience \"{}\" (expected \"\", \"@guest\" or \"@auth\")", audience);
  }
  if (max_requests < 1) {
    return base::Failf("rate limit \"{}\": max requests must be at least 1", label);
  }
  if (duration < std::chrono::seconds(1)) {
    return base::Failf("rate limit \"{}\": duration must be at least 1 second", label);
  }
  return base::Ok();
}

Limiter::Limiter(const base::Clock& clock) : clock_(clock), last_prune_(clock.Now()) {}

base::Status Limiter::SetRules(std::vector<Rule> rules) {
  for (const Rule& r : rules) {
    // Validation runs over the whole list before anything is replaced, so one bad rule leaves the
    // current rules and buckets as they were.
    if (auto st = r.Validate(); !st) return st;
  }
  std::lock_guard<std::mutex> g(mu_);
  rules_ = std::move(rules);
  // A bucket keeps the rate and burst it was created with, so a rule that kept its label but
  // changed its numbers would otherwise go on with the old ones.
  buckets_.clear();
  return base::Ok();
}

std::vector<Rule> Limiter::Rules() const {
  std::lock_guard<std::mutex> g(mu_);
  return rules_;
}

const Rule* Limiter::FindLabel(std::string_view label, bool authenticated) const {
  const Rule* general = nullptr;
  for (const Rule& r : rules_) {
    if (r.label != label || !AudienceFits(r.audience, authenticated)) continue;
    // A rule naming the audience wins at once, wherever it stands in the list; a general one is
    // only remembered, and the first of several is kept.
    if (!r.audience.empty()) return &r;
    if (general == nullptr) general = &r;
  }
  return general;
}

const Rule* Limiter::Match(const Request& req) const {
  for (const std::string& tag : req.tags) {
    if (const Rule* r = FindLabel(tag, req.authenticated)) return r;
  }
  for (const std::string& tag : req.tags) {
    size_t colon = tag.find(':');
    if (colon == std::string::npos) continue;
    // The substring keeps its colon, so "users:auth" looks up "*:auth". This second pass runs
    // after all exact tags have failed, so an exact match on a later tag beats a star match on an
    // earlier one.
    if (const Rule* r = FindLabel("*" + tag.substr(colon), req.authenticated)) return r;
  }
  std::string with_method = fmt::format("{} {}", req.method, req.path);
  if (const Rule* r = FindLabel(with_method, req.authenticated)) return r;
  if (const Rule* r = FindLabel(req.path, req.authenticated)) return r;

  // Longest prefix; on equal length the rule with a method wins.
  const Rule* best = nullptr;
  size_t best_len = 0;
  bool best_has_method = false;
  bool best_has_audience = false;
  for (const Rule& r : rules_) {
    if (IsTagLabel(r.label) || !AudienceFits(r.audience, req.authenticated)) continue;
    std::string_view method;
    std::string_view path;
    if (!SplitPathLabel(r.label, &method, &path) || path.back() != '/') continue;
    if (!method.empty() && method != req.method) continue;
    if (!req.path.starts_with(path)) continue;
    bool has_method = !method.empty();
    bool has_audience = !r.audience.empty();
    // Tuples compare left to right, so length decides first: for POST /api/users/1, "/api/users/"
    // (11) beats "POST /api/" (5). The comparison is strict, so the earlier of two equal rules
    // stays.
    auto rank = std::tuple(path.size(), has_method, has_audience);
    if (best == nullptr || rank > std::tuple(best_len, best_has_method, best_has_audience)) {
      best = &r;
      best_len = path.size();
      best_has_method = has_method;
      best_has_audience = has_audience;
    }
  }
  return best;
}

Decision Limiter::Check(const Request& req) {
  std::lock_guard<std::mutex> g(mu_);
  base::Time now = clock_.Now();
  if (now - last_prune_ >= prune_interval_) PruneLocked(now);

  const Rule* rule = Match(req);
  Decision d;
  if (rule == nullptr) return d;
  d.label = rule->label;
  // The key names the rule, not the requested path, so all paths under a prefix rule draw on one
  // bucket per client. The audience keeps guest and signed-in counts of the same label apart.
  std::string key = fmt::format("{}\x1f{}\x1f{}", req.client_key, rule->label, rule->audience);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    // 100 requests per 60 seconds give a capacity of 100 and about 1.67 tokens per second: a full
    // burst at first, then a steady trickle.
    double rate =
        static_cast<double>(rule->max_requests) / static_cast<double>(rule->duration.count());
    it = buckets_.emplace(std::move(key), BucketState(rate, rule->max_requests, now)).first;
  }
  if (it->second.Take(now)) return d;
  d.allowed = false;
  double wait = std::chrono::duration<double>(it->second.TimeToToken(now)).count();
  // Rounded up to whole seconds. One token takes at most duration / max_requests seconds, so the
  // upper bound only catches rounding.
  wait = std::clamp(std::ceil(wait), 1.0, static_cast<double>(rule->duration.count()));
  d.retry_after = std::chrono::seconds(static_cast<int64_t>(wait));
  return d;
}

void Limiter::Prune() {
  std::lock_guard<std::mutex> g(mu_);
  PruneLocked(clock_.Now());
}

void Limiter::PruneLocked(base::Time now) {
  last_prune_ = now;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    // Full refills the bucket to `now` before comparing, so a bucket idle since its last request
    // is judged by its present level.
    if (it->second.Full(now)) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

void Limiter::SetPruneInterval(base::Duration interval) {
  std::lock_guard<std::mutex> g(mu_);
  prune_interval_ = interval;
}

size_t Limiter::BucketCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return buckets_.size();
}

}  // namespace tallowfen::framework::ratelimit
