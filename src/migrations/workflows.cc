// Workflow definitions, executions, trigger instances, steps, their views, step and workflow
// templates, and packs.
#include "base/template.h"
#include "framework/store/store.h"
#include "migrations/internal.h"

namespace tallowfen::migrations {

namespace {

// ranked numbers the runs of each definition from newest to oldest by start time, using the
// creation time where the start is NULL; creation time and id settle ties. The test rn = 1 sits in
// the join condition because in a WHERE clause it would remove definitions that have no run. Those
// keep NULL latest_execution columns and the trigger kind 'unknown'. catalog_brand_new is 1 only
// without a run and with created and updated in the same minute: 10:05:02 and 10:05:58 give 1,
// 10:05:58 and 10:06:01 give 0.
constexpr std::string_view kCatalogQuery = R"~(WITH ranked AS (
    SELECT
        we.id AS exec_id,
        we.workflow_definition AS def_id,
        we.state AS exec_state,
        we.started_at AS exec_started_at,
        we.completed_at AS exec_completed_at,
        ROW_NUMBER() OVER (
            PARTITION BY we.workflow_definition
            ORDER BY COALESCE(we.started_at, we.created) DESC, we.created DESC, we.id DESC
        ) AS rn
    FROM {{.WorkflowExecutions}} we
)
SELECT
    wd.id,
    wd.name,
    wd.description,
    wd.category,
    wd.tags,
    wd.account,
    wd.created,
    wd.updated,
    r.exec_id AS latest_execution,
    r.exec_state AS latest_execution_state,
    r.exec_started_at AS latest_execution_started_at,
    r.exec_completed_at AS latest_execution_completed_at,
    COALESCE(wti.kind, 'unknown') AS latest_trigger_kind,
    wti.event_firing_time AS latest_trigger_event_firing_time,
    (r.exec_id IS NULL AND strftime('%Y-%m-%d %H:%M', wd.created) = strftime('%Y-%m-%d %H:%M', wd.updated)) AS catalog_brand_new
FROM {{.WorkflowDefinitions}} wd
LEFT JOIN ranked r ON wd.id = r.def_id AND r.rn = 1
LEFT JOIN {{.WorkflowTriggerInstances}} wti ON r.exec_id = wti.workflow_execution)~";

}  // namespace

// The names are written out here instead of being taken from TemplateData, so the SQL can be built
// without a transaction. They must stay equal to the entries of the same keys there. The result is
// plain SQL; CreateCatalog escapes it before placing it in JSON.
base::Result<std::string> BuildWorkflowDefinitionCatalogViewQuery() {
  return base::RenderTemplate("wf_def_catalog_query", kCatalogQuery,
                              std::map<std::string, std::string>{
                                  {"WorkflowExecutions", "wf_workflow_executions"},
                                  {"WorkflowTriggerInstances", "wf_trigger_instances"},
                                  {"WorkflowDefinitions", "wf_workflow_definitions"},
                              });
}

namespace internal {

namespace {

// Access goes by account: the caller must be signed in and share the record's account. The update
// rule accepts a body that leaves account out or repeats the stored one, so an update cannot move
// a definition to another account. Names are unique within an account, so two accounts may each
// have a "daily" but one account cannot have two. That unique index starts with name, which is why
// lookups by account alone have an index of their own. Deleting an account deletes its
// definitions.
constexpr std::string_view kDefinitions = R"~({
  "id": "tfc_{{.WorkflowDefinitions}}", "name": "{{.WorkflowDefinitions}}", "type": "base", "system": false,
  "fields": [
    {"id": "name_column", "name": "name", "type": "text", "required": true},
    {"id": "description_column", "name": "description", "type": "text"},
    {"id": "wf_def_category_column", "name": "category", "type": "text"},
    {"id": "wf_def_tags_column", "name": "tags", "type": "json"},
    {"id": "account_column", "name": "account", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "yaml_column", "name": "yaml", "type": "text", "required": true, "max": 120000},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": [
    "CREATE INDEX `idx_wf_definitions_account` ON `{{.WorkflowDefinitions}}` (`account`)",
    "CREATE INDEX `idx_wf_definitions_name` ON `{{.WorkflowDefinitions}}` (`name`)",
    "CREATE INDEX `idx_wf_definitions_category` ON `{{.WorkflowDefinitions}}` (`category`)",
    "CREATE UNIQUE INDEX `idx_wf_definitions_name_account_unique` ON `{{.WorkflowDefinitions}}` (`name`, `account`)"
  ],
  "listRule": "@request.auth.id != '' && @request.auth.account = account",
  "viewRule": "@request.auth.id != '' && @request.auth.account = account",
  "createRule": "@request.auth.id != '' && @request.auth.account = account",
  "updateRule": "@request.auth.id != '' && @request.auth.account = account && (@request.body.account:isset = false || @request.body.account = account)",
  "deleteRule": "@request.auth.id != '' && @request.auth.account = account"
})~";

