#include "app/application.h"

#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <iostream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "agent/agent_provider.h"
#include "agent/record_hooks.h"
#include "agent/routes.h"
#include "agent/service.h"
#include "app/edition.h"
#include "app/factory.h"
#include "app/frontend.h"
#include "app/hooks_account_scope.h"
#include "app/hooks_accounts.h"
#include "app/hooks_documents.h"
#include "app/hooks_llm_providers.h"
#include "app/hooks_mcp_servers.h"
#include "app/hooks_packs.h"
#include "app/hooks_workflows.h"
#include "app/llm_routes.h"
#include "app/seed_command.h"
#include "app/services.h"
#include "app/system_routes.h"
#include "auth/auth.h"
#include "aws/credentials.h"
#include "base/monotonic.h"
#include "base/strings.h"
#include "config/config.h"
#include "document/document.h"
#include "framework/app.h"
#include "framework/crash/crash.h"
#include "framework/http/static.h"
#include "framework/httpclient/destinations.h"
#include "framework/logstore/logstore.h"
#include "framework/settings/settings.h"
#include "llm/reachability.h"
#include "llm/service.h"
#include "llm/tracked.h"
#include "log/log.h"
#include "mcp/config.h"
#include "mcp/routes.h"
#include "mcp/tokens.h"
#include "mention/mention.h"
#include "mention/routes.h"
#include "metadata/metadata.h"
#include "migrations/migrations.h"
#include "pack/routes.h"
#include "pack/service.h"
#include "realtime/realtime.h"
#include "search/routes.h"
#include "vector/sqlite_vec.h"
#include "workflow/definition_loader.h"
#include "workflow/execution_service.h"
#include "workflow/facets.h"
#include "workflow/resource_validator.h"
#include "workflow/routes.h"
#include "workflow/schema_loader.h"
#include "workflow/trigger.h"
#include "workspace/routes.h"
#include "workspace/runner.h"
#include "workspace/service.h"

