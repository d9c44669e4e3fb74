// The workspace routes of the real binary: a three-level tree in one account beside a second
// account, the start of processing after an upload, the download link of the uploaded file, and
// the reprocess of a workspace with its status.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "e2e/harness.h"
#include "fakes/ollama_fake.h"

namespace tallowfen::e2e {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kApi = "/api/tallowfen/v1";
constexpr std::string_view kPassword = "password123";

class WorkspacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
    ASSERT_TRUE(convert_.ok());
    ollama_.SetEmbeddingWidth(768);
    ServerOptions o;
    o.config.importer_url = convert_.url();
    o.config.llm_url = ollama_.url();
    // Short waits of the pipeline (the indented keys continue the importer section), one task
    // of a stage at a time (a document waits for the one before it).
    o.config.extra_yaml = R"(  conversion_poll_interval_ms: 200
  chunking_poll_interval_ms: 200
pipeline:
  polling_interval_ms: 500
  max_concurrent_tasks: 1
)";
    server_ = std::make_unique<Server>(std::move(o));
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    a_ = InitializeFirstUser(*server_, "ada@example.com", std::string(kPassword));
    ASSERT_FALSE(a_.token.empty()) << a_.record.dump();
    account_a_ = a_.record.value("account", "");
    // The administrator makes a second account with a member of its own.
    Session admin = SignIn(*server_, "_superusers", "ada@example.com", std::string(kPassword));
    ASSERT_FALSE(admin.token.empty()) << admin.record.dump();
    b_ = AddUserInNewAccount(*server_, admin, "bob@example.com", std::string(kPassword), "B");
    ASSERT_FALSE(b_.token.empty()) << b_.record.dump();
    account_b_ = b_.record.value("account", "");
    ASSERT_FALSE(account_b_.empty()) << b_.record.dump();
  }

  std::string Records(std::string_view collection, std::string_view id = "") const {
    std::string path = fmt::format("/api/collections/{}/records", collection);
    if (!id.empty()) path += fmt::format("/{}", id);
    return server_->Url(path);
  }
  std::string Api(std::string_view path) const {
    return server_->Url(std::string(kApi) + std::string(path));
  }
  std::string Workspace(const Session& who, const std::string& account, const std::string& name,
                        const std::string& parent = "") {
    json body = {{"name", name}, {"account", account}};
    if (!parent.empty()) body["parent"] = parent;
    HttpReply r = HttpJson("POST", Records("vq_workspaces"), body, who.Auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("id", "");
  }
  // Uploads a file into the workspace; returns the id of the document its record made.
  std::string Upload(const std::string& ws, const std::string& name, const std::string& bytes) {
    UploadedDocument up = UploadDocumentFile(*server_, a_,
                                             {.workspace_id = ws,
                                              .account = account_a_,
                                              .filename = name,
                                              .bytes = bytes,
                                              .checksum = fmt::format("{:064}", ++uploads_)});
    EXPECT_EQ(up.file.status, 200) << up.file.body;
    EXPECT_EQ(up.Count(), 1) << up.documents.dump();
    return up.DocumentId();
  }
  json Document(const std::string& id) {
    return Http("GET", Records("vq_documents", id), a_.Auth()).Json();
  }
  // Polls `probe` until it holds or `timeout` passes.
  template <class F>
  bool WaitFor(F probe, std::chrono::seconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (probe()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return probe();
  }

  // The processing status route's answer for the id the start answered.
  json ProcessingStatus(const std::string& ws, const std::string& doc, const std::string& id) {
    HttpReply r = Http("GET", Api("/workspaces/" + ws + "/documents/" + doc + "/processing/" + id),
                       a_.Auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json()["processing_status"];
  }
  // Starts processing; the processing id.
  std::string Start(const std::string& ws, const std::string& doc) {
    HttpReply r = Http("POST", Api("/workspaces/" + ws + "/documents/" + doc + "/start-processing"),
                       a_.Auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json()["processing_status"].value("id", "");
  }

  Standin convert_;
  fakes::OllamaFake ollama_;
  std::unique_ptr<Server> server_;
  Session a_, b_;
  std::string account_a_, account_b_;
  int uploads_ = 0;
};

TEST_F(WorkspacesTest, TreeRoutesInTwoAccounts) {
  std::string r = Workspace(a_, account_a_, "r");
  std::string c = Workspace(a_, account_a_, "c", r);
  std::string g = Workspace(a_, account_a_, "g", c);
  std::string theirs = Workspace(b_, account_b_, "theirs");
  Upload(r, "one.md", "# One\n\nfirst");
  Upload(r, "two.md", "# Two");
  Upload(c, "three.md", "third");

  HttpReply roots = Http("GET", Api("/workspaces/roots"), a_.Auth());
  ASSERT_EQ(roots.status, 200) << roots.body;
  ASSERT_EQ(roots.Json().size(), 1u) << roots.body;
  EXPECT_EQ(roots.Json()[0]["id"], r);
  EXPECT_EQ(roots.Json()[0]["total_docs"], 2);
  EXPECT_EQ(roots.Json()[0]["total_size"], 12 + 5);
  HttpReply their_roots = Http("GET", Api("/workspaces/roots"), b_.Auth());
  ASSERT_EQ(their_roots.Json().size(), 1u) << their_roots.body;
  EXPECT_EQ(their_roots.Json()[0]["id"], theirs);

  HttpReply children = Http("GET", Api("/workspaces/" + r + "/children"), a_.Auth());
  ASSERT_EQ(children.Json().size(), 1u) << children.body;
  EXPECT_EQ(children.Json()[0]["id"], c);
  EXPECT_EQ(children.Json()[0]["total_docs"], 1);

  HttpReply path = Http("GET", Api("/workspaces/" + g + "/path"), a_.Auth());
  ASSERT_EQ(path.status, 200) << path.body;
  json expected = json::array({json{{"id", r}, {"name", "r"}}, json{{"id", c}, {"name", "c"}},
                               json{{"id", g}, {"name", "g"}}});
  EXPECT_EQ(path.Json(), expected);
  EXPECT_EQ(Http("GET", Api("/workspaces/" + c + "/child-count"), a_.Auth()).Json(),
            (json{{"count", 1}}));

  HttpReply summary = Http("GET", Api("/workspaces/" + r + "/summary"), a_.Auth());
  ASSERT_EQ(summary.status, 200) << summary.body;
  EXPECT_EQ(summary.Json()["workspace"]["name"], "r");
  EXPECT_EQ(summary.Json()["workspace"]["total_docs"], 2);
  EXPECT_EQ(summary.Json()["stats"], (json{{"DocCount", 2}, {"TotalSize", 17}}));

  // The other account's token gets no data (every route is checked in
  // EveryRouteAnswersAnotherAccountsWorkspaceAsAMissingOne).
  for (std::string_view route :
       {"/summary", "/children", "/path", "/child-count", "/documents/reprocess/status"}) {
    HttpReply denied = Http("GET", Api("/workspaces/" + r + std::string(route)), b_.Auth());
    EXPECT_EQ(denied.status, 404) << route << " " << denied.body;
    EXPECT_EQ(denied.body.find(c), std::string::npos) << denied.body;
  }
  HttpReply bad = Http("GET", Api("/workspaces/" + r + "%252/summary"), a_.Auth());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Json().value("message", ""), "Invalid workspace ID encoding.");
}

// Every workspace route answers a workspace of another account exactly as one that does not
// exist, and a document of another account exactly as a missing one: the caller learns nothing
// of what exists elsewhere. A document of another workspace of the caller's own account is named
// as such.
TEST_F(WorkspacesTest, EveryRouteAnswersAnotherAccountsWorkspaceAsAMissingOne) {
  const std::string mine = Workspace(a_, account_a_, "mine");
  const std::string other_of_mine = Workspace(a_, account_a_, "other of mine");
  const std::string doc = Upload(mine, "mine.md", "# Mine\n\nmy text");
  const std::string elsewhere = Upload(other_of_mine, "elsewhere.md", "# Elsewhere");
  const std::string theirs = Workspace(b_, account_b_, "theirs");
  HttpReply their_doc = HttpJson("POST", Records("vq_documents"),
                                 {{"workspace_id", theirs},
                                  {"account", account_b_},
                                  {"name", "theirs.md"},
                                  {"title", "Theirs"},
                                  {"path", "theirs.md"},
                                  {"status", "pending"},
                                  {"text_content", "their text"}},
                                 b_.Auth());
  ASSERT_EQ(their_doc.status, 200) << their_doc.body;
  const std::string foreign_doc = their_doc.Json().value("id", "");
  const std::string processing = "task_0123456789abcdef";

  struct Route {
    std::string method;
    std::string path;  // {ws} and {doc} are filled in
  };
  const Route routes[] = {
      {"GET", "/workspaces/{ws}/summary"},
      {"POST", "/workspaces/{ws}/documents/{doc}/start-processing"},
      {"POST", "/workspaces/{ws}/documents/{doc}/cancel-processing/" + processing},
      {"GET", "/workspaces/{ws}/documents/{doc}/processing/" + processing},
      {"GET", "/workspaces/{ws}/children"},
      {"GET", "/workspaces/{ws}/path"},
      {"GET", "/workspaces/{ws}/child-count"},
      {"POST", "/workspaces/{ws}/documents/reprocess"},
      {"GET", "/workspaces/{ws}/documents/reprocess/status"},
  };
  auto call = [&](const Route& route, const std::string& ws, const std::string& document,
                  const Session& who) {
    std::string path = route.path;
    path.replace(path.find("{ws}"), 4, ws);
    if (size_t at = path.find("{doc}"); at != std::string::npos) path.replace(at, 5, document);
    return Http(route.method, Api(path), who.Auth());
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.method + " " + route.path);
    HttpReply foreign = call(route, mine, doc, b_);
    HttpReply missing = call(route, "no_such_workspace", doc, a_);
    EXPECT_EQ(foreign.status, 404) << foreign.body;
    EXPECT_EQ(foreign.Json().value("message", ""), "Workspace not found.") << foreign.body;
    EXPECT_EQ(foreign.body, missing.body);
    if (route.path.find("{doc}") == std::string::npos) continue;
    // The caller's own workspace with another account's document, and with a document of
    // another of the caller's workspaces.
    HttpReply their = call(route, mine, foreign_doc, a_);
    EXPECT_EQ(their.status, 404) << their.body;
    EXPECT_EQ(their.Json().value("message", ""), "Document not found.") << their.body;
    HttpReply other = call(route, mine, elsewhere, a_);
    EXPECT_EQ(other.status, 404) << other.body;
    EXPECT_EQ(other.Json().value("message", ""), "Document not found in this workspace.")
        << other.body;
  }
  // The download route checks the document: another account's reads as a missing one.
  HttpReply foreign = Http(
      "GET", Api("/workspaces/" + mine + "/documents/" + foreign_doc + "/download"), a_.Auth());
  HttpReply missing =
      Http("GET", Api("/workspaces/" + mine + "/documents/no_such_doc/download"), a_.Auth());
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  EXPECT_EQ(foreign.body, missing.body);
}

TEST_F(WorkspacesTest, StartProcessingAndDownloadTheUploadedFile) {
  std::string ws = Workspace(a_, account_a_, "papers");
  const std::string bytes = "# Notes\n\nThe heron waits by the tallow fen.\n";
  std::string doc = Upload(ws, "notes.md", bytes);
  std::string prefix = "/workspaces/" + ws + "/documents/" + doc;

  HttpReply start = Http("POST", Api(prefix + "/start-processing"), a_.Auth());
  ASSERT_EQ(start.status, 200) << start.body;
  json status = start.Json()["processing_status"];
  EXPECT_EQ(status["id"].get<std::string>().rfind("task_", 0), 0u) << status.dump();
  EXPECT_EQ(status["document_id"], doc);
  json tasks = Http("GET",
                    Records("vq_document_processing_tasks") +
                        "?filter=" + UrlEncode("document_id = '" + doc + "'"),
                    a_.Auth())
                   .Json();
  ASSERT_GE(tasks.value("totalItems", 0), 1) << tasks.dump();
  EXPECT_EQ(tasks["items"][0]["stage"], "content_extraction");
  std::string after_start = Document(doc).value("status", "");
  EXPECT_NE(after_start, "pending");
  HttpReply again = Http("POST", Api(prefix + "/start-processing"), a_.Auth());
  if (after_start == "processing") {
    EXPECT_EQ(again.status, 400) << again.body;
    EXPECT_EQ(again.Json().value("message", ""), "Document is already being processed.");
  }
  EXPECT_EQ(Http("POST", Api(prefix + "/start-processing"), b_.Auth()).status, 404);

  // The download link carries a file token and serves the uploaded bytes.
  HttpReply link = Http("GET", Api(prefix + "/download"), a_.Auth());
  ASSERT_EQ(link.status, 302) << link.body;
  std::string location = link.Header("location");
  ASSERT_NE(location.find("?token="), std::string::npos) << location;
  HttpReply file = Http("GET", server_->Url(location));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, bytes);
  std::string attachment =
      Http("GET", Api(prefix + "/download?download=1"), a_.Auth()).Header("location");
  EXPECT_EQ(attachment.substr(0, attachment.find('?')), location.substr(0, location.find('?')));
  ASSERT_TRUE(attachment.ends_with("&download=1")) << attachment;
  HttpReply as_attachment = Http("GET", server_->Url(attachment));
  EXPECT_EQ(as_attachment.body, bytes);
  EXPECT_EQ(as_attachment.Header("content-disposition").rfind("attachment", 0), 0u)
      << as_attachment.Header("content-disposition");
  // Another account's document reads as one that does not exist.
  HttpReply foreign = Http("GET", Api(prefix + "/download"), b_.Auth());
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  EXPECT_EQ(foreign.Json().value("message", ""), "Document not found.");

  // The pipeline takes it to the end.
  EXPECT_TRUE(WaitFor([&] { return Document(doc).value("status", "") == "processed"; },
                      std::chrono::seconds(240)))
      << Document(doc).dump();
}

