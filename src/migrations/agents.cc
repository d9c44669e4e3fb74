// Agents, chats, messages, tasks, feedback events, pending tool calls and MCP servers.
#include "framework/store/store.h"
#include "migrations/internal.h"

namespace tallowfen::migrations::internal {

namespace {

// An agent belongs to an account and goes with it by cascade. Its provider relation is optional
// and does not cascade, so an agent can exist without a provider. Both relations refer to
// collections made by AddAccountMigrations, which must exist before this one. Members of the
// account share full access, except that an update may not move an agent to another account.
constexpr std::string_view kAgents = R"~({
  "id": "tfc_{{.Agents}}", "name": "{{.Agents}}", "type": "base", "system": false,
  "fields": [
    {"id": "account_column", "name": "account", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "name_column", "name": "name", "type": "text", "required": true, "min": 1, "max": 255},
    {"id": "system_prompt_column", "name": "system_prompt", "type": "text", "required": true, "max": 20000},
    {"id": "llm_provider_column", "name": "llm_provider", "type": "relation",
     "collectionId": "tfc_{{.LLMProviders}}", "cascadeDelete": false, "maxSelect": 1},
    {"id": "llm_model_column", "name": "llm_model", "type": "text", "max": 512},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": [
    "CREATE INDEX `idx_agents_account` ON `{{.Agents}}` (`account`)",
    "CREATE INDEX `idx_agents_llm_provider` ON `{{.Agents}}` (`llm_provider`)"
  ],
  "listRule": "@request.auth.id != '' && @request.auth.account = account",
  "viewRule": "@request.auth.id != '' && @request.auth.account = account",
  "createRule": "@request.auth.id != '' && @request.auth.account = account",
  "updateRule": "@request.auth.id != '' && @request.auth.account = account && (@request.body.account = null || @request.body.account = account)",
  "deleteRule": "@request.auth.id != '' && @request.auth.account = account"
})~";

// This is the first shape of the collection; later migrations add the OAuth columns and
// headers_sealed. The headers column is not hidden, so what it holds can appear in API replies to
// members of the account, which is why sealed values are later moved out of it. Update requests
// must keep the stored account.
constexpr std::string_view kMCPServers = R"~({
  "id": "tfc_{{.MCPServers}}", "name": "{{.MCPServers}}", "type": "base", "system": false,
  "fields": [
    {"id": "name_column", "name": "name", "type": "text", "required": true, "min": 1, "max": 2048},
    {"id": "url_column", "name": "url", "type": "text", "required": true, "min": 1, "max": 4096},
    {"id": "transport_column", "name": "transport", "type": "select", "required": true,
     "values": ["streamablehttp", "sse"], "maxSelect": 1},
    {"id": "headers_column", "name": "headers", "type": "json"},
    {"id": "enabled_column", "name": "enabled", "type": "bool"},
    {"id": "account_column", "name": "account", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": [
    "CREATE INDEX `idx_mcp_servers_name` ON `{{.MCPServers}}` (`name`)",
    "CREATE INDEX `idx_mcp_servers_enabled` ON `{{.MCPServers}}` (`enabled`)"
  ],
  "listRule": "@request.auth.id != '' && @request.auth.account = account",
  "viewRule": "@request.auth.id != '' && @request.auth.account = account",
  "createRule": "@request.auth.id != '' && @request.auth.account = account",
  "updateRule": "@request.auth.id != '' && @request.auth.account = account && (@request.body.account = null || @request.body.account = account)",
  "deleteRule": "@request.auth.id != '' && @request.auth.account = account"
})~";

