// The turn loop every provider's StartStreamingSession follows: one model call per pass, tool
// calls handed out one at a time and answered through the session's tool-result queue.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "llm/session.h"
#include "llm/types.h"

namespace tallowfen::llm {

// What one streamed model call produced.
struct TurnReply {
  std::string content;
  std::vector<ToolCall> tool_calls;
  // Usage the provider reports only after the stream (added and passed to OnUsage after the
  // assistant message). Usage reported while streaming goes through ReportUsage instead.
  std::optional<Usage> usage;
};

// One model call over the session's current messages. Its errors end the loop as they are
// (providers classify their stream failures themselves).
using TurnFunc = std::function<base::Result<TurnReply>(const base::Context& ctx,
                                                       const std::vector<Message>& messages)>;

// Runs the loop until a reply without tool calls, a stop, or an error.
base::Status RunTurnLoop(const base::Context& ctx, LLMStreamingSession* session,
                         const TurnFunc& turn);

// One usage report: added to the session total, then passed to OnUsage.
base::Status ReportUsage(const base::Context& ctx, LLMStreamingSession& session,
                         const Usage& usage);

// Hands the calls out one by one and adds the tool message of their results.
base::Status CollectToolResults(const base::Context& ctx, LLMStreamingSession& session,
                                const std::vector<ToolCall>& calls);

}  // namespace tallowfen::llm
