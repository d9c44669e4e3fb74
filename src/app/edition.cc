/*
 * Brings a new installation to its first administrator and copies the configuration into the
 * framework's stored settings. OnBootstrap generates a setup key when HasAdmin finds nobody, and
 * the two routes then ask for that key until an administrator exists. HandleInitialize creates the
 * superuser, an ordinary user and that user's account together, holding init_mu_ so that requests
 * take turns. The settings half works on a copy of the stored settings, validates it group by
 * group and saves it only when every step has passed.
 */
#include "app/edition.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "framework/app.h"
#include "framework/http/api_error.h"
#include "framework/http/event.h"
#include "framework/http/router.h"
#include "framework/s3/s3.h"
#include "framework/security/crypto.h"
#include "framework/security/random.h"
#include "framework/settings/settings.h"
#include "framework/store/store.h"
#include "log/log.h"

namespace tallowfen::app {
namespace {

namespace http = framework::http;
namespace settings = framework::settings;
namespace store = framework::store;

constexpr std::string_view kSuperusersCollection = "_superusers";
constexpr std::string_view kUsersCollection = "users";
constexpr std::string_view kAccountsCollection = "accounts";
constexpr std::string_view kDefaultListen = "127.0.0.1:8383";
// Counts both border columns, so the text area is at least 56 wide.
constexpr size_t kMinBannerWidth = 58;

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// host and port of "host:port" or "[v6]:port"; nullopt without a numeric port.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  std::string_view host, port;
  if (!addr.empty() && addr[0] == '[') {
    // For "[::1]:8383" the "]:" is at index 4, which gives the host "::1" without brackets and the
    // port "8383".
    size_t end = addr.find("]:");
    if (end == std::string_view::npos) return std::nullopt;
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
  } else {
    size_t colon = addr.rfind(':');
    // More than one colon without brackets is refused, since a bare IPv6 address cannot be told
    // apart from a host with a port.
    if (colon == std::string_view::npos || addr.find(':') != colon) return std::nullopt;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (!AllDigits(port)) return std::nullopt;
  return std::pair{std::string(host), std::string(port)};
}

std::string LocalPart(std::string_view email) {
  size_t at = email.find('@');
  return std::string(at == std::string_view::npos ? email : email.substr(0, at));
}

}  // namespace

// ---- Setup key and banner

base::Result<std::string> GenerateSetupKey() { return framework::security::RandomHex(16); }

std::string SetupListenInitURL(std::string_view listen_address) {
  std::string_view addr = listen_address.empty() ? kDefaultListen : listen_address;
  auto split = SplitHostPort(addr);
  if (!split) {
    std::string_view whole = addr;
    if (whole.starts_with("http://")) whole.remove_prefix(7);
    return fmt::format("http://{}/install", whole);
  }
  auto [host, port] = *split;
  if (host.empty() || host == "::" || host == "[::]" || host == "0.0.0.0") host = "127.0.0.1";
  // SplitHostPort took the brackets off an IPv6 host, and a URL needs them around it.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("http://{}:{}/install", host, port);
}

std::string SetupKeyBanner(std::string_view key, std::string_view install_url) {
  const std::string lines[] = {
      "  SETUP KEY (Required for initialization)",
      fmt::format("  {}", key),
      "  1. Copy the setup key above",
      fmt::format("  2. Open: {}", install_url),
      "  3. Paste the key there to finish setup",
  };
  size_t width = kMinBannerWidth;
  for (const auto& l : lines) width = std::max(width, l.size() + 2);
  const size_t inner = width - 2;
  // Takes a string rather than a char because the box-drawing characters are several bytes long in
  // UTF-8.
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  std::string out = "╔" + repeat("═", inner) + "╗\n";
  for (const auto& l : lines) {
    // inner is at least as long as the longest line, so nothing is cut off and the padding count
    // below cannot go under zero.
    std::string cut = l.substr(0, inner);
    out += "║" + cut + std::string(inner - cut.size(), ' ') + "║\n";
  }
  out += "╚" + repeat("═", inner) + "╝\n";
  return out;
}

// Both failures are logged at debug level only. Since they count as no administrator, OnBootstrap
// then generates a key and ValidateSetupKey asks for one.
bool HasAdmin(store::Store& s) {
  if (auto col = s.FindCollection(kSuperusersCollection); !col) {
    log::Debug().Err(col.error()).Msg("Error finding superusers collection");
    return false;
  }
  auto count = s.QueryInt("SELECT count(*) FROM `_superusers` WHERE `email` != ''");
  if (!count) {
    log::Debug().Err(count.error()).Msg("Error checking for admin users");
    return false;
  }
  return *count > 0;
}

// ---- Settings synchronisation

base::Error NewBootstrapSettingsError(std::string settings_type, const base::Error& cause) {
  // Formatted before the return statement, which moves settings_type into the payload.
  std::string text = fmt::format("{} settings are invalid: {}", settings_type, cause.Text());
  return base::Error::WithPayload(std::move(text),
                                  BootstrapSettingsError{std::move(settings_type), cause}, cause);
}

base::Status ConfigureS3Settings(settings::Settings& out, const config::RuntimeConfig& cfg) {
  const config::S3Section& s3 = cfg.s3;
  std::string endpoint = s3.endpoint;
  // An explicit endpoint wins; otherwise it is derived from the region. The result serves storage
  // and is also the default for backups below.
  if (endpoint.empty() && !s3.region.empty()) endpoint = framework::s3::S3Endpoint(s3.region);

  if (!s3.bucket.empty()) {
    if (endpoint.empty()) {
      return base::Fail(NewBootstrapSettingsError(
          "S3 storage", base::Error("s3.endpoint is required when s3.bucket is set")));
    }
    out.s3.enabled = true;
    out.s3.endpoint = endpoint;
    out.s3.bucket = s3.bucket;
    out.s3.region = s3.region;
    out.s3.access_key = s3.access_key;
    out.s3.secret = s3.secret;
    if (auto st = out.s3.Validate(); !st)
      return base::Fail(NewBootstrapSettingsError("S3 storage", st.error()));
    // The endpoint passes through RedactUrl before it is logged, and the access key and secret are
    // left out of the entry.
    log::Info()
        .Str("bucket", s3.bucket)
        .Str("region", s3.region)
        .Str("endpoint", config::RedactUrl(endpoint))
        .Msg("S3 storage enabled");
  }

  const config::S3BackupSection& b = s3.backup;
  if (!b.bucket.empty()) {
    if (endpoint.empty()) {
      return base::Fail(NewBootstrapSettingsError(
          "S3 backups", base::Error("s3.endpoint is required when s3.backup.bucket is set")));
    }
    settings::S3Settings& bs = out.backups.s3;
    bs.enabled = true;
    // Each empty backup field falls back to its storage counterpart separately, so a backup
    // section with only a bucket reuses the endpoint, region and credentials of the main storage.
    bs.endpoint = b.endpoint.empty() ? endpoint : b.endpoint;
    bs.bucket = b.bucket;
    bs.region = b.region.empty() ? s3.region : b.region;
    bs.access_key = b.access_key.empty() ? s3.access_key : b.access_key;
    bs.secret = b.secret.empty() ? s3.secret : b.secret;
    if (auto st = out.backups.Validate(); !st)
      return base::Fail(NewBootstrapSettingsError("S3 backups", st.error()));
    log::Info()
        .Str("bucket", bs.bucket)
        .Str("region", bs.region)
        .Str("endpoint", config::RedactUrl(bs.endpoint))
        .Msg("S3 backup enabled");
  }
  return base::Ok();
}

// Works through the groups in order and returns at the first invalid one. By then `out` already
// holds the earlier groups and the rejected values, so a caller must discard it on failure.
base::Status ApplyConfigToSettings(settings::Settings& out, const config::RuntimeConfig& cfg) {
  out.meta.app_name = cfg.app.name;
  out.meta.app_url = cfg.app.url;
  out.meta.sender_name = cfg.app.sender_name;
  out.meta.sender_address = cfg.app.sender_address;
  if (auto st = out.meta.Validate(); !st)
    return base::Fail(NewBootstrapSettingsError("meta", st.error()));

  // A switch absent from the configuration is written as false, replacing whatever was stored.
  out.smtp.enabled = cfg.smtp.enabled.value_or(false);
  out.smtp.host = cfg.smtp.host;
  out.smtp.port = static_cast<int>(cfg.smtp.port);
  out.smtp.username = cfg.smtp.username;
  out.smtp.password = cfg.smtp.password;
  out.smtp.auth_method = cfg.smtp.auth_method;
  out.smtp.tls = cfg.smtp.tls.value_or(false);
  out.smtp.local_name = cfg.smtp.local_name;
  if (auto st = out.smtp.Validate(); !st)
    return base::Fail(NewBootstrapSettingsError("SMTP", st.error()));

  out.logs.log_auth_id = cfg.logging.log_auth_id.value_or(false);
  out.logs.log_ip = cfg.logging.log_ip.value_or(false);
  out.logs.max_days = static_cast<int>(cfg.logging.max_days);
  // A level name that yields no value leaves the stored minimum level in place.
  if (auto level = log::FrameworkMinLevelFromEnvName(cfg.logging.level))
    out.logs.min_level = *level;
  if (auto st = out.logs.Validate(); !st)
    return base::Fail(NewBootstrapSettingsError("logs", st.error()));

  out.trusted_proxy.use_leftmost_ip = cfg.trusted_proxy.use_leftmost_ip.value_or(false);
  // An empty list keeps the stored headers; a non-empty one replaces them entirely.
  if (!cfg.trusted_proxy.headers.empty()) {
    out.trusted_proxy.headers.clear();
    std::string_view rest = cfg.trusted_proxy.headers;
    // For "X-Real-IP,X-Forwarded-For" the first comma is at 9, so "X-Real-IP" is added and 10
    // characters are dropped; the next search finds no comma and the rest becomes the last entry.
    // The break must come before remove_prefix, because npos + 1 wraps to 0 and the loop would
    // never end.
    while (true) {
      size_t comma = rest.find(',');
      out.trusted_proxy.headers.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  out.rate_limits.enabled = cfg.rate_limits.enabled.value_or(false);
  if (auto st = out.rate_limits.Validate(); !st)
    return base::Fail(NewBootstrapSettingsError("rate limits", st.error()));

  out.backups.cron = cfg.backups.cron;
  out.backups.cron_max_keep = static_cast<int>(cfg.backups.cron_max_keep);
  // Checks the schedule fields here; ConfigureS3Settings validates the same group again once it
  // has filled in the backup bucket.
  if (auto st = out.backups.Validate(); !st)
    return base::Fail(NewBootstrapSettingsError("backups", st.error()));

  return ConfigureS3Settings(out, cfg);
}

base::Status ConfigureCommonSettings(framework::App& app, const config::RuntimeConfig& cfg) {
  // A local copy, so a configuration that fails validation never reaches Save and the stored
  // settings stay as they were.
  settings::Settings current = app.Settings().Get();
  if (auto st = ApplyConfigToSettings(current, cfg); !st) return st;
  return app.Settings().Save(current);
}

// ---- First-run routes

void FirstRun::SetSetupKey(std::string key) {
  std::lock_guard<std::mutex> g(key_mu_);
  setup_key_ = std::move(key);
}

std::string FirstRun::SetupKey() const {
  // The key is returned by value, so the caller's copy stays valid after the mutex is released.
  std::lock_guard<std::mutex> g(key_mu_);
  return setup_key_;
}

// When an administrator exists the stored key stays empty. Otherwise this must finish before
// requests are served, because ValidateSetupKey refuses every key while none is stored.
base::Status FirstRun::OnBootstrap() {
  if (HasAdmin(app_.Store())) {
    log::Debug().Msg("System already initialized - setup key not required");
    return base::Ok();
  }
  auto key = GenerateSetupKey();
  if (!key) return base::Fail(base::Wrap("generate setup key", key.error()));
  SetSetupKey(*key);
  return base::Ok();
}

base::Status FirstRun::ValidateSetupKey(const http::Event& e) const {
  // Once an administrator exists the header is no longer looked at: the status route answers
  // anyone, and HandleInitialize does its own check and refuses.
  if (HasAdmin(app_.Store())) return base::Ok();
  std::string given = e.request().Header(kSetupKeyHeader);
  if (given.empty()) return base::Fail(http::NewUnauthorizedError("Setup key required"));
  // One copy serves both the empty test and the comparison. ConstantTimeEqual keeps the response
  // time from showing how much of a guess matched.
  std::string key = SetupKey();
  // An empty stored key (none was generated) never matches.
  if (key.empty() || !framework::security::ConstantTimeEqual(given, key))
    return base::Fail(http::NewUnauthorizedError("Invalid setup key"));
  return base::Ok();
}

base::Status FirstRun::HandleInitStatus(http::Event& e) {
  // The setup key guards the installation: guesses are limited like sign-ins.
  if (auto st = app_.LimitAuthAttempt(e, "system-init-status"); !st) return st;
  if (auto st = ValidateSetupKey(e); !st) return st;
  // Without an administrator only a request with the right key gets this far, so a reply of false
  // also confirms that the key is correct.
  return e.JSON(200, {{"initialized", HasAdmin(app_.Store())}});
}

// Checks run from cheap to costly: attempt limit, setup key, existing administrator, body, then
// the transaction. Nothing is written until all the input has been accepted.
base::Status FirstRun::HandleInitialize(http::Event& e) {
  if (auto st = app_.LimitAuthAttempt(e, "system-initialize"); !st) return st;
  if (auto st = ValidateSetupKey(e); !st) return st;
  std::lock_guard<std::mutex> serial(init_mu_);
  store::Store& s = app_.Store();
  // Asked again under init_mu_: two requests with the right key can both pass ValidateSetupKey,
  // and the second, after waiting for the first to finish, must be turned away here.
  if (HasAdmin(s)) return base::Fail(http::NewBadRequestError("System is already initialized"));

  // The body is JSON whatever its Content-Type says: a form is not a request of this route.
  auto data = e.JsonBody();
  // The object test comes first because the field look-ups below need an object; an array or a
  // bare string is refused.
  if (!data || !(*data)->is_object())
    return base::Fail(http::NewBadRequestError("Invalid request body"));
  const nlohmann::json* body = *data;
  // Separates two kinds of bad input: a missing or null field becomes an empty string and is
  // reported as required, while a value such as 5 gives nullopt and is reported as an invalid
  // body.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> email = text("email"), password = text("password");
  if (!email || !password) return base::Fail(http::NewBadRequestError("Invalid request body"));
  if (email->empty() || password->empty())
    return base::Fail(http::NewBadRequestError("Email and password are required"));
  if (password->size() < kMinAdminPasswordBytes)
    return base::Fail(http::NewBadRequestError("Password must be at least 8 characters"));

  // Every record of the first run is written in one transaction: any failure leaves nothing
  // behind, so a retry starts from the same state.
  struct Failure {
    // The log names the exact step that failed, while the client gets only the broader text in
    // `reply`.
    std::string log_message;
    std::string reply;
  };
  // Stays empty when the transaction fails outside the steps that call fail(), in which case the
  // general texts further down are used.
  std::optional<Failure> failure;
  auto fail = [&](std::string log_message, std::string reply, const base::Error& err) {
    failure = Failure{std::move(log_message), std::move(reply)};
    return base::Fail(err);
  };
  // Declared outside the transaction because the clean-up after a failed hook needs the ids.
  std::string admin_id, user_id, account_id;
  // Set as the last step of the transaction body. If it is still false after a failure, one of the
  // steps inside failed and there is nothing to take back out.
  bool written = false;
  base::Status st = s.RunInTransaction([&](store::Store& tx) -> base::Status {
    auto admin = tx.NewRecord(kSuperusersCollection);
    if (!admin)
      return fail("Failed to find superusers collection", "Failed to create admin account",
                  admin.error());
    admin->Set("email", *email);
    admin->SetPassword(*password);
    if (auto r = tx.Save(*admin); !r)
      return fail("Failed to save admin record", "Failed to create admin account", r.error());
    admin_id = admin->Id();

    auto user = tx.NewRecord(kUsersCollection);
    if (!user)
      return fail("Failed to find users collection", "Failed to create user account", user.error());
    user->Set("email", *email);
    user->SetPassword(*password);
    user->Set("verified", true);
    if (auto r = tx.Save(*user); !r)
      return fail("Failed to create user account", "Failed to create user account", r.error());
    user_id = user->Id();

    auto account = tx.NewRecord(kAccountsCollection);
    if (!account)
      return fail("Failed to find accounts collection", "Failed to create account",
                  account.error());
    account->Set("name", LocalPart(*email) + "'s account");
    // The account needs its owner's id, so the user has to be saved before it.
    account->Set("owner", user_id);
    if (auto r = tx.Save(*account); !r)
      return fail("Failed to create account for user", "Failed to create account", r.error());
    account_id = account->Id();

    // User and account refer to each other, so the user is saved a second time once the account
    // has an id.
    user->Set("account", account_id);
    if (auto r = tx.Save(*user); !r)
      return fail("Failed to update user with account relation", "Failed to create account",
                  r.error());
    written = true;
    return base::Ok();
  });
  if (!st) {
    if (written) {
      // The records were committed and a hook after the commit failed: take them back out.
      failure = Failure{"First-run hook failed after the records were stored",
                        "Failed to create user account"};
      // Removed as rows, in one transaction: no delete hook may act on records that, for the
      // rest of the system, never existed.
      auto undo = s.RunInTransaction([&](store::Store& tx) -> base::Status {
        // Listed in the reverse of the order in which the records were created.
        const std::pair<const char*, const std::string*> rows[] = {
            {"DELETE FROM `accounts` WHERE `id` = {:id}", &account_id},
            {"DELETE FROM `users` WHERE `id` = {:id}", &user_id},
            {"DELETE FROM `_superusers` WHERE `id` = {:id}", &admin_id},
        };
        for (const auto& [sql, id] : rows) {
          if (auto r = tx.Exec(sql, {{"id", *id}}); !r) return base::Fail(r.error());
        }
        return base::Ok();
      });
      // A failed clean-up is only logged; the client still gets the reply for the original
      // failure.
      if (!undo) log::Error().Err(undo.error()).Msg("Failed to remove first-run records");
    }
    log::Error().Err(st.error()).Msg(failure ? failure->log_message : "Failed to initialize");
    return base::Fail(http::NewInternalServerError(
        failure ? failure->reply : "Failed to create admin account", nullptr, st.error()));
  }
  log::Info().Str("email", *email).Msg("System initialized successfully");
  // ordered_json keeps insertion order, so "success" is written before "message"; a plain json
  // object would sort its keys.
  nlohmann::ordered_json reply;
  reply["success"] = true;
  reply["message"] = "System initialized successfully";
  return e.JSON(200, reply);
}

// The handlers capture `this`, so the FirstRun object must outlive the router's use of them.
void FirstRun::RegisterRoutes(http::RouterGroup& router) {
  router.GET(kInitStatusPath, [this](http::Event& e) { return HandleInitStatus(e); });
  router.POST(kInitializePath, [this](http::Event& e) { return HandleInitialize(e); });
}

}  // namespace tallowfen::app
