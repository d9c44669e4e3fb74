/*
 * Validates the application settings, converts them to and from JSON and keeps them in one row of
 * the _params table, encrypted when a key is configured. A Checker gathers the bad fields of a
 * group and a Reader gathers type problems, so one error can report several. Manager::Open loads
 * or creates the row; Get then serves copies from memory, while Save and Reload replace the value
 * under save_mu_ and call the listeners once the locks are released. Save writes the database
 * before memory, so a failed write leaves the served settings unchanged.
 */
#include "framework/settings/settings.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "framework/cron/schedule.h"
#include "framework/db/database.h"
#include "framework/security/encrypt.h"

namespace tallowfen::framework::settings {

using nlohmann::json;

// Attached both to validation errors and to FromJson's type errors, so callers can treat the two
// alike.
const base::Error& ErrInvalidSettings() {
  static const base::Error e("invalid settings");
  return e;
}

namespace {

// Id of the single row that holds the whole document; ReadStored and Write must agree on it.
constexpr std::string_view kParamsId = "settings";

// Collects field messages of one group and turns them into the group's error.
class Checker {
 public:
  explicit Checker(std::string group) : group_(std::move(group)) {}
  // emplace does not replace an existing entry, so an earlier message survives: a second rule with
  // a blank label keeps "Cannot be blank." although it is a duplicate as well.
  void Add(const std::string& field, std::string message) {
    errors_.fields.emplace(field, std::move(message));
  }
  void Required(const std::string& field, const std::string& value) {
    if (value.empty()) Add(field, "Cannot be blank.");
  }
  // Counts bytes, so a character that takes two bytes in UTF-8 counts twice.
  void MaxLength(const std::string& field, const std::string& value, size_t max) {
    if (value.size() > max) Add(field, fmt::format("Must be no more than {} bytes.", max));
  }
  // Both bounds are allowed values.
  void Range(const std::string& field, int64_t value, int64_t min, int64_t max) {
    if (value < min || value > max) Add(field, fmt::format("Must be between {} and {}.", min, max));
  }
  // Joins the messages into text such as "smtp: host: Cannot be blank." and also carries them by
  // field as the payload, for callers that show them beside their inputs.
  base::Status Result() const {
    if (errors_.fields.empty()) return base::Ok();
    std::string text = group_ + ": ";
    bool first = true;
    for (const auto& [field, message] : errors_.fields) {
      if (!first) text += "; ";
      first = false;
      text += field + ": " + message;
    }
    return base::Fail(base::Error::WithPayload(std::move(text), errors_, ErrInvalidSettings()));
  }

 private:
  std::string group_;
  ValidationErrors errors_;
};

// Control characters and DEL count as space too. The bytes are read as unsigned because a signed
// char would make UTF-8 bytes from 0x80 up negative, and they would all match.
bool HasSpace(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7f) return true;
  }
  return false;
}

// An absolute http(s) URL with a host.
bool IsHttpUrl(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  if (HasSpace(url)) return false;
  // The authority runs to the first slash, question mark or hash; when there is none, npos makes
  // substr take the rest.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  return !authority.empty() && authority[0] != ':';
}

// A check of form, not of existence: exactly one @ with text on both sides, and a domain without
// leading, trailing or double dots. A domain without a dot passes, so "root@localhost" is
// accepted.
bool IsEmail(std::string_view s) {
  size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= s.size()) return false;
  if (s.find('@', at + 1) != std::string_view::npos || HasSpace(s)) return false;
  std::string_view domain = s.substr(at + 1);
  return !domain.starts_with('.') && !domain.ends_with('.') &&
         domain.find("..") == std::string_view::npos &&
         s.find_first_of("<>()[],;:\\\"") == std::string_view::npos;
}

// Limits length and characters only. Colon and brackets are allowed so that IPv6 literals such as
// "[::1]" pass.
bool IsHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
          c == ':' || c == '[' || c == ']'))
      return false;
  }
  return true;
}

