/*
 * Checks which caller may reach which record, by asking for one account's records as a user of
 * another. The fixture fills a migrated app with matching records for two accounts, and the checks
 * then run either through the service, which takes the caller from a request event, or through the
 * resource authorizer, which is handed a CallerInfo. Most results are reduced to a code string, so
 * one table can hold successes and refusals alike. Denials are also followed into the log, which
 * is process-wide state that a capture object takes over for its lifetime.
 */
#include "auth/auth.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/log_capture.h"
#include "app/migrated_app.h"
#include "errors/app_error.h"
#include "framework/auth/auth.h"
#include "framework/http/event.h"

namespace tallowfen::auth {
namespace {

using nlohmann::json;
namespace store = framework::store;

// Maps a result to "ok", to the code of its AppError, or to "plain: " and the error text. An error
// that carries no AppError therefore fails the comparison with its message visible, and no null
// pointer is read.
std::string Code(const base::Status& st) {
  if (st) return "ok";
  const errors::AppError* e = base::As<errors::AppError>(st.error());
  return e ? e->code : "plain: " + st.error().Text();
}
// The process logger's lines, parsed with their key order kept.
class OrderedLogs {
 public:
  // The current logger and level are saved in the initializer list, before the body replaces both.
  // The level drops to debug so that entries of lower levels reach the capture as well.
  OrderedLogs() : previous_(log::ProcessLogger()), previous_level_(log::GlobalLevel()) {
    log::SetGlobalLevel(log::Level::kDebug);
    log::SetProcessLogger(log::ProcessLogger().Output(writer_));
  }
  // Logger and level belong to the whole process, so without this later tests would keep writing
  // into this capture at debug level. Captures that overlap must end in the reverse order of their
  // creation, or an outdated logger is put back.
  ~OrderedLogs() {
    log::SetProcessLogger(previous_);
    log::SetGlobalLevel(previous_level_);
  }
  // Parses into ordered_json because plain nlohmann::json sorts its keys, which would hide the
  // order in which the fields were written. A line that is not valid JSON throws here.
  std::vector<nlohmann::ordered_json> Entries() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : writer_->Lines()) out.push_back(nlohmann::ordered_json::parse(line));
    return out;
  }

 private:
  std::shared_ptr<log::CaptureWriter> writer_ = std::make_shared<log::CaptureWriter>();
  log::Logger previous_;
  log::Level previous_level_;
};

// The same mapping for calls that return a value. The value itself is not looked at, so tests that
// care about it check it separately.
template <class T>
std::string Code(const base::Result<T>& r) {
  if (r) return "ok";
  const errors::AppError* e = base::As<errors::AppError>(r.error());
  return e ? e->code : "plain: " + r.error().Text();
}

// Two accounts A and B with a user each, a user without account, an account C without
// workspaces, a superuser, and records of every checked kind on both sides.
class AuthTest : public ::testing::Test {
 protected:
  // Accounts come first because the later rows store their ids, and chats come before the pending
  // calls that refer to them. The ids are known only after saving, so they are kept in members for
  // the tests to use.
  void SetUp() override {
    a_ = t_.Account("A", "placeholder0001").Id();
    b_ = t_.Account("B", "placeholder0002").Id();
    c_ = t_.Account("C", "placeholder0003").Id();
    ua_ = t_.User("a@example.com", a_).Id();
    ub_ = t_.User("b@example.com", b_).Id();
    uc_ = t_.User("c@example.com", c_).Id();
    unone_ = t_.User("none@example.com").Id();
    // The superuser is stored in its own collection and has no row in users. This is why the
    // service answers such a caller with user_not_found and gives no special access.
    auto su = t_.store().NewRecord("_superusers");
    su->Set("email", "root@example.com");
    su->SetPassword("rootpassword1");
    ASSERT_TRUE(t_.store().SaveNoValidate(*su));
    su_ = *su;
    wa_ = t_.Put("vq_workspaces", {{"name", "wa"}, {"account", a_}}).Id();
    wb_ = t_.Put("vq_workspaces", {{"name", "wb"}, {"account", b_}}).Id();
    // A workspace without an account has no owner to compare with, which must end in an error of
    // its own and not in access for everyone.
    wnone_ = t_.Put("vq_workspaces", {{"name", "wnone"}}).Id();
    da_ = Doc(wa_, a_);
    db_ = Doc(wb_, b_);
    // The document has the right account but no workspace. It shows that the account field of a
    // document is not enough to open it.
    dnows_ = Doc("", a_);
    ca_ = Chat(a_);
    cb_ = Chat(b_);
    pa_ = Pending(a_, ca_);
    pb_ = Pending(b_, cb_);
    // The pending call belongs to A while its chat belongs to B. It passes the check of the call's
    // own account and can be refused only by the check of the chat.
    pa_foreign_chat_ = Pending(a_, cb_);
    ga_ = t_.Put("agents", {{"account", a_}, {"name", "ga"}, {"system_prompt", "x"}}).Id();
    gb_ = t_.Put("agents", {{"account", b_}, {"name", "gb"}, {"system_prompt", "x"}}).Id();
    gnone_ = t_.Put("agents", {{"name", "gnone"}, {"system_prompt", "x"}}).Id();
    fb_ =
        t_.Put("wf_workflow_definitions", {{"name", "fb"}, {"account", b_}, {"yaml", "x: 1"}}).Id();
  }

