// The workflow routes under the API base path. Definitions, executions and steps themselves are
// read and written through the framework's record API; these routes cover what it cannot do.
//
//   POST /workflows/{id}/trigger  {"inputs"?} -> 200 the execution (after step initialisation)
//   POST /workflows/validate      {"yaml"} -> 200 {"valid", "errors"?, "message"}
//   GET  /workflows/facets        -> 200 {"categories", "tags"}
//   POST /workflows/{workflow_id}/executions/{execution_id}/steps/{step_id}/rerun
//        {"changed_inputs"?, "rerun_downstream"? (default true)}
//   POST .../steps/{step_id}/cancel
//   POST .../steps/{step_id}/approve  {"comment"?}
//   POST .../steps/{step_id}/reject   {"reason"?}
//        -> 200 {"message", "step_id", "state", "warning"?}
//
// A workflow or execution of another account is answered exactly like a missing one (404).
//
// Every route requires a signed-in record; the caller (account and user) is resolved through the
// authorization service, whose errors are returned unchanged.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "auth/caller.h"
#include "base/error.h"
#include "workflow/definition_loader.h"
#include "workflow/execution_service.h"
#include "workflow/facets.h"
#include "workflow/resource_validator.h"
#include "workflow/schema_loader.h"
#include "workflow/trigger.h"

namespace tallowfen::framework::http {
class Event;
class RouterGroup;
}  // namespace tallowfen::framework::http

namespace tallowfen::workflow {

// The caller of a request (the authorization service's caller extraction).
using CallerExtractor =
    std::function<base::Result<auth::CallerInfo>(framework::http::Event& event)>;

struct WorkflowRouteDeps {
  CallerExtractor caller;
  std::shared_ptr<const WorkflowDefinitionLoader> definition_loader;
  std::shared_ptr<const WorkflowSchemaLoader> schema_loader;
  std::shared_ptr<const WorkflowResourceValidator> resource_validator;
  std::shared_ptr<const WorkflowDefinitionFacetService> facet_service;
  std::shared_ptr<WorkflowTriggerHandler> trigger_handler;
  std::shared_ptr<WorkflowExecutionService> execution_service;
  // Tells whether a definition belongs to the caller's account before it is loaded.
  std::shared_ptr<const auth::ResourceAuthorizer> authorizer;
};

// The largest "yaml" the validate route takes: the `yaml` field's own limit.
inline constexpr size_t kMaxValidateYamlChars = kMaxDefinitionChars;
// The validate route's body limit (the text may arrive JSON-escaped).
inline constexpr size_t kValidateBodyLimit = 1 << 20;

// Thread-safe: holds only thread-safe collaborators and no state.
class WorkflowRoutes {
 public:
  explicit WorkflowRoutes(WorkflowRouteDeps deps) : deps_(std::move(deps)) {}

  // 401 "Account context is required"; 400 "Invalid request body", "YAML content is required",
  // "YAML content exceeds maximum length of 120000 characters"; otherwise 200: "valid" true and
  // "Workflow definition is valid", or "valid" false with the findings and "Workflow definition
  // validation failed". The resource and sub-workflow checks run only on a definition that
  // passed the schema loader, inside the caller's account.
  base::Status HandleValidateWorkflow(framework::http::Event& e) const;
  // 401 "Account context is required"; 500 "Failed to load workflow facets"; 200 the facets.
  base::Status HandleWorkflowDefinitionFacets(framework::http::Event& e) const;
  // 400 "Workflow ID is required", "Invalid request body", "Workflow definition is missing
  // trigger configuration", a missing required input's message; 404 "Workflow not found" (also
  // for another account's); 500 "Failed to load workflow definition", "Failed to trigger
  // workflow"; 200 the execution.
  base::Status HandleTriggerWorkflow(framework::http::Event& e) const;
  base::Status HandleRerunStep(framework::http::Event& e) const;
  base::Status HandleCancelStep(framework::http::Event& e) const;
  base::Status HandleApproveStep(framework::http::Event& e) const;
  base::Status HandleRejectStep(framework::http::Event& e) const;

  bool CanTrigger() const { return deps_.trigger_handler != nullptr; }
  bool CanControlSteps() const { return deps_.execution_service != nullptr; }

 private:
  base::Result<auth::CallerInfo> Caller(framework::http::Event& e) const;
  // The three ids of a step route and the caller's account; 400 when an id is missing.
  base::Result<StepRef> StepRoute(framework::http::Event& e) const;
  base::Status StepReply(framework::http::Event& e, const StepRef& ref, const base::Status& st,
                         std::string_view operation, std::string_view message,
                         std::string_view state) const;
  WorkflowRouteDeps deps_;
};

// Registers the routes at `base_path` + "/workflows/..." on `router`, each behind the framework's
// require-auth guard (any signed-in record).
void SetupWorkflowRoutes(framework::http::RouterGroup& router, std::string_view base_path,
                         std::shared_ptr<const WorkflowRoutes> routes);

}  // namespace tallowfen::workflow