// The status route follows a document from waiting to processed; a document whose format the
// conversion service cannot read ends failed with its reason, which its owner reads through the
// record API and cannot overwrite.
TEST_F(WorkspacesTest, TheStatusRouteFollowsADocumentToProcessedAndToFailedWithItsReason) {
  std::string ws = Workspace(a_, account_a_, "status");
  // The conversion of the first document takes a while, so the second waits its turn.
  convert_.SetPendingPolls(10);
  std::string first = Upload(ws, "first.md", "# First\n\nThe heron waits.\n");
  std::string doc = Upload(ws, "notes.md", "# Notes\n\nThe tallow fen at dawn.\n");
  std::string first_id = Start(ws, first);
  ASSERT_TRUE(
      WaitFor([&] { return ProcessingStatus(ws, first, first_id)["status"] == "processing"; },
              std::chrono::seconds(30)));
  std::string id = Start(ws, doc);
  json waiting = ProcessingStatus(ws, doc, id);
  EXPECT_EQ(waiting["status"], "pending") << waiting.dump();
  EXPECT_EQ(waiting["stage"], "content_extraction");
  EXPECT_EQ(waiting["progress"], 0);
  // The start answer's form: RFC 3339 times, and no completed_at or error until there is one.
  EXPECT_FALSE(waiting.contains("completed_at")) << waiting.dump();
  EXPECT_FALSE(waiting.contains("error")) << waiting.dump();
  EXPECT_TRUE(waiting["started_at"].get<std::string>().ends_with("Z")) << waiting.dump();
  EXPECT_EQ(waiting["started_at"].get<std::string>().find(' '), std::string::npos)
      << waiting.dump();
  convert_.SetPendingPolls(0);

  std::set<std::string> seen;
  json last;
  ASSERT_TRUE(WaitFor(
      [&] {
        last = ProcessingStatus(ws, doc, id);
        seen.insert(last.value("status", "") + "/" + last.value("stage", ""));
        return last["status"] == "processed";
      },
      std::chrono::seconds(240)))
      << last.dump();
  EXPECT_EQ(last["stage"], "embedding_generation");
  EXPECT_EQ(last["progress"], 100);
  EXPECT_NE(last.value("completed_at", ""), "") << last.dump();
  EXPECT_FALSE(last.contains("error")) << last.dump();
  EXPECT_TRUE(seen.contains("processing/embedding_generation") ||
              seen.contains("processing/chunking") ||
              seen.contains("processing/content_extraction"))
      << json(seen).dump();
  json record = Document(doc);
  EXPECT_EQ(record.value("processing_error", "?"), "");
  EXPECT_EQ(record.value("processing_error_kind", "?"), "");
  // An ended processing cannot be cancelled.
  HttpReply ended =
      Http("POST", Api("/workspaces/" + ws + "/documents/" + doc + "/cancel-processing/" + id),
           a_.Auth());
  EXPECT_EQ(ended.status, 400) << ended.body;
  EXPECT_EQ(ended.Json().value("message", ""),
            "Processing of this document has already ended, so there is nothing to cancel.");

  // A format the conversion service cannot read (binary content under an unknown name).
  std::string odd = Upload(ws, "drawing.xyz", std::string("\x00\x01\x02\x03\xfe\xff drawing", 14));
  std::string odd_id = Start(ws, odd);
  ASSERT_TRUE(WaitFor([&] { return ProcessingStatus(ws, odd, odd_id)["status"] == "failed"; },
                      std::chrono::seconds(120)))
      << ProcessingStatus(ws, odd, odd_id).dump();
  json failed = ProcessingStatus(ws, odd, odd_id);
  EXPECT_EQ(failed["stage"], "content_extraction");
  EXPECT_EQ(failed["message"], "Processing failed");
  std::string reason = failed.value("error", "");
  EXPECT_NE(reason.find("\"drawing.xyz\" is in a format the document conversion service cannot "
                        "read (.xyz)"),
            std::string::npos)
      << reason;
  json odd_record = Document(odd);
  EXPECT_EQ(odd_record["status"], "failed");
  EXPECT_EQ(odd_record["processing_error_kind"], "unsupported_format");
  EXPECT_EQ(odd_record["processing_error"], reason);
  // The reason and the status are the server's: a client's write of them is ignored, and
  // another account cannot read them.
  HttpReply patched = HttpJson("PATCH", Records("vq_documents", odd),
                               {{"name", "drawing (old).xyz"},
                                {"status", "processed"},
                                {"processing_error", "all fine"},
                                {"processing_error_kind", "internal"}},
                               a_.Auth());
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(Document(odd)["status"], "failed");
  EXPECT_EQ(Document(odd)["processing_error"], reason);
  EXPECT_EQ(Document(odd)["processing_error_kind"], "unsupported_format");
  for (const char* status : {"failed", "pending", "processing"}) {
    HttpReply marked =
        HttpJson("PATCH", Records("vq_documents", doc), {{"status", status}}, a_.Auth());
    ASSERT_EQ(marked.status, 200) << marked.body;
    EXPECT_EQ(Document(doc)["status"], "processed") << status;
  }
  EXPECT_EQ(Document(odd)["name"], "drawing (old).xyz");
  EXPECT_EQ(Http("GET", Records("vq_documents", odd), b_.Auth()).status, 404);
}