// An execution has no account of its own; the rules reach it through workflow_definition.account.
// The update rule therefore pins workflow_definition, since pointing a run at another definition
// could change the account that owns it. The list of states is repeated in kSummary and kCatalog,
// which expose the same column, so a new state has to reach all three collections. Deleting a
// definition removes its executions, and through them their steps and trigger instances.
constexpr std::string_view kExecutions = R"~({
  "id": "tfc_{{.WorkflowExecutions}}", "name": "{{.WorkflowExecutions}}", "type": "base", "system": false,
  "fields": [
    {"id": "workflow_definition_column", "name": "workflow_definition", "type": "relation", "required": true,
     "collectionId": "tfc_{{.WorkflowDefinitions}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "state_column", "name": "state", "type": "select", "required": true,
     "values": ["pending", "preparing", "running", "paused", "success", "failed", "cancelled", "skipped"], "maxSelect": 1},
    {"id": "inputs_column", "name": "inputs", "type": "json"},
    {"id": "outputs_column", "name": "outputs", "type": "json"},
    {"id": "step_execution_order_column", "name": "step_execution_order", "type": "json"},
    {"id": "error_message_column", "name": "error_message", "type": "text"},
    {"id": "started_at_column", "name": "started_at", "type": "date"},
    {"id": "completed_at_column", "name": "completed_at", "type": "date"},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": [
    "CREATE INDEX `idx_wf_executions_workflow_definition` ON `{{.WorkflowExecutions}}` (`workflow_definition`)",
    "CREATE INDEX `idx_wf_executions_state` ON `{{.WorkflowExecutions}}` (`state`)"
  ],
  "listRule": "@request.auth.id != '' && @request.auth.account = workflow_definition.account",
  "viewRule": "@request.auth.id != '' && @request.auth.account = workflow_definition.account",
  "createRule": "@request.auth.id != '' && @request.auth.account = workflow_definition.account",
  "updateRule": "@request.auth.id != '' && @request.auth.account = workflow_definition.account && (@request.body.workflow_definition:isset = false || @request.body.workflow_definition = workflow_definition)",
  "deleteRule": "@request.auth.id != '' && @request.auth.account = workflow_definition.account"
})~";

// The account is two relations away here, by way of the execution and its definition, and the
// update rule pins workflow_execution for the same reason kExecutions pins its definition. The
// event time is required while the execution is optional. Both view queries join this collection
// on workflow_execution, which the first index covers. The 'unknown' kind seen in those views is
// not a value of this select; it comes from their COALESCE.
constexpr std::string_view kTriggerInstances = R"~({
  "id": "tfc_{{.WorkflowTriggerInstances}}", "name": "{{.WorkflowTriggerInstances}}", "type": "base", "system": false,
  "fields": [
    {"id": "kind_column", "name": "kind", "type": "select", "required": true,
     "values": ["manual", "scheduled", "webhook", "event"], "maxSelect": 1},
    {"id": "workflow_execution_column", "name": "workflow_execution", "type": "relation",
     "collectionId": "tfc_{{.WorkflowExecutions}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "contexts_column", "name": "contexts", "type": "json"},
    {"id": "event_firing_time_column", "name": "event_firing_time", "type": "date", "required": true},
    {"id": "trigger_data_column", "name": "trigger_data", "type": "json"},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": [
    "CREATE INDEX `idx_wf_trigger_instances_execution` ON `{{.WorkflowTriggerInstances}}` (`workflow_execution`)",
    "CREATE INDEX `idx_wf_trigger_instances_kind` ON `{{.WorkflowTriggerInstances}}` (`kind`)",
    "CREATE INDEX `idx_wf_trigger_instances_event_time` ON `{{.WorkflowTriggerInstances}}` (`event_firing_time`)"
  ],
  "listRule": "@request.auth.id != '' && @request.auth.account = workflow_execution.workflow_definition.account",
  "viewRule": "@request.auth.id != '' && @request.auth.account = workflow_execution.workflow_definition.account",
  "createRule": "@request.auth.id != '' && @request.auth.account = workflow_execution.workflow_definition.account",
  "updateRule": "@request.auth.id != '' && @request.auth.account = workflow_execution.workflow_definition.account && (@request.body.workflow_execution:isset = false || @request.body.workflow_execution = workflow_execution)",
  "deleteRule": "@request.auth.id != '' && @request.auth.account = workflow_execution.workflow_definition.account"
})~";

