// The workspace routes of the real binary: a three-level tree in one account beside a second
// account, the start of processing after an upload, the download link of the uploaded file, and
// the reprocess of a workspace with its status.
#include <gtest/gtest.h>

#include <chrono>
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
    // Short waits of the pipeline (the indented keys continue the importer section).
    o.config.extra_yaml = R"(  conversion_poll_interval_ms: 200
  chunking_poll_interval_ms: 200
pipeline:
  polling_interval_ms: 500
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
    MultipartForm form;
    form.AddField("workspace_id", ws);
    form.AddField("account", account_a_);
    form.AddField("original_filename", name);
    form.AddField("size", std::to_string(bytes.size()));
    form.AddField("binary_checksum", fmt::format("{:064}", ++uploads_));
    form.AddFile("file_data", name, "text/markdown", bytes);
    auto headers = a_.Auth();
    headers.emplace_back("Content-Type", form.ContentType());
    HttpReply up = Http("POST", Records("vq_document_files"), headers, form.Body());
    EXPECT_EQ(up.status, 200) << up.body;
    std::string file_id = up.Json().value("id", "");
    json docs = Http("GET",
                     Records("vq_documents") +
                         "?filter=" + UrlEncode("document_file_id = '" + file_id + "'"),
                     a_.Auth())
                    .Json();
    EXPECT_EQ(docs.value("totalItems", 0), 1) << docs.dump();
    return docs["items"][0].value("id", "");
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

  // The other account's token gets the access check's answer and no data.
  for (std::string_view route :
       {"/summary", "/children", "/path", "/child-count", "/documents/reprocess/status"}) {
    HttpReply denied = Http("GET", Api("/workspaces/" + r + std::string(route)), b_.Auth());
    EXPECT_EQ(denied.status, 400) << route << " " << denied.body;
    EXPECT_EQ(denied.body.find(c), std::string::npos) << denied.body;
  }
  HttpReply bad = Http("GET", Api("/workspaces/" + r + "%252/summary"), a_.Auth());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Json().value("message", ""), "Invalid workspace ID encoding.");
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
  EXPECT_EQ(Http("POST", Api(prefix + "/start-processing"), b_.Auth()).status, 400);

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

}  // namespace
}  // namespace tallowfen::e2e
