/*
 * Talks JSON-RPC to one MCP server over HTTP POST and accepts plain JSON or an event stream as the
 * reply. Initialize, ListTools, CallTool and Ping all go through Request, which has Post do the
 * exchange and then reads the Exchange to decide whether a new session or a renewed token
 * justifies another attempt. mu_ guards the session id, protocol version and server info; init_mu_
 * lets one handshake run at a time and is taken before mu_. Close cancels the requests still
 * running and makes later ones fail.
 */
#include "mcp/client.h"

#include <array>
#include <deque>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "framework/httpclient/describe.h"
#include "log/log.h"
#include "mcp/headers.h"
#include "mcp/reply.h"

namespace tallowfen::mcp {

namespace httpclient = framework::httpclient;
using nlohmann::json;

const base::Error& ErrNoValidToken() {
  static const base::Error e("no valid token available");
  return e;
}
const base::Error& ErrAuthorizationRequired() {
  static const base::Error e("authorization required");
  return e;
}
const base::Error& ErrClientClosed() {
  static const base::Error e("mcp client closed");
  return e;
}

// Post gives its 401 error ErrAuthorizationRequired as the cause, which is how a failed call is
// recognised here after its text has been extended.
bool IsAuthFailure(const base::Error& err) {
  return base::Is(err, ErrNoValidToken()) || base::Is(err, ErrAuthorizationRequired());
}

namespace {

// Requests a server may send inside the reply of one of ours (pings, refused methods); the rest
// are left unanswered, so that a server cannot keep the client posting for ever.
constexpr int kMaxServerRequestsPerCall = 256;

// DoInitialize accepts any of these from the server, even one other than the version it asked for.
constexpr std::array<std::string_view, 4> kSupportedVersions = {"2025-11-25", "2025-06-18",
                                                                "2025-03-26", "2024-11-05"};

// Media types ignore case and may carry parameters, so "Text/Event-Stream; charset=utf-8" has to
// match as well.
bool StartsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         base::AsciiLower(text.substr(0, prefix.size())) == base::AsciiLower(prefix);
}

std::string StringOr(const json& object, std::string_view key) {
  return base::StringFieldOr(object, key, "");
}

// A field of the wrong type is treated like a missing one. For a tool's input schema the resulting
// null later becomes {} in DescribeTool.
json ObjectOrNull(const json& object, std::string_view key) {
  const json* v = base::FindField(object, key);
  return v && v->is_object() ? *v : json();
}

RemoteTool ParseTool(const json& t) {
  RemoteTool out;
  out.name = StringOr(t, "name");
  out.title = StringOr(t, "title");
  out.description = StringOr(t, "description");
  out.annotations = ObjectOrNull(t, "annotations");
  out.input_schema = ObjectOrNull(t, "inputSchema");
  out.output_schema = ObjectOrNull(t, "outputSchema");
  return out;
}

// Lenient towards the server: items that are not objects are skipped, a null "structuredContent"
// counts as absent, and a missing "isError" means success. The whole item is kept in raw, so
// content other than text is not lost.
CallToolResult ParseCallResult(const json& r) {
  CallToolResult out;
  if (const json* content = base::FindField(r, "content"); content && content->is_array()) {
    for (const json& item : *content) {
      if (!item.is_object()) continue;
      ContentItem c;
      c.type = StringOr(item, "type");
      if (c.type == "text") c.text = StringOr(item, "text");
      c.raw = item;
      out.content.push_back(std::move(c));
    }
  }
  if (const json* sc = base::FindField(r, "structuredContent"); sc && !sc->is_null()) {
    out.has_structured_content = true;
    out.structured_content = *sc;
  }
  out.is_error = base::BoolField(r, "isError").value_or(false);
  return out;
}

// A call's context: ended by the caller's context and by the client's Close.
struct CallScope {
  base::Context ctx;
  base::CancelFunc cancel;
  base::CancelRegistration reg;
  // Runs on every way out of Request. The registration on the client's context goes first, so that
  // it does not outlast the call, and the derived context is then cancelled.
  ~CallScope() {
    reg.Reset();
    if (cancel) cancel();
  }
};

}  // namespace

