/*
 * Builds and runs a whole server application behind one App object. The constructor makes the
 * parts that live as long as the App (mail forwarder, realtime broker, cron, limiters, hooks);
 * Bootstrap opens the data directory and builds the database, store, settings, files, tokens and
 * auth API on it, and ResetBootstrapState takes those down again. Serve bootstraps if needed,
 * binds the address, applies migrations, assembles the router and blocks until StopServer or its
 * context ends it. Store events pass through hooks owned by the App, so handlers bound before
 * Bootstrap also see a store opened later. State is shared through Impl under separate mutexes: mu
 * for the bootstrapped parts, net_mu for the address and rate limit policy, mailer_mu for the
 * mailer, serve_mu for the serve state.
 */
#include "framework/app.h"

#include <sys/stat.h>

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "base/log/log.h"
#include "base/task.h"
#include "framework/admin/console.h"
#include "framework/admin/request_log.h"
#include "framework/app_internal.h"
#include "framework/auth/auth.h"
#include "framework/backup/backup.h"
#include "framework/files/routes.h"
#include "framework/http/api_error.h"
#include "framework/http/middleware.h"
#include "framework/mail/smtp.h"
#include "framework/realtime/routes.h"
#include "framework/security/encrypt.h"
#include "framework/security/random.h"

namespace tallowfen::framework {
namespace {

constexpr std::string_view kServeTerminateId = "__tfServeTerminate";
constexpr int kServeTerminatePriority = -9999;

// Runs the app's own chain for a store hook: the store's handler forwards to it, so handlers
// bound on the app before bootstrap see every store the app opens.
void Forward(store::Hook<store::RecordEvent>& from, store::Hook<store::RecordEvent>& to) {
  // The handler keeps a reference to the app's hook, which lives in Impl and so outlasts the store
  // that owns the source hook. What is left of the store's own chain becomes the final step of the
  // app's chain: an app handler that returns without calling next stops the store's chain too.
  from.Bind(
      {[&to](store::RecordEvent& e, const store::Next& next) -> base::Status {
         // Both the id and the name go in as tags, so a handler bound under either one is found.
         const store::Collection& c = e.record->collection();
         return to.Trigger(e, {c.id, c.name}, [&next](store::RecordEvent&) { return next(); });
       },
       {},
       0,
       "__tfAppForward"});
}

// Adds each key of a JSON object as a field of the log event and then sends it. Fields that are
// not an object, null included, are left out and the message is logged alone.
void Emit(log::Event&& ev, std::string_view message, const nlohmann::json& fields) {
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) ev.Any(it.key(), it.value());
  }
  ev.Msg(message);
}

// The default log function of the HTTP server, set by the constructor when the options bring none.
// It maps the server's levels one to one to the process log; the switch has no default case, so a
// new level needs a case here or its lines are dropped.
void ServerLog(http::LogLevel level, std::string_view message, const nlohmann::json& fields) {
  switch (level) {
    case http::LogLevel::kDebug:
      return Emit(log::Debug(), message, fields);
    case http::LogLevel::kInfo:
      return Emit(log::Info(), message, fields);
    case http::LogLevel::kWarn:
      return Emit(log::Warn(), message, fields);
    case http::LogLevel::kError:
      return Emit(log::Error(), message, fields);
  }
}

// The one mailer handed out by App::Mailer and given to the auth API and the console. They can
// keep its address for good, because SetMailer swaps the target behind it and not this object.
class ForwardingMailer : public mail::Mailer {
 public:
  explicit ForwardingMailer(App::Impl& m) : m_(m) {}
  base::Status Send(const base::Context& ctx, const mail::Message& message) override {
    // The target is copied under the lock and used after it: a slow send does not hold up
    // SetMailer, and the copy keeps the mailer alive until the send is done.
    std::shared_ptr<mail::Mailer> target;
    {
      std::lock_guard<std::mutex> g(m_.mailer_mu);
      target = m_.mailer;
    }
    if (!message.from.address.empty()) return target->Send(ctx, message);
    // Without a sender of its own a message goes out as the application's sender.
    mail::Message with_sender = message;
    {
      // The settings are read for each message, so a changed sender applies to the next mail. They
      // are null while the app is not bootstrapped; the message then goes out with its empty
      // sender.
      std::lock_guard<std::mutex> g(m_.mu);
      if (m_.settings) {
        settings::Settings cur = m_.settings->Get();
        with_sender.from = {cur.meta.sender_name, cur.meta.sender_address};
      }
    }
    return target->Send(ctx, with_sender);
  }

 private:
  App::Impl& m_;
};

// ---- Client addresses and rate limits

struct IpAddress {
  // Set by ParseIp on success; addresses of different families are not compared with each other.
  int family = 0;  // AF_INET or AF_INET6
  // In network byte order, as inet_pton writes it. IPv4 uses the first four bytes, so a comparison
  // must not go past the family's length.
  std::array<unsigned char, 16> bytes{};
};

// Tries IPv4 first, then IPv6, and gives nullopt for anything else, such as a host name, an
// address with a port or an empty text. The copy into a string is needed because inet_pton wants a
// terminated text and a string_view need not be one.
std::optional<IpAddress> ParseIp(std::string_view text) {
  std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

// "1.2.3.4:80" -> "1.2.3.4", "[::1]:80" -> "::1".
std::string HostOf(std::string_view addr) {
  // Brackets mark an IPv6 address with a port. If the closing bracket is missing, everything after
  // the opening one is returned.
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    return std::string(end == std::string_view::npos ? addr.substr(1) : addr.substr(1, end - 1));
  }
  size_t colon = addr.rfind(':');
  // One single colon separates a port. A bare IPv6 address has several, so the first and the last
  // colon differ and the text is returned whole instead of losing its last group.
  if (colon != std::string_view::npos && addr.find(':') == colon) {
    return std::string(addr.substr(0, colon));
  }
  return std::string(addr);
}

