// The approval demand a tool call raises when the agent's policy asks for the user's decision,
// and the grants that let an approved call run. Values only; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "llm/types.h"

namespace tallowfen::agent {

struct ToolRequiresApprovalError {
  std::string chat_id;
  std::string session_id;
  std::string request_id;
  llm::ToolCall tool_call;
  bool has_call = true;

  // "tool requires approval: <tool>", or "tool requires approval" without a call.
  std::string Text() const;
  base::Error ToError() const { return base::Error::WithPayload(Text(), *this); }
};

// The approval demand anywhere along the chain, or nullptr.
const ToolRequiresApprovalError* AsApprovalError(const base::Error& err);

// A context whose grant set is the old one plus `tool_call_id`.
base::Context WithToolApprovalGrant(const base::Context& ctx, std::string_view tool_call_id);
// True when the context's grant set holds the id.
bool HasToolApprovalGrant(const base::Context& ctx, std::string_view tool_call_id);

}  // namespace tallowfen::agent
