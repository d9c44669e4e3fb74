#include "convert-standin/standin.h"

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "convert-standin/convert.h"
#include "convert-standin/detect.h"
#include "framework/http/router.h"
#include "framework/http/server.h"
#include "importer/docling_contract.h"

namespace tallowfen::convert_standin {

namespace http = framework::http;
namespace contract = importer::contract;
using Json = nlohmann::ordered_json;

namespace {

// Kept at most, oldest dropped first (the program may run for long).
constexpr size_t kMaxTasks = 10'000;
// Uploads waiting for a worker, in bytes at most (beyond the first).
constexpr size_t kMaxQueuedBytes = 1ull << 30;
constexpr size_t kMaxRecorded = 1'000;
// Uploads up to this size are accepted.
constexpr size_t kMaxUpload = 100 * 1024 * 1024;

enum class Kind { kConvert, kChunk };

enum class Phase { kQueued, kRunning, kDone };

struct Task {
  std::string id;
  Kind kind = Kind::kConvert;
  Phase phase = Phase::kDone;
  int polls_before_done = 0;
  int polls = 0;
  bool failed = false;
  std::string error;
  // A finished task: when, and its place in the order of finishing (see State::finished).
  base::Time finished_at;
  uint64_t finished_seq = 0;
  // The file that holds the result reply until it is fetched (empty before, after, and for a
  // failed task), and its size.
  std::filesystem::path result_file;
  uint64_t result_bytes = 0;
  bool fetched = false;
};

// What a chunking submission asks for besides the file.
struct ChunkRequest {
  ChunkOptions options;
  bool raw_text = false;
  bool include_doc = false;
};

// A file waiting for a worker.
struct Job {
  std::string task_id;
  Kind kind = Kind::kConvert;
  Format format = Format::kText;
  std::string filename;
  std::string bytes;
  ChunkRequest chunking;
};

// The content of a result file, which is removed.
base::Result<std::string> TakeResultFile(const std::filesystem::path& path) {
  std::string bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0;
  if (struct stat st; ok && ::fstat(fd, &st) == 0) bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  int err = errno;
  if (fd >= 0) ::close(fd);
  ::unlink(path.c_str());
  if (!ok) return base::Failf("The task result could not be read: {}.", std::strerror(err));
  return bytes;
}

void FailTask(Task& task, std::string error) {
  task.phase = Phase::kDone;
  task.failed = true;
  task.error = std::move(error);
}

// A finished task's result reply, in its file.
struct StoredResult {
  std::filesystem::path path;
  uint64_t bytes = 0;
};

struct ScriptedFailure {
  int status = 0;
  int count = 0;
  std::string body;
};

std::string TaskType(Kind kind) { return kind == Kind::kConvert ? "convert" : "chunk"; }

std::string NewTaskId() {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  uint64_t a, b;
  {
    std::lock_guard<std::mutex> g(mu);
    a = rng();
    b = rng();
  }
  // A version-4 UUID.
  a = (a & 0xffffffffffff0fffull) | 0x0000000000004000ull;
  b = (b & 0x3fffffffffffffffull) | 0x8000000000000000ull;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xffff,
                     b >> 48, b & 0xffffffffffffull);
}

base::Status Reply(http::Event& e, int status, const Json& body) {
  return e.Blob(status, "application/json",
                body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

base::Status Detail(http::Event& e, int status, std::string_view detail) {
  return Reply(e, status, Json{{"detail", detail}});
}

// FastAPI's shape of a validation failure.
base::Status Invalid(http::Event& e, std::string_view field, std::string_view msg) {
  return Reply(e, 422,
               Json{{"detail", Json::array({Json{{"type", "value_error"},
                                                 {"loc", Json::array({"body", field})},
                                                 {"msg", msg}}})}});
}

bool TakeFailure(ScriptedFailure& f, ScriptedFailure* out) {
  if (f.count <= 0) return false;
  --f.count;
  *out = f;
  return true;
}

std::optional<bool> ParseBool(std::string_view text) {
  std::string lower = base::AsciiLower(base::TrimSpace(text));
  if (lower == "true" || lower == "1" || lower == "yes") return true;
  if (lower == "false" || lower == "0" || lower == "no") return false;
  return std::nullopt;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  std::string wanted = base::AsciiLower(name);
  for (const auto& [k, v] : headers) {
    if (base::AsciiLower(k) == wanted) return v;
  }
  return {};
}

std::string RecordedRequest::Field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return {};
}

struct Standin::State {
  mutable std::mutex mu;
  int pending_polls = 0;
  std::map<std::string, Task, std::less<>> tasks;
  std::deque<std::string> task_order;
  ScriptedFailure submit_failure, status_failure, result_failure;
  std::deque<std::string> task_failures;  // error texts of the next tasks to fail
  std::chrono::milliseconds delay{0};
  bool healthy = true;
  std::deque<RecordedRequest> requests;

  // Finished results, in files of a private directory until fetched.
  explicit State(const Options& o)
      : max_results(std::max<size_t>(1, o.max_results)),
        max_result_bytes(o.max_result_bytes),
        result_ttl(o.result_ttl),
        clock(o.clock ? *o.clock : base::Clock::Real()),
        converter(o.converter),
        workers(std::max(1, o.workers)),
        max_queued(o.max_queued),
        log(o.log) {}
  const size_t max_results;
  const uint64_t max_result_bytes;
  const std::chrono::seconds result_ttl;
  const base::Clock& clock;
  std::filesystem::path results_dir;  // set once before serving
  // Finished tasks (failed ones too) by finishing order, oldest first: their ids.
  std::map<uint64_t, std::string> finished;
  uint64_t next_finished_seq = 1;
  size_t held_results = 0;  // result files, and their bytes
  uint64_t result_bytes = 0;

  // The conversions by child processes.
  RichConverter converter;
  const int workers;
  const size_t max_queued;
  const std::function<void(std::string_view)> log;
  std::deque<Job> queue;
  size_t queued_bytes = 0;
  std::condition_variable queue_cv;
  std::vector<std::thread> threads;
  bool stopping = false;
  std::atomic<bool> stop_conversions{false};

  // Under mu, for each one below: a new task (finished or not).
  void AddTask(Task task) {
    task_order.push_back(task.id);
    bool done = task.phase == Phase::kDone;
    auto [it, added] = tasks.emplace(task.id, std::move(task));
    if (done) Finished(it->second);
    while (task_order.size() > kMaxTasks) {
      Forget(task_order.front());
      task_order.pop_front();
    }
    Prune();
  }
  // The task has ended (with its result file, if any): it takes its place among the finished.
  void Finished(Task& task) {
    task.finished_at = clock.Now();
    task.finished_seq = next_finished_seq++;
    finished.emplace(task.finished_seq, task.id);
    if (!task.result_file.empty()) {
      ++held_results;
      result_bytes += task.result_bytes;
    }
    Prune();
  }
  // Drops the task's result file from the count (the caller has taken or removed it).
  void ReleaseResult(Task& task) {
    if (task.result_file.empty()) return;
    --held_results;
    result_bytes -= task.result_bytes;
    task.result_file.clear();
    task.result_bytes = 0;
  }
  void Forget(const std::string& id) {
    auto it = tasks.find(id);
    if (it == tasks.end()) return;
    Task& task = it->second;
    if (!task.result_file.empty()) {
      ::unlink(task.result_file.c_str());
      ReleaseResult(task);
    }
    if (task.finished_seq) finished.erase(task.finished_seq);
    tasks.erase(it);
  }
  // Forgets the finished tasks that expired, then the oldest results beyond the bounds.
  void Prune() {
    const base::Time now = clock.Now();
    while (!finished.empty()) {
      auto it = tasks.find(finished.begin()->second);
      if (it != tasks.end() && now - it->second.finished_at < result_ttl) break;
      if (it == tasks.end())
        finished.erase(finished.begin());
      else
        Forget(it->first);
    }
    for (auto it = finished.begin();
         it != finished.end() && held_results > 1 &&
         (held_results > max_results || result_bytes > max_result_bytes);) {
      auto task = tasks.find(it->second);
      ++it;  // Forget erases the entry it leaves
      if (task != tasks.end() && !task->second.result_file.empty()) Forget(task->first);
    }
  }
  // Writes a finished task's result reply to its file (not under mu); the file, or a message
  // for the task's error.
  base::Result<StoredResult> StoreResult(const std::string& task_id, const Json& reply) const;
  // A queued task has ended with its stored result or the reason it failed.
  void EndTask(const std::string& id, base::Result<StoredResult> outcome) {
    auto it = tasks.find(id);
    if (it == tasks.end()) {  // dropped meanwhile
      if (outcome) ::unlink(outcome->path.c_str());
      return;
    }
    Task& task = it->second;
    task.phase = Phase::kDone;
    if (outcome) {
      task.result_file = std::move(outcome->path);
      task.result_bytes = outcome->bytes;
    } else {
      FailTask(task, outcome.error().Text());
    }
    Finished(task);
  }
  // Under mu: a job for the workers, which start on first use; false when the queue is full
  // or the stand-in stops.
  bool Enqueue(Job job);
  void Work();
  // Ends the workers and the conversions in progress; idempotent.
  void Shutdown() {
    std::vector<std::thread> ending;
    {
      std::lock_guard<std::mutex> g(mu);
      stopping = true;
      stop_conversions = true;
      ending.swap(threads);
      queue.clear();
      queued_bytes = 0;
    }
    queue_cv.notify_all();
    for (std::thread& t : ending) t.join();
    std::lock_guard<std::mutex> g(mu);
    tasks.clear();
    finished.clear();
    held_results = 0;
    result_bytes = 0;
    std::error_code ignored;
    if (!results_dir.empty()) std::filesystem::remove_all(results_dir, ignored);
  }
  // Makes the private directory of result files.
  base::Status MakeResultsDir(const std::filesystem::path& parent);
};

struct Standin::Serving {
  http::Router router;
  std::unique_ptr<http::Server> server;
  base::Status status;
  std::mutex stop_mu;
  bool stopped = false;
};

namespace {

using State = Standin::State;

// Records the request and applies the scripted delay.
base::Status Admit(State& s, http::Event& e, const http::Next& next) {
  RecordedRequest r;
  r.method = e.request().method();
  r.path = e.request().path();
  for (const auto& f : e.request().headers().fields()) r.headers.push_back(f);
  if (http::MediaType(e.request().Header("Content-Type")) == "multipart/form-data") {
    if (auto form = e.Multipart(); form) {
      std::map<std::string, size_t> taken;
      for (const std::string& name : (*form)->value_order) {
        auto it = (*form)->values.find(name);
        size_t& i = taken[name];
        if (it != (*form)->values.end() && i < it->second.size()) {
          r.fields.emplace_back(name, it->second[i++]);
        }
      }
      if (auto it = (*form)->files.find(std::string(contract::kFilesPart));
          it != (*form)->files.end()) {
        for (const auto& f : it->second) r.file_names.push_back(f.filename);
      }
    }
  }
  std::chrono::milliseconds delay;
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.requests.push_back(std::move(r));
    if (s.requests.size() > kMaxRecorded) s.requests.pop_front();
    delay = s.delay;
  }
  if (delay.count() > 0 && !e.context().SleepFor(delay)) return base::Ok();
  return next();
}

// The result reply of a finished task from the document's Markdown.
Json ResultReply(Kind kind, const std::string& filename, const std::string& markdown,
                 const ChunkRequest& chunking, double seconds) {
  if (kind == Kind::kConvert) {
    return Json{{contract::kDocumentKey, Json{{contract::kFilenameKey, filename},
                                              {contract::kMarkdownKey, markdown},
                                              {contract::kJSONContentKey, nullptr},
                                              {contract::kHTMLContentKey, ""},
                                              {contract::kTextContentKey, ""},
                                              {contract::kDoctagsContentKey, ""}}},
                {"status", "success"},
                {"errors", Json::array()},
                {contract::kProcessingTimeKey, seconds},
                {"timings", Json::object()}};
  }
  Json chunks = Json::array();
  int index = 0;
  for (TextChunk& c : ChunkMarkdown(markdown, chunking.options)) {
    Json chunk{{contract::kFilenameKey, filename},
               {contract::kChunkIndexKey, index++},
               {contract::kTextKey, c.text}};
    if (chunking.raw_text) chunk[std::string(contract::kRawTextKey)] = c.text;
    chunk[std::string(contract::kNumTokensKey)] = c.num_tokens;
    if (!c.headings.empty()) chunk[std::string(contract::kHeadingsKey)] = c.headings;
    if (!c.page_numbers.empty()) chunk[std::string(contract::kPageNumbersKey)] = c.page_numbers;
    chunks.push_back(std::move(chunk));
  }
  Json documents = Json::array();
  if (chunking.include_doc) {
    documents.push_back(Json{{"kind", "ExportResult"},
                             {"content", Json{{"filename", filename}, {"md_content", markdown}}},
                             {"status", "success"}});
  }
  return Json{{"status", "success"},
              {contract::kChunksKey, std::move(chunks)},
              {contract::kDocumentsKey, std::move(documents)},
              {contract::kProcessingTimeKey, seconds}};
}

}  // namespace

base::Result<StoredResult> State::StoreResult(const std::string& task_id, const Json& reply) const {
  std::string bytes = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::filesystem::path path = results_dir / (task_id + ".json");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  int err = errno;
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(path.c_str());
    return base::Failf("the converted document could not be stored ({}); free space in {}",
                       std::strerror(err), results_dir.string());
  }
  return StoredResult{std::move(path), bytes.size()};
}