// Strips spaces and tabs from both ends. The result points into the caller's text and is valid no
// longer than that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The client's address: from the first trusted proxy header holding a valid address (its
// leftmost or rightmost entry), else the peer of the connection.
std::string ClientIp(const http::Request& req, const settings::TrustedProxySettings& proxy) {
  // Headers are tried in the configured order. With no header configured, client-sent headers are
  // ignored and the peer address counts.
  for (const std::string& header : proxy.headers) {
    std::string value = req.Header(header);
    if (value.empty()) continue;
    std::vector<std::string_view> parts;
    std::string_view rest = value;
    while (true) {
      size_t comma = rest.find(',');
      // Without a further comma, comma is npos and substr takes the whole rest, so the last entry
      // is handled by the same line. Blank entries are dropped: "a, ,b" gives a and b.
      std::string_view part = Trim(rest.substr(0, comma));
      if (!part.empty()) parts.push_back(part);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (parts.empty()) continue;
    // For "a, b, c" this picks a with use_leftmost_ip and c without it. If the picked entry is no
    // valid address, the other entries of that header are not tried; the loop goes on to the next
    // header.
    std::string candidate(proxy.use_leftmost_ip ? parts.front() : parts.back());
    if (ParseIp(candidate)) return candidate;
  }
  return HostOf(req.remote_addr());
}

// True when `ip` equals an entry of `list` or falls in one of its CIDR ranges.
bool IsExcluded(std::string_view ip_text, const std::vector<std::string>& list) {
  if (list.empty()) return false;
  // A client text that is no address matches nothing, so such a client stays subject to the
  // limits.
  auto ip = ParseIp(ip_text);
  if (!ip) return false;
  for (const std::string& entry : list) {
    std::string_view e = Trim(entry);
    size_t slash = e.find('/');
    // Without a slash this parses the whole entry. Entries that do not parse, or are of the other
    // family than the client, are skipped without an error.
    auto net = ParseIp(e.substr(0, slash));
    if (!net || net->family != ip->family) continue;
    int total = ip->family == AF_INET ? 32 : 128;
    // An entry without a prefix length compares all bits of the family, which makes it a match for
    // one address.
    int bits = total;
    if (slash != std::string_view::npos) {
      std::string len(e.substr(slash + 1));
      char* end = nullptr;
      long v = std::strtol(len.c_str(), &end, 10);
      // The empty check matters: strtol gives 0 for an empty text and stops at its end, so an
      // entry ending in a bare slash would otherwise count as /0 and exclude every address of its
      // family.
      if (len.empty() || *end != '\0' || v < 0 || v > total) continue;
      bits = static_cast<int>(v);
    }
    bool match = true;
    // Compares byte by byte, the last byte perhaps in part. A /12 takes two rounds: n is 8 with
    // mask 0xFF for the first byte, then n is 4 with mask 0xF0 for the upper half of the second. A
    // /0 runs no round and match stays true.
    for (int i = 0; i < bits && match; i += 8) {
      int n = std::min(8, bits - i);
      unsigned char mask = static_cast<unsigned char>(0xFF << (8 - n));
      match = (ip->bytes[i / 8] & mask) == (net->bytes[i / 8] & mask);
    }
    if (match) return true;
  }
  return false;
}

// Action tags of the record and auth routes: "<collection>:<action>".
std::vector<std::string> ActionTags(std::string_view method, std::string_view path) {
  // Paths outside this prefix get no tag, so for them the limiter has just the method and path to
  // go by.
  constexpr std::string_view kPrefix = "/api/collections/";
  if (!path.starts_with(kPrefix)) return {};
  path.remove_prefix(kPrefix.size());
  std::vector<std::string_view> seg;
  // Splits the rest at slashes into views of the caller's path. One trailing slash adds no
  // segment, because the loop ends once nothing is left: "users/records/" gives "users" and
  // "records", just as it does without the slash.
  while (!path.empty()) {
    size_t slash = path.find('/');
    seg.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (seg.size() < 2 || seg[0].empty()) return {};
  // The collection is taken as the client wrote it in the path and is not looked up, so a request
  // that uses the id is tagged with the id.
  std::string c(seg[0]);
  std::string_view action;
  if (seg[1] == "records") {
    if (seg.size() == 2) {
      // POST on "/api/collections/users/records" gives "users:create" and GET gives "users:list".
      // Other methods leave the action empty and so yield no tag.
      action = method == "POST" ? "create" : (method == "GET" ? "list" : "");
    } else if (seg.size() == 3) {
      if (method == "GET") action = "view";
      if (method == "PATCH") action = "update";
      if (method == "DELETE") action = "delete";
    }
  } else if (seg.size() == 2 && seg[1].starts_with("auth-with-")) {
    action = "auth";
  } else if (seg.size() == 2 && seg[1] == "auth-refresh") {
    action = "authRefresh";
  } else if (seg.size() == 2 && seg[1].starts_with("request-")) {
    // The 8 is the length of "request-": "users/request-verification" is tagged
    // "users:verification". Confirm routes keep their whole segment as the action, so the request
    // and its confirmation have separate tags.
    action = seg[1].substr(8);  // "verification", "password-reset", ...
  } else if (seg.size() == 2 && seg[1].starts_with("confirm-")) {
    action = seg[1];
  }
  if (action.empty()) return {};
  return {c + ":" + std::string(action)};
}

// Makes the middleware that asks the limiter before the rest of the chain runs. It reads the
// signed-in record through AuthRecord, so it must come after LoadAuth; placed earlier, every
// request would count as a guest.
http::Middleware RateLimit(App::Impl& m) {
  return {[&m](http::Event& e, const http::Next& next) -> base::Status {
            App::Impl::NetPolicy policy;
            {
              // The policy is copied, so one request sees one consistent set of values even if the
              // settings change while it runs.
              std::lock_guard<std::mutex> g(m.net_mu);
              policy = m.net;
            }
            // The rest of the chain runs outside the lock: it may take minutes.
            if (!policy.rate_limits) return next();
            std::string ip = ClientIp(e.request(), policy.proxy);
            // An excluded client goes on before the limiter is asked, so its requests use up no
            // allowance.
            if (IsExcluded(ip, policy.excluded)) return next();
            ratelimit::Request req;
            req.client_key = ip;
            req.method = e.request().method();
            req.path = e.request().path();
            req.tags = ActionTags(req.method, req.path);
            req.authenticated = auth::AuthRecord(e) != nullptr;
            ratelimit::Decision d = m.limiter->Check(req);
            if (d.allowed) return next();
            // Set before failing, so that the error reply carries the time to wait.
            e.response().headers().Set("Retry-After", std::to_string(d.retry_after.count()));
            return base::Fail(http::NewTooManyRequestsError());
          },
          {}};
}

// Takes the rate limits and trusted proxy settings into effect.
void ApplyNetSettings(App::Impl& m, const settings::Settings& s) {
  std::vector<ratelimit::Rule> rules;
  for (const settings::RateLimitRule& r : s.rate_limits.rules) {
    rules.push_back({r.label, r.max_requests, std::chrono::seconds(r.duration), r.audience});
  }
  // The limiter gets the rules before the enabled flag below is set, so limits that are just being
  // switched on are not first checked against the old rules. A refused rule set is logged, and the
  // other settings are applied all the same.
  if (auto st = m.limiter->SetRules(std::move(rules)); !st) {
    log::Warn().Err(st.error()).Msg("Rate limit rules refused; the previous ones stay");
  }
  // One lock for all five values, so RateLimit, ClientAddress and the request log do not copy a
  // half-changed policy.
  std::lock_guard<std::mutex> g(m.net_mu);
  m.net.rate_limits = s.rate_limits.enabled;
  m.net.excluded = s.rate_limits.excluded;
  m.net.proxy = s.trusted_proxy;
  m.net.log_ip = s.logs.log_ip;
  m.net.log_auth_id = s.logs.log_auth_id;
}

// Tells Bootstrap's settings handler whether the mailer must be rebuilt. A connection setting
// added later has to be compared here as well as copied in SmtpConfigOf, or a change to it alone
// would not reach the running mailer. The sender is not part of it, since ForwardingMailer reads
// that for each mail.
bool SameSmtp(const settings::SmtpSettings& a, const settings::SmtpSettings& b) {
  return a.enabled == b.enabled && a.host == b.host && a.port == b.port &&
         a.username == b.username && a.password == b.password && a.auth_method == b.auth_method &&
         a.tls == b.tls && a.local_name == b.local_name;
}

// Translates the stored settings to the mailer's configuration. The enabled flag is not carried
// over; the caller checks it before making a mailer.
mail::SmtpConfig SmtpConfigOf(const settings::SmtpSettings& s) {
  mail::SmtpConfig c;
  c.host = s.host;
  c.port = s.port;
  c.username = s.username;
  c.password = s.password;
  // Without the tls setting the connection starts in plain text and STARTTLS is optional.
  c.security = s.tls ? mail::SmtpConfig::Security::kImplicitTls
                     : mail::SmtpConfig::Security::kStartTlsOptional;
  // Any other auth_method, the empty one included, leaves the configuration's own default.
  if (s.auth_method == "PLAIN") c.auth = mail::SmtpConfig::Auth::kPlain;
  if (s.auth_method == "LOGIN") c.auth = mail::SmtpConfig::Auth::kLogin;
  c.local_name = s.local_name;
  return c;
}

// ---- Realtime

}  // namespace

// Gives the rule form of a subscriber's auth record, loaded once and shared by later permission
// checks. The store is read without the lock, so two callers may load the same record at once; the
// later one to finish replaces the entry. The shared_ptr keeps an entry usable after it has left
// the cache.
std::shared_ptr<const RealtimeAuthCache::Entry> RealtimeAuthCache::Get(
    store::Store& store, const realtime::AuthIdentity& who) {
  auto collection = store.FindCollection(who.collection);
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Entries belong to one store. After a new bootstrap the first call with the new store drops
    // everything read from the old one.
    if (store_ != &store) {
      entries_.clear();
      store_ = &store;
    }
    auto it = entries_.find(std::make_pair(who.collection, who.id));
    // An entry counts only while its collection still equals the one the store gives now; after a
    // change to the collection the record is read again.
    if (it != entries_.end() && collection && it->second->collection == *collection) {
      return it->second;
    }
    generation = generation_;
  }
  auto entry = std::make_shared<Entry>();
  if (collection) entry->collection = *collection;
  // A record that is not found leaves found false, and this answer is cached too. That is why
  // creating an auth record must call Forget as well: otherwise the new record would go on being
  // treated as a guest.
  if (auto r = store.FindRecordById(who.collection, who.id)) {
    entry->found = true;
    entry->json = r->ToJson(true);
    entry->superuser = r->CollectionName() == auth::kSuperusersCollection;
  }
  std::lock_guard<std::mutex> g(mu_);
  // If Forget ran while the record was being read, the generation has moved on and what was read
  // may be old. The entry then serves this one call but is not kept. The same holds when another
  // store took over the cache meanwhile.
  if (generation == generation_ && store_ == &store && entry->collection) {
    // The size is bounded by emptying the whole cache when it is full; the entries are then loaded
    // again on demand.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.insert_or_assign(std::make_pair(who.collection, who.id), entry);
  }
  return entry;
}

