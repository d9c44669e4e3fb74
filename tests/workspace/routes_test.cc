// The workspace routes over HTTP on a served, migrated app with the real authorization service.
#include "workspace/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "auth/auth.h"
#include "framework/app.h"
#include "testing/wait.h"
#include "testing/wire_client.h"
#include "workspace/fixture.h"
#include "workspace/runner.h"

namespace tallowfen::workspace {
namespace {

using nlohmann::json;

// Drives the workspace routes through real HTTP requests: SetUp creates a user for each account,
// mounts the routes while the app starts to serve, and signs both users in. Tests prepare rows
// directly in the store, call a route through Api, and check the status, the JSON and often the
// row left behind. Since task creation is faked, documents do not advance by themselves; tests
// play the pipeline by adding task records or changing statuses. Many tables run after a first
// successful call and depend on the state it left.
struct Reply {
  int status = 0;
  json body;
  std::string raw;
  std::string location;
};

class RoutesTest : public testing::WorkspaceFixture {
 protected:
  // The order matters: the users must exist before they sign in, the routes must be bound before
  // Serve, and signing in needs the running server.
  void SetUp() override {
    t_.User("a@example.com", a_);
    t_.User("b@example.com", b_);
    t_.app().OnServe().Bind(
        [this](framework::ServeEvent& e, const framework::store::Next& next) -> base::Status {
          WorkspaceRoutesDeps deps;
          deps.app = &t_.app();
          deps.service = service_;
          deps.auth = std::make_shared<auth::AuthorizationService>(t_.app());
          deps.runner = runner_;
          SetupWorkspaceRoutes(*e.router, "/api/tallowfen/v1", std::move(deps));
          // Passes control on to the rest of the serve chain once the routes are mounted.
          return next();
        });
    port_ = t_.Serve();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // port.
    ASSERT_NE(port_, 0);
    ta_ = SignIn("a@example.com");
    tb_ = SignIn("b@example.com");
  }
  // Reprocessing runs in the background on the service, the fakes and the store, so the runner is
  // stopped before those members are destroyed.
  void TearDown() override { (void)runner_->Stop(ctx_); }

  // The token is sent bare in the Authorization header, and an empty token sends no header at all,
  // which is how the 401 cases are made.
  Reply Call(std::string_view method, std::string_view target, const std::string& token,
             std::string_view body = {}, std::string_view content_type = "application/json") {
    std::string headers;
    if (!token.empty()) headers += "Authorization: " + token + "\r\n";
    if (!body.empty()) headers += "Content-Type: " + std::string(content_type) + "\r\n";
    auto r = framework::http::testing::Fetch(port_, method, target, body, headers);
    // A request that got no answer becomes a Reply with status 0, which matches no expected
    // status.
    if (!r) return {};
    // Parsing does not throw: a body that is not JSON becomes a discarded value, and raw still
    // holds the text for failure messages.
    return {r->status, json::parse(r->body, nullptr, false), r->body, r->headers.Get("Location")};
  }
  Reply Api(std::string_view method, const std::string& path, const std::string& token,
            std::string_view body = {}) {
    return Call(method, "/api/tallowfen/v1" + path, token, body);
  }
  // Uses Call and not Api because the sign-in route lies outside the workspace prefix. The
  // password has to be the one the User helper gives its users.
  std::string SignIn(const std::string& email) {
    auto r = Call("POST", "/api/collections/users/auth-with-password", "",
                  json{{"identity", email}, {"password", "password123"}}.dump());
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("token", "");
  }