bool IsAddressOrRange(const std::string& s) {
  std::string addr = s;
  std::optional<int> bits;
  if (size_t slash = s.find('/'); slash != std::string::npos) {
    addr = s.substr(0, slash);
    std::string b = s.substr(slash + 1);
    // Allowing only one to three digits keeps std::stoi from throwing on empty, non-numeric or
    // huge text.
    if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string::npos)
      return false;
    bits = std::stoi(b);
  }
  // Sized for IPv6, the larger of the two; an IPv4 address fills 4 of the 16 bytes.
  unsigned char buf[16];
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) return !bits || *bits <= 32;
  if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) return !bits || *bits <= 128;
  return false;
}

// A label with a space must be a method and a path: "POST /api/login" splits at the first space,
// while "post /api/login" fails because methods are matched in upper case. Without a space it is
// taken as a tag or path, and only tabs and other control characters are refused.
bool IsRateLimitLabel(std::string_view label) {
  if (label.empty() || label.size() > 255) return false;
  if (size_t space = label.find(' '); space != std::string_view::npos) {
    static const std::set<std::string_view> kMethods = {"GET",    "POST",    "PUT", "PATCH",
                                                        "DELETE", "OPTIONS", "HEAD"};
    std::string_view method = label.substr(0, space);
    std::string_view path = label.substr(space + 1);
    return kMethods.contains(method) && path.starts_with('/') && !HasSpace(path);
  }
  return !HasSpace(label);
}

// ---- JSON reading: missing keys keep the default, wrong types are refused.

class Reader {
 public:
  // Keeps references to the object and the problem list, so both must outlive the reader.
  Reader(const json& obj, std::string group, std::vector<std::string>& problems)
      : obj_(obj), group_(std::move(group)), problems_(problems) {}
  // A null is treated like a missing key and keeps the default, as in Bool and Int. On a wrong
  // type the target is left alone and a problem is recorded.
  void Str(const char* key, std::string& out) {
    if (const json* v = Find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else if (!v->is_null()) {
        Bad(key, "a text");
      }
    }
  }
  void Bool(const char* key, bool& out) {
    if (const json* v = Find(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else if (!v->is_null()) {
        Bad(key, "a boolean");
      }
    }
  }
  void Int(const char* key, int& out) {
    if (const json* v = Find(key)) {
      // Whole-valued floats count as integers: 587.0 gives 587, while 587.5 is refused.
      if (v->is_number_integer() ||
          (v->is_number_float() && v->get<double>() == static_cast<int>(v->get<double>()))) {
        int64_t n =
            v->is_number_float() ? static_cast<int64_t>(v->get<double>()) : v->get<int64_t>();
        // An integer such as 2147483648 fits the 64-bit read but not the int target, so it is
        // reported instead of being narrowed.
        if (n < INT32_MIN || n > INT32_MAX) {
          Bad(key, "an integer");
        } else {
          out = static_cast<int>(n);
        }
      } else if (!v->is_null()) {
        Bad(key, "an integer");
      }
    }
  }
  // Unlike the scalar readers, null here empties the list instead of keeping the default. Items go
  // to a temporary first, so one bad item leaves the target as it was.
  void Strings(const char* key, std::vector<std::string>& out) {
    if (const json* v = Find(key)) {
      if (v->is_null()) {
        out.clear();
        return;
      }
      if (!v->is_array()) return Bad(key, "a list of texts");
      std::vector<std::string> values;
      for (const auto& item : *v) {
        if (!item.is_string()) return Bad(key, "a list of texts");
        values.push_back(item.get<std::string>());
      }
      out = std::move(values);
    }
  }
  const json* Find(const char* key) const { return base::FindField(obj_, key); }
  void Bad(const char* key, const char* what) {
    problems_.push_back(fmt::format("{}.{}: must be {}", group_, key, what));
  }

 private:
  const json& obj_;
  std::string group_;
  std::vector<std::string>& problems_;
};

// Writes the secret in clear, as the stored form needs it; PublicJson masks it afterwards. The
// keys must match those in ReadS3, otherwise a saved field would come back as its default.
json S3ToJson(const S3Settings& s) {
  return {{"enabled", s.enabled},
          {"endpoint", s.endpoint},
          {"bucket", s.bucket},
          {"region", s.region},
          {"accessKey", s.access_key},
          {"secret", s.secret},
          {"forcePathStyle", s.force_path_style}};
}

void ReadS3(const json& obj, const std::string& group, S3Settings& s,
            std::vector<std::string>& problems) {
  Reader r(obj, group, problems);
  r.Bool("enabled", s.enabled);
  r.Str("endpoint", s.endpoint);
  r.Str("bucket", s.bucket);
  r.Str("region", s.region);
  r.Str("accessKey", s.access_key);
  r.Str("secret", s.secret);
  r.Bool("forcePathStyle", s.force_path_style);
}

// Returns null both for an absent group and for one of the wrong type, and callers skip it either
// way. Only the wrong type records a problem, which makes FromJson fail at the end.
const json* Group(const json& doc, const char* name, std::vector<std::string>& problems) {
  const json* g = base::FindField(doc, name);
  if (!g || g->is_null()) return nullptr;
  if (!g->is_object()) {
    problems.push_back(fmt::format("{}: must be an object", name));
    return nullptr;
  }
  return g;
}

// An empty secret stays empty, so a reader can tell an unset secret from a set one without
// learning its length.
std::string Mask(const std::string& secret) { return secret.empty() ? "" : std::string(kMask); }

}  // namespace