// Drops one record's entry. The generation goes up even when there is none, because a Get that is
// still reading the record must not store its result afterwards; it is one counter for all
// records, so other reads in progress are not cached either.
void RealtimeAuthCache::Forget(std::string_view collection, std::string_view id) {
  std::lock_guard<std::mutex> g(mu_);
  ++generation_;
  auto it = entries_.find(std::make_pair(std::string(collection), std::string(id)));
  if (it != entries_.end()) entries_.erase(it);
}

namespace {

// Decides whether one subscriber may get one change, by the same collection rules as the record
// API. Without a store or the saved record the answer is no.
bool MaySee(App::Impl& m, const std::optional<realtime::AuthIdentity>& who,
            const realtime::RecordChange& change, realtime::TopicKind kind) {
  // Like a request handler, the check holds the store without the app's lock: requests that
  // look the store up must not wait for the subscribers' checks.
  store::Store* store = nullptr;
  {
    std::lock_guard<std::mutex> g(m.mu);
    store = m.store.get();
  }
  if (!store) return false;
  store::Store& s = *store;
  // Declared out here because access points into its json until the rule has been checked.
  std::shared_ptr<const RealtimeAuthCache::Entry> auth;
  store::Access access;
  if (who) {
    auth = m.realtime_auth.Get(s, *who);
    if (auth->found) {  // an auth record that is gone counts as a guest
      access.request.auth = &auth->json;
      access.superuser = auth->superuser;
    }
  }
  static const nlohmann::json kEmpty = nlohmann::json::object();
  // Rules may refer to the body and query of a request. A realtime check has neither, so both
  // point to a shared empty object and the method is GET.
  access.request.body = &kEmpty;
  access.request.query = &kEmpty;
  access.request.method = "GET";
  // A subscription to a single record is judged by the view rule, any other kind by the list rule.
  store::RuleOp op =
      kind == realtime::TopicKind::kRecord ? store::RuleOp::kView : store::RuleOp::kList;
  // The rule is judged on the values the record had when the event happened: by the time the
  // fan-out task gets to it the row may have changed again or be gone (an update followed at
  // once by a delete must still reach those who could see the update).
  const auto* saved = static_cast<const store::Record*>(change.origin.get());
  if (!saved) return false;
  return s.CheckRuleOnValues(*saved, op, access).has_value();
}

// Queued for the broker's fan-out task, so the saving request does not wait for subscribers.
void PublishChange(App::Impl& m, realtime::RecordAction action, const store::Record& record) {
  // Nobody to tell: a save pays nothing for realtime. A client that comes later is owed only
  // the changes after it subscribed.
  if (m.broker->ClientCount() == 0) return;
  realtime::RecordChange change;
  change.action = action;
  change.collection = record.CollectionName();
  change.record_id = record.Id();
  // Two forms of the record travel with the change: this JSON, made without the hidden fields, and
  // the full copy in origin, on which MaySee checks the rules, since a rule may use a hidden
  // field.
  change.record = std::make_shared<const nlohmann::json>(record.ToJson(false));
  change.origin = std::make_shared<const store::Record>(record);
  m.broker->EnqueueRecord(std::move(change));
}

// Connects saved records with the realtime broker: gives it the permission check and binds one
// handler to each of the app's after-success hooks. They sit on the app's hooks and not on a
// store's, so binding once in the constructor covers every later bootstrap.
void BindRealtime(App::Impl& m) {
  m.broker->SetRecordPermission(
      [&m](const std::optional<realtime::AuthIdentity>& who, const realtime::RecordChange& change,
           realtime::TopicKind kind) { return MaySee(m, who, change, kind); });
  auto publish = [&m](realtime::RecordAction action) {
    return [&m, action](store::RecordEvent& e, const store::Next& next) -> base::Status {
      // Before the handlers that follow: an auth record that changed is read again by the
      // next permission check.
      if (e.record->collection().IsAuth())
        m.realtime_auth.Forget(e.record->CollectionName(), e.record->Id());
      // The handlers that follow run first, and an error among them ends it here: nothing is
      // published and no stream is closed.
      auto st = next();
      if (!st) return st;
      PublishChange(m, action, *e.record);
      // A new token key (a password change) or a deleted record ends every token of the
      // record, and with them its open realtime streams.
      if (e.record->collection().IsAuth() &&
          (action == realtime::RecordAction::kDelete ||
           (action == realtime::RecordAction::kUpdate && e.record->Changed("tokenKey")))) {
        // On an update this happens when tokenKey changed, so editing other fields of an auth
        // record leaves its streams open.
        m.broker->UnregisterIdentity({e.record->CollectionName(), e.record->Id()});
      }
      return st;
    };
  };
  m.after_create.Bind({publish(realtime::RecordAction::kCreate), {}, 0, "__tfRealtime"});
  m.after_update.Bind({publish(realtime::RecordAction::kUpdate), {}, 0, "__tfRealtime"});
  m.after_delete.Bind({publish(realtime::RecordAction::kDelete), {}, 0, "__tfRealtime"});
}

constexpr std::string_view kTokenSecretParam = "tokenSecret";
// Marks a stored secret as encrypted. LoadTokenSecret tells the two forms apart by it, so with
// another prefix the secrets already sealed would be taken for plain ones.
constexpr std::string_view kSealedPrefix = "sealed:";

// Writes the secret as a JSON text into its row of _params. With replace false an existing row is
// left as it is and the call still succeeds, so the caller must read back which value won. With
// replace true the whole row is written anew, its created time included.
base::Status StoreSecret(db::Database& db, const std::string& value, bool replace) {
  std::string sql = replace ? "INSERT OR REPLACE" : "INSERT OR IGNORE";
  sql +=
      " INTO _params (id, value, created, updated) VALUES ({:id}, {:value}, "
      "strftime('%Y-%m-%d %H:%M:%fZ'), strftime('%Y-%m-%d %H:%M:%fZ'))";
  auto r = db.Exec(
      sql, {{"id", std::string(kTokenSecretParam)}, {"value", nlohmann::json(value).dump()}});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// The server secret that keys every record token: made once, kept in _params, sealed with the
// encryption key when there is one.
base::Result<std::string> LoadTokenSecret(db::Database& db, const std::string& key) {
  // The first round finds the secret or stores a new one, the second reads back what is stored. A
  // secret is returned only after it was read from the table, so processes starting together on
  // one database end up with the same one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto rows = db.Query("SELECT value FROM _params WHERE id = {:id}",
                         {{"id", std::string(kTokenSecretParam)}});
    if (!rows) return base::Fail(rows.error());
    if (!rows->empty()) {
      std::string stored;
      try {
        stored = nlohmann::json::parse(rows->front().Text(0)).get<std::string>();
      } catch (const std::exception&) {
        return base::Fail("the stored token secret is unreadable");
      }
      if (stored.rfind(kSealedPrefix, 0) == 0) {
        // Fails instead of making a new secret, which would make every token issued so far
        // invalid.
        if (key.empty())
          return base::Fail("the token secret is encrypted and no encryption key is set");
        auto plain = security::DecryptText(stored.substr(kSealedPrefix.size()), key);
        if (!plain)
          return base::Fail(base::Wrap("failed to decrypt the token secret", plain.error()));
        return *plain;
      }
      // A secret stored before a key was configured is sealed in place. Its value stays the same,
      // so existing tokens remain valid.
      if (!key.empty()) {
        auto sealed = security::EncryptToText(stored, key);
        if (!sealed) return base::Fail(sealed.error());
        if (auto st = StoreSecret(db, std::string(kSealedPrefix) + *sealed, true); !st) {
          return base::Fail(st.error());
        }
      }
      return stored;
    }
    auto secret = security::RandomString(50);
    if (!secret) return base::Fail(secret.error());
    std::string value = *secret;
    // The unsealed value is not written when a key is set; the next round decrypts the row again
    // on its way out.
    if (!key.empty()) {
      auto sealed = security::EncryptToText(*secret, key);
      if (!sealed) return base::Fail(sealed.error());
      value = std::string(kSealedPrefix) + *sealed;
    }
    // Another process may have made one first: read back whichever is stored.
    if (auto st = StoreSecret(db, value, false); !st) return base::Fail(st.error());
  }
  return base::Fail("failed to keep the token secret");
}