// A cancel stops a processing whose stage is running: the document ends failed with the reason
// "cancelled" and stays so once the stage's work has stopped.
TEST_F(WorkspacesTest, CancelStopsARunningProcessing) {
  std::string ws = Workspace(a_, account_a_, "cancel");
  convert_.SetPendingPolls(100000);  // the conversion never finishes by itself
  std::string doc = Upload(ws, "long.md", "# Long\n\nA long conversion.\n");
  std::string id = Start(ws, doc);
  ASSERT_TRUE(WaitFor([&] { return ProcessingStatus(ws, doc, id)["status"] == "processing"; },
                      std::chrono::seconds(30)))
      << ProcessingStatus(ws, doc, id).dump();
  HttpReply cancel =
      Http("POST", Api("/workspaces/" + ws + "/documents/" + doc + "/cancel-processing/" + id),
           a_.Auth());
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  json after = cancel.Json()["processing_status"];
  EXPECT_EQ(after["status"], "failed");
  EXPECT_EQ(after["message"], "Processing cancelled");
  EXPECT_EQ(after["stage"], "content_extraction");
  EXPECT_NE(after.value("completed_at", ""), "") << after.dump();
  EXPECT_EQ(Document(doc)["processing_error_kind"], "cancelled");
  // The stage's work stops: the stand-in is polled no more for it.
  EXPECT_TRUE(WaitFor(
      [&] {
        return FindLogEntry(server_->Stderr(), {{"message", "Task cancelled while its stage ran"}})
            .has_value();
      },
      std::chrono::seconds(30)))
      << server_->Stderr();
  size_t polls = convert_.CountRequests("/v1/status/poll/");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(convert_.CountRequests("/v1/status/poll/"), polls);
  EXPECT_EQ(Document(doc)["status"], "failed");
  EXPECT_EQ(ProcessingStatus(ws, doc, id)["status"], "failed");
  convert_.SetPendingPolls(0);

  // Processing again clears the reason and runs to the end.
  std::string again = Start(ws, doc);
  EXPECT_EQ(Document(doc).value("processing_error", "?"), "");
  EXPECT_TRUE(WaitFor([&] { return ProcessingStatus(ws, doc, again)["status"] == "processed"; },
                      std::chrono::seconds(240)));
}