base::Status State::MakeResultsDir(const std::filesystem::path& parent) {
  std::filesystem::path base = parent;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp && *tmp ? tmp : "/tmp";
  }
  std::string pattern = (base / "convert-standin-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {  // mode 0700
    return base::Failf("cannot make the directory of results in {}: {}", base.string(),
                       std::strerror(errno));
  }
  results_dir = pattern;
  return base::Ok();
}

bool State::Enqueue(Job job) {
  if (stopping || queue.size() >= max_queued) return false;
  if (!queue.empty() && queued_bytes + job.bytes.size() > kMaxQueuedBytes) return false;
  queued_bytes += job.bytes.size();
  queue.push_back(std::move(job));
  if (threads.size() < static_cast<size_t>(workers)) threads.emplace_back([this] { Work(); });
  queue_cv.notify_one();
  return true;
}

void State::Work() {
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    queue_cv.wait(lock, [&] { return stopping || !queue.empty(); });
    if (stopping) return;
    Job job = std::move(queue.front());
    queue.pop_front();
    queued_bytes -= job.bytes.size();
    if (auto it = tasks.find(job.task_id); it != tasks.end()) it->second.phase = Phase::kRunning;
    lock.unlock();

    auto started = std::chrono::steady_clock::now();
    auto markdown = converter.Convert(job.format, job.filename, job.bytes, &stop_conversions);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (log) {
      log(markdown ? fmt::format("{} ({}): {} KB of Markdown in {:.1f} s", ShownName(job.filename),
                                 FormatName(job.format), (markdown->size() + 1023) / 1024, seconds)
                   : fmt::format("{} ({}): {}", ShownName(job.filename), FormatName(job.format),
                                 markdown.error().Text()));
    }
    base::Result<StoredResult> outcome =
        markdown ? StoreResult(job.task_id, ResultReply(job.kind, job.filename, *markdown,
                                                        job.chunking, seconds))
                 : base::Fail(markdown.error());
    const std::string task_id = std::move(job.task_id);
    job = Job();
    markdown = std::string();
    // What the conversion held is free again: give it back to the system.
    ::malloc_trim(0);

    lock.lock();
    EndTask(task_id, std::move(outcome));
  }
}

