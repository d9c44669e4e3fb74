/*
 * Serves a scripted imitation of the Ollama API under /api for chat, embed, tags and show. Each
 * handler first passes through Admit, which records the request, applies the delay and may answer
 * with an injected failure; the handler then builds its reply from the shared State. Tests change
 * that State through the setters and read the recorded requests back, all under one mutex. The
 * lock is released during delays and while chat lines are written, so a slow reply does not block
 * other calls.
 */
#include "fakes/ollama_fake.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "framework/http/router.h"
#include "testing/test_server.h"

namespace tallowfen::fakes {

namespace http = framework::http;

// Shared by the handlers and the owning object; the mutex guards all the other fields.
struct OllamaFake::State {
  mutable std::mutex mu;
  // One entry per chat call, used in order; the inner vector holds the objects of that one reply.
  std::deque<std::vector<nlohmann::json>> chats;
  int embedding_width = 768;
  int embed_count = 0;
  // Absolute request number that fails. Numbers start at 1, so 0 matches nothing.
  int embed_fail_at = 0;
  std::vector<std::string> models = {"qwen3:4b"};
  int fail_status = 0;
  int fail_times = 0;
  std::chrono::milliseconds delay{0};
  std::chrono::microseconds line_interval{0};
  std::vector<OllamaRequest> requests;
};

struct OllamaFake::Server {
  http::Router router;
  std::unique_ptr<http::TestServer> server;
};

namespace {

// Returns false when an injected failure has already been sent; the handler must then return
// without writing again.
bool Admit(OllamaFake::State& s, http::Event& e) {
  OllamaRequest r;
  r.method = e.request().method();
  r.path = e.request().path();
  for (const auto& f : e.request().headers().fields()) r.headers.push_back(f);
  // A body that is not valid JSON leaves the recorded body null, and the request goes on.
  if (auto body = base::ParseJson(e.request().body()); body) r.body = *body;
  std::chrono::milliseconds delay;
  int fail = 0;
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.requests.push_back(std::move(r));
    delay = s.delay;
    // The failure is claimed here, before the delay, so concurrent requests take their failures in
    // order of arrival and not in order of waking.
    if (s.fail_times > 0) {
      --s.fail_times;
      fail = s.fail_status;
    }
  }
  // Sleeps outside the lock, so other requests and the test's own calls go on meanwhile.
  if (delay.count() > 0) e.context().SleepFor(delay);
  if (fail) {
    (void)e.JSON(fail, {{"error", "injected failure"}});
    return false;
  }
  return true;
}

}  // namespace