namespace tallowfen::app {
namespace {

namespace http = framework::http;

constexpr std::string_view kGracefulShutdownId = "tallowfenGracefulShutdown";
constexpr int kGracefulShutdownPriority = -5000;

std::string FormatDuration(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string s = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + "s";
}

// The process arguments without the program name.
std::vector<std::string> Rest(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  return std::vector<std::string>(args.begin() + 1, args.end());
}

}  // namespace

const base::Error& ErrCliHelpRequested() {
  static const base::Error e("cli help requested");
  return e;
}

// ---- Construction

std::unique_ptr<Application> Application::New(ApplicationOptions options) {
  return std::unique_ptr<Application>(new Application(std::move(options)));
}

Application::Application(ApplicationOptions options)
    : options_(std::move(options)), started_at_(base::SteadyNow()) {
  if (options_.version.empty()) options_.version = "dev";
  log::Info()
      .Str("version", options_.version)
      .Str("edition", kEditionPersonal)
      .Msg("Creating Quillmere app instance...");
  framework::AppOptions fw;
  fw.name = "tallowfen";
  fw.description = "tallowfen: a self-hosted knowledge-base server (personal edition)";
  fw.default_commands = false;
  fw.out = options_.out;
  fw.in = options_.in;
  // A storage or backups bucket without keys uses the environment and the shared AWS files.
  fw.s3_credentials = [] { return aws::DefaultCredentialChain(aws::Environment::Process()); };
  app_ = std::make_unique<framework::App>(std::move(fw));
  front_end_ = std::make_unique<FrontEnd>(options_.ui_files);
  registry_ = std::make_shared<ServiceRegistryImpl>();
  background_ = std::make_unique<BackgroundServiceManagerImpl>();
  first_run_ = std::make_unique<FirstRun>(*app_);
}

Application::~Application() {
  StopSignalDelivery();
  // The factory's file storage and the framework go before the registry's services.
  factory_.reset();
  app_.reset();
}

const Services& Application::Built() const {
  static const Services kNone;
  return factory_ ? factory_->services() : kNone;
}

std::ostream& Application::Out() { return options_.out ? *options_.out : std::cout; }
std::ostream& Application::Err() { return options_.err ? *options_.err : std::cerr; }

void Application::RegisterConfigFlags() {
  CLI::App& root = app_->RootCommand();
  root.add_option("--config", config_flag_, "Path to YAML config file (default: config.yaml)");
  root.add_option("--secrets", secrets_flag_, "Optional secrets overlay YAML path");
}

// ---- Configuration

base::Status Application::ApplyNetworkLimits(const config::RuntimeConfig& cfg) {
  // Where outgoing calls may not go (users name the URLs of providers and MCP servers).
  std::vector<std::string> deny;
  if (base::TrimSpace(cfg.server.outgoing_deny) != "none") {
    std::string_view rest = cfg.server.outgoing_deny;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = base::TrimSpace(rest.substr(0, comma));
      if (!item.empty()) deny.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  auto policy = framework::httpclient::DestinationPolicy::Parse(deny);
  if (!policy) return base::Fail(base::Wrap("server.outgoing_deny", policy.error()));
  framework::httpclient::SetDeniedDestinations(
      std::make_shared<const framework::httpclient::DestinationPolicy>(std::move(*policy)));

  framework::AuthLimitOptions limits;
  limits.enabled = cfg.rate_limits.auth_enabled.value_or(true);
  limits.per_address = {static_cast<int>(cfg.rate_limits.auth_per_address),
                        std::chrono::seconds(60)};
  limits.per_identity = {static_cast<int>(cfg.rate_limits.auth_per_identity),
                         std::chrono::seconds(300)};
  app_->SetAuthLimits(limits);
  if (cfg.server.query_budget_ms > 0)
    app_->SetQueryBudget(std::chrono::milliseconds(cfg.server.query_budget_ms));
  return base::Ok();
}

base::Status Application::LoadConfiguration() {
  if (auto st = app_->ParseFlags(Rest(options_.args)); !st) {
    if (base::Is(st.error(), framework::ErrHelpRequested()))
      return base::Fail(ErrCliHelpRequested());
    return st;
  }
  auto loaded = config::Load(config_flag_, secrets_flag_, true);
  if (!loaded) return base::Fail(loaded.error());
  config::RuntimeConfig cfg = std::move(loaded->config);
  config::ApplyEditionConfigDefaults(cfg);
  if (auto st = config::ValidateEditionConfig(cfg); !st) return st;
  runtime_config_ = std::make_shared<const config::RuntimeConfig>(std::move(cfg));
  config_warnings_ = std::move(loaded->warnings);
  if (auto st = ApplyNetworkLimits(*runtime_config_); !st) return st;
  auto derived = config::ConfigFromRuntime(*runtime_config_);
  if (!derived) return base::Fail(derived.error());
  config_ = std::make_shared<const config::Config>(std::move(*derived));
  // The registry carries the framework instance (not owned: the application outlives it).
  std::shared_ptr<void> app_ref(app_.get(), [](void*) {});
  registry_ = std::make_shared<ServiceRegistryImpl>(std::move(app_ref), config_);

  // The framework reads the settings key from an environment variable; it is set before the
  // first bootstrap, while no other thread runs.
  if (::setenv(std::string(kEncryptionEnvName).c_str(),
               runtime_config_->server.encryption_key.c_str(), 1) != 0) {
    return base::Fail(base::Wrap("set encryptionEnv flag", base::Error(std::strerror(errno))));
  }
  app_->SetEncryptionEnv(std::string(kEncryptionEnvName));
  return base::Ok();
}

void Application::ApplyLoggingAndWarnings() {
  if (runtime_config_) {
    const config::LoggingSection& l = runtime_config_->logging;
    log::SetupFromSettings(l.level, l.color.value_or(false), l.framework_forward.value_or(false),
                           l.stderr_output.value_or(false));
  }
  for (const std::string& w : config_warnings_) {
    log::Warn().Msg(w);
    Err() << "config warning: " << w << "\n";
  }
}

// ---- Initialisation

base::Status Application::Initialize() {
  if (!runtime_config_ || !config_) return base::Fail("runtime config not loaded");
  const config::RuntimeConfig& rc = *runtime_config_;

  // 1. Log forwarding, attached once the framework's bootstrap has succeeded.
  if (rc.logging.framework_forward.value_or(false)) {
    app_->OnBootstrap().Bind(
        [this](framework::BootstrapEvent& e, const framework::store::Next& next) -> base::Status {
          if (auto st = next(); !st) return st;
          if (auto logs = app_->Logs()) log::AttachFramework(logs);
          log::SuppressStderrDuplicateFrameworkDevMode(app_->IsDev());
          return base::Ok();
        });
  }
  log::Debug().Msg("Initializing application...");

  // 3. Vector width.
  if (config_->vector.vector_dimensions <= 0) {
    return base::Fail(base::Wrap(
        "vector dimension configuration",
        base::Error(fmt::format("VQ_VECTOR_DIMENSIONS must be a positive integer, got {}",
                                config_->vector.vector_dimensions))));
  }
  log::Info()
      .Int("vector_dimensions", config_->vector.vector_dimensions)
      .Msg("Vector dimension configuration validated successfully");

  // 4. Migrations: the system's schema and the migrate command.
  log::Info().Bool("autoMigrate", config_->db.auto_migrate).Msg("Setting up migrations...");
  migrations::Register(app_->Migrations());
  app_->AddMigrateCommand(framework::MigrateCommandOptions{config_->db.auto_migrate});

  // 5. Services, phase 1.
  log::Info().Msg("Initializing service registry...");
  factory_ = std::make_unique<ServiceFactory>(registry_, *background_, app_.get(), config_);
  if (const char* broken = std::getenv(std::string(kFailConstructionVariable).c_str());
      broken != nullptr && *broken != '\0') {
    // A name the factory never registers would leave start-up unharmed, and the test passing.
    if (!IsServiceName(broken)) {
      return base::Fail(base::Error(
          fmt::format("{} names no service: \"{}\"", kFailConstructionVariable, broken)));
    }
    log::Warn()
        .Str("service", broken)
        .Msgf("{} is set: the construction of that service will fail", kFailConstructionVariable);
    factory_->FailConstructionOf(broken);
  }
  if (auto st = factory_->CreateAllServices(); !st) {
    return base::Fail(base::Wrap("failed to initialize services",
                                 base::Wrap("failed to create services", st.error())));
  }
  log::Info().Msg("Service registry initialized successfully");

  // 6. The embedding model must produce vectors of the configured width.
  {
    std::shared_ptr<llm::EmbeddingGenerator> generator = Built().llm;
    if (!generator) {
      return base::Fail(base::Wrap("embedding model dimension validation",
                                   base::Wrap("failed to get LLM service for dimension validation",
                                              base::Error("service llm not found"))));
    }
    if (auto st = generator->ValidateEmbeddingDimensions(base::Context::Background(),
                                                         config_->vector.vector_dimensions);
        !st) {
      return base::Fail(
          base::Wrap("embedding model dimension validation",
                     base::Wrap("embedding model dimension validation failed", st.error())));
    }
    log::Info()
        .Int("vector_dimensions", config_->vector.vector_dimensions)
        .Str("embedding_model", config_->llm.embedding_model)
        .Msg("Embedding model dimension validation successful");
  }

  // 7. The serve hook: the rest of the start, right before the server listens.
  app_->OnServe().Bind(
      [this](framework::ServeEvent& e, const framework::store::Next& next) -> base::Status {
        if (auto st = OnServe(e); !st) return st;
        return next();
      });

  // 8. Record hooks.
  if (auto st = BindRecordHooks(); !st)
    return base::Fail(base::Wrap("failed to bind record hooks", st.error()));

  // 9. Custom commands.
  log::Trace().Msg("Setting up custom commands...");
  if (!seed_command_added_) {
    SeedCommandOptions seed;
    seed.seed_files = options_.seed_files;
    seed.out = options_.out;
    seed.in = options_.in;
    seed.runtime = [this] {
      SeedRuntime r;
      if (runtime_config_) {
        r.variables = runtime_config_->variables;
        r.secrets = runtime_config_->secrets;
      }
      return r;
    };
    AddSeedCommand(*app_, std::move(seed));
    seed_command_added_ = true;
  }
  log::Trace().Msg("Custom commands setup completed");

  // 10. Signals, and the graceful shut-down on the terminate event.
  StartSignalDelivery();
  app_->OnTerminate().Bind({[this](framework::TerminateEvent&, const framework::store::Next& next) {
                              log::Trace().Msg("Termination event triggered");
                              Shutdown();
                              return next();
                            },
                            {},
                            kGracefulShutdownPriority,
                            std::string(kGracefulShutdownId)});

  // 11. First run and settings synchronisation, after the framework's own bootstrap.
  app_->OnBootstrap().Bind(
      [this](framework::BootstrapEvent&, const framework::store::Next& next) -> base::Status {
        if (auto st = next(); !st) return st;
        if (serving_) {
          if (auto st = first_run_->OnBootstrap(); !st) return st;
        }
        return ConfigureCommonSettings(*app_, *runtime_config_);
      });
  return base::Ok();
}

base::Status Application::BindRecordHooks() {
  // The record hooks of the system's collections are bound here, in this order: users, documents,
  // document files, workspaces, MCP servers (after the MCP integration's own SetupHooks), LLM
  // providers, agents, workflow definitions, then the pack hooks.
  // References made through the record API stay inside the record's account, in every
  // collection (bound first, so that no other hook acts on a refused reference).
  SetupAccountScopeHooks(*app_);
  AccountHookOptions account_options;
  account_options.auto_send_verification_email =
      runtime_config_ && runtime_config_->features.auto_send_verification_email.value_or(false);
  RegisterAccountHooks(*app_, account_options);
  // The services keep the vector store for the life of the process.
  const Services& services = Built();
  if (!services.vector || !services.metadata_repository)
    return base::Fail("the vector store and the metadata repository are not built");
  RegisterDocumentHooks(*app_, *services.metadata_repository, services.vector.get(),
                        factory_ ? factory_->running_tasks() : nullptr);
  if (auto st = SetupMCPServerHooks(*app_, *registry_); !st) return st;
  SetupLLMProviderHooks(*app_, *registry_);
  agent::SetupAgentRecordHooks(*app_);
  SetupWorkflowHooks(*app_, *registry_);
  SetupPackHooks(*app_);
  return base::Ok();
}

// ---- Signals

void Application::StartSignalDelivery() {
  if (signal_task_) return;
  {
    std::lock_guard<std::mutex> g(wait_mu_);
    signals_routed_ = true;
  }
  signal_task_ = std::make_unique<base::TaskGroup>();
  signal_task_->Go("signals", [this](const base::Context& ctx) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    const timespec wait{0, 100'000'000};
    while (!ctx.Done()) {
      int sig = sigtimedwait(&set, nullptr, &wait);
      if (sig > 0) {
        DeliverSignal(sig);
        return;
      }
    }
  });
}

void Application::StopSignalDelivery() {
  {
    std::lock_guard<std::mutex> g(wait_mu_);
    signals_routed_ = false;
  }
  if (signal_task_) {
    signal_task_->Close();
    signal_task_.reset();
  }
}

void Application::DeliverSignal(int signal) {
  std::lock_guard<std::mutex> g(wait_mu_);
  if (!signals_routed_ || quit_signal_) return;  // one slot
  quit_signal_ = signal;
  wait_cv_.notify_all();
}

// ---- Start

base::Status Application::Start() {
  log::Info().Msg("Starting application...");
  app_->AddSuperuserCommand();
  app_->AddServeCommand();
  if (!runtime_config_) return base::Fail("runtime config not loaded");
  app_->SetServeHttp(runtime_config_->server.listen_address);

  std::string sub = FirstPositionalSubcommand(options_.args);
  if (sub.empty() || sub == "serve") return ServeLoop();
  return RunOneOffCommand();
}

base::Status Application::ServeLoop() {
  serving_ = true;
  // One server per data directory: a second one must not run its start-up (migrations,
  // recovery of unfinished work) against the database the first one serves.
  if (!data_dir_lock_) {
    auto lock = DataDirLock::Acquire(app_->DataDir());
    if (!lock) return base::Fail(lock.error());
    data_dir_lock_.emplace(std::move(*lock));
  }
  if (auto st = app_->Bootstrap(); !st) return base::Fail(base::Wrap("bootstrap", st.error()));

  std::optional<base::Status> result;
  base::TaskGroup serve_task;
  serve_task.Go("serve", [this, &result](const base::Context&) {
    // Only "serve": the listen address comes from the configuration.
    base::Status st = app_->Execute({"serve"});
    std::lock_guard<std::mutex> g(wait_mu_);
    result = std::move(st);
    wait_cv_.notify_all();
  });
  // The banner comes last, after the start-up log, so that it stays in view.
  if (!first_run_->SetupKey().empty()) {
    serve_task.Go("setup-banner",
                  [this](const base::Context& ctx) { ShowSetupKeyWhenListening(ctx); });
  }

  std::unique_lock<std::mutex> lock(wait_mu_);
  wait_cv_.wait(lock, [&] { return result.has_value() || quit_signal_.has_value(); });
  if (result) {
    base::Status st = std::move(*result);
    lock.unlock();
    serve_task.Close();
    // Whatever ended serving, the background services stop and the logs are flushed before
    // the process reports.
    Shutdown();
    if (!st) return base::Fail(base::Wrap("serve failed", st.error()));
    return base::Ok();
  }
  lock.unlock();
  log::Info().Msg("Shutdown signal received");
  StopSignalDelivery();
  app_->Terminate();
  serve_task.Close();
  return base::Ok();
}

void Application::ShowSetupKeyWhenListening(const base::Context& ctx) {
  while (!ctx.Done()) {
    std::optional<std::string> bound = app_->WaitListening(std::chrono::milliseconds(200));
    if (!bound) continue;
    // The configured address names the port, unless it asked for any free one.
    std::string address = runtime_config_->server.listen_address;
    if (address.empty() || address.ends_with(":0")) address = *bound;
    // The model server's first check may log a warning: it comes before the banner, so that
    // the banner stays the last thing in view.
    if (const auto& monitor = Built().llm_status)
      (void)monitor->WaitForFirstResult(ctx, std::chrono::seconds(5));
    Out() << "\n"
          << SetupKeyBanner(first_run_->SetupKey(), SetupListenInitURL(address)) << "\n"
          << std::flush;
    return;
  }
}

base::Status Application::RunOneOffCommand() {
  if (auto st = app_->Bootstrap(); !st) return base::Fail(base::Wrap("bootstrap", st.error()));
  base::Status st = app_->Execute(Rest(options_.args));
  if (!st && !base::Is(st.error(), framework::ErrHelpRequested())) return st;
  app_->Terminate();
  return base::Ok();
}

base::Status Application::RunCLIHelp() {
  if (!seed_command_added_) {
    SeedCommandOptions seed;
    seed.seed_files = options_.seed_files;
    seed.out = options_.out;
    seed.in = options_.in;
    AddSeedCommand(*app_, std::move(seed));
    seed_command_added_ = true;
  }
  app_->AddSuperuserCommand();
  app_->AddServeCommand();
  base::Status st = app_->Execute(Rest(options_.args));
  if (!st && base::Is(st.error(), framework::ErrHelpRequested())) return base::Ok();
  return st;
}

// ---- Shut-down

void Application::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    log::Debug().Msg("Shutting down gracefully...");
    StopBackgroundServicesWithin(*background_, base::Context::Background());
    // The background reading of the vectors' in-process copy ends before the database closes.
    if (const auto& store = Built().vector) store->StopLoading();
    if (const auto& monitor = Built().llm_status) monitor->Close();
    if (factory_) {
      if (auto st = factory_->Close(); !st)
        log::Error().Err(st.error()).Msg("Error closing service factory");
    }
    log::Info().Msg("Shutdown complete");
    log::FlushFramework();
  });
}

