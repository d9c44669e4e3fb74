// The vector table on the real binary: its schema is made at serve, and deleting a document or a
// workspace through the record API takes its vectors along, while moving a document moves its
// vectors. The vectors are written into the data directory's database while the server is
// stopped (their floats and envelopes; the server builds the rest at start).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>

#include <fmt/format.h>

#include "e2e/harness.h"
#include "testing/wait.h"

namespace tallowfen::e2e {
namespace {

using nlohmann::json;

constexpr int kDims = 768;

// A connection to the server's data.db with sqlite-vec loaded.
class VecDb {
 public:
  explicit VecDb(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open((file / "data.db").c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 10'000);
    sqlite3_enable_load_extension(db_, 1);
    const char* path = std::getenv("VQ_SQLITE_VEC_PATH");
    char* err = nullptr;
    EXPECT_EQ(sqlite3_load_extension(db_, path ? path : "vec0.so", "sqlite3_vec_init", &err),
              SQLITE_OK)
        << (err ? err : "");
    sqlite3_free(err);
  }
  ~VecDb() { sqlite3_close(db_); }

  void Insert(int64_t key, const std::string& collection, const std::string& ws,
              const std::string& doc, const std::string& id) {
    std::vector<float> v(kDims, 0.0f);
    v[key % kDims] = 1.0f;
    std::string meta = json{{"point_id", id},
                            {"vector_kind", "chunk"},
                            {"payload", {{"doc_id", doc}, {"ws_id", ws}}}}
                           .dump();
    // The vector in the vec0 table, its floats and envelope beside it; the server builds its
    // int8 form at start.
    const std::string bytes(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
    auto insert = [&](const char* sql, int text_at, const std::string& text, int bytes_at) {
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db_, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
      sqlite3_bind_int64(st, 1, key);
      sqlite3_bind_text(st, text_at, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(st, bytes_at, bytes.data(), static_cast<int>(bytes.size()),
                        SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db_);
      sqlite3_finalize(st);
    };
    insert("INSERT INTO vq_vec_chunks (chunk_key, collection_name, embedding) VALUES (?, ?, ?)", 2,
           collection, 3);
    insert("INSERT INTO vq_vec_chunk_floats (chunk_key, embedding, meta_json) VALUES (?, ?, ?)", 3,
           meta, 2);
  }

  // "doc_id/workspace_id" of every row, ordered by key.
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(
        sqlite3_prepare_v2(db_,
                           "SELECT c.doc_id, c.workspace_id FROM vq_vec_chunks v JOIN "
                           "vq_vec_chunk_codes c ON c.chunk_key = v.chunk_key ORDER BY v.chunk_key",
                           -1, &st, nullptr),
        SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      out.push_back(fmt::format("{}/{}", reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                reinterpret_cast<const char*>(sqlite3_column_text(st, 1))));
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class VectorE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
    ASSERT_TRUE(convert_.ok());
    server_ = std::make_unique<Server>(ServerOptions{.config = {.importer_url = convert_.url()}});
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    user_ = InitializeFirstUser(*server_, "ada@example.com", "password123");
    ASSERT_FALSE(user_.token.empty()) << user_.record.dump();
    account_ = user_.record.value("account", "");
  }

  std::string Records(std::string_view collection, std::string_view id = "") const {
    std::string path = fmt::format("/api/collections/{}/records", collection);
    if (!id.empty()) path += fmt::format("/{}", id);
    return server_->Url(path);
  }
  std::string Create(std::string_view collection, const json& body) {
    HttpReply r = HttpJson("POST", Records(collection), body, user_.Auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("id", "");
  }
  // Uploads a file into the workspace and returns the document made for it.
  std::string Upload(const std::string& ws, const std::string& name) {
    UploadedDocument up =
        UploadDocumentFile(*server_, user_,
                           {.workspace_id = ws,
                            .account = account_,
                            .filename = name,
                            .content_type = "text/plain",
                            .bytes = "some text",
                            .checksum = std::string(64, static_cast<char>('a' + uploads_++)),
                            .with_size = false});
    EXPECT_EQ(up.file.status, 200) << up.file.body;
    json items = up.documents.value("items", json::array());
    EXPECT_EQ(items.size(), 1u) << up.documents.dump();
    return up.DocumentId();
  }

  Standin convert_;
  std::unique_ptr<Server> server_;
  Session user_;
  std::string account_;
  int uploads_ = 0;
};

TEST_F(VectorE2ETest, DeletingDocumentsAndWorkspacesRemovesTheirVectors) {
  std::string ws1 = Create("vq_workspaces", {{"name", "one"}, {"account", account_}});
  std::string ws2 = Create("vq_workspaces", {{"name", "two"}, {"account", account_}});
  std::string ws3 = Create("vq_workspaces", {{"name", "three"}, {"account", account_}});
  std::string uploaded = Upload(ws1, "notes.txt");
  std::string kept = Upload(ws1, "kept.txt");
  std::string moved = Upload(ws1, "moved.txt");
  std::string other = Upload(ws2, "other.txt");
  ASSERT_FALSE(uploaded.empty() || kept.empty() || moved.empty() || other.empty());
  ASSERT_EQ(server_->Stop(), 0) << server_->Stderr();
  EXPECT_TRUE(HasLogMessage(server_->Stderr(), "sqlite-vec schema ensured"));

  // The vectors as the embedding stage writes them; another account's vector of the same
  // document id must survive.
  {
    VecDb db(server_->DataDir());
    const std::string collection = account_ + "_chunks";
    int64_t key = 1;
    for (const std::string& doc : {uploaded, uploaded, kept, moved, other, other}) {
      std::string ws = doc == other ? ws2 : ws1;
      db.Insert(key, collection, ws, doc, fmt::format("vec_{}", key));
      ++key;
    }
    db.Insert(key, "someoneelse_chunks", ws1, uploaded, "vec_foreign");
  }

  ASSERT_TRUE(server_->Start()) << server_->Stderr();
  VecDb db(server_->DataDir());
  ASSERT_EQ(db.Rows().size(), 7u);
  // The in-process copy of the stored vectors is read in the background after the start.
  EXPECT_TRUE(testing::WaitFor([&] {
    return HasLogMessage(server_->Stderr(), "Loaded the in-process copy of the stored vectors");
  })) << server_->Stderr();

  EXPECT_EQ(Http("DELETE", Records("vq_documents", uploaded), user_.Auth()).status, 204);
  EXPECT_EQ(db.Rows(),
            (std::vector<std::string>{kept + "/" + ws1, moved + "/" + ws1, other + "/" + ws2,
                                      other + "/" + ws2, uploaded + "/" + ws1}));

  HttpReply move =
      HttpJson("PATCH", Records("vq_documents", moved), {{"workspace_id", ws3}}, user_.Auth());
  EXPECT_EQ(move.status, 200) << move.body;
  EXPECT_EQ(db.Rows()[1], moved + "/" + ws3);

  EXPECT_EQ(Http("DELETE", Records("vq_workspaces", ws2), user_.Auth()).status, 204);
  EXPECT_EQ(db.Rows(),
            (std::vector<std::string>{kept + "/" + ws1, moved + "/" + ws3, uploaded + "/" + ws1}));
  EXPECT_EQ(server_->Stop(), 0) << server_->Stderr();
}

}  // namespace
}  // namespace tallowfen::e2e
