// Our MCP client: JSON-RPC 2.0 over the streamable HTTP transport.
//
// Every request is one POST to the server's endpoint that accepts a JSON reply or a stream of
// server-sent events. The client keeps the session id the server hands out at initialisation
// ("Mcp-Session-Id") and sends it with the negotiated protocol version ("MCP-Protocol-Version")
// on every later request; a server that answers 404 to a request of a known session has
// forgotten it, and the client initialises again once and repeats the request. Requests and
// pings the server sends inside an event stream are answered with POSTs of their own. A stream
// that ends before the reply, after events with ids, is resumed with GET and "Last-Event-ID".
// Close ends the session with DELETE.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "framework/httpclient/httpclient.h"

namespace tallowfen::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-11-25";
inline constexpr std::string_view kClientName = "tallowfen-mcp-client";
inline constexpr std::string_view kClientVersion = "0.1.0";

inline constexpr std::string_view kSessionIdHeader = "Mcp-Session-Id";
inline constexpr std::string_view kProtocolVersionHeader = "MCP-Protocol-Version";

// No usable token is stored for an OAuth server (it was never connected, or it expired without
// a way to refresh it).
const base::Error& ErrNoValidToken();  // "no valid token available"
// The server refused the credentials (HTTP 401) and no fresh token could be had.
const base::Error& ErrAuthorizationRequired();  // "authorization required"
// The client was closed; calls in flight end with it.
const base::Error& ErrClientClosed();  // "mcp client closed"

// True when `err` is, or wraps, one of the two authentication errors above.
bool IsAuthFailure(const base::Error& err);

// A JSON-RPC error answered by the server; the payload of the error value.
struct RpcError {
  int64_t code = 0;
  std::string message;
  nlohmann::json data;
};

// Supplies the bearer token of an OAuth server. Implementations are thread-safe.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The access token to send (ErrNoValidToken when there is none).
  virtual base::Result<std::string> AccessToken(const base::Context& ctx) = 0;
  // After the server refused `rejected`: a token to try once more, or ErrAuthorizationRequired.
  virtual base::Result<std::string> Renew(const base::Context& ctx, std::string_view rejected) = 0;
};

// One tool as the server lists it.
struct RemoteTool {
  std::string name;
  std::string title;  // the top-level title
  std::string description;
  nlohmann::json annotations;    // object or null
  nlohmann::json input_schema;   // object or null
  nlohmann::json output_schema;  // object or null
};

struct ContentItem {
  std::string type;  // "text", "image", "audio", "resource", "resource_link", ...
  std::string text;  // for "text"
  nlohmann::json raw;
};

struct CallToolResult {
  std::vector<ContentItem> content;
  bool has_structured_content = false;
  nlohmann::json structured_content;
  bool is_error = false;
};

struct TransportOptions {
  std::string url;
  // Sent with every request (already checked and normalised by the caller; protocol headers
  // are skipped here all the same).
  std::vector<std::pair<std::string, std::string>> headers;
  // For OAuth servers: the bearer token comes from here and the fixed headers are not sent.
  std::shared_ptr<TokenSource> tokens;
  // Limit of each HTTP exchange (a streamed reply included).
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  size_t max_response_bytes = 16u << 20;
  // Resumptions of one reply stream that ended early.
  int max_resumptions = 3;
  // Shared HTTP client (a default one when null).
  std::shared_ptr<const framework::httpclient::Client> http;
};

struct ListToolsLimits {
  int max_pages = 100;
  size_t max_tools = 2000;
};

// Thread-safe: any number of calls may run at once on one client; Close ends them.
class Client {
 public:
  explicit Client(TransportOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // initialize (protocol version kProtocolVersion, our name and version, no capabilities),
  // then the "notifications/initialized" notification.
  base::Status Initialize(const base::Context& ctx);
  // Every page of tools/list, following nextCursor; stops at a repeated cursor, after
  // `limits.max_pages` pages or once `limits.max_tools` tools were read (a warning is logged).
  base::Result<std::vector<RemoteTool>> ListTools(const base::Context& ctx,
                                                  ListToolsLimits limits = {});
  // tools/call; `arguments` is sent as given (null as {}).
  base::Result<CallToolResult> CallTool(const base::Context& ctx, std::string_view name,
                                        const nlohmann::json& arguments);
  base::Status Ping(const base::Context& ctx);
  // Ends the session (DELETE when the server gave a session id) and every call in flight.
  // Idempotent.
  base::Status Close(const base::Context& ctx);

  bool Closed() const { return closed_.load(); }
  std::string SessionId() const;
  std::string NegotiatedProtocolVersion() const;
  nlohmann::json ServerInfo() const;

 private:
  struct Exchange;

  base::Result<nlohmann::json> Request(const base::Context& ctx, std::string_view method,
                                       nlohmann::json params);
  base::Status Notify(const base::Context& ctx, std::string_view method, nlohmann::json params);
  // One POST of `message`; the reply to `id` (or null for a notification).
  base::Result<nlohmann::json> Post(const base::Context& ctx, const nlohmann::json& message,
                                    const nlohmann::json* id, Exchange& state);
  base::Status DoInitialize(const base::Context& ctx);
  base::Status Reinitialize(const base::Context& ctx, const std::string& failed_session);
  // Answers a request the server sent inside a reply stream of `ex`: a ping with an empty
  // result, anything else with "Method not found". Requests that arrive in the replies to these
  // answers are answered one after another, at most 256 for one call of ours, never by recursion.
  void AnswerServerMessage(const base::Context& ctx, const nlohmann::json& message, Exchange& ex);
  framework::httpclient::Headers BaseHeaders(bool with_session) const;
  // A context ended by `ctx` and by Close.
  std::pair<base::Context, base::CancelFunc> CallContext(const base::Context& ctx) const;

  TransportOptions options_;
  std::shared_ptr<const framework::httpclient::Client> http_;
  base::Context closed_ctx_;
  base::CancelFunc close_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> next_id_{1};

  mutable std::mutex mu_;  // guards the three below
  std::string session_id_;
  std::string protocol_version_;
  nlohmann::json server_info_;
  std::mutex init_mu_;  // one (re)initialisation at a time
};

}  // namespace tallowfen::mcp