int Application::ExitReport(int code, std::string_view label, const base::Error& err) {
  std::vector<std::string> hints = StartupHints(err);
  if (runtime_config_ && !runtime_config_->logging.stderr_output.value_or(false) &&
      !runtime_config_->logging.framework_forward.value_or(false)) {
    hints.push_back(LoggingDestinationHint());
  }
  Err() << FormatExitReport(label, err, hints) << std::flush;
  return code;
}

// ---- Serving

base::Status Application::OnServe(framework::ServeEvent& e) {
  auto wrapped = [](std::string_view context, const base::Status& st) -> base::Status {
    if (st) return st;
    return base::Fail(*WrapServeError(context, st.error()));
  };
  // Limits of what a client may make the server hold: decoded bodies and slow request heads.
  if (runtime_config_ && e.server_options) {
    const config::ServerSection& server = runtime_config_->server;
    if (server.json_body_limit > 0)
      e.server_options->json_body_limit = static_cast<size_t>(server.json_body_limit);
    if (server.header_timeout_seconds > 0)
      e.server_options->idle_timeout = std::chrono::seconds(server.header_timeout_seconds);
    if (server.multipart_body_limit > 0)
      e.server_options->multipart_body_limit = static_cast<size_t>(server.multipart_body_limit);
    e.server_options->max_connections_per_address =
        server.max_connections_per_address > 0
            ? static_cast<size_t>(server.max_connections_per_address)
            : 0;
  }
  // 1. The vector table.
  {
    const auto& store = Built().vector;
    if (!store)
      return wrapped("vector service not available at serve",
                     base::Fail("service vector not found"));
    if (auto st = store->EnsureSQLiteVecSchema(base::Context::Background()); !st)
      return wrapped("sqlite-vec schema", st);
    // The in-process copy of the vectors is read in the background, so that the first
    // searches rarely wait for it; nothing else waits for it.
    store->StartLoading();
  }
  // 2. File storage.
  log::Info().Msg("Initializing filesystem...");
  if (auto st = wrapped("filesystem", factory_->InitializeFilesystem()); !st) return st;
  log::Info().Msg("Filesystem initialized successfully");
  // 3. Phase 2 (with the conversion service's reachability check).
  log::Info().Msg("Creating filesystem-dependent services...");
  if (auto st =
          wrapped("filesystem-dependent services", factory_->CreateFilesystemDependentServices());
      !st)
    return st;
  log::Info().Msg("Filesystem-dependent services created successfully");
  // 4. Background services.
  log::Info().Msg("Starting background services...");
  if (auto st = wrapped("background services",
                        background_->StartBackgroundServices(base::Context::Background()));
      !st)
    return st;
  log::Info().Msg("All background services started successfully");
  // Whether the model server answers: logged once when it does not, shown to signed-in users.
  if (const auto& monitor = Built().llm_status) monitor->Start();
  // 5. - 7. Routes.
  if (auto st = wrapped("core routes", SetupCoreRoutes(e)); !st) return st;
  SetupEditionRoutes(e);
  e.router->GET("/{path...}", [this](http::Event& ev) { return front_end_->HandleStaticFile(ev); });
  // An API path that no route takes answers the same 404 for every method (a GET goes through
  // the front end's rules, which end in that 404 for "/api/").
  e.router->Any("/api/{path...}", [this](http::Event& ev) -> base::Status {
    const std::string& method = ev.request().method();
    if (method == "GET" || method == "HEAD") return front_end_->HandleStaticFile(ev);
    return base::Fail(http::NewNotFoundError("API route not found"));
  });
  // 8.
  auto elapsed = base::SteadyNow() - started_at_;
  auto rounded = std::chrono::round<std::chrono::milliseconds>(elapsed);
  log::Info()
      .Str("version", options_.version)
      .Str("edition", kEditionPersonal)
      .Str("startup_duration", FormatDuration(rounded))
      .Msgf("tallowfen application started successfully in {}", FormatDuration(rounded));
  return base::Ok();
}