// The states listed here are the starting set, equal to kStepStates7; later migrations replace the
// list as a whole. A further state belongs in a new migration, because editing this text would not
// reach a store where this migration has already been applied. The index on workflow_execution and
// state together serves lookups of one run's steps in a given state, while the one on state alone
// serves lookups across runs.
constexpr std::string_view kSteps = R"~({
  "id": "tfc_{{.WorkflowExecutionSteps}}", "name": "{{.WorkflowExecutionSteps}}", "type": "base", "system": false,
  "fields": [
    {"id": "workflow_execution_column", "name": "workflow_execution", "type": "relation", "required": true,
     "collectionId": "tfc_{{.WorkflowExecutions}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "step_definition_column", "name": "step_definition", "type": "text", "required": true},
    {"id": "state_column", "name": "state", "type": "select", "required": true,
     "values": ["pending", "running", "awaiting_approval", "success", "failed", "skipped", "cancelled"], "maxSelect": 1},
    {"id": "inputs_column", "name": "inputs", "type": "json"},
    {"id": "outputs_column", "name": "outputs", "type": "json"},
    {"id": "error_message_column", "name": "error_message", "type": "text"},
    {"id": "attempt_count_column", "name": "attempt_count", "type": "number"},
    {"id": "started_at_column", "name": "started_at", "type": "date"},
    {"id": "completed_at_column", "name": "completed_at", "type": "date"},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": [
    "CREATE INDEX `idx_wf_execution_steps_workflow_execution` ON `{{.WorkflowExecutionSteps}}` (`workflow_execution`)",
    "CREATE INDEX `idx_wf_execution_steps_state` ON `{{.WorkflowExecutionSteps}}` (`state`)",
    "CREATE INDEX `idx_wf_execution_steps_execution_state` ON `{{.WorkflowExecutionSteps}}` (`workflow_execution`, `state`)"
  ],
  "listRule": "@request.auth.id != '' && @request.auth.account = workflow_execution.workflow_definition.account",
  "viewRule": "@request.auth.id != '' && @request.auth.account = workflow_execution.workflow_definition.account",
  "createRule": "@request.auth.id != '' && @request.auth.account = workflow_execution.workflow_definition.account",
  "updateRule": "@request.auth.id != '' && @request.auth.account = workflow_execution.workflow_definition.account && (@request.body.workflow_execution:isset = false || @request.body.workflow_execution = workflow_execution)",
  "deleteRule": "@request.auth.id != '' && @request.auth.account = workflow_execution.workflow_definition.account"
})~";

// Starts from executions and uses LEFT JOINs, so a run without a trigger instance still appears,
// with the kind 'unknown' and NULL contexts and event time. The account is taken from the
// definition because executions do not store it, and the rules of the view compare against that
// column. Column names and aliases here must match the field names in kSummary.
constexpr std::string_view kSummaryQuery = R"~(SELECT 
    we.id,
    we.workflow_definition,
    we.state,
    we.inputs,
    we.outputs,
    we.step_execution_order,
    we.error_message,
    we.started_at,
    we.completed_at,
    we.created,
    we.updated,
    COALESCE(wti.kind, 'unknown') as trigger_kind,
    wti.contexts as trigger_contexts,
    wti.event_firing_time,
    wd.account
FROM {{.WorkflowExecutions}} we
LEFT JOIN {{.WorkflowTriggerInstances}} wti ON we.id = wti.workflow_execution
LEFT JOIN {{.WorkflowDefinitions}} wd ON we.workflow_definition = wd.id)~";

// CreateView fills viewQuery with the rendered and escaped kSummaryQuery; the surrounding quotes
// belong to this text. Unescaped SQL would break the JSON, as the query contains line breaks.
// created and updated are plain dates instead of autodate fields, since the view only passes on
// values set in the executions. trigger_kind is text, which leaves room for 'unknown'. The write
// rules are null because a view has no rows of its own to change.
constexpr std::string_view kSummary = R"~({
  "id": "tfc_wf_execution_summary", "name": "wf_execution_summary", "type": "view", "system": false,
  "fields": [
    {"id": "id_column", "name": "id", "type": "text", "primaryKey": true, "required": true, "system": true},
    {"id": "workflow_definition_column", "name": "workflow_definition", "type": "relation",
     "collectionId": "tfc_{{.WorkflowDefinitions}}", "cascadeDelete": false, "maxSelect": 1},
    {"id": "state_column", "name": "state", "type": "select",
     "values": ["pending", "preparing", "running", "paused", "success", "failed", "cancelled", "skipped"], "maxSelect": 1},
    {"id": "inputs_column", "name": "inputs", "type": "json"},
    {"id": "outputs_column", "name": "outputs", "type": "json"},
    {"id": "step_execution_order_column", "name": "step_execution_order", "type": "json"},
    {"id": "error_message_column", "name": "error_message", "type": "text"},
    {"id": "started_at_column", "name": "started_at", "type": "date"},
    {"id": "completed_at_column", "name": "completed_at", "type": "date"},
    {"id": "created_column", "name": "created", "type": "date"},
    {"id": "updated_column", "name": "updated", "type": "date"},
    {"id": "trigger_kind_column", "name": "trigger_kind", "type": "text"},
    {"id": "trigger_contexts_column", "name": "trigger_contexts", "type": "json"},
    {"id": "event_firing_time_column", "name": "event_firing_time", "type": "date"},
    {"id": "account_column", "name": "account", "type": "relation",
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": false, "maxSelect": 1}
  ],
  "indexes": [],
  "listRule": "@request.auth.id != '' && @request.auth.account = account",
  "viewRule": "@request.auth.id != '' && @request.auth.account = account",
  "createRule": null,
  "updateRule": null,
  "deleteRule": null,
  "viewQuery": "{{.ViewQuery}}"
})~";