// The counterpart of Forward for the auth API's events. The app's chain runs with the rest of the
// source chain as its final step, tagged with the collection's id and name.
template <class Event>
void ForwardAuthHook(store::Hook<Event>& from, store::Hook<Event>& to) {
  from.Bind({[&to](Event& e, const store::Next& next) -> base::Status {
               std::string id, name;
               // Chosen at compile time: an event type with a collection member uses that, any
               // other takes the collection from its record.
               if constexpr (requires { e.collection; }) {
                 id = e.collection->id;
                 name = e.collection->name;
               } else {
                 id = e.record->collection().id;
                 name = e.record->collection().name;
               }
               return to.Trigger(e, {id, name}, [&next](Event&) { return next(); });
             },
             {},
             0,
             "__tfAppForward"});
}

}  // namespace

// One shared object for the whole process, made at the first call, so the reference stays valid
// and callers can recognise this error.
const base::Error& ErrHelpRequested() {
  static const base::Error e("help requested");
  return e;
}

void BindCommandLine(App& app, App::Impl& impl);  // commands.cc

// Makes everything that does not need the data directory. Impl sits behind a unique_ptr, so its
// address stays the same and the forwarder, hooks and handlers can keep references to it.
App::App(AppOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& m = *impl_;
  m.out = m.options.out ? m.options.out : &std::cout;
  m.in = m.options.in ? m.options.in : &std::cin;
  m.data_dir = m.options.data_dir;
  m.data_dir_flag = m.data_dir.string();
  m.dev = m.options.dev;
  m.encryption_env = m.options.encryption_env;
  m.http_address = m.options.default_http;
  // Until SetMailer or enabled SMTP settings replace it, there is a mailer that is not null, so
  // ForwardingMailer need not test its target.
  m.mailer = std::make_shared<mail::NullMailer>();
  m.mail_forwarder = std::make_unique<ForwardingMailer>(m);
  m.broker = std::make_unique<realtime::Broker>();
  m.cron = std::make_unique<cron::Cron>();
  m.limiter = std::make_unique<ratelimit::Limiter>(m.options.clock ? *m.options.clock
                                                                   : base::Clock::Real());
  const base::Clock& clock = m.options.clock ? *m.options.clock : base::Clock::Real();
  m.auth_per_address =
      std::make_unique<ratelimit::AttemptLimiter>(m.options.auth_limits.per_address, clock);
  m.auth_per_identity =
      std::make_unique<ratelimit::AttemptLimiter>(m.options.auth_limits.per_identity, clock);
  m.auth_limits_enabled = m.options.auth_limits.enabled;
  if (!m.options.server.log) m.options.server.log = ServerLog;
  // Needs the broker made above, since it hands it the permission check.
  BindRealtime(m);

  m.on_terminate.Bind({[this](TerminateEvent& e, const store::Next& next) {
                         // Stopping comes before next, so requests are given their second of grace
                         // while the store is still there; the last step of the terminate chain
                         // releases it.
                         StopServer(std::chrono::seconds(1));
                         return next();
                       },
                       {},
                       kServeTerminatePriority,
                       std::string(kServeTerminateId)});
  BindCommandLine(*this, m);
}

// Stops a running server without grace and then releases what Bootstrap made. StopServer does not
// wait for Serve itself to return, and Serve still uses Impl on its way out, so a thread running
// Serve must be joined before the App is destroyed.
App::~App() {
  StopServer(std::chrono::milliseconds(0));
  if (auto st = ResetBootstrapState(); !st)
    log::Error().Err(st.error()).Msg("Failed to release the app");
}

