/*
 * Serves a scripted imitation of the OpenAI API under /v1: chat completions (plain or as
 * server-sent events), embeddings and the model list. Handlers call Admit first and then build
 * their reply from queued scripts, falling back to a standing default. Tests can also park chat or
 * embedding requests inside their handlers, watch the counters to see that they arrived, and let
 * them go through a shared condition variable. The static builders produce payloads for the
 * setters and push methods. State is shared by handlers and tests under one mutex.
 */
#include "fakes/openai_fake.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/json.h"
#include "framework/http/router.h"
#include "testing/test_server.h"

namespace tallowfen::fakes {

namespace http = framework::http;

struct OpenAIFake::State {
  // Set before the server starts and not changed afterwards, so Admit reads it without the lock.
  std::string api_key;
  mutable std::mutex mu;
  nlohmann::json chat_reply = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"model", "gpt-test"},
      {"choices",
       {{{"index", 0},
         {"message", {{"role", "assistant"}, {"content", "hello"}}},
         {"finish_reason", "stop"}}}},
      {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 2}, {"total_tokens", 7}}}};
  // Each queued reply serves one plain chat call; when the queue is empty, chat_reply is used
  // again and again. The two stream fields below work the same way.
  std::deque<nlohmann::json> chat_queue;
  std::vector<std::string> stream_payloads;
  std::deque<std::vector<std::string>> stream_queue;
  std::chrono::microseconds stream_interval{0};
  int embedding_width = 4;
  std::vector<std::string> models = {"gpt-test"};
  // Kept at 1 or more by SetModels, so that paging makes progress.
  size_t page_size = 100;
  int fail_status = 0;
  int fail_times = 0;
  std::chrono::milliseconds delay{0};
  std::string hold_needle, fail_needle;
  int fail_embed_status = 0;
  // Held and abandoned counters only grow: they tell how many requests were ever parked, not how
  // many are waiting now.
  size_t held = 0;
  bool hold_chats = false;
  size_t held_chats = 0;
  size_t abandoned_chats = 0;
  // Shared by held chats and held embeddings. Each waiter checks its own condition again after
  // waking, so a wake-up meant for the other kind is harmless.
  std::condition_variable released;
  std::vector<OpenAIRequest> requests;
  std::vector<std::chrono::steady_clock::time_point> send_times;
};

struct OpenAIFake::Server {
  http::Router router;
  std::unique_ptr<http::TestServer> server;
};

namespace {

nlohmann::json ErrorBody(std::string message, std::string type) {
  return {{"error", {{"message", std::move(message)}, {"type", std::move(type)}}}};
}

// Records the request, checks the key, applies delays and injected failures. Returns false when
// the reply was already written.
bool Admit(OpenAIFake::State& s, http::Event& e) {
  OpenAIRequest r;
  r.method = e.request().method();
  r.path = e.request().path();
  // The query is kept in the recorded path so that tests can see paging parameters; CountRequests
  // matches by prefix for that reason to remain usable.
  if (!e.request().raw_query().empty()) r.path += "?" + e.request().raw_query();
  r.authorization = e.request().Header("Authorization");
  for (const auto& f : e.request().headers().fields()) r.headers.push_back(f);
  if (auto body = base::ParseJson(e.request().body()); body) r.body = *body;
  std::chrono::milliseconds delay;
  int fail = 0;
  {
    std::lock_guard<std::mutex> g(s.mu);
    // Copied, not moved, because the authorization value is still needed for the key check below.
    s.requests.push_back(r);
    delay = s.delay;
    // Used up before the key is checked, so a request with a wrong key consumes an injected
    // failure although it is answered with 401.
    if (s.fail_times > 0) {
      --s.fail_times;
      fail = s.fail_status;
    }
  }
  if (delay.count() > 0) e.context().SleepFor(delay);
  // The header must match exactly, including the "Bearer " prefix.
  if (r.authorization != "Bearer " + s.api_key) {
    (void)e.JSON(401, ErrorBody("Incorrect API key provided", "invalid_request_error"));
    return false;
  }
  if (fail) {
    (void)e.JSON(fail, ErrorBody("injected failure", fail == 429 ? "rate_limit" : "server_error"));
    return false;
  }
  return true;
}

}  // namespace

