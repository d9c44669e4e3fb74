/*
 * Runs an in-process HTTP server that answers JSON-RPC from settings a test can change at any
 * time. A POST to "/mcp" is parsed, recorded, checked by admit and answered by Handle, and the
 * reply goes out as plain JSON or inside an event stream according to the mode. The route lambdas,
 * setters and counters share one State behind a single mutex. Its condition variable links
 * separate requests: a ping answer arriving in one POST, or a released hold, wakes a handler
 * waiting in another.
 */
#include "fakes/mcp_fake.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.h"
#include "framework/http/router.h"
#include "framework/http/stream.h"
#include "testing/test_server.h"

namespace tallowfen::fakes {

namespace http = framework::http;
using nlohmann::json;

// The route lambdas hold copies of the shared_ptr, so the state lives as long as any of them. mu
// guards every field; cv is notified when a client's answer arrives and when HoldDeletes is
// called.
struct MCPFake::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<MCPFakeTool> tools;
  MCPReplyMode mode = MCPReplyMode::kJson;
  bool stateless = false;
  size_t page_size = 0;
  bool repeat_cursor = false;
  std::string required_authorization;
  int fail_status = 0;
  std::chrono::milliseconds call_delay{0};
  std::chrono::milliseconds init_delay{0};
  std::set<std::string> sessions;
  int next_session = 0;
  int next_ping = 0;
  std::set<std::string> answered;  // ids of our pings that came back
  std::vector<MCPFakeRequest> requests;
  json resource_metadata;
  bool hold_deletes = false;
  size_t waiting_deletes = 0;
  // storm_pings counts the ping ids issued, the first included, and storm_answers the replies
  // received. Neither is reset, so all storms of one fake share the limit.
  size_t storm_pings = 0;
  size_t storm_answers = 0;
  std::chrono::steady_clock::time_point last_storm_answer;
};

// Bounds the storm, so it ends even with a client that answers forever.
constexpr size_t kStormLimit = 5000;

// Members are destroyed in reverse order, so the server goes before the router it was built from.
struct MCPFake::Server {
  http::Router router;
  std::unique_ptr<http::TestServer> server;
};

