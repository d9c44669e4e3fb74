// The access checks the registry's guard runs before a tool executes.
#pragma once

#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "auth/caller.h"
#include "base/context.h"
#include "base/error.h"
#include "tools/tool.h"

namespace tallowfen::tools {

// "invalid_caller" unless the caller has a trimmed non-empty account (and, for kUser, is a
// system caller or has a trimmed non-empty user id).
base::Status ValidateCaller(const auth::CallerInfo* caller, CallerRequirement requirement);

// The resources a call names, in binding order, each (kind, id) once.
std::vector<ResourceRef> ExtractResourceRefs(const nlohmann::json& arguments,
                                             const std::vector<Reference>& references,
                                             const std::vector<ResourceBinding>& bindings);

// Asserts every reference with the assertion its kind selects; the first failure is returned.
base::Status EnforceResourceAccess(const base::Context& ctx,
                                   const auth::ResourceAuthorizer* authorizer,
                                   const auth::CallerInfo* caller,
                                   const AccountAccessPolicy* policy,
                                   const std::vector<ResourceRef>& refs);

// The guard around a registered tool (it implements Tool, AccountAccessPolicy, MCPToolIdentity
// and ToolNotificationBuilder, forwarding the tool's own titles). Fails with the registration
// errors when the tool declares no policy or no authorizer is given.
base::Result<std::shared_ptr<Tool>> WrapToolWithAccessGuard(
    std::shared_ptr<Tool> tool, std::shared_ptr<const auth::ResourceAuthorizer> authorizer);

}  // namespace tallowfen::tools

namespace tallowfen::tools {
// True when the tool (or, for a guard, the tool it wraps) is a tool of an MCP server.
bool IsMCPTool(const Tool& tool);
}  // namespace tallowfen::tools