// The chat collections before migrations 30 and 31: every record belongs to one user.
constexpr std::string_view kAgentChats = R"~({
  "id": "tfc_{{.AgentChats}}", "name": "{{.AgentChats}}", "type": "base", "system": false,
  "fields": [
    {"id": "account_column", "name": "account", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "user_column", "name": "user", "type": "relation", "required": true,
     "collectionId": "{{.Users}}", "cascadeDelete": false, "minSelect": 1, "maxSelect": 1},
    {"id": "title_column", "name": "title", "type": "text", "max": 1024},
    {"id": "status_column", "name": "status", "type": "select", "required": true,
     "values": ["active", "paused", "completed", "cancelled"], "maxSelect": 1},
    {"id": "context_column", "name": "context", "type": "json"},
    {"id": "scope_type_column", "name": "scope_type", "type": "text", "max": 255},
    {"id": "scope_id_column", "name": "scope_id", "type": "text", "max": 64},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": [
    "CREATE INDEX `idx_agent_chats_account` ON `{{.AgentChats}}` (`account`)",
    "CREATE INDEX `idx_agent_chats_user` ON `{{.AgentChats}}` (`user`)",
    "CREATE INDEX `idx_agent_chats_status` ON `{{.AgentChats}}` (`status`)",
    "CREATE INDEX `idx_agent_chats_scope` ON `{{.AgentChats}}` (`scope_type`, `scope_id`)"
  ],
  "listRule": "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user",
  "viewRule": "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user",
  "createRule": "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user",
  "updateRule": "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user && (@request.body.account = null || @request.body.account = account) && (@request.body.user:isset = false || @request.body.user = user)",
  "deleteRule": "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user"
})~";

// Here user is a text column, not a relation as in kAgentChats, which is why 1746341525 passes
// kText where the chat migration passes kRelation. The rules still compare it with the signed-in
// user's id. Messages cascade from their chat but not from the account relation, so a deleted
// account reaches them through its chats. An update must keep both account and user as stored.
constexpr std::string_view kAgentMessages = R"~({
  "id": "tfc_{{.AgentMessages}}", "name": "{{.AgentMessages}}", "type": "base", "system": false,
  "fields": [
    {"id": "chat_id_column", "name": "chat_id", "type": "relation", "required": true,
     "collectionId": "tfc_{{.AgentChats}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "account_column", "name": "account", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": false, "maxSelect": 1},
    {"id": "user_column", "name": "user", "type": "text", "required": true},
    {"id": "role_column", "name": "role", "type": "select", "required": true,
     "values": ["user", "assistant", "system", "tool"], "maxSelect": 1},
    {"id": "content_column", "name": "content", "type": "text", "required": true, "max": 209715200},
    {"id": "metadata_column", "name": "metadata", "type": "json"},
    {"id": "status_column", "name": "status", "type": "select", "required": true,
     "values": ["pending", "streaming", "completed", "failed"], "maxSelect": 1},
    {"id": "usage_input_tokens_column", "name": "usage_input_tokens", "type": "number"},
    {"id": "usage_output_tokens_column", "name": "usage_output_tokens", "type": "number"},
    {"id": "usage_duration_column", "name": "usage_duration", "type": "number"},
    {"id": "model_column", "name": "model", "type": "text"},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": [
    "CREATE INDEX `idx_agent_messages_chat` ON `{{.AgentMessages}}` (`chat_id`)",
    "CREATE INDEX `idx_agent_messages_status` ON `{{.AgentMessages}}` (`status`)",
    "CREATE INDEX `idx_agent_messages_account` ON `{{.AgentMessages}}` (`account`)",
    "CREATE INDEX `idx_agent_messages_user` ON `{{.AgentMessages}}` (`user`)"
  ],
  "listRule": "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user",
  "viewRule": "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user",
  "createRule": "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user",
  "updateRule": "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user && (@request.body.account = null || @request.body.account = account) && (@request.body.user:isset = false || @request.body.user = user)",
  "deleteRule": "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user"
})~";