  std::shared_ptr<ReprocessRunner> runner_ = std::make_shared<ReprocessRunner>();
  uint16_t port_ = 0;
  std::string ta_, tb_;
};

TEST_F(RoutesTest, TheWorkspaceIdIsCheckedAndAnotherAccountGetsNoData) {
  std::string wa = Ws("mine", a_);
  // The rows check where the id comes from, who may see the workspace, and that a broken escape is
  // a 400 in the path and in the query alike. An unknown id and a foreign one share the same 404
  // text, so account B cannot tell them apart.
  struct Case {
    std::string target;
    std::string token;  // "a", "b" or none
    int status;
    std::string message;  // checked when not empty
  } cases[] = {
      {"/workspaces/" + wa + "/summary", "a", 200, ""},
      // The query parameter wins over the path; an empty one falls back to the path.
      {"/workspaces/nosuchworkspace/summary?id=" + wa, "a", 200, ""},
      {"/workspaces/" + wa + "/summary?id=", "a", 200, ""},
      {"/workspaces/" + wa + "/summary", "", 401, ""},
      // Another account's workspace reads as one that does not exist.
      {"/workspaces/" + wa + "/summary", "b", 404, "Workspace not found."},
      {"/workspaces/" + wa + "/children", "b", 404, "Workspace not found."},
      {"/workspaces/" + wa + "/path", "b", 404, "Workspace not found."},
      {"/workspaces/" + wa + "/child-count", "b", 404, "Workspace not found."},
      {"/workspaces/" + wa + "/documents/reprocess/status", "b", 404, "Workspace not found."},
      {"/workspaces/nosuchworkspace/summary", "a", 404, "Workspace not found."},
      // "%25" is "%": the id "ab%2" is a broken escape.
      {"/workspaces/ab%252/summary", "a", 400, "Invalid workspace ID encoding."},
      {"/workspaces/x/summary?id=ab%252", "a", 400, "Invalid workspace ID encoding."},
  };
  for (const Case& c : cases) {
    // The table holds letters, which are turned into the real tokens here; an empty entry sends
    // the request without a token.
    std::string token = c.token == "a" ? ta_ : c.token == "b" ? tb_ : "";
    Reply r = Api("GET", c.target, token);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body.value("message", ""), c.message) << c.target;
    }
    // No refusal may leak the workspace's name, whatever its message says.
    if (c.status != 200) {
      EXPECT_EQ(r.raw.find("mine"), std::string::npos) << r.raw;
    }
  }
  Reply ok = Api("GET", "/workspaces/" + wa + "/summary", ta_);
  EXPECT_EQ(ok.body["workspace"]["name"], "mine");
  // Comparing the dumped text pins the capitalised key names and shows that there are no further
  // keys.
  EXPECT_EQ(ok.body["stats"].dump(), R"({"DocCount":0,"TotalSize":0})");
}

TEST_F(RoutesTest, TreeRoutesAnswerTheListsAndTheCount) {
  // A chain r > c > g, so direct children and deeper descendants give different answers.
  std::string r = Ws("r", a_);
  std::string c = Ws("c", a_, r);
  std::string g = Ws("g", a_, c);
  Ws("theirs", b_);
  Reply roots = Api("GET", "/workspaces/roots", ta_);
  ASSERT_EQ(roots.status, 200) << roots.raw;
  // One entry: the nested workspaces are not roots, and B's root is not A's.
  ASSERT_EQ(roots.body.size(), 1u);
  EXPECT_EQ(roots.body[0]["id"], r);
  EXPECT_EQ(roots.body[0]["total_docs"], 0);
  Reply children = Api("GET", "/workspaces/" + r + "/children", ta_);
  ASSERT_EQ(children.body.size(), 1u);
  EXPECT_EQ(children.body[0]["id"], c);
  Reply path = Api("GET", "/workspaces/" + g + "/path", ta_);
  // The path runs from the root down to the workspace itself. Comparing whole values also fixes
  // the order and rules out extra fields.
  json expected = json::array({json{{"id", r}, {"name", "r"}}, json{{"id", c}, {"name", "c"}},
                               json{{"id", g}, {"name", "g"}}});
  EXPECT_EQ(path.body, expected);
  // The workspace c has g below it and nothing else, so its count is 1.
  EXPECT_EQ(Api("GET", "/workspaces/" + c + "/child-count", ta_).body, (json{{"count", 1}}));
}