OpenAIFake::OpenAIFake(std::string api_key)
    : state_(std::make_shared<State>()), server_(std::make_unique<Server>()) {
  state_->api_key = std::move(api_key);
  auto s = state_;
  http::RouterGroup& v1 = server_->router.Group("/v1");

  v1.POST("/chat/completions", [s](http::Event& e) -> base::Status {
    if (!Admit(*s, e)) return base::Ok();
    {
      std::unique_lock<std::mutex> g(s->mu);
      // Placed after Admit, so a refused request is neither held nor counted.
      if (s->hold_chats) {
        ++s->held_chats;
        // Waiting gives up the lock, so ReleaseChats can take it. The 20 ms limit is needed
        // because the end of the request context does not notify the condition variable; without
        // it that end would go unseen until a release.
        while (s->hold_chats && !e.context().Done())
          s->released.wait_for(g, std::chrono::milliseconds(20));
        // Still on hold here means the loop ended because the request context was done, so no
        // reply is written. If the hold was lifted as well, the chat is answered normally.
        if (s->hold_chats) {
          ++s->abandoned_chats;
          return base::Ok();
        }
      }
    }
    auto body = base::ParseJson(e.request().body());
    // A missing field or an unparsable body means a plain JSON reply.
    bool stream = body && base::BoolField(*body, "stream").value_or(false);
    if (!stream) {
      nlohmann::json reply;
      {
        std::lock_guard<std::mutex> g(s->mu);
        if (!s->chat_queue.empty()) {
          reply = std::move(s->chat_queue.front());
          s->chat_queue.pop_front();
        } else {
          // Copied, so the standing reply remains for later calls; a queued one is moved out.
          reply = s->chat_reply;
        }
      }
      return e.JSON(200, reply);
    }
    std::vector<std::string> payloads;
    std::chrono::microseconds interval;
    {
      std::lock_guard<std::mutex> g(s->mu);
      if (!s->stream_queue.empty()) {
        payloads = std::move(s->stream_queue.front());
        s->stream_queue.pop_front();
      } else {
        payloads = s->stream_payloads;
      }
      // The same interval applies to queued and standing streams.
      interval = s->stream_interval;
    }
    e.response().headers().Set("Content-Type", "text/event-stream");
    auto stream_or = e.OpenStream(200);
    if (!stream_or) return base::Fail(stream_or.error());
    std::shared_ptr<http::Stream> out = *stream_or;
    // Added here for every stream, so scripts must not include it. An empty script sends just this
    // event.
    payloads.push_back("[DONE]");
    for (const std::string& p : payloads) {
      // Pauses before each event, including the first and the closing one.
      if (interval.count() > 0) std::this_thread::sleep_for(interval);
      std::string event = http::FormatSseEvent("", p);
      size_t half = event.size() / 2;
      // Sent in halves so that the client has to reassemble events that span reads. A failed write
      // ends the stream, and the broken event gets no send time.
      if (!out->Write(std::string_view(event).substr(0, half))) break;
      if (!out->Write(std::string_view(event).substr(half))) break;
      // Locked per event and after the writes, so a slow client does not hold up other users of
      // the state. Two payloads sent in full give three times, as the closing event counts too.
      std::lock_guard<std::mutex> g(s->mu);
      s->send_times.push_back(std::chrono::steady_clock::now());
    }
    out->Close();
    return base::Ok();
  });

  v1.POST("/embeddings", [s](http::Event& e) -> base::Status {
    if (!Admit(*s, e)) return base::Ok();
    auto body = base::ParseJson(e.request().body());
    nlohmann::json input =
        body ? body->value("input", nlohmann::json::array()) : nlohmann::json::array();
    // The API accepts one string or a list; wrapping the string lets the code below handle just
    // lists.
    if (input.is_string()) input = nlohmann::json::array({input});
    auto any_contains = [&](const std::string& needle) {
      // Needed because find("") succeeds on any text: without this check an empty needle, which
      // stands for "off", would match every request with a text.
      if (needle.empty()) return false;
      for (const auto& text : input)
        if (text.is_string() && text.get<std::string>().find(needle) != std::string::npos)
          return true;
      return false;
    };
    int fail_status = 0;
    {
      std::unique_lock<std::mutex> g(s->mu);
      if (any_contains(s->hold_needle)) {
        ++s->held;
        // Reads the needle again after each wake-up, so changing it to a text this request lacks
        // also releases it. When the request context ends, the handler goes on to the reply
        // instead of counting an abandoned call.
        while (any_contains(s->hold_needle) && !e.context().Done())
          s->released.wait_for(g, std::chrono::milliseconds(50));
      }
      // Checked after the hold, so a failure set while a request is parked still applies to it.
      if (any_contains(s->fail_needle)) fail_status = s->fail_embed_status;
    }
    if (fail_status) {
      return e.JSON(fail_status, ErrorBody("injected embedding failure", "invalid_request_error"));
    }
    int width;
    {
      std::lock_guard<std::mutex> g(s->mu);
      width = s->embedding_width;
    }
    nlohmann::json data = nlohmann::json::array();
    for (size_t i = 0; i < input.size(); ++i) {
      std::vector<float> v(static_cast<size_t>(width), 0.0f);
      // With width 4, three texts give vectors starting with 1, 2 and 3, the rest zeros, so a test
      // can verify that results were matched to the right inputs.
      if (!v.empty()) v[0] = static_cast<float>(i + 1);  // marks the text's position
      data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", v}});
    }
    // Usage is a flat 3 tokens per text: two inputs report 6.
    return e.JSON(
        200,
        {{"object", "list"},
         {"data", data},
         {"model", body ? body->value("model", "") : ""},
         {"usage", {{"prompt_tokens", 3 * input.size()}, {"total_tokens", 3 * input.size()}}}});
  });

  v1.GET("/models", [s](http::Event& e) -> base::Status {
    if (!Admit(*s, e)) return base::Ok();
    std::vector<std::string> ids;
    size_t page;
    {
      std::lock_guard<std::mutex> g(s->mu);
      // Copied so that the page is built without the lock and from one consistent list.
      ids = s->models;
      page = s->page_size;
    }
    size_t start = 0;
    std::string after = e.request().Query("after");
    if (!after.empty()) {
      auto it = std::find(ids.begin(), ids.end(), after);
      // The page starts after the named id; an unknown id starts at the end and gives an empty
      // page with has_more false.
      start = it == ids.end() ? ids.size() : static_cast<size_t>(it - ids.begin()) + 1;
    }
    nlohmann::json data = nlohmann::json::array();
    // With ids a to e and pages of 2, the first page is a, b; after=b starts at 2 and gives c, d;
    // after=d starts at 4, ends at min(5, 6) = 5 and gives e with has_more false.
    size_t end = std::min(ids.size(), start + page);
    for (size_t i = start; i < end; ++i)
      data.push_back(
          {{"id", ids[i]}, {"object", "model"}, {"created", 1700000000 + i}, {"owned_by", "fake"}});
    nlohmann::json reply{{"object", "list"}, {"data", data}, {"has_more", end < ids.size()}};
    // An empty page has no first or last element to read, so both ids are left out.
    if (!data.empty()) {
      reply["first_id"] = data.front()["id"];
      reply["last_id"] = data.back()["id"];
    }
    return e.JSON(200, reply);
  });

  v1.GET("/models/{id}", [s](http::Event& e) -> base::Status {
    if (!Admit(*s, e)) return base::Ok();
    std::string id = e.request().PathValue("id");
    std::lock_guard<std::mutex> g(s->mu);
    // Looks in the full list; the page size has no effect here.
    if (std::find(s->models.begin(), s->models.end(), id) == s->models.end())
      return e.JSON(404, ErrorBody("The model does not exist", "invalid_request_error"));
    return e.JSON(200,
                  {{"id", id}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "fake"}});
  });

  server_->server = std::make_unique<http::TestServer>(server_->router);
}

