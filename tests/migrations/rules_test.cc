// Access rules per collection family over a small fixture: the owner's account may, another
// account may not, a superuser may; plus the guards against moving records between owners.
#include "fixture.h"
#include "framework/store/record.h"

namespace tallowfen::migrations::testing {
namespace {

using nlohmann::json;
using store::RuleOp;

// The callers a case can be run as. The member belongs to account A without owning it, which
// separates rules about the account from rules about its owner or a single user.
enum class Who { kAnonymous, kOwnerA, kMemberA, kOwnerB, kSuperuser };

const char* WhoName(Who w) {
  switch (w) {
    case Who::kAnonymous:
      return "anonymous";
    case Who::kOwnerA:
      return "owner of A";
    case Who::kMemberA:
      return "member of A";
    case Who::kOwnerB:
      return "owner of B";
    case Who::kSuperuser:
      return "superuser";
  }
  // Reached just for a value outside the enum. The switch has no default, so compilers can warn
  // when a new enumerator has no name.
  return "";
}

// One row of a rule table. The tests fill it by position, so the order of the fields is part of
// every table below.
struct RuleCase {
  std::string collection;
  std::string id;  // empty for creates
  RuleOp op;
  Who who;
  json body;  // request body; for creates also the new record's values
  bool allowed;
};

// Account A gets a record in each family under test, while B gets little more than what a record
// of A could be moved to. Tests pass rows to Expect(), which sends each through Run() and judges
// the outcome.
class RulesTest : public MigrationTest {
 protected:
  void SetUp() override {
    // The store must be open and the tables must exist before the first record is put.
    MigrationTest::SetUp();
    UpAll();
    // Users and accounts point at each other, so the cycle is built in steps: users without an
    // account, accounts with their owners, then the account set on each owner. The member comes
    // last because account A already exists by then.
    owner_a_ = User("a@example.com");
    owner_b_ = User("b@example.com");
    account_a_ = Put("accounts", {{"name", "A"}, {"owner", owner_a_}}).Id();
    account_b_ = Put("accounts", {{"name", "B"}, {"owner", owner_b_}}).Id();
    SetAccount(owner_a_, account_a_);
    SetAccount(owner_b_, account_b_);
    member_a_ = User("m@example.com", account_a_);

    provider_a_ = Put("llm_providers", {{"name", "p"},
                                        {"account", account_a_},
                                        {"provider_type", "ollama"},
                                        {"config", {{"k", "v"}}}})
                      .Id();
    // Both workspaces have the same name but different accounts. B's serves as the forbidden
    // target when a metadata row of A is moved.
    ws_a_ = Put("vq_workspaces", {{"name", "W"}, {"account", account_a_}}).Id();
    ws_b_ = Put("vq_workspaces", {{"name", "W"}, {"account", account_b_}}).Id();
    // No account is given here, just the workspace; the values tie this row to account A through
    // its parent. The document metadata below hangs on its document in the same way.
    wsmeta_a_ =
        Put("vq_workspace_metadata",
            {{"workspace_id", ws_a_}, {"key", "k"}, {"value", "v"}, {"value_type", "string"}})
            .Id();
    doc_a_ = Put("vq_documents", {{"name", "d"},
                                  {"path", "/d"},
                                  {"workspace_id", ws_a_},
                                  {"account", account_a_},
                                  {"status", "pending"}})
                 .Id();
    docmeta_a_ =
        Put("vq_document_metadata",
            {{"document_id", doc_a_}, {"key", "k"}, {"value", "v"}, {"value_type", "string"}})
            .Id();
    chunk_a_ =
        Put("vq_chunks",
            {{"workspace", ws_a_}, {"document", doc_a_}, {"chunk_index", 0}, {"text_content", "t"}})
            .Id();
    // This collection names its account field account_id, unlike most of the records here, so its
    // cases must use that name too.
    task_a_ = Put("vq_document_processing_tasks", {{"document_id", doc_a_},
                                                   {"stage", "chunking"},
                                                   {"global_state", "running"},
                                                   {"account_id", account_a_}})
                  .Id();
    // Two chats in the same account: one bound to the owner as its user, one marked as system with
    // no user. The member is refused the first and allowed the second.
    chat_user_a_ =
        Put("agent_chats", {{"account", account_a_}, {"user", owner_a_}, {"status", "active"}})
            .Id();
    chat_system_a_ =
        Put("agent_chats", {{"account", account_a_}, {"system", true}, {"status", "active"}}).Id();
    message_a_ = Put("agent_messages", {{"chat_id", chat_user_a_},
                                        {"account", account_a_},
                                        {"user", owner_a_},
                                        {"role", "user"},
                                        {"content", "hi"},
                                        {"status", "completed"}})
                     .Id();
    // The call belongs to the owner and waits in the owner's own chat, so the member shares its
    // account but neither its user nor its chat.
    pending_call_a_ = Put("agent_pending_tool_calls", {{"account", account_a_},
                                                       {"user", owner_a_},
                                                       {"chat_id", chat_user_a_},
                                                       {"tool_use_id", "t"},
                                                       {"tool_name", "n"},
                                                       {"state", "pending"}})
                          .Id();
    // Starts as pending, so that the cases can try to move it to revoked, which is allowed, and to
    // accepted, which is not.
    invite_a_ = Put("account_invites", {{"account", account_a_},
                                        {"invited_email", "x@example.com"},
                                        {"token_hash", "h"},
                                        {"status", "pending"},
                                        {"created_by", owner_a_}})
                    .Id();
    def_a_ = Put("wf_workflow_definitions", {{"name", "d"}, {"account", account_a_}, {"yaml", "y"}})
                 .Id();
    def_b_ = Put("wf_workflow_definitions", {{"name", "d"}, {"account", account_b_}, {"yaml", "y"}})
                 .Id();
    // The execution names just its definition and the step just its execution, so the given values
    // lead to account A over one and two links. Pointing the execution at def_b_ would therefore
    // carry it over to account B.
    exec_a_ =
        Put("wf_workflow_executions", {{"workflow_definition", def_a_}, {"state", "running"}}).Id();
    step_a_ = Put("wf_workflow_execution_steps",
                  {{"workflow_execution", exec_a_}, {"step_definition", "s"}, {"state", "running"}})
                  .Id();
    // A system template has no account, while the next one has an account and no is_system value.
    // The cases rely on this difference: any signed-in user may view the first, but its own
    // account is needed for the second.
    system_template_ = Put("wf_step_templates", {{"name", "sys"},
                                                 {"kind", "tool"},
                                                 {"category", "c"},
                                                 {"step_definition", {{"a", 1}}},
                                                 {"is_system", true}})
                           .Id();
    own_template_a_ = Put("wf_step_templates", {{"name", "own"},
                                                {"kind", "tool"},
                                                {"category", "c"},
                                                {"step_definition", {{"a", 1}}},
                                                {"account", account_a_}})
                          .Id();
    pack_a_ = Put("packs", {{"title", "t"}, {"slug", "s"}, {"account", account_a_}}).Id();
  }