// The data model does not delete a document with its uploaded file: the document stays, detached
// from the deleted file, its text kept, and no longer offers a download of it.
TEST_F(WorkspacesTest, DeletingTheUploadedFileDetachesItsDocument) {
  std::string ws = Workspace(a_, account_a_, "detach");
  std::string doc = Upload(ws, "kept.md", "# Kept\n\nThe text stays.\n");
  std::string id = Start(ws, doc);
  ASSERT_TRUE(WaitFor([&] { return ProcessingStatus(ws, doc, id)["status"] == "processed"; },
                      std::chrono::seconds(240)));
  std::string file = Document(doc).value("document_file_id", "");
  ASSERT_FALSE(file.empty());
  std::string prefix = "/workspaces/" + ws + "/documents/" + doc;
  ASSERT_EQ(Http("GET", Api(prefix + "/download"), a_.Auth()).status, 302);

  HttpReply deleted = Http("DELETE", Records("vq_document_files", file), a_.Auth());
  ASSERT_EQ(deleted.status, 204) << deleted.body;
  json record = Document(doc);
  EXPECT_EQ(record.value("document_file_id", "?"), "") << record.dump();
  EXPECT_NE(record.value("text_content", "").find("The text stays."), std::string::npos);
  HttpReply download = Http("GET", Api(prefix + "/download"), a_.Auth());
  EXPECT_EQ(download.status, 404) << download.body;
  EXPECT_EQ(download.Json().value("message", ""), "Document has no original file.");
}

