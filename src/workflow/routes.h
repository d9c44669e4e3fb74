// The workflow routes under the API base path. Definitions, executions and steps themselves are
// read and written through the framework's record API; these routes cover what it cannot do.
//
//   POST /workflows/validate  {"yaml"} -> 200 {"valid", "errors"?, "message"}
//   GET  /workflows/facets    -> 200 {"categories", "tags"}
//
// Every route requires a signed-in record; the caller (account and user) is resolved through the
// authorization service, whose errors are returned unchanged.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "tools/caller.h"
#include "workflow/definition_loader.h"
#include "workflow/facets.h"
#include "workflow/resource_validator.h"
#include "workflow/schema_loader.h"

namespace tallowfen::framework::http {
class Event;
class RouterGroup;
}  // namespace tallowfen::framework::http

namespace tallowfen::workflow {

// The caller of a request (the authorization service's caller extraction).
using CallerExtractor =
    std::function<base::Result<tools::CallerInfo>(framework::http::Event& event)>;

struct WorkflowRouteDeps {
  CallerExtractor caller;
  std::shared_ptr<const WorkflowDefinitionLoader> definition_loader;
  std::shared_ptr<const WorkflowSchemaLoader> schema_loader;
  std::shared_ptr<const WorkflowResourceValidator> resource_validator;
  std::shared_ptr<const WorkflowDefinitionFacetService> facet_service;
  // Slot: the trigger handler and the execution service, for the trigger route and the step
  // control routes (rerun, cancel, approve, reject).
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

 private:
  base::Result<tools::CallerInfo> Caller(framework::http::Event& e) const;
  WorkflowRouteDeps deps_;
};

// Registers the routes at `base_path` + "/workflows/..." on `router`, each behind the framework's
// require-auth guard (any signed-in record).
void SetupWorkflowRoutes(framework::http::RouterGroup& router, std::string_view base_path,
                         std::shared_ptr<const WorkflowRoutes> routes);

}  // namespace tallowfen::workflow