// ---- Root flags

const std::filesystem::path& App::DataDir() const { return impl_->data_dir; }
bool App::IsDev() const { return impl_->dev; }
const std::string& App::EncryptionEnv() const { return impl_->encryption_env; }
// Read from the environment at each call. No variable name, an unset variable and an empty one all
// give "", which the token secret's loader treats as having no key.
std::string App::EncryptionKey() const {
  if (impl_->encryption_env.empty()) return "";
  const char* v = std::getenv(impl_->encryption_env.c_str());
  return v ? v : "";
}
// Takes effect at the next Bootstrap; a database that is already open stays where it is.
void App::SetDataDir(std::filesystem::path dir) {
  impl_->data_dir = std::move(dir);
  impl_->data_dir_flag = impl_->data_dir.string();
}
void App::SetDev(bool dev) { impl_->dev = dev; }
void App::SetEncryptionEnv(std::string name) { impl_->encryption_env = std::move(name); }

// ---- Components

bool App::IsBootstrapped() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->bootstrapped;
}
// These accessors return references to parts that exist only between a successful Bootstrap and
// ResetBootstrapState; calling them outside that span dereferences null. StorePtr is the form for
// code that may run at other times, as it takes the lock and returns null then.
db::Database& App::DB() { return *impl_->db; }
store::Store& App::Store() { return *impl_->store; }
store::Store* App::StorePtr() {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->store.get();
}
store::MigrationList& App::Migrations() { return store::AppMigrations(); }
mail::Mailer& App::Mailer() { return *impl_->mail_forwarder; }
void App::SetMailer(std::unique_ptr<mail::Mailer> mailer) {
  // A send in progress keeps the previous mailer alive through its own reference.
  std::shared_ptr<mail::Mailer> next(std::move(mailer));
  // A null mailer stands for not sending: it becomes a NullMailer, so the target is never null.
  if (!next) next = std::make_shared<mail::NullMailer>();
  std::lock_guard<std::mutex> g(impl_->mailer_mu);
  impl_->mailer = std::move(next);
}
cron::Cron& App::Cron() { return *impl_->cron; }
settings::Manager& App::Settings() { return *impl_->settings; }
const auth::TokenService& App::Tokens() { return *impl_->tokens; }
auth::AuthApi& App::Auth() { return *impl_->auth_api; }
files::Filesystem& App::Files() { return *impl_->files; }
const s3::CredentialsFactory& App::S3Credentials() const { return impl_->options.s3_credentials; }
realtime::Broker& App::Realtime() { return *impl_->broker; }
// Returns a shared reference, so a caller such as the log flusher keeps the log store alive even
// if the app lets go of it meanwhile.
std::shared_ptr<logstore::LogStore> App::Logs() {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->logs;
}
ratelimit::Limiter& App::RateLimiter() { return *impl_->limiter; }

// Works on a running server too: the limiters are changed in place, and the auth callbacks read
// the enabled flag at each call.
void App::SetAuthLimits(const AuthLimitOptions& limits) {
  impl_->auth_per_address->SetLimit(limits.per_address);
  impl_->auth_per_identity->SetLimit(limits.per_identity);
  impl_->auth_limits_enabled = limits.enabled;
}

// Serve copies the budget into the record API's options, so a change applies from the next Serve
// on.
void App::SetQueryBudget(std::chrono::milliseconds budget) { impl_->options.query_budget = budget; }

std::string App::ClientAddress(const http::Event& e) {
  settings::TrustedProxySettings proxy;
  {
    std::lock_guard<std::mutex> g(impl_->net_mu);
    proxy = impl_->net.proxy;
  }
  return ClientIp(e.request(), proxy);
}

// Applies the attempt limits by client address and then by identity, and fails with 429 when
// either refuses. An empty identity is limited by address alone.
base::Status App::LimitAuthAttempt(http::Event& e, std::string_view action,
                                   std::string_view identity) {
  Impl& m = *impl_;
  if (!m.auth_limits_enabled) return base::Ok();
  std::optional<std::chrono::seconds> wait =
      m.auth_per_address->Take(std::string(action) + ":" + ClientAddress(e));
  // The identity is asked only if the address may go on, so attempts from a refused address do not
  // use up the allowance of the identity they name.
  if (!wait && !identity.empty()) {
    std::string key = std::string(action) + ":";
    // Lower case makes spellings share one count: action "login" with "Ann" and with "ANN" both
    // give the key "login:ann". The cast to unsigned char is needed because tolower is undefined
    // for negative values.
    for (char ch : identity)
      key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    wait = m.auth_per_identity->Take(key);
  }
  if (!wait) return base::Ok();
  // At least one second, so that a client is not told to retry at once.
  e.response().headers().Set("Retry-After", std::to_string(std::max<int64_t>(1, wait->count())));
  return base::Fail(http::NewTooManyRequestsError());
}
// Serve adds these in order after its own middleware, so they see the loaded auth record and run
// only for requests the rate limit let through. The list is read while Serve builds its router;
// one added later waits for the next Serve.
void App::UseMiddleware(http::Middleware middleware) {
  impl_->middleware.push_back(std::move(middleware));
}
http::Server* App::Server() {
  std::lock_guard<std::mutex> g(impl_->serve_mu);
  return impl_->serving ? impl_->server.get() : nullptr;
}

// ---- Hooks

store::Hook<BootstrapEvent>& App::OnBootstrap() { return impl_->on_bootstrap; }
store::Hook<ServeEvent>& App::OnServe() { return impl_->on_serve; }
store::Hook<TerminateEvent>& App::OnTerminate() { return impl_->on_terminate; }
store::Hook<store::RecordEvent>& App::OnRecordAfterCreateSuccess() { return impl_->after_create; }
store::Hook<store::RecordEvent>& App::OnRecordAfterUpdateSuccess() { return impl_->after_update; }
store::Hook<store::RecordEvent>& App::OnRecordCreateExecute() { return impl_->create_execute; }
store::Hook<store::RecordEvent>& App::OnRecordUpdateExecute() { return impl_->update_execute; }
store::Hook<store::RecordEvent>& App::OnRecordDeleteExecute() { return impl_->delete_execute; }
store::Hook<store::RecordEvent>& App::OnRecordAfterDeleteSuccess() { return impl_->after_delete; }
api::RecordRequestHook& App::OnRecordCreateRequest() {
  return impl_->request_hooks.OnRecordCreateRequest();
}
api::RecordRequestHook& App::OnRecordUpdateRequest() {
  return impl_->request_hooks.OnRecordUpdateRequest();
}
api::RecordRequestHook& App::OnRecordDeleteRequest() {
  return impl_->request_hooks.OnRecordDeleteRequest();
}
api::RecordHooks& App::RecordRequestHooks() { return impl_->request_hooks; }
store::Hook<auth::ConfirmVerificationEvent>& App::OnRecordConfirmVerificationRequest() {
  return impl_->on_confirm_verification;
}
store::Hook<auth::OAuth2RequestEvent>& App::OnRecordAuthWithOAuth2Request() {
  return impl_->on_oauth2;
}

// ---- Lifecycle

