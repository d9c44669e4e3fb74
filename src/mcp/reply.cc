/*
 * Finds the reply to one JSON-RPC request in a response body. Begin selects the mode; Feed then
 * either parses events as they come, with FinishEvents for the remainder, or collects bytes that
 * DecodeBody parses at the end. Both ways lead to TakeMessage, which keeps the reply or passes a
 * server message to the callback. ReplyOutcome later splits the kept reply into result or error.
 */
#include "mcp/reply.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "mcp/client.h"

namespace tallowfen::mcp {

using nlohmann::json;

ReplyReader::ReplyReader(const json* id, size_t max_body_bytes, ServerMessageFn on_server_message)
    : id_(id), max_body_bytes_(max_body_bytes), on_server_message_(std::move(on_server_message)) {}

void ReplyReader::Begin(bool event_stream) {
  event_stream_ = event_stream;
  // A fresh parser drops a half-read event, while last_event_id_ is kept because it marks where to
  // resume.
  parser_ = framework::httpclient::SseParser();
}

bool ReplyReader::Feed(std::string_view bytes) {
  if (event_stream_) {
    auto events = parser_.Feed(bytes);
    if (!events) return true;  // an oversized event is dropped; the stream goes on
    return !TakeEvents(*events);
  }
  // Tested before appending, so body_ never exceeds the limit: with a limit of 10 and 8 bytes
  // held, 2 more fit and 3 stop the reading.
  if (body_.size() + bytes.size() > max_body_bytes_) {
    too_large_ = true;
    return false;
  }
  body_.append(bytes);
  return true;
}

base::Status ReplyReader::DecodeBody() {
  auto parsed = base::ParseJson(body_);
  if (!parsed) return base::Fail(parsed.error());
  Take(*parsed);
  return base::Ok();
}

void ReplyReader::FinishEvents() {
  if (auto rest = parser_.Finish(); rest) TakeEvents(*rest);
}

bool ReplyReader::TakeEvents(const std::vector<framework::httpclient::SseEvent>& events) {
  for (const auto& ev : events) {
    // Noted before the data is looked at, so that an event without data still moves the resume
    // point.
    if (!ev.id.empty()) last_event_id_ = ev.id;
    if (base::TrimSpace(ev.data).empty()) continue;  // a priming event
    auto message = base::ParseJson(ev.data);
    if (!message) continue;
    if (Take(*message)) return true;
  }
  return false;
}

bool ReplyReader::Take(const json& value) {
  if (!value.is_array()) return TakeMessage(value);
  for (const json& message : value) {
    if (TakeMessage(message)) return true;
  }
  return false;
}

bool ReplyReader::TakeMessage(const json& message) {
  if (!message.is_object()) return false;
  // Ids are compared as JSON values, so 1 does not match "1". A server request that happens to use
  // our id has neither result nor error and goes to the callback.
  if (id_ && message.contains("id") && message["id"] == *id_ &&
      (message.contains("result") || message.contains("error"))) {
    reply_ = message;
    return true;
  }
  if (message.contains("method") && on_server_message_) on_server_message_(message);
  return false;
}

base::Error RpcFailure(std::string_view method, const json& error) {
  RpcError e;
  // An error that is no object still yields an RpcError, with code 0 and an empty message.
  e.code = error.is_object() ? base::IntField(error, "code").value_or(0) : 0;
  e.message = error.is_object() ? base::StringFieldOr(error, "message", "") : std::string();
  if (error.is_object() && error.contains("data")) e.data = error["data"];
  std::string text = fmt::format("mcp: {}: MCP error {}: {}", method, e.code, e.message);
  return base::Error::WithPayload(std::move(text), std::move(e));
}

base::Result<json> ReplyOutcome(std::string_view method, const json& reply) {
  // Looked up first, so a reply that carries both members counts as a failure.
  if (auto error = reply.find("error"); error != reply.end())
    return base::Fail(RpcFailure(method, *error));
  auto result = reply.find("result");
  if (result == reply.end() || result->is_null()) return json::object();
  return *result;
}

}  // namespace tallowfen::mcp