// Rows with is_system set can be read by every signed-in user, other rows only by their own
// account. Creation through the rules requires is_system = false and the caller's account in the
// body. An update must start from a non-system row and may not change is_system or account: a body
// with is_system = true fails because the stored value is false. account is not required by the
// schema, so a system template can exist without one. The kinds listed are those of kKinds5,
// extended later by kKinds7.
constexpr std::string_view kStepTemplates = R"~({
  "id": "tfc_{{.StepTemplates}}", "name": "{{.StepTemplates}}", "type": "base", "system": false,
  "fields": [
    {"id": "name_column", "name": "name", "type": "text", "required": true, "presentable": true},
    {"id": "description_column", "name": "description", "type": "text"},
    {"id": "kind_column", "name": "kind", "type": "select", "required": true,
     "values": ["tool", "agent", "mcp_tool", "subworkflow", "human_approval"], "maxSelect": 1},
    {"id": "category_column", "name": "category", "type": "text", "required": true},
    {"id": "icon_column", "name": "icon", "type": "text"},
    {"id": "step_definition_column", "name": "step_definition", "type": "json", "required": true},
    {"id": "placeholders_column", "name": "placeholders", "type": "json"},
    {"id": "tags_column", "name": "tags", "type": "json"},
    {"id": "sort_order_column", "name": "sort_order", "type": "number", "onlyInt": true},
    {"id": "is_system_column", "name": "is_system", "type": "bool"},
    {"id": "account_column", "name": "account", "type": "relation",
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": [
    "CREATE INDEX `idx_wf_step_templates_account` ON `{{.StepTemplates}}` (`account`)",
    "CREATE INDEX `idx_wf_step_templates_kind` ON `{{.StepTemplates}}` (`kind`)",
    "CREATE INDEX `idx_wf_step_templates_category` ON `{{.StepTemplates}}` (`category`)",
    "CREATE INDEX `idx_wf_step_templates_is_system` ON `{{.StepTemplates}}` (`is_system`)"
  ],
  "listRule": "@request.auth.id != '' && (is_system = true || @request.auth.account = account)",
  "viewRule": "@request.auth.id != '' && (is_system = true || @request.auth.account = account)",
  "createRule": "@request.auth.id != '' && @request.body.is_system = false && @request.auth.account = @request.body.account",
  "updateRule": "@request.auth.id != '' && is_system = false && @request.auth.account = account && (@request.body.is_system:isset = false || @request.body.is_system = is_system) && (@request.body.account:isset = false || @request.body.account = account)",
  "deleteRule": "@request.auth.id != '' && is_system = false && @request.auth.account = account"
})~";

// Follows the visibility of kStepTemplates: system rows are shared, the rest stay within their
// account, and updates and deletes refuse system rows. Creation also demands a non-null account
// that equals the caller's. A template here carries a whole workflow as required YAML text, where
// a step template carries JSON in step_definition. star_count and is_system have their own
// indexes, so selecting or ordering by either does not depend on the account index.
constexpr std::string_view kWorkflowTemplates = R"~({
  "id": "tfc_{{.WorkflowTemplates}}", "name": "{{.WorkflowTemplates}}", "type": "base", "system": false,
  "fields": [
    {"id": "name_column", "name": "name", "type": "text", "required": true, "presentable": true},
    {"id": "description_column", "name": "description", "type": "text"},
    {"id": "category_column", "name": "category", "type": "text", "required": true},
    {"id": "icon_column", "name": "icon", "type": "text"},
    {"id": "yaml_column", "name": "yaml", "type": "text", "required": true},
    {"id": "placeholders_column", "name": "placeholders", "type": "json"},
    {"id": "tags_column", "name": "tags", "type": "json"},
    {"id": "sort_order_column", "name": "sort_order", "type": "number", "onlyInt": true},
    {"id": "star_count_column", "name": "star_count", "type": "number", "onlyInt": true},
    {"id": "is_system_column", "name": "is_system", "type": "bool"},
    {"id": "account_column", "name": "account", "type": "relation",
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": [
    "CREATE INDEX `idx_wf_templates_account` ON `{{.WorkflowTemplates}}` (`account`)",
    "CREATE INDEX `idx_wf_templates_name` ON `{{.WorkflowTemplates}}` (`name`)",
    "CREATE INDEX `idx_wf_templates_category` ON `{{.WorkflowTemplates}}` (`category`)",
    "CREATE INDEX `idx_wf_templates_is_system` ON `{{.WorkflowTemplates}}` (`is_system`)",
    "CREATE INDEX `idx_wf_templates_star_count` ON `{{.WorkflowTemplates}}` (`star_count`)"
  ],
  "listRule": "@request.auth.id != '' && (is_system = true || @request.auth.account = account)",
  "viewRule": "@request.auth.id != '' && (is_system = true || @request.auth.account = account)",
  "createRule": "@request.auth.id != '' && @request.body.is_system = false && @request.body.account != null && @request.auth.account = @request.body.account",
  "updateRule": "@request.auth.id != '' && is_system = false && @request.auth.account = account && (@request.body.is_system:isset = false || @request.body.is_system = is_system) && (@request.body.account:isset = false || @request.body.account = account)",
  "deleteRule": "@request.auth.id != '' && is_system = false && @request.auth.account = account"
})~";

