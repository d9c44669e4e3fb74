// convert-standin: serves the stand-in of the document-conversion service until SIGINT/SIGTERM.
#include <csignal>
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "convert-standin/standin.h"

int main(int argc, char** argv) {
  CLI::App cli{"Stand-in of the document-conversion service (text, Markdown, HTML, CSV, JSON)"};
  std::string listen = "127.0.0.1:5001";
  int pending_polls = 0;
  cli.add_option("--listen", listen, "host:port to listen on (port 0 picks a free one)");
  cli.add_option("--pending-polls", pending_polls,
                 "status polls of each task answered as not yet done");
  CLI11_PARSE(cli, argc, argv);

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    tallowfen::convert_standin::Options options;
    options.pending_polls = pending_polls;
    tallowfen::convert_standin::Standin standin(options, listen);
    if (!standin.ok()) {
      std::cerr << "convert-standin: " << standin.status().error().Text() << "\n";
      return 1;
    }
    std::cout << "convert-standin listening on " << standin.url() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    standin.Stop();
  } catch (const std::exception& e) {
    std::cerr << "convert-standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