TEST_F(RoutesTest, StartProcessingAnswersTheProcessingStatusOnce) {
  std::string ws = Ws("w", a_);
  std::string other = Ws("other", a_);
  std::string doc = Doc(ws, a_);
  std::string elsewhere = Doc(other, a_);
  std::string start = "/workspaces/" + ws + "/documents/" + doc + "/start-processing";
  Reply first = Api("POST", start, ta_);
  ASSERT_EQ(first.status, 200) << first.raw;
  const json& ps = first.body["processing_status"];
  // The id is generated, so only its "task_" prefix can be checked.
  EXPECT_EQ(ps["id"].get<std::string>().rfind("task_", 0), 0u);
  EXPECT_EQ(ps["document_id"], doc);
  EXPECT_EQ(ps["status"], "pending");
  // The reply says "pending" because the work has not begun, while the document already says
  // "processing"; that is what turns a second start away.
  EXPECT_EQ(Status(doc), "processing");

  // These run after the successful start. The first row repeats it and gets 400. Account B posts
  // to the same address but gets 404, so access is settled before the document's state is looked
  // at.
  struct Case {
    std::string target, token;
    int status;
    std::string message;
  } cases[] = {
      {start, ta_, 400, "Document is already being processed."},
      {"/workspaces/" + ws + "/documents/" + elsewhere + "/start-processing", ta_, 404,
       "Document not found in this workspace."},
      {"/workspaces/" + ws + "/documents/nosuchdocument/start-processing", ta_, 404,
       "Document not found."},
      {start, tb_, 404, "Workspace not found."},
  };
  for (const Case& c : cases) {
    Reply r = Api("POST", c.target, c.token);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.raw;
    EXPECT_EQ(r.body.value("message", ""), c.message);
  }
  // The first document is already "processing" and would be refused for that reason, so a fresh
  // one is needed to reach the task creator. The reply carries a general message, not the fake's
  // "task store is down".
  tasks_->fail = true;
  std::string fresh = Doc(ws, a_);
  Reply failed =
      Api("POST", "/workspaces/" + ws + "/documents/" + fresh + "/start-processing", ta_);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body.value("message", ""), "Failed to start document processing.");
}