OpenAIFake::~OpenAIFake() {
  // Must come before Stop: it lets parked chat handlers leave their wait, so that stopping does
  // not have to deal with them.
  ReleaseChats();
  if (server_ && server_->server) server_->server->Stop(std::chrono::seconds(1));
}

std::string OpenAIFake::base_url() const { return server_->server->url() + "/v1"; }

// Leaves queued replies in place; they are still served first.
void OpenAIFake::SetChatReply(nlohmann::json reply) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->chat_reply = std::move(reply);
}

void OpenAIFake::PushChatReply(nlohmann::json reply) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->chat_queue.push_back(std::move(reply));
}

namespace {

// Wraps a message in a complete reply with a single choice and fixed usage numbers.
nlohmann::json Completion(nlohmann::json message, const char* finish) {
  nlohmann::json choice = nlohmann::json::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = finish;
  nlohmann::json body = nlohmann::json::object();
  body["id"] = "chatcmpl-scripted";
  body["object"] = "chat.completion";
  body["model"] = "gpt-test";
  body["choices"] = nlohmann::json::array({choice});
  body["usage"] = {{"prompt_tokens", 5}, {"completion_tokens", 2}, {"total_tokens", 7}};
  return body;
}

std::string Chunk(nlohmann::json delta, const char* finish) {
  nlohmann::json choice = nlohmann::json::object();
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  // A null finish leaves the field out, which marks a chunk that is not the last of its choice.
  if (finish != nullptr) choice["finish_reason"] = finish;
  nlohmann::json body = nlohmann::json::object();
  body["id"] = "chatcmpl-scripted";
  body["object"] = "chat.completion.chunk";
  body["model"] = "gpt-test";
  body["choices"] = nlohmann::json::array({choice});
  return body.dump();
}

nlohmann::json FunctionCall(const std::string& call_id, const std::string& tool,
                            const nlohmann::json& arguments, bool indexed) {
  nlohmann::json call = nlohmann::json::object();
  // Stream deltas number their tool calls so that a client can join the parts; complete messages
  // do not need it.
  if (indexed) call["index"] = 0;
  call["id"] = call_id;
  call["type"] = "function";
  // The API carries arguments as JSON text inside a string, hence the dump: {"x":1} is sent as
  // "{\"x\":1}".
  call["function"] = {{"name", tool}, {"arguments", arguments.dump()}};
  return call;
}

}  // namespace

