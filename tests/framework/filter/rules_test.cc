// The access rules of the application's collections: each compiles against the schema, and a
// representative set is evaluated in SQLite for signed-in users, members, strangers, nobody and
// a superuser record of another auth collection.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/filter/filter.h"
#include "framework/filter/fixture.h"

namespace tallowfen::framework::filter {
namespace {

using testing::AuthOf;
using testing::TestDb;

// Every distinct rule text in use, verbatim, with the collections that carry it.
const std::string kUsersView = "id = @request.auth.id";
// An update may leave the account out, send it empty or repeat the stored one, but not change it.
// The pending invite is held the same way: with "tok1" stored, a body with "tok1" passes and one
// with "other" is refused.
const std::string kUsersUpdate =
    "id = @request.auth.id && (@request.body.account = null || @request.body.account = account) "
    "&& (@request.body.pending_account_invite:isset = false || "
    "@request.body.pending_account_invite = null || @request.body.pending_account_invite = "
    "pending_account_invite)";
// Two ways in: owning the account, or being a user whose own account field names it. The first
// clause covers both through the parentheses, so a caller without an id is refused whichever way
// would match.
const std::string kAccountsView =
    "@request.auth.id != '' && (owner = @request.auth.id || id = @request.auth.account)";
// Narrower than the view rule: u2, a member of acc1, may view that account but not update it.
const std::string kAccountsUpdate = "@request.auth.id = owner";
// Goes by the creator and not by the account, so another member of the same account does not see
// the invite.
const std::string kInvites = "@request.auth.id != '' && created_by = @request.auth.id";
const std::string kAccountRule = "@request.auth.id != '' && @request.auth.account = account";
// The body clause stops a record from being moved. For d1 in acc1, a body with account "acc2" is
// refused, while a body with only a name leaves the account null and passes.
const std::string kAccountUpdate =
    "@request.auth.id != '' && @request.auth.account = account && (@request.body.account = null "
    "|| @request.body.account = account)";
// These records are judged by the account of the workspace they point to, one relation away, not
// by an account of their own.
const std::string kWorkspaceMeta =
    "@request.auth.id != '' && @request.auth.account = workspace_id.account";
const std::string kDocumentMeta =
    "@request.auth.id != '' && @request.auth.account = document_id.account";
// Reaches the document through @collection instead of the relation path. Both clauses must hold
// for the same document: u1's account owns d1, so if each clause could pick its own document, u1
// would also pass for m2, which Outcomes expects to be refused.
const std::string kDocumentMetaOld =
    "@request.auth.id != '' && @collection.vq_documents.id ?= document_id && "
    "@request.auth.account = @collection.vq_documents.account";
// The relation is named workspace here but workspace_id in the metadata rule, so the two texts are
// not interchangeable.
const std::string kChunks = "@request.auth.id != '' && @request.auth.account = workspace.account";
// The account field of this collection is account_id, which is why the common account rule is not
// used for it.
const std::string kTasks = "@request.auth.id != '' && @request.auth.account = account_id";
const std::string kTasksUpdate =
    "@request.auth.id != '' && @request.auth.account = account_id && (@request.body.account_id = "
    "null || @request.body.account_id = account_id)";
// The parentheses keep the account clause in force for system chats too: ch3 is visible to u1 but
// not to u3, whose account is another one. Without them the system clause would no longer be
// plainly tied to the account.
const std::string kChats =
    "@request.auth.id != '' && @request.auth.account = account && (system = true || "
    "@request.auth.id = user)";
// Built from kChats, which must stay defined above it: strings at namespace scope in one source
// file are initialised in the order they are written. The appended alternatives carry their own
// parentheses so that they join the rest as a single condition.
const std::string kChatsUpdate =
    kChats + " && (@request.body.account = null || @request.body.account = account)";
// Like the chat rule but without the exception for system records, so a member of the same account
// who is not the record's user is refused.
const std::string kOwnTasks =
    "@request.auth.id != '' && @request.auth.account = account && @request.auth.id = user";
const std::string kOwnTasksUpdate =
    kOwnTasks + " && (@request.body.account = null || @request.body.account = account)";
const std::string kExecutions =
    "@request.auth.id != '' && @request.auth.account = workflow_definition.account";
// Follows two relations, from the child to its execution and on to the workflow definition, whose
// account decides.
const std::string kExecutionChildren =
    "@request.auth.id != '' && @request.auth.account = "
    "workflow_execution.workflow_definition.account";
// A system template is open to any signed-in user, whatever their account; the first clause still
// refuses nobody.
const std::string kTemplatesView =
    "@request.auth.id != '' && (is_system = true || @request.auth.account = account)";
// Reads only the request and no field of the record. is_system must be sent as false, since a
// missing value does not equal false. A user without an account who sends none passes, because
// both sides of the last comparison are empty.
const std::string kStepTemplatesCreate =
    "@request.auth.id != '' && @request.body.is_system = false && @request.auth.account = "
    "@request.body.account";
// The extra null test refuses the case where neither the user nor the body has an account, which
// the step template rule lets through.
const std::string kTemplatesCreate =
    "@request.auth.id != '' && @request.body.is_system = false && @request.body.account != null "
    "&& @request.auth.account = @request.body.account";
// Here is_system is the stored field, not the body's, so a system template cannot be changed by
// way of this rule whatever the request sends.
const std::string kTemplatesChange =
    "@request.auth.id != '' && is_system = false && @request.auth.account = account";
const std::string kMessagesFind =
    "chat_id = {:chat_id} && account = {:account} && status = {:status}";
// Selects documents with text but no file that were last changed before the cutoff and are not
// being processed. The final group takes those without a processing time, stored as '' or null,
// and those changed since they were last processed.
const std::string kReprocessFind =
    "document_file_id = '' && text_content != '' && updated < {:cutoff} && status != "
    "'processing' && (last_processed = '' || last_processed = null || last_processed < updated)";
// The null test also refuses an empty account text, so u4, who has no account, cannot match a body
// that sends ''.
const std::string kPacksCreate =
    "@request.auth.id != '' && @request.body.account != null && @request.auth.account = "
    "@request.body.account";

// The same text is compiled once for each collection, because its field names have to resolve in
// each of them.
struct RuleUse {
  std::string rule;
  std::vector<std::string> collections;
};

// The list is built on the first call and deliberately never freed, so no destructor runs for it
// at exit. A rule is covered by the first test only if it is listed here with its collections.
const std::vector<RuleUse>& AllRules() {
  static const auto* rules = new std::vector<RuleUse>{
      {"", {"users"}},
      {kUsersView, {"users"}},
      {kUsersUpdate, {"users"}},
      {kAccountsView, {"accounts"}},
      {kAccountsUpdate, {"accounts"}},
      {kInvites, {"account_invites"}},
      {kAccountRule,
       {"llm_providers", "vq_workspaces", "vq_document_files", "vq_documents", "vq_document_images",
        "agents", "agent_pending_tool_calls", "mcp_servers", "llm_usage", "llm_usage_daily",
        "wf_execution_summary", "wf_workflow_definition_catalog", "wf_workflow_definitions",
        "packs"}},
      {kAccountUpdate,
       {"llm_providers", "vq_workspaces", "vq_document_files", "vq_documents", "vq_document_images",
        "agents", "agent_pending_tool_calls", "mcp_servers"}},
      {kWorkspaceMeta, {"vq_workspace_metadata"}},
      {kDocumentMeta, {"vq_document_metadata"}},
      {kDocumentMetaOld, {"vq_document_metadata"}},
      {kChunks, {"vq_chunks"}},
      {kTasks, {"vq_document_processing_tasks"}},
      {kTasksUpdate, {"vq_document_processing_tasks"}},
      {kChats, {"agent_chats", "agent_messages"}},
      {kChatsUpdate, {"agent_chats", "agent_messages"}},
      {kOwnTasks, {"agent_tasks", "agent_feedbacks"}},
      {kOwnTasksUpdate, {"agent_tasks", "agent_feedbacks"}},
      {kExecutions, {"wf_workflow_executions"}},
      {kExecutionChildren, {"wf_trigger_instances", "wf_workflow_execution_steps"}},
      {kTemplatesView, {"wf_step_templates", "wf_templates"}},
      {kStepTemplatesCreate, {"wf_step_templates"}},
      {kTemplatesCreate, {"wf_templates"}},
      {kTemplatesChange, {"wf_step_templates", "wf_templates"}},
      {kPacksCreate, {"packs"}},
      // Finds of the server's own code.
      {kMessagesFind, {"agent_messages"}},
      {"yaml ~ {:needle}", {"wf_workflow_definitions"}},
      {kReprocessFind, {"vq_documents"}},
  };
  return *rules;
}

// Proves only that each rule is accepted and that its SQL runs; which rows come back is left to
// the tests below. The first failure ends the whole test, and the trace names the collection and
// the rule.
TEST(Rules, EveryRuleChecksCompilesAndRunsInSqlite) {
  TestDb db;
  // One body serves every rule, so for many of them the fields they read are absent, and absent
  // values must compile as well.
  nlohmann::json body = {{"account", "acc1"}, {"is_system", false}};
  // Holds the placeholders of all the listed finds together. A rule that uses none of them is
  // given the same map and must still compile.
  db::Params placeholders = {{"chat_id", "ch1"},
                             {"account", "acc1"},
                             {"status", "completed"},
                             {"needle", "kind: scheduled"},
                             {"cutoff", "2030-01-01 00:00:00.000Z"}};
  for (const auto& use : AllRules()) {
    for (const auto& collection : use.collections) {
      SCOPED_TRACE(collection + ": " + use.rule);
      auto checked = Check(use.rule, db.schema(), collection);
      ASSERT_TRUE(checked) << checked.error().Text();
      // Check needs no request and runs once per collection, while Compile takes the caller into
      // account and is repeated: u1 has an account, nobody has no auth record, and s1 has a record
      // without an account.
      for (const char* who : {"u1", "nobody", "s1"}) {
        RequestData request{AuthOf(who), &body, nullptr, "PATCH"};
        auto expr = Compile(use.rule, db.schema(), collection, request, placeholders);
        ASSERT_TRUE(expr) << expr.error().Text();
        auto rows = db.Select(collection, *expr);
        ASSERT_TRUE(rows) << rows.error().Text();
      }
    }
  }
}

TEST(Rules, ServerFindsSelectTheExpectedRecords) {
  TestDb db;
  // These finds take their values from placeholders alone, so the request stays empty.
  RequestData none;
  struct Case {
    std::string filter;
    std::string collection;
    db::Params placeholders;
    std::vector<std::string> want;
  };
  // The expected ids are listed in ascending order, because Select sorts by t.id and the lists are
  // compared element by element.
  const Case cases[] = {
      {kMessagesFind,
       "agent_messages",
       {{"chat_id", "ch1"}, {"account", "acc1"}, {"status", "completed"}},
       {"msg1", "msg2"}},
      // The needle's "_" is a literal, not a LIKE wildcard.
      {"yaml ~ {:needle}", "wf_workflow_definitions", {{"needle", "kind: scheduled"}}, {"def1"}},
      {"yaml ~ {:needle}", "wf_workflow_definitions", {{"needle", "cron_expression:"}}, {}},
      {kReprocessFind, "vq_documents", {{"cutoff", "2024-06-01 00:00:00.000Z"}}, {"d1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto expr = Compile(c.filter, db.schema(), c.collection, none, c.placeholders);
    ASSERT_TRUE(expr) << expr.error().Text();
    auto rows = db.Select(c.collection, *expr);
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ(*rows, c.want);
  }
}

// One question: may this caller, sending this body, pass the rule for this stored record? The
// record and the caller are names from the fixture. The rules for creating read only the request,
// so in their cases the record merely supplies a row to evaluate.
struct Eval {
  const char* what;
  std::string rule;
  std::string collection;
  std::string record;
  std::string who;
  // No value means that the request has no body at all, which differs from json::object(), a body
  // that is present but has no fields.
  std::optional<nlohmann::json> body;
  bool allow;
};

TEST(Rules, Outcomes) {
  using nlohmann::json;
  TestDb db;
  // In these rows {} leaves the body out. Cases mostly come as neighbours that differ in one
  // input, such as the caller or one body field, so a wrong result points to the clause at fault.
  // A changed rule needs its neighbours on both the allowing and the refusing side.
  const Eval cases[] = {
      {"own user record", kUsersView, "users", "u1", "u1", {}, true},
      {"another user's record", kUsersView, "users", "u2", "u1", {}, false},
      {"nobody", kUsersView, "users", "u1", "nobody", {}, false},

      {"update leaving account and invite out", kUsersUpdate, "users", "u1", "u1", json::object(),
       true},
      {"update keeping the account", kUsersUpdate, "users", "u1", "u1", json{{"account", "acc1"}},
       true},
      {"update moving to another account", kUsersUpdate, "users", "u1", "u1",
       json{{"account", "acc2"}}, false},
      {"update with account null", kUsersUpdate, "users", "u1", "u1", json{{"account", nullptr}},
       true},
      // '' reads as null, so the rule lets a user clear their own account.
      {"update with account ''", kUsersUpdate, "users", "u1", "u1", json{{"account", ""}}, true},
      {"update changing the pending invite", kUsersUpdate, "users", "u1", "u1",
       json{{"pending_account_invite", "other"}}, false},
      {"update repeating the pending invite", kUsersUpdate, "users", "u1", "u1",
       json{{"pending_account_invite", "tok1"}}, true},
      {"update of another user", kUsersUpdate, "users", "u2", "u1", json::object(), false},

      {"owner views the account", kAccountsView, "accounts", "acc1", "u1", {}, true},
      {"member views the account", kAccountsView, "accounts", "acc1", "u2", {}, true},
      {"stranger views the account", kAccountsView, "accounts", "acc1", "u3", {}, false},
      {"nobody views the account", kAccountsView, "accounts", "acc1", "nobody", {}, false},
      {"member updates the account", kAccountsUpdate, "accounts", "acc1", "u2", json::object(),
       false},
      {"owner updates the account", kAccountsUpdate, "accounts", "acc1", "u1", json::object(),
       true},

      {"inviter sees the invite", kInvites, "account_invites", "inv1", "u1", {}, true},
      {"member does not", kInvites, "account_invites", "inv1", "u2", {}, false},

      {"account rule, same account", kAccountRule, "vq_documents", "d1", "u2", {}, true},
      {"account rule, other account", kAccountRule, "vq_documents", "d2", "u1", {}, false},
      {"account rule, superuser record has no account",
       kAccountRule,
       "vq_documents",
       "d1",
       "s1",
       {},
       false},
      {"account rule on a view", kAccountRule, "wf_execution_summary", "ex2", "u3", {}, true},
      {"account update moving the record", kAccountUpdate, "vq_documents", "d1", "u1",
       json{{"account", "acc2"}}, false},
      {"account update keeping it", kAccountUpdate, "vq_documents", "d1", "u1", json{{"name", "x"}},
       true},

      {"one hop, own workspace", kWorkspaceMeta, "vq_workspace_metadata", "wm1", "u1", {}, true},
      {"one hop, other workspace", kWorkspaceMeta, "vq_workspace_metadata", "wm2", "u1", {}, false},
      {"one hop through the document", kDocumentMeta, "vq_document_metadata", "m2", "u3", {}, true},
      {"chunks via workspace", kChunks, "vq_chunks", "c1", "u1", {}, true},
      {"chunks via foreign workspace", kChunks, "vq_chunks", "c2", "u1", {}, false},
      {"@collection ?=, own document",
       kDocumentMetaOld,
       "vq_document_metadata",
       "m1",
       "u1",
       {},
       true},
      {"@collection ?=, foreign document",
       kDocumentMetaOld,
       "vq_document_metadata",
       "m2",
       "u1",
       {},
       false},
      {"@collection ?=, other account's user",
       kDocumentMetaOld,
       "vq_document_metadata",
       "m2",
       "u3",
       {},
       true},
      {"@collection, nobody", kDocumentMetaOld, "vq_document_metadata", "m1", "nobody", {}, false},
      {"tasks by account_id", kTasks, "vq_document_processing_tasks", "task1", "u2", {}, true},
      {"tasks update moving account_id", kTasksUpdate, "vq_document_processing_tasks", "task1",
       "u2", json{{"account_id", "acc2"}}, false},

      {"own chat", kChats, "agent_chats", "ch1", "u1", {}, true},
      {"a member's chat", kChats, "agent_chats", "ch2", "u1", {}, false},
      {"system chat", kChats, "agent_chats", "ch3", "u1", {}, true},
      {"system chat of another account", kChats, "agent_chats", "ch3", "u3", {}, false},
      {"own agent task", kOwnTasks, "agent_tasks", "at1", "u1", {}, true},
      {"member's agent task", kOwnTasks, "agent_tasks", "at1", "u2", {}, false},

      {"execution via definition", kExecutions, "wf_workflow_executions", "ex1", "u1", {}, true},
      {"foreign execution", kExecutions, "wf_workflow_executions", "ex2", "u1", {}, false},
      {"two hops, own step",
       kExecutionChildren,
       "wf_workflow_execution_steps",
       "st1",
       "u1",
       {},
       true},
      {"two hops, foreign step",
       kExecutionChildren,
       "wf_workflow_execution_steps",
       "st2",
       "u1",
       {},
       false},
      {"two hops, the other owner",
       kExecutionChildren,
       "wf_workflow_execution_steps",
       "st2",
       "u3",
       {},
       true},
      {"two hops, trigger", kExecutionChildren, "wf_trigger_instances", "ti1", "u2", {}, true},
      {"two hops, nobody", kExecutionChildren, "wf_trigger_instances", "ti1", "nobody", {}, false},

      {"system template for anyone signed in",
       kTemplatesView,
       "wf_step_templates",
       "tpl_sys",
       "u3",
       {},
       true},
      {"foreign template", kTemplatesView, "wf_step_templates", "tpl1", "u3", {}, false},
      {"system template for nobody",
       kTemplatesView,
       "wf_step_templates",
       "tpl_sys",
       "nobody",
       {},
       false},
      {"change own template", kTemplatesChange, "wf_templates", "tpl1", "u1", json::object(), true},
      {"change system template", kTemplatesChange, "wf_templates", "tpl_sys", "u1", json::object(),
       false},

      // Rule 23: no guard on the body's account.
      {"step template create", kStepTemplatesCreate, "wf_step_templates", "tpl1", "u1",
       json{{"is_system", false}, {"account", "acc1"}}, true},
      {"step template create, multipart text false", kStepTemplatesCreate, "wf_step_templates",
       "tpl1", "u1", json{{"is_system", "false"}, {"account", "acc1"}}, true},
      {"step template create without is_system", kStepTemplatesCreate, "wf_step_templates", "tpl1",
       "u1", json{{"account", "acc1"}}, false},
      {"step template create as system", kStepTemplatesCreate, "wf_step_templates", "tpl1", "u1",
       json{{"is_system", true}, {"account", "acc1"}}, false},
      {"step template create for another account", kStepTemplatesCreate, "wf_step_templates",
       "tpl1", "u1", json{{"is_system", false}, {"account", "acc2"}}, false},
      {"step template create, no account on either side", kStepTemplatesCreate, "wf_step_templates",
       "tpl1", "u4", json{{"is_system", false}}, true},
      // Rule 24: the same with `@request.body.account != null`.
      {"workflow template create", kTemplatesCreate, "wf_templates", "tpl1", "u1",
       json{{"is_system", false}, {"account", "acc1"}}, true},
      {"workflow template create, no account on either side", kTemplatesCreate, "wf_templates",
       "tpl1", "u4", json{{"is_system", false}}, false},
      {"workflow template create without account", kTemplatesCreate, "wf_templates", "tpl1", "u1",
       json{{"is_system", false}}, false},
      // Rule 26: no is_system.
      {"pack create", kPacksCreate, "packs", "p1", "u1", json{{"account", "acc1"}}, true},
      {"pack create with empty account", kPacksCreate, "packs", "p1", "u4", json{{"account", ""}},
       false},
      {"pack create for another account", kPacksCreate, "packs", "p1", "u1",
       json{{"account", "acc2"}}, false},
      {"pack create by nobody", kPacksCreate, "packs", "p1", "nobody", json{{"account", ""}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Points into the case itself, which outlives the call, or is null when the case has no body.
    const nlohmann::json* body = c.body ? &*c.body : nullptr;
    // Method and placeholders keep their defaults, so update rules also run as "GET"; none of the
    // rules used here reads @request.method or a placeholder.
    auto allowed = db.Allows(c.rule, c.collection, c.record, c.who, body);
    // This tests whether the rule could be evaluated, not its answer. A refusal is a successful
    // result holding false, so the answer has to be read through *allowed.
    ASSERT_TRUE(allowed) << allowed.error().Text();
    // A wrong answer is recorded without stopping, so one run reports every case that differs.
    EXPECT_EQ(*allowed, c.allow);
  }
}

}  // namespace
}  // namespace tallowfen::framework::filter