// The fields mirror the columns of kCatalogQuery, and a column renamed in one must be renamed in
// the other. catalog_brand_new is a number because SQLite yields 0 or 1 for the comparison behind
// it, and it is marked hidden. For a definition without runs the latest_execution fields are empty
// and latest_trigger_kind is 'unknown', which is why that field is text instead of a select of
// trigger kinds. The rules can test account directly, since the query takes it from the definition
// itself.
constexpr std::string_view kCatalog = R"~({
  "id": "tfc_wf_workflow_definition_catalog", "name": "wf_workflow_definition_catalog", "type": "view", "system": false,
  "fields": [
    {"id": "id_column", "name": "id", "type": "text", "primaryKey": true, "required": true, "system": true},
    {"id": "name_column", "name": "name", "type": "text"},
    {"id": "description_column", "name": "description", "type": "text"},
    {"id": "category_column", "name": "category", "type": "text"},
    {"id": "tags_column", "name": "tags", "type": "json"},
    {"id": "account_column", "name": "account", "type": "relation",
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": false, "maxSelect": 1},
    {"id": "created_column", "name": "created", "type": "date"},
    {"id": "updated_column", "name": "updated", "type": "date"},
    {"id": "catalog_brand_new_column", "name": "catalog_brand_new", "type": "number", "hidden": true},
    {"id": "latest_execution_column", "name": "latest_execution", "type": "relation",
     "collectionId": "tfc_{{.WorkflowExecutions}}", "cascadeDelete": false, "maxSelect": 1},
    {"id": "latest_execution_state_column", "name": "latest_execution_state", "type": "select",
     "values": ["pending", "preparing", "running", "paused", "success", "failed", "cancelled", "skipped"], "maxSelect": 1},
    {"id": "latest_execution_started_at_column", "name": "latest_execution_started_at", "type": "date"},
    {"id": "latest_execution_completed_at_column", "name": "latest_execution_completed_at", "type": "date"},
    {"id": "latest_trigger_kind_column", "name": "latest_trigger_kind", "type": "text"},
    {"id": "latest_trigger_event_firing_time_column", "name": "latest_trigger_event_firing_time", "type": "date"}
  ],
  "indexes": [],
  "listRule": "@request.auth.id != '' && @request.auth.account = account",
  "viewRule": "@request.auth.id != '' && @request.auth.account = account",
  "createRule": null,
  "updateRule": null,
  "deleteRule": null,
  "viewQuery": "{{.ViewQuery}}"
})~";