  // Saves without an access check, so the fixture can set an account that the users' update rule
  // would refuse to a caller. It must run before the owner is used in a case, since AccessOf()
  // reads the stored user.
  void SetAccount(const std::string& user, const std::string& account) {
    auto u = store_->FindRecordById("users", user);
    ASSERT_TRUE(u);
    u->Set("account", account);
    ASSERT_TRUE(store_->SaveNoValidate(*u));
  }

  // The access of `who` sending `body`; `auth` keeps the signed-in record.
  store::Access AccessOf(Who who, const json& body, json& auth) {
    store::Access access;
    // The superuser is just this flag: no user is looked up below, so auth stays unset, as it does
    // for the anonymous caller.
    access.superuser = who == Who::kSuperuser;
    std::string user = who == Who::kOwnerA    ? owner_a_
                       : who == Who::kMemberA ? member_a_
                       : who == Who::kOwnerB  ? owner_b_
                                              : "";
    // The user is read from the store for each call, so rules see the account as last saved, not
    // as it was when the user was created.
    if (!user.empty()) {
      auto u = store_->FindRecordById("users", user);
      EXPECT_TRUE(u);
      auth = u->ToJson(true);
      // The access holds a pointer, not a copy. The caller owns `auth` and must keep it alive for
      // as long as the access is used; the same goes for `body` below.
      access.request.auth = &auth;
    }
    access.request.body = &body;
    return access;
  }

