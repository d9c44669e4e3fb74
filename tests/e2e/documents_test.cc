// Documents and workspaces through the record API of the real binary: an upload becomes a
// pending document with its provenance and file dates, text edits keep the line count, and
// workspace paths follow creates and moves while cycles are refused.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "e2e/harness.h"

namespace tallowfen::e2e {
namespace {

using nlohmann::json;

// Each test gets a fresh fixture, so a fresh server process and a fresh first account: records
// made in one test are never seen by another, and names such as notes.txt can repeat. The helpers
// send every request as that one user. Create and Patch hand back the raw reply for the caller to
// judge, while Get, List and Workspace already expect a 200.
class DocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and googletest then leaves out the test body, so server_ may
    // stay null without being used. A failed ASSERT below has the same effect.
    if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
    ASSERT_TRUE(convert_.ok());
    server_ = std::make_unique<Server>(ServerOptions{.config = {.importer_url = convert_.url()}});
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    user_ = InitializeFirstUser(*server_, "ada@example.com", "password123");
    ASSERT_FALSE(user_.token.empty()) << user_.record.dump();
    account_ = user_.record.value("account", "");
    ASSERT_FALSE(account_.empty());
  }

  // Without an id this is the collection's address, for creates and lists; with one it is the
  // single record's, for reads, patches and deletes.
  std::string Records(std::string_view collection, std::string_view id = "") const {
    std::string path = fmt::format("/api/collections/{}/records", collection);
    if (!id.empty()) path += fmt::format("/{}", id);
    return server_->Url(path);
  }
  HttpReply Create(std::string_view collection, const json& body) {
    return HttpJson("POST", Records(collection), body, user_.Auth());
  }
  HttpReply Patch(std::string_view collection, const std::string& id, const json& body) {
    return HttpJson("PATCH", Records(collection, id), body, user_.Auth());
  }
  // The status check does not stop the test, so use this only for a record that should exist.
  // Where a 404 is the expected outcome, the tests call Http directly.
  json Get(std::string_view collection, const std::string& id) {
    HttpReply r = Http("GET", Records(collection, id), user_.Auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json();
  }
  std::vector<json> List(std::string_view collection, const std::string& filter) {
    // The filter holds spaces, quotes and equals signs, so it must be encoded to survive in the
    // query string. One page is read: more than 200 matches would be cut short.
    HttpReply r =
        Http("GET", Records(collection) + "?perPage=200&filter=" + UrlEncode(filter), user_.Auth());
    EXPECT_EQ(r.status, 200) << r.body;
    json items = r.Json().value("items", json::array());
    return {items.begin(), items.end()};
  }
  std::string Workspace(const json& extra) {
    json body = {{"name", "ws"}, {"account", account_}};
    // update overwrites keys already present, so {"name", "w1"} replaces the default "ws", while
    // "parent" or "path" is added beside it.
    body.update(extra);
    HttpReply r = Create("vq_workspaces", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("id", "");
  }
  // Reads the record afresh on each call, so a path that changed because an ancestor moved is seen
  // too.
  std::string Path(const std::string& ws) { return Get("vq_workspaces", ws).value("path", ""); }
  // The document's metadata rows, key to value.
  std::map<std::string, std::string> Metadata(const std::string& doc) {
    std::map<std::string, std::string> out;
    // Should a key occur in several rows, the last one listed wins.
    for (const json& row : List("vq_document_metadata", "document_id = '" + doc + "'"))
      out[row.value("key", "")] = row.value("value", "");
    return out;
  }

  // Declared before server_ and so destroyed after it: the server never outlives the converter it
  // was pointed at.
  Standin convert_;
  std::unique_ptr<Server> server_;
  Session user_;
  std::string account_;
};

TEST_F(DocumentsTest, UploadMakesAPendingDocumentWithProvenanceAndFileDates) {
  std::string ws = Workspace({{"name", "papers"}});
  MultipartForm form;
  form.AddField("workspace_id", ws);
  form.AddField("account", account_);
  form.AddField("original_filename", "notes.txt");
  // A filler of the right form, not computed from the file's bytes.
  form.AddField("binary_checksum", std::string(64, 'a'));
  form.AddField("file_created", "2024-03-05 14:30:00.000Z");
  form.AddField("file_updated", "2024-03-06 10:00:00.000Z");
  form.AddFile("file_data", "notes.txt", "text/plain", "hello\nworld");
  std::vector<std::pair<std::string, std::string>> headers = user_.Auth();
  // The content type carries the boundary that separates the parts, so it must come from the same
  // form as the body.
  headers.emplace_back("Content-Type", form.ContentType());
  HttpReply up = Http("POST", Records("vq_document_files"), headers, form.Body());
  ASSERT_EQ(up.status, 200) << up.body;
  std::string file_id = up.Json().value("id", "");
  EXPECT_FALSE(up.Json().value("file_data", "").empty()) << up.body;

  // The upload's reply describes the file record only; the document made from it is found through
  // its relation to that record.
  std::vector<json> docs = List("vq_documents", "document_file_id = '" + file_id + "'");
  ASSERT_EQ(docs.size(), 1u);
  const json& doc = docs.front();
  std::string id = doc.value("id", "");
  EXPECT_EQ(doc.value("status", ""), "pending");
  EXPECT_EQ(doc.value("name", ""), "notes.txt");
  EXPECT_EQ(doc.value("path", ""), "notes.txt");
  EXPECT_EQ(doc.value("workspace_id", ""), ws);
  EXPECT_EQ(doc.value("account", ""), account_);
  // The fallback "?" tells a missing field from an empty one: only a text_content that is present
  // and empty passes.
  EXPECT_EQ(doc.value("text_content", "?"), "");

  std::map<std::string, std::string> meta = Metadata(id);
  EXPECT_EQ(meta["meta.created_by"], "user");
  EXPECT_EQ(meta["meta.creator_id"], user_.Id());
  // The date comes back in another form than it was sent: "2024-03-05 14:30:00.000Z" has its space
  // turned into a T and its milliseconds dropped.
  EXPECT_EQ(meta["file_created"], "2024-03-05T14:30:00Z");
  EXPECT_EQ(meta["file_updated"], "2024-03-06T10:00:00Z");
  // Tested with contains because operator[] would insert an empty entry and hide the difference
  // between no row and an empty value.
  EXPECT_FALSE(meta.contains("file_line_count"));

  // Its text is its file's conversion, which the next processing writes again: an edit is
  // refused rather than lost.
  HttpReply edit = Patch("vq_documents", id, {{"text_content", "a\nb\n"}});
  EXPECT_EQ(edit.status, 400) << edit.body;
  EXPECT_NE(edit.body.find("cannot be edited"), std::string::npos) << edit.body;

  // A text document's edits count lines: two, each ended by a line feed, count as three.
  HttpReply made = Create("vq_documents", {{"workspace_id", ws},
                                           {"account", account_},
                                           {"name", "draft.md"},
                                           {"path", "draft.md"},
                                           {"status", "pending"}});
  ASSERT_EQ(made.status, 200) << made.body;
  std::string draft = made.Json().value("id", "");
  ASSERT_EQ(Patch("vq_documents", draft, {{"text_content", "a\nb\n"}}).status, 200);
  EXPECT_EQ(Metadata(draft)["file_line_count"], "3");
  ASSERT_EQ(Patch("vq_documents", draft, {{"text_content", "single line"}}).status, 200);
  // The count is the line feeds plus one: "a\nb\n" has two and gives 3, this text has none and
  // gives 1. The second edit must replace the earlier value, not leave it standing.
  EXPECT_EQ(Metadata(draft)["file_line_count"], "1");

  // Deleting the document takes its file record along.
  EXPECT_EQ(Http("DELETE", Records("vq_documents", id), user_.Auth()).status, 204);
  EXPECT_EQ(Http("GET", Records("vq_document_files", file_id), user_.Auth()).status, 404);
}

TEST_F(DocumentsTest, WorkspacePathsFollowCreatesAndMovesAndCyclesAreRefused) {
  std::string w1 = Workspace({{"name", "w1"}});
  // Parents are made first, since each child names its parent's id.
  std::string w2 = Workspace({{"name", "w2"}, {"parent", w1}});
  std::string w3 = Workspace({{"name", "w3"}, {"parent", w2}});
  std::string given = Workspace({{"name", "given"}, {"path", "/chosen/"}});
  // A path lists the ids, not the names, from the root down to the workspace itself, with a slash
  // at both ends.
  EXPECT_EQ(Path(w1), "/" + w1 + "/");
  EXPECT_EQ(Path(w2), "/" + w1 + "/" + w2 + "/");
  EXPECT_EQ(Path(w3), "/" + w1 + "/" + w2 + "/" + w3 + "/");
  // A client's path is ignored, on create and on update.
  EXPECT_EQ(Path(given), "/" + given + "/");
  // The update succeeds although its path is dropped, so the check that follows has to read the
  // record again.
  ASSERT_EQ(Patch("vq_workspaces", w3, {{"path", "/" + given + "/"}}).status, 200);
  EXPECT_EQ(Path(w3), "/" + w1 + "/" + w2 + "/" + w3 + "/");

  // w2 moves to the root and w3 follows.
  ASSERT_EQ(Patch("vq_workspaces", w2, {{"parent", ""}}).status, 200);
  EXPECT_EQ(Path(w2), "/" + w2 + "/");
  // Only w2 was patched; w3's stored path must lose the leading w1 part all the same.
  EXPECT_EQ(Path(w3), "/" + w2 + "/" + w3 + "/");

  // Under itself or its own descendant: refused, nothing changes.
  for (const std::string& target : {w2, w3}) {
    // w2 as its own parent is the shortest cycle; w3, its child, would close a longer one.
    HttpReply r = Patch("vq_workspaces", w2, {{"parent", target}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.Json().value("message", ""),
              "A workspace cannot be moved under itself or one of its descendants.");
  }
  // An empty parent means the root, where the earlier move left w2; "?" would show a missing
  // field.
  EXPECT_EQ(Get("vq_workspaces", w2).value("parent", "?"), "");
  EXPECT_EQ(Path(w3), "/" + w2 + "/" + w3 + "/");

  // Back under w1, this time with the subtree: every path follows.
  ASSERT_EQ(Patch("vq_workspaces", w2, {{"parent", w1}}).status, 200);
  EXPECT_EQ(Path(w2), "/" + w1 + "/" + w2 + "/");
  EXPECT_EQ(Path(w3), "/" + w1 + "/" + w2 + "/" + w3 + "/");
}

// The document's relation to its upload does not cascade: a file record deleted by itself leaves
// the document in place, detached, and its download says that it has no original file.
TEST_F(DocumentsTest, DeletingTheFileRecordDetachesItsDocument) {
  std::string ws = Workspace({{"name", "papers"}});
  MultipartForm form;
  form.AddField("workspace_id", ws);
  form.AddField("account", account_);
  form.AddField("original_filename", "notes.txt");
  form.AddField("binary_checksum", std::string(64, 'b'));
  form.AddFile("file_data", "notes.txt", "text/plain", "hello\nworld");
  std::vector<std::pair<std::string, std::string>> headers = user_.Auth();
  headers.emplace_back("Content-Type", form.ContentType());
  HttpReply up = Http("POST", Records("vq_document_files"), headers, form.Body());
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string file_id = up.Json().value("id", "");
  std::vector<json> docs = List("vq_documents", "document_file_id = '" + file_id + "'");
  ASSERT_EQ(docs.size(), 1u);
  const std::string doc = docs.front().value("id", "");
  const std::string download =
      server_->Url(fmt::format("/api/tallowfen/v1/workspaces/{}/documents/{}/download", ws, doc));
  HttpReply before = Http("GET", download, user_.Auth());
  // The redirect itself is checked, and its target is kept to be fetched again once the record is
  // gone.
  ASSERT_EQ(before.status, 302) << before.body;
  const std::string link = before.Header("location");
  EXPECT_NE(link.find("/api/files/vq_document_files/" + file_id + "/"), std::string::npos) << link;
  // Only the part from /api/ on is used, put on the test server's own address, so the host named
  // in the redirect does not matter. No user headers are sent with it.
  EXPECT_EQ(Http("GET", server_->Url(link.substr(link.find("/api/")))).status, 200);

  ASSERT_EQ(Http("DELETE", Records("vq_document_files", file_id), user_.Auth()).status, 204);
  // Get expects a 200, which already shows that the document outlived its file record.
  json detached = Get("vq_documents", doc);
  EXPECT_EQ(detached.value("document_file_id", "?"), "") << detached.dump();
  EXPECT_EQ(detached.value("name", ""), "notes.txt");
  HttpReply after = Http("GET", download, user_.Auth());
  EXPECT_EQ(after.status, 404) << after.body;
  EXPECT_EQ(after.Json().value("message", ""), "Document has no original file.");
  // The stored file went with its record.
  EXPECT_EQ(Http("GET", server_->Url(link.substr(link.find("/api/")))).status, 404);
  // A detached document can still be deleted, though no file record is left to go with it.
  EXPECT_EQ(Http("DELETE", Records("vq_documents", doc), user_.Auth()).status, 204);
}

}  // namespace
}  // namespace tallowfen::e2e