// A slug is unique within an account, so two accounts can each hold a pack with the slug "mail",
// while a second one in the same account is rejected by the index. Creation needs a non-null
// account equal to the caller's, and the update rule keeps the pack in that account. The file
// field takes a single file with a maxSize of 104857600, which is 100 * 1024 * 1024.
// catalog_source_slug and install_progress are absent here because later migrations add them.
constexpr std::string_view kPacks = R"~({
  "id": "tfc_{{.Packs}}", "name": "{{.Packs}}", "type": "base", "system": false,
  "fields": [
    {"id": "title_column", "name": "title", "type": "text", "required": true, "presentable": true},
    {"id": "slug_column", "name": "slug", "type": "text", "required": true},
    {"id": "short_description_column", "name": "short_description", "type": "text", "min": 0, "max": 500},
    {"id": "long_description_column", "name": "long_description", "type": "text"},
    {"id": "category_column", "name": "category", "type": "text"},
    {"id": "tags_column", "name": "tags", "type": "json"},
    {"id": "author_name_column", "name": "author_name", "type": "text"},
    {"id": "attribution_note_column", "name": "attribution_note", "type": "text"},
    {"id": "composition_column", "name": "composition", "type": "json"},
    {"id": "format_version_column", "name": "format_version", "type": "text"},
    {"id": "status_column", "name": "status", "type": "select",
     "values": ["draft", "exported", "imported"], "maxSelect": 1},
    {"id": "installed_at_column", "name": "installed_at", "type": "date"},
    {"id": "exported_at_column", "name": "exported_at", "type": "date"},
    {"id": "file_column", "name": "file", "type": "file", "maxSelect": 1, "maxSize": 104857600,
     "mimeTypes": [], "protected": true, "thumbs": []},
    {"id": "account_column", "name": "account", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": [
    "CREATE INDEX `idx_packs_account` ON `{{.Packs}}` (`account`)",
    "CREATE INDEX `idx_packs_category` ON `{{.Packs}}` (`category`)",
    "CREATE INDEX `idx_packs_status` ON `{{.Packs}}` (`status`)",
    "CREATE UNIQUE INDEX `idx_packs_account_slug` ON `{{.Packs}}` (`account`, `slug`)"
  ],
  "listRule": "@request.auth.id != '' && @request.auth.account = account",
  "viewRule": "@request.auth.id != '' && @request.auth.account = account",
  "createRule": "@request.auth.id != '' && @request.body.account != null && @request.auth.account = @request.body.account",
  "updateRule": "@request.auth.id != '' && @request.auth.account = account && (@request.body.account:isset = false || @request.body.account = account)",
  "deleteRule": "@request.auth.id != '' && @request.auth.account = account"
})~";

// Labels the template when it is rendered. It is not the name of the collection, which is
// wf_workflow_definition_catalog in kCatalog and in the down step that deletes it.
constexpr std::string_view kCatalogCollectionName = "wf_def_catalog_collection";

// The down step removes the field by its id, metadata_column, not by its name, so the id must stay
// the same in both places.
constexpr std::string_view kMetadataField =
    R"~({"id": "metadata_column", "name": "metadata", "type": "json"})~";
// Field snippets go to AddFieldJson without being rendered, so the collection id is spelled out in
// full; a {{.WorkflowExecutions}} placeholder would stay in it as literal text. The relation
// points back to the collection it is added to. With cascadeDelete false, deleting a parent run
// does not delete the runs that refer to it.
constexpr std::string_view kParentExecutionField = R"~({
  "id": "parent_execution_id_column", "name": "parent_execution_id", "type": "relation",
  "collectionId": "tfc_wf_workflow_executions", "cascadeDelete": false, "maxSelect": 1
})~";
// Added to executions but pointing at the steps collection, so a run can refer to one step as well
// as to one parent run. It is not required, which keeps existing executions valid.
constexpr std::string_view kParentStepField = R"~({
  "id": "parent_step_id_column", "name": "parent_step_id", "type": "relation",
  "collectionId": "tfc_wf_workflow_execution_steps", "cascadeDelete": false, "maxSelect": 1
})~";
// The same constant is appended by the up step and passed to RemoveIndex by the down step, so both
// work with identical text. Changing the wording for new stores would leave the older definition
// unmatched by this text in stores that already have it.
constexpr std::string_view kIdxParentExecution =
    "CREATE INDEX IF NOT EXISTS `idx_wf_executions_parent_execution_id` ON "
    "`wf_workflow_executions` (`parent_execution_id`)";
// Not marked required, so packs created before this field existed stay valid without a value.
constexpr std::string_view kCatalogSourceSlugField =
    R"~({"id": "catalog_source_slug_column", "name": "catalog_source_slug", "type": "text"})~";
// An installation in progress: its state and the records it has created so far.
constexpr std::string_view kInstallProgressField =
    R"~({"id": "install_progress_column", "name": "install_progress", "type": "json"})~";

// The lists of step states are cumulative, and each is written out whole because SetValues
// replaces the entire list. This one must equal the states in kSteps, since rolling back
// 1771300000 restores it. The vectors are built during static initialisation and are read only
// when a migration runs, not when the list of migrations is assembled.
const std::vector<std::string> kStepStates7 = {"pending", "running", "awaiting_approval", "success",
                                               "failed",  "skipped", "cancelled"};
// Adds awaiting_subworkflow to the previous seven. It is both the target of 1771300000 and what
// rolling back 1771400000 returns to.
const std::vector<std::string> kStepStates8 = {
    "pending", "running", "awaiting_approval", "awaiting_subworkflow",
    "success", "failed",  "skipped",           "cancelled"};
// Adds awaiting_loop to the previous eight. A value left out of this list would be dropped from
// the select, not kept from the earlier one.
const std::vector<std::string> kStepStates9 = {
    "pending", "running", "awaiting_approval", "awaiting_subworkflow", "awaiting_loop", "success",
    "failed",  "skipped", "cancelled"};
// Must match the kinds in kStepTemplates, because rolling back 1771500000 writes this list.
const std::vector<std::string> kKinds5 = {"tool", "agent", "mcp_tool", "subworkflow",
                                          "human_approval"};
