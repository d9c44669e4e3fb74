#include "app/hooks_workflows.h"

#include <string>

#include "base/strings.h"
#include "errors/app_error.h"
#include "errors/status_table.h"
#include "framework/api/record_api.h"
#include "framework/app.h"
#include "framework/http/api_error.h"
#include "framework/store/record.h"
#include "log/log.h"
#include "workflow/cron_scheduler.h"
#include "workflow/definition_loader.h"
#include "workflow/resource_validator.h"
#include "workflow/save_checks.h"
#include "workflow/schema_loader.h"

namespace tallowfen::app {

namespace store = framework::store;
namespace api = framework::api;
namespace http = framework::http;

namespace {

constexpr const char* kDefinitions = "wf_workflow_definitions";

template <class T>
std::shared_ptr<T> Lookup(const ServiceRegistry& registry, const char* key, const char* missing) {
  auto service = GetTypedService<T>(registry, key);
  if (!service) {
    log::Error().Err(service.error()).Msg(missing);
    return nullptr;
  }
  return *service;
}

// The trimmed text under `key` when the body holds a non-blank text there.
std::optional<std::string> BodyText(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  std::string_view trimmed = base::TrimSpace(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

workflow::ValidationErrors ValidateWorkflowYAML(const ServiceRegistry& registry,
                                                const std::string& yaml,
                                                const store::Record& record,
                                                const std::string& name) {
  auto loader = Lookup<workflow::WorkflowSchemaLoader>(registry, "workflow_schema_loader",
                                                       "WorkflowSchemaLoader not available");
  if (!loader) {
    workflow::ValidationErrors errors;
    errors.Add("root", "workflow schema loader not available");
    return errors;
  }
  auto loaded = loader->LoadWorkflow(yaml);
  if (!loaded) return loaded.error();
  std::string account(base::TrimSpace(record.GetString("account")));
  if (account.empty()) return {};
  loaded->account_id = account;
  loaded->id = record.Id();
  loaded->name = name;  // the name it is saved under: references are checked as after the save
  auto resources = Lookup<workflow::WorkflowResourceValidator>(
      registry, "workflow_resource_validator", "WorkflowResourceValidator not available");
  auto definitions = Lookup<workflow::WorkflowDefinitionLoader>(
      registry, "workflow_definition_loader", "WorkflowDefinitionLoader not available");
  return workflow::ValidateDefinitionForSave(base::Context::Background(), *loaded, resources.get(),
                                             definitions.get());
}

// Whether a definition's YAML asks for a cron job: enabled, scheduled, with an expression and a
// known time zone (what the cron scheduler registers).
bool WantsSchedule(const workflow::WorkflowSchemaLoader& loader, const std::string& yaml) {
  auto loaded = loader.LoadWorkflow(yaml);
  if (!loaded) return false;
  auto desired = workflow::DesiredScheduleOf(&*loaded);
  return desired && desired->has_value();
}

// A definition that becomes an enabled scheduled one (created as one, or updated from one that
// was not) must fit under the bound on its account's enabled scheduled definitions (429
// otherwise). Checked inside the write's transaction, against the stored definitions: every
// save path passes here, and the one writer orders parallel saves, so the last place is taken
// once. An update that keeps a schedule takes no new place.
base::Status CheckScheduleRoomOnWrite(const ServiceRegistry& registry, store::RecordEvent& e,
                                      bool update) {
  if (e.record == nullptr || e.store == nullptr) return base::Ok();
  auto loader = GetTypedService<workflow::WorkflowSchemaLoader>(registry, "workflow_schema_loader");
  auto scheduler =
      GetTypedService<workflow::WorkflowCronScheduler>(registry, "workflow_cron_scheduler");
  if (!loader || !scheduler) return base::Ok();
  const store::Record& record = *e.record;
  if (!WantsSchedule(**loader, record.GetString("yaml"))) return base::Ok();
  std::string account = record.GetString("account");
  if (update && WantsSchedule(**loader, record.Original().GetString("yaml"))) return base::Ok();
  const int64_t limit = (*scheduler)->MaxScheduledPerAccount();
  constexpr int64_t kPage = 200;
  int64_t others = 0;
  for (int64_t offset = 0;; offset += kPage) {
    auto page = e.store->FindRecordsByFilter(
        kDefinitions, "account = {:account} && id != {:id} && (yaml ~ {:kind} || yaml ~ {:cron})",
        "created", kPage, offset,
        {{"account", account},
         {"id", record.Id()},
         {"kind", std::string("scheduled")},
         {"cron", std::string("cron_expression")}});
    if (!page) return base::Fail(page.error());
    for (const store::Record& other : *page) {
      if (!WantsSchedule(**loader, other.GetString("yaml")) || ++others < limit) continue;
      // The same sentence for every caller: the record API answers it, a pack installation
      // reports it on the item.
      std::string text =
          http::NormalizeMessage(workflow::ScheduledWorkflowLimitError{account, limit}.Text());
      return base::Fail(
          errors::LimitReply(errors::ErrLimitReached("scheduled_workflow_limit", text)));
    }
    if (static_cast<int64_t>(page->size()) < kPage) return base::Ok();
  }
}

base::Status PrepareWorkflowDefinitionYAML(const ServiceRegistry& registry,
                                           api::RecordRequestEvent& e, const nlohmann::json& body,
                                           bool update) {
  store::Record& record = *e.record;
  std::string yaml;
  auto body_yaml = body.find("yaml");
  bool body_has_yaml = body_yaml != body.end() && body_yaml->is_string() &&
                       !base::TrimSpace(body_yaml->get_ref<const std::string&>()).empty();
  if (body_has_yaml) {
    yaml = body_yaml->get<std::string>();
  } else {
    yaml = std::string(base::TrimSpace(record.GetString("yaml")));
  }
  if (yaml.empty()) return base::Ok();
  if (update && !body_has_yaml && !body.contains("name") && !body.contains("description")) {
    return base::Ok();
  }
  std::string name =
      BodyText(body, "name").value_or(std::string(base::TrimSpace(record.GetString("name"))));
  workflow::ValidationErrors findings = ValidateWorkflowYAML(registry, yaml, record, name);
  if (findings.HasErrors()) {
    return base::Fail(http::NewBadRequestError(
        fmt::format("workflow definition validation failed: {}", findings.Text())));
  }
  std::string description =
      BodyText(body, "description")
          .value_or(std::string(base::TrimSpace(record.GetString("description"))));
  auto injected = workflow::InjectDefinitionMetadataIntoYAML(yaml, name, description);
  if (!injected) {
    return base::Fail(http::NewBadRequestError(
        fmt::format("workflow definition metadata injection failed: {}", injected.error().Text())));
  }
  record.Set("yaml", *injected);
  return base::Ok();
}

base::Status OnDefinitionRequest(const ServiceRegistry& registry, api::RecordRequestEvent& e,
                                 const store::Next& next, bool update) {
  if (e.record == nullptr) return next();
  const nlohmann::json& body = e.Body();
  if (!body.is_object()) {
    log::Warn().Msg("Failed to parse request data for workflow validation");
    return next();
  }
  // The record API would store any value as text, past every check below.
  if (auto it = body.find("yaml"); it != body.end() && !it->is_string()) {
    return base::Fail(http::NewBadRequestError(
        update ? "Failed to update record." : "Failed to create record.",
        {{"yaml", {{"code", "validation_invalid_type"}, {"message", "Must be a text."}}}}));
  }
  // A create for another account than the caller's is refused by the create rule; nothing is
  // checked against that account first.
  if (!update && !e.superuser && e.auth != nullptr &&
      e.auth->GetString("account") != e.record->GetString("account")) {
    return next();
  }
  if (auto st = PrepareWorkflowDefinitionYAML(registry, e, body, update); !st) {
    std::string name = e.record->GetString("name");
    if (update) {
      log::Error()
          .Err(st.error())
          .Str("workflow_id", e.record->Id())
          .Str("workflow_name", name)
          .Msg("Workflow definition prepare failed on update");
    } else {
      log::Error()
          .Err(st.error())
          .Str("workflow_name", name)
          .Msg("Workflow definition prepare failed on create");
    }
    return st;
  }
  return next();
}

}  // namespace

void SetupWorkflowHooks(framework::App& app, const ServiceRegistry& registry) {
  const ServiceRegistry* reg = &registry;
  app.OnRecordCreateRequest().Bind(
      [reg](api::RecordRequestEvent& e, const store::Next& next) {
        return OnDefinitionRequest(*reg, e, next, false);
      },
      {kDefinitions});
  app.OnRecordUpdateRequest().Bind(
      [reg](api::RecordRequestEvent& e, const store::Next& next) {
        return OnDefinitionRequest(*reg, e, next, true);
      },
      {kDefinitions});
  // Whoever saves it, a definition stays in its account.
  app.OnRecordUpdateExecute().Bind(
      [](store::RecordEvent& e, const store::Next& next) -> base::Status {
        if (e.record != nullptr &&
            e.record->GetString("account") != e.record->Original().GetString("account")) {
          return base::Fail(
              http::NewBadRequestError("workflow definition account cannot be changed"));
        }
        return next();
      },
      {kDefinitions});
  // Whoever saves it, a definition's schedule fits under its account's bound.
  app.OnRecordCreateExecute().Bind(
      [reg](store::RecordEvent& e, const store::Next& next) -> base::Status {
        if (auto st = CheckScheduleRoomOnWrite(*reg, e, false); !st) return st;
        return next();
      },
      {kDefinitions});
  app.OnRecordUpdateExecute().Bind(
      [reg](store::RecordEvent& e, const store::Next& next) -> base::Status {
        if (auto st = CheckScheduleRoomOnWrite(*reg, e, true); !st) return st;
        return next();
      },
      {kDefinitions});
  // The schedule follows every save path (record API, server code, pack installation).
  auto schedule = [reg](store::RecordEvent& e, const store::Next& next, const char* failure,
                        bool remove) -> base::Status {
    auto scheduler =
        GetTypedService<workflow::WorkflowCronScheduler>(*reg, "workflow_cron_scheduler");
    if (!scheduler) {
      log::Warn().Msg("WorkflowCronScheduler not available");
    } else if (e.record != nullptr) {
      std::string id = e.record->Id();
      base::Status st = remove ? (*scheduler)->RemoveWorkflow(base::Context::Background(), id)
                               : (*scheduler)->ReconcileWorkflow(base::Context::Background(), id);
      if (!st) log::Error().Err(st.error()).Str("workflow_id", id).Msg(failure);
    }
    return next();
  };
  app.OnRecordAfterCreateSuccess().Bind(
      [schedule](store::RecordEvent& e, const store::Next& next) {
        return schedule(e, next, "Failed to reconcile workflow schedule after create", false);
      },
      {kDefinitions});
  app.OnRecordAfterUpdateSuccess().Bind(
      [schedule](store::RecordEvent& e, const store::Next& next) {
        return schedule(e, next, "Failed to reconcile workflow schedule after update", false);
      },
      {kDefinitions});
  app.OnRecordDeleteExecute().Bind(
      [schedule](store::RecordEvent& e, const store::Next& next) {
        return schedule(e, next, "Failed to remove workflow schedule before delete", true);
      },
      {kDefinitions});

  // Executions, their steps and trigger instances are written by the engine only; users read
  // them through the record API and act on them through the workflow routes.
  auto server_only = [](api::RecordRequestEvent& e, const store::Next& next) -> base::Status {
    if (e.superuser) return next();
    return base::Fail(http::NewForbiddenError("Only superusers can perform this action."));
  };
  const std::vector<std::string> engine = {"wf_workflow_executions", "wf_workflow_execution_steps",
                                           "wf_trigger_instances"};
  app.OnRecordCreateRequest().Bind(server_only, engine);
  app.OnRecordUpdateRequest().Bind(server_only, engine);
  app.OnRecordDeleteRequest().Bind(server_only, engine);
}

}  // namespace tallowfen::app