// A task needs a chat, while its message is optional; it goes with either one by cascade. The
// access rules are the owner rules, and the migrations that make chats and messages shareable do
// not touch this collection, so a task keeps a required user even where its chat no longer does.
// The started and completed dates are optional and, unlike created and updated, are not filled
// automatically.
constexpr std::string_view kAgentTasks = R"~({
  "id": "tfc_{{.AgentTasks}}", "name": "{{.AgentTasks}}", "type": "base", "system": false,
  "fields": [
    {"id": "chat_id_column", "name": "chat_id", "type": "relation", "required": true,
     "collectionId": "tfc_{{.AgentChats}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "message_id_column", "name": "message_id", "type": "relation",
     "collectionId": "tfc_{{.AgentMessages}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "account_column", "name": "account", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": false, "maxSelect": 1},
    {"id": "user_column", "name": "user", "type": "relation", "required": true,
     "collectionId": "{{.Users}}", "cascadeDelete": false, "maxSelect": 1},
    {"id": "task_type_column", "name": "task_type", "type": "text", "required": true},
    {"id": "status_column", "name": "status", "type": "select", "required": true,
     "values": ["pending", "running", "completed", "failed", "cancelled"], "maxSelect": 1},
    {"id": "input_column", "name": "input", "type": "json", "required": true},
    {"id": "output_column", "name": "output", "type": "json"},
    {"id": "error_column", "name": "error", "type": "text", "max": 209715200},
    {"id": "progress_column", "name": "progress", "type": "number"},
    {"id": "steps_column", "name": "steps", "type": "json"},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true},
    {"id": "started_column", "name": "started", "type": "date"},
    {"id": "completed_column", "name": "completed", "type": "date"}
  ],
  "indexes": [
    "CREATE INDEX `idx_agent_tasks_chat` ON `{{.AgentTasks}}` (`chat_id`)",
    "CREATE INDEX `idx_agent_tasks_account` ON `{{.AgentTasks}}` (`account`)",
    "CREATE INDEX `idx_agent_tasks_user` ON `{{.AgentTasks}}` (`user`)",
    "CREATE INDEX `idx_agent_tasks_status` ON `{{.AgentTasks}}` (`status`)",
    "CREATE INDEX `idx_agent_tasks_type` ON `{{.AgentTasks}}` (`task_type`)"
  ],
  "listRule": "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user",
  "viewRule": "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user",
  "createRule": "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user",
  "updateRule": "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user && (@request.body.account = null || @request.body.account = account) && (@request.body.user:isset = false || @request.body.user = user)",
  "deleteRule": "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user"
})~";

// Refers to chats, messages and tasks, so it can be created only after those three. Just the chat
// is required, and removing the chat, the message or the task that an event names takes the event
// along. There is a created date but no updated one. Like tasks, these events keep a required user
// and the owner rules.
constexpr std::string_view kAgentFeedbacks = R"~({
  "id": "tfc_{{.AgentFeedbacks}}", "name": "{{.AgentFeedbacks}}", "type": "base", "system": false,
  "fields": [
    {"id": "account_column", "name": "account", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "user_column", "name": "user", "type": "relation", "required": true,
     "collectionId": "{{.Users}}", "cascadeDelete": false, "maxSelect": 1},
    {"id": "chat_id_column", "name": "chat_id", "type": "relation", "required": true,
     "collectionId": "tfc_{{.AgentChats}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "message_id_column", "name": "message_id", "type": "relation",
     "collectionId": "tfc_{{.AgentMessages}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "task_id_column", "name": "task_id", "type": "relation",
     "collectionId": "tfc_{{.AgentTasks}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "feedback_type_column", "name": "feedback_type", "type": "select", "required": true,
     "values": ["thinking", "tool_call", "progress", "result", "error"], "maxSelect": 1},
    {"id": "content_column", "name": "content", "type": "text", "required": true, "max": 209715200},
    {"id": "metadata_column", "name": "metadata", "type": "json"},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true}
  ],
  "indexes": [
    "CREATE INDEX `idx_agent_feedbacks_chat` ON `{{.AgentFeedbacks}}` (`chat_id`)",
    "CREATE INDEX `idx_agent_feedbacks_message` ON `{{.AgentFeedbacks}}` (`message_id`)",
    "CREATE INDEX `idx_agent_feedbacks_task` ON `{{.AgentFeedbacks}}` (`task_id`)",
    "CREATE INDEX `idx_agent_feedbacks_type` ON `{{.AgentFeedbacks}}` (`feedback_type`)",
    "CREATE INDEX `idx_agent_feedbacks_account` ON `{{.AgentFeedbacks}}` (`account`)",
    "CREATE INDEX `idx_agent_feedbacks_user` ON `{{.AgentFeedbacks}}` (`user`)"
  ],
  "listRule": "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user",
  "viewRule": "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user",
  "createRule": "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user",
  "updateRule": "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user && (@request.body.account = null || @request.body.account = account) && (@request.body.user:isset = false || @request.body.user = user)",
  "deleteRule": "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user"
})~";

