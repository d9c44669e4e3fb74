/*
 * Turns JSON collection templates into saved collections and assembles the ordered migration list.
 * A template is rendered with a shared table of names, parsed into a collection and saved through
 * the transaction; a view has its SQL rendered first and embedded in its collection JSON. Changes
 * to an existing collection are made on a copy, which is then saved. The per-area lists are
 * gathered and sorted once, kept for the life of the process and handed one by one to the runner's
 * list.
 */
#include "migrations/migrations.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/template.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "migrations/internal.h"

namespace tallowfen::migrations {

namespace internal {

using nlohmann::json;

// Users maps to the stored id of the collection, so it has to be looked up and a missing users
// collection fails the whole call. The other entries are plain collection names, from which
// templates build ids: "tfc_{{.Accounts}}" becomes tfc_accounts.
base::Result<json> TemplateData(Store& tx) {
  auto users = tx.FindCollection("users");
  if (!users) return base::Fail(users.error());
  return json{
      {"Users", (*users)->id},
      {"Accounts", "accounts"},
      {"AccountInvites", "account_invites"},
      {"LLMProviders", "llm_providers"},
      {"LLMUsage", "llm_usage"},
      {"Agents", "agents"},
      {"AgentChats", "agent_chats"},
      {"AgentMessages", "agent_messages"},
      {"AgentTasks", "agent_tasks"},
      {"AgentFeedbacks", "agent_feedbacks"},
      {"AgentPendingToolCalls", "agent_pending_tool_calls"},
      {"MCPServers", "mcp_servers"},
      {"Workspaces", "vq_workspaces"},
      {"WorkspaceMetadata", "vq_workspace_metadata"},
      {"DocumentFiles", "vq_document_files"},
      {"Documents", "vq_documents"},
      {"DocumentMetadata", "vq_document_metadata"},
      {"DocumentImages", "vq_document_images"},
      {"DocumentProcessingTasks", "vq_document_processing_tasks"},
      {"StageResults", "vq_stage_results"},
      {"Chunks", "vq_chunks"},
      {"WorkflowDefinitions", "wf_workflow_definitions"},
      {"WorkflowExecutions", "wf_workflow_executions"},
      {"WorkflowTriggerInstances", "wf_trigger_instances"},
      {"WorkflowExecutionSteps", "wf_workflow_execution_steps"},
      {"StepTemplates", "wf_step_templates"},
      {"WorkflowTemplates", "wf_templates"},
      {"Packs", "packs"},
  };
}

namespace {

base::Status SaveNew(Store& tx, std::string_view text) {
  auto c = Collection::FromJson(text);
  if (!c) return base::Fail(c.error());
  return tx.SaveCollection(*c);
}

}  // namespace

base::Status CreateFromTemplate(Store& tx, std::string_view template_name, std::string_view text) {
  auto data = TemplateData(tx);
  if (!data) return base::Fail(data.error());
  auto rendered = base::RenderTemplate(template_name, text, *data);
  if (!rendered) return base::Fail(rendered.error());
  return SaveNew(tx, *rendered);
}

std::string EscapeForJsonString(std::string_view text) {
  // dump returns a complete JSON literal, and the outer quotes are cut off because the template
  // supplies its own: a"b becomes a\"b. The replace handler substitutes invalid UTF-8, where the
  // default handler would throw.
  std::string quoted = json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

base::Status CreateView(Store& tx, std::string_view query_name, std::string_view query_text,
                        std::string_view collection_name, std::string_view collection_text) {
  auto data = TemplateData(tx);
  if (!data) return base::Fail(data.error());
  auto query = base::RenderTemplate(query_name, query_text, *data);
  if (!query) return base::Fail(query.error());
  (*data)["ViewQuery"] = EscapeForJsonString(*query);
  // ViewQuery must be in the data by now, since the collection text places it inside a JSON
  // string.
  auto rendered = base::RenderTemplate(collection_name, collection_text, *data);
  if (!rendered) return base::Fail(rendered.error());
  return SaveNew(tx, *rendered);
}

base::Status DeleteCollection(Store& tx, std::string_view name) {
  auto c = tx.FindCollection(name);
  if (!c) return base::Fail(c.error());
  return tx.DeleteCollection((*c)->id);
}

base::Status Update(Store& tx, std::string_view name,
                    const std::function<base::Status(Collection&)>& change) {
  auto found = tx.FindCollection(name);
  if (!found) return base::Fail(found.error());
  // The change works on a copy, so a failing change returns before anything is saved.
  Collection c = **found;
  if (auto st = change(c); !st) return st;
  return tx.SaveCollection(c);
}

base::Status ApplyJson(Store& tx, std::string_view name, std::string_view partial_json) {
  return Update(tx, name, [&](Collection& c) { return c.ApplyJson(partial_json); });
}

// Stops at the first statement that fails; undoing the earlier ones is left to the surrounding
// transaction. An empty list succeeds.
base::Status ExecAll(Store& tx, std::initializer_list<std::string_view> statements) {
  for (auto sql : statements) {
    if (auto r = tx.Exec(sql); !r) return base::Fail(r.error());
  }
  return base::Ok();
}

// The lambdas keep string_views, not copies, and run long after this call, so the collection name
// and both template arguments must refer to text that lives as long as the migration, such as
// literals.
Migration Creates(std::string name, std::string_view collection, std::string_view template_name,
                  std::string_view text) {
  return Migration{
      std::move(name),
      [template_name, text](Store& tx) { return CreateFromTemplate(tx, template_name, text); },
      [collection](Store& tx) { return DeleteCollection(tx, collection); },
  };
}

}  // namespace internal

const std::vector<Migration>& All() {
  static const std::vector<Migration> all = [] {
    std::vector<Migration> out;
    internal::AddAccountMigrations(out);
    internal::AddDocumentMigrations(out);
    internal::AddAgentMigrations(out);
    internal::AddWorkflowMigrations(out);
    // The lists are appended by area, not by time, so sorting sets the run order. The numeric
    // prefixes compare as text, which matches number order only while they have the same number of
    // digits.
    std::stable_sort(out.begin(), out.end(),
                     [](const Migration& a, const Migration& b) { return a.name < b.name; });
    return out;
  }();
  return all;
}

void Register(framework::store::MigrationList& list) {
  for (const auto& m : All()) list.Register(m.name, m.up, m.down);
}

base::Status EnsureAccountIndex(Store& tx, std::string_view collection, std::string_view index_name,
                                std::string_view column) {
  auto found = tx.FindCollection(collection);
  if (!found) return base::Fail(found.error());
  // Returning here makes a repeated call a no-op without a save.
  if ((*found)->HasIndexContaining(index_name)) return base::Ok();
  internal::Collection c = **found;
  c.indexes.push_back(
      fmt::format("CREATE INDEX `{}` ON `{}` (`{}`)", index_name, collection, column));
  return tx.SaveCollection(c);
}

base::Status RemoveAccountIndex(Store& tx, std::string_view collection, std::string_view index_name,
                                std::string_view /*column*/) {
  return internal::Update(tx, collection, [&](internal::Collection& c) {
    c.RemoveIndexesContaining(index_name);
    return base::Ok();
  });
}

std::optional<std::map<std::string, std::string>> ExtractHeadersField(const nlohmann::json& value) {
  auto from_object = [](const nlohmann::json& obj) {
    std::map<std::string, std::string> out;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      // Entries of other types are skipped: {"A": "x", "B": 3} gives only A.
      if (it->is_string()) out[it.key()] = it->get<std::string>();
    }
    return out;
  };
  if (value.is_object()) return from_object(value);
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    // With exceptions off, malformed text yields a discarded value, which is tested next.
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return from_object(parsed);
  }
  return std::nullopt;
}

void BackfillAuthType(framework::store::Record* record) {
  if (!record) return;
  const nlohmann::json& headers = record->Get("headers");
  bool has_headers = false;
  // An empty object gives an empty map, not nullopt, so both cases must be checked to arrive at
  // "none".
  if (auto map = ExtractHeadersField(headers)) has_headers = !map->empty();
  record->Set("auth_type", has_headers ? "headers" : "none");
}

}  // namespace tallowfen::migrations