// Keeps the original five and adds condition and loop.
const std::vector<std::string> kKinds7 = {"tool",           "agent",     "mcp_tool", "subworkflow",
                                          "human_approval", "condition", "loop"};

// Replaces a select's values; a field that is not a select leaves the collection as it is, and
// it is saved all the same.
base::Status SetValues(Store& tx, std::string_view collection, std::string_view field,
                       const std::vector<std::string>& values) {
  // Capturing by reference works because Update calls the lambda before it returns.
  return Update(tx, collection, [&](Collection& c) {
    c.SetSelectValues(field, values);
    return base::Ok();
  });
}

base::Status AddField(Store& tx, std::string_view collection, std::string_view field_json) {
  // A field that cannot be added makes the lambda fail, and Update then returns that status
  // without saving.
  return Update(tx, collection, [&](Collection& c) { return c.AddFieldJson(field_json); });
}
base::Status RemoveField(Store& tx, std::string_view collection, std::string_view field_id) {
  // Expects the field's id, such as metadata_column, where the collection itself is found by name.
  // The lambda reports success unconditionally, so the only failures come from finding or saving
  // the collection.
  return Update(tx, collection, [&](Collection& c) {
    c.RemoveField(field_id);
    return base::Ok();
  });
}

// Does the work of CreateView for the catalog, but takes its SQL from
// BuildWorkflowDefinitionCatalogViewQuery, so the view and other callers of that function share
// one query. The executions, trigger instances and definitions must exist already, which the
// migration names ensure.
base::Status CreateCatalog(Store& tx) {
  // The index leads with workflow_definition, the column the catalog query partitions and joins
  // by. It is made with plain SQL and so does not appear in the index list of the executions
  // collection; the down step has to drop it explicitly. IF NOT EXISTS lets the statement succeed
  // when the index is already there.
  if (auto r = tx.Exec("CREATE INDEX IF NOT EXISTS idx_wf_executions_def_created ON "
                       "wf_workflow_executions (workflow_definition, created)");
      !r) {
    return base::Fail(r.error());
  }
  auto query = BuildWorkflowDefinitionCatalogViewQuery();
  if (!query) return base::Fail(query.error());
  // The query is already rendered, but kCatalog has placeholders of its own for the accounts and
  // executions ids as well as for ViewQuery.
  auto data = TemplateData(tx);
  if (!data) return base::Fail(data.error());
  (*data)["ViewQuery"] = EscapeForJsonString(*query);
  auto rendered = base::RenderTemplate(kCatalogCollectionName, kCatalog, *data);
  if (!rendered) return base::Fail(rendered.error());
  // Parsing happens after rendering, so a mistake in the escaped query shows up here as a failure,
  // before anything is saved.
  auto c = Collection::FromJson(*rendered);
  if (!c) return base::Fail(c.error());
  return tx.SaveCollection(*c);
}

}  // namespace