namespace {

std::optional<ChunkRequest> ParseChunkRequest(const http::MultipartForm& form) {
  auto value = [&](std::string_view name) -> std::string {
    auto it = form.values.find(std::string(name));
    return it == form.values.end() || it->second.empty() ? std::string() : it->second.front();
  };
  ChunkRequest r;
  if (std::string v = value(contract::kChunkingMaxTokensPart); !v.empty()) {
    if (v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) <= 0)
      return std::nullopt;
    r.options.max_tokens = std::stoi(v);
  }
  r.options.merge_peers = ParseBool(value(contract::kChunkingMergePeersPart)).value_or(true);
  r.raw_text = ParseBool(value(contract::kChunkingIncludeRawTextPart)).value_or(false);
  r.include_doc = ParseBool(value(contract::kIncludeConvertedDocPart)).value_or(false);
  return r;
}

http::Handler SubmitHandler(std::shared_ptr<State> s, Kind kind) {
  return [s, kind](http::Event& e) -> base::Status {
    ScriptedFailure failure;
    {
      std::lock_guard<std::mutex> g(s->mu);
      if (!TakeFailure(s->submit_failure, &failure)) failure.status = 0;
    }
    if (failure.status) {
      if (!failure.body.empty()) return e.Blob(failure.status, "application/json", failure.body);
      return Detail(e, failure.status, "Injected failure");
    }
    if (http::MediaType(e.request().Header("Content-Type")) != "multipart/form-data") {
      return Invalid(e, contract::kFilesPart, "Field required");
    }
    auto form = e.Multipart();
    if (!form) return e.Error(form.error());
    auto files = (*form)->files.find(std::string(contract::kFilesPart));
    if (files == (*form)->files.end() || files->second.empty()) {
      return Invalid(e, contract::kFilesPart, "Field required");
    }
    ChunkRequest chunking;
    if (kind == Kind::kChunk) {
      auto parsed = ParseChunkRequest(**form);
      if (!parsed) {
        return Invalid(e, contract::kChunkingMaxTokensPart,
                       "Input should be a valid positive integer");
      }
      chunking = *parsed;
    }
    const http::FormFile& file = files->second.front();

    Task task;
    task.id = NewTaskId();
    task.kind = kind;
    auto started = std::chrono::steady_clock::now();
    std::optional<Job> job;
    // What cannot be converted fails at once; plain formats are converted here and now.
    if (auto format = DetectFormat(file.filename, file.bytes()); !format) {
      FailTask(task, format.error().Text());
    } else if (IsPlain(*format)) {
      if (auto markdown = ToMarkdown(*format, file.bytes()); !markdown) {
        FailTask(task, fmt::format("Conversion of {} failed: {}", ShownName(file.filename),
                                   markdown.error().Text()));
      } else {
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        auto stored =
            s->StoreResult(task.id, ResultReply(kind, file.filename, *markdown, chunking, seconds));
        if (stored) {
          task.result_file = std::move(stored->path);
          task.result_bytes = stored->bytes;
        } else {
          FailTask(task, stored.error().Text());
        }
      }
    } else if (auto checked = CheckArchive(*format, file.filename, file.bytes()); !checked) {
      FailTask(task, checked.error().Text());
    } else {
      task.phase = Phase::kQueued;
      job = Job{task.id, kind, *format, file.filename, std::string(file.bytes()), chunking};
    }
    if (task.failed && s->log) s->log(task.error);

    Json reply;
    {
      std::lock_guard<std::mutex> g(s->mu);
      task.polls_before_done = s->pending_polls;
      if (!s->task_failures.empty()) {
        FailTask(task, std::move(s->task_failures.front()));
        if (!task.result_file.empty()) ::unlink(task.result_file.c_str());
        task.result_file.clear();
        task.result_bytes = 0;
        s->task_failures.pop_front();
        job.reset();
      }
      if (job && !s->Enqueue(std::move(*job))) {
        return Detail(e, 503, "The conversion queue is full; try again later.");
      }
      reply = Json{{contract::kTaskIDKey, task.id},
                   {"task_type", TaskType(kind)},
                   {contract::kTaskStatusKey, contract::kStatusPending},
                   {"task_position", s->tasks.size() + 1},
                   {"status", "pending"}};
      s->AddTask(std::move(task));
    }
    return Reply(e, 200, reply);
  };
}

}  // namespace