// Pending tool calls are created and decided by the server; clients read them.
constexpr std::string_view kPendingToolCalls = R"~({
  "id": "tfc_{{.AgentPendingToolCalls}}", "name": "{{.AgentPendingToolCalls}}", "type": "base", "system": false,
  "fields": [
    {"id": "account_column", "name": "account", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "user_column", "name": "user", "type": "relation",
     "collectionId": "{{.Users}}", "cascadeDelete": false, "minSelect": 0, "maxSelect": 1},
    {"id": "chat_id_column", "name": "chat_id", "type": "relation", "required": true,
     "collectionId": "tfc_{{.AgentChats}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "message_id_column", "name": "message_id", "type": "relation",
     "collectionId": "tfc_{{.AgentMessages}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "tool_use_id_column", "name": "tool_use_id", "type": "text", "required": true, "max": 2048},
    {"id": "tool_name_column", "name": "tool_name", "type": "text", "required": true, "max": 512},
    {"id": "arguments_column", "name": "arguments", "type": "json"},
    {"id": "session_id_column", "name": "session_id", "type": "text", "max": 128},
    {"id": "request_id_column", "name": "request_id", "type": "text", "max": 128},
    {"id": "state_column", "name": "state", "type": "select", "required": true,
     "values": ["pending", "approved", "rejected", "expired"], "maxSelect": 1},
    {"id": "expires_at_column", "name": "expires_at", "type": "date", "required": true},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": [
    "CREATE INDEX `idx_agent_pending_tool_calls_chat` ON `{{.AgentPendingToolCalls}}` (`chat_id`)",
    "CREATE INDEX `idx_agent_pending_tool_calls_state` ON `{{.AgentPendingToolCalls}}` (`state`)",
    "CREATE INDEX `idx_agent_pending_tool_calls_account` ON `{{.AgentPendingToolCalls}}` (`account`)"
  ],
  "listRule": "@request.auth.id != '' && @request.auth.account = account",
  "viewRule": "@request.auth.id != '' && @request.auth.account = account",
  "createRule": null,
  "updateRule": null,
  "deleteRule": null
})~";

// Requires sign-in, the same account and the same user. It equals the list, view, create and
// delete rules in kAgentChats and kAgentMessages, so the down steps of the ownership migrations
// restore those collections' first state. A change to those definitions has to be repeated here.
constexpr const char* kOwnerRule =
    "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user";
// The owner rule plus two guards on the request body: account must be null or unchanged, and user
// must be absent or unchanged. Matches the updateRule of the two chat collections before they gain
// system.
constexpr const char* kOwnerUpdateRule =
    "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user && "
    "(@request.body.account = null || @request.body.account = account) && "
    "(@request.body.user:isset = false || @request.body.user = user)";
// Lets a record marked system match for users of its account, whoever user is, while other records
// still need the owner. The parentheses hold the two alternatives together, so the account check
// applies to system records as well. For example, a system chat of account A matches for the
// members of A but not for those of B.
constexpr const char* kOwnerOrSystemRule =
    "@request.auth.id != '' && @request.auth.account = account && (system = true || "
    "@request.auth.id = user)";
// On top of the body guards in kOwnerUpdateRule, system must be absent or equal to the stored
// value. A client update therefore cannot turn a personal record into a system one, or the
// reverse.
constexpr const char* kOwnerOrSystemUpdateRule =
    "@request.auth.id != '' && @request.auth.account = account && (system = true || "
    "@request.auth.id = user) && (@request.body.account = null || @request.body.account = "
    "account) && (@request.body.user:isset = false || @request.body.user = user) && "
    "(@request.body.system:isset = false || @request.body.system = system)";

// Not required, so records that exist before the migration need no value. The id is what the down
// step of ChangeChatOwnership removes by.
constexpr std::string_view kSystemField =
    R"~({"id": "system_column", "name": "system", "type": "bool"})~";

// Optional JSON, with no placeholders, so it can go to AddFieldJson without rendering.
constexpr std::string_view kToolConfigField =
    R"~({"id": "tool_config_column", "name": "tool_config", "type": "json"})~";

