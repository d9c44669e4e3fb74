// The provider service for Ollama servers, reached through the failover pool when fallback
// addresses are configured and otherwise through one client built on first use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "llm/service.h"
#include "llm/types.h"

namespace tallowfen::llm::ollama {

// Does no network I/O.
base::Result<std::unique_ptr<Provider>> NewOllamaService(const Config& config);

// Exposed for tests.
std::pair<std::string, std::string> ExtractThinkingContent(std::string_view content);
std::vector<ToolCall> DeduplicateToolCalls(const std::vector<ToolCall>& calls);
bool IsEmbeddingModel(std::string_view model);
std::string ProviderARN(const Config* config);

}  // namespace tallowfen::llm::ollama