Standin::Standin(Options options, std::string_view address)
    : state_(std::make_shared<State>(options)), serving_(std::make_unique<Serving>()) {
  state_->pending_polls = options.pending_polls;
  auto s = state_;
  http::Router& router = serving_->router;
  router.Use([s](http::Event& e, const http::Next& next) { return Admit(*s, e, next); });

  router.POST(std::string(contract::kConvertPath), SubmitHandler(s, Kind::kConvert))
      .SetBodyLimit(kMaxUpload);
  router.POST(std::string(contract::kChunkPath), SubmitHandler(s, Kind::kChunk))
      .SetBodyLimit(kMaxUpload);

  router.GET(
      std::string(contract::kStatusPathPrefix) + "{task_id}", [s](http::Event& e) -> base::Status {
        std::string id = e.request().PathValue(std::string(contract::kTaskIDKey));
        Json reply;
        {
          std::lock_guard<std::mutex> g(s->mu);
          ScriptedFailure failure;
          if (TakeFailure(s->status_failure, &failure)) {
            return Detail(e, failure.status, "Injected failure");
          }
          s->Prune();
          auto it = s->tasks.find(id);
          if (it == s->tasks.end()) return Detail(e, 404, "Task not found.");
          Task& task = it->second;
          std::string status;
          if (task.polls < task.polls_before_done) {
            status = task.polls == 0 ? contract::kStatusPending : contract::kStatusStarted;
          } else if (task.phase != Phase::kDone) {
            status =
                task.phase == Phase::kQueued ? contract::kStatusPending : contract::kStatusStarted;
          } else {
            status = task.failed ? contract::kStatusFailure : contract::kStatusSuccess;
          }
          ++task.polls;
          reply = Json{{contract::kTaskIDKey, task.id},
                       {contract::kTaskTypeKey, TaskType(task.kind)},
                       {contract::kTaskStatusKey, status}};
          if (status == contract::kStatusFailure)
            reply[std::string(contract::kErrorKey)] = task.error;
        }
        return Reply(e, 200, reply);
      });

  router.GET(
      std::string(contract::kResultPathPrefix) + "{task_id}", [s](http::Event& e) -> base::Status {
        std::string id = e.request().PathValue(std::string(contract::kTaskIDKey));
        std::filesystem::path file;
        {
          std::lock_guard<std::mutex> g(s->mu);
          ScriptedFailure failure;
          if (TakeFailure(s->result_failure, &failure)) {
            return Detail(e, failure.status, "Injected failure");
          }
          s->Prune();
          auto it = s->tasks.find(id);
          if (it == s->tasks.end()) return Detail(e, 404, "Task not found.");
          Task& task = it->second;
          if (task.polls <= task.polls_before_done || task.phase != Phase::kDone) {
            return Detail(e, 404, "Task result not found. Please wait for a completion status.");
          }
          if (task.failed) return Detail(e, 404, "Task failed: " + task.error);
          if (task.fetched) {
            return Detail(e, 404, "Task result not found: it was fetched already.");
          }
          // This fetch takes the file: no other fetch, expiry or bound touches it any more.
          file = task.result_file;
          task.fetched = true;
          s->ReleaseResult(task);
        }
        auto bytes = TakeResultFile(file);
        ::malloc_trim(0);
        if (!bytes) return Detail(e, 500, bytes.error().Text());
        return e.Blob(200, "application/json", std::move(*bytes));
      });

  router.GET(std::string(contract::kHealthPath), [s](http::Event& e) -> base::Status {
    bool healthy;
    {
      std::lock_guard<std::mutex> g(s->mu);
      healthy = s->healthy;
    }
    return healthy ? Reply(e, 200, Json{{"status", "ok"}})
                   : Reply(e, 503, Json{{"status", "unhealthy"}});
  });

  http::ServerOptions server_options;
  server_options.io_threads = 1;
  server_options.max_workers = 64;
  server_options.default_body_limit = kMaxUpload;
  serving_->server = std::make_unique<http::Server>(server_options);
  serving_->status = state_->MakeResultsDir(options.work_dir);
  if (serving_->status) serving_->status = serving_->server->Start(router, address);
}

