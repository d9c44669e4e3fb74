// The application object of the framework: data directory, database, record store, HTTP
// server and router, mail, cron, the application hooks and the command line.
//
// Life of a process:
//   App app(options);                      // root command with --dir, --dev, --encryptionEnv
//   app.ParseFlags(args);                  // root flags only (before the sub-command)
//   app.OnBootstrap().Bind(...);           // hooks, record hooks, commands, migrations
//   app.Bootstrap();                       // data dir, data.db, system migrations, collections
//   app.Execute({"serve"});                // pending migrations, OnServe, listen; blocks
//   app.Terminate();                       // OnTerminate (HTTP stop at -9999), then reset
//
// Hooks are store::Hook chains: each handler calls `next` exactly once on every path that does
// not fail. OnBootstrap's final step is the framework's own bootstrap, so a handler that calls
// `next` first acts on a bootstrapped app. OnServe's final step starts the server and blocks
// until it is stopped (StopServer, Terminate or the serve context); its result is the serve
// result, and a graceful stop counts as success. OnTerminate's final step resets the bootstrap
// state (closing the database); failures are logged, not returned.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "framework/api/record_api.h"
#include "framework/auth/routes.h"
#include "framework/auth/token.h"
#include "framework/db/database.h"
#include "framework/files/filesystem.h"
#include "framework/http/router.h"
#include "framework/http/server.h"
#include "framework/ratelimit/attempts.h"
#include "framework/s3/credentials.h"
#include "framework/store/hook.h"
#include "framework/store/migrations.h"
#include "framework/store/store.h"

namespace CLI {
class App;
}