// Added one by one, in this order, by 1771600000. The client secret and the token are hidden, so
// they stay out of ordinary API replies. auth_type is required, yet servers stored earlier have no
// value for it; BackfillAuthTypes deals with those records right after the columns are added.
constexpr std::string_view kOAuthFields[] = {
    R"~({"id": "auth_type_column", "name": "auth_type", "type": "select", "required": true,
        "values": ["none", "headers", "oauth"], "maxSelect": 1})~",
    R"~({"id": "oauth_client_id_column", "name": "oauth_client_id", "type": "text", "max": 2048})~",
    R"~({"id": "oauth_client_secret_column", "name": "oauth_client_secret", "type": "text",
        "hidden": true, "max": 4096})~",
    R"~({"id": "oauth_scopes_column", "name": "oauth_scopes", "type": "json"})~",
    R"~({"id": "oauth_token_column", "name": "oauth_token", "type": "json", "hidden": true})~",
    R"~({"id": "oauth_connected_at_column", "name": "oauth_connected_at", "type": "date"})~",
    R"~({"id": "oauth_auth_params_column", "name": "oauth_auth_params", "type": "json"})~",
};
// The ids of the seven fields in kOAuthFields, for the down step. A field added above needs its id
// here too, or going down would leave its column behind.
constexpr const char* kOAuthFieldIds[] = {
    "auth_type_column",         "oauth_client_id_column", "oauth_client_secret_column",
    "oauth_scopes_column",      "oauth_token_column",     "oauth_connected_at_column",
    "oauth_auth_params_column",
};

// Migrations 30 and 31: `user` becomes optional and `system` appears, or back. Nothing changes
// when `user` is missing or not of `user_type`.
base::Status ChangeChatOwnership(Store& tx, std::string_view collection,
                                 framework::store::FieldType user_type, bool up) {
  // A missing collection is an error, unlike a missing user field, which ends the step
  // successfully without changes.
  auto found = tx.FindCollection(collection);
  if (!found) return base::Fail(found.error());
  const auto* user = (*found)->FieldByName("user");
  // The expected type differs by collection: a relation for agent_chats, text for agent_messages.
  // With another type the whole change is skipped, including the system field and the rules.
  if (!user || user->type != user_type) return base::Ok();
  // All edits are made on this copy, and nothing is stored before SaveCollection at the end. An
  // early return on error therefore drops the edits.
  Collection c = **found;
  // Looked up again because the earlier pointer is const and refers to the stored collection, not
  // to the copy.
  auto* field = c.FieldByName("user");
  // Going up makes user optional, so a system record can do without one; going down makes it
  // required again.
  field->required = !up;
  // A minimum count makes sense for a relation but not for the text column of agent_messages,
  // which is left alone. For chats, 0 goes with the optional field and 1 is the minSelect that
  // kAgentChats starts with.
  if (user_type == framework::store::FieldType::kRelation) field->min_select = up ? 0 : 1;
  if (up) {
    auto system = framework::store::Field::FromJson(kSystemField);
    if (!system) return base::Fail(system.error());
    // The new column is placed by the name of its neighbour. The edits through field are finished
    // by now, so nothing relies on that pointer once the field list changes.
    if (auto st = c.InsertFieldAfter(std::move(*system), "user"); !st) return st;
    // The common rule is set first and the update rule second; in the other order the common rule
    // would replace the one with the body guards. The down branch follows the same order.
    c.SetAllRules(kOwnerOrSystemRule);
    c.update_rule = kOwnerOrSystemUpdateRule;
  } else {
    // The field leaves together with the rules that mention it. Keeping kOwnerOrSystemRule here
    // would leave rules naming a column that is gone.
    c.RemoveField("system_column");
    c.SetAllRules(kOwnerRule);
    c.update_rule = kOwnerUpdateRule;
  }
  return tx.SaveCollection(c);
}

// Pending tool calls are their chat's owner's, as the chat is: only that user lists and views
// them (and server code, which bypasses rules).
constexpr const char* kPendingToolCallOwnerRule =
    "@request.auth.id != '' && @request.auth.account = account && chat_id.account = account && "
    "chat_id.user = @request.auth.id";

// Changes reading only. The create, update and delete rules stay null as kPendingToolCalls defines
// them, so clients still cannot make or decide a call. Both directions of 1771700100 use this
// function with a different rule. The lambda captures the pointer, and the callers pass named
// constants, so the text outlives the call.
base::Status SetPendingToolCallReadRules(Store& tx, const char* rule) {
  return Update(tx, "agent_pending_tool_calls", [rule](Collection& c) {
    c.list_rule = rule;
    c.view_rule = rule;
    return base::Ok();
  });
}