  std::string Doc(const std::string& ws, const std::string& account) {
    return t_
        .Put("vq_documents", {{"workspace_id", ws},
                              {"account", account},
                              {"name", "d"},
                              {"path", "d"},
                              {"status", "pending"}})
        .Id();
  }
  std::string Chat(const std::string& account) {
    return t_.Put("agent_chats", {{"account", account}, {"status", "active"}}).Id();
  }
  std::string Pending(const std::string& account, const std::string& chat) {
    return t_
        .Put("agent_pending_tool_calls",
             {{"account", account}, {"chat_id", chat}, {"tool_use_id", "t1"}})
        .Id();
  }

  // A request event signed in as `user_id` of users ("" = nobody, "su" = the superuser).
  std::unique_ptr<framework::http::Event> EventAs(const std::string& who) {
    // The path is fixed because the log test later expects to find it as request_path in the
    // denial entry.
    auto e = std::make_unique<framework::http::Event>(
        framework::http::Request("GET", "/api/tallowfen/v1/probe", {}, nullptr, "127.0.0.1:9"),
        base::Context::Background());
    if (who == "su") {
      framework::auth::SetAuthRecord(*e, *su_);
    } else if (!who.empty()) {
      // The user is read from the store on each call, so an event carries the record as it is at
      // that moment.
      framework::auth::SetAuthRecord(*e, t_.Get("users", who));
    }
    return e;
  }

  // Must stay ahead of service_ and authorizer_, whose initializers call t_.app(); members are
  // initialized in the order of their declaration.
  testing::MigratedApp t_;
  AuthorizationService service_{t_.app()};
  ResourceAuthorizerImpl authorizer_{t_.app()};
  std::string a_, b_, c_, ua_, ub_, uc_, unone_, wa_, wb_, wnone_, da_, db_, dnows_, ca_, cb_, pa_,
      pb_, pa_foreign_chat_, ga_, gb_, gnone_, fb_;
  // Stays empty until SetUp has saved the superuser, and EventAs dereferences it without a check.
  // A fatal failure in SetUp keeps the test body from running, so the empty state is not reached
  // there.
  std::optional<store::Record> su_;
};

