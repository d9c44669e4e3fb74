// A stand-in of the document-conversion service: its asynchronous HTTP API (submit a file, poll
// the task, fetch the result) for conversion to Markdown and for hybrid chunking. Text,
// Markdown, HTML, CSV and JSON are converted in-process at submission; PDF, DOCX, ODT, PPTX,
// EPUB and RTF by confined child processes on a few worker threads (see rich.h), the task
// reported "pending" while it waits and "started" while it runs. A file it cannot convert fails
// its task at once with a message naming the format. A finished result waits in a file of the
// stand-in's private directory until it is fetched (once: then it is gone), expires or is
// pushed out by newer ones, so that memory holds only the tasks' states. Runs in-process on our
// HTTP server; the convert-standin program and the tests use the same class. Failures can be
// scripted.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "convert-standin/rich.h"

namespace tallowfen::convert_standin {

struct Options {
  // Status polls of a task answered "pending" (the first) and then "started" before the task is
  // reported done.
  int pending_polls = 0;
  // How PDF, DOCX, … are converted (the helper program, pandoc, the time and memory a
  // conversion may take).
  ConverterOptions converter;
  // Conversions by child processes that run at the same time; more wait in a queue.
  int workers = 2;
  // Submissions that may wait for a worker (holding at most 1 GB of uploads); beyond them a
  // submission is answered 503.
  size_t max_queued = 200;
  // Where the private directory of finished results (mode 0700, removed when the stand-in ends)
  // is made; empty: $TMPDIR, else /tmp.
  std::filesystem::path work_dir;
  // Finished results kept until fetched, at most, in count and in bytes; beyond either the
  // oldest is dropped (the newest is always kept), as is a finished task older than result_ttl
  // (its task is then unknown). A fetched result is gone: fetching it again is answered 404.
  size_t max_results = 1'000;
  uint64_t max_result_bytes = 1ull << 30;
  std::chrono::seconds result_ttl{3600};
  // The clock of that expiry; the real one when null.
  const base::Clock* clock = nullptr;
  // Told one line per conversion of a file that is not plain ("report.pdf (PDF): 12 KB of
  // Markdown in 0.4 s", or the failure's message). Called from worker threads.
  std::function<void(std::string_view)> log;
};

// A request the stand-in received (every route, health included).
struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  // Plain fields of a multipart form, in order, and the file names of its "files" parts.
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> file_names;

  std::string Header(std::string_view name) const;  // case-insensitive, "" when absent
  std::string Field(std::string_view name) const;   // first value, "" when absent
};

class Standin {
 public:
  // Starts serving on `address` ("127.0.0.1:0" picks a free port); a failure to bind is in
  // status().
  explicit Standin(Options options = {}, std::string_view address = "127.0.0.1:0");
  // Stops serving (requests in flight are cut off after a short grace) and ends the
  // conversions in progress.
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  const base::Status& status() const;
  bool ok() const { return status().has_value(); }
  // "http://127.0.0.1:PORT" and the bound port.
  std::string url() const;
  uint16_t port() const;
  // Stops listening now (afterwards connections are refused); idempotent.
  void Stop();

  // --- Scripted failures.
  // The next `count` submissions (either endpoint) are answered `status` with `body` (a JSON
  // "detail" reply when empty) and make no task.
  void FailSubmissions(int status, int count = 1, std::string body = {});
  // The next `count` status polls / result fetches are answered `status`.
  void FailStatusPolls(int status, int count = 1);
  void FailResults(int status, int count = 1);
  // The next `count` submitted tasks end in "failure" with `error` as their error text.
  void FailTasks(std::string error, int count = 1);
  // Each reply waits this long first (observing the request's end).
  void SetDelay(std::chrono::milliseconds delay);
  // When false, GET /health answers 503.
  void SetHealthy(bool healthy);
  // See Options::pending_polls; applies to tasks submitted afterwards.
  void SetPendingPolls(int polls);

  // --- What was received.
  std::vector<RecordedRequest> Requests() const;
  size_t CountRequests(std::string_view path_prefix) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  struct Serving;
  std::unique_ptr<Serving> serving_;
};

}  // namespace tallowfen::convert_standin