// Builds the reply without installing it; pass the result to SetChatReply or PushChatReply.
nlohmann::json OpenAIFake::ToolCallReply(const std::string& call_id, const std::string& tool,
                                         const nlohmann::json& arguments) {
  nlohmann::json message = {{"role", "assistant"}, {"content", ""}};
  message["tool_calls"] = nlohmann::json::array({FunctionCall(call_id, tool, arguments, false)});
  return Completion(std::move(message), "tool_calls");
}

nlohmann::json OpenAIFake::TextReply(const std::string& text) {
  return Completion({{"role", "assistant"}, {"content", text}}, "stop");
}

std::vector<std::string> OpenAIFake::ToolCallStream(const std::string& call_id,
                                                    const std::string& tool,
                                                    const nlohmann::json& arguments) {
  nlohmann::json delta = {{"role", "assistant"}};
  delta["tool_calls"] = nlohmann::json::array({FunctionCall(call_id, tool, arguments, true)});
  // The whole call travels in the first chunk; the second has an empty delta and just reports the
  // finish reason.
  return {Chunk(std::move(delta), nullptr), Chunk(nlohmann::json::object(), "tool_calls")};
}

std::vector<std::string> OpenAIFake::TextStream(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const std::string& p : pieces) out.push_back(Chunk({{"content", p}}, nullptr));
  // Two pieces make three payloads, and the handler's closing event makes four on the wire. With
  // no pieces this finish chunk stands alone.
  out.push_back(Chunk(nlohmann::json::object(), "stop"));
  return out;
}

void OpenAIFake::SetStreamEvents(std::vector<std::string> payloads,
                                 std::chrono::microseconds interval) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->stream_payloads = std::move(payloads);
  state_->stream_interval = interval;
  // Starts a new measurement, so StreamSendTimes() does not mix events from before this call with
  // later ones. PushStreamEvents does not do this.
  state_->send_times.clear();
}

void OpenAIFake::PushStreamEvents(std::vector<std::string> payloads) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->stream_queue.push_back(std::move(payloads));
}

void OpenAIFake::SetEmbeddingWidth(int width) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->embedding_width = width;
}

void OpenAIFake::SetModels(std::vector<std::string> ids, size_t page_size) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->models = std::move(ids);
  // A size of 0 would return empty pages with has_more true, giving a client no last id to
  // continue from.
  state_->page_size = page_size == 0 ? 1 : page_size;
}

// Shared by all routes and replaces what was pending; a status of 0 uses up the count without
// failing anything.
void OpenAIFake::FailNext(int status, int times) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->fail_status = status;
  state_->fail_times = times;
}

void OpenAIFake::HoldEmbeddings(std::string needle) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->hold_needle = std::move(needle);
  // Wakes parked handlers so they compare their texts with the new needle at once instead of at
  // their next 50 ms check.
  state_->released.notify_all();
}

void OpenAIFake::ReleaseEmbeddings() { HoldEmbeddings(""); }

size_t OpenAIFake::HeldEmbeddings() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->held;
}

// Affects chats that arrive later; nothing waits for a hold to begin, so no notification is
// needed.
void OpenAIFake::HoldChats() {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->hold_chats = true;
}

void OpenAIFake::ReleaseChats() {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->hold_chats = false;
  state_->released.notify_all();
}

size_t OpenAIFake::HeldChats() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->held_chats;
}

size_t OpenAIFake::AbandonedChats() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->abandoned_chats;
}

// Matches any input text containing the needle and stays active until changed. An empty needle or
// a status of 0 turns it off.
void OpenAIFake::FailEmbeddings(std::string needle, int status) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->fail_needle = std::move(needle);
  state_->fail_embed_status = status;
}

void OpenAIFake::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->delay = delay;
}

std::vector<OpenAIRequest> OpenAIFake::Requests() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->requests;
}

// Counts by prefix, so "/v1/models" includes "/v1/models?after=b" as well as
// "/v1/models/gpt-test".
size_t OpenAIFake::CountRequests(const std::string& path_prefix) const {
  std::lock_guard<std::mutex> g(state_->mu);
  size_t n = 0;
  for (const auto& r : state_->requests)
    if (r.path.starts_with(path_prefix)) ++n;
  return n;
}

std::vector<std::chrono::steady_clock::time_point> OpenAIFake::StreamSendTimes() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->send_times;
}

}  // namespace tallowfen::fakes