TEST_F(WorkspacesTest, ReprocessReachesCompletedAndASecondOneIsRefusedMeanwhile) {
  std::string ws = Workspace(a_, account_a_, "again");
  std::string doc = Upload(ws, "again.md", "# Again\n\nonce more");
  std::string route = "/workspaces/" + ws + "/documents/reprocess";
  EXPECT_TRUE(Http("GET", Api(route + "/status"), a_.Auth()).Json().is_null());

  HttpReply first = HttpJson("POST", Api(route), {{"recreate_index", true}}, a_.Auth());
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Json()["documents_count"], 0);
  ASSERT_TRUE(
      WaitFor([&] { return Http("GET", Api(route + "/status"), a_.Auth()).Json().is_object(); },
              std::chrono::seconds(10)));
  HttpReply second = HttpJson("POST", Api(route), json::object(), a_.Auth());
  EXPECT_EQ(second.status, 200);
  EXPECT_TRUE(WaitFor(
      [&] {
        return FindLogEntry(server_->Stderr(), {{"message", "Failed to reprocess documents"},
                                                {"error", "reprocess already in progress"}})
            .has_value();
      },
      std::chrono::seconds(10)))
      << "the second reprocess was not refused";

  json status;
  EXPECT_TRUE(WaitFor(
      [&] {
        status = Http("GET", Api(route + "/status"), a_.Auth()).Json();
        return status.value("status", "") == "completed";
      },
      std::chrono::seconds(300)))
      << status.dump() << " " << Document(doc).dump();
  EXPECT_EQ(status["documents_count"], 1);
  EXPECT_TRUE(status.contains("completed_at"));
}

