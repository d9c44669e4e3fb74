// The AWS Bedrock provider: Converse, ConverseStream and InvokeModel embeddings on the runtime,
// the foundation-model and inference-profile lists of the control plane, model ids mapped to the
// region's inference profiles, and credentials from static keys, a shared profile, the default
// chain or an assumed role.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "aws/credentials.h"
#include "base/clock.h"
#include "base/error.h"
#include "errors/app_error.h"
#include "framework/s3/client.h"
#include "llm/bedrock/api.h"
#include "llm/bedrock/models.h"
#include "llm/service.h"
#include "llm/types.h"

namespace tallowfen::llm::bedrock {

inline constexpr std::string_view kRoleSessionName = "tallowfen-bedrock-session";
inline constexpr std::string_view kDefaultEmbeddingModel = "amazon.titan-embed-text-v1";
inline constexpr std::string_view kDefaultChatModel = "amazon.nova-micro-v1:0";

struct ServiceOptions {
  // Empty: the AWS endpoints of the configured region.
  std::string runtime_endpoint;
  std::string control_endpoint;
  std::string sts_endpoint;
  // Where the credential chain reads variables and the shared files' paths (default: the
  // process environment).
  std::optional<aws::Environment> env;
  // Waits between retries (default: sleeping on the context) and the jitter source.
  framework::s3::Sleeper sleeper;
  framework::s3::RandomSource random;
  const base::Clock* clock = nullptr;
  // Calls of the runtime client in all, retries on throttling and 5xx included.
  int runtime_max_attempts = 10;
  // Deadlines of the calls that run under a context without one.
  std::chrono::milliseconds call_timeout{std::chrono::minutes(5)};
  std::chrono::milliseconds stream_timeout{std::chrono::minutes(30)};
  std::chrono::milliseconds profile_list_timeout{std::chrono::seconds(30)};
  // Throttled stream starts: retries, first delay (doubled per retry) and cap.
  int stream_retries = 5;
  base::Duration stream_retry_base = std::chrono::seconds(1);
  base::Duration stream_retry_cap = std::chrono::seconds(30);
};

// "invalid_config" for a missing configuration or region, "aws_config_failed" when the
// credentials cannot be set up (an unknown shared profile).
base::Result<std::unique_ptr<Provider>> NewBedrockService(const Config* config,
                                                          ServiceOptions options = {});
// The provider over given clients (the control plane may be null). Reads the inference
// profiles once, through all pages.
base::Result<std::unique_ptr<Provider>> NewBedrockServiceWithAPI(
    const Config& config, std::shared_ptr<BedrockAPI> runtime,
    std::shared_ptr<BedrockControlPlaneAPI> control, ServiceOptions options = {});

// ---- Exposed for tests.

// The base credentials (static keys when both are set, else the profile, else the default
// chain), replaced by the assumed role's when a role is set.
base::Result<std::shared_ptr<aws::CredentialsProvider>> BuildCredentials(
    const AWSConfig& aws, const ServiceOptions& options);

std::string MapBedrockStopReason(std::string_view reason);
errors::AppError MapBedrockError(std::string_view code, std::string_view message,
                                 const std::optional<base::Error>& cause);
bool IsThrottlingError(const base::Error& err);
// d + d * r * 0.25 with d = min(base * 2^attempt, cap).
base::Duration CalculateBackoffDelay(int attempt, base::Duration base, base::Duration cap,
                                     double r);

std::string ProviderARN(const Config* config);

}  // namespace tallowfen::llm::bedrock