namespace tallowfen::framework {

namespace mail {
class Mailer;
}
namespace cron {
class Cron;
}
namespace settings {
class Manager;
}
namespace realtime {
class Broker;
}
namespace logstore {
class LogStore;
}
namespace ratelimit {
class Limiter;
}

class App;

struct BootstrapEvent {
  App* app = nullptr;
};

struct ServeEvent {
  App* app = nullptr;
  // Routes added here are served; the framework's own are already registered.
  http::Router* router = nullptr;
  // May be changed by handlers before the final step listens.
  http::ServerOptions* server_options = nullptr;
  std::string address;
  // Ends when serving ends.
  base::Context context;
};

struct TerminateEvent {
  App* app = nullptr;
};

// Returned by ParseFlags and Execute when help was asked for (Execute has printed it).
const base::Error& ErrHelpRequested();  // "help requested"

// Limits on the authentication routes (sign-in, password reset and verification requests and
// confirmations), on by default: per client address and route, and per identity (failed
// password sign-ins; mails asked for an address).
struct AuthLimitOptions {
  bool enabled = true;
  ratelimit::AttemptLimit per_address{60, std::chrono::seconds(60)};
  ratelimit::AttemptLimit per_identity{10, std::chrono::seconds(300)};
};

struct AppOptions {
  std::string name = "tallowfen";  // the root command's name
  std::string description;
  std::filesystem::path data_dir = "./tf_data";
  bool dev = false;
  std::string encryption_env;
  std::string default_http = "127.0.0.1:8090";
  // Add the serve and superuser commands at construction.
  bool default_commands = true;
  http::ServerOptions server;
  // Largest body of a record create or update (multipart uploads included).
  size_t record_body_limit = api::kRecordBodyLimit;
  // How long a client's list or view query may run (see api::RecordApiOptions::query_budget).
  std::chrono::milliseconds query_budget{5000};
  db::DatabaseOptions database;
  // Bootstrap makes the data directory and what it holds private to the process's user: the
  // directory 0700, its files 0600, and the process's umask keeps group and others out of every
  // file created afterwards.
  bool private_data_dir = true;
  AuthLimitOptions auth_limits;
  // Credentials of the storage or backups bucket when the settings carry no keys (the system
  // gives its AWS credential chain). Without it such a bucket fails every call.
  s3::CredentialsFactory s3_credentials;
  // The clock of the rate limits (default: the real clock).
  const base::Clock* clock = nullptr;
  // Where help and command output go (default std::cout) and where the superuser command reads
  // a password from (default std::cin).
  std::ostream* out = nullptr;
  std::istream* in = nullptr;
};

struct MigrateCommandOptions {
  // Collection changes are not written as migration files: with the switch on, serve and
  // migrate log that the switch has no effect (migrations are C++ code registered in
  // Migrations()).
  bool automigrate = false;
};

class App {
 public:
  explicit App(AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Root flags (after ParseFlags / Execute)
  const std::filesystem::path& DataDir() const;
  bool IsDev() const;
  const std::string& EncryptionEnv() const;
  // The value of the environment variable named by --encryptionEnv ("" when unset).
  std::string EncryptionKey() const;
  void SetDataDir(std::filesystem::path dir);
  void SetDev(bool dev);
  void SetEncryptionEnv(std::string name);

  // ---- Components
  bool IsBootstrapped() const;
  // Valid while bootstrapped. The stored settings take effect without a restart: rate limits
  // and trusted proxy headers (the client address of every served request), the SMTP mailer
  // (when smtp.enabled), the log store's logs group and the scheduled backups.
  db::Database& DB();
  store::Store& Store();
  store::Store* StorePtr();  // nullptr when not bootstrapped
  // The application's migrations, applied by serve and migrate (not by Bootstrap).
  store::MigrationList& Migrations();
  mail::Mailer& Mailer();  // mail off (NullMailer) until SetMailer
  void SetMailer(std::unique_ptr<mail::Mailer> mailer);
  cron::Cron& Cron();  // started by serve, stopped by the terminate step
  // The stored settings (valid while bootstrapped; opened with --encryptionEnv).
  settings::Manager& Settings();
  // Record tokens, keyed by the server secret kept in the database (encrypted with the
  // --encryptionEnv key when one is set). Valid while bootstrapped.
  const auth::TokenService& Tokens();
  // The auth routes' service (valid while bootstrapped): verification and reset mails.
  auth::AuthApi& Auth();
  // Record files under "<data dir>/storage" (valid while bootstrapped).
  files::Filesystem& Files();
  // AppOptions::s3_credentials, for storages opened by the application.
  const s3::CredentialsFactory& S3Credentials() const;
  // The realtime broker (lives as long as the app). Record creates, updates and deletes are
  // published on it, each delivered to a subscriber only when the collection's view rule
  // ("<collection>/<id>") or list rule ("<collection>/*") admits that subscriber.
  realtime::Broker& Realtime();
  // The log store in "<data dir>/auxiliary.db" (valid while bootstrapped). It follows the
  // settings' logs group, is flushed while serving and at the terminate step, and is attached
  // to the process logger as its framework sink.
  std::shared_ptr<logstore::LogStore> Logs();
  // The rate limits applied to every served request; the rules follow the settings' rateLimits
  // (lives as long as the app).
  ratelimit::Limiter& RateLimiter();
  // For the application's own authentication routes (a first-run setup, say): counts one
  // attempt of `action` from the request's client address and, when `identity` is not empty,
  // for that identity, under the limits of AppOptions::auth_limits; 429 with Retry-After when
  // either is used up.
  base::Status LimitAuthAttempt(http::Event& e, std::string_view action,
                                std::string_view identity = {});
  // Replaces AppOptions::auth_limits (every attempt counted so far is forgotten).
  void SetAuthLimits(const AuthLimitOptions& limits);
  // Replaces AppOptions::query_budget for the next Serve.
  void SetQueryBudget(std::chrono::milliseconds budget);
  // The client address of a request, the trusted proxy settings applied.
  std::string ClientAddress(const http::Event& e);
  // Middleware added to every router this app serves, before the framework's routes.
  void UseMiddleware(http::Middleware middleware);
  // The running server, or nullptr.
  http::Server* Server();

  // ---- Application hooks
  store::Hook<BootstrapEvent>& OnBootstrap();
  store::Hook<ServeEvent>& OnServe();
  store::Hook<TerminateEvent>& OnTerminate();

  // ---- Record hooks (bound before bootstrap; they follow the store across re-bootstraps)
  store::Hook<store::RecordEvent>& OnRecordAfterCreateSuccess();
  store::Hook<store::RecordEvent>& OnRecordAfterUpdateSuccess();
  // Inside a save, right before the row is written (see store::Store).
  store::Hook<store::RecordEvent>& OnRecordCreateExecute();
  store::Hook<store::RecordEvent>& OnRecordUpdateExecute();
  store::Hook<store::RecordEvent>& OnRecordDeleteExecute();
  store::Hook<store::RecordEvent>& OnRecordAfterDeleteSuccess();
  api::RecordRequestHook& OnRecordCreateRequest();
  api::RecordRequestHook& OnRecordUpdateRequest();
  api::RecordRequestHook& OnRecordDeleteRequest();
  api::RecordHooks& RecordRequestHooks();
  // Auth request hooks (tagged by collection name or id).
  store::Hook<auth::ConfirmVerificationEvent>& OnRecordConfirmVerificationRequest();
  store::Hook<auth::OAuth2RequestEvent>& OnRecordAuthWithOAuth2Request();

  // ---- Lifecycle
  // Runs OnBootstrap; its final step (re)opens the data directory, data.db and the store (the
  // framework's own migrations and the collections).
  base::Status Bootstrap();
  // Stops cron, closes the store and the database. Safe to call when not bootstrapped.
  base::Status ResetBootstrapState();
  // Bootstraps when needed, applies pending migrations, triggers OnServe and serves on
  // `address` until stopped. A graceful stop is success.
  base::Status Serve(std::string address, const base::Context& ctx = base::Context::Background());
  // Stops the server (requests in flight get `grace`) and ends Serve. Does nothing when idle.
  void StopServer(std::chrono::milliseconds grace = std::chrono::seconds(1));
  // The bound "host:port" once listening; waits up to `timeout`. nullopt when serving ended or
  // did not start in time.
  std::optional<std::string> WaitListening(std::chrono::milliseconds timeout);
  // Fires OnTerminate; a failure is logged ("Terminate event failed"), not returned.
  void Terminate();

  // ---- Command line (CLI11)
  CLI::App& RootCommand();
  // Parses the root flags from the arguments before the first sub-command (up to and including
  // "--" when one follows). Help: ErrHelpRequested; other failures "parse flags: <cause>".
  base::Status ParseFlags(const std::vector<std::string>& args);
  // Runs the root command with `args` (without the program name). No sub-command runs serve.
  // May run again, also on another thread (one run at a time).
  base::Status Execute(const std::vector<std::string>& args);
  using CommandFunc = std::function<base::Status()>;
  // Adds a sub-command (below `parent`, default the root); `run` runs when it is the selected
  // command. Add options and positionals to the returned CLI11 command.
  CLI::App& AddCommand(std::string name, std::string description, CommandFunc run,
                       CLI::App* parent = nullptr);
  // The framework's commands; adding one twice returns the existing command.
  CLI::App& AddServeCommand();
  CLI::App& AddSuperuserCommand();
  CLI::App& AddMigrateCommand(MigrateCommandOptions options = {});
  // The serve command's --http value (kept when a later run does not give the flag).
  void SetServeHttp(std::string address);
  std::string ServeHttp() const;
  // Help of the root command.
  std::string HelpText() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowfen::framework
