// Conversion of the neutral chat history into Bedrock Converse messages and system blocks,
// with prompt-cache points, and the tool adapter in both directions.
//
// Converse content blocks are JSON in the wire form: {"text"}, {"toolUse": {"toolUseId",
// "name", "input"}}, {"toolResult": {"toolUseId", "content": [{"json"} | {"text"}],
// "status"}}, {"cachePoint": {"type": "default"}}.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/caller.h"
#include "base/error.h"
#include "llm/types.h"

namespace tallowfen::llm::bedrock {

// True for the provider "bedrock" and a model id containing "nova" or "claude" (any case).
bool IsPromptCachingSupported(std::string_view model, std::string_view provider);

struct ConvertedMessages {
  nlohmann::json messages = nlohmann::json::array();
  nlohmann::json system = nlohmann::json::array();
};

class MessageConverter {
 public:
  MessageConverter(const Config& config, std::string model);

  bool caching() const { return enable_caching_; }

  // Fails only for an unsupported role ("unsupported role: <role>") or when nothing is left
  // ("no valid messages after conversion"). `messages` is never written to.
  base::Result<ConvertedMessages> ConvertMessages(const std::vector<Message>& messages) const;

 private:
  std::string model_;
  bool enable_caching_ = false;
};

// One {"toolSpec": {"name", "description", "inputSchema": {"json"}}} per tool, in order.
nlohmann::json ConvertToolsToBedrockAPI(const ToolList& tools, const auth::CallerInfo* caller);

// A toolUse block ({"toolUseId", "name", "input"}) as a neutral call. `input`, when given,
// replaces the block's own input. Names are repaired against the known tools.
std::optional<ToolCall> ConvertBedrockToolUseToInternalWithInput(const nlohmann::json* block,
                                                                 const nlohmann::json* input,
                                                                 const ToolList& tools);

// SanitizeToolName over the tools' non-empty names: the name and whether it changed.
std::pair<std::string, bool> SanitizeToolName(std::string_view name, const ToolList& tools);

// "error" when the lower-cased text contains "**error:**", "error:", "failed" or "invalid".
std::string DetermineToolResultStatus(std::string_view text);
// A JSON object with at least one member as {"json": object}, anything else as {"text"}.
nlohmann::json CreateToolResultContent(std::string_view text);

}  // namespace tallowfen::llm::bedrock
