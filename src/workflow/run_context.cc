/*
 * Puts the identity of a run into a context and reads the caller back, and keeps the triggering
 * user in the execution's metadata. The context functions return a new context and leave the one
 * passed in as it was. The metadata links the two halves: the user stored there becomes the user
 * of the caller built for a run.
 */
#include "workflow/run_context.h"

#include "log/log.h"

namespace tallowfen::workflow {

base::Context WithExecutionID(const base::Context& ctx, std::string_view execution_id) {
  if (execution_id.empty()) return ctx;
  return ctx.WithValue(log::WorkflowExecutionIdKey(), std::string(execution_id));
}

base::Context WithStepID(const base::Context& ctx, std::string_view step_id,
                         std::string_view step_name) {
  base::Context out = ctx;
  // Id and name are tested separately, so a step without a name still gets its id.
  if (!step_id.empty()) out = out.WithValue(log::WorkflowStepIdKey(), std::string(step_id));
  if (!step_name.empty()) out = out.WithValue(log::WorkflowStepNameKey(), std::string(step_name));
  return out;
}

base::Context WithCallerInfo(const base::Context& ctx, const std::optional<auth::CallerInfo>& c) {
  if (!c) return ctx;
  return auth::WithCaller(ctx, *c);
}

base::Context WithAgentID(const base::Context& ctx, std::string_view agent_id) {
  if (agent_id.empty()) return ctx;
  return ctx.WithValue(log::AgentIdKey(), std::string(agent_id));
}

// Returns a copy, so the result does not depend on the life of the context.
std::optional<auth::CallerInfo> CallerInfoFromContext(const base::Context& ctx) {
  const auth::CallerInfo* c = auth::CallerFromContext(ctx);
  if (c == nullptr) return std::nullopt;
  return *c;
}

std::optional<auth::CallerInfo> BuildCallerInfo(const WorkflowDefinition* definition,
                                                const WorkflowExecution& execution) {
  if (definition == nullptr) return std::nullopt;
  return auth::CallerInfo{definition->account_id, TriggeredByUserID(execution), true};
}

// Metadata that is no object, a missing key and a value that is not text all give "".
std::string TriggeredByUserID(const WorkflowExecution& execution) {
  if (!execution.metadata.is_object()) return {};
  auto it = execution.metadata.find(std::string(kTriggeredByUserKey));
  if (it == execution.metadata.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void SetTriggeredByUserID(WorkflowExecution& execution, std::string_view user_id) {
  // Runs before the erase too, because erasing by key throws on a JSON value that is not an
  // object.
  if (!execution.metadata.is_object()) execution.metadata = Value::object();
  if (user_id.empty()) {
    execution.metadata.erase(std::string(kTriggeredByUserKey));
  } else {
    execution.metadata[std::string(kTriggeredByUserKey)] = std::string(user_id);
  }
}

void CopyTriggeredByUserID(const WorkflowExecution& parent, WorkflowExecution& child) {
  std::string user = TriggeredByUserID(parent);
  // An empty user is not passed on, since setting it would remove the one the child already has.
  if (!user.empty()) SetTriggeredByUserID(child, user);
}

}  // namespace tallowfen::workflow
