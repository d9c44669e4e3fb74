// The agent's tool policy resolved against the registry's tools for one turn: which tools the
// model is offered (compound tools narrowed to their allowed sub-actions) and the access mode of
// every tool and sub-action. Resolution touches only values it makes; the policy is immutable
// once placed in a context and may be read from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/types.h"
#include "auth/caller.h"
#include "base/context.h"
#include "base/error.h"
#include "llm/types.h"
#include "tools/registry.h"

namespace tallowfen::agent {

class ToolCallPolicy {
 public:
  explicit ToolCallPolicy(std::string default_unlisted = std::string(kDefaultAllow))
      : default_unlisted_(std::move(default_unlisted)) {}

  // The mode of `tool_id:sub_action`, else of `tool_id`, else "excluded" when the default is
  // exactly "deny" and "whitelisted" otherwise.
  ToolAccessMode Mode(std::string_view tool_id, std::string_view sub_action) const;
  void SetToolDefault(std::string key, ToolAccessMode mode) { modes_[std::move(key)] = mode; }
  const std::map<std::string, ToolAccessMode, std::less<>>& modes() const { return modes_; }
  const std::string& default_unlisted() const { return default_unlisted_; }

 private:
  std::map<std::string, ToolAccessMode, std::less<>> modes_;
  std::string default_unlisted_;
};

// Mode on a possibly absent policy: "whitelisted" without one.
ToolAccessMode PolicyMode(const ToolCallPolicy* policy, std::string_view tool_id,
                          std::string_view sub_action);

struct ResolvedToolSet {
  llm::ToolList for_llm;
  std::shared_ptr<const ToolCallPolicy> policy;
};

// Resolves the agent's configuration (an absent agent or configuration allows everything)
// against the tools the registry lists for the caller. Fails only when a compound tool's schema
// cannot be narrowed.
base::Result<ResolvedToolSet> ResolveToolsForAgent(const base::Context& ctx, const Agent* agent,
                                                   const tools::ToolRegistry* registry,
                                                   const auth::CallerInfo* caller);

// The schema with the enum of properties.<axis> cut to the allowed values (a deep copy; the
// schema is returned unchanged where it has no such enum). "narrow schema: nil schema" for a
// null schema.
base::Result<nlohmann::json> NarrowEnumProperty(const nlohmann::json& schema, std::string_view axis,
                                                const std::vector<std::string>& allowed);

// The turn's policy in a context.
base::Context WithToolPolicy(const base::Context& ctx, std::shared_ptr<const ToolCallPolicy> p);
const ToolCallPolicy* ToolPolicyFromContext(const base::Context& ctx);

}  // namespace tallowfen::agent
