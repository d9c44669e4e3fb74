// The Bedrock operations the provider uses, behind narrow interfaces, and their implementation
// over our signed AWS client. Requests and replies are the services' JSON documents.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace tallowfen::framework::s3 {
struct ClientConfig;
}

namespace tallowfen::llm::bedrock {

// One event of a ConverseStream reply: its type ("messageStart", "contentBlockStart",
// "contentBlockDelta", "contentBlockStop", "messageStop", "metadata") and JSON payload.
struct ConverseStreamEvent {
  std::string type;
  nlohmann::json payload;
};
// Returns false to stop reading (the stream is closed, successfully).
using ConverseEventFunc = std::function<bool(const ConverseStreamEvent&)>;

class BedrockAPI {
 public:
  virtual ~BedrockAPI() = default;
  virtual base::Result<nlohmann::json> Converse(const base::Context& ctx, std::string_view model_id,
                                                const nlohmann::json& request) = 0;
  // Opens the stream and hands its events over in order. `opened` tells whether the service
  // accepted the request (errors before that are start failures). An exception message of the
  // stream ends it with an error naming the exception.
  virtual base::Status ConverseStream(const base::Context& ctx, std::string_view model_id,
                                      const nlohmann::json& request,
                                      const ConverseEventFunc& on_event, bool* opened) = 0;
  // The reply body.
  virtual base::Result<std::string> InvokeModel(const base::Context& ctx, std::string_view model_id,
                                                std::string body, std::string_view content_type,
                                                std::string_view accept) = 0;
};

class BedrockControlPlaneAPI {
 public:
  virtual ~BedrockControlPlaneAPI() = default;
  // {"modelSummaries": [...]}
  virtual base::Result<nlohmann::json> ListFoundationModels(const base::Context& ctx) = 0;
  // One page: {"inferenceProfileSummaries": [...], "nextToken"?}.
  virtual base::Result<nlohmann::json> ListInferenceProfiles(const base::Context& ctx,
                                                             std::string_view next_token) = 0;
};

// "https://bedrock-runtime.<region>.amazonaws.com" and "https://bedrock.<region>.amazonaws.com".
std::string RuntimeEndpoint(std::string_view region);
std::string ControlPlaneEndpoint(std::string_view region);

// The path of a model operation: "/model/<model id escaped, ':' as %3A>/<op>".
std::string ModelPath(std::string_view model_id, std::string_view op);

// Implementations over signed AWS clients (endpoint, region, credentials and retries in the
// configuration; the signing name is "bedrock").
std::shared_ptr<BedrockAPI> NewRuntimeClient(framework::s3::ClientConfig config);
std::shared_ptr<BedrockControlPlaneAPI> NewControlPlaneClient(framework::s3::ClientConfig config);

}  // namespace tallowfen::llm::bedrock