// ---- Validation

base::Status MetaSettings::Validate() const {
  Checker c("meta");
  c.Required("appName", app_name);
  c.MaxLength("appName", app_name, 255);
  c.Required("appURL", app_url);
  if (!app_url.empty() && !IsHttpUrl(app_url)) c.Add("appURL", "Must be a valid URL.");
  c.Required("senderName", sender_name);
  c.MaxLength("senderName", sender_name, 255);
  c.Required("senderAddress", sender_address);
  if (!sender_address.empty() && !IsEmail(sender_address)) {
    c.Add("senderAddress", "Must be a valid email address.");
  }
  return c.Result();
}

base::Status SmtpSettings::Validate() const {
  Checker c("smtp");
  // Host and a real port are needed only when mail sending is on; when it is off, port 0 may stand
  // for unset.
  if (enabled) {
    c.Required("host", host);
    if (!host.empty() && !IsHostName(host)) c.Add("host", "Must be a valid host name.");
    c.Range("port", port, 1, 65535);
  } else if (port != 0) {
    c.Range("port", port, 0, 65535);
  }
  // The method may be empty, and the names are matched in upper case.
  if (!auth_method.empty() && auth_method != "PLAIN" && auth_method != "LOGIN") {
    c.Add("authMethod", "Must be PLAIN or LOGIN.");
  }
  if (!local_name.empty() && !IsHostName(local_name)) {
    c.Add("localName", "Must be a valid host name.");
  }
  return c.Result();
}

base::Status LogsSettings::Validate() const {
  Checker c("logs");
  c.Range("maxDays", max_days, 0, 100000);
  c.Range("minLevel", min_level, -100, 100);
  return c.Result();
}

base::Status TrustedProxySettings::Validate() const {
  Checker c("trustedProxy");
  // The index becomes part of the field name, as in "headers.0", so the message points at one
  // entry.
  for (size_t i = 0; i < headers.size(); ++i) {
    if (headers[i].empty() || HasSpace(headers[i]) || headers[i].find(':') != std::string::npos) {
      c.Add(fmt::format("headers.{}", i), "Must be a header name.");
    }
  }
  return c.Result();
}

