// A signed client of one AWS service endpoint: every call is signed with SigV4, has a deadline,
// and is retried with exponential back-off and jitter on throttling, on 5xx replies and on
// transport failures. Debug logging shows operation, method, path, status, sizes and attempts;
// never headers, signatures, credentials or bodies.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "framework/httpclient/httpclient.h"
#include "framework/s3/credentials.h"

namespace tallowfen::framework::s3 {

// Waits `d`; false when `ctx` ended first. Tests inject one that records the delays.
using Sleeper = std::function<bool(const base::Context& ctx, base::Duration d)>;
Sleeper ContextSleeper();
// Uniform in [0, 1).
using RandomSource = std::function<double()>;
RandomSource DefaultRandom();

// A failing reply of an AWS service, attached to the error as its payload.
struct ServiceError {
  int status = 0;
  std::string code;  // "ThrottlingException", "NoSuchKey", ...
  std::string message;
  std::string request_id;
};

// The error code and message of a failing reply: the x-amzn-ErrorType header, a JSON body
// ("__type", "code", "message") or an XML body (<Code>, <Message>).
ServiceError ParseServiceError(int status, const framework::httpclient::Headers& headers,
                               std::string_view body);
// "operation error <service>: <operation>, https response error StatusCode: <status>,
// RequestID: <id>, <code>: <message>".
base::Error MakeServiceError(std::string_view service, std::string_view operation,
                             ServiceError err);
bool IsThrottlingCode(std::string_view code);
// Throttling, 5xx and transport failures (never cancellation or the deadline).
bool IsRetryable(const base::Error& err);

struct RetryPolicy {
  int max_attempts = 3;  // calls in all, at least 1
  base::Duration base_delay = std::chrono::milliseconds(100);
  base::Duration max_delay = std::chrono::seconds(20);
};

struct ClientConfig {
  std::string endpoint;       // "https://bedrock-runtime.us-east-1.amazonaws.com"
  std::string region;         // signing region
  std::string signing_name;   // "bedrock", "sts", "s3"
  std::string service_label;  // in error texts: "Bedrock Runtime"
  bool s3 = false;
  std::shared_ptr<CredentialsProvider> credentials;
  RetryPolicy retry;
  Sleeper sleeper;                     // default: ContextSleeper()
  RandomSource random;                 // default: DefaultRandom()
  const base::Clock* clock = nullptr;  // signing time; default: the real clock
  // Deadline of a call when the context has an earlier one that applies instead.
  std::chrono::milliseconds timeout{std::chrono::minutes(2)};
  std::chrono::milliseconds stream_timeout{std::chrono::minutes(30)};
  bool debug_logging = false;
  std::shared_ptr<const framework::httpclient::Client> http;  // default: a client of its own
};

struct ServiceRequest {
  std::string operation;  // "Converse"
  std::string method = "POST";
  std::string path = "/";  // escaped
  std::string query;       // encoded, without "?"
  framework::httpclient::Headers headers;
  std::string body;
  // Replaces the endpoint for this call (S3 virtual-hosted buckets).
  std::string endpoint;
};

// Thread-safe once constructed: calls share nothing but the credentials provider (itself safe).
class ServiceClient {
 public:
  explicit ServiceClient(ClientConfig config);

  // A 2xx reply, or the error (a ServiceError payload for failing replies).
  base::Result<framework::httpclient::Response> Call(const base::Context& ctx,
                                                     ServiceRequest request) const;

  // Streams the body of a 2xx reply through `on_chunk` (false stops reading, successfully).
  // Retried like Call until the reply head arrived; `opened` (when given) tells whether it did.
  base::Status CallStream(const base::Context& ctx, ServiceRequest request,
                          const std::function<bool(std::string_view)>& on_chunk,
                          bool* opened = nullptr) const;

  const ClientConfig& config() const { return config_; }

 private:
  base::Result<framework::httpclient::Request> Build(const base::Context& ctx,
                                                     const ServiceRequest& request,
                                                     bool stream) const;
  bool Backoff(const base::Context& ctx, int attempt) const;

  ClientConfig config_;
};

}  // namespace tallowfen::framework::s3