namespace {

// Files and directories the process creates from now on are its user's only (the database and
// its journals, stored uploads, backups, the log store).
void KeepNewFilesPrivate() {
  // umask cannot be read without being set, hence the two calls: the first fetches the old mask,
  // the second adds the group and other bits to it. The mask belongs to the whole process and
  // stays in force after Bootstrap.
  mode_t previous = ::umask(0077);
  ::umask(previous | 0077);
}

// The data directory (0700) and the files directly in it (0600) as only the process's user may
// read them; a directory made by an earlier version may have been left open.
void MakeDataDirPrivate(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  // A failure here is only logged, since some file systems do not support permissions; the
  // bootstrap goes on.
  if (ec) {
    log::Warn()
        .Str("dir", dir.string())
        .Str("error", ec.message())
        .Msg("Cannot restrict the data directory's permissions");
  }
  // Goes one level deep. Deeper files are covered by their directory, which becomes 0700 and lets
  // no other user pass.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code entry_ec;
    // Changing permissions follows a link, so without this a link would change a file outside the
    // data directory.
    if (entry.is_symlink(entry_ec)) continue;
    fs::perms wanted = entry.is_directory(entry_ec)
                           ? fs::perms::owner_all
                           : fs::perms::owner_read | fs::perms::owner_write;
    // Errors of single entries are ignored, so one file that cannot be changed does not keep the
    // others from being restricted.
    fs::permissions(entry.path(), wanted, fs::perm_options::replace, entry_ec);
  }
}

}  // namespace

// Runs the bootstrap hooks with the real work as their final step. Everything is built in locals
// and moved into Impl at the very end: a failure on the way returns early, the locals are released
// and the app stays not bootstrapped.
base::Status App::Bootstrap() {
  BootstrapEvent event{this};
  return impl_->on_bootstrap.Trigger(event, {}, [this](BootstrapEvent&) -> base::Status {
    // A second Bootstrap releases the first one's parts before it opens the same data directory
    // again.
    if (IsBootstrapped()) {
      if (auto st = ResetBootstrapState(); !st) return st;
    }
    Impl& m = *impl_;
    // Before the directory is made, so that it and the database files are created private and not
    // just restricted afterwards.
    if (m.options.private_data_dir) KeepNewFilesPrivate();
    std::error_code ec;
    std::filesystem::create_directories(m.data_dir, ec);
    if (ec) {
      return base::Failf("failed to create data directory \"{}\": {}", m.data_dir.string(),
                         ec.message());
    }
    if (m.options.private_data_dir) MakeDataDirPrivate(m.data_dir);
    // Declared before all that uses it, so on an early return the database is destroyed last.
    auto db = db::Database::OpenDataDir(m.data_dir, m.options.database);
    if (!db) return base::Fail(base::Wrap("failed to open the database", db.error()));
    auto st = store::Store::Open(**db);
    if (!st) return base::Fail(base::Wrap("failed to open the record store", st.error()));
    std::unique_ptr<store::Store> s = std::move(*st);
    // From here the store's events reach handlers bound on the app. This is done for each store,
    // since a new one starts without these links.
    Forward(s->OnRecordAfterCreateSuccess(), m.after_create);
    Forward(s->OnRecordAfterUpdateSuccess(), m.after_update);
    Forward(s->OnRecordCreateExecute(), m.create_execute);
    Forward(s->OnRecordUpdateExecute(), m.update_execute);
    Forward(s->OnRecordDeleteExecute(), m.delete_execute);
    Forward(s->OnRecordAfterDeleteSuccess(), m.after_delete);

    std::string key = EncryptionKey();
    settings::ManagerOptions settings_options;
    settings_options.encryption_env = m.encryption_env;
    auto stored_settings = settings::Manager::Open(**db, settings_options);
    if (!stored_settings) {
      return base::Fail(base::Wrap("failed to load the settings", stored_settings.error()));
    }
    auto secret = LoadTokenSecret(**db, key);
    if (!secret) return base::Fail(base::Wrap("failed to load the token secret", secret.error()));
    files::StorageOptions storage_options;
    storage_options.data_dir = m.data_dir;
    // Local files, or the bucket while the settings' s3 group is enabled.
    storage_options.settings = stored_settings->get();
    storage_options.s3_credentials = m.options.s3_credentials;
    auto fs = files::NewFilesystem(storage_options);
    if (!fs) return base::Fail(base::Wrap("failed to open the file storage", fs.error()));
    // The store keeps a plain pointer, so it has to go before the file storage, as
    // ResetBootstrapState does it.
    s->SetFileStorage(fs->get());

    auto tokens = std::make_unique<auth::TokenService>(std::move(*secret));
    auth::AuthDeps deps;
    // These raw pointers stay valid when the unique_ptrs are moved into Impl below, because moving
    // them does not move the objects.
    deps.store = s.get();
    deps.tokens = tokens.get();
    deps.mailer = m.mail_forwarder.get();
    settings::Manager* settings_ptr = stored_settings->get();
    // Asked when the auth API needs it, so a changed name, URL or sender applies without a
    // restart. Trailing slashes of the URL are removed.
    deps.settings = [settings_ptr] {
      settings::Settings cur = settings_ptr->Get();
      auth::MailSettings out;
      out.app_name = cur.meta.app_name;
      out.app_url = cur.meta.app_url;
      while (!out.app_url.empty() && out.app_url.back() == '/') out.app_url.pop_back();
      out.sender = {cur.meta.sender_name, cur.meta.sender_address};
      return out;
    };
    {
      Impl* impl = impl_.get();
      using Wait = std::optional<std::chrono::seconds>;
      // The limiters belong to Impl and not to this bootstrap, so bootstrapping again does not
      // reset the attempts counted so far.
      deps.rate_limit = [impl](const std::string& client) -> Wait {
        if (!impl->auth_limits_enabled) return std::nullopt;
        return impl->auth_per_address->Take(client);
      };
      // Asking and counting are separate here: Blocked only tells whether an identity must wait,
      // and the auth API reports through identity_count what is to be counted.
      deps.identity_blocked = [impl](const std::string& identity) -> Wait {
        if (!impl->auth_limits_enabled) return std::nullopt;
        return impl->auth_per_identity->Blocked(identity);
      };
      deps.identity_count = [impl](const std::string& identity) {
        if (impl->auth_limits_enabled) impl->auth_per_identity->Count(identity);
      };
      deps.client_address = [this](const http::Event& e) { return ClientAddress(e); };
    }
    auto auth_api = std::make_unique<auth::AuthApi>(std::move(deps));
    ForwardAuthHook(auth_api->OnConfirmVerificationRequest(), m.on_confirm_verification);
    ForwardAuthHook(auth_api->OnAuthWithOAuth2Request(), m.on_oauth2);

    auto logs = logstore::LogStore::OpenDataDir(m.data_dir);
    if (!logs) return base::Fail(base::Wrap("failed to open the log store", logs.error()));
    logstore::FollowSettings(*logs, *settings_ptr);

    // Settings that take effect without a restart: applied now and after every change.
    auto apply = [this](const settings::Settings& cur, const settings::Settings* prev) {
      Impl& im = *impl_;
      ApplyNetSettings(im, cur);
      // An unrelated settings change keeps the current mailer, a custom one included. On the first
      // call prev is null and the SMTP settings are always looked at.
      if (prev && SameSmtp(prev->smtp, cur.smtp)) return;
      if (cur.smtp.enabled) {
        SetMailer(std::make_unique<mail::SmtpMailer>(SmtpConfigOf(cur.smtp)));
        // Remembers that the settings put a mailer in place. When SMTP is off and this was never
        // set, a mailer given through SetMailer is left alone.
        im.smtp_mailer = true;
      } else if (im.smtp_mailer) {
        SetMailer(nullptr);
        im.smtp_mailer = false;
      }
    };
    apply(settings_ptr->Get(), nullptr);
    // The handler captures this, which holds because the App owns the settings manager and
    // releases it before Impl goes.
    settings_ptr->OnChange([apply](const settings::Settings& cur, const settings::Settings& prev) {
      apply(cur, &prev);
    });
    backup::Options backup_options;
    backup_options.data_dir = m.data_dir;
    backup_options.s3_credentials = m.options.s3_credentials;
    auto scheduled = backup::ScheduleBackups(
        *m.cron, *settings_ptr, std::move(backup_options),
        [](const base::Error& err) { log::Error().Err(err).Msg("Scheduled backup failed"); });
    if (!scheduled) {
      return base::Fail(base::Wrap("failed to schedule the backups", scheduled.error()));
    }
    // Done after the last step that can fail, so a failed bootstrap does not leave the process log
    // attached to a log store that is being destroyed.
    log::AttachFramework(*logs);

    // All parts appear under one lock together with the flag, so StorePtr, Logs and the console's
    // lookups see either none of them or a finished set.
    std::lock_guard<std::mutex> g(m.mu);
    m.db = std::move(*db);
    m.store = std::move(s);
    m.settings = std::move(*stored_settings);
    m.files = std::move(*fs);
    m.tokens = std::move(tokens);
    m.auth_api = std::move(auth_api);
    m.logs = std::move(*logs);
    m.bootstrapped = true;
    return base::Ok();
  });
}