void Application::SetupEditionRoutes(framework::ServeEvent& e) {
  first_run_->RegisterRoutes(*e.router);
  log::Info().Msg("Personal edition routes registered: initialization endpoints available");
}

base::Status Application::SetupCoreRoutes(framework::ServeEvent& e) {
  // Every group is registered, from the services both phases built (phase 2 has succeeded, so
  // every one of them is there).
  struct Group {
    std::string_view name;
    // Registers the group's routes under kBasePath, behind the framework's require-auth
    // middleware (auth::RequireAuth) except where noted.
    std::function<base::Status()> setup;
  };
  const Services& s = Built();
  const Group groups[] = {
      // The workspace routes: the workspace service, its reprocess runner and the
      // authorization service.
      {"workspaces", [this, &e] { return SetupWorkspaceRoutes(*e.router); }},
      {"search",
       [&s, &e] {
         auto routes =
             std::make_shared<search::SearchRoutes>(s.search, s.auth, s.search_answer_streamer);
         std::shared_ptr<llm::ModelServerMonitor> m = s.llm_status;
         routes->SetModelFailureExplainer(
             [m](const base::Error& err) { return m->EmbeddingUnavailableMessage(err); });
         search::SetupSearchRoutes(*e.router, kBasePath, std::move(routes));
         return base::Status();
       }},
      {"system status",
       [this, &s, &e] {
         framework::App* app = app_.get();
         SystemStatusDeps deps;
         deps.model_server = s.llm_status;
         deps.mail_enabled = [app] { return app->Settings().Get().smtp.enabled; };
         SetupSystemStatusRoute(*e.router, kBasePath, std::move(deps));
         return base::Status();
       }},
      {"agent",
       [this, &s, &e] {
         framework::App* app = app_.get();
         agent::Setup(
             *e.router, [app] { return app->StorePtr(); }, kBasePath, s.agent, s.auth);
         return base::Status(base::Ok());
       }},
      {"mentions",
       [&s, &e] {
         mention::SetupMentionRoutes(*e.router, kBasePath,
                                     std::make_shared<mention::MentionRoutes>(s.mention, s.auth));
         return base::Status();
       }},
      // The workflow routes; the trigger and step-control routes join them with the trigger
      // handler and the execution service.
      {"workflows", [this, &e] { return SetupWorkflowRouteGroup(*e.router); }},
      // The pack routes, with a pack service made here, the version and the edition.
      {"packs", [this, &e] { return SetupPackRouteGroup(*e.router); }},
      {"llm providers", [this, &e] { return SetupLLMProviderRoutes(*e.router); }},
      {"mcp servers", [this, &e] { return SetupMCPRoutes(*e.router); }},
  };
  for (const Group& g : groups) {
    if (auto st = g.setup(); !st) return st;
  }
  return base::Ok();
}