// What one HTTP exchange of a request learnt besides its reply.
struct Client::Exchange {
  // Handed to Renew after a 401, so the token source is told which token was refused.
  std::string token;         // the bearer token sent, if any
  // Reinitialize compares this with the current session id to see whether another call has already
  // replaced the session.
  std::string session_sent;  // the session id sent, if any
  std::string session_reply;
  std::string session_override;  // for answers to server requests
  // This flag and the next tell Request why Post failed; they select between renewing the token
  // and starting a new session.
  bool unauthorized = false;
  bool session_gone = false;
  // Set while an answer to a server request is posted: requests in that POST's reply (which a
  // server should not send) wait here instead of being answered from inside the reply.
  std::deque<json>* deferred = nullptr;
  // Server requests answered so far for the request this exchange serves (shared by its answers).
  int* answered = nullptr;
};

Client::Client(TransportOptions options) : options_(std::move(options)) {
  http_ = options_.http ? options_.http : std::make_shared<const httpclient::Client>();
  // Stands for the client's lifetime: Request hooks its own cancel function onto this context, so
  // one call of close_ in Close ends all requests in progress.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  closed_ctx_ = ctx;
  close_ = cancel;
}

// Best effort: ending the session on the server is a courtesy; it times out there anyway.
Client::~Client() { (void)Close(base::Context::Background()); }

std::string Client::SessionId() const {
  std::lock_guard<std::mutex> g(mu_);
  return session_id_;
}
std::string Client::NegotiatedProtocolVersion() const {
  std::lock_guard<std::mutex> g(mu_);
  return protocol_version_;
}
json Client::ServerInfo() const {
  std::lock_guard<std::mutex> g(mu_);
  return server_info_;
}

// The configured headers are used only when there is no token source, and names that belong to the
// protocol are dropped from them. Content-Type and Accept are set afterwards. Session and version
// headers appear only once a handshake has stored their values.
httpclient::Headers Client::BaseHeaders(bool with_session) const {
  httpclient::Headers h;
  if (!options_.tokens) {
    for (const auto& [name, value] : options_.headers) {
      if (IsProtocolHeader(name)) continue;
      h.Set(name, value);
    }
  }
  h.Set("Content-Type", "application/json");
  h.Set("Accept", "application/json, text/event-stream");
  if (with_session) {
    std::lock_guard<std::mutex> g(mu_);
    if (!session_id_.empty()) h.Set(std::string(kSessionIdHeader), session_id_);
    if (!protocol_version_.empty()) h.Set(std::string(kProtocolVersionHeader), protocol_version_);
  }
  return h;
}