  base::Status Run(const RuleCase& c) {
    // Declared ahead of the access that points to it, so it is destroyed after it.
    json auth;
    store::Access access = AccessOf(c.who, c.body, auth);
    if (c.op == RuleOp::kCreate) {
      // The body is used twice: its values fill the new record here, and AccessOf() has already
      // attached it as the request body. A rule can thus look at the record as well as at what was
      // sent.
      store::Record r = New(c.collection, c.body);
      // Set on the record alone, so the password does not appear in the request body that the rule
      // sees.
      if (c.collection == "users") r.SetPassword("password123");
      // Validation is off because many bodies are sparse, such as a pack with a slug and an
      // account but no title. The result then reflects the rule and not a missing field.
      return store_->CreateWithRule(r, access, /*validate=*/false);
    }
    // For the other operations the rule is asked about the stored record together with the body.
    // Run() itself neither saves the change nor deletes the record.
    return store_->CheckRule(c.collection, c.id, c.op, access);
  }

  // A failed row does not stop the loop, so one run reports each row that went wrong. The label
  // names the collection, operation, caller and body, because the assertion's own line is the same
  // for all rows.
  void Expect(const std::vector<RuleCase>& cases) {
    for (const auto& c : cases) {
      auto st = Run(c);
      std::string label = fmt::format("{} {} by {} body {}", c.collection, store::RuleOpName(c.op),
                                      WhoName(c.who), c.body.dump());
      if (c.allowed) {
        EXPECT_TRUE(st) << label << ": " << st.error().Text();
      } else {
        EXPECT_FALSE(st) << label;
        // Being refused is not enough: the error must be one of the two refusals. Otherwise a rule
        // that fails to compile or run would count as a correct denial. The guard is needed
        // because a success carries no error to inspect.
        if (!st) {
          EXPECT_TRUE(base::Is(st.error(), store::ErrRuleRefused()) ||
                      base::Is(st.error(), store::ErrSuperusersOnly()))
              << label << ": " << st.error().Text();
        }
      }
    }
  }