base::Status Application::SetupWorkspaceRoutes(framework::http::RouterGroup& router) {
  const Services& s = Built();
  workspace::WorkspaceRoutesDeps deps;
  deps.app = app_.get();
  deps.service = s.workspace;
  deps.auth = s.auth;
  deps.runner = s.workspace_reprocess_runner;
  workspace::SetupWorkspaceRoutes(router, kBasePath, std::move(deps));
  return base::Ok();
}

base::Status Application::SetupWorkflowRouteGroup(framework::http::RouterGroup& router) {
  const Services& s = Built();
  workflow::WorkflowRouteDeps deps;
  deps.trigger_handler = s.workflow_trigger_handler;
  deps.execution_service = s.workflow_execution_service;
  deps.authorizer = s.resource_authorizer;
  std::shared_ptr<auth::AuthorizationService> authorization = s.auth;
  deps.caller = [authorization](framework::http::Event& e) {
    return authorization->ExtractCallerInfo(e);
  };
  deps.definition_loader = s.workflow_definition_loader;
  deps.schema_loader = s.workflow_schema_loader;
  deps.facet_service = s.workflow_definition_facet_service;
  deps.resource_validator = s.workflow_resource_validator;
  workflow::SetupWorkflowRoutes(router, kBasePath,
                                std::make_shared<const workflow::WorkflowRoutes>(std::move(deps)));
  return base::Ok();
}

