/*
 * Serves a model's read-only requests about workflow definitions: the stored YAML, a summary, or a
 * check of YAML sent along. Execute checks the input and the two collaborators, then routes by
 * action. The two record actions need a caller account, look the record up through app_ and
 * compare its owner before returning its fields; validation goes straight to the schema loader.
 * Mistakes the model can put right come back as ordinary results with an error text, so the
 * conversation can go on.
 */
#include "tools/workflow/workflow_tool.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "log/log.h"
#include "tools/input.h"

namespace tallowfen::tools::workflow {
namespace {

using nlohmann::json;

// The two record actions read different collections with the same workflow_id: read_definition
// uses this one, info uses the catalog below.
constexpr std::string_view kDefinitions = "wf_workflow_definitions";
constexpr std::string_view kCatalog = "wf_workflow_definition_catalog";

// has_result and succeeded stay false, which tells this apart from Success; the title goes into
// text and the advice for the model into error.
ToolResult Correctable(std::string title, std::string instruction) {
  ToolResult r;
  r.text = std::move(title);
  r.error = std::move(instruction);
  return r;
}

ToolResult Success(json data, std::string text) {
  ToolResult r;
  r.data = std::move(data);
  r.text = std::move(text);
  r.has_result = true;
  r.succeeded = true;
  return r;
}

// Missing and null both give an empty text. Strings are returned as they are, since dump() would
// add quotes; other types are dumped, so a number 42 becomes "42".
std::string TextOf(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Keeps the JSON type of the value, unlike TextOf, and gives null for a missing key.
json Held(const json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? json() : *it;
}

ToolResult NotFound(const std::string& id) {
  return Correctable("Workflow not found",
                     fmt::format("Workflow not found: workflow_id '{}' does not exist. Verify the "
                                 "workflow_id is correct.",
                                 id));
}

// Nothing when the record belongs to the caller's account.
std::optional<ToolResult> CheckOwner(const json& record, const std::string& account,
                                     const std::string& id) {
  // Both sides are trimmed, so " a1 " matches "a1". A record without an account yields an empty
  // owner, which is refused because Execute lets no blank account get this far.
  std::string owner(base::TrimSpace(TextOf(record, "account")));
  if (owner == base::TrimSpace(account)) return std::nullopt;
  return Correctable("Insufficient permissions",
                     fmt::format("Workflow '{}' does not belong to the current account.", id));
}

}  // namespace

base::Result<json> StoreWorkflowToolApp::FindRecordById(std::string_view collection,
                                                        std::string_view id) const {
  // The store is asked for on each call and not kept, so an unset getter or a null store becomes
  // an error here instead of a null dereference.
  framework::store::Store* s = store_ ? store_() : nullptr;
  if (s == nullptr) return base::Fail("record store is not open");
  auto r = s->FindRecordById(collection, id);
  if (!r) return base::Fail(r.error());
  json out = r->ToJson();
  // Set after ToJson() so that the record's own id wins over a field of that name; Info reads it
  // back as "id".
  out["id"] = r->Id();
  return out;
}

WorkflowTool::WorkflowTool(
    std::shared_ptr<const WorkflowToolApp> app,
    std::shared_ptr<const tallowfen::workflow::WorkflowSchemaLoader> schema_loader)
    : app_(std::move(app)), schema_loader_(std::move(schema_loader)) {}

std::string WorkflowTool::Description() const {
  return "Read-only workflow definition access.\n"
         "\n"
         "action:\n"
         "- read_definition — full stored YAML by workflow_id (no validation)\n"
         "- info — definition summary by workflow_id\n"
         "- validate_yaml — validate yaml field without saving";
}

// Only action is required, because the other fields depend on it; the handlers check those. The
// enum values must stay in step with the names Execute compares.
json WorkflowTool::InputSchema() const {
  return json{{"type", "object"},
              {"properties",
               {{"action",
                 {{"type", "string"},
                  {"enum", {"read_definition", "info", "validate_yaml"}},
                  {"description", "Operation; see tool description."}}},
                {"workflow_id",
                 {{"type", "string"},
                  {"description",
                   "Workflow definition ID (wf_workflow_definitions record id). Required for "
                   "read_definition and info."}}},
                {"yaml",
                 {{"type", "string"},
                  {"description", "Workflow definition YAML. Required for validate_yaml."}}}}},
              {"required", {"action"}}};
}

// Declares that workflow_id names a workflow resource. It is not marked required, as validate_yaml
// carries no id.
std::vector<ResourceBinding> WorkflowTool::ResourceBindings() const {
  return {ResourceBinding{{"workflow_id"}, {}, std::string(kResourceWorkflow), false}};
}

base::Result<ToolResult> WorkflowTool::Execute(const base::Context& ctx, const json& arguments,
                                               const auth::CallerInfo* caller,
                                               const std::vector<Reference>&) const {
  if (auto st = ValidateToolInput(arguments, {"action"}); !st) {
    return Correctable("Input validation failed", st.error().Text());
  }
  // Both collaborators are checked before the action is looked at, so the handlers dereference
  // them without testing again.
  if (!app_) {
    return Correctable("Workflow tool unavailable",
                       "workflow record access (the application's record store) is not "
                       "configured on this deployment");
  }
  if (!schema_loader_) {
    return Correctable("Workflow tool unavailable",
                       "workflow schema loader is not configured on this deployment");
  }
  auto action = GetStringFromInput(arguments, "action");
  if (!action) return Correctable("Invalid action parameter", action.error().Text());
  // Leaves before the account check, since validation reads no stored record.
  if (*action == "validate_yaml") return ValidateYAML(arguments);
  // Past this test only two actions remain, which is why the last return can go to Info without
  // comparing.
  if (*action != "read_definition" && *action != "info") {
    return Correctable("Invalid action parameter",
                       fmt::format("action '{}' is not recognized. Use one of: read_definition, "
                                   "info, validate_yaml",
                                   *action));
  }
  // A null caller and a blank account id both end up as an empty text and are refused below.
  // CheckOwner relies on this.
  std::string account = caller != nullptr ? std::string(base::TrimSpace(caller->account_id)) : "";
  if (account.empty()) return Correctable("Missing account", "caller account ID is required");
  if (*action == "read_definition") return ReadDefinition(ctx, arguments, account);
  return Info(ctx, arguments, account);
}

base::Result<ToolResult> WorkflowTool::ReadDefinition(const base::Context& ctx, const json& args,
                                                      const std::string& account) const {
  auto raw = GetStringFromInput(args, "workflow_id");
  if (!raw) {
    return Correctable("Missing workflow_id", "workflow_id is required for read_definition");
  }
  // The trimmed id is used for the lookup, the messages and the reply, so " wf1 " is answered as
  // "wf1".
  std::string id(base::TrimSpace(*raw));
  if (id.empty()) return base::Fail("workflow_id cannot be empty");
  auto record = app_->FindRecordById(kDefinitions, id);
  // Whatever the lookup error was, the model is told the workflow was not found; the actual cause
  // goes to the debug log only.
  if (!record) {
    log::Ctx(ctx)
        .Debug()
        .Err(record.error())
        .Str("workflow_id", id)
        .Msg("Failed to load workflow definition record");
    return NotFound(id);
  }
  // Has to come before the YAML is examined, or a caller from another account could learn about
  // its content.
  if (auto refused = CheckOwner(*record, account, id)) return *refused;
  std::string yaml = TextOf(*record, "yaml");
  // Trimming serves the blank test only; the YAML is returned with its stored whitespace.
  if (base::TrimSpace(yaml).empty()) {
    return Correctable("Workflow has no YAML",
                       fmt::format("Workflow '{}' has no yaml field content.", id));
  }
  return Success({{"action", "read_definition"}, {"workflow_id", id}, {"yaml", yaml}},
                 "Workflow definition YAML loaded");
}

base::Result<ToolResult> WorkflowTool::Info(const base::Context& ctx, const json& args,
                                            const std::string& account) const {
  auto raw = GetStringFromInput(args, "workflow_id");
  if (!raw) return Correctable("Missing workflow_id", "workflow_id is required for info");
  std::string id(base::TrimSpace(*raw));
  auto record = app_->FindRecordById(kCatalog, id);
  if (!record) {
    log::Ctx(ctx)
        .Debug()
        .Err(record.error())
        .Str("workflow_id", id)
        .Msg("Failed to load workflow catalog record");
    return NotFound(id);
  }
  if (auto refused = CheckOwner(*record, account, id)) return *refused;
  const json& r = *record;
  // workflow_id echoes the trimmed request, while id comes from the record that was found.
  json data = {{"action", "info"}, {"workflow_id", id}, {"id", TextOf(r, "id")}};
  // These keys are always present as texts, with "" for a missing or null value.
  for (const char* key : {"name", "description", "category", "account", "latest_execution",
                          "latest_execution_state", "latest_trigger_kind"}) {
    data[key] = TextOf(r, key);
  }
  // These keep their stored JSON type, so a list of tags stays a list, and a missing one is sent
  // as null.
  for (const char* key :
       {"tags", "created", "updated", "catalog_brand_new", "latest_execution_started_at",
        "latest_execution_completed_at", "latest_trigger_event_firing_time"}) {
    data[key] = Held(r, key);
  }
  return Success(std::move(data), "Workflow definition info loaded");
}

// Invalid YAML still counts as a successful call, because the check itself ran: the verdict is in
// "valid" and the reasons in "errors". Only an unusable yaml argument gives a correctable result.
ToolResult WorkflowTool::ValidateYAML(const json& args) const {
  auto yaml = GetStringFromInput(args, "yaml");
  if (!yaml) return Correctable("Missing yaml", "yaml is required for validate_yaml");
  auto loaded = schema_loader_->LoadWorkflow(*yaml);
  if (!loaded) {
    // The loader's error is turned into text and parsed again, so "errors" holds structured JSON
    // and not one quoted string.
    return Success({{"action", "validate_yaml"},
                    {"valid", false},
                    {"errors", json::parse(loaded.error().ToJson().dump())}},
                   "Workflow definition validation failed");
  }
  return Success({{"action", "validate_yaml"}, {"valid", true}}, "Workflow definition is valid");
}

}  // namespace tallowfen::tools::workflow
