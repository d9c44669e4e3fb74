/*
 * Keeps the ids of approved tool calls in a context as a shared set that is not changed once
 * stored, and finds the approval demand in an error chain.
 */
#include "agent/approval.h"

#include <memory>
#include <set>

namespace tallowfen::agent {

namespace {

using GrantSet = std::shared_ptr<const std::set<std::string, std::less<>>>;

// Adding and looking up must use this same key object.
const base::ContextKey<GrantSet>& GrantsKey() {
  static const base::ContextKey<GrantSet> key("agent_tool_approval_grants");
  return key;
}

}  // namespace

std::string ToolRequiresApprovalError::Text() const {
  if (!has_call) return "tool requires approval";
  return "tool requires approval: " + tool_call.tool;
}

const ToolRequiresApprovalError* AsApprovalError(const base::Error& err) {
  return base::As<ToolRequiresApprovalError>(err);
}

base::Context WithToolApprovalGrant(const base::Context& ctx, std::string_view tool_call_id) {
  auto next = std::make_shared<std::set<std::string, std::less<>>>();
  // Copying the old set leaves contexts derived earlier with exactly the grants they had.
  if (const GrantSet* old = ctx.Value(GrantsKey()); old && *old) *next = **old;
  next->insert(std::string(tool_call_id));
  return ctx.WithValue(GrantsKey(), GrantSet(std::move(next)));
}

bool HasToolApprovalGrant(const base::Context& ctx, std::string_view tool_call_id) {
  const GrantSet* grants = ctx.Value(GrantsKey());
  return grants && *grants && (*grants)->contains(tool_call_id);
}

}  // namespace tallowfen::agent
