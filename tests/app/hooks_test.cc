// The record hooks of users, documents, files and workspaces, driven through the record API of
// an app served on a free loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "app/hooks_accounts.h"
#include "app/hooks_documents.h"
#include "app/migrated_app.h"
#include "fakes/smtp_sink.h"
#include "framework/auth/routes.h"
#include "framework/http/body.h"
#include "framework/settings/settings.h"
#include "invites/invites.h"
#include "metadata/metadata.h"
#include "pipeline/running.h"
#include "testing/accounts.h"
#include "testing/wait.h"
#include "testing/wire_client.h"
#include "vector/service.h"

namespace tallowfen::app {
namespace {

using nlohmann::json;
namespace store = framework::store;

// Exercises the hooks in two groups, each with its own fixture that registers them on a migrated
// app and serves it. The account tests sign people up, read the verification token from a local
// SMTP sink and confirm it, which is the step that gives a user an account. The document tests
// send record requests as users of two accounts and compare the stored records, the metadata and
// the calls noted by a fake vector service. The last test works on the store alone, with no server
// and no vector service.
struct Reply {
  int status = 0;
  json body;
  std::string raw;
};

// Sends one request to the served app. An empty token or body leaves out its header, so the same
// helper serves anonymous sign-ups and deletes without a body. If no answer arrives the reply has
// status 0, and a body that is not JSON becomes a discarded value instead of an exception.
Reply Call(uint16_t port, std::string_view method, std::string_view target,
           const std::string& token = {}, std::string_view body = {},
           const std::string& content_type = "application/json") {
  std::string headers;
  if (!token.empty()) headers += "Authorization: " + token + "\r\n";
  if (!body.empty()) headers += "Content-Type: " + content_type + "\r\n";
  auto r = framework::http::testing::Fetch(port, method, target, body, headers);
  if (!r) return {};
  return {r->status, json::parse(r->body, nullptr, false), r->body};
}

// Gives the token that later requests carry in their Authorization header. A failed sign-in is
// reported here, with the raw reply, and not first by the requests that depend on it.
std::string SignIn(uint16_t port, const std::string& email) {
  auto r = Call(port, "POST", "/api/collections/users/auth-with-password", "",
                json{{"identity", email}, {"password", "password123"}}.dump());
  EXPECT_EQ(r.status, 200) << r.raw;
  return r.body.value("token", "");
}

// ---- Users and accounts ------------------------------------------------------------------------

class AccountHooksTest : public ::testing::Test {
 protected:
  // Points the app's mail settings at the sink before the app is served, so that the verification
  // mail of the first sign-up already goes there.
  void SetUp() override {
    auto st = t_.app().Settings().Update([&](framework::settings::Settings& s) {
      s.smtp.enabled = true;
      s.smtp.host = "127.0.0.1";
      s.smtp.port = sink_.port();
      return base::Ok();
    });
    ASSERT_TRUE(st) << st.error().Text();
    port_ = t_.Serve();
    ASSERT_NE(port_, 0);
  }

  // Signs up through the record API and returns the new id; the verification mail's token
  // lands in `*token`.
  std::string SignUp(const std::string& email, json extra = json::object(),
                     std::string* token = nullptr) {
    // Counted before the request, because the sink keeps the mails of earlier sign-ups too; a
    // larger count is what shows that the new mail has come.
    size_t before = sink_.messages().size();
    auto r = Call(port_, "POST", "/api/collections/users/records", "",
                  tallowfen::testing::SignUpBody(email, "password123", extra).dump());
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_FALSE(r.body.contains("pending_account_invite"));
    // The mail may arrive after the reply to the sign-up, so its arrival is waited for.
    EXPECT_TRUE(tallowfen::testing::WaitFor([&] { return sink_.messages().size() > before; }))
        << "no verification mail for " << email;
    auto messages = sink_.messages();
    // The newest mail is taken, which holds as long as sign-ups run one after another. When none
    // has come, the token is left as it was.
    if (token && messages.size() > before) {
      *token = tallowfen::testing::MailLinkToken(messages.back().data);
      EXPECT_FALSE(token->empty()) << messages.back().data;
    }
    return r.body.value("id", "");
  }
  // Returns just the status: 204 for a confirmed address, 400 when the hook or the token check
  // refuses.
  int Confirm(const std::string& token) {
    return Call(port_, "POST", "/api/collections/users/confirm-verification", "",
                json{{"token", token}}.dump())
        .status;
  }