OllamaFake::OllamaFake() : state_(std::make_shared<State>()), server_(std::make_unique<Server>()) {
  auto s = state_;
  http::RouterGroup& api = server_->router.Group("/api");

  api.POST("/chat", [s](http::Event& e) -> base::Status {
    if (!Admit(*s, e)) return base::Ok();
    auto body = base::ParseJson(e.request().body());
    // Streaming is the default when the field is missing, but a body that does not parse gets a
    // single JSON reply.
    bool stream = body && base::BoolField(*body, "stream").value_or(true);
    std::vector<nlohmann::json> objects;
    std::chrono::microseconds interval;
    {
      std::lock_guard<std::mutex> g(s->mu);
      if (!s->chats.empty()) {
        objects = std::move(s->chats.front());
        s->chats.pop_front();
      }
      interval = s->line_interval;
    }
    std::string model = body ? body->value("model", "") : "";
    // Covers both an empty queue and a queued empty script, and guarantees that back() below has
    // an element.
    if (objects.empty())
      objects.push_back({{"message", {{"role", "assistant"}, {"content", "ok"}}},
                         {"done", true},
                         {"prompt_eval_count", 1},
                         {"eval_count", 1}});
    // Overwrites any model named in the script with the requested one, so scripts need not know
    // it.
    for (auto& o : objects) o["model"] = model;
    // Without streaming the earlier objects are dropped, not merged, so the last one must hold the
    // full answer.
    if (!stream) return e.JSON(200, objects.back());
    e.response().headers().Set("Content-Type", "application/x-ndjson");
    auto out = e.OpenStream(200);
    if (!out) return base::Fail(out.error());
    for (const auto& o : objects) {
      // Waits before the first line too: three lines at 10 ms take at least 30 ms.
      if (interval.count() > 0) std::this_thread::sleep_for(interval);
      std::string line = base::DumpJson(o) + "\n";
      size_t half = line.size() / 2;  // each line arrives in two pieces
      // The split makes a client join partial reads instead of taking each read as a whole line;
      // 41 bytes arrive as 20 and 21. A failed write ends the reply.
      if (!(*out)->Write(std::string_view(line).substr(0, half))) break;
      if (!(*out)->Write(std::string_view(line).substr(half))) break;
    }
    (*out)->Close();
    return base::Ok();
  });

  api.POST("/embed", [s](http::Event& e) -> base::Status {
    if (!Admit(*s, e)) return base::Ok();
    int width;
    bool fail;
    int number;
    {
      std::lock_guard<std::mutex> g(s->mu);
      // Counted after Admit, so requests refused through FailNext get no number, while one that
      // fails below does.
      number = ++s->embed_count;
      fail = s->embed_fail_at == number;
      width = s->embedding_width;
    }
    if (fail) return e.JSON(500, {{"error", "embedding backend crashed"}});
    std::vector<float> v(static_cast<size_t>(width), 0.25f);
    // The first element carries the request number, so a test can tell which call made a vector.
    // The third call at width 4 returns [3, 0.25, 0.25, 0.25]. There is one vector per request,
    // however many inputs it had.
    if (!v.empty()) v[0] = static_cast<float>(number);
    return e.JSON(
        200,
        {{"model", "m"}, {"embeddings", {v}}, {"prompt_eval_count", 2}, {"total_duration", 1000}});
  });

  api.GET("/tags", [s](http::Event& e) -> base::Status {
    if (!Admit(*s, e)) return base::Ok();
    nlohmann::json models = nlohmann::json::array();
    std::lock_guard<std::mutex> g(s->mu);
    // The timestamp has a fraction and a zone offset, while /show answers with whole seconds and
    // "Z", so clients meet both forms.
    for (const auto& m : s->models)
      models.push_back({{"name", m}, {"model", m}, {"modified_at", "2025-01-02T03:04:05.5+01:00"}});
    return e.JSON(200, {{"models", models}});
  });

  api.POST("/show", [s](http::Event& e) -> base::Status {
    if (!Admit(*s, e)) return base::Ok();
    auto body = base::ParseJson(e.request().body());
    std::string model = body ? body->value("model", "") : "";
    std::lock_guard<std::mutex> g(s->mu);
    // Depends on SetModels, as /tags does; chat and embed accept any model name.
    if (std::find(s->models.begin(), s->models.end(), model) == s->models.end())
      return e.JSON(404, {{"error", "model '" + model + "' not found"}});
    return e.JSON(200, {{"model_info", {{"general.architecture", "qwen3"}}},
                        {"modified_at", "2025-01-02T03:04:05Z"}});
  });

  // Started after the routes are registered, so the first request already finds them.
  server_->server = std::make_unique<http::TestServer>(server_->router);
}

OllamaFake::~OllamaFake() {
  if (server_ && server_->server) server_->server->Stop(std::chrono::seconds(1));
}

std::string OllamaFake::url() const { return server_->server->url(); }

void OllamaFake::PushChat(std::vector<nlohmann::json> objects) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->chats.push_back(std::move(objects));
}
void OllamaFake::SetEmbeddingWidth(int width) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->embedding_width = width;
}
void OllamaFake::FailEmbedNumber(int n) {
  std::lock_guard<std::mutex> g(state_->mu);
  // Turns the relative number into an absolute one. After 3 embed calls, n = 2 stores 5: call 4
  // succeeds, call 5 fails and call 6 succeeds again.
  state_->embed_fail_at = state_->embed_count + n;
}
void OllamaFake::SetModels(std::vector<std::string> names) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->models = std::move(names);
}
// The count is shared by all four endpoints, so a tags request can use up a failure meant for a
// chat.
void OllamaFake::FailNext(int status, int times) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->fail_status = status;
  state_->fail_times = times;
}
// Stays in force for later requests until it is set again.
void OllamaFake::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->delay = delay;
}
void OllamaFake::SetLineInterval(std::chrono::microseconds interval) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->line_interval = interval;
}
std::vector<OllamaRequest> OllamaFake::Requests() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->requests;
}
// Compares the whole path, so "/api" does not count requests to "/api/chat".
size_t OllamaFake::CountRequests(const std::string& path) const {
  std::lock_guard<std::mutex> g(state_->mu);
  return static_cast<size_t>(std::count_if(state_->requests.begin(), state_->requests.end(),
                                           [&](const OllamaRequest& r) { return r.path == path; }));
}

}  // namespace tallowfen::fakes