TEST_F(RoutesTest, StatusAndCancelAnswerForTheDocumentOfTheWorkspace) {
  std::string ws = Ws("w", a_);
  std::string other = Ws("other", a_);
  std::string doc = Doc(ws, a_);
  std::string elsewhere = Doc(other, a_);
  // A document of the other account, used below to show that it reads as missing even under A's
  // own workspace.
  std::string theirs = Doc(Ws("theirs", b_), b_);
  std::string prefix = "/workspaces/" + ws + "/documents/" + doc;
  Reply started = Api("POST", prefix + "/start-processing", ta_);
  ASSERT_EQ(started.status, 200) << started.raw;
  std::string id = started.body["processing_status"]["id"];
  // The fake creator stores no record, so the test adds the task the pipeline would keep. The
  // stage in the status reply comes from it.
  std::string task = Task(doc, a_, "content_extraction", "pending");

  // The address uses the id that start-processing returned, which is not the id of the record
  // added above.
  Reply status = Api("GET", prefix + "/processing/" + id, ta_);
  ASSERT_EQ(status.status, 200) << status.raw;
  const json& ps = status.body["processing_status"];
  EXPECT_EQ(ps["status"], "pending");
  EXPECT_EQ(ps["stage"], "content_extraction");
  EXPECT_EQ(ps["document_id"], doc);
  // Fields that do not apply yet are left out, not sent as null or as an empty string.
  EXPECT_FALSE(ps.contains("completed_at")) << ps.dump();
  EXPECT_FALSE(ps.contains("error")) << ps.dump();

  Reply cancel = Api("POST", prefix + "/cancel-processing/" + id, ta_);
  ASSERT_EQ(cancel.status, 200) << cancel.raw;
  // A cancelled run ends as "failed", with a completion time, and the document's row takes the
  // same status.
  EXPECT_EQ(cancel.body["processing_status"]["status"], "failed");
  EXPECT_NE(cancel.body["processing_status"].value("completed_at", ""), "");
  EXPECT_EQ(Status(doc), "failed");

  // The first row depends on the cancel above: the run has ended, so a second cancel is a 400. The
  // rows for other documents use the id of an existing task, so it is the document that makes them
  // fail. Account B is stopped earlier still, at the workspace.
  struct Case {
    std::string method, target, token;
    int status;
    std::string message;
  } cases[] = {
      {"POST", prefix + "/cancel-processing/" + id, ta_, 400,
       "Processing of this document has already ended, so there is nothing to cancel."},
      {"GET", prefix + "/processing/nosuchprocessing", ta_, 404,
       "Processing not found for this document."},
      {"GET", "/workspaces/" + ws + "/documents/" + elsewhere + "/processing/" + task, ta_, 404,
       "Document not found in this workspace."},
      {"POST", "/workspaces/" + ws + "/documents/" + elsewhere + "/cancel-processing/" + task, ta_,
       404, "Document not found in this workspace."},
      {"GET", "/workspaces/" + ws + "/documents/nosuchdocument/processing/" + task, ta_, 404,
       "Document not found."},
      // Another account's document reads as a missing one, not as one of another workspace.
      {"GET", "/workspaces/" + ws + "/documents/" + theirs + "/processing/" + task, ta_, 404,
       "Document not found."},
      {"POST", "/workspaces/" + ws + "/documents/" + theirs + "/cancel-processing/" + task, ta_,
       404, "Document not found."},
      {"GET", prefix + "/processing/" + id, tb_, 404, "Workspace not found."},
  };
  for (const Case& c : cases) {
    Reply r = Api(c.method, c.target, c.token);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.raw;
    EXPECT_EQ(r.body.value("message", ""), c.message) << c.target;
  }
}

TEST_F(RoutesTest, ReprocessRunsInTheBackgroundAndItsStatusIsReadable) {
  std::string ws = Ws("w", a_);
  std::string doc = Doc(ws, a_, "processed");
  std::string status_path = "/workspaces/" + ws + "/documents/reprocess/status";
  Reply none = Api("GET", status_path, ta_);
  EXPECT_EQ(none.status, 200);
  // With no reprocessing yet the answer is 200 and a JSON null, not a 404. A body that failed to
  // parse would be a discarded value, not null, and would fail here.
  EXPECT_TRUE(none.body.is_null()) << none.raw;
  // Valid JSON, but an array where an object is expected.
  EXPECT_EQ(Api("POST", "/workspaces/" + ws + "/documents/reprocess", ta_, "[1]").status, 400);

  Reply started =
      Api("POST", "/workspaces/" + ws + "/documents/reprocess", ta_, R"({"recreate_index":true})");
  ASSERT_EQ(started.status, 200) << started.raw;
  EXPECT_EQ(started.body["message"],
            "Reprocessing started. This may take a while depending on the number of documents.");
  // The reply goes out before the background job has counted the documents, so the count is still
  // 0 and queued_count is left out.
  EXPECT_EQ(started.body["documents_count"], 0);
  EXPECT_FALSE(started.body.contains("queued_count"));
  json status;
  // Polls until the job has queued its one document. The object check comes first because value()
  // throws when the status is still null.
  EXPECT_TRUE(tallowfen::testing::WaitFor([&] {
    status = Api("GET", status_path, ta_).body;
    return status.is_object() && status.value("queued_count", 0) == 1;
  }));
  // Queued is not finished: the fake creator processes nothing, so the operation stays open until
  // the document's status changes.
  EXPECT_EQ(status["status"], "in_progress") << status.dump();
  EXPECT_EQ(status["documents_count"], 1);
  // Asking to recreate the index led to a single vector deletion for the one document.
  EXPECT_EQ(vectors_->Deletes().size(), 1u);

  // Stands in for the pipeline finishing the document. RunCycle then makes the tracker check at
  // once, through the callback into the service, so the test need not wait for a timer.
  SetStatus(doc, "processed");
  tracker_->RunCycle(ctx_);
  status = Api("GET", status_path, ta_).body;
  EXPECT_EQ(status["status"], "completed");
  EXPECT_TRUE(status.contains("completed_at"));
}