  // Shared by the hooks and invites_, so both judge an invite's expiry by the same time, which
  // does not depend on the real clock. It stands before t_ because the hooks keep its address.
  base::FakeClock clock_{base::Time(std::chrono::seconds(1'800'000'000))};
  fakes::SmtpSink sink_;
  testing::MigratedApp t_{[this](framework::App& app) {
    RegisterAccountHooks(app, {.auto_send_verification_email = true, .clock = &clock_});
  }};
  // Built on the same app, so the invites made here are the ones the hooks find. It must come
  // after t_, from which it is constructed.
  invites::InviteService invites_{t_.app(), clock_};
  uint16_t port_ = 0;
};

TEST_F(AccountHooksTest, OneAccountPerInstallationAndInvitesJoinIt) {
  std::string token;
  std::string first = SignUp("first@example.com", json::object(), &token);
  ASSERT_EQ(Confirm(token), 204);
  store::Record first_user = t_.Get("users", first);
  EXPECT_TRUE(first_user.Verified());
  std::string account = first_user.GetString("account");
  ASSERT_FALSE(account.empty());
  store::Record acc = t_.Get("accounts", account);
  EXPECT_EQ(acc.GetString("owner"), first);
  // The name comes from the part of the address before the @.
  EXPECT_EQ(acc.GetString("name"), "first's account");

  // Without an invite a second person cannot get an account of their own.
  std::string second = SignUp("second@example.com", json::object(), &token);
  // The refusal leaves the user as they were: not verified and without an account, and no second
  // account is made.
  EXPECT_EQ(Confirm(token), 400);
  EXPECT_FALSE(t_.Get("users", second).Verified());
  EXPECT_EQ(t_.Get("users", second).GetString("account"), "");
  EXPECT_EQ(*t_.store().CountRecords("accounts"), 1);

  // With an invite they join the inviting account; only the token's hash is ever stored.
  auto issued = invites_.CreateInvite(base::Context::Background(), account, "Third@example.com",
                                      first, std::chrono::hours(1));
  ASSERT_TRUE(issued);
  std::string third =
      SignUp("third@example.com", {{"pending_account_invite", "  " + issued->token + " "}}, &token);
  EXPECT_EQ(t_.Get("users", third).GetString("pending_account_invite"),
            invites::HashInviteToken(issued->token));
  ASSERT_EQ(Confirm(token), 204);
  store::Record third_user = t_.Get("users", third);
  EXPECT_EQ(third_user.GetString("account"), account);
  // Cleared on acceptance, so the user no longer points to an invite that is used up.
  EXPECT_EQ(third_user.GetString("pending_account_invite"), "");
  EXPECT_TRUE(third_user.Verified());
  store::Record invite = t_.Get("account_invites", issued->invite.id);
  EXPECT_EQ(invite.GetString("status"), "accepted");
  EXPECT_EQ(invite.GetString("accepted_user"), third);

  // A token of spaces is not kept; an unknown token refuses the confirmation.
  std::string fourth = SignUp("fourth@example.com", {{"pending_account_invite", "   "}});
  EXPECT_EQ(t_.Get("users", fourth).GetString("pending_account_invite"), "");
  // The sign-up itself goes through, and the token is judged at the confirmation only. As the
  // installation has its account already, the user cannot get a new one instead.
  SignUp("fifth@example.com", {{"pending_account_invite", "made-up"}}, &token);
  EXPECT_EQ(Confirm(token), 400);
}

TEST_F(AccountHooksTest, OAuth2SignInIsRefused) {
  // Counted beforehand so that the end of the test can show that a refused sign-in created no
  // user.
  int64_t users = *t_.store().CountRecords("users");
  for (const char* provider : {"google", "github"}) {
    auto r = Call(port_, "POST", "/api/collections/users/auth-with-oauth2", "",
                  json{{"provider", provider}, {"code", "c"}, {"redirectURL", "http://x"}}.dump());
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.body["message"], "OAuth sign-in is not available.");
  }
  EXPECT_EQ(*t_.store().CountRecords("users"), users);
}

// The acceptance and the user's account are one transaction; a user without an e-mail address
// cannot take up an invite.
TEST_F(AccountHooksTest, ConfirmationSavesInviteAndAccountTogether) {
  // The user is made without an account and then named as an account's owner. This is the state
  // the last part of this test needs.
  std::string owner = t_.User("owner@example.com").Id();
  std::string account = t_.Account("Home", owner).Id();
  // Fires the confirmation event without an HTTP request. The last callback stands at the end of
  // the hook chain, where the record would be saved, so passing a failure there shows what the
  // hooks undo when the final step fails.
  auto confirm = [&](store::Record& user, base::Status chain_result) {
    framework::auth::ConfirmVerificationEvent ev;
    ev.store = &t_.store();
    ev.record = &user;
    return t_.app().OnRecordConfirmVerificationRequest().Trigger(
        ev, {"users"}, [&](framework::auth::ConfirmVerificationEvent&) { return chain_result; });
  };
  auto issue = [&](const std::string& email) {
    auto issued = invites_.CreateInvite(base::Context::Background(), account, email, owner,
                                        std::chrono::hours(1));
    EXPECT_TRUE(issued);
    return *issued;
  };
  // Stores the hash of the token, the same form that a sign-up leaves behind, because the record
  // is put in place without going through the sign-up request.
  auto pending_user = [&](const std::string& email, const invites::IssuedInvite& inv) {
    return t_.Put("users", {{"email", email},
                            {"pending_account_invite", invites::HashInviteToken(inv.token)}});
  };

  invites::IssuedInvite inv = issue("late@example.com");
  store::Record late = pending_user("late@example.com", inv);
  // The hook accepts the invite before the end of the chain reports its failure. Both changes must
  // be rolled back, or the invite would be used up while the user has no account.
  ASSERT_FALSE(confirm(late, base::Fail("final save failed")));
  EXPECT_EQ(t_.Get("account_invites", inv.invite.id).GetString("status"), "pending");
  EXPECT_EQ(t_.Get("users", late.Id()).GetString("account"), "");
  // The retry goes through, once.
  store::Record again = t_.Get("users", late.Id());
  ASSERT_TRUE(confirm(again, base::Ok()));
  EXPECT_EQ(again.GetString("account"), account);
  EXPECT_EQ(t_.Get("account_invites", inv.invite.id).GetString("status"), "accepted");

  invites::IssuedInvite blank = issue("someone@example.com");
  store::Record no_email = pending_user("noemail@example.com", blank);
  // The address is emptied directly in the table, and the record is read again so that the hook
  // sees the empty value.
  ASSERT_TRUE(
      t_.store().Exec("UPDATE users SET email = '' WHERE id = {:id}", {{"id", no_email.Id()}}));
  no_email = t_.Get("users", no_email.Id());
  auto refused = confirm(no_email, base::Ok());
  ASSERT_FALSE(refused);
  // Checks which error it is, since a failure of another kind would also leave the confirmation
  // refused.
  EXPECT_TRUE(base::Is(refused.error(), invites::ErrInvalidInvite()));
  EXPECT_EQ(t_.Get("account_invites", blank.invite.id).GetString("status"), "pending");

  // A user who owns an account already (an earlier, failed confirmation) keeps using it.
  store::Record owner_user = t_.Get("users", owner);
  // This user has no pending invite, and the installation has an account already. They still get
  // through, because the account found is their own.
  ASSERT_TRUE(confirm(owner_user, base::Ok()));
  EXPECT_EQ(owner_user.GetString("account"), account);
}

// ---- Documents, files and workspaces -----------------------------------------------------------

class FakeVectors : public vector::VectorService {
 public:
  // Notes each successful delete as account, vector kind and filter, for example
  // "A:chunk:doc_id=D" for one document or "A:chunk:ws_id=W" for a whole workspace. A filter with
  // neither key makes at() throw. With fail_delete set it returns before noting anything, so
  // refused attempts never show up in the list.
  base::Result<vector::DeleteResponse> Delete(const base::Context&, std::string_view account,
                                              const vector::DeleteRequest& req) override {
    std::lock_guard<std::mutex> g(mu_);
    if (fail_delete) return base::Fail("vector store down");
    deletes.push_back(std::string(account) + ":" + req.vector_kind + ":" +
                      (req.filter.count("doc_id") ? "doc_id=" + req.filter.at("doc_id")
                                                  : "ws_id=" + req.filter.at("ws_id")));
    return vector::DeleteResponse{"op", "completed", 1};
  }
  // Notes the move as account, document and new workspace, joined by colons, so a test can compare
  // the whole list with one expected entry.
  base::Status UpdateDocumentWorkspace(const base::Context&, std::string_view account,
                                       std::string_view doc, std::string_view ws) override {
    std::lock_guard<std::mutex> g(mu_);
    moves.push_back(std::string(account) + ":" + std::string(doc) + ":" + std::string(ws));
    return base::Ok();
  }
  // Succeeds and notes nothing, as does the discard below, so neither can make a hook fail or
  // change the lists the tests compare.
  base::Status PublishDocumentSet(const base::Context&, std::string_view, std::string_view,
                                  const vector::PublishRequest&) override {
    return base::Ok();
  }
  base::Status DiscardDocumentSet(const base::Context&, std::string_view, std::string_view,
                                  int64_t) override {
    return base::Ok();
  }
  // Not used by the hooks.
  base::Status CreateCollection(const base::Context&, const vector::CollectionConfig&) override {
    // The remaining methods fail instead of pretending success, so a hook that began to use one of
    // them would get an error.
    return base::Fail("not used");
  }
  base::Result<bool> CollectionExists(const base::Context&, std::string_view) override {
    return base::Fail("not used");
  }
  base::Result<vector::CollectionInfo> GetCollection(const base::Context&,
                                                     std::string_view) override {
    return base::Fail("not used");
  }
  base::Result<std::vector<vector::CollectionInfo>> ListCollections(const base::Context&) override {
    return base::Fail("not used");
  }
  base::Status UpdateCollection(const base::Context&, std::string_view,
                                const vector::CollectionConfig&) override {
    return base::Fail("not used");
  }
  base::Status DeleteCollection(const base::Context&, std::string_view) override {
    return base::Fail("not used");
  }
  base::Result<vector::UpsertResponse> Upsert(const base::Context&, std::string_view,
                                              const vector::UpsertRequest&) override {
    return base::Fail("not used");
  }
  base::Result<vector::SearchResponse> Search(const base::Context&, std::string_view,
                                              const vector::SearchRequest&) override {
    return base::Fail("not used");
  }
  std::mutex mu_;
  // Makes Delete fail while it is set, so a test can show that a document survives when its
  // vectors cannot be removed, and then clear it and try again.
  bool fail_delete = false;
  std::vector<std::string> deletes, moves;
};

class DocumentHooksTest : public ::testing::Test {
 protected:
  // Two accounts with one user each: the names ending in a belong to A and those in b to B. The
  // tokens come last because signing in needs the served port.
  void SetUp() override {
    a_ = t_.Account("A", "placeholder0001").Id();
    b_ = t_.Account("B", "placeholder0002").Id();
    ua_ = t_.User("a@example.com", a_).Id();
    ub_ = t_.User("b@example.com", b_).Id();
    port_ = t_.Serve();
    ASSERT_NE(port_, 0);
    ta_ = SignIn(port_, "a@example.com");
    tb_ = SignIn(port_, "b@example.com");
  }
  // Takes the token explicitly, unlike Patch, because records are created for either account while
  // updates are sent as the user of A.
  Reply Create(const std::string& collection, const json& body, const std::string& token) {
    return Call(port_, "POST", "/api/collections/" + collection + "/records", token, body.dump());
  }
  Reply Patch(const std::string& collection, const std::string& id, const json& body) {
    return Call(port_, "PATCH", "/api/collections/" + collection + "/records/" + id, ta_,
                body.dump());
  }
  // Creates a workspace through the API and returns its id. An empty token stands for the user of
  // A, and the account follows the token, so passing tb_ makes a workspace of B.
  std::string Workspace(const json& body, const std::string& token = "") {
    json b = {{"name", "ws"}, {"account", token == tb_ ? b_ : a_}};
    // A call with empty braces passes a null JSON value, on which update() would throw, so only an
    // object is merged. Its keys replace the defaults.
    if (body.is_object()) b.update(body);
    auto r = Create("vq_workspaces", b, token.empty() ? ta_ : token);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("id", "");
  }
  std::string Path(const std::string& ws) { return t_.Get("vq_workspaces", ws).GetString("path"); }
  // Gives one text for a missing value and for a failed lookup, so a test can compare directly
  // without first unwrapping the result.
  std::string Meta(const std::string& doc, const std::string& key) {
    auto v = metadata_->GetDocumentMetadataValue(base::Context::Background(), doc, key);
    return v && *v ? **v : "<absent>";
  }

  FakeVectors vectors_;
  // Shared with the hooks: a test registers running work here, and the deletion hook looks for it
  // in the same place.
  std::shared_ptr<pipeline::RunningTasks> running_ = std::make_shared<pipeline::RunningTasks>();
  // Filled by the callback that t_ runs while it is built, since the repository needs the app. It
  // must stay declared before t_: otherwise its own initialisation would come after the callback
  // had already assigned it.
  std::unique_ptr<metadata::MetadataRepository> metadata_;
  testing::MigratedApp t_{[this](framework::App& app) {
    metadata_ = std::make_unique<metadata::MetadataRepository>(app);
    RegisterDocumentHooks(app, *metadata_, &vectors_, running_);
  }};
  std::string a_, b_, ua_, ub_, ta_, tb_;
  uint16_t port_ = 0;
};

TEST_F(DocumentHooksTest, WorkspacePathsFollowCreatesAndMovesAndCyclesAreRefused) {
  // Three levels deep, so that moving the middle one has to change a path that is not its own.
  std::string w1 = Workspace({{"name", "w1"}});
  std::string w2 = Workspace({{"parent", w1}});
  std::string w3 = Workspace({{"parent", w2}});
  std::string custom = Workspace({{"path", "/given/"}});
  // A path lists the ids from the root down to the workspace itself, with a slash at both ends.
  EXPECT_EQ(Path(w1), "/" + w1 + "/");
  EXPECT_EQ(Path(w2), "/" + w1 + "/" + w2 + "/");
  EXPECT_EQ(Path(w3), "/" + w1 + "/" + w2 + "/" + w3 + "/");
  // The path is the server's: a client's value is ignored on create and on update.
  EXPECT_EQ(Path(custom), "/" + custom + "/");
  // The request succeeds and the value is dropped without an error, so a client that sends the
  // whole record back is not refused.
  ASSERT_EQ(Patch("vq_workspaces", w3, {{"path", "/" + custom + "/"}}).status, 200);
  EXPECT_EQ(Path(w3), "/" + w1 + "/" + w2 + "/" + w3 + "/");
  auto creator =
      metadata_->GetWorkspaceMetadata(base::Context::Background(), w1, "meta.creator_id");
  ASSERT_TRUE(creator && *creator);
  // The creator is taken from the signed-in user, as the request did not name one.
  EXPECT_EQ((*creator)->value, ua_);

  // w2 (with w3) moves to the root.
  ASSERT_EQ(Patch("vq_workspaces", w2, {{"parent", ""}}).status, 200);
  EXPECT_EQ(Path(w2), "/" + w2 + "/");
  EXPECT_EQ(Path(w3), "/" + w2 + "/" + w3 + "/");
  // Under itself or a descendant: refused, nothing changes.
  for (const std::string& target : {w2, w3}) {
    // The two targets are w2 itself and its child w3. Either would close a loop, in which no path
    // from the root could be built.
    auto r = Patch("vq_workspaces", w2, {{"parent", target}});
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.body["message"],
              "A workspace cannot be moved under itself or one of its descendants.");
  }
  EXPECT_EQ(t_.Get("vq_workspaces", w2).GetString("parent"), "");
  EXPECT_EQ(Path(w3), "/" + w2 + "/" + w3 + "/");
  // Back under w1: both paths follow.
  ASSERT_EQ(Patch("vq_workspaces", w2, {{"parent", w1}}).status, 200);
  // The subtree comes back to the same path it had at the start, so moving down is handled like
  // moving up.
  EXPECT_EQ(Path(w3), "/" + w1 + "/" + w2 + "/" + w3 + "/");
}

TEST_F(DocumentHooksTest, ReferencesToAnotherAccountAreRefused) {
  std::string wa = Workspace({});
  std::string wb = Workspace({}, tb_);
  // Put in place through the store and owned by B, to be the foreign file of the last case.
  std::string fb = t_.Put("vq_document_files", {{"workspace_id", wb},
                                                {"account", b_},
                                                {"original_filename", "b.txt"},
                                                {"binary_checksum", std::string(64, 'b')}})
                       .Id();
  // The requests are sent while this array is being filled, in the order of its rows; the loop
  // below only inspects the replies. Each row is valid except for one reference to a record of B,
  // so the refusal can come from that reference alone.
  struct Case {
    std::string name;
    Reply reply;
  } cases[] = {
      {"workspace parent on create",
       Create("vq_workspaces", {{"name", "x"}, {"account", a_}, {"parent", wb}}, ta_)},
      {"workspace parent on update", Patch("vq_workspaces", wa, {{"parent", wb}})},
      {"file workspace", Create("vq_document_files",
                                {{"workspace_id", wb},
                                 {"account", a_},
                                 {"original_filename", "x.txt"},
                                 {"binary_checksum", std::string(64, 'c')}},
                                ta_)},
      {"document workspace", Create("vq_documents",
                                    {{"workspace_id", wb},
                                     {"account", a_},
                                     {"name", "d"},
                                     {"path", "d"},
                                     {"status", "pending"}},
                                    ta_)},
      {"document file", Create("vq_documents",
                               {{"workspace_id", wa},
                                {"account", a_},
                                {"name", "d"},
                                {"path", "d"},
                                {"status", "pending"},
                                {"document_file_id", fb}},
                               ta_)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply.status, 400) << c.name << ": " << c.reply.raw;
    EXPECT_EQ(c.reply.body["message"], "The referenced record belongs to another account.")
        << c.name;
  }
  // A refusal must leave nothing behind, neither a document of A nor a changed parent.
  EXPECT_EQ(*t_.store().CountRecords("vq_documents", "account = {:a}", {{"a", a_}}), 0);
  EXPECT_EQ(t_.Get("vq_workspaces", wa).GetString("parent"), "");

  // A document of A that points to B's file leaves that file alone when it is deleted.
  std::string doc = t_.Put("vq_documents", {{"workspace_id", wa},
                                            {"account", a_},
                                            {"name", "d"},
                                            {"path", "d"},
                                            {"status", "pending"},
                                            {"document_file_id", fb}})
                        .Id();
  auto stored = t_.Get("vq_documents", doc);
  // Deleting a document normally takes its file with it. The hook must compare the accounts first,
  // or A could delete a file of B by way of such a reference.
  ASSERT_TRUE(t_.store().Delete(stored));
  EXPECT_TRUE(t_.store().FindRecordById("vq_document_files", fb));
  EXPECT_FALSE(ReadDocumentFile(t_.app(), doc));
}

// Deleting a document stops the stage work running on its tasks, once the deletion has
// committed; a refused deletion stops nothing.
TEST_F(DocumentHooksTest, DeletingADocumentStopsItsRunningProcessing) {
  std::string w1 = Workspace({});
  auto made = Create("vq_documents",
                     {{"workspace_id", w1},
                      {"account", a_},
                      {"name", "d"},
                      {"path", "d"},
                      {"status", "processing"},
                      {"text_content", "text"}},
                     ta_);
  ASSERT_EQ(made.status, 200) << made.raw;
  std::string doc = made.body["id"];
  std::string task = t_.Put("vq_document_processing_tasks", {{"document_id", doc},
                                                             {"account_id", a_},
                                                             {"stage", "embedding_generation"},
                                                             {"global_state", "pending"}})
                         .Id();
  // The context stands for stage work in progress. Its cancel handle is registered under the
  // task's id, as a worker would do it, so work.Done() shows whether the deletion reached it.
  auto [work, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_TRUE(running_->Begin(task, cancel));

  vectors_.fail_delete = true;
  // The vector service refuses, so the document stays and its processing must go on.
  EXPECT_EQ(Call(port_, "DELETE", "/api/collections/vq_documents/records/" + doc, ta_).status, 400);
  EXPECT_FALSE(work.Done());
  vectors_.fail_delete = false;
  EXPECT_EQ(Call(port_, "DELETE", "/api/collections/vq_documents/records/" + doc, ta_).status, 204);
  EXPECT_TRUE(work.Done());
  // The entry is marked as stopped as well, in addition to the cancelled context.
  EXPECT_TRUE(running_->WasStopped(task));
}

TEST_F(DocumentHooksTest, UploadMakesAPendingDocumentWithProvenanceAndFileDates) {
  std::string w1 = Workspace({});
  std::string w2 = Workspace({});
  // Sent as a multipart form because the record carries a real file. The two dates are plain form
  // fields beside it.
  framework::http::MultipartWriter form;
  form.AddField("workspace_id", w1);
  form.AddField("account", a_);
  form.AddField("original_filename", "notes.txt");
  form.AddField("binary_checksum", std::string(64, 'a'));
  form.AddField("file_created", "2024-03-05 14:30:00.000Z");
  form.AddField("file_updated", "2024-03-06 10:00:00.000Z");
  form.AddFile("file_data", "notes.txt", "text/plain", "hello\nworld");
  auto up = Call(port_, "POST", "/api/collections/vq_document_files/records", ta_, form.Finish(),
                 form.ContentType());
  ASSERT_EQ(up.status, 200) << up.raw;
  std::string file_id = up.body["id"];

  // The upload's reply describes the file only, so the document made by the hook is looked up by
  // its reference to that file. Exactly one is expected.
  auto docs = t_.store().FindRecordsByFilter("vq_documents", "document_file_id = {:f}", "", 0, 0,
                                             {{"f", file_id}});
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 1u);
  const store::Record& doc = docs->front();
  std::string id = doc.Id();
  EXPECT_EQ(doc.GetString("status"), "pending");
  EXPECT_EQ(doc.GetString("name"), "notes.txt");
  // Name and path both come from the original file name, while workspace and account are copied
  // from the file record.
  EXPECT_EQ(doc.GetString("path"), "notes.txt");
  EXPECT_EQ(doc.GetString("workspace_id"), w1);
  EXPECT_EQ(doc.GetString("account"), a_);
  EXPECT_EQ(Meta(id, "meta.created_by"), "user");
  EXPECT_EQ(Meta(id, "meta.creator_id"), ua_);
  // The form sent the date in the store's format, with a blank and milliseconds; the metadata
  // holds it with a T and without the fraction.
  EXPECT_EQ(Meta(id, "file_created"), "2024-03-05T14:30:00Z");
  EXPECT_EQ(Meta(id, "file_updated"), "2024-03-06T10:00:00Z");
  // The file has two lines, but the document has no text yet, and lines are counted from the text.
  EXPECT_EQ(Meta(id, "file_line_count"), "<absent>");
  auto bytes = ReadDocumentFile(t_.app(), id);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(*bytes, "hello\nworld");

  // Its text is its file's conversion: an edit, which the next processing would overwrite, is
  // refused and the text stays; a move carries the vectors along.
  auto edit = Patch("vq_documents", id, {{"text_content", "a\nb\n"}});
  EXPECT_EQ(edit.status, 400) << edit.raw;
  EXPECT_NE(edit.raw.find("cannot be edited"), std::string::npos) << edit.raw;
  // Still empty, as the document has not been processed, so the refused edit has left no trace.
  EXPECT_EQ(t_.Get("vq_documents", id).GetString("text_content"), "");
  ASSERT_EQ(Patch("vq_documents", id, {{"workspace_id", w2}}).status, 200);
  // Compares the whole list, so the refused edit and the upload must not have caused a move
  // either.
  EXPECT_EQ(vectors_.moves, std::vector<std::string>{a_ + ":" + id + ":" + w2});

  // A failing vector delete refuses the delete; otherwise file, vectors and document go.
  vectors_.fail_delete = true;
  EXPECT_EQ(Call(port_, "DELETE", "/api/collections/vq_documents/records/" + id, ta_).status, 400);
  EXPECT_TRUE(t_.store().FindRecordById("vq_documents", id));
  vectors_.fail_delete = false;
  EXPECT_EQ(Call(port_, "DELETE", "/api/collections/vq_documents/records/" + id, ta_).status, 204);
  EXPECT_FALSE(t_.store().FindRecordById("vq_documents", id));
  EXPECT_FALSE(t_.store().FindRecordById("vq_document_files", file_id));
  // One entry only: the failed attempt returned before it was noted, and the second one deleted by
  // document id.
  EXPECT_EQ(vectors_.deletes, std::vector<std::string>{a_ + ":chunk:doc_id=" + id});

  // A document made through the API: dates from the body, line count from its text.
  auto made = Create("vq_documents",
                     {{"workspace_id", w1},
                      {"account", a_},
                      {"name", "m"},
                      {"path", "m"},
                      {"status", "pending"},
                      {"text_content", "one line"},
                      {"file_created", "2024-01-02T03:04:05Z"}},
                     ta_);
  ASSERT_EQ(made.status, 200) << made.raw;
  std::string made_id = made.body["id"];
  EXPECT_EQ(Meta(made_id, "file_created"), "2024-01-02T03:04:05Z");
  // Text without a line break counts as one line.
  EXPECT_EQ(Meta(made_id, "file_line_count"), "1");
  EXPECT_EQ(Meta(made_id, "meta.creator_id"), ua_);
  // Edits of a text document count lines.
  ASSERT_EQ(Patch("vq_documents", made_id, {{"text_content", "a\nb\n"}}).status, 200);
  // The count is the number of line breaks plus one, so the two breaks in "a\nb\n" give 3.
  EXPECT_EQ(Meta(made_id, "file_line_count"), "3");

  // Deleting the workspace removes the vectors of the whole workspace.
  vectors_.deletes.clear();
  EXPECT_EQ(Call(port_, "DELETE", "/api/collections/vq_workspaces/records/" + w1, ta_).status, 204);
  EXPECT_FALSE(t_.store().FindRecordById("vq_documents", made_id));
  // Searches the list instead of comparing it whole, as the documents deleted along with the
  // workspace may add entries of their own.
  EXPECT_NE(std::find(vectors_.deletes.begin(), vectors_.deletes.end(), a_ + ":chunk:ws_id=" + w1),
            vectors_.deletes.end());
}

// Without a vector store; a move outside the record API rewrites every descendant's path.
TEST(WorkspaceTreeTest, EveryDescendantFollowsAMove) {
  // Declared before the app, because the callback fills it and the hooks go on using it until the
  // app is gone.
  std::unique_ptr<metadata::MetadataRepository> repo;
  testing::MigratedApp t([&](framework::App& app) {
    repo = std::make_unique<metadata::MetadataRepository>(app);
    RegisterDocumentHooks(app, *repo, nullptr);
  });
  std::string account = t.Account("A", "placeholder0001").Id();
  store::Record root = t.Put("vq_workspaces", {{"name", "root"}, {"account", account}});
  store::Record target = t.Put("vq_workspaces", {{"name", "target"}, {"account", account}});
  // Large enough to show that the rewrite of the paths does not stop after the first thousand
  // children.
  const int kChildren = 1005;
  // The rows are inserted with plain SQL, so each one gets its path here, and one transaction
  // keeps them all or none.
  ASSERT_TRUE(t.store().RunInTransaction([&](store::Store& tx) -> base::Status {
    for (int i = 0; i < kChildren; ++i) {
      // The letter c and 14 digits make an id of 15 characters, and the padding keeps the ids
      // unique and of equal length.
      std::string id = fmt::format("c{:014d}", i);
      auto st = tx.Exec(
          "INSERT INTO vq_workspaces (id, name, account, parent, path, created, updated) "
          "VALUES ({:id}, 'c', {:account}, {:parent}, {:path}, {:ts}, {:ts})",
          {{"id", id},
           {"account", account},
           {"parent", root.Id()},
           {"path", "/" + root.Id() + "/" + id + "/"},
           {"ts", fmt::format("2024-01-01 00:00:{:02}.{:03}Z", i / 1000, i % 1000)}});
      // Returning the failure rolls back the rows inserted so far and reaches the ASSERT around
      // the transaction.
      if (!st) return base::Fail(st.error());
    }
    return base::Ok();
  }));
  // Read again so that the save starts from the stored record, with the path it has by now.
  store::Record moving = t.Get("vq_workspaces", root.Id());
  moving.Set("parent", target.Id());
  ASSERT_TRUE(t.store().Save(moving));
  std::string prefix = "/" + target.Id() + "/" + root.Id() + "/";
  EXPECT_EQ(t.Get("vq_workspaces", root.Id()).GetString("path"), prefix);
  // The database builds the expected path of each child from the new prefix and the child's id, so
  // a single count covers every row. A child with its old path is left out and makes the total too
  // small.
  auto moved = t.store().QueryInt(
      "SELECT COUNT(*) FROM vq_workspaces WHERE parent = {:p} AND path = {:prefix} || id || '/'",
      {{"p", root.Id()}, {"prefix", prefix}});
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, kChildren);
  // No vector store: the delete goes on (the children go with the cascade).
  ASSERT_TRUE(t.store().Delete(moving));
  // Only target is left: root went with its children, although target was its parent.
  EXPECT_EQ(*t.store().CountRecords("vq_workspaces"), 1);
}

}  // namespace
}  // namespace tallowfen::app