TEST_F(AuthTest, WorkspaceChecks) {
  struct Case {
    std::string who, workspace, code;
  } cases[] = {
      {"", "WA", "authentication_required"},
      {"UA", "WA", "ok"},
      {"UA", "WB", "workspace_access_denied"},
      {"UB", "WB", "ok"},
      {"UA", "missing00000000", "workspace_not_found"},
      {"UA", "WNONE", "workspace_account_not_found"},
      {"UNONE", "WA", "user_account_not_found"},
      {"su", "WA", "user_not_found"},
  };
  // Turns the labels of the table into ids. Strings that are no label pass through unchanged, so
  // "" and "su" reach EventAs with their special meaning, and "missing00000000" reaches the
  // service as an id that no record has.
  auto id = [&](const std::string& s) {
    if (s == "WA") return wa_;
    if (s == "WB") return wb_;
    if (s == "WNONE") return wnone_;
    if (s == "UA") return ua_;
    if (s == "UB") return ub_;
    if (s == "UNONE") return unone_;
    return s;
  };
  for (const Case& c : cases) {
    auto e = EventAs(id(c.who));
    const auto ctx = base::Context::Background();
    std::string ws = id(c.workspace);
    SCOPED_TRACE(c.who + " " + c.workspace);
    // The five workspace operations follow one rule, so each row must give the same code for all
    // of them. An operation that gets a rule of its own needs a table of its own.
    EXPECT_EQ(Code(service_.AuthorizedToGetWorkspaceSummary(ctx, *e, ws)), c.code);
    EXPECT_EQ(Code(service_.AuthorizedToStartDocProcessing(ctx, *e, ws)), c.code);
    EXPECT_EQ(Code(service_.AuthorizedToCancelDocProcessing(ctx, *e, ws)), c.code);
    EXPECT_EQ(Code(service_.AuthorizedToGetDocProcessingStatus(ctx, *e, ws)), c.code);
    EXPECT_EQ(Code(service_.AuthorizedToReprocessDocuments(ctx, *e, ws)), c.code);
  }
  // The denial's message names both accounts; a failed lookup stays reachable as the cause.
  auto e = EventAs(ua_);
  auto denied = service_.AuthorizedToGetWorkspaceSummary(base::Context::Background(), *e, wb_);
  EXPECT_EQ(base::As<errors::AppError>(denied.error())->message,
            "Access denied. User account " + a_ +
                " does not have permission to access workspace from account " + b_);
  auto missing =
      service_.AuthorizedToGetWorkspaceSummary(base::Context::Background(), *e, "missing00000000");
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotFound()));
}

// A document is judged by its workspace, a chat by its own account, and a pending call by its own
// account and then by its chat. The code returned tells which step refused: A asking for db_ gets
// workspace_access_denied, not a code about documents.
TEST_F(AuthTest, DocumentChatPendingAndRecordChecks) {
  const auto ctx = base::Context::Background();
  auto ea = EventAs(ua_);
  auto su = EventAs("su");
  auto nobody = EventAs("");
  EXPECT_EQ(Code(service_.AuthorizedToAccessDocument(ctx, *ea, da_)), "ok");
  EXPECT_EQ(Code(service_.AuthorizedToAccessDocument(ctx, *ea, db_)), "workspace_access_denied");
  EXPECT_EQ(Code(service_.AuthorizedToAccessDocument(ctx, *ea, dnows_)), "document_no_workspace");
  EXPECT_EQ(Code(service_.AuthorizedToAccessDocument(ctx, *ea, "missing00000000")),
            "document_not_found");
  // A superuser is no user: a missing document is still reported first.
  EXPECT_EQ(Code(service_.AuthorizedToAccessDocument(ctx, *su, "missing00000000")),
            "document_not_found");
  // With a document that exists, the lookup succeeds and the missing user is what gets reported.
  EXPECT_EQ(Code(service_.AuthorizedToAccessDocument(ctx, *su, da_)), "user_not_found");
  EXPECT_EQ(Code(service_.AuthorizedToAccessDocument(ctx, *nobody, da_)),
            "authentication_required");

  EXPECT_EQ(Code(service_.AuthorizedToAccessAgentChat(ctx, *ea, ca_)), "ok");
  // Surrounding blanks are trimmed from the id before the lookup.
  EXPECT_EQ(Code(service_.AuthorizedToAccessAgentChat(ctx, *ea, "  " + ca_ + " ")), "ok");
  EXPECT_EQ(Code(service_.AuthorizedToAccessAgentChat(ctx, *ea, cb_)), "chat_access_denied");
  // Here "new" is just an id without a record. Only sending a message accepts it, or an empty id,
  // as a chat that is yet to be created.
  EXPECT_EQ(Code(service_.AuthorizedToAccessAgentChat(ctx, *ea, " new ")), "chat_not_found");
  EXPECT_EQ(Code(service_.AuthorizedToAccessAgentChat(ctx, *ea, "")), "chat_not_found");
  EXPECT_EQ(Code(service_.AuthorizedToAccessAgentChat(ctx, *ea, "missing00000000")),
            "chat_not_found");
  EXPECT_EQ(Code(service_.AuthorizedToAccessAgentChat(ctx, *nobody, ca_)),
            "authentication_required");

  EXPECT_EQ(Code(service_.AuthorizedToModifyPendingToolCall(ctx, *ea, pa_)), "ok");
  EXPECT_EQ(Code(service_.AuthorizedToModifyPendingToolCall(ctx, *ea, pb_)),
            "pending_tool_access_denied");
  // Owning the call is not enough: the chat it refers to must belong to the caller's account as
  // well.
  EXPECT_EQ(Code(service_.AuthorizedToModifyPendingToolCall(ctx, *ea, pa_foreign_chat_)),
            "chat_access_denied");
  EXPECT_EQ(Code(service_.AuthorizedToModifyPendingToolCall(ctx, *ea, "  ")),
            "pending_tool_not_found");
  EXPECT_EQ(Code(service_.AuthorizedToModifyPendingToolCall(ctx, *ea, "missing00000000")),
            "pending_tool_not_found");
  EXPECT_EQ(Code(service_.AuthorizedToModifyPendingToolCall(ctx, *nobody, pa_)),
            "authentication_required");

  // For a signed-in user the caller has both ids and the system flag is off. A superuser or an
  // anonymous request gives an error, not a caller with empty fields.
  auto caller = service_.ExtractCallerInfo(*ea);
  ASSERT_TRUE(caller);
  EXPECT_EQ(caller->account_id, a_);
  EXPECT_EQ(caller->user_id, ua_);
  EXPECT_FALSE(caller->system);
  EXPECT_EQ(*service_.ExtractAccountID(*ea), a_);
  EXPECT_EQ(Code(service_.ExtractCallerInfo(*nobody)), "authentication_required");
  EXPECT_EQ(Code(service_.ExtractCallerInfo(*su)), "user_not_found");
}