// Runs after the OAuth columns exist, since it stores a value in one of them. Records are handled
// from the oldest on by their created date, and the first failure to read or save is returned to
// the migration.
base::Status BackfillAuthTypes(Store& tx) {
  auto records = tx.FindRecordsByFilter("mcp_servers", "", "created", 0, 0);
  if (!records) return base::Fail(records.error());
  for (auto& record : *records) {
    // Works through the pointer on the element of the list, so the change is in the record that
    // the next line saves.
    BackfillAuthType(&record);
    if (auto st = tx.Save(record); !st) return st;
  }
  return base::Ok();
}

// The sealed header values of `mcp_servers` get a hidden field of their own, so that the
// record API's replies show only the masked `headers`. Up moves a sealed part kept inside
// `headers` ({"Name": "********", "$sealed": "..."}) into `headers_sealed` ({"$sealed": "..."});
// down moves it back. The sealed text itself is not opened.
constexpr std::string_view kSealedHeadersField =
    R"~({"id": "headers_sealed_column", "name": "headers_sealed", "type": "json", "hidden": true})~";
// Used as the member name in both columns, so a value can move between them without being renamed.
// Both directions of MoveSealedHeaders depend on this one spelling.
constexpr char kSealedPartKey[] = "$sealed";

// Moves the sealed part between the two columns of the mcp_servers records. The headers_sealed
// column must exist while this runs, so the migration calls it after adding the column on the way
// up and before removing it on the way down. The first failing save ends the run with its error.
base::Status MoveSealedHeaders(Store& tx, bool up) {
  auto records = tx.FindRecordsByFilter("mcp_servers", "", "created", 0, 0);
  if (!records) return base::Fail(records.error());
  for (auto& record : *records) {
    // These are working values separate from the record, so edits to them take effect only through
    // Set and Save below.
    nlohmann::json headers = record.Get("headers");
    nlohmann::json sealed = record.Get("headers_sealed");
    if (up) {
      // Servers whose headers are not an object, or hold no sealed part, have nothing to move and
      // are skipped without being saved. This also makes a second run harmless, because the first
      // one has taken the sealed part out.
      if (!headers.is_object() || !headers.contains(kSealedPartKey)) continue;
      // The sealed text is copied out before the erase on the next line; the other order would
      // lose it. The double braces build an object with one member. For example, headers with
      // Authorization masked and a sealed part of "abc" become headers with just the masked
      // Authorization, and headers_sealed with the single member $sealed set to "abc".
      record.Set("headers_sealed", nlohmann::json{{kSealedPartKey, headers[kSealedPartKey]}});
      headers.erase(kSealedPartKey);
    } else {
      // Going down also needs headers to be an object, because the sealed part is put back as one
      // of its members.
      if (!sealed.is_object() || !sealed.contains(kSealedPartKey) || !headers.is_object()) continue;
      // headers_sealed itself is not cleared, as the down step drops that column straight
      // afterwards. The masked entries already in headers stay beside the restored part.
      headers[kSealedPartKey] = sealed[kSealedPartKey];
    }
    // Shared by both directions: up stores headers without the sealed part, down stores it with
    // the part put back.
    record.Set("headers", std::move(headers));
    if (auto st = tx.Save(record); !st) return st;
  }
  return base::Ok();
}

}  // namespace