// Sends one message and returns the outcome of the reply that matches id. With a null id any 2xx
// status is enough and the result is null JSON. Facts needed for a retry are left in ex even when
// the return value is an error.
base::Result<json> Client::Post(const base::Context& ctx, const json& message, const json* id,
                                Exchange& ex) {
  const std::string method = base::StringFieldOr(message, "method", "");
  // An initialize message opens a new session, so it must not carry the headers of an old one.
  const bool initialize = method == "initialize";
  httpclient::Request req;
  req.method = "POST";
  req.url = options_.url;
  req.headers = BaseHeaders(!initialize);
  // An answer sent while the initialize reply streams: the session is only in its headers.
  if (!ex.session_override.empty() && !req.headers.Has(kSessionIdHeader))
    req.headers.Set(std::string(kSessionIdHeader), ex.session_override);
  req.body = base::DumpJson(message);
  req.timeout = options_.timeout;
  // Read back from the request itself, because another thread may change session_id_ while this
  // exchange is running.
  ex.session_sent = req.headers.Get(kSessionIdHeader).value_or("");
  if (options_.tokens) {
    auto token = options_.tokens->AccessToken(ctx);
    if (!token) return base::Fail(base::Wrap(fmt::format("mcp: {}", method), token.error()));
    ex.token = *token;
    req.headers.Set("Authorization", "Bearer " + *token);
  }

  int status = 0;
  bool sse = false;
  // The callback answers the server's own requests while the reply is still being read, so it can
  // run before Post knows the outcome of its own message.
  ReplyReader reader(id, options_.max_response_bytes,
                     [&](const json& msg) { AnswerServerMessage(ctx, msg, ex); });

  // Runs before the body arrives. The session id is stored here so that answers sent during the
  // stream can use it, and event parsing is switched on only for a 200 event stream. The
  // resumption loop uses the same callback.
  auto on_head = [&](const httpclient::Response& head) {
    status = head.status;
    std::string type = head.headers.Get("Content-Type").value_or("");
    sse = StartsWithFold(type, "text/event-stream");
    if (auto sid = head.headers.Get(kSessionIdHeader)) ex.session_reply = *sid;
    reader.Begin(status == 200 && sse);
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) { return reader.Feed(chunk); };
  auto st = http_->DoStream(ctx, req, on_head, on_chunk);
  if (!st) return base::Fail(base::Wrap(fmt::format("mcp: {}", method), st.error()));
  if (reader.too_large())
    return base::Fail(
        base::Wrap(fmt::format("mcp: {}", method), httpclient::ErrResponseTooLarge()));

  if (status == 401) {
    ex.unauthorized = true;
    return base::Fail(base::Error::WithPayload(
        fmt::format("mcp: {}: {}", method, ErrAuthorizationRequired().Text()),
        httpclient::StatusFailure{401}, ErrAuthorizationRequired()));
  }
  // A 404 means an expired session only if a session id was sent. An initialize request to a wrong
  // address gets a 404 too, and that falls through to the general status error below.
  if (status == 404 && !ex.session_sent.empty()) {
    ex.session_gone = true;
    return base::Fail(fmt::format("mcp: {}: session not found (HTTP 404)", method));
  }
  if (status < 200 || status > 299) {
    return base::Fail(
        base::Error::WithPayload(fmt::format("mcp: {}: unexpected HTTP status {}", method, status),
                                 httpclient::StatusFailure{status}));
  }
  if (!id) return json();  // a notification or a reply: 202 without body

  if (!sse) {
    if (auto decoded = reader.DecodeBody(); !decoded)
      return base::Fail(base::Wrap(fmt::format("mcp: {}: invalid reply", method), decoded.error()));
  } else if (!reader.reply()) {
    reader.FinishEvents();
    // The stream ended before the reply: resume it from the last event the server numbered.
    for (int attempt = 0;
         !reader.reply() && !reader.last_event_id().empty() && attempt < options_.max_resumptions;
         ++attempt) {
      if (ctx.Done()) break;
      httpclient::Request get;
      get.method = "GET";
      get.url = options_.url;
      get.headers = BaseHeaders(true);
      get.headers.Remove("Content-Type");
      get.headers.Set("Accept", "text/event-stream");
      get.headers.Set("Last-Event-ID", reader.last_event_id());
      // The resumption reuses the token that the POST was accepted with and does not ask the
      // source again.
      if (!ex.token.empty()) get.headers.Set("Authorization", "Bearer " + ex.token);
      get.timeout = options_.timeout;
      // Cleared so that the 200 of the previous response cannot be taken for the status of this
      // one.
      status = 0;
      const std::string before = reader.last_event_id();
      auto resumed = http_->DoStream(ctx, get, on_head, on_chunk);
      if (!resumed)
        return base::Fail(base::Wrap(fmt::format("mcp: {}: resume", method), resumed.error()));
      if (status != 200 || !sse) break;
      // If the last id was "7" and is still "7" afterwards, further attempts would ask for the
      // same events, so the loop ends before max_resumptions is used up.
      if (!reader.reply() && reader.last_event_id() == before) break;  // nothing new came
    }
  }
  if (!reader.reply()) return base::Fail(fmt::format("mcp: {}: no reply from the server", method));
  return ReplyOutcome(method, *reader.reply());
}