namespace {

json RpcResult(const json& id, json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}
json RpcError(const json& id, int code, std::string message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// Builds the reply to one request, whatever form it is sent in. `new_session` is filled only by an
// initialize with sessions on; the caller must turn it into a header. It locks mu itself, so the
// caller must not hold it.
json Handle(MCPFake::State& s, const base::Context& ctx, const json& msg,
            std::string* new_session) {
  const json id = msg.value("id", json());
  const std::string method = msg.value("method", "");
  if (method == "initialize") {
    std::chrono::milliseconds delay;
    {
      std::lock_guard<std::mutex> g(s.mu);
      delay = s.init_delay;
      if (!s.stateless) {
        *new_session = "fake-session-" + std::to_string(++s.next_session);
        // Registered before the delay, so the id is already valid when the client learns it. The
        // first one is "fake-session-1".
        s.sessions.insert(*new_session);
      }
    }
    // The delay was copied under the lock and is slept without it, so other requests and the
    // setters are not blocked meanwhile.
    if (delay.count() > 0) ctx.SleepFor(delay);  // a stop of the server ends it
    // Echoes the version the client asked for, so negotiation succeeds with any version.
    std::string version = msg["params"].value("protocolVersion", "2025-11-25");
    return RpcResult(id, {{"protocolVersion", version},
                          {"capabilities", {{"tools", json::object()}}},
                          {"serverInfo", {{"name", "mcp-fake"}, {"version", "1.0.0"}}}});
  }
  if (method == "ping") return RpcResult(id, json::object());
  if (method == "tools/list") {
    std::lock_guard<std::mutex> g(s.mu);
    size_t start = 0;
    std::string cursor = msg.contains("params") ? msg["params"].value("cursor", "") : "";
    // A cursor is "c" plus the index of the next tool. With 5 tools and pages of 2, the cursors
    // are "c2" and "c4", and the last page holds one tool and no cursor. "again" is no index, so
    // it serves the first page once more.
    if (!cursor.empty() && cursor != "again") start = std::stoul(cursor.substr(1));
    size_t n = s.page_size == 0 ? s.tools.size() : s.page_size;
    // If the list shrank since the cursor was given, end falls below start and the page is simply
    // empty.
    size_t end = std::min(s.tools.size(), start + n);
    json list = json::array();
    for (size_t i = start; i < end; ++i) {
      const MCPFakeTool& t = s.tools[i];
      json tool = {
          {"name", t.name}, {"description", t.description}, {"inputSchema", t.input_schema}};
      // Left out entirely when null, rather than sent as a null member.
      if (!t.annotations.is_null()) tool["annotations"] = t.annotations;
      list.push_back(tool);
    }
    json result = {{"tools", list}};
    // Takes precedence even on the last page, so the listing never ends by itself and the client
    // has to notice the repeat.
    if (s.repeat_cursor) {
      result["nextCursor"] = "again";
    } else if (end < s.tools.size()) {
      result["nextCursor"] = "c" + std::to_string(end);
    }
    return RpcResult(id, result);
  }
  if (method == "tools/call") {
    std::string name = msg["params"].value("name", "");
    json result;
    std::chrono::milliseconds delay;
    {
      std::lock_guard<std::mutex> g(s.mu);
      delay = s.call_delay;
      auto it = std::find_if(s.tools.begin(), s.tools.end(),
                             [&](const MCPFakeTool& t) { return t.name == name; });
      // An unknown tool is refused at once, without the call delay. -32602 is JSON-RPC's "invalid
      // params".
      if (it == s.tools.end()) return RpcError(id, -32602, "Unknown tool: " + name);
      result = it->result;
    }
    if (delay.count() > 0) ctx.SleepFor(delay);
    return result.is_null() ? RpcResult(id, json::object()) : RpcResult(id, result);
  }
  return RpcError(id, -32601, "Method not found");
}

// Formats one server-sent event; the blank line ends it. The dumped JSON has to stay on one line,
// since a raw newline would cut the data field short.
std::string Event(const json& msg, const std::string& id = "") {
  std::string out;
  if (!id.empty()) out += "id: " + id + "\n";
  out += "data: " + base::DumpJson(msg) + "\n\n";
  return out;
}

}  // namespace

MCPFake::MCPFake() : state_(std::make_shared<State>()), server_(std::make_unique<Server>()) {
  auto s = state_;
  // Builds the entry without the lock and takes mu only to append it.
  auto record = [s](http::Event& e, const json& body) {
    MCPFakeRequest r;
    r.http_method = e.request().method();
    r.rpc_method = body.is_object() ? body.value("method", "") : "";
    r.session_id = e.request().Header("Mcp-Session-Id");
    r.protocol_version = e.request().Header("MCP-Protocol-Version");
    r.authorization = e.request().Header("Authorization");
    for (const auto& f : e.request().headers().fields()) r.headers.push_back(f);
    r.body = body;
    std::lock_guard<std::mutex> g(s->mu);
    s->requests.push_back(std::move(r));
  };
  // The common checks; false when the reply was written.
  auto admit = [s](http::Event& e, const std::string& method) {
    // The order decides which refusal wins: a wrong Authorization value gives 401 even when a
    // failure status is set, and both come before the session check.
    std::lock_guard<std::mutex> g(s->mu);
    if (!s->required_authorization.empty() &&
        e.request().Header("Authorization") != s->required_authorization) {
      (void)e.JSON(401, {{"error", "unauthorized"}});
      return false;
    }
    if (s->fail_status != 0) {
      (void)e.JSON(s->fail_status, {{"error", "injected failure"}});
      return false;
    }
    // initialize is exempt because it is the request that creates the session.
    if (!s->stateless && method != "initialize") {
      std::string sid = e.request().Header("Mcp-Session-Id");
      if (sid.empty()) {
        (void)e.JSON(400, {{"error", "missing session"}});
        return false;
      }
      // A separate status from the missing id above: this id was sent but is not known, as after
      // ExpireSessions or a DELETE.
      if (!s->sessions.contains(sid)) {
        (void)e.JSON(404, {{"error", "unknown session"}});
        return false;
      }
    }
    return true;
  };

  server_->router.POST("/mcp", [s, record, admit](http::Event& e) -> base::Status {
    auto parsed = base::ParseJson(e.request().body());
    json msg = parsed ? *parsed : json();
    // Recorded before any check, so refused and unparsable bodies appear in Requests() too; the
    // latter are stored as null.
    record(e, msg);
    if (!msg.is_object()) return e.JSON(400, {{"error", "not a JSON-RPC message"}});
    const std::string method = msg.value("method", "");
    // Answers are taken before admit, so the authorization, failure and session settings do not
    // apply to them.
    if (!msg.contains("method")) {  // the client's answer to our ping
      std::string next_ping;
      {
        std::lock_guard<std::mutex> g(s->mu);
        // Only an answer with a result and a string id counts as answered; an error answer still
        // counts towards the storm below.
        if (msg.contains("result") && msg["id"].is_string())
          s->answered.insert(msg["id"].get<std::string>());
        if (s->mode == MCPReplyMode::kPingStorm) {
          ++s->storm_answers;
          s->last_storm_answer = std::chrono::steady_clock::now();
          // At the limit next_ping stays empty, and the answer gets a plain 202, which breaks the
          // chain.
          if (s->storm_pings < kStormLimit) next_ping = "storm-" + std::to_string(++s->storm_pings);
        }
        s->cv.notify_all();
      }
      if (next_ping.empty()) return e.NoContent(202);
      // Against the protocol: the answer's reply is a stream with a request of its own.
      e.response().headers().Set("Content-Type", "text/event-stream");
      auto stream = e.OpenStream(200);
      if (!stream) return base::Fail(stream.error());
      (void)(*stream)->Write(Event({{"jsonrpc", "2.0"}, {"id", next_ping}, {"method", "ping"}}));
      (*stream)->Close();
      return base::Ok();
    }
    if (!admit(e, method)) return base::Ok();
    if (!msg.contains("id")) return e.NoContent(202);  // a notification

    std::string new_session;
    MCPReplyMode mode;
    {
      std::lock_guard<std::mutex> g(s->mu);
      // Read once, so a SetMode during the request does not change its form halfway.
      mode = s->mode;
    }
    if (mode == MCPReplyMode::kJson) {
      json reply = Handle(*s, e.context(), msg, &new_session);
      if (!new_session.empty()) e.response().headers().Set("Mcp-Session-Id", new_session);
      return e.JSON(200, reply);
    }
    std::string ping_id;
    if (mode == MCPReplyMode::kPingFirst) {
      std::lock_guard<std::mutex> g(s->mu);
      // A fresh id per request keeps an answer to one ping from releasing another request.
      ping_id = "srv-ping-" + std::to_string(++s->next_ping);
    }
    // Runs before the stream opens because the session id must go into the response headers. Any
    // configured delay therefore holds back the whole response, first events included.
    json reply = Handle(*s, e.context(), msg, &new_session);
    if (!new_session.empty()) e.response().headers().Set("Mcp-Session-Id", new_session);
    e.response().headers().Set("Content-Type", "text/event-stream");
    e.response().headers().Set("Cache-Control", "no-cache");
    auto stream = e.OpenStream(200);
    if (!stream) return base::Fail(stream.error());
    std::shared_ptr<http::Stream> out = *stream;
    if (mode == MCPReplyMode::kPriming) (void)out->Write("id: prime-1\ndata: \n\n");
    if (mode == MCPReplyMode::kPingStorm) {
      std::string first;
      {
        std::lock_guard<std::mutex> g(s->mu);
        first = "storm-" + std::to_string(++s->storm_pings);
        // Starts the half-second silence timer now; an older value could end the loop below before
        // the client had a chance to answer.
        s->last_storm_answer = std::chrono::steady_clock::now();
      }
      (void)out->Write(Event({{"jsonrpc", "2.0"}, {"id", first}, {"method", "ping"}}));
      // Taken only after the write, and released during each wait, so the POSTs carrying the
      // answers can update the counters.
      std::unique_lock<std::mutex> lock(s->mu);
      while (s->storm_pings < kStormLimit &&
             std::chrono::steady_clock::now() - s->last_storm_answer <
                 std::chrono::milliseconds(500)) {
        // Silence sends no notification, so the loop wakes at least about every 50 ms to check the
        // time. If the last answer came at 1000 ms, it ends between 1500 and roughly 1550 ms.
        s->cv.wait_for(lock, std::chrono::milliseconds(50));
      }
    }
    if (mode == MCPReplyMode::kPingFirst) {
      (void)out->Write(Event({{"jsonrpc", "2.0"}, {"id", ping_id}, {"method", "ping"}}));
      // A notification the client must ignore, then the wait for the answer.
      (void)out->Write(Event({{"jsonrpc", "2.0"},
                              {"method", "notifications/message"},
                              {"params", {{"level", "info"}, {"data", "working"}}}}));
      std::unique_lock<std::mutex> lock(s->mu);
      // The predicate also catches an answer that arrived before the wait began. After 5 seconds
      // without one the reply is sent anyway; AnsweredPings() shows the difference.
      s->cv.wait_for(lock, std::chrono::seconds(5), [&] { return s->answered.contains(ping_id); });
    }
    (void)out->Write(Event(reply, "ev-2"));
    out->Close();
    return base::Ok();
  });
  // These fetches are not recorded, so they do not show up in Requests() or the counts.
  auto resource = [s](http::Event& e) -> base::Status {
    std::lock_guard<std::mutex> g(s->mu);
    if (s->resource_metadata.is_null()) return e.JSON(404, {{"error", "not found"}});
    return e.JSON(200, s->resource_metadata);
  };
  server_->router.GET("/.well-known/oauth-protected-resource", resource);
  server_->router.GET("/.well-known/oauth-protected-resource/mcp", resource);
  server_->router.DELETE("/mcp", [s, record](http::Event& e) -> base::Status {
    record(e, json());
    // A unique_lock, because the wait must release mu for HoldDeletes and WaitingDeletes to get
    // in. A DELETE that is not held keeps the lock throughout and so is never seen as waiting.
    std::unique_lock<std::mutex> g(s->mu);
    ++s->waiting_deletes;
    s->cv.wait_for(g, std::chrono::seconds(20), [&] { return !s->hold_deletes; });
    --s->waiting_deletes;
    // Reached after a timeout as well, so a held DELETE still ends its session. An unknown id is
    // ignored.
    s->sessions.erase(e.request().Header("Mcp-Session-Id"));
    return e.NoContent(200);
  });
  // Offers no stream on GET, but records the attempt so that CountHttp can see it.
  server_->router.GET("/mcp", [record](http::Event& e) -> base::Status {
    record(e, json());
    return e.NoContent(405);
  });
  // Created last, once all routes are registered.
  server_->server = std::make_unique<http::TestServer>(server_->router);
}

MCPFake::~MCPFake() {
  // Stops the server while the router and the state still exist.
  if (server_ && server_->server) server_->server->Stop(std::chrono::seconds(1));
}

std::string MCPFake::url() const { return server_->server->url() + "/mcp"; }

void MCPFake::SetTools(std::vector<MCPFakeTool> tools) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->tools = std::move(tools);
}
void MCPFake::SetMode(MCPReplyMode mode) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->mode = mode;
}
void MCPFake::SetStateless(bool stateless) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->stateless = stateless;
}
void MCPFake::SetPageSize(size_t n) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->page_size = n;
}
void MCPFake::SetRepeatCursor(bool repeat) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->repeat_cursor = repeat;
}
void MCPFake::RequireAuthorization(std::string value) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->required_authorization = std::move(value);
}
void MCPFake::SetFailStatus(int status) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->fail_status = status;
}
void MCPFake::SetCallDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->call_delay = delay;
}
void MCPFake::SetInitializeDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->init_delay = delay;
}
void MCPFake::SetProtectedResourceMetadata(nlohmann::json metadata) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->resource_metadata = std::move(metadata);
}
void MCPFake::ExpireSessions() {
  std::lock_guard<std::mutex> g(state_->mu);
  // The id counter is left alone, so a forgotten id is never handed out again.
  state_->sessions.clear();
}
void MCPFake::HoldDeletes(bool hold) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->hold_deletes = hold;
  // Wakes every waiting DELETE; each rechecks the flag, so a call with true releases none.
  state_->cv.notify_all();
}
size_t MCPFake::WaitingDeletes() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->waiting_deletes;
}
size_t MCPFake::StormAnswers() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->storm_answers;
}
std::vector<MCPFakeRequest> MCPFake::Requests() const {
  std::lock_guard<std::mutex> g(state_->mu);
  // Returns a copy, so a test can inspect it while further requests arrive.
  return state_->requests;
}
// Counts refused attempts too. An empty name matches the client's ping answers and the GET and
// DELETE requests, whose recorded method is "".
size_t MCPFake::Count(const std::string& rpc_method) const {
  std::lock_guard<std::mutex> g(state_->mu);
  return static_cast<size_t>(
      std::count_if(state_->requests.begin(), state_->requests.end(),
                    [&](const auto& r) { return r.rpc_method == rpc_method; }));
}
size_t MCPFake::CountHttp(const std::string& http_method) const {
  std::lock_guard<std::mutex> g(state_->mu);
  return static_cast<size_t>(
      std::count_if(state_->requests.begin(), state_->requests.end(),
                    [&](const auto& r) { return r.http_method == http_method; }));
}
size_t MCPFake::AnsweredPings() const {
  std::lock_guard<std::mutex> g(state_->mu);
  // A set of ids, so answering the same ping twice counts once. Storm pings answered with a result
  // land in it as well.
  return state_->answered.size();
}

}  // namespace tallowfen::fakes
