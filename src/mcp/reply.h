// The decoding of an MCP server's HTTP reply to one JSON-RPC message of ours, apart from the
// transport that carries it: the body, a JSON value or an event stream, goes in as it arrives
// (split anywhere); out come the reply to our request, once it is seen, and each request or
// notification of the server met on the way. ReplyOutcome turns the reply into its result or
// its error.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "framework/httpclient/sse.h"

namespace tallowfen::mcp {

// Reads the body of one reply (and of the streams that resume it). Not thread-safe.
class ReplyReader {
 public:
  // Called for each message of the server that carries a "method" (a request or notification
  // of its own) before our reply is found.
  using ServerMessageFn = std::function<void(const nlohmann::json& message)>;

  // `id`: the id of our request (null for a notification, which has no reply to find); it must
  // outlive the reader. A body that is not an event stream is collected up to `max_body_bytes`.
  ReplyReader(const nlohmann::json* id, size_t max_body_bytes, ServerMessageFn on_server_message);

  // A response begins: with `event_stream` its body is read as events as it arrives (a new
  // stream: events of an earlier one that did not end are dropped), otherwise collected whole.
  void Begin(bool event_stream);
  // The next bytes of the body; false when reading should stop: the reply was found, or the
  // collected body would pass its limit (too_large()).
  bool Feed(std::string_view bytes);
  // The collected body ended: it is one message or a batch of them. Fails when it is no JSON.
  base::Status DecodeBody();
  // The event stream ended: its last event, when no blank line followed it.
  void FinishEvents();

  // The reply to our request: a message with our id and a "result" or an "error".
  const std::optional<nlohmann::json>& reply() const { return reply_; }
  bool too_large() const { return too_large_; }
  // The id of the last event that carried one (to resume the stream from), or empty.
  const std::string& last_event_id() const { return last_event_id_; }

 private:
  // One message or a batch; true once it held the reply.
  bool Take(const nlohmann::json& value);
  bool TakeMessage(const nlohmann::json& message);
  // True once an event held the reply.
  bool TakeEvents(const std::vector<framework::httpclient::SseEvent>& events);

  const nlohmann::json* id_;
  size_t max_body_bytes_;
  ServerMessageFn on_server_message_;
  bool event_stream_ = false;
  framework::httpclient::SseParser parser_;
  std::string body_;
  bool too_large_ = false;
  std::string last_event_id_;
  std::optional<nlohmann::json> reply_;
};

// The error value of a JSON-RPC error object answered to `method` (payload: RpcError).
base::Error RpcFailure(std::string_view method, const nlohmann::json& error);

// What a reply to `method` says: its "result" (an empty object for a null one) or the error
// of its "error".
base::Result<nlohmann::json> ReplyOutcome(std::string_view method, const nlohmann::json& reply);

}  // namespace tallowfen::mcp