// A scope or reference is checked by its type. Documents and workspaces end in the workspace
// check, while workflows and agents end in the ownership check, hence the two different denial
// codes. Types are trimmed, so " workflow " is still checked. An unknown type such as "chat" or
// "other" is let through even with a foreign id, and a blank id is skipped.
TEST_F(AuthTest, SendAgentMessageChecksANewChatsAgentScopeAndReferences) {
  const auto ctx = base::Context::Background();
  auto ea = EventAs(ua_);
  using Scope = std::optional<AgentChatScopeInput>;
  using Refs = std::vector<AgentReferenceInput>;
  // Nearly every row sets a single input and leaves the others empty, so the code can come only
  // from that input. The last row sets a foreign agent and a foreign document together, and its
  // code shows that the agent is checked first.
  struct Case {
    std::string name, chat;
    Scope scope;
    Refs refs;
    std::string agent, code;
  } cases[] = {
      {"empty new chat", " new ", std::nullopt, {}, "", "ok"},
      {"existing chat of B", cb_, std::nullopt, {}, "", "chat_access_denied"},
      {"own agent", "", std::nullopt, {}, " " + ga_ + " ", "ok"},
      {"foreign agent", "", std::nullopt, {}, gb_, "resource_access_denied"},
      {"agent without account", "", std::nullopt, {}, gnone_, "resource_not_found"},
      {"foreign document scope", "", Scope{{"document", db_}}, {}, "", "workspace_access_denied"},
      {"foreign workflow scope", "", Scope{{" workflow ", fb_}}, {}, "", "resource_access_denied"},
      {"unchecked scope type", "", Scope{{"chat", fb_}}, {}, "", "ok"},
      {"empty scope id", "", Scope{{"document", "  "}}, {}, "", "ok"},
      {"own document reference", "", std::nullopt, Refs{{"document_id", da_}}, "", "ok"},
      {"foreign workspace reference", "", std::nullopt,
       Refs{{"other", wb_}, {"workspace_id", " "}, {"workspace_id", wb_}}, "",
       "workspace_access_denied"},
      {"agent checked before scope",
       "",
       Scope{{"document", db_}},
       {},
       gb_,
       "resource_access_denied"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        Code(service_.AuthorizedToSendAgentMessage(ctx, *ea, c.chat, c.scope, c.refs, c.agent)),
        c.code)
        << c.name;
  }
}