// The order of the calls below is not the run order, because All() sorts by name. For example,
// 1772200000 is appended before 1771300000 but runs after it and after the other workflow
// migrations. The prefix must therefore place a migration after whatever it builds on. Rolling
// back in the opposite order lets each down step find the schema its up step left.
void AddWorkflowMigrations(std::vector<Migration>& out) {
  // The second argument must be the name that the template's {{.WorkflowDefinitions}} renders to,
  // since the down step finds the collection by it. The first four migrations follow their
  // relations: definitions, then executions, then the trigger instances and steps that point at
  // executions.
  out.push_back(Creates("1746341501_created_workflow_definitions", "wf_workflow_definitions",
                        "collection", kDefinitions));
  out.push_back(Creates("1746341521_created_workflow_executions", "wf_workflow_executions",
                        "collection", kExecutions));
  out.push_back(Creates("1746341522_created_workflow_trigger_instances", "wf_trigger_instances",
                        "collection", kTriggerInstances));
  out.push_back(Creates("1746341523_created_workflow_execution_steps",
                        "wf_workflow_execution_steps", "collection", kSteps));

  // Creates renders a single text, while a view needs its query rendered and escaped first, so the
  // up step calls CreateView. The three collections the query joins come from migrations with
  // lower prefixes.
  out.push_back(
      {"1768983552_created_workflow_execution_summary",
       [](Store& tx) { return CreateView(tx, "query", kSummaryQuery, "collection", kSummary); },
       [](Store& tx) { return DeleteCollection(tx, "wf_execution_summary"); }});

  out.push_back(Creates("1768983560_created_workflow_step_templates", "wf_step_templates",
                        "collection", kStepTemplates));
  out.push_back(Creates("1768983580_created_workflow_templates", "wf_templates", "collection",
                        kWorkflowTemplates));

  // The up step is a named function because it does more than save a collection; the lambda after
  // it undoes both of its effects.
  out.push_back({"1768983590_created_workflow_definition_catalog", CreateCatalog,
                 [](Store& tx) -> base::Status {
                   // Deleting the view would leave this index behind on the executions table, as
                   // it belongs to neither collection's definition. IF EXISTS makes an index that
                   // is already gone count as success. A failure here returns before the view is
                   // deleted.
                   if (auto r = tx.Exec("DROP INDEX IF EXISTS idx_wf_executions_def_created"); !r) {
                     return base::Fail(r.error());
                   }
                   return DeleteCollection(tx, "wf_workflow_definition_catalog");
                 }});

  // What is added is a general JSON field called metadata, whatever the migration's name suggests.
  // The name still matters, as it decides the position in the run order.
  out.push_back(
      {"1769200000_add_workflow_execution_triggered_by_user",
       [](Store& tx) { return AddField(tx, "wf_workflow_executions", kMetadataField); },
       [](Store& tx) { return RemoveField(tx, "wf_workflow_executions", "metadata_column"); }});

  // Must come before the two migrations that add fields to packs; its prefix 1770100000 is lower
  // than 1770500000 and 1772200000.
  out.push_back(Creates("1770100000_created_packs", "packs", "collection", kPacks));

  // Adds the field by its JSON and removes it by its id, so the id in the down step must repeat
  // the one in kCatalogSourceSlugField.
  out.push_back({"1770500000_add_packs_catalog_source_slug",
                 [](Store& tx) { return AddField(tx, "packs", kCatalogSourceSlugField); },
                 [](Store& tx) { return RemoveField(tx, "packs", "catalog_source_slug_column"); }});

  // Runs after the 17713, 17714 and 17715 migrations below despite being listed first. It depends
  // only on packs, so its position relative to those makes no difference to the result.
  out.push_back({"1772200000_add_packs_install_progress",
                 [](Store& tx) { return AddField(tx, "packs", kInstallProgressField); },
                 [](Store& tx) { return RemoveField(tx, "packs", "install_progress_column"); }});

  // Changes two collections: executions gain the parent links with an index, and steps gain the
  // awaiting_subworkflow state. Both belong to one migration, so they are applied and rolled back
  // together.
  out.push_back({"1771300000_add_parent_execution_to_workflow_executions",
                 [](Store& tx) -> base::Status {
                   // Both fields and the index go into one Update and so into one save. The index
                   // names parent_execution_id, which means that field must be part of the
                   // collection by the time it is saved. If either field cannot be added, the
                   // lambda returns early and nothing of the three is stored.
                   auto st =
                       Update(tx, "wf_workflow_executions", [](Collection& c) -> base::Status {
                         if (auto a = c.AddFieldJson(kParentExecutionField); !a) return a;
                         if (auto a = c.AddFieldJson(kParentStepField); !a) return a;
                         c.indexes.emplace_back(kIdxParentExecution);
                         return base::Ok();
                       });
                   // The executions have already been saved when the step states are changed, so a
                   // failure in the second part relies on the runner's transaction to undo the
                   // first.
                   if (!st) return st;
                   return SetValues(tx, "wf_workflow_execution_steps", "state", kStepStates8);
                 },
                 [](Store& tx) -> base::Status {
                   // The index has to go in the same save as its column; otherwise the saved
                   // collection would still define an index on parent_execution_id after that
                   // field is gone.
                   auto st = Update(tx, "wf_workflow_executions", [](Collection& c) {
                     c.RemoveField("parent_execution_id_column");
                     c.RemoveField("parent_step_id_column");
                     c.RemoveIndex(kIdxParentExecution);
                     return base::Ok();
                   });
                   if (!st) return st;
                   // Returns to the list from kSteps, without awaiting_subworkflow.
                   return SetValues(tx, "wf_workflow_execution_steps", "state", kStepStates7);
                 }});

  // Depends on 1771300000 having run first: the nine states written here include
  // awaiting_subworkflow, which that migration introduced.
  out.push_back({"1771400000_add_awaiting_loop_step_state",
                 [](Store& tx) {
                   return SetValues(tx, "wf_workflow_execution_steps", "state", kStepStates9);
                 },
                 [](Store& tx) {
                   // Goes back to eight states and not to the original seven, because the previous
                   // migration is still applied at this point.
                   return SetValues(tx, "wf_workflow_execution_steps", "state", kStepStates8);
                 }});

  // Only the allowed values of kind change; the rest of the step template collection, including
  // its access rules, is saved as loaded. The down step restores the five kinds from
  // kStepTemplates.
  out.push_back({"1771500000_wf_step_templates_kind_loop_condition",
                 [](Store& tx) { return SetValues(tx, "wf_step_templates", "kind", kKinds7); },
                 [](Store& tx) { return SetValues(tx, "wf_step_templates", "kind", kKinds5); }});
}

}  // namespace internal

}  // namespace tallowfen::migrations