Standin::~Standin() {
  Stop();
  state_->Shutdown();
}

const base::Status& Standin::status() const { return serving_->status; }

std::string Standin::url() const {
  std::string address = serving_->server->address();
  size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "[::]") host = "[::1]";
  return fmt::format("http://{}:{}", host, serving_->server->port());
}

uint16_t Standin::port() const { return serving_->server->port(); }

void Standin::Stop() {
  std::lock_guard<std::mutex> g(serving_->stop_mu);
  if (serving_->stopped) return;
  serving_->stopped = true;
  if (serving_->status) serving_->server->Stop(std::chrono::milliseconds(500));
}

void Standin::FailSubmissions(int status, int count, std::string body) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->submit_failure = {status, count, std::move(body)};
}

void Standin::FailStatusPolls(int status, int count) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->status_failure = {status, count, {}};
}

void Standin::FailResults(int status, int count) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->result_failure = {status, count, {}};
}

void Standin::FailTasks(std::string error, int count) {
  std::lock_guard<std::mutex> g(state_->mu);
  for (int i = 0; i < count; ++i) state_->task_failures.push_back(error);
}

void Standin::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->delay = delay;
}

void Standin::SetHealthy(bool healthy) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->healthy = healthy;
}

void Standin::SetPendingPolls(int polls) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->pending_polls = polls;
}

std::vector<RecordedRequest> Standin::Requests() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return {state_->requests.begin(), state_->requests.end()};
}

size_t Standin::CountRequests(std::string_view path_prefix) const {
  std::lock_guard<std::mutex> g(state_->mu);
  return std::count_if(state_->requests.begin(), state_->requests.end(),
                       [&](const RecordedRequest& r) { return r.path.starts_with(path_prefix); });
}

}  // namespace tallowfen::convert_standin
