#include "workflow/routes.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "framework/auth/auth.h"
#include "framework/http/api_error.h"
#include "framework/http/event.h"
#include "framework/http/router.h"
#include "log/log.h"
#include "workflow/save_checks.h"

namespace tallowfen::workflow {

namespace http = framework::http;

base::Result<tools::CallerInfo> WorkflowRoutes::Caller(http::Event& e) const {
  if (!deps_.caller) return base::Fail(http::NewUnauthorizedError("Account context is required"));
  auto caller = deps_.caller(e);
  if (!caller) return caller;
  if (caller->account_id.empty()) {
    return base::Fail(http::NewUnauthorizedError("Account context is required"));
  }
  return caller;
}

base::Status WorkflowRoutes::HandleValidateWorkflow(http::Event& e) const {
  auto caller = Caller(e);
  if (!caller) return base::Fail(caller.error());
  auto data = e.BodyData();
  if (!data || !(*data)->is_object()) {
    return base::Fail(http::NewBadRequestError("Invalid request body", nullptr,
                                               data ? std::nullopt : std::optional(data.error())));
  }
  const nlohmann::json* body = *data;
  auto field = body->find("yaml");
  std::string yaml;
  if (field != body->end() && !field->is_null()) {
    if (!field->is_string()) return base::Fail(http::NewBadRequestError("Invalid request body"));
    yaml = field->get<std::string>();
  }
  if (yaml.empty()) return base::Fail(http::NewBadRequestError("YAML content is required"));
  if (base::RuneCount(yaml) > kMaxValidateYamlChars) {
    return base::Fail(http::NewBadRequestError(fmt::format(
        "YAML content exceeds maximum length of {} characters", kMaxValidateYamlChars)));
  }

  ValidationErrors findings;
  auto loaded = deps_.schema_loader->LoadWorkflow(yaml);
  if (!loaded) {
    findings = loaded.error();
  } else {
    loaded->account_id = caller->account_id;
    findings = ValidateDefinitionForSave(e.context(), *loaded, deps_.resource_validator.get(),
                                         deps_.definition_loader.get());
  }

  nlohmann::ordered_json reply;
  if (!findings.HasErrors()) {
    reply["valid"] = true;
    reply["message"] = "Workflow definition is valid";
    return e.JSON(200, reply);
  }
  log::Ctx(e.context())
      .Debug()
      .Str("account_id", caller->account_id)
      .Any("validation_errors", nlohmann::json::parse(findings.ToJson().dump()))
      .Msg("Workflow definition YAML validation failed");
  reply["valid"] = false;
  reply["errors"] = findings.ToJson();
  reply["message"] = "Workflow definition validation failed";
  return e.JSON(200, reply);
}

base::Status WorkflowRoutes::HandleWorkflowDefinitionFacets(http::Event& e) const {
  auto caller = Caller(e);
  if (!caller) return base::Fail(caller.error());
  auto facets = deps_.facet_service->GetDefinitionFacets(e.context(), caller->account_id);
  if (!facets) {
    log::Ctx(e.context())
        .Error()
        .Err(facets.error())
        .Str("account_id", caller->account_id)
        .Msg("Failed to load workflow facets");
    return base::Fail(http::NewInternalServerError("Failed to load workflow facets"));
  }
  return e.JSON(200, facets->ToJson());
}

void SetupWorkflowRoutes(http::RouterGroup& router, std::string_view base_path,
                         std::shared_ptr<const WorkflowRoutes> routes) {
  std::string prefix = std::string(base_path) + "/workflows";
  // Slot: POST {id}/trigger (trigger handler, definition loader).
  router
      .POST(prefix + "/validate",
            [routes](http::Event& e) { return routes->HandleValidateWorkflow(e); })
      .Use(framework::auth::RequireAuth())
      .SetBodyLimit(kValidateBodyLimit);
  router
      .GET(prefix + "/facets",
           [routes](http::Event& e) { return routes->HandleWorkflowDefinitionFacets(e); })
      .Use(framework::auth::RequireAuth());
  // Slot: POST {workflow_id}/executions/{execution_id}/steps/{step_id}/rerun, .../cancel,
  // .../approve and .../reject (execution service).
  log::Info().Msg("Workflow API endpoints registered");
}

}  // namespace tallowfen::workflow