// Releases what Bootstrap made and can be called when there is nothing to release, as the
// destructor does after Terminate. Errors do not stop the release; if both the log flush and the
// file storage fail, the latter's error is returned.
base::Status App::ResetBootstrapState() {
  Impl& m = *impl_;
  // Stopped first, because jobs may use the parts that are about to go.
  m.cron->Stop();
  // The backup job refers to the settings that go now.
  m.cron->Remove(backup::kCronJobId);
  std::shared_ptr<logstore::LogStore> logs;
  std::unique_ptr<auth::AuthApi> auth_api;
  std::unique_ptr<auth::TokenService> tokens;
  std::unique_ptr<settings::Manager> stored_settings;
  std::unique_ptr<files::Filesystem> fs;
  std::unique_ptr<store::Store> s;
  std::unique_ptr<db::Database> db;
  {
    // Under the lock the parts are only moved out. Lookups see null from then on, and the slow
    // flushing and closing happens without blocking them.
    std::lock_guard<std::mutex> g(m.mu);
    auth_api = std::move(m.auth_api);
    tokens = std::move(m.tokens);
    stored_settings = std::move(m.settings);
    fs = std::move(m.files);
    s = std::move(m.store);
    db = std::move(m.db);
    logs = std::move(m.logs);
    m.bootstrapped = false;
  }
  base::Status result = base::Ok();
  if (logs) {
    if (auto st = logs->FlushNow(); !st)
      result = base::Fail(base::Wrap("failed to flush the log store", st.error()));
  }
  // Users first, then what they use.
  auth_api.reset();
  tokens.reset();
  stored_settings.reset();
  s.reset();
  if (fs) {
    if (auto st = fs->Close(); !st)
      result = base::Fail(base::Wrap("failed to close the file storage", st.error()));
  }
  fs.reset();
  db.reset();
  return result;
}

namespace {

// Runs the registered migrations that are pending and logs each applied one. The app must be
// bootstrapped, since the runner works on its store.
base::Status ApplyMigrations(App& app, bool automigrate) {
  store::MigrationRunner runner(app.Store(), app.Migrations());
  auto applied = runner.Up();
  if (!applied) return base::Fail(base::Wrap("failed to apply migrations", applied.error()));
  for (const std::string& name : *applied)
    log::Info().Str("migration", name).Msg("Applied migration");
  if (automigrate) {
    log::Debug().Msg("Automigrate has no effect: migrations are registered in code");
  }
  return base::Ok();
}

}  // namespace

