// A small client of the OpenAI-compatible HTTP API: bearer authentication, extra headers,
// retries of throttled and failing calls, server-sent-event streaming.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "framework/httpclient/httpclient.h"

namespace tallowfen::llm::openai {

struct ClientSettings {
  std::string base_url;                        // ".../v1"; paths are appended after one "/"
  std::string api_key;                         // sent as a bearer token; never logged
  std::map<std::string, std::string> headers;  // entries with an empty name or value are skipped
  int max_retries = 0;                         // negative counts as 0
  // First pause between attempts; doubled per retry up to kMaxRetryDelay.
  base::Duration retry_base_delay = std::chrono::milliseconds(500);
};

// Called with each decoded chunk; false closes the stream early (successfully).
using ChunkFunc = std::function<base::Result<bool>(const nlohmann::json& chunk)>;

class Client {
 public:
  explicit Client(ClientSettings settings);

  base::Result<nlohmann::json> Get(const base::Context& ctx, std::string_view path) const;
  base::Result<nlohmann::json> Post(const base::Context& ctx, std::string_view path,
                                    const nlohmann::json& body) const;
  // POST with an event-stream reply; ends at "[DONE]", at the end of the body, or when
  // `on_chunk` returns false. Retried like the other calls until the first chunk arrived.
  base::Status Stream(const base::Context& ctx, std::string_view path, const nlohmann::json& body,
                      const ChunkFunc& on_chunk) const;

 private:
  framework::httpclient::Request Build(std::string_view method, std::string_view path,
                                       std::string body, bool stream) const;
  base::Result<nlohmann::json> Call(const base::Context& ctx, std::string_view method,
                                    std::string_view path, std::string body) const;
  bool WaitBeforeRetry(const base::Context& ctx, int attempt) const;

  ClientSettings settings_;
  framework::httpclient::Client http_;
};

// The error of a reply with a failing status: "<METHOD> <path>: <status> <reason>: <message>".
base::Error StatusError(std::string_view method, std::string_view path, int status,
                        std::string_view body);
bool RetryableStatus(int status);

}  // namespace tallowfen::llm::openai