base::Status RateLimitsSettings::Validate() const {
  Checker c("rateLimits");
  std::set<std::pair<std::string, std::string>> seen;
  for (size_t i = 0; i < rules.size(); ++i) {
    const RateLimitRule& r = rules[i];
    std::string at = fmt::format("rules.{}.", i);
    if (r.label.empty()) {
      c.Add(at + "label", "Cannot be blank.");
    } else if (!IsRateLimitLabel(r.label)) {
      c.Add(at + "label", "Must be a tag, a path or a method and a path.");
    }
    c.Range(at + "maxRequests", r.max_requests, 1, 1'000'000'000);
    c.Range(at + "duration", r.duration, 1, 365 * 24 * 3600);
    if (!r.audience.empty() && r.audience != "@guest" && r.audience != "@auth") {
      c.Add(at + "audience", "Must be empty, @guest or @auth.");
    }
    // Duplicates are judged on label and audience together: one label may appear once for @guest
    // and once for @auth, but not twice for the same audience.
    if (!seen.insert({r.label, r.audience}).second) {
      c.Add(at + "label", "Duplicated label and audience.");
    }
  }
  for (size_t i = 0; i < excluded.size(); ++i) {
    if (!IsAddressOrRange(excluded[i])) {
      c.Add(fmt::format("excluded.{}", i), "Must be an IP address or CIDR range.");
    }
  }
  return c.Result();
}

base::Status S3Settings::Validate() const {
  Checker c("s3");
  if (enabled) {
    c.Required("endpoint", endpoint);
    if (!endpoint.empty() && !IsHttpUrl(endpoint)) c.Add("endpoint", "Must be a valid URL.");
    c.Required("bucket", bucket);
    // True when exactly one of the two is empty; the message goes to the empty one. Leaving both
    // empty is accepted.
    if (access_key.empty() != secret.empty()) {
      c.Add(access_key.empty() ? "accessKey" : "secret",
            "The access key and the secret go together.");
    }
  }
  return c.Result();
}

base::Status BackupsSettings::Validate() const {
  Checker c("backups");
  // With a schedule at least one backup must be kept; without one, 0 is allowed too.
  if (!cron.empty()) {
    auto schedule = framework::cron::Schedule::Parse(cron);
    if (!schedule) c.Add("cron", schedule.error().Text());
    c.Range("cronMaxKeep", cron_max_keep, 1, 10000);
  } else {
    c.Range("cronMaxKeep", cron_max_keep, 0, 10000);
  }
  // The storage settings are looked at only once the group's own fields pass, so the two kinds of
  // error never arrive together.
  if (auto st = c.Result(); !st) return st;
  if (auto st = s3.Validate(); !st) return base::Fail(base::Wrap("backups", st.error()));
  return base::Ok();
}

base::Status Settings::Validate() const {
  // Every group is validated while the list is built, but only the first failure in this order is
  // returned.
  for (auto st : {meta.Validate(), smtp.Validate(), logs.Validate(), trusted_proxy.Validate(),
                  rate_limits.Validate(), backups.Validate(), s3.Validate()}) {
    if (!st) return st;
  }
  return base::Ok();
}

// ---- JSON

json Settings::ToJson() const {
  // Starts as an explicit array so that no rules is written as []. A null would make FromJson keep
  // the default rules instead of none.
  json rules = json::array();
  for (const auto& r : rate_limits.rules) {
    rules.push_back({{"label", r.label},
                     {"maxRequests", r.max_requests},
                     {"duration", r.duration},
                     {"audience", r.audience}});
  }
  // This is the form Write stores, secrets included; output meant for display goes through
  // PublicJson. A new field needs an entry here and in FromJson to survive a restart.
  return {
      {"meta",
       {{"appName", meta.app_name},
        {"appURL", meta.app_url},
        {"senderName", meta.sender_name},
        {"senderAddress", meta.sender_address}}},
      {"smtp",
       {{"enabled", smtp.enabled},
        {"host", smtp.host},
        {"port", smtp.port},
        {"username", smtp.username},
        {"password", smtp.password},
        {"authMethod", smtp.auth_method},
        {"tls", smtp.tls},
        {"localName", smtp.local_name}}},
      {"logs",
       {{"logAuthId", logs.log_auth_id},
        {"logIP", logs.log_ip},
        {"maxDays", logs.max_days},
        {"minLevel", logs.min_level}}},
      {"trustedProxy",
       {{"useLeftmostIP", trusted_proxy.use_leftmost_ip}, {"headers", trusted_proxy.headers}}},
      {"rateLimits",
       {{"enabled", rate_limits.enabled}, {"rules", rules}, {"excluded", rate_limits.excluded}}},
      {"backups",
       {{"cron", backups.cron},
        {"cronMaxKeep", backups.cron_max_keep},
        {"s3", S3ToJson(backups.s3)}}},
      {"s3", S3ToJson(s3)},
  };
}

// Starts from the defaults and overwrites only what the document holds; unknown keys are ignored.
// It checks types, not values: ranges and formats are left to Validate.
base::Result<Settings> Settings::FromJson(const json& doc) {
  if (!doc.is_object()) return base::Fail("settings: the document must be a JSON object");
  Settings s;
  std::vector<std::string> problems;
  if (const json* g = Group(doc, "meta", problems)) {
    Reader r(*g, "meta", problems);
    r.Str("appName", s.meta.app_name);
    r.Str("appURL", s.meta.app_url);
    r.Str("senderName", s.meta.sender_name);
    r.Str("senderAddress", s.meta.sender_address);
  }
  if (const json* g = Group(doc, "smtp", problems)) {
    Reader r(*g, "smtp", problems);
    r.Bool("enabled", s.smtp.enabled);
    r.Str("host", s.smtp.host);
    r.Int("port", s.smtp.port);
    r.Str("username", s.smtp.username);
    r.Str("password", s.smtp.password);
    r.Str("authMethod", s.smtp.auth_method);
    r.Bool("tls", s.smtp.tls);
    r.Str("localName", s.smtp.local_name);
  }
  if (const json* g = Group(doc, "logs", problems)) {
    Reader r(*g, "logs", problems);
    r.Bool("logAuthId", s.logs.log_auth_id);
    r.Bool("logIP", s.logs.log_ip);
    r.Int("maxDays", s.logs.max_days);
    r.Int("minLevel", s.logs.min_level);
  }
  if (const json* g = Group(doc, "trustedProxy", problems)) {
    Reader r(*g, "trustedProxy", problems);
    r.Bool("useLeftmostIP", s.trusted_proxy.use_leftmost_ip);
    r.Strings("headers", s.trusted_proxy.headers);
  }
  if (const json* g = Group(doc, "rateLimits", problems)) {
    Reader r(*g, "rateLimits", problems);
    r.Bool("enabled", s.rate_limits.enabled);
    r.Strings("excluded", s.rate_limits.excluded);
    if (const json* rules = r.Find("rules"); rules && !rules->is_null()) {
      if (!rules->is_array()) {
        r.Bad("rules", "a list");
      } else {
        // A given list replaces the default rules instead of adding to them, so [] means no rules.
        s.rate_limits.rules.clear();
        for (size_t i = 0; i < rules->size(); ++i) {
          const json& item = (*rules)[i];
          std::string at = fmt::format("rateLimits.rules.{}", i);
          if (!item.is_object()) {
            problems.push_back(at + ": must be an object");
            // Skipping the item loses nothing, since the recorded problem makes the whole read
            // fail; going on lets later items be checked too.
            continue;
          }
          RateLimitRule rule;
          Reader rr(item, at, problems);
          rr.Str("label", rule.label);
          rr.Int("maxRequests", rule.max_requests);
          rr.Int("duration", rule.duration);
          rr.Str("audience", rule.audience);
          s.rate_limits.rules.push_back(std::move(rule));
        }
      }
    }
  }
  if (const json* g = Group(doc, "backups", problems)) {
    Reader r(*g, "backups", problems);
    r.Str("cron", s.backups.cron);
    r.Int("cronMaxKeep", s.backups.cron_max_keep);
    if (const json* s3 = Group(*g, "s3", problems))
      ReadS3(*s3, "backups.s3", s.backups.s3, problems);
  }
  if (const json* g = Group(doc, "s3", problems)) ReadS3(*g, "s3", s.s3, problems);
  // All type problems are reported in one text, for example "settings: smtp.port: must be an
  // integer; logs: must be an object".
  if (!problems.empty()) {
    std::string text = "settings: ";
    for (size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
    return base::Fail(base::Error(std::move(text), ErrInvalidSettings()));
  }
  return s;
}

// Masks a fresh document, so the settings themselves keep their secrets. Any secret added to
// ToJson must be masked here as well. FromJson gives the mask no special meaning and would read it
// back as the secret's text.
json Settings::PublicJson() const {
  json doc = ToJson();
  doc["smtp"]["password"] = Mask(smtp.password);
  doc["s3"]["secret"] = Mask(s3.secret);
  doc["backups"]["s3"]["secret"] = Mask(backups.s3.secret);
  return doc;
}

// ---- Manager

Manager::Manager(db::Database& db, std::string key) : db_(db), key_(std::move(key)) {}
Manager::~Manager() = default;

base::Result<std::unique_ptr<Manager>> Manager::Open(db::Database& db, ManagerOptions options) {
  std::string key;
  // No variable name, an unset variable and an empty one all leave the key empty, which means the
  // settings are stored in clear.
  if (!options.encryption_env.empty()) {
    const char* value = std::getenv(options.encryption_env.c_str());
    if (value && *value) {
      auto derived = security::DeriveEncryptionKey(value);
      if (!derived) return base::Fail(base::Wrap("settings encryption key", derived.error()));
      key = std::move(*derived);
    }
  }
  // The same table as the record store's own parameters table (created here too, so settings
  // work on a database the store has not opened).
  auto created = db.Exec(
      "CREATE TABLE IF NOT EXISTS _params (id TEXT PRIMARY KEY NOT NULL, value JSON NOT NULL "
      "DEFAULT 'null', created TEXT NOT NULL DEFAULT '', updated TEXT NOT NULL DEFAULT '')");
  if (!created)
    return base::Fail(base::Wrap("failed to create the settings table", created.error()));

  std::unique_ptr<Manager> m(new Manager(db, std::move(key)));
  bool in_clear = false;
  bool found = false;
  auto stored = m->ReadStored(&in_clear, &found);
  if (!stored) return base::Fail(stored.error());
  m->current_ = *stored;
  // Stores the defaults on first use, and encrypts a row still in clear once a key is configured.
  // No lock is taken, since nobody else holds the manager yet.
  if (!found || (in_clear && m->Encrypted())) {
    if (auto st = m->Write(m->current_); !st) return base::Fail(st.error());
  }
  return m;
}

// The JSON type of the stored value tells its form: a string is encrypted text, an object is
// settings in clear, and null means defaults. The two outputs are set only when the query
// succeeds.
base::Result<Settings> Manager::ReadStored(bool* stored_in_clear, bool* found) {
  auto rows =
      db_.Query("SELECT value FROM _params WHERE id = {:id}", {{"id", std::string(kParamsId)}});
  if (!rows) return base::Fail(base::Wrap("failed to read the settings", rows.error()));
  *found = !rows->empty();
  *stored_in_clear = true;
  // A missing row is not an error: the caller gets defaults and learns of it through `found`.
  if (rows->empty()) return Settings{};
  auto value = base::ParseJson(rows->front().Text(0));
  if (!value) return base::Fail(base::Wrap("failed to read the settings", value.error()));
  json doc = std::move(*value);
  if (doc.is_string()) {
    *stored_in_clear = false;
    // Fails instead of falling back to defaults, so that Open cannot go on to overwrite settings
    // it was unable to read.
    if (key_.empty()) {
      return base::Fail(
          "failed to read the settings: they are encrypted and no encryption key is set");
    }
    auto plain = security::DecryptText(doc.get<std::string>(), key_);
    if (!plain) {
      return base::Fail(
          base::Wrap("failed to decrypt the settings (wrong encryption key?)", plain.error()));
    }
    auto parsed = base::ParseJson(*plain);
    if (!parsed) return base::Fail(base::Wrap("failed to read the settings", parsed.error()));
    // 'null' is the column's default, so a row inserted without a value reads as default settings.
    doc = std::move(*parsed);
  } else if (doc.is_null()) {
    return Settings{};
  }
  auto settings = Settings::FromJson(doc);
  if (!settings) return base::Fail(base::Wrap("failed to read the settings", settings.error()));
  return settings;
}

base::Status Manager::Write(const Settings& settings) {
  std::string text = base::DumpJson(settings.ToJson());
  if (!key_.empty()) {
    auto sealed = security::EncryptToText(text, key_);
    if (!sealed) return base::Fail(base::Wrap("failed to encrypt the settings", sealed.error()));
    // Wrapping the encrypted text as a JSON string keeps the column valid JSON and is the mark
    // ReadStored looks for. Parentheses matter: json{...} would build a one-element array.
    text = base::DumpJson(json(*sealed));
  }
  // On conflict only value and updated change, so created keeps the time of the first insert.
  auto st = db_.Exec(
      "INSERT INTO _params (id, value, created, updated) VALUES ({:id}, {:value}, "
      "strftime('%Y-%m-%d %H:%M:%fZ', 'now'), strftime('%Y-%m-%d %H:%M:%fZ', 'now')) "
      "ON CONFLICT(id) DO UPDATE SET value = excluded.value, updated = excluded.updated",
      {{"id", std::string(kParamsId)}, {"value", std::move(text)}});
  if (!st) return base::Fail(base::Wrap("failed to save the settings", st.error()));
  return base::Ok();
}

// Returns a copy, so the caller works on a consistent snapshot and holds no lock afterwards.
Settings Manager::Get() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return current_;
}

base::Status Manager::Save(const Settings& settings) {
  // Checked before any lock or write, so invalid settings reach neither the database nor memory.
  if (auto st = settings.Validate(); !st) return st;
  Settings previous;
  {
    // Held over both the write and the swap; otherwise two saves could leave one caller's settings
    // in the database and the other's in memory.
    std::lock_guard<std::mutex> save(save_mu_);
    if (auto st = Write(settings); !st) return st;
    // Taken only for the swap, so Get does not wait for the database. Whoever needs both locks
    // takes save_mu_ first, as Reload does too.
    std::unique_lock<std::shared_mutex> g(mu_);
    previous = std::exchange(current_, settings);
  }
  // Runs outside both locks, so a listener may itself call Get or Save.
  Notify(settings, previous);
  return base::Ok();
}

// The callback edits a copy; if it returns an error, nothing is validated, stored or announced.
base::Status Manager::Update(const std::function<base::Status(Settings&)>& change) {
  Settings s = Get();
  if (auto st = change(s); !st) return st;
  return Save(s);
}

base::Status Manager::Reload() {
  Settings now;
  Settings previous;
  {
    // Covers the read as well as the swap, so a Save cannot land between them and then be replaced
    // in memory by the older row.
    std::lock_guard<std::mutex> save(save_mu_);
    bool in_clear = false;
    bool found = false;
    // The two flags are not used here: unlike Open, a reload never writes the row back.
    auto stored = ReadStored(&in_clear, &found);
    if (!stored) return base::Fail(stored.error());
    now = *stored;
    std::unique_lock<std::shared_mutex> g(mu_);
    previous = std::exchange(current_, now);
  }
  // Listeners are called even when the row had not changed; they get both values and can compare
  // them.
  Notify(now, previous);
  return base::Ok();
}

json Manager::PublicJson() const { return Get().PublicJson(); }

int Manager::OnChange(ChangeListener listener) {
  std::lock_guard<std::mutex> g(listeners_mu_);
  // Ids count upwards and are not reused after removal, so an old id cannot remove a newer
  // listener.
  int id = next_listener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

// An unknown id is ignored. A Notify that has already taken its copy may still call the listener
// after this returns.
void Manager::RemoveListener(int id) {
  std::lock_guard<std::mutex> g(listeners_mu_);
  listeners_.erase(id);
}

void Manager::Notify(const Settings& current, const Settings& previous) {
  // Calling from a copy, with the lock released, lets a listener add or remove listeners; doing so
  // under listeners_mu_ would lock the same mutex twice.
  std::vector<ChangeListener> copy;
  {
    std::lock_guard<std::mutex> g(listeners_mu_);
    for (const auto& [id, l] : listeners_) copy.push_back(l);
  }
  for (const auto& l : copy) {
    try {
      l(current, previous);
    } catch (...) {
      // A listener's failure does not undo the change nor stop the other listeners.
    }
  }
}

}  // namespace tallowfen::framework::settings
