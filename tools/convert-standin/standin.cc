#include "convert-standin/standin.h"

#include <deque>
#include <map>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "convert-standin/convert.h"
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
constexpr size_t kMaxRecorded = 1'000;
// Uploads up to this size are accepted.
constexpr size_t kMaxUpload = 100 * 1024 * 1024;

enum class Kind { kConvert, kChunk };

struct Task {
  std::string id;
  Kind kind = Kind::kConvert;
  int polls_before_done = 0;
  int polls = 0;
  bool failed = false;
  std::string error;
  Json result;  // the result reply of a finished task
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

  void AddTask(Task task) {
    task_order.push_back(task.id);
    tasks.emplace(task.id, std::move(task));
    while (task_order.size() > kMaxTasks) {
      tasks.erase(task_order.front());
      task_order.pop_front();
    }
  }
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

// Converts or chunks the uploaded file; fills the task's result, or marks it failed.
void Process(Task& task, const http::FormFile& file, const http::MultipartForm& form) {
  auto started = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  auto format = FormatOf(file.filename);
  if (!format) {
    task.failed = true;
    task.error = fmt::format("Unsupported file format: {}", base::Quote(file.filename));
    return;
  }
  auto markdown = ToMarkdown(*format, file.bytes());
  if (!markdown) {
    task.failed = true;
    task.error = fmt::format("Conversion of {} failed: {}", base::Quote(file.filename),
                             markdown.error().Text());
    return;
  }
  auto value = [&](std::string_view name) -> std::string {
    auto it = form.values.find(std::string(name));
    return it == form.values.end() || it->second.empty() ? std::string() : it->second.front();
  };
  if (task.kind == Kind::kConvert) {
    task.result = Json{{contract::kDocumentKey, Json{{contract::kFilenameKey, file.filename},
                                                     {contract::kMarkdownKey, *markdown},
                                                     {contract::kJSONContentKey, nullptr},
                                                     {contract::kHTMLContentKey, ""},
                                                     {contract::kTextContentKey, ""},
                                                     {contract::kDoctagsContentKey, ""}}},
                       {"status", "success"},
                       {"errors", Json::array()},
                       {contract::kProcessingTimeKey, seconds()},
                       {"timings", Json::object()}};
    return;
  }
  ChunkOptions options;
  if (std::string v = value(contract::kChunkingMaxTokensPart); !v.empty())
    options.max_tokens = std::stoi(v);
  options.merge_peers = ParseBool(value(contract::kChunkingMergePeersPart)).value_or(true);
  bool raw_text = ParseBool(value(contract::kChunkingIncludeRawTextPart)).value_or(false);
  bool include_doc = ParseBool(value(contract::kIncludeConvertedDocPart)).value_or(false);
  Json chunks = Json::array();
  int index = 0;
  for (TextChunk& c : ChunkMarkdown(*markdown, options)) {
    Json chunk{{contract::kFilenameKey, file.filename},
               {contract::kChunkIndexKey, index++},
               {contract::kTextKey, c.text}};
    if (raw_text) chunk[std::string(contract::kRawTextKey)] = c.text;
    chunk[std::string(contract::kNumTokensKey)] = c.num_tokens;
    if (!c.headings.empty()) chunk[std::string(contract::kHeadingsKey)] = c.headings;
    chunks.push_back(std::move(chunk));
  }
  Json documents = Json::array();
  if (include_doc) {
    documents.push_back(
        Json{{"kind", "ExportResult"},
             {"content", Json{{"filename", file.filename}, {"md_content", *markdown}}},
             {"status", "success"}});
  }
  task.result = Json{{"status", "success"},
                     {contract::kChunksKey, std::move(chunks)},
                     {contract::kDocumentsKey, std::move(documents)},
                     {contract::kProcessingTimeKey, seconds()}};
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
    if (kind == Kind::kChunk) {
      const auto& values = (*form)->values;
      if (auto it = values.find(std::string(contract::kChunkingMaxTokensPart));
          it != values.end() && !it->second.empty()) {
        const std::string& v = it->second.front();
        if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(v) <= 0) {
          return Invalid(e, contract::kChunkingMaxTokensPart,
                         "Input should be a valid positive integer");
        }
      }
    }
    Task task;
    task.id = NewTaskId();
    task.kind = kind;
    Process(task, files->second.front(), **form);
    Json reply;
    {
      std::lock_guard<std::mutex> g(s->mu);
      task.polls_before_done = s->pending_polls;
      if (!s->task_failures.empty()) {
        task.failed = true;
        task.error = std::move(s->task_failures.front());
        task.result = nullptr;
        s->task_failures.pop_front();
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
    : state_(std::make_shared<State>()), serving_(std::make_unique<Serving>()) {
  state_->pending_polls = options.pending_polls;
  auto s = state_;
  http::Router& router = serving_->router;
  router.Use([s](http::Event& e, const http::Next& next) { return Admit(*s, e, next); });

  router.POST(std::string(contract::kConvertPath), SubmitHandler(s, Kind::kConvert))
      .SetBodyLimit(kMaxUpload);
  router.POST(std::string(contract::kChunkPath), SubmitHandler(s, Kind::kChunk))
      .SetBodyLimit(kMaxUpload);

  router.GET(std::string(contract::kStatusPathPrefix) + "{task_id}",
             [s](http::Event& e) -> base::Status {
               std::string id = e.request().PathValue(std::string(contract::kTaskIDKey));
               Json reply;
               {
                 std::lock_guard<std::mutex> g(s->mu);
                 ScriptedFailure failure;
                 if (TakeFailure(s->status_failure, &failure)) {
                   return Detail(e, failure.status, "Injected failure");
                 }
                 auto it = s->tasks.find(id);
                 if (it == s->tasks.end()) return Detail(e, 404, "Task not found.");
                 Task& task = it->second;
                 std::string status;
                 if (task.polls < task.polls_before_done) {
                   status = task.polls == 0 ? contract::kStatusPending : contract::kStatusStarted;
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
        Json reply;
        {
          std::lock_guard<std::mutex> g(s->mu);
          ScriptedFailure failure;
          if (TakeFailure(s->result_failure, &failure)) {
            return Detail(e, failure.status, "Injected failure");
          }
          auto it = s->tasks.find(id);
          if (it == s->tasks.end()) return Detail(e, 404, "Task not found.");
          const Task& task = it->second;
          if (task.polls <= task.polls_before_done) {
            return Detail(e, 404, "Task result not found. Please wait for a completion status.");
          }
          if (task.failed) return Detail(e, 404, "Task failed: " + task.error);
          reply = task.result;
        }
        return Reply(e, 200, reply);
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
  serving_->status = serving_->server->Start(router, address);
}

Standin::~Standin() { Stop(); }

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