TEST_F(RoutesTest, DownloadRedirectsToTheStoredFileWithAFileToken) {
  std::string ws = Ws("w", a_);
  std::string other = Ws("other", a_);
  // Saved here and not with UploadedDoc because the redirect needs file_data, the stored name. It
  // differs from the original name, so the test can tell which of them is used.
  std::string file = t_.Put("vq_document_files", {{"workspace_id", ws},
                                                  {"account", a_},
                                                  {"original_filename", "notes.txt"},
                                                  {"binary_checksum", std::string(64, 'c')},
                                                  {"file_data", "notes_abc123.txt"}})
                         .Id();
  auto doc =
      t_.store().FindFirstRecordByFilter("vq_documents", "document_file_id = {:f}", {{"f", file}});
  ASSERT_TRUE(doc);
  std::string base = "/workspaces/" + ws + "/documents/" + doc->Id() + "/download";

  Reply r = Api("GET", base, ta_);
  ASSERT_EQ(r.status, 302) << r.raw;
  std::string prefix = "/api/files/vq_document_files/" + file + "/notes_abc123.txt?token=";
  ASSERT_EQ(r.location.rfind(prefix, 0), 0u) << r.location;
  // Everything after "token=" is the token, as the plain request adds no further parameter.
  std::string token = r.location.substr(prefix.size());
  // The token has to be valid as a file token, not as the caller's sign-in token.
  EXPECT_TRUE(
      t_.app().Tokens().FindRecordByToken(t_.store(), token, framework::auth::TokenType::kFile));
  // Tokens of the two replies may differ in text but are taken to have the same length, so cutting
  // at the length of the first address leaves just what was added.
  EXPECT_EQ(Api("GET", base + "?download=1", ta_).location.substr(r.location.size()),
            "&download=1");
  // The value has to be exactly "1"; "true" is ignored and the redirect stays plain.
  EXPECT_EQ(Api("GET", base + "?download=true", ta_).location.find("download"), std::string::npos);

  // Saved without a file id, so there is nothing to redirect to.
  std::string text_doc = Doc(ws, a_);
  // For account B an existing document and an unknown one give the same text, and it speaks of the
  // document, not of the workspace as the other routes do.
  struct Case {
    std::string target, token;
    int status;
    std::string message;
  } cases[] = {
      {"/workspaces/" + ws + "/documents/" + text_doc + "/download", ta_, 404,
       "Document has no original file."},
      {"/workspaces/" + other + "/documents/" + doc->Id() + "/download", ta_, 404,
       "Document not found in this workspace."},
      // Another account's document reads as one that does not exist.
      {base, tb_, 404, "Document not found."},
      {"/workspaces/" + ws + "/documents/nosuchdocument0/download", tb_, 404,
       "Document not found."},
      {base, "", 401, ""},
  };
  for (const Case& c : cases) {
    Reply e = Api("GET", c.target, c.token);
    EXPECT_EQ(e.status, c.status) << c.target << " " << e.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(e.body.value("message", ""), c.message);
    }
    // A refusal must not carry a redirect, since the address would hold the file's name and a
    // token.
    EXPECT_TRUE(e.location.empty());
  }
}

}  // namespace
}  // namespace tallowfen::workspace
