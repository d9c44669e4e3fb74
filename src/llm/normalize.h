// Tool conversion and the normalisation of tool calls and tool messages before a history is
// sent to a model.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "llm/types.h"

namespace tallowfen::llm {

// The tool definitions in the Ollama chat API's format.
nlohmann::json ConvertToolsToOllamaAPI(const ToolList& tools);

// The name to send back to a model for a past call: Name, else Tool; repaired when invalid.
std::string OutboundToolName(const ToolCall& call);
// A copy whose name is valid (Name and Tool equal), with OriginalName set where it was repaired;
// the call unchanged when no repair is possible.
ToolCall NormalizeToolCall(const ToolCall& call, const std::vector<std::string>& known_names);
void NormalizeMessagesToolCalls(std::vector<Message>& messages,
                                const std::vector<std::string>& known_names);
// Runs of tool rounds (assistant with calls, then tool with results) merged into one round.
std::vector<Message> NormalizeInterleavedAssistantToolMessages(
    const std::vector<Message>& messages);

// A derived context with a deadline `seconds` away, unless seconds <= 0 or `ctx` has a deadline.
std::pair<base::Context, base::CancelFunc> WithDefaultTimeoutIfNoDeadline(const base::Context& ctx,
                                                                          int seconds);

// The tool results' contents joined as the tool message's content.
std::string JoinToolResultContents(const std::vector<ToolResultEntry>& entries);

}  // namespace tallowfen::llm
