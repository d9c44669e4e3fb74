/*
 * Implements the Bedrock runtime and control-plane interfaces on top of a generic service client
 * that sends the requests. Each method fills in a request, and ordinary replies come back as
 * parsed JSON or, for a raw model invocation, as the unparsed body. Streaming differs: chunks pass
 * through an event-stream decoder and reach the caller's callback one event at a time, while
 * failures found on the way are kept aside until the call ends.
 */
#include "llm/bedrock/api.h"

#include "aws/eventstream.h"
#include "base/json.h"
#include "framework/s3/client.h"
#include "framework/s3/sigv4.h"

namespace tallowfen::llm::bedrock {
namespace {

using nlohmann::json;

// The operation name goes into the error because the parser's own message would not tell which
// call got the bad reply.
base::Result<json> ParseReply(const std::string& body, std::string_view operation) {
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(base::Wrapf(j.error(), "{}: invalid JSON reply", operation));
  return *j;
}

// Changes ASCII letters only. Stream exception types start in lower case, so "throttlingException"
// becomes "ThrottlingException", the usual form of the service's error codes.
std::string UpperFirst(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

class RuntimeClient : public BedrockAPI {
 public:
  explicit RuntimeClient(framework::s3::ClientConfig config) : client_(std::move(config)) {}

  base::Result<json> Converse(const base::Context& ctx, std::string_view model_id,
                              const json& request) override {
    framework::s3::ServiceRequest r;
    r.operation = "Converse";
    r.path = ModelPath(model_id, "converse");
    r.headers.Set("Content-Type", "application/json");
    r.headers.Set("Accept", "application/json");
    r.body = base::DumpJson(request);
    auto resp = client_.Call(ctx, std::move(r));
    if (!resp) return base::Fail(resp.error());
    return ParseReply(resp->body, "Converse");
  }

  base::Status ConverseStream(const base::Context& ctx, std::string_view model_id,
                              const json& request, const ConverseEventFunc& on_event,
                              bool* opened) override {
    framework::s3::ServiceRequest r;
    r.operation = "ConverseStream";
    r.path = ModelPath(model_id, "converse-stream");
    r.headers.Set("Content-Type", "application/json");
    r.headers.Set("Accept", "application/vnd.amazon.eventstream");
    r.body = base::DumpJson(request);
    // Lives outside the callback because a chunk may end in the middle of a message; the decoder
    // keeps the partial bytes until the next chunk completes it.
    aws::EventStreamDecoder decoder;
    // The callback can only answer true or false, so the reason for stopping is left here and read
    // after the call.
    std::optional<base::Error> failure;
    auto on_chunk = [&](std::string_view chunk) -> bool {
      auto messages = decoder.Feed(chunk);
      if (!messages) {
        failure = messages.error();
        return false;
      }
      for (const aws::EventMessage& m : *messages) {
        std::string kind = m.MessageType();
        if (kind == "exception" || kind == "error") {
          framework::s3::ServiceError se;
          // The error arrives inside a stream that had already opened successfully, so the HTTP
          // status is 200 and the code alone identifies the problem.
          se.status = 200;
          se.code = UpperFirst(kind == "error" ? m.Header(":error-code") : m.ExceptionType());
          // A payload that is not a JSON object leaves the message empty instead of hiding the
          // service error behind a parse error. The message key is accepted in either
          // capitalization.
          if (auto p = base::ParseJson(m.payload); p && p->is_object()) {
            se.message = base::StringFieldOr(*p, "message", base::StringFieldOr(*p, "Message", ""));
          }
          if (kind == "error" && se.message.empty()) se.message = m.Header(":error-message");
          failure = base::Error::WithPayload(
              fmt::format("operation error Bedrock Runtime: ConverseStream, {}: {}", se.code,
                          se.message),
              se);
          return false;
        }
        // Message types other than events and errors are skipped without ending the stream.
        if (kind != "event") continue;
        // An event without a payload is delivered with an empty object, not null.
        json payload = json::object();
        if (!m.payload.empty()) {
          auto p = base::ParseJson(m.payload);
          if (!p) {
            failure = base::Wrap("ConverseStream: invalid event payload", p.error());
            return false;
          }
          payload = std::move(*p);
        }
        // When the callback returns false, the remaining messages of this chunk are not delivered,
        // and no failure is recorded.
        if (!on_event(ConverseStreamEvent{m.EventType(), std::move(payload)})) return false;
      }
      return true;
    };
    auto st = client_.CallStream(ctx, std::move(r), on_chunk, opened);
    // Tested before the transport status, because the recorded failure says why the callback
    // stopped the stream.
    if (failure) return base::Fail(*failure);
    if (!st) return st;
    // A connection can close cleanly halfway through a message; leftover bytes in the decoder
    // reveal the truncated reply.
    if (!decoder.Idle()) return base::Fail("ConverseStream: stream ended inside a message");
    return base::Ok();
  }

  // The body is sent and returned as is, with the caller choosing both content types, since
  // request and reply formats differ between models.
  base::Result<std::string> InvokeModel(const base::Context& ctx, std::string_view model_id,
                                        std::string body, std::string_view content_type,
                                        std::string_view accept) override {
    framework::s3::ServiceRequest r;
    r.operation = "InvokeModel";
    r.path = ModelPath(model_id, "invoke");
    r.headers.Set("Content-Type", std::string(content_type));
    r.headers.Set("Accept", std::string(accept));
    r.body = std::move(body);
    auto resp = client_.Call(ctx, std::move(r));
    if (!resp) return base::Fail(resp.error());
    return std::move(resp->body);
  }

 private:
  framework::s3::ServiceClient client_;
};

class ControlPlaneClient : public BedrockControlPlaneAPI {
 public:
  explicit ControlPlaneClient(framework::s3::ClientConfig config) : client_(std::move(config)) {}

  base::Result<json> ListFoundationModels(const base::Context& ctx) override {
    framework::s3::ServiceRequest r;
    r.operation = "ListFoundationModels";
    r.method = "GET";
    r.path = "/foundation-models";
    auto resp = client_.Call(ctx, std::move(r));
    if (!resp) return base::Fail(resp.error());
    return ParseReply(resp->body, "ListFoundationModels");
  }

  // Fetches one page per call. An empty token asks for the first page, and the caller repeats the
  // call with the token from the previous reply.
  base::Result<json> ListInferenceProfiles(const base::Context& ctx,
                                           std::string_view next_token) override {
    framework::s3::ServiceRequest r;
    r.operation = "ListInferenceProfiles";
    r.method = "GET";
    r.path = "/inference-profiles";
    // Encoded because a token may contain characters that have a meaning in a query string.
    if (!next_token.empty()) r.query = "nextToken=" + framework::s3::UriEncode(next_token);
    auto resp = client_.Call(ctx, std::move(r));
    if (!resp) return base::Fail(resp.error());
    return ParseReply(resp->body, "ListInferenceProfiles");
  }

 private:
  framework::s3::ServiceClient client_;
};

}  // namespace

std::string RuntimeEndpoint(std::string_view region) {
  return fmt::format("https://bedrock-runtime.{}.amazonaws.com", region);
}

std::string ControlPlaneEndpoint(std::string_view region) {
  return fmt::format("https://bedrock.{}.amazonaws.com", region);
}

std::string ModelPath(std::string_view model_id, std::string_view op) {
  // Model ids can contain reserved characters such as a colon: "x.y:0" with "converse" gives
  // "/model/x.y%3A0/converse".
  return "/model/" + framework::s3::UriEncode(model_id) + "/" + std::string(op);
}

std::shared_ptr<BedrockAPI> NewRuntimeClient(framework::s3::ClientConfig config) {
  return std::make_shared<RuntimeClient>(std::move(config));
}

std::shared_ptr<BedrockControlPlaneAPI> NewControlPlaneClient(framework::s3::ClientConfig config) {
  return std::make_shared<ControlPlaneClient>(std::move(config));
}

}  // namespace tallowfen::llm::bedrock
