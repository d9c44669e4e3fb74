// The tallowfen server process.
//
// For now the entry point runs the framework with the system's schema migrations: `serve`
// (the default), `superuser` and `migrate`. Configuration loading, the service registry and the
// system's routes are attached here as they land.
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/task.h"
#include "framework/app.h"
#include "log/log.h"
#include "migrations/migrations.h"

namespace tf = tallowfen::framework;
namespace base = tallowfen::base;

namespace {

int Run(int argc, char** argv) {
  // Signals are taken by a task of our own, never by an asynchronous handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  tallowfen::log::Setup();

  tf::AppOptions options;
  options.name = "tallowfen";
  options.description = "tallowfen: a self-hosted knowledge-base server";
  tf::App app(options);
  app.AddMigrateCommand();
  tallowfen::migrations::Register(app.Migrations());

  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = app.ParseFlags(args); !st) {
    if (base::Is(st.error(), tf::ErrHelpRequested())) {
      std::cout << app.HelpText();
      return 0;
    }
    std::cerr << "configuration error: " << st.error().Text() << "\n";
    return 1;
  }
  if (auto st = app.Bootstrap(); !st) {
    std::cerr << "start failed: bootstrap: " << st.error().Text() << "\n";
    return 3;
  }

  base::TaskGroup tasks;
  tasks.Go("signals", [&](const base::Context& ctx) {
    timespec wait{0, 100'000'000};
    while (!ctx.Done()) {
      if (sigtimedwait(&signals, nullptr, &wait) > 0) {
        tallowfen::log::Info().Msg("Shutdown signal received");
        app.Terminate();
        return;
      }
    }
  });

  base::Status result = app.Execute(args);
  tasks.Close();
  if (!result) {
    if (base::Is(result.error(), tf::ErrHelpRequested())) return 0;
    std::cerr << "start failed: " << result.error().Text() << "\n";
    return 3;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const tallowfen::log::PanicError& e) {
    std::cerr << "panic: " << e.what() << "\n";
    return 4;
  } catch (const std::exception& e) {
    std::cerr << "panic: " << e.what() << "\n";
    return 4;
  }
}