// Answers a request that the server placed inside a reply, and then those found in the replies to
// these answers. Each answer is posted with deferred pointing at this queue, so the nested call
// only appends and returns. The loop then takes the next entry, which keeps the recursion at a
// fixed depth however many requests the server chains.
void Client::AnswerServerMessage(const base::Context& ctx, const json& message, Exchange& ex) {
  if (!message.contains("id")) return;  // a notification: nothing to answer
  if (ex.deferred) {
    // Inside the reply to one of our answers: queued for the loop below, never answered from
    // here (each answer's reply could hold the next request).
    if (ex.deferred->size() < static_cast<size_t>(kMaxServerRequestsPerCall))
      ex.deferred->push_back(message);
    return;
  }
  int local_count = 0;
  int& answered = ex.answered ? *ex.answered : local_count;
  const std::string session = ex.session_reply;
  std::deque<json> queue = {message};
  while (!queue.empty()) {
    json next = std::move(queue.front());
    queue.pop_front();
    // The counter stops one past the limit: at 256 the warning is written and the count becomes
    // 257, so later messages return here silently.
    if (answered >= kMaxServerRequestsPerCall) {
      if (answered == kMaxServerRequestsPerCall) {
        ++answered;  // logged once per call
        log::Warn()
            .Int("answered", kMaxServerRequestsPerCall)
            .Msg("MCP server sent too many requests inside one reply; the rest are not answered");
      }
      return;
    }
    ++answered;
    const std::string method = base::StringFieldOr(next, "method", "");
    // The id is copied as it came, since JSON-RPC allows both strings and numbers.
    json answer = {{"jsonrpc", "2.0"}, {"id", next["id"]}};
    if (method == "ping") {
      answer["result"] = json::object();
    } else {
      answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    Exchange inner;
    // During initialize the client has not stored the new session id yet, so the answer gets it
    // from the reply's headers.
    inner.session_override = session;
    inner.deferred = &queue;
    // A failed answer is only logged; the request whose reply is being read goes on.
    if (auto st = Post(ctx, answer, nullptr, inner); !st)
      log::Debug().Str("method", method).Err(st.error()).Msg("Failed to answer MCP server request");
  }
}

// Sends the message up to three times: once normally, once more after a new session and once more
// after a renewed token. Each flag allows its remedy a single time, so a server that keeps
// answering 404 or 401 cannot hold the loop. An example is 404, new handshake, 401, renewed token,
// reply.
base::Result<json> Client::Request(const base::Context& ctx, std::string_view method, json params) {
  if (closed_.load())
    return base::Fail(base::Wrap(fmt::format("mcp: {}", method), ErrClientClosed()));
  CallScope scope;
  auto [cctx, cancel] = base::WithCancel(ctx);
  scope.ctx = cctx;
  scope.cancel = cancel;
  scope.reg = closed_ctx_.OnCancel(cancel);
  // Created once, before the loop, so each attempt carries the same id and Post looks for the same
  // one in the reply.
  const json id = next_id_.fetch_add(1);
  json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::string(method)}};
  if (!params.is_null()) message["params"] = std::move(params);

  bool reinitialised = false, renewed = false;
  int answered = 0;  // server requests answered during this call, over every attempt
  while (true) {
    Exchange ex;
    ex.answered = &answered;
    auto r = Post(scope.ctx, message, &id, ex);
    // Stored only when the handshake request succeeded. A server that issues no session id leaves
    // it empty, and later requests then carry no session header.
    if (method == "initialize" && r) {
      std::lock_guard<std::mutex> g(mu_);
      session_id_ = ex.session_reply;
    }
    if (r) return r;
    // Close cancels the context, which makes Post fail with some transport error; this check
    // reports the closed client instead.
    if (closed_.load())
      return base::Fail(base::Wrap(fmt::format("mcp: {}", method), ErrClientClosed()));
    // The test for initialize matters because that request runs with init_mu_ held, and
    // Reinitialize would try to lock the same mutex again.
    if (ex.session_gone && method != "initialize" && !reinitialised) {
      reinitialised = true;
      log::Debug()
          .Str("method", std::string(method))
          .Msg("MCP session expired; initialising again");
      if (auto st = Reinitialize(scope.ctx, ex.session_sent); !st) return base::Fail(st.error());
      continue;
    }
    // Renewal needs a token that was really sent. Without a token source, or on a second 401, the
    // authorization error goes back to the caller.
    if (ex.unauthorized && options_.tokens && !renewed && !ex.token.empty()) {
      renewed = true;
      auto fresh = options_.tokens->Renew(scope.ctx, ex.token);
      if (!fresh) return base::Fail(base::Wrap(fmt::format("mcp: {}", method), fresh.error()));
      continue;
    }
    return r;
  }
}

