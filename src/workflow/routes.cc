/*
 * Answers the workflow HTTP routes by checking the request, calling a collaborator and turning its
 * result into a JSON reply or an API error. The handlers resolve the caller through one helper, so
 * the work behind them runs with a non-empty account id. Failures of the trigger and step services
 * go through status tables that pick the status and text, and that status also picks the log
 * level. The step handlers share a common front (ids and account) and a common back (reply,
 * warning or refusal), and differ in the body they read and the service call they make. The
 * handlers keep no state between requests; the setup function at the end binds them to paths.
 */
#include "workflow/routes.h"

#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "errors/status_table.h"
#include "framework/auth/auth.h"
#include "framework/http/api_error.h"
#include "framework/http/event.h"
#include "framework/http/router.h"
#include "log/log.h"
#include "workflow/save_checks.h"

namespace tallowfen::workflow {

namespace http = framework::http;

namespace {

// The answers to the service's failures, route by route.
const errors::StatusTable& LoadDefinitionAnswers() {
  // Built once, on the first call, and shared by later requests; C++ makes the initialisation of a
  // function-local static thread-safe. Only a missing definition has its own row, so other kinds
  // of error take the fallback text.
  static const errors::StatusTable table(
      {{.status = 404, .text = "Workflow not found", .kind = base::ErrorKind::kNotFound}},
      "Failed to load workflow definition");
  return table;
}

const errors::StatusTable& TriggerAnswers() {
  // The row for invalid input names no fixed text, so the client reads the error's own message,
  // such as which input is missing.
  static const errors::StatusTable table(
      {
          errors::LimitRow(),
          {.status = 400, .kind = base::ErrorKind::kInvalid},
      },
      "Failed to trigger workflow");
  return table;
}

// A step operation's failure, answered with the error's own text; `failure` is its 500 text.
errors::StatusAnswer StepAnswer(const base::Error& err, std::string_view failure) {
  // Not static, unlike the two tables above: `failure` differs by operation, and a static table
  // would keep the text of the first call for all later ones. A conflict is answered 400 here,
  // like invalid input.
  const errors::StatusTable table(
      {
          {.status = 404, .kind = base::ErrorKind::kNotFound},
          {.status = 403, .kind = base::ErrorKind::kRefused},
          {.status = 400, .kind = base::ErrorKind::kInvalid},
          {.status = 400, .kind = base::ErrorKind::kConflict},
          errors::LimitRow(),
      },
      failure);
  return table.Answer(err);
}

// A refusal that the request caused is logged at warn, a failure of the server at error.
log::Event RouteFailureLog(http::Event& e, const errors::StatusAnswer& answer) {
  return answer.status < 500 ? log::Ctx(e.context()).Warn() : log::Ctx(e.context()).Error();
}

}  // namespace

// Handlers return this error as it is. It comes from one of three places: no extractor was
// configured (401), the extractor failed (its own error, unchanged), or the caller has no account
// (401).
base::Result<auth::CallerInfo> WorkflowRoutes::Caller(http::Event& e) const {
  if (!deps_.caller) return base::Fail(http::NewUnauthorizedError("Account context is required"));
  auto caller = deps_.caller(e);
  if (!caller) return caller;
  // A blank account must not get further: the resource validator reports nothing for a definition
  // with a blank account, so its check would pass without having run.
  if (caller->account_id.empty()) {
    return base::Fail(http::NewUnauthorizedError("Account context is required"));
  }
  return caller;
}

// An invalid definition is still a successful request: the findings go out with status 200 and
// "valid" false. Error statuses are kept for a missing caller or an unusable request body.
base::Status WorkflowRoutes::HandleValidateWorkflow(http::Event& e) const {
  auto caller = Caller(e);
  if (!caller) return base::Fail(caller.error());
  auto data = e.BodyData();
  if (!data || !(*data)->is_object()) {
    // A body that could not be read passes its error along as the cause; a body that was read but
    // is not an object, such as a list, has no cause to give.
    return base::Fail(http::NewBadRequestError("Invalid request body", nullptr,
                                               data ? std::nullopt : std::optional(data.error())));
  }
  const nlohmann::json* body = *data;
  auto field = body->find("yaml");
  std::string yaml;
  // An absent or null "yaml" leaves the text empty and gets the "required" answer below, while a
  // number or a list is an invalid body.
  if (field != body->end() && !field->is_null()) {
    if (!field->is_string()) return base::Fail(http::NewBadRequestError("Invalid request body"));
    yaml = field->get<std::string>();
  }
  if (yaml.empty()) return base::Fail(http::NewBadRequestError("YAML content is required"));
  // Counts characters, not bytes: 120000 two-byte letters take 240000 bytes and still pass, and
  // the 120001st character is refused.
  if (base::RuneCount(yaml) > kMaxValidateYamlChars) {
    return base::Fail(http::NewBadRequestError(fmt::format(
        "YAML content exceeds maximum length of {} characters", kMaxValidateYamlChars)));
  }

  ValidationErrors findings;
  // On failure the loader hands back findings instead of a definition, so the checks that need a
  // parsed definition are skipped.
  auto loaded = deps_.schema_loader->LoadWorkflow(yaml);
  if (!loaded) {
    findings = loaded.error();
  } else {
    // Must come before the save checks, which look up records and sub-workflows within this
    // account. It replaces any account the decoded definition carries.
    loaded->account_id = caller->account_id;
    // Both pointers are only borrowed for the call, and a null one skips its check.
    findings = ValidateDefinitionForSave(e.context(), *loaded, deps_.resource_validator.get(),
                                         deps_.definition_loader.get());
  }

  nlohmann::ordered_json reply;
  if (!findings.HasErrors()) {
    reply["valid"] = true;
    reply["message"] = "Workflow definition is valid";
    return e.JSON(200, reply);
  }
  // Logged at debug because a failed validation is an ordinary answer to the user. The findings
  // pass through text to become a plain nlohmann::json value for the log entry.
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
  // The account comes from the resolved caller, not from the request, so a client cannot ask for
  // the facets of another account.
  auto facets = deps_.facet_service->GetDefinitionFacets(e.context(), caller->account_id);
  if (!facets) {
    log::Ctx(e.context())
        .Error()
        .Err(facets.error())
        .Str("account_id", caller->account_id)
        .Msg("Failed to load workflow facets");
    // The client gets only the fixed text; the cause stays in the log entry above.
    return base::Fail(http::NewInternalServerError("Failed to load workflow facets"));
  }
  return e.JSON(200, facets->ToJson());
}

// Runs from cheap to costly: the path id and body are checked first, then the caller, then
// ownership, and only then is the definition loaded and the run started.
base::Status WorkflowRoutes::HandleTriggerWorkflow(http::Event& e) const {
  std::string id = e.request().PathValue("id");
  if (id.empty()) return base::Fail(http::NewBadRequestError("Workflow ID is required"));
  auto body = e.BodyData();
  if (!body || !(*body)->is_object()) {
    return base::Fail(http::NewBadRequestError("Invalid request body", nullptr,
                                               body ? std::nullopt : std::optional(body.error())));
  }
  // Stays at its default when "inputs" is absent or null, which is why the log entry further down
  // tests for an object before listing keys.
  Value inputs;
  if (auto it = (*body)->find("inputs"); it != (*body)->end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(http::NewBadRequestError("Invalid request body"));
    inputs = *it;
  }
  auto caller = Caller(e);
  if (!caller) return base::Fail(caller.error());
  // Another account's definition is answered like a missing one, before its text is read.
  if (deps_.authorizer) {
    // The authorizer takes a pointer, so it gets a local copy of the caller.
    auth::CallerInfo who = *caller;
    if (auto st = deps_.authorizer->AssertWorkflowAccessible(e.context(), &who, id); !st) {
      return base::Fail(http::NewNotFoundError("Workflow not found", nullptr, st.error()));
    }
  }
  auto def = deps_.definition_loader->LoadDefinition(e.context(), id);
  if (!def) {
    errors::StatusAnswer answer = LoadDefinitionAnswers().Answer(def.error());
    // A missing definition is the client's concern and is returned without a log entry, with the
    // error attached. Anything answered 500 is logged first and returned without its cause.
    if (answer.status < 500) return base::Fail(answer.ToApiError(def.error()));
    log::Ctx(e.context())
        .Error()
        .Err(def.error())
        .Str("workflow_id", id)
        .Msg("Failed to load workflow definition");
    return base::Fail(answer.ToApiError());
  }
  // Still needed after the check above: the authorizer may be absent, and this compares the
  // account on the record that was really loaded. The text is the same as for a missing workflow.
  if ((*def)->account_id != caller->account_id) {
    return base::Fail(http::NewNotFoundError("Workflow not found"));
  }
  // A definition may exist without a trigger; it is refused here, before the trigger handler sees
  // it.
  if (!(*def)->trigger) {
    return base::Fail(
        http::NewBadRequestError("Workflow definition is missing trigger configuration"));
  }
  log::Ctx(e.context())
      .Debug()
      .Str("workflow_id", id)
      .Strs("input_keys",
            [&] {
              // Only the names of the inputs are logged, since their values are the user's data.
              std::vector<std::string> keys;
              if (inputs.is_object())
                for (auto it = inputs.begin(); it != inputs.end(); ++it) keys.push_back(it.key());
              return keys;
            }())
      .Msg("Triggering workflow");
  auto run = deps_.trigger_handler->OnManualTrigger(e.context(), **def, inputs, caller->user_id);
  if (!run) {
    errors::StatusAnswer answer = TriggerAnswers().Answer(run.error());
    // A refusal the request caused (a run limit, a missing input) is not a server failure.
    RouteFailureLog(e, answer)
        .Err(run.error())
        .Str("workflow_id", id)
        .Msg(answer.status < 500 ? "Workflow trigger refused" : "Failed to trigger workflow");
    return base::Fail(answer.ToApiError());
  }
  return e.JSON(200, run->ToJson());
}

// The path ids are checked before the caller, so a blank id gives 400 even when the caller could
// not be resolved.
base::Result<StepRef> WorkflowRoutes::StepRoute(http::Event& e) const {
  // Filled by position: workflow, execution, step, then the account, which stays empty until the
  // caller is known. Reordering the fields of StepRef would mix up the ids without a compile
  // error.
  StepRef ref{e.request().PathValue("workflow_id"), e.request().PathValue("execution_id"),
              e.request().PathValue("step_id"), ""};
  if (ref.workflow_id.empty() || ref.execution_id.empty() || ref.step_id.empty()) {
    return base::Fail(
        http::NewBadRequestError("Workflow ID, execution ID, and step ID are required"));
  }
  auto caller = Caller(e);
  if (!caller) return base::Fail(caller.error());
  ref.account_id = caller->account_id;
  return ref;
}

// Gives one of three answers: 200 on success, 200 with a "warning" when the operation went through
// with a reservation, or an API error from the step table.
base::Status WorkflowRoutes::StepReply(http::Event& e, const StepRef& ref, const base::Status& st,
                                       std::string_view operation, std::string_view message,
                                       std::string_view state) const {
  nlohmann::ordered_json reply;
  if (!st) {
    const base::Error& err = st.error();
    // Tested before the status table, which would otherwise turn this error into a failure reply.
    if (const auto* w = base::As<CancellationWarningError>(err)) {
      reply["message"] = message;
      reply["step_id"] = ref.step_id;
      reply["state"] = state;
      reply["warning"] = w->warning;
      return e.JSON(200, reply);
    }
    errors::StatusAnswer answer = StepAnswer(err, fmt::format("Failed to {} step", operation));
    // For example, a conflict on "approve" becomes status 400 and is logged at warn as "Refused to
    // approve step"; an error without a row becomes 500 and "Failed to approve step".
    RouteFailureLog(e, answer)
        .Err(err)
        .Str("workflow_id", ref.workflow_id)
        .Str("execution_id", ref.execution_id)
        .Str("step_id", ref.step_id)
        .Msg(fmt::format("{} to {} step", answer.status < 500 ? "Refused" : "Failed", operation));
    return base::Fail(answer.ToApiError());
  }
  // The state is the one the handler passed in for this operation; it is not read back from the
  // stored step.
  reply["message"] = message;
  reply["step_id"] = ref.step_id;
  reply["state"] = state;
  return e.JSON(200, reply);
}

namespace {

// The text under `key` of a body object: absent or null gives "", another type fails.
base::Result<std::string> OptionalBodyText(http::Event& e, const char* key) {
  // The key is optional but the object is not: {} gives "", while a list is refused with 400.
  auto body = e.BodyData();
  if (!body || !(*body)->is_object()) {
    return base::Fail(http::NewBadRequestError("Invalid request body", nullptr,
                                               body ? std::nullopt : std::optional(body.error())));
  }
  auto it = (*body)->find(key);
  if (it == (*body)->end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(http::NewBadRequestError("Invalid request body"));
  return it->get<std::string>();
}

}  // namespace

base::Status WorkflowRoutes::HandleRerunStep(http::Event& e) const {
  auto ref = StepRoute(e);
  if (!ref) return base::Fail(ref.error());
  RerunStepOptions options;
  // Set before the body is read, so an absent or null "rerun_downstream" keeps true and only an
  // explicit false turns it off.
  options.rerun_downstream = true;
  auto body = e.BodyData();
  if (!body || !(*body)->is_object()) {
    return base::Fail(http::NewBadRequestError("Invalid request body", nullptr,
                                               body ? std::nullopt : std::optional(body.error())));
  }
  if (auto it = (*body)->find("changed_inputs"); it != (*body)->end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(http::NewBadRequestError("Invalid request body"));
    options.changed_inputs = *it;
  }
  if (auto it = (*body)->find("rerun_downstream"); it != (*body)->end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail(http::NewBadRequestError("Invalid request body"));
    options.rerun_downstream = it->get<bool>();
  }
  auto st = deps_.execution_service->RerunStep(e.context(), *ref, options);
  return StepReply(e, *ref, st, "rerun", "Step reset successfully", kStatePending);
}

// Reads no body, unlike the other step operations.
base::Status WorkflowRoutes::HandleCancelStep(http::Event& e) const {
  auto ref = StepRoute(e);
  if (!ref) return base::Fail(ref.error());
  auto st = deps_.execution_service->CancelStep(e.context(), *ref);
  return StepReply(e, *ref, st, "cancel", "Step cancelled successfully", kStateCancelled);
}

// The comment is read before the service call, so a malformed body leaves the step untouched.
base::Status WorkflowRoutes::HandleApproveStep(http::Event& e) const {
  auto ref = StepRoute(e);
  if (!ref) return base::Fail(ref.error());
  auto comment = OptionalBodyText(e, "comment");
  if (!comment) return base::Fail(comment.error());
  auto st = deps_.execution_service->ApproveStep(e.context(), *ref, *comment);
  return StepReply(e, *ref, st, "approve", "Step approved successfully", kStateSuccess);
}

// Rejecting ends the whole execution, so the reply reports the cancelled state rather than one of
// its own.
base::Status WorkflowRoutes::HandleRejectStep(http::Event& e) const {
  auto ref = StepRoute(e);
  if (!ref) return base::Fail(ref.error());
  auto reason = OptionalBodyText(e, "reason");
  if (!reason) return base::Fail(reason.error());
  auto st = deps_.execution_service->RejectStep(e.context(), *ref, *reason);
  return StepReply(e, *ref, st, "reject", "Step rejected; execution cancelled", kStateCancelled);
}

// Each handler captures its own copy of the shared pointer, which keeps `routes` alive as long as
// the router holds the handler. The facets and validate routes are registered unconditionally, so
// their services must be set.
void SetupWorkflowRoutes(http::RouterGroup& router, std::string_view base_path,
                         std::shared_ptr<const WorkflowRoutes> routes) {
  std::string prefix = std::string(base_path) + "/workflows";
  // The handler uses the trigger handler without a null check; leaving the route out is what
  // protects it. The step routes below follow the same rule.
  if (routes->CanTrigger()) {
    router
        .POST(prefix + "/{id}/trigger",
              [routes](http::Event& e) { return routes->HandleTriggerWorkflow(e); })
        .Use(framework::auth::RequireAuth());
  }
  // The limit is 1048576 bytes: 120000 characters written as six-byte JSON escapes come to 720000,
  // which leaves room for the rest of the body.
  router
      .POST(prefix + "/validate",
            [routes](http::Event& e) { return routes->HandleValidateWorkflow(e); })
      .Use(framework::auth::RequireAuth())
      .SetBodyLimit(kValidateBodyLimit);
  router
      .GET(prefix + "/facets",
           [routes](http::Event& e) { return routes->HandleWorkflowDefinitionFacets(e); })
      .Use(framework::auth::RequireAuth());
  if (routes->CanControlSteps()) {
    // StepRoute reads the ids by these placeholder names, so both places must change together.
    std::string step = prefix + "/{workflow_id}/executions/{execution_id}/steps/{step_id}";
    router.POST(step + "/rerun", [routes](http::Event& e) { return routes->HandleRerunStep(e); })
        .Use(framework::auth::RequireAuth());
    router.POST(step + "/cancel", [routes](http::Event& e) { return routes->HandleCancelStep(e); })
        .Use(framework::auth::RequireAuth());
    router
        .POST(step + "/approve", [routes](http::Event& e) { return routes->HandleApproveStep(e); })
        .Use(framework::auth::RequireAuth());
    router.POST(step + "/reject", [routes](http::Event& e) { return routes->HandleRejectStep(e); })
        .Use(framework::auth::RequireAuth());
  }
  log::Info().Msg("Workflow API endpoints registered");
}

}  // namespace tallowfen::workflow