base::Status Application::SetupPackRouteGroup(framework::http::RouterGroup& router) {
  const Services& s = Built();
  pack::PackServiceDeps deps;
  deps.app = app_.get();
  deps.documents = s.document;
  deps.schema_loader = s.workflow_schema_loader;
  deps.resource_validator = s.workflow_resource_validator;
  // The sub-workflow reference check of installed definitions.
  deps.definition_loader = s.workflow_definition_loader;
  deps.authorizer = s.resource_authorizer;
  deps.agents = s.agent_provider;
  std::shared_ptr<auth::AuthorizationService> authorization = s.auth;

  // End-to-end tests stop the server in the middle of an installation.
  if (const char* hold = std::getenv(kPackInstallHoldVariable.data()); hold && *hold) {
    deps.hold_install_after_items = std::atoi(hold);
    log::Warn()
        .Int("items", deps.hold_install_after_items)
        .Msgf("{} is set: pack installations hold after that many items", kPackInstallHoldVariable);
  }
  auto packs = std::make_shared<pack::PackServiceImpl>(std::move(deps));
  // No installation runs yet: one still recorded as running was cut short.
  if (auto st = packs->UndoInterruptedInstalls(base::Context::Background()); !st)
    log::Error().Err(st.error()).Msg("interrupted pack installs could not all be undone");
  pack::PackRouteDeps routes;
  routes.service = packs;
  routes.caller = [authorization](framework::http::Event& ev) {
    return authorization->ExtractCallerInfo(ev);
  };
  framework::App* app = app_.get();
  routes.store = [app] { return app->StorePtr(); };
  routes.app_version = options_.version;
  routes.edition = std::string(kEditionPersonal);
  pack::SetupPackRoutes(router, kBasePath,
                        std::make_shared<const pack::PackRoutes>(std::move(routes)));
  return base::Ok();
}

