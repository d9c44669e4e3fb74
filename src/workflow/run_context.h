// The values that travel with the context of a run (execution id, step id and name, the acting
// caller, the agent of an agent step) and the triggering user kept in an execution's metadata.
// Every value sits under the key the context logger reads, so log entries of a run carry them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/caller.h"
#include "base/context.h"
#include "workflow/definition.h"
#include "workflow/execution.h"

namespace tallowfen::workflow {

// Each returns `ctx` unchanged when the value is empty.
base::Context WithExecutionID(const base::Context& ctx, std::string_view execution_id);
base::Context WithStepID(const base::Context& ctx, std::string_view step_id,
                         std::string_view step_name);
base::Context WithCallerInfo(const base::Context& ctx, const std::optional<auth::CallerInfo>& c);
base::Context WithAgentID(const base::Context& ctx, std::string_view agent_id);
std::optional<auth::CallerInfo> CallerInfoFromContext(const base::Context& ctx);

// A system caller for the definition's account acting for the execution's triggering user
// (empty when there is none); nothing without a definition.
std::optional<auth::CallerInfo> BuildCallerInfo(const WorkflowDefinition* definition,
                                                const WorkflowExecution& execution);

// The metadata text under "wf_exec.triggered_by_user_id", else "".
std::string TriggeredByUserID(const WorkflowExecution& execution);
// Sets the key (creating the metadata map), or removes it for an empty id.
void SetTriggeredByUserID(WorkflowExecution& execution, std::string_view user_id);
void CopyTriggeredByUserID(const WorkflowExecution& parent, WorkflowExecution& child);

}  // namespace tallowfen::workflow
