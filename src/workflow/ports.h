// What the workflow engine needs of services built elsewhere, declared here in the engine's own
// terms: one synchronous agent turn (the agent chat) and one call of an MCP server's tool (the
// MCP client manager). The application core adapts the real services to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/caller.h"
#include "base/context.h"
#include "base/error.h"
#include "tools/tool.h"

namespace tallowfen::workflow {

// One turn sent to an agent. An empty chat id starts a chat with the scope.
struct AgentTurnRequest {
  std::string chat_id;
  std::string content;
  std::string agent_id;
  std::string system_prompt;  // empty: the agent's own
  std::string provider_id;    // empty: the agent's own
  std::string llm_model;      // empty: the agent's own
  std::string scope_type;     // "workflow"
  std::string scope_id;       // the step record's id; empty leaves the scope out
};

struct AgentReplyMessage {
  std::string id;
  std::string chat_id;
  std::string content;
  std::optional<int64_t> usage_input_tokens;
  std::optional<int64_t> usage_output_tokens;
  std::optional<int64_t> usage_duration_ms;
};

struct AgentTurnReply {
  std::string chat_id;
  std::optional<AgentReplyMessage> message;  // absent when the turn stored none
};

// Implementations must be thread-safe.
class AgentStepService {
 public:
  virtual ~AgentStepService() = default;
  // The agent's id when the caller's account may use it.
  virtual base::Result<std::string> GetAgent(const base::Context& ctx, std::string_view agent_id,
                                             const auth::CallerInfo* caller) = 0;
  // One synchronous turn (the agent's tools and policy apply); ends early with `ctx`.
  virtual base::Result<AgentTurnReply> SendMessage(const base::Context& ctx,
                                                   const AgentTurnRequest& request,
                                                   const auth::CallerInfo* caller) = 0;
};

// Implementations must be thread-safe.
class MCPToolExecutor {
 public:
  virtual ~MCPToolExecutor() = default;
  // Checks that the caller may use the server, makes sure a session exists and calls the tool.
  virtual base::Result<tools::ToolResult> ExecuteTool(const base::Context& ctx,
                                                      const auth::CallerInfo* caller,
                                                      std::string_view server_id,
                                                      std::string_view remote_name,
                                                      const nlohmann::json& arguments) = 0;
};

}  // namespace tallowfen::workflow