base::Status Application::SetupLLMProviderRoutes(framework::http::RouterGroup& router) {
  const Services& s = Built();
  LLMRouteDeps deps;
  framework::App* app = app_.get();
  deps.store = [app] { return app->StorePtr(); };
  deps.factory = s.llm_service_factory;
  deps.fetcher = s.provider_fetcher;
  deps.resolver = s.provider_resolver;
  // The resource authorizer decides access before the fetcher's own account check.
  deps.authorizer = s.resource_authorizer;
  SetupLLMRoutes(router, kBasePath, std::move(deps));
  return base::Ok();
}

base::Status Application::SetupMCPRoutes(framework::http::RouterGroup& router) {
  const Services& s = Built();
  mcp::MCPRouteDeps deps;
  framework::App* app = app_.get();
  deps.store = [app] { return app->StorePtr(); };
  deps.key = [app] { return app->EncryptionKey(); };
  deps.builder = s.mcp_registry;
  deps.auth = s.auth;
  deps.tokens = s.mcp_oauth_token_service;
  deps.base_path = std::string(kBasePath);
  if (runtime_config_) deps.app_url = runtime_config_->app.url;
  mcp::SetupMCPRoutes(router, kBasePath, std::make_shared<mcp::MCPRoutes>(std::move(deps)));
  return base::Ok();
}