// The embedding model server does not answer: the document fails at the embedding stage with a
// reason that names the server's address and where to set it.
TEST(WorkspacesModelDownTest, AnUnreachableModelServerFailsTheDocumentNamingItsAddress) {
  if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
  Standin convert;
  ASSERT_TRUE(convert.ok());
  // Nothing listens on port 1 (a freed port of a fake could be taken by another test's server).
  const std::string dead = "http://127.0.0.1:1";
  ServerOptions o;
  o.config.importer_url = convert.url();
  o.config.llm_url = dead;
  o.config.extra_yaml = R"(  conversion_poll_interval_ms: 200
  chunking_poll_interval_ms: 200
pipeline:
  polling_interval_ms: 500
)";
  Server server(std::move(o));
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Session a = InitializeFirstUser(server, "ada@example.com", std::string(kPassword));
  ASSERT_FALSE(a.token.empty()) << a.record.dump();
  std::string account = a.record.value("account", "");
  auto records = [&](std::string_view collection, std::string_view id = "") {
    std::string path = fmt::format("/api/collections/{}/records", collection);
    if (!id.empty()) path += fmt::format("/{}", id);
    return server.Url(path);
  };
  HttpReply ws =
      HttpJson("POST", records("vq_workspaces"), {{"name", "w"}, {"account", account}}, a.Auth());
  ASSERT_EQ(ws.status, 200) << ws.body;
  std::string ws_id = ws.Json().value("id", "");
  HttpReply doc = HttpJson("POST", records("vq_documents"),
                           {{"workspace_id", ws_id},
                            {"account", account},
                            {"name", "notes"},
                            {"path", "notes.md"},
                            {"status", "pending"},
                            {"text_content", "# Notes\n\nSome text to embed.\n"}},
                           a.Auth());
  ASSERT_EQ(doc.status, 200) << doc.body;
  std::string doc_id = doc.Json().value("id", "");
  std::string route = std::string(kApi) + "/workspaces/" + ws_id + "/documents/" + doc_id;
  HttpReply start = Http("POST", server.Url(route + "/start-processing"), a.Auth());
  ASSERT_EQ(start.status, 200) << start.body;
  std::string id = start.Json()["processing_status"].value("id", "");
  json status;
  auto deadline = Clock::now() + std::chrono::seconds(240);
  while (Clock::now() < deadline) {
    status =
        Http("GET", server.Url(route + "/processing/" + id), a.Auth()).Json()["processing_status"];
    if (status.value("status", "") == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_EQ(status.value("status", ""), "failed") << status.dump();
  EXPECT_EQ(status["stage"], "embedding_generation");
  EXPECT_EQ(status["error"], "The embedding model server at " + dead +
                                 " does not answer. Check that it is running and that its "
                                 "address is right under Settings → Model providers, then "
                                 "process the document again.");
  json record = Http("GET", records("vq_documents", doc_id), a.Auth()).Json();
  EXPECT_EQ(record["processing_error_kind"], "model_unreachable");
}

}  // namespace
}  // namespace tallowfen::e2e
