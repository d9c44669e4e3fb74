// The composition root of the server process: it owns the framework instance, the loaded
// configuration, the service registry and factory, the background-service manager, the first
// run and the embedded files, and runs the start-up order, the serve loop and the shut-down.
//
// The process (RunProcess):
//   New → RegisterConfigFlags → LoadConfiguration → logging from the configuration →
//   Initialize → Start (serve loop, or one command) → terminate event → Shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/background.h"
#include "app/data_dir_lock.h"
#include "app/registry.h"
#include "app/startup.h"
#include "base/error.h"
#include "base/task.h"

namespace tallowfen::config {
struct RuntimeConfig;
struct Config;
}  // namespace tallowfen::config
namespace tallowfen::framework {
class App;
struct ServeEvent;
namespace http {
class FileSet;
class RouterGroup;
}  // namespace http
}  // namespace tallowfen::framework

namespace tallowfen::app {

class FirstRun;
class FrontEnd;
class ServiceFactory;
struct Services;

// LoadConfiguration's result when help was asked for before any sub-command.
const base::Error& ErrCliHelpRequested();  // "cli help requested"

// The environment variable through which the settings-encryption key reaches the framework.
inline constexpr std::string_view kEncryptionEnvName = "TALLOWFEN_SETTINGS_ENCRYPTION_KEY";
// The base path of every route of the system.
inline constexpr std::string_view kBasePath = "/api/tallowfen/v1";

struct ApplicationOptions {
  // The whole command line, program name first.
  std::vector<std::string> args;
  std::string version = "dev";
  std::shared_ptr<const framework::http::FileSet> seed_files;
  std::shared_ptr<const framework::http::FileSet> ui_files;
  std::ostream* out = nullptr;  // default std::cout (setup banner, help, command output)
  std::ostream* err = nullptr;  // default std::cerr (exit report, configuration warnings)
  std::istream* in = nullptr;   // default std::cin
};

class Application {
 public:
  static std::unique_ptr<Application> New(ApplicationOptions options);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Adds --config and --secrets to the root command.
  void RegisterConfigFlags();
  // Root flags, the configuration file, the edition's defaults and checks, the service
  // configuration, the registry and the settings-encryption key. ErrCliHelpRequested for help.
  // The outgoing deny list and the limits of the authentication routes, from the configuration.
  base::Status ApplyNetworkLimits(const config::RuntimeConfig& cfg);
  base::Status LoadConfiguration();
  // Logging from the configuration's logging section, then each warning logged and printed.
  void ApplyLoggingAndWarnings();
  base::Status Initialize();
  // Blocks while the server runs (or while the one-off command runs).
  base::Status Start();
  // Prints the help that was asked for (seed, superuser and serve listed; migrate is not).
  base::Status RunCLIHelp();
  // Stops the background services, closes the file storage, flushes the log store. Once.
  void Shutdown();

  // Prints the exit report for a failed step and returns `code`.
  int ExitReport(int code, std::string_view label, const base::Error& err);

  framework::App& Framework() { return *app_; }
  ServiceRegistry& Registry() { return *registry_; }
  BackgroundServiceManager& Background() { return *background_; }
  ServiceFactory* Factory() { return factory_.get(); }
  FirstRun& FirstRunSetup() { return *first_run_; }
  const config::RuntimeConfig* RuntimeConfig() const { return runtime_config_.get(); }
  const std::vector<std::string>& ConfigWarnings() const { return config_warnings_; }
  const std::string& Version() const { return options_.version; }

  // Delivers a signal to the serve loop as SIGINT/SIGTERM would (tests, and the signal task).
  void DeliverSignal(int signal);

 private:
  explicit Application(ApplicationOptions options);

  // The services built so far (none before initialisation has made the factory).
  const Services& Built() const;
  std::ostream& Out();
  std::ostream& Err();
  base::Status ServeLoop();
  base::Status RunOneOffCommand();
  // Prints the setup-key banner once the server listens (a task of the serve loop).
  void ShowSetupKeyWhenListening(const base::Context& ctx);
  void StartSignalDelivery();
  void StopSignalDelivery();

  // The serve hook: vector schema, file storage, phase 2, background services, routes.
  base::Status OnServe(framework::ServeEvent& e);
  base::Status SetupCoreRoutes(framework::ServeEvent& e);
  base::Status SetupWorkflowRouteGroup(framework::http::RouterGroup& router);
  base::Status SetupPackRouteGroup(framework::http::RouterGroup& router);
  base::Status SetupWorkspaceRoutes(framework::http::RouterGroup& router);
  base::Status SetupLLMProviderRoutes(framework::http::RouterGroup& router);
  base::Status SetupMCPRoutes(framework::http::RouterGroup& router);
  void SetupEditionRoutes(framework::ServeEvent& e);
  // The record hooks of the system's collections.
  base::Status BindRecordHooks();

  ApplicationOptions options_;
  std::chrono::steady_clock::time_point started_at_;
  std::unique_ptr<framework::App> app_;
  std::shared_ptr<ServiceRegistry> registry_;
  std::unique_ptr<BackgroundServiceManager> background_;
  std::unique_ptr<ServiceFactory> factory_;
  std::unique_ptr<FirstRun> first_run_;
  std::unique_ptr<FrontEnd> front_end_;
  std::shared_ptr<const config::RuntimeConfig> runtime_config_;
  std::shared_ptr<const config::Config> config_;
  std::vector<std::string> config_warnings_;
  std::string config_flag_;
  std::string secrets_flag_;
  bool seed_command_added_ = false;
  // Set by the serve loop before its bootstrap: only a serving process issues a setup key (a
  // key printed by a one-off command could never be used).
  bool serving_ = false;
  // The serving process's lock on its data directory, taken before the database is opened and
  // held until the process ends.
  std::optional<DataDirLock> data_dir_lock_;

  // The quit queue (one slot) and the serve result, watched by the serve loop.
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  std::optional<int> quit_signal_;
  bool signals_routed_ = false;
  std::unique_ptr<base::TaskGroup> signal_task_;

  std::once_flag shutdown_once_;
};

// The whole process, from logging set-up to the exit code. SIGINT and SIGTERM must be blocked
// in every thread before it is called (they are taken by a task of the application).
int RunProcess(ApplicationOptions options);

}  // namespace tallowfen::app
