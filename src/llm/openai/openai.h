// The provider service for servers that speak the OpenAI chat-completions, embeddings and
// models API (the public endpoint or a compatible proxy).
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "llm/service.h"
#include "llm/types.h"

namespace tallowfen::llm::openai {

struct ServiceOptions {
  // First pause between retried attempts (doubled per retry).
  base::Duration retry_base_delay = std::chrono::milliseconds(500);
};

// "invalid_config" errors for a missing URL or key.
base::Result<std::unique_ptr<Provider>> NewOpenAIService(const Config& config,
                                                         ServiceOptions options = {});

// Exposed for tests.
std::string MapFinishReason(std::string_view reason);
base::Result<nlohmann::json> ConvertMessages(const std::vector<Message>& messages);
nlohmann::json ConvertTools(const ToolList& tools);
std::string ProviderARN(const Config* config);

}  // namespace tallowfen::llm::openai