TEST_F(AuthTest, SearchWorkspaceKeepsOwnIdsAndRefusesWhenNoneAreOwn) {
  const auto ctx = base::Context::Background();
  auto ea = EventAs(ua_);
  // Installed before the first search, so that the later check for silence covers the calls which
  // succeed.
  app::testing::LogCapture logs;
  // Of the three ids the foreign one is dropped without an error and the repeated one is kept
  // once, leaving just wa_.
  auto mixed = service_.AuthorizedToSearchWorkspace(ctx, *ea, {wa_, wb_, wa_});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, std::vector<std::string>{wa_});
  // An empty list asks for all workspaces of the caller's account, so A gets wa_. Account C has
  // none and gets an empty list as a success; a refusal needs ids that were asked for and are all
  // foreign or unknown.
  auto all = service_.AuthorizedToSearchWorkspace(ctx, *ea, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, std::vector<std::string>{wa_});
  auto ec = EventAs(uc_);
  auto none = service_.AuthorizedToSearchWorkspace(ctx, *ec, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(logs.Entries().empty());  // nothing was denied so far

  EXPECT_EQ(Code(service_.AuthorizedToSearchWorkspace(ctx, *ea, {wb_})), "forbidden");
  EXPECT_EQ(Code(service_.AuthorizedToSearchWorkspace(ctx, *ea, {wb_, "unknown00000000"})),
            "forbidden");
  std::vector<std::string> resources;
  // Each refused search writes one entry, not one for each id. The ids are joined with a comma in
  // the order asked, and an id that no workspace has is listed like the others.
  for (const json& e : logs.Entries()) {
    if (e["message"] == "Access denied") resources.push_back(e["resource_id"]);
  }
  EXPECT_EQ(resources, (std::vector<std::string>{wb_, wb_ + ",unknown00000000"}));
}

TEST_F(AuthTest, ResourceAuthorizerHoldsEveryCallerToItsAccount) {
  const auto ctx = base::Context::Background();
  // The fields are the account id, the user id and the system flag. A system caller has no user id
  // and is held to its account by the same comparison as a user.
  CallerInfo user_a{a_, ua_, false}, system_a{a_, "", true}, system_b{b_, "", true};
  CallerInfo blank_account{"  ", ua_, false};
  struct Case {
    const CallerInfo* caller;
    std::string id, code;
  } cases[] = {
      {&user_a, ga_, "ok"},
      {&system_a, ga_, "ok"},
      {&system_b, ga_, "resource_access_denied"},  // no exemption for system callers
      {&user_a, gb_, "resource_access_denied"},
      {&user_a, "   ", "invalid_caller"},
      {&blank_account, ga_, "invalid_caller"},
      {nullptr, ga_, "invalid_caller"},
      {&user_a, gnone_, "resource_not_found"},
      {&user_a, "missing00000000", "resource_not_found"},
  };
  // Incomplete input, whether a null caller, a blank account or a blank id, ends in
  // invalid_caller. A record without an account gives the same code as one that does not exist, so
  // the caller cannot tell the two apart.
  for (const Case& c : cases) {
    EXPECT_EQ(Code(authorizer_.AssertAgentAccessible(ctx, c.caller, c.id)), c.code) << c.id;
  }
  // Each named assertion checks its own collection.
  EXPECT_EQ(Code(authorizer_.AssertWorkspaceAccessible(ctx, &user_a, wa_)), "ok");
  // The id is that of an agent A owns, yet it is not found, because it is looked up among the
  // workspaces.
  EXPECT_EQ(Code(authorizer_.AssertWorkspaceAccessible(ctx, &user_a, ga_)), "resource_not_found");
  EXPECT_EQ(Code(authorizer_.AssertDocumentAccessible(ctx, &user_a, db_)),
            "resource_access_denied");
  EXPECT_EQ(Code(authorizer_.AssertWorkflowAccessible(ctx, &system_b, fb_)), "ok");
  EXPECT_EQ(Code(authorizer_.AssertBelongsToAccount(ctx, &user_a, "agent_chats", ca_)), "ok");
  auto missing = authorizer_.AssertAgentAccessible(ctx, &user_a, "missing00000000");
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotFound()));
  auto denied = authorizer_.AssertAgentAccessible(ctx, &user_a, gb_);
  EXPECT_EQ(base::As<errors::AppError>(denied.error())->message,
            "Access denied: account " + a_ + " cannot access agents " + gb_);
}