// The collections are appended in the order their relations need: agents, servers, chats, then
// messages, tasks and feedbacks, which refer to what comes before them. The changes to those
// collections follow with higher numbers. Accounts and providers come from AddAccountMigrations,
// whose numbers interleave with these, so the position in this list does not give the full order.
void AddAgentMigrations(std::vector<Migration>& out) {
  out.push_back(Creates("1746341021_created_agents", "agents", "collection", kAgents));
  out.push_back(
      Creates("1746341040_created_mcp_servers", "mcp_servers", "collection", kMCPServers));
  // The parent of the message, task, feedback and pending call collections, which build their
  // relation from its id. Undoing has to go the other way round.
  out.push_back(
      Creates("1746341200_created_agent_chats", "agent_chats", "collection", kAgentChats));
  out.push_back(
      Creates("1746341201_created_agent_messages", "agent_messages", "collection", kAgentMessages));
  out.push_back(
      Creates("1746341202_created_agent_tasks", "agent_tasks", "collection", kAgentTasks));
  out.push_back(Creates("1746341203_created_agent_feedbacks", "agent_feedbacks", "collection",
                        kAgentFeedbacks));

  using framework::store::FieldType;
  // The last argument selects the direction: true gives the optional user and the system field,
  // false takes them back. Chats come before messages, and both end up with the same rules, so a
  // system chat and its system messages are open to the same members.
  out.push_back(
      {"1746341524_updated_agent_chats_make_user_optional",
       [](Store& tx) { return ChangeChatOwnership(tx, "agent_chats", FieldType::kRelation, true); },
       [](Store& tx) {
         return ChangeChatOwnership(tx, "agent_chats", FieldType::kRelation, false);
       }});
  // Passes kText because user is a plain text column in this collection. With kRelation the type
  // check in ChangeChatOwnership would end the step without changing anything.
  out.push_back(
      {"1746341525_updated_agent_messages_make_user_optional",
       [](Store& tx) { return ChangeChatOwnership(tx, "agent_messages", FieldType::kText, true); },
       [](Store& tx) {
         return ChangeChatOwnership(tx, "agent_messages", FieldType::kText, false);
       }});

  // Adds a single optional column and leaves rules and records as they are. The id used going down
  // is the one in kToolConfigField.
  out.push_back({"1769100000_add_agents_tool_config",
                 [](Store& tx) {
                   return Update(tx, "agents",
                                 [](Collection& c) { return c.AddFieldJson(kToolConfigField); });
                 },
                 [](Store& tx) {
                   return Update(tx, "agents", [](Collection& c) {
                     c.RemoveField("tool_config_column");
                     return base::Ok();
                   });
                 }});

  // Created after the chat ownership changes, and its user relation is optional from the start, so
  // a call in a system chat can be stored without a user. The read rules it starts with cover the
  // whole account; 1771700100 narrows them.
  out.push_back(Creates("1769100001_created_agent_pending_tool_calls", "agent_pending_tool_calls",
                        "collection", kPendingToolCalls));

  // Works in two stages, columns and then records. The backfill must wait for the Update to
  // succeed, because it writes to a column that the Update adds.
  out.push_back({"1771600000_mcp_servers_oauth",
                 [](Store& tx) -> base::Status {
                   auto st = Update(tx, "mcp_servers", [](Collection& c) -> base::Status {
                     for (auto field : kOAuthFields) {
                       // The first field that cannot be added ends the callback, and its error is
                       // handed back through Update, so the backfill does not run on a partial set
                       // of columns.
                       if (auto added = c.AddFieldJson(field); !added) return added;
                     }
                     return base::Ok();
                   });
                   if (!st) return st;
                   return BackfillAuthTypes(tx);
                 },
                 [](Store& tx) {
                   return Update(tx, "mcp_servers", [](Collection& c) {
                     // Removing the columns discards the stored client secrets and tokens; a later
                     // move up starts again with the backfill alone.
                     for (const char* id : kOAuthFieldIds) c.RemoveField(id);
                     return base::Ok();
                   });
                 }});

  // Narrows reading from the account to the user who owns the chat. The rule follows the chat_id
  // relation to the chat's user and ignores the call's own user column, so it also works where
  // that column has no value. In a chat without a user, no signed-in user matches.
  out.push_back(
      {"1771700100_agent_pending_tool_calls_chat_owner",
       [](Store& tx) { return SetPendingToolCallReadRules(tx, kPendingToolCallOwnerRule); },
       [](Store& tx) { return SetPendingToolCallReadRules(tx, kAccountRule); }});

  // Up and down mirror each other: the column is added before the values move in, and removed
  // after they have moved out.
  out.push_back({"1772200001_mcp_servers_sealed_headers",
                 [](Store& tx) -> base::Status {
                   auto st = Update(tx, "mcp_servers", [](Collection& c) {
                     return c.AddFieldJson(kSealedHeadersField);
                   });
                   if (!st) return st;
                   return MoveSealedHeaders(tx, true);
                 },
                 [](Store& tx) -> base::Status {
                   // Must come before the column is removed, or the sealed values would be dropped
                   // with it. If the move fails, the function returns here and the column stays.
                   if (auto st = MoveSealedHeaders(tx, false); !st) return st;
                   return Update(tx, "mcp_servers", [](Collection& c) {
                     c.RemoveField("headers_sealed_column");
                     return base::Ok();
                   });
                 }});
}

}  // namespace tallowfen::migrations::internal
