// A fake MCP server on 127.0.0.1 (port chosen by the system), speaking JSON-RPC over the
// streamable HTTP transport at "/mcp": initialize (with or without a session), tools/list in
// pages, tools/call and ping. Replies come as JSON or as an event stream, optionally after a
// priming event or after a ping that the client must answer first. It can require a header
// value, fail every request with a status, answer slowly, forget its sessions, and it records
// what it received.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallowfen::fakes {

enum class MCPReplyMode {
  kJson,       // application/json
  kSse,        // text/event-stream with the reply
  kPriming,    // an event with an id and empty data first
  kPingFirst,  // a ping request first; the reply follows once the client answered it
  // A hostile server: a ping first, and every answer to one of its pings is itself answered
  // with an event stream holding the next ping (up to 5000); the reply follows once the client
  // stops answering for half a second.
  kPingStorm,
};

struct MCPFakeTool {
  std::string name;
  std::string description;
  nlohmann::json input_schema = {{"type", "object"}};
  nlohmann::json annotations;  // object or null
  // The tools/call result ("content", "structuredContent", "isError").
  nlohmann::json result = {{"content", {{{"type", "text"}, {"text", "ok"}}}}};
};

struct MCPFakeRequest {
  std::string http_method;
  std::string rpc_method;  // "" for a reply or a non-JSON body
  std::string session_id;
  std::string protocol_version;
  std::string authorization;
  std::vector<std::pair<std::string, std::string>> headers;
  nlohmann::json body;
};

class MCPFake {
 public:
  MCPFake();
  ~MCPFake();
  MCPFake(const MCPFake&) = delete;
  MCPFake& operator=(const MCPFake&) = delete;

  // "http://127.0.0.1:PORT/mcp"
  std::string url() const;

  void SetTools(std::vector<MCPFakeTool> tools);
  void SetMode(MCPReplyMode mode);
  // No session ids: every request stands alone.
  void SetStateless(bool stateless);
  // tools/list pages of this many tools (0: one page).
  void SetPageSize(size_t n);
  // Every page names the same next cursor.
  void SetRepeatCursor(bool repeat);
  // Requests without exactly this Authorization value get 401 ("" accepts any).
  void RequireAuthorization(std::string value);
  // Every request is answered with this status (0: normal replies).
  void SetFailStatus(int status);
  // Every tools/call waits this long before it answers.
  void SetCallDelay(std::chrono::milliseconds delay);
  // Every initialize waits this long.
  void SetInitializeDelay(std::chrono::milliseconds delay);
  // Served at "/.well-known/oauth-protected-resource" (and ".../mcp"); null: 404.
  void SetProtectedResourceMetadata(nlohmann::json metadata);
  // Known sessions are forgotten: their next request gets 404.
  void ExpireSessions();
  // While held, a DELETE (the end of a session) waits (at most 20 s) before it is answered.
  void HoldDeletes(bool hold);
  // DELETEs waiting now.
  size_t WaitingDeletes() const;

  std::vector<MCPFakeRequest> Requests() const;
  size_t Count(const std::string& rpc_method) const;
  size_t CountHttp(const std::string& http_method) const;
  // Pings sent first (kPingFirst) that the client answered.
  size_t AnsweredPings() const;
  // Answers of the client to pings of the storm (kPingStorm).
  size_t StormAnswers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace tallowfen::fakes