// ---- The process

int RunProcess(ApplicationOptions options) {
  log::Setup();
  std::unique_ptr<Application> application = Application::New(std::move(options));
  Application& a = *application;
  a.RegisterConfigFlags();
  if (auto st = a.LoadConfiguration(); !st) {
    if (base::Is(st.error(), ErrCliHelpRequested())) {
      if (auto help = a.RunCLIHelp(); !help) {
        std::cerr << "help: " << help.error().Text() << "\n";
        return 1;
      }
      return 0;
    }
    return a.ExitReport(1, "configuration error", st.error());
  }
  a.ApplyLoggingAndWarnings();
  // Every entry logged with a request context carries its trace ids, then the caller's account
  // and user.
  log::RegisterTraceFields();
  log::RegisterCtxExtractor(auth::LogCtxExtractor);
  if (auto st = a.Initialize(); !st) {
    log::Error().Err(st.error()).Msg("Failed to initialize tallowfen application");
    return a.ExitReport(2, "initialize failed", st.error());
  }
  // From here on a crash (an exception nothing catches, or a fatal signal) prints "panic: ",
  // the stack where it happened and an empty line, and exits with 4. Exceptions are left
  // uncaught on purpose: caught here, the stack of the throw would be gone.
  framework::crash::InstallCrashHandler(4);
  if (auto st = a.Start(); !st) {
    log::Error().Err(st.error()).Msg("Failed to start tallowfen application");
    return a.ExitReport(3, "start failed", st.error());
  }
  return 0;
}

}  // namespace tallowfen::app
