// The state behind framework::App, shared by its source files.
#pragma once

#include <CLI/CLI.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "framework/app.h"
#include "framework/auth/routes.h"
#include "framework/auth/token.h"
#include "framework/cron/cron.h"
#include "framework/files/filesystem.h"
#include "framework/logstore/logstore.h"
#include "framework/mail/mail.h"
#include "framework/ratelimit/limiter.h"
#include "framework/realtime/broker.h"
#include "framework/settings/settings.h"

namespace tallowfen::framework {

// The auth records the realtime permission checks judge with, by identity: read from the store
// once and kept until the record is saved or deleted (Forget) or the collections change, so a
// fan-out to many clients of one user does not read that user for every event. Thread-safe.
class RealtimeAuthCache {
 public:
  struct Entry {
    std::shared_ptr<const store::Collection> collection;  // the schema it was read under
    bool found = false;  // an auth record that is gone is judged as a guest
    bool superuser = false;
    nlohmann::json json;  // @request.auth
  };
  // The entry of `who`, read from `store` unless a current one is kept.
  std::shared_ptr<const Entry> Get(store::Store& store, const realtime::AuthIdentity& who);
  // The record changed or went: the next Get reads it again.
  void Forget(std::string_view collection, std::string_view id);
  // Kept entries at most; beyond, the cache starts over.
  static constexpr size_t kMaxEntries = 10'000;

 private:
  std::mutex mu_;
  const store::Store* store_ = nullptr;
  // Counts the Forget calls: an entry read while one happened may predate the change and is not
  // kept.
  uint64_t generation_ = 0;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const Entry>, std::less<>> entries_;
};

struct App::Impl {
  explicit Impl(AppOptions o) : options(std::move(o)) {}

  AppOptions options;
  std::ostream* out = nullptr;
  std::istream* in = nullptr;

  // Root flags.
  std::filesystem::path data_dir;
  std::string data_dir_flag;
  bool dev = false;
  std::string encryption_env;

  // Components.
  mutable std::mutex mu;
  std::unique_ptr<db::Database> db;
  std::unique_ptr<store::Store> store;
  bool bootstrapped = false;
  std::shared_ptr<mail::Mailer> mailer;
  std::unique_ptr<cron::Cron> cron;
  // Hands mail to whichever mailer is set now (SetMailer may replace it while serving).
  std::unique_ptr<mail::Mailer> mail_forwarder;
  std::mutex mailer_mu;
  std::unique_ptr<settings::Manager> settings;
  std::unique_ptr<auth::TokenService> tokens;
  std::unique_ptr<auth::AuthApi> auth_api;
  std::unique_ptr<files::Filesystem> files;
  std::unique_ptr<realtime::Broker> broker;
  RealtimeAuthCache realtime_auth;
  std::vector<http::Middleware> middleware;
  std::shared_ptr<logstore::LogStore> logs;
  // Rate limits of every served request; the rules follow the settings.
  std::unique_ptr<ratelimit::Limiter> limiter;
  // Attempts on the authentication routes (AppOptions::auth_limits).
  std::unique_ptr<ratelimit::AttemptLimiter> auth_per_address;
  std::unique_ptr<ratelimit::AttemptLimiter> auth_per_identity;
  std::atomic<bool> auth_limits_enabled{true};
  // What the request middleware reads from the settings (under net_mu).
  struct NetPolicy {
    bool rate_limits = false;
    std::vector<std::string> excluded;
    settings::TrustedProxySettings proxy;
    // What the request log may keep (the settings' logs group).
    bool log_ip = true;
    bool log_auth_id = false;
  };
  mutable std::mutex net_mu;
  NetPolicy net;
  // Set when the mailer in use is the one made from the SMTP settings.
  bool smtp_mailer = false;

  // Serving.
  std::mutex serve_mu;
  std::condition_variable serve_cv;
  std::unique_ptr<http::Server> server;
  bool serving = false;
  bool listening = false;
  bool stop_requested = false;
  uint64_t serves_ended = 0;
  std::string listen_address;

  // Hooks.
  store::Hook<BootstrapEvent> on_bootstrap;
  store::Hook<ServeEvent> on_serve;
  store::Hook<TerminateEvent> on_terminate;
  store::Hook<store::RecordEvent> after_create, after_update, create_execute, update_execute,
      delete_execute, after_delete;
  api::RecordHooks request_hooks;
  store::Hook<auth::ConfirmVerificationEvent> on_confirm_verification;
  store::Hook<auth::OAuth2RequestEvent> on_oauth2;

  // Command line.
  std::mutex cli_mu;  // one parse or run at a time
  std::unique_ptr<CLI::App> root;
  std::map<const CLI::App*, CommandFunc> commands;
  CLI::App* serve_cmd = nullptr;
  CLI::App* superuser_cmd = nullptr;
  CLI::App* migrate_cmd = nullptr;
  std::string http_address;
  MigrateCommandOptions migrate_options;
  // Arguments of the superuser and migrate commands.
  std::string su_email, su_password;
  int migrate_down_count = 1;
};

}  // namespace tallowfen::framework
