// Running one tool call of a model: name repair, registry lookup, the turn's policy, the approval
// demand, execution behind the registry's access guard, the tool-call feedback record and the
// result text for the model. Also the recoverable tool errors (what the model can correct) and the
// progress titles shown before and after a tool runs.
//
// Everything here is stateless over its collaborators (the registry is safe for concurrent use);
// one executor serves every turn of the process at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/chat_store.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "llm/types.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace tallowfen::agent {

// The title shown before the tool ran (streamed sends), read by the executor for its feedback.
base::Context WithPreExecutionTitle(const base::Context& ctx, std::string title);
std::string PreExecutionTitleFromContext(const base::Context& ctx);

struct ToolExecution {
  tools::ToolCallResult call_result;  // what the model session receives
  tools::ToolResult tool_result;      // the tool's own result
};

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  // AppError tool_not_found, tool_access_denied or tool_execution_failed, or a
  // ToolRequiresApprovalError.
  virtual base::Result<ToolExecution> ExecuteToolCall(const base::Context& ctx,
                                                      std::string_view chat_id,
                                                      const CallerInfo* caller,
                                                      const llm::ToolCall& call,
                                                      const std::vector<Reference>& refs) = 0;
};

class ToolExecutorImpl final : public ToolExecutor {
 public:
  // `clock` (default: the real clock) dates the feedback of each call.
  ToolExecutorImpl(std::shared_ptr<tools::ToolRegistry> registry,
                   std::shared_ptr<FeedbackPersister> feedback, const base::Clock* clock = nullptr)
      : registry_(std::move(registry)),
        feedback_(std::move(feedback)),
        clock_(clock ? *clock : base::Clock::Real()) {}
  base::Result<ToolExecution> ExecuteToolCall(const base::Context& ctx, std::string_view chat_id,
                                              const CallerInfo* caller, const llm::ToolCall& call,
                                              const std::vector<Reference>& refs) override;

 private:
  std::shared_ptr<tools::ToolRegistry> registry_;
  std::shared_ptr<FeedbackPersister> feedback_;
  const base::Clock& clock_;
};

// The call with a name the model can be given back: a valid name as it is; else the one
// registered tool whose name is a prefix of it followed by a character that is not a letter,
// digit or "_"; else the sanitised name. `original_name` records what was sent.
llm::ToolCall NormalizeToolCallForLLM(const base::Context& ctx, const llm::ToolCall& call,
                                      const tools::ToolRegistry* registry,
                                      const CallerInfo* caller);

bool IsRecoverableToolError(const base::Error& err);
std::string BuildRecoverableErrorMessage(const base::Context& ctx,
                                         const std::optional<base::Error>& err,
                                         std::string_view tool_name,
                                         const tools::ToolRegistry* registry,
                                         const CallerInfo* caller, std::string_view first_name);
// "approval_timeout", "rejected_by_user", "approval_expired" or "".
std::string RecoverableToolFailureUIOutcome(const base::Error& err);

// The result text the model receives.
std::string FormatToolResult(const tools::ToolResult& result);
std::string FormatValueAsMarkdown(const nlohmann::json& value);

// Progress titles. Stateless; safe for concurrent use.
class ToolCallNotificationBuilder {
 public:
  tools::ToolCallNotificationResponse BuildNotification(
      const tools::ToolCallNotificationRequest* request) const;
  tools::ToolCallNotificationResponse BuildToolResultNotification(
      const tools::ToolCallResult* result, const tools::ToolResult* tool_result,
      const tools::Tool* tool, const tools::ToolCallNotificationRequest* request) const;
};

// The generic title: the tool's title, else "Processing..." for no name, else "Using <Name>...".
std::string GetToolTitle(std::string_view name, const tools::Tool* tool);

}  // namespace tallowfen::agent