  // Record ids filled by SetUp(). The suffix _a_ or _b_ tells which account a record belongs to.
  std::string owner_a_, owner_b_, member_a_, account_a_, account_b_, provider_a_, ws_a_, ws_b_,
      wsmeta_a_, doc_a_, docmeta_a_, chunk_a_, task_a_, chat_user_a_, chat_system_a_, message_a_,
      pending_call_a_, invite_a_, def_a_, def_b_, exec_a_, step_a_, system_template_,
      own_template_a_, pack_a_;
};

// An empty object rather than a null value, so a rule that reads body fields finds an object with
// nothing in it.
const json kNoBody = json::object();

TEST_F(RulesTest, AccountsAndUsers) {
  // Refusals sit next to a close case that passes, to pin down what the rule looks at. The owner
  // may send account A, which changes nothing, but not account B. Revoking an invite may carry
  // revoked_at but not a new expires. Signing up is open to anonymous callers until the body names
  // an account. A user record is private even from a member of the same account.
  Expect({
      {"accounts", account_a_, RuleOp::kView, Who::kOwnerA, kNoBody, true},
      {"accounts", account_a_, RuleOp::kView, Who::kMemberA, kNoBody, true},
      {"accounts", account_a_, RuleOp::kView, Who::kOwnerB, kNoBody, false},
      {"accounts", account_a_, RuleOp::kView, Who::kAnonymous, kNoBody, false},
      {"accounts", account_a_, RuleOp::kUpdate, Who::kOwnerA, {{"name", "x"}}, true},
      {"accounts", account_a_, RuleOp::kUpdate, Who::kMemberA, {{"name", "x"}}, false},
      {"accounts", account_a_, RuleOp::kUpdate, Who::kOwnerA, {{"owner", owner_b_}}, false},
      {"accounts", account_a_, RuleOp::kUpdate, Who::kSuperuser, {{"owner", owner_b_}}, true},
      {"accounts", account_a_, RuleOp::kDelete, Who::kOwnerA, kNoBody, false},
      {"users", owner_a_, RuleOp::kView, Who::kOwnerA, kNoBody, true},
      {"users", owner_a_, RuleOp::kView, Who::kMemberA, kNoBody, false},
      {"users", owner_a_, RuleOp::kUpdate, Who::kOwnerA, {{"firstName", "Ann"}}, true},
      {"users", owner_a_, RuleOp::kUpdate, Who::kOwnerA, {{"account", account_b_}}, false},
      {"users",
       owner_a_,
       RuleOp::kUpdate,
       Who::kOwnerA,
       {{"pending_account_invite", "tok"}},
       false},
      // An absent, null or empty account or invite in the body leaves them as they are.
      {"users", owner_a_, RuleOp::kUpdate, Who::kOwnerA, {{"account", nullptr}}, true},
      {"users", owner_a_, RuleOp::kUpdate, Who::kOwnerA, {{"account", ""}}, true},
      {"users",
       owner_a_,
       RuleOp::kUpdate,
       Who::kOwnerA,
       {{"pending_account_invite", nullptr}},
       true},
      {"users", owner_a_, RuleOp::kUpdate, Who::kOwnerA, {{"account", account_a_}}, true},
      {"users", owner_b_, RuleOp::kUpdate, Who::kOwnerA, {{"firstName", "Ann"}}, false},
      {"users", "", RuleOp::kCreate, Who::kAnonymous, {{"email", "n@example.com"}}, true},
      {"users",
       "",
       RuleOp::kCreate,
       Who::kAnonymous,
       {{"email", "n2@example.com"}, {"account", account_a_}},
       false},
      {"account_invites", invite_a_, RuleOp::kView, Who::kOwnerA, kNoBody, true},
      {"account_invites", invite_a_, RuleOp::kView, Who::kOwnerB, kNoBody, false},
      {"account_invites", invite_a_, RuleOp::kUpdate, Who::kOwnerA, {{"status", "revoked"}}, true},
      {"account_invites",
       invite_a_,
       RuleOp::kUpdate,
       Who::kOwnerA,
       {{"status", "revoked"}, {"revoked_at", "2025-01-01 00:00:00.000Z"}},
       true},
      {"account_invites",
       invite_a_,
       RuleOp::kUpdate,
       Who::kOwnerA,
       {{"status", "accepted"}},
       false},
      {"account_invites",
       invite_a_,
       RuleOp::kUpdate,
       Who::kOwnerA,
       {{"status", "revoked"}, {"expires", "2099-01-01 00:00:00.000Z"}},
       false},
      {"account_invites",
       "",
       RuleOp::kCreate,
       Who::kOwnerA,
       {{"account", account_a_}, {"created_by", owner_a_}},
       false},
      {"llm_providers", provider_a_, RuleOp::kView, Who::kMemberA, kNoBody, true},
      {"llm_providers", provider_a_, RuleOp::kView, Who::kOwnerB, kNoBody, false},
      {"llm_providers",
       provider_a_,
       RuleOp::kUpdate,
       Who::kOwnerA,
       {{"account", account_b_}},
       false},
      {"llm_providers", provider_a_, RuleOp::kDelete, Who::kSuperuser, kNoBody, true},
  });
}

TEST_F(RulesTest, WorkspacesDocumentsAndServerWrittenCollections) {
  // Owning the account is not enough to write everything in it. Owner A may change workspace
  // metadata, but may only read chunks and processing tasks; the superuser's chunk update shows
  // that the refusal concerns the caller, not the body. Changing workspace_id to ws_b_ tests a
  // move through the parent, where the body names no account at all.
  Expect({
      {"vq_workspaces", ws_a_, RuleOp::kView, Who::kOwnerA, kNoBody, true},
      {"vq_workspaces", ws_a_, RuleOp::kView, Who::kOwnerB, kNoBody, false},
      {"vq_workspaces", ws_a_, RuleOp::kUpdate, Who::kOwnerA, {{"account", account_b_}}, false},
      {"vq_workspaces",
       "",
       RuleOp::kCreate,
       Who::kOwnerA,
       {{"name", "n"}, {"account", account_a_}},
       true},
      {"vq_workspaces",
       "",
       RuleOp::kCreate,
       Who::kOwnerA,
       {{"name", "n"}, {"account", account_b_}},
       false},
      {"vq_workspace_metadata", wsmeta_a_, RuleOp::kView, Who::kMemberA, kNoBody, true},
      {"vq_workspace_metadata", wsmeta_a_, RuleOp::kView, Who::kOwnerB, kNoBody, false},
      {"vq_workspace_metadata", wsmeta_a_, RuleOp::kUpdate, Who::kOwnerA, {{"value", "w"}}, true},
      {"vq_workspace_metadata",
       wsmeta_a_,
       RuleOp::kUpdate,
       Who::kOwnerA,
       {{"workspace_id", ws_b_}},
       false},
      {"vq_document_metadata", docmeta_a_, RuleOp::kView, Who::kOwnerA, kNoBody, true},
      {"vq_document_metadata", docmeta_a_, RuleOp::kView, Who::kOwnerB, kNoBody, false},
      {"vq_documents", doc_a_, RuleOp::kView, Who::kOwnerA, kNoBody, true},
      {"vq_documents", doc_a_, RuleOp::kDelete, Who::kOwnerB, kNoBody, false},
      {"vq_chunks", chunk_a_, RuleOp::kView, Who::kOwnerA, kNoBody, true},
      {"vq_chunks", chunk_a_, RuleOp::kView, Who::kOwnerB, kNoBody, false},
      {"vq_chunks", chunk_a_, RuleOp::kUpdate, Who::kOwnerA, {{"text_content", "x"}}, false},
      {"vq_chunks", chunk_a_, RuleOp::kDelete, Who::kOwnerA, kNoBody, false},
      {"vq_chunks", chunk_a_, RuleOp::kUpdate, Who::kSuperuser, {{"text_content", "x"}}, true},
      {"vq_document_processing_tasks", task_a_, RuleOp::kView, Who::kOwnerA, kNoBody, true},
      {"vq_document_processing_tasks", task_a_, RuleOp::kView, Who::kOwnerB, kNoBody, false},
      {"vq_document_processing_tasks",
       task_a_,
       RuleOp::kUpdate,
       Who::kOwnerA,
       {{"stage", "x"}},
       false},
      {"vq_document_processing_tasks",
       "",
       RuleOp::kCreate,
       Who::kOwnerA,
       {{"document_id", doc_a_}, {"account_id", account_a_}},
       false},
  });
}

TEST_F(RulesTest, AgentsAndChats) {
  // Chats are split by user within one account. The member may view the system chat but may not
  // claim it by clearing system and naming themselves as user. For pending calls even the user
  // they belong to is refused the change to "approved", while the superuser may make it.
  Expect({
      {"agent_chats", chat_user_a_, RuleOp::kView, Who::kOwnerA, kNoBody, true},
      {"agent_chats", chat_user_a_, RuleOp::kView, Who::kMemberA, kNoBody, false},
      {"agent_chats", chat_system_a_, RuleOp::kView, Who::kMemberA, kNoBody, true},
      {"agent_chats", chat_system_a_, RuleOp::kView, Who::kOwnerB, kNoBody, false},
      {"agent_chats", chat_user_a_, RuleOp::kUpdate, Who::kOwnerA, {{"title", "t"}}, true},
      {"agent_chats", chat_user_a_, RuleOp::kUpdate, Who::kOwnerA, {{"user", member_a_}}, false},
      {"agent_chats",
       chat_system_a_,
       RuleOp::kUpdate,
       Who::kMemberA,
       {{"system", false}, {"user", member_a_}},
       false},
      {"agent_chats",
       chat_user_a_,
       RuleOp::kUpdate,
       Who::kOwnerA,
       {{"account", account_b_}},
       false},
      {"agent_messages", message_a_, RuleOp::kView, Who::kOwnerA, kNoBody, true},
      {"agent_messages", message_a_, RuleOp::kView, Who::kMemberA, kNoBody, false},
      {"agent_messages", message_a_, RuleOp::kView, Who::kSuperuser, kNoBody, true},
      {"agent_pending_tool_calls", pending_call_a_, RuleOp::kView, Who::kOwnerA, kNoBody, true},
      {"agent_pending_tool_calls", pending_call_a_, RuleOp::kView, Who::kOwnerB, kNoBody, false},
      // A call waiting in another user's chat of the account is not theirs to see.
      {"agent_pending_tool_calls", pending_call_a_, RuleOp::kView, Who::kMemberA, kNoBody, false},
      {"agent_pending_tool_calls", pending_call_a_, RuleOp::kList, Who::kMemberA, kNoBody, false},
      {"agent_pending_tool_calls", pending_call_a_, RuleOp::kList, Who::kOwnerA, kNoBody, true},
      {"agent_pending_tool_calls",
       pending_call_a_,
       RuleOp::kUpdate,
       Who::kOwnerA,
       {{"state", "approved"}},
       false},
      {"agent_pending_tool_calls",
       pending_call_a_,
       RuleOp::kUpdate,
       Who::kSuperuser,
       {{"state", "approved"}},
       true},
  });
}

TEST_F(RulesTest, WorkflowsTemplatesAndPacks) {
  // For templates, is_system has to be sent as false: true is refused, and so is leaving it out,
  // even with the caller's own account. A missing or foreign account is refused as well, so both
  // conditions must hold together. For packs, an empty account is tried by the owner and by an
  // anonymous caller; the latter has no account, and that absence must not count as equal to the
  // empty string.
  Expect({
      {"wf_workflow_definitions", def_a_, RuleOp::kView, Who::kMemberA, kNoBody, true},
      {"wf_workflow_definitions", def_a_, RuleOp::kView, Who::kOwnerB, kNoBody, false},
      {"wf_workflow_definitions", def_a_, RuleOp::kUpdate, Who::kOwnerA, {{"name", "n"}}, true},
      {"wf_workflow_definitions",
       def_a_,
       RuleOp::kUpdate,
       Who::kOwnerA,
       {{"account", account_b_}},
       false},
      {"wf_workflow_executions", exec_a_, RuleOp::kView, Who::kOwnerA, kNoBody, true},
      {"wf_workflow_executions", exec_a_, RuleOp::kView, Who::kOwnerB, kNoBody, false},
      {"wf_workflow_executions",
       exec_a_,
       RuleOp::kUpdate,
       Who::kOwnerA,
       {{"workflow_definition", def_b_}},
       false},
      {"wf_workflow_execution_steps", step_a_, RuleOp::kView, Who::kMemberA, kNoBody, true},
      {"wf_workflow_execution_steps", step_a_, RuleOp::kView, Who::kOwnerB, kNoBody, false},
      {"wf_step_templates", system_template_, RuleOp::kView, Who::kOwnerB, kNoBody, true},
      {"wf_step_templates", system_template_, RuleOp::kView, Who::kAnonymous, kNoBody, false},
      {"wf_step_templates",
       system_template_,
       RuleOp::kUpdate,
       Who::kOwnerA,
       {{"name", "n"}},
       false},
      {"wf_step_templates", system_template_, RuleOp::kDelete, Who::kOwnerA, kNoBody, false},
      {"wf_step_templates", own_template_a_, RuleOp::kUpdate, Who::kOwnerA, {{"name", "n"}}, true},
      {"wf_step_templates",
       own_template_a_,
       RuleOp::kUpdate,
       Who::kOwnerA,
       {{"is_system", true}},
       false},
      {"wf_step_templates", own_template_a_, RuleOp::kView, Who::kOwnerB, kNoBody, false},
      {"wf_step_templates",
       "",
       RuleOp::kCreate,
       Who::kOwnerA,
       {{"name", "n"}, {"is_system", false}, {"account", account_a_}},
       true},
      {"wf_step_templates",
       "",
       RuleOp::kCreate,
       Who::kOwnerA,
       {{"name", "n"}, {"is_system", true}, {"account", account_a_}},
       false},
      {"wf_templates",
       "",
       RuleOp::kCreate,
       Who::kOwnerA,
       {{"name", "n"}, {"is_system", false}, {"account", account_b_}},
       false},
      // A multipart form sends is_system as text; leaving it out does not make a user template.
      {"wf_step_templates",
       "",
       RuleOp::kCreate,
       Who::kOwnerA,
       {{"name", "n"}, {"is_system", "false"}, {"account", account_a_}},
       true},
      {"wf_step_templates",
       "",
       RuleOp::kCreate,
       Who::kOwnerA,
       {{"name", "n"}, {"account", account_a_}},
       false},
      {"wf_step_templates",
       "",
       RuleOp::kCreate,
       Who::kOwnerA,
       {{"name", "n"}, {"is_system", false}, {"account", account_b_}},
       false},
      {"wf_templates",
       "",
       RuleOp::kCreate,
       Who::kOwnerA,
       {{"name", "n"}, {"is_system", false}},
       false},
      {"wf_templates",
       "",
       RuleOp::kCreate,
       Who::kOwnerA,
       {{"name", "n"}, {"is_system", false}, {"account", account_a_}},
       true},
      {"packs", "", RuleOp::kCreate, Who::kOwnerA, {{"slug", "x"}, {"account", ""}}, false},
      {"packs", "", RuleOp::kCreate, Who::kAnonymous, {{"slug", "x"}, {"account", ""}}, false},
      {"packs", pack_a_, RuleOp::kView, Who::kOwnerA, kNoBody, true},
      {"packs", pack_a_, RuleOp::kView, Who::kOwnerB, kNoBody, false},
      {"packs", pack_a_, RuleOp::kUpdate, Who::kOwnerA, {{"account", account_b_}}, false},
      {"packs", "", RuleOp::kCreate, Who::kOwnerA, {{"slug", "x"}, {"account", account_b_}}, false},
      {"packs", "", RuleOp::kCreate, Who::kOwnerA, {{"slug", "x"}, {"account", account_a_}}, true},
      {"packs",
       "",
       RuleOp::kCreate,
       Who::kSuperuser,
       {{"slug", "y"}, {"account", account_b_}},
       true},
  });
}

TEST_F(RulesTest, ViewsAreReadableByTheirAccountOnly) {
  // The views are queried with the ids of the underlying definition and execution, so these cases
  // also depend on each view passing its base row's id through unchanged.
  Expect({
      {"wf_workflow_definition_catalog", def_a_, RuleOp::kView, Who::kMemberA, kNoBody, true},
      {"wf_workflow_definition_catalog", def_a_, RuleOp::kView, Who::kOwnerB, kNoBody, false},
      {"wf_execution_summary", exec_a_, RuleOp::kView, Who::kOwnerA, kNoBody, true},
      {"wf_execution_summary", exec_a_, RuleOp::kView, Who::kOwnerB, kNoBody, false},
  });
}

// Every rule of the schema compiles and runs in SQLite, for a member, a stranger and nobody:
// refused or allowed, never an error.
TEST_F(RulesTest, EveryRuleCompilesAndRuns) {
  // The same body goes to each caller. It suits the member but names a foreign account for owner
  // B, so update rules that read the body run on a matching and on a differing value.
  const json body = {{"account", account_a_}, {"is_system", false}};
  for (const auto& c : store_->Collections()) {
    // One record is enough to have a rule evaluated; with no filter and no sort, any row will do.
    auto records = store_->FindRecordsByFilter(c->name, "", "", 1, 0);
    ASSERT_TRUE(records) << c->name << ": " << records.error().Text();
    // Create is left out because the check below needs the id of a stored record; the tables above
    // cover it.
    for (RuleOp op : {RuleOp::kList, RuleOp::kView, RuleOp::kUpdate, RuleOp::kDelete}) {
      // An operation without a rule has no expression to compile.
      if (!c->Rule(op)) continue;
      for (Who who : {Who::kMemberA, Who::kOwnerB, Who::kAnonymous}) {
        std::string label =
            fmt::format("{} {} by {}", c->name, store::RuleOpName(op), WhoName(who));
        json auth;
        store::Access access = AccessOf(who, body, auth);
        // Compiling is tested apart from running, so an invalid expression is reported even for a
        // collection that holds no records.
        auto condition = store_->RuleCondition(*c, op, access);
        ASSERT_TRUE(condition) << label << ": " << condition.error().Text();
        // List rules end with the compile step. The test for emptiness also protects front()
        // below, which needs at least one record.
        if (op == RuleOp::kList || records->empty()) continue;
        auto st = store_->CheckRule(c->name, records->front().Id(), op, access);
        // Narrower than Expect(): the superusers-only refusal is not accepted here, since
        // operations without a rule were skipped above.
        EXPECT_TRUE(st || base::Is(st.error(), store::ErrRuleRefused()))
            << label << ": " << st.error().Text();
      }
    }
  }
}

// The filters the server itself runs select what they should on the real tables.
TEST_F(RulesTest, ServerFiltersSelectTheExpectedRecords) {
  // Matches the fixture's message in chat, account and user but not in status, so the first filter
  // finds one message only if its status term works.
  Put("agent_messages", {{"chat_id", chat_user_a_},
                         {"account", account_a_},
                         {"user", owner_a_},
                         {"role", "user"},
                         {"content", "pending"},
                         {"status", "pending"}});
  std::string scheduled =
      Put("wf_workflow_definitions",
          {{"name", "s"}, {"account", account_a_}, {"yaml", "trigger:\n  kind: scheduled\n"}})
          .Id();
  // Differs from the scheduled definition in one character, "_" for ":". If "_" worked as a
  // wildcard, the needle "kind_ scheduled" would match both texts and two ids would come back
  // instead of one.
  std::string underscored =
      Put("wf_workflow_definitions",
          {{"name", "u"}, {"account", account_a_}, {"yaml", "trigger:\n  kind_ scheduled\n"}})
          .Id();
  struct Find {
    std::string collection;
    std::string filter;
    framework::db::Params params;
    std::vector<std::string> want;
  };
  // The last row expects nothing, since no definition put here contains that text; it shows that
  // the filter can also come back empty without an error.
  const Find finds[] = {
      {"agent_messages",
       "chat_id = {:chat_id} && account = {:account} && status = {:status}",
       {{"chat_id", chat_user_a_}, {"account", account_a_}, {"status", "completed"}},
       {message_a_}},
      {"wf_workflow_definitions", "yaml ~ {:needle}", {{"needle", "kind: scheduled"}}, {scheduled}},
      // The needle's "_" is itself, not a LIKE wildcard.
      {"wf_workflow_definitions",
       "yaml ~ {:needle}",
       {{"needle", "kind_ scheduled"}},
       {underscored}},
      {"wf_workflow_definitions", "yaml ~ {:needle}", {{"needle", "cron_expression:"}}, {}},
  };
  for (const auto& f : finds) {
    // No sort is given. That is fine while each expected list holds at most one id; a row
    // expecting several would need a fixed order.
    auto found = store_->FindRecordsByFilter(f.collection, f.filter, "", 0, 0, f.params);
    ASSERT_TRUE(found) << f.filter << ": " << found.error().Text();
    std::vector<std::string> ids;
    for (const auto& r : *found) ids.push_back(r.Id());
    // Comparing whole lists catches an extra record as well as a missing one.
    EXPECT_EQ(ids, f.want) << f.filter;
  }
}

}  // namespace
}  // namespace tallowfen::migrations::testing