TEST_F(AuthTest, AccessDeniedEntriesCarryTheOperationCallerAndResource) {
  const auto ctx = base::Context::Background();
  OrderedLogs logs;
  auto ea = EventAs(ua_);
  ASSERT_FALSE(service_.AuthorizedToAccessDocument(ctx, *ea, db_));
  CallerInfo system_b{b_, "", true};
  ASSERT_FALSE(authorizer_.AssertAgentAccessible(ctx, &system_b, ga_));
  // A record without account: an error entry from the authorizer, none from the route check.
  ASSERT_FALSE(authorizer_.AssertAgentAccessible(ctx, &system_b, gnone_));
  ASSERT_FALSE(service_.AuthorizedToSendAgentMessage(ctx, *ea, "", std::nullopt, {}, gnone_));

  // The denials are picked by message and the errors by level. Denials are logged as warnings, so
  // the two lists do not overlap.
  std::vector<nlohmann::ordered_json> denials, errors;
  for (const auto& e : logs.Entries()) {
    if (e["message"] == "Access denied") denials.push_back(e);
    if (e["level"] == "error") errors.push_back(e);
  }
  ASSERT_EQ(denials.size(), 2u);
  // Leaves out the four fields that are not compared here and returns the other keys in the order
  // they were written.
  auto keys = [](const nlohmann::ordered_json& e) {
    std::vector<std::string> out;
    for (auto it = e.begin(); it != e.end(); ++it) {
      if (it.key() != "level" && it.key() != "time" && it.key() != "caller" &&
          it.key() != "message")
        out.push_back(it.key());
    }
    return out;
  };
  // The document check names the workspace, not the document.
  EXPECT_EQ(denials[0]["level"], "warn");
  EXPECT_EQ(denials[0]["event"], "access_denied");
  EXPECT_EQ(denials[0]["operation"], "workspace_access");
  EXPECT_EQ(denials[0]["caller_user_id"], ua_);
  EXPECT_EQ(denials[0]["caller_account_id"], a_);
  EXPECT_EQ(denials[0]["resource_type"], "vq_workspaces");
  EXPECT_EQ(denials[0]["resource_id"], wb_);
  EXPECT_EQ(denials[0]["owner_account_id"], b_);
  EXPECT_EQ(denials[0]["request_path"], "/api/tallowfen/v1/probe");
  EXPECT_EQ(denials[1]["operation"], "resource_ownership_assert");
  EXPECT_EQ(denials[1]["caller_account_id"], b_);
  EXPECT_EQ(denials[1]["owner_account_id"], a_);
  // Empty fields are left out; the ones present keep their order.
  std::vector<std::string> system_keys = {"event",         "operation",   "caller_account_id",
                                          "resource_type", "resource_id", "owner_account_id"};
  // caller_user_id is absent because the system caller has none, and request_path is absent
  // because the authorizer is called without a request.
  EXPECT_EQ(keys(denials[1]), system_keys);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], "Resource has no associated account");
}

// An account is required of every caller, and a user id of those that are not system callers. A
// system flag does not make up for a missing account.
TEST(CallerInfoTest, ValidityAndLogFields) {
  EXPECT_TRUE((CallerInfo{"acc", "", true}).Valid());
  EXPECT_FALSE((CallerInfo{"acc", "", false}).Valid());
  EXPECT_FALSE((CallerInfo{"", "usr", false}).Valid());
  EXPECT_FALSE((CallerInfo{"", "usr", true}).Valid());
  EXPECT_TRUE((CallerInfo{"acc", "usr", false}).Valid());

  // The extractor reads the caller that WithCaller stored in the context. A user gives account_id
  // and then user_id; a system caller has an empty user id, which is left out, so one field
  // remains.
  auto ctx = auth::WithCaller(base::Context::Background(), CallerInfo{"acc", "usr", false});
  auto attrs = LogCtxExtractor(ctx);
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0].key, "account_id");
  EXPECT_EQ(attrs[0].value.string(), "acc");
  EXPECT_EQ(attrs[1].key, "user_id");
  auto system = auth::WithCaller(base::Context::Background(), CallerInfo{"acc", "", true});
  EXPECT_EQ(LogCtxExtractor(system).size(), 1u);
  // A value of another type under a key named "caller_info" adds nothing.
  static const base::ContextKey<std::string> other("caller_info");
  EXPECT_TRUE(
      LogCtxExtractor(base::Context::Background().WithValue(other, std::string("x"))).empty());
}

}  // namespace
}  // namespace tallowfen::auth
