// convert-standin: serves the stand-in of the document-conversion service until SIGINT/SIGTERM.
// With --extract FORMAT it is instead the confined reader of one PDF or PPTX document (standard
// input to standard output) that the serving stand-in runs per conversion.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "convert-standin/rich.h"
#include "convert-standin/standin.h"

namespace {

// This program's own path, which the stand-in runs for each PDF and PPTX conversion.
std::filesystem::path SelfPath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self;
}

void LogLine(std::string_view line) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::lock_guard<std::mutex> g(mu);
  std::cerr << fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z convert-standin: {}\n",
                           tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                           tm.tm_sec, line);
}

}  // namespace

int main(int argc, char** argv) {
  namespace cs = tallowfen::convert_standin;
  CLI::App cli{
      "Stand-in of the document-conversion service: PDF, DOCX, ODT, PPTX, EPUB, RTF, HTML, "
      "Markdown, text, CSV and JSON to Markdown, and chunking of Markdown"};
  std::string listen = "127.0.0.1:5001";
  int pending_polls = 0;
  int workers = 2;
  int timeout_seconds = 120;
  uint64_t memory_mb = 1024;
  std::string pandoc = "pandoc";
  std::string extract;
  uint64_t max_member_mb = 256;
  cli.add_option("--listen", listen, "host:port to listen on (port 0 picks a free one)");
  cli.add_option("--pending-polls", pending_polls,
                 "status polls of each task answered as not yet done");
  cli.add_option("--workers", workers, "conversions of PDF, DOCX, … that run at the same time")
      ->check(CLI::Range(1, 64));
  cli.add_option("--conversion-timeout", timeout_seconds,
                 "seconds one conversion may take before it is stopped")
      ->check(CLI::Range(1, 3600));
  cli.add_option("--conversion-memory-mb", memory_mb, "memory one conversion may use, in MB")
      ->check(CLI::Range(64, 65536));
  cli.add_option("--pandoc", pandoc, "the pandoc program (DOCX, ODT, EPUB, RTF)");
  cli.add_option("--extract", extract, "read one document (pdf or pptx) from standard input")
      ->group("");
  cli.add_option("--max-member-mb", max_member_mb)->group("");
  CLI11_PARSE(cli, argc, argv);

  if (!extract.empty()) return cs::RunExtractMode(extract, max_member_mb);

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    cs::Options options;
    options.pending_polls = pending_polls;
    options.workers = workers;
    options.converter.helper = SelfPath();
    options.converter.pandoc = pandoc;
    options.converter.timeout = std::chrono::seconds(timeout_seconds);
    options.converter.memory_mb = memory_mb;
    options.log = LogLine;
    {
      cs::RichConverter probe(options.converter);
      if (!probe.HavePandoc()) {
        LogLine(
            fmt::format("pandoc ({}) was not found: DOCX, ODT, EPUB and RTF files will be "
                        "refused (install the Debian package \"pandoc\")",
                        pandoc));
      }
    }
    cs::Standin standin(options, listen);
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