// Runs the server in the calling thread and returns when it has stopped or failed to start. It
// does not release the bootstrapped parts; that is left to Terminate or the destructor.
base::Status App::Serve(std::string address, const base::Context& ctx) {
  Impl& m = *impl_;
  if (!IsBootstrapped()) {
    if (auto st = Bootstrap(); !st) return st;
  }
  // The address is taken before the migrations and the serve hooks (which start background
  // work): a server whose address is in use fails before it does anything.
  auto socket = http::ListeningSocket::Bind(address);
  if (!socket) return base::Fail(socket.error());
  if (auto st = ApplyMigrations(*this, m.migrate_options.automigrate); !st) return st;

  {
    // Lets one Serve run at a time. The stop flag is cleared here, so a StopServer call made
    // before this point has no effect on this run.
    std::lock_guard<std::mutex> g(m.serve_mu);
    if (m.serving) return base::Fail("the server is already running");
    m.serving = true;
    m.listening = false;
    m.stop_requested = false;
    m.listen_address.clear();
  }
  // A context of its own lets Serve end its background tasks without cancelling the caller's;
  // cancelling the caller's ends them as well.
  auto [serve_ctx, cancel] = base::WithCancel(ctx);

  http::Router router;
  router.Use(admin::RequestLog({[this] { return Logs(); },
                                [&m](const http::Request& req) {
                                  // Read per request, so switching the logging of addresses on or
                                  // off applies at once. With it off, an empty address is passed
                                  // and none is worked out.
                                  App::Impl::NetPolicy policy;
                                  {
                                    std::lock_guard<std::mutex> g(m.net_mu);
                                    policy = m.net;
                                  }
                                  return admin::RequestLogPolicy{
                                      policy.log_ip ? ClientIp(req, policy.proxy) : "",
                                      policy.log_auth_id};
                                }}));
  // The order matters. The request log is outermost and sees the final outcome, panics turned into
  // replies included; LoadAuth must precede RateLimit, which asks who is signed in; the app's own
  // middleware comes last.
  router.Use(http::Recover());
  router.Use(api::StorageFailures());
  router.Use(auth::LoadAuth(*m.store, *m.tokens));
  router.Use(RateLimit(m));
  for (const http::Middleware& mw : m.middleware) router.Use(mw);
  api::BindHealthApi(router, [&m] {
    api::HealthInfo info;
    std::lock_guard<std::mutex> g(m.mu);
    // Null while the app is not bootstrapped; the route then answers with the defaults.
    if (m.settings) {
      settings::Settings cur = m.settings->Get();
      info.app_name = cur.meta.app_name;
      info.mail_enabled = cur.smtp.enabled;
    }
    return info;
  });
  api::RecordApiOptions api_options;
  api_options.store = [this] { return StorePtr(); };
  api_options.hooks = &m.request_hooks;
  api_options.body_limit = m.options.record_body_limit;
  api_options.query_budget = m.options.query_budget;
  // Wrong old passwords of a password change are limited per record like failed sign-ins.
  api_options.old_password_guesses.blocked =
      [impl = impl_.get()](const std::string& key) -> std::optional<std::chrono::seconds> {
    if (!impl->auth_limits_enabled) return std::nullopt;
    return impl->auth_per_identity->Blocked(key);
  };
  api_options.old_password_guesses.count = [impl = impl_.get()](const std::string& key) {
    if (impl->auth_limits_enabled) impl->auth_per_identity->Count(key);
  };
  api_options.auth = [](http::Event& e) -> api::RequestAuth {
    const auth::Identity* id = auth::GetIdentity(e);
    // No identity or one without a record means a guest. The returned pointer refers to the
    // identity kept with the event, so it is good for this request.
    if (!id || !id->record) return {};
    return {id->record, &id->rule_json};
  };
  api_options.upload = [](const http::FormFile& f) { return files::NewFileFromFormFile(f); };
  api::BindRecordApi(router, std::move(api_options));
  m.auth_api->RegisterRoutes(router);
  files::RegisterRoutes(router, files::FilesDeps{m.store.get(), m.tokens.get(), m.files.get()});
  realtime::RegisterRoutes(router, *m.broker,
                           [](http::Event& e) -> std::optional<realtime::AuthIdentity> {
                             const store::Record* r = auth::AuthRecord(e);
                             if (!r) return std::nullopt;
                             return realtime::AuthIdentity{r->CollectionName(), r->Id()};
                           });
  admin::ConsoleDeps console;
  // The console gets lookups instead of pointers for the parts a bootstrap replaces, and plain
  // pointers for the mail forwarder and cron, which live as long as the App.
  console.store = [this] { return StorePtr(); };
  console.settings = [&m]() -> settings::Manager* {
    std::lock_guard<std::mutex> g(m.mu);
    return m.settings.get();
  };
  console.logs = [this] { return Logs(); };
  console.tokens = [&m]() -> const auth::TokenService* {
    std::lock_guard<std::mutex> g(m.mu);
    return m.tokens.get();
  };
  console.mailer = m.mail_forwarder.get();
  console.cron = m.cron.get();
  console.data_dir = m.data_dir;
  console.clock = m.options.clock;
  admin::RegisterRoutes(router, std::move(console));

  // Background work of the serve: it ends with it.
  base::TaskGroup tasks(serve_ctx);
  tasks.Go("realtime-heartbeats",
           [broker = m.broker.get()](const base::Context& c) { broker->RunHeartbeats(c); });
  tasks.Go("realtime-fanout",
           [broker = m.broker.get()](const base::Context& c) { broker->RunFanOut(c); });
  if (std::shared_ptr<logstore::LogStore> logs = Logs()) {
    // The task holds its own reference, so the log store stays alive while the flusher runs.
    tasks.Go("log-flusher", [logs](const base::Context& c) { logs->RunFlusher(c); });
  }

  // A copy, so what a serve hook changes applies to this run and not to the app's options.
  http::ServerOptions server_options = m.options.server;
  ServeEvent event{this, &router, &server_options, std::move(address), serve_ctx};
  // The final step blocks until the server stops, so code after next in a serve hook runs after
  // the stop. A hook that does not call next prevents the start, and the cleanup below still runs.
  base::Status result = m.on_serve.Trigger(event, {}, [&](ServeEvent& e) -> base::Status {
    Impl& im = *impl_;
    // Compiled here and not earlier, so routes that serve hooks add before calling next are
    // included.
    auto routes = e.router->Compile();
    if (!routes) return base::Fail(routes.error());
    for (const auto& route : (*routes)->Routes())
      log::Debug()
          .Str("method", route.method.empty() ? "*" : route.method)
          .Str("pattern", route.pattern)
          .Msg("Route");
    {
      // Held across the start, so StopServer sees either no server, and its flag is noticed in the
      // next line, or one that has been started and can be stopped.
      std::unique_lock<std::mutex> lock(im.serve_mu);
      if (im.stop_requested) return base::Ok();
      im.server = std::make_unique<http::Server>(*e.server_options);
      // The socket bound at the beginning is handed over, so connections go to the very address
      // that was reserved before the migrations.
      if (auto st = im.server->Start(*routes, std::move(*socket)); !st) {
        im.server.reset();
        return base::Fail(st.error());
      }
      // Taken from the server and not from the requested address, so waiters learn where it really
      // listens.
      im.listen_address = im.server->address();
      im.listening = true;
    }
    // Logged before waiters learn of it: what they print then comes after this line.
    log::Info().Str("address", im.listen_address).Msg("Server started");
    im.serve_cv.notify_all();
    im.cron->Start();
    {
      std::unique_lock<std::mutex> lock(im.serve_mu);
      // Wakes on StopServer or when the context ends. In the second case nobody has stopped the
      // server yet, so it is done here; the lock is released first because StopServer takes the
      // same mutex.
      e.context.Wait(lock, im.serve_cv, [&] { return im.stop_requested; });
      bool stopped = im.stop_requested;
      lock.unlock();
      if (!stopped) StopServer(std::chrono::seconds(1));
    }
    return base::Ok();
  });
  // Cancelled before the group is closed, since the background loops run until their context ends.
  cancel();
  tasks.Close();
  {
    std::lock_guard<std::mutex> g(m.serve_mu);
    m.serving = false;
    m.listening = false;
    // Tells WaitListening that a run is over even if it never listened.
    ++m.serves_ended;
  }
  m.serve_cv.notify_all();
  return result;
}

// Asks a running Serve to end and gives open requests up to the grace time. The first call does
// the work; later ones, and calls without a running server, return at once without waiting for it.
void App::StopServer(std::chrono::milliseconds grace) {
  Impl& m = *impl_;
  http::Server* server = nullptr;
  {
    std::lock_guard<std::mutex> g(m.serve_mu);
    if (!m.serving) return;
    if (m.stop_requested) return;
    m.stop_requested = true;
    server = m.server.get();
  }
  // Called without the lock, since a request still being finished may call App::Server, which
  // takes it.
  if (server) server->Stop(grace);
  m.serve_cv.notify_all();
}

// Waits until the server listens and gives its address, or nullopt after the timeout or when a run
// ends first.
std::optional<std::string> App::WaitListening(std::chrono::milliseconds timeout) {
  Impl& m = *impl_;
  std::unique_lock<std::mutex> lock(m.serve_mu);
  // Compared with a remembered count, so runs that ended before this call do not matter: if it is
  // 2 now, a run that fails to start makes it 3 and ends the wait early. A Serve that fails before
  // marking itself as running is not counted, and the wait then lasts the whole timeout.
  uint64_t ended = m.serves_ended;
  m.serve_cv.wait_for(lock, timeout, [&] { return m.listening || m.serves_ended != ended; });
  if (!m.listening) return std::nullopt;
  return m.listen_address;
}

// Runs the terminate hooks with the release of the bootstrapped parts as the final step; the
// handler bound in the constructor stops the server before that. An error is only logged, as there
// is no caller to take it.
void App::Terminate() {
  TerminateEvent event{this};
  auto st = impl_->on_terminate.Trigger(event, {},
                                        [this](TerminateEvent&) { return ResetBootstrapState(); });
  if (!st) log::Error().Err(st.error()).Msg("Terminate event failed");
}

}  // namespace tallowfen::framework