// Makes a single attempt, with neither a new session nor a renewed token. DoInitialize calls it
// while holding init_mu_, so it must not start a handshake of its own.
base::Status Client::Notify(const base::Context& ctx, std::string_view method, json params) {
  json message = {{"jsonrpc", "2.0"}, {"method", std::string(method)}};
  if (!params.is_null()) message["params"] = std::move(params);
  Exchange ex;
  int answered = 0;
  ex.answered = &answered;
  auto r = Post(ctx, message, nullptr, ex);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// The caller must hold init_mu_ but not mu_, which Request and BaseHeaders lock themselves. The
// version is stored before the notification goes out, so that message already carries the session
// and version headers.
base::Status Client::DoInitialize(const base::Context& ctx) {
  json params = {{"protocolVersion", std::string(kProtocolVersion)},
                 {"capabilities", json::object()},
                 {"clientInfo",
                  {{"name", std::string(kClientName)}, {"version", std::string(kClientVersion)}}}};
  auto result = Request(ctx, "initialize", std::move(params));
  if (!result) return base::Fail(result.error());
  std::string version = StringOr(*result, "protocolVersion");
  if (std::find(kSupportedVersions.begin(), kSupportedVersions.end(), version) ==
      kSupportedVersions.end()) {
    return base::Fail(
        fmt::format("mcp: initialize: unsupported protocol version {}", base::Quote(version)));
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    protocol_version_ = version;
    server_info_ = ObjectOrNull(*result, "serverInfo");
  }
  return Notify(ctx, "notifications/initialized", json());
}

base::Status Client::Initialize(const base::Context& ctx) {
  std::lock_guard<std::mutex> g(init_mu_);
  return DoInitialize(ctx);
}

// If two calls fail on session "A", the first to get the lock clears the id and obtains "B". The
// second then finds "B" instead of "A", returns at once, and its Request resends under the new
// session.
base::Status Client::Reinitialize(const base::Context& ctx, const std::string& failed_session) {
  std::lock_guard<std::mutex> g(init_mu_);
  {
    std::lock_guard<std::mutex> s(mu_);
    if (session_id_ != failed_session) return base::Ok();  // another call did it already
    session_id_.clear();
  }
  return DoInitialize(ctx);
}

// Reaching a limit or a repeated cursor returns the tools read so far, whereas a failed page
// request drops them and returns the error.
base::Result<std::vector<RemoteTool>> Client::ListTools(const base::Context& ctx,
                                                        ListToolsLimits limits) {
  std::vector<RemoteTool> tools;
  std::vector<std::string> seen;
  std::string cursor;
  // Checked before the request, so a limit of 3 pages sends at most three list requests.
  for (int page = 0;; ++page) {
    if (page >= limits.max_pages) {
      log::Warn().Int("pages", page).Msg("MCP tool list has too many pages; using what was read");
      break;
    }
    json params = json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    auto result = Request(ctx, "tools/list", std::move(params));
    if (!result) return base::Fail(result.error());
    if (const json* list = base::FindField(*result, "tools"); list && list->is_array()) {
      for (const json& t : *list) {
        if (tools.size() >= limits.max_tools) break;
        if (t.is_object()) tools.push_back(ParseTool(t));
      }
    }
    // The break above only leaves the loop over one page; this one stops the paging.
    if (tools.size() >= limits.max_tools) {
      log::Warn()
          .Uint64("max_tools", limits.max_tools)
          .Msg("MCP tool list is longer than the limit; the rest is left out");
      break;
    }
    cursor = StringOr(*result, "nextCursor");
    if (cursor.empty()) break;
    // Compared with every cursor seen so far, so a cycle such as a, b, a is caught too, not just
    // an immediate repeat.
    if (std::find(seen.begin(), seen.end(), cursor) != seen.end()) {
      log::Warn().Msg("MCP tool list repeated a cursor; stopping");
      break;
    }
    seen.push_back(cursor);
  }
  return tools;
}

// Null arguments are sent as {}. An error reported by the tool itself still gives a successful
// Result with is_error set, so callers have to check both.
base::Result<CallToolResult> Client::CallTool(const base::Context& ctx, std::string_view name,
                                              const json& arguments) {
  json params = {{"name", std::string(name)},
                 {"arguments", arguments.is_null() ? json::object() : arguments}};
  auto result = Request(ctx, "tools/call", std::move(params));
  if (!result) return base::Fail(result.error());
  return ParseCallResult(*result);
}

// The reply's content is ignored. Since it goes through Request, a ping can also lead to a new
// session or a renewed token.
base::Status Client::Ping(const base::Context& ctx) {
  auto result = Request(ctx, "ping", json());
  if (!result) return base::Fail(result.error());
  return base::Ok();
}

// The atomic exchange lets only the first call do the work, so the destructor does nothing after
// an explicit Close.
base::Status Client::Close(const base::Context& ctx) {
  if (closed_.exchange(true)) return base::Ok();
  close_();
  std::string sid = SessionId();
  if (sid.empty()) return base::Ok();
  // Sent directly, because Request refuses all work once closed_ is set.
  httpclient::Request req;
  req.method = "DELETE";
  req.url = options_.url;
  req.headers = BaseHeaders(true);
  req.headers.Remove("Content-Type");
  // The destructor waits for this request as well, so it has its own short limit in place of
  // options_.timeout.
  req.timeout = std::chrono::seconds(5);
  if (options_.tokens) {
    // If no token can be had, the DELETE still goes out, without the Authorization header.
    if (auto token = options_.tokens->AccessToken(ctx))
      req.headers.Set("Authorization", "Bearer " + *token);
  }
  auto reply = http_->Do(ctx, req);
  if (!reply) return base::Fail(base::Wrap("mcp: end session", reply.error()));
  return base::Ok();  // 405: the server does not end sessions on request
}

}  // namespace tallowfen::mcp
