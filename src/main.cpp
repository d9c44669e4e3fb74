// The tallowfen server process: `tallowfen [--config FILE] [--secrets FILE] [--dir DATA_DIR]
// [--dev] <command>`, with `serve` as the default command.
#include <signal.h>

#include <string>
#include <vector>

#include "app/application.h"
#include "data/embedded.h"
#include "ui/embedded.h"

#ifndef TALLOWFEN_VERSION
#define TALLOWFEN_VERSION "dev"
#endif

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by a task of the application, never by an asynchronous
  // handler: block them here, before any thread starts, so every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  tallowfen::app::ApplicationOptions options;
  options.args.assign(argv, argv + argc);
  options.version = TALLOWFEN_VERSION;
  options.seed_files = tallowfen::data::EmbeddedSeedFiles();
  options.ui_files = tallowfen::ui::EmbeddedFiles();
  return tallowfen::app::RunProcess(std::move(options));
}
