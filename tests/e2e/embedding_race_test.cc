// A document that changes while the embedding stage works on it, on the real binary over a fake
// OpenAI-compatible server that holds the document embeddings until the test lets them go: one
// deleted meanwhile is never a hit, one moved meanwhile is found in its new workspace only, and an
// edited one whose reprocess fails at the model server answers without an empty source. The
// stored result of a processed document holds its vectors.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "e2e/harness.h"
#include "fakes/openai_fake.h"

namespace tallowfen::e2e {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kApi = "/api/tallowfen/v1";
constexpr char kKey[] = "sk-e2e-embedding-race";
constexpr int kDims = 8;
// What only the document embedding template writes ("title: ... | text: ..."): query
// embeddings are never held or failed.
constexpr char kDocumentEmbedding[] = "| text: ";
constexpr auto kPatience = std::chrono::seconds(120);

class EmbeddingRaceE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
    ASSERT_TRUE(convert_.ok());
    fake_.SetEmbeddingWidth(kDims);
    fake_.SetChatReply(json::parse(R"({"model":"gpt-test","choices":[{"index":0,
      "finish_reason":"stop","message":{"role":"assistant",
      "content":"See [Source 1]."}}],"usage":{"prompt_tokens":10,"completion_tokens":3}})"));
    ServerOptions o;
    o.config.importer_url = convert_.url();
    o.config.llm_provider = "openai";
    o.config.llm_url = fake_.base_url();
    o.config.llm_api_key = kKey;
    o.config.embedding_model = "house-embedder";
    o.config.vector_dimensions = kDims;
    o.config.extra_yaml = std::string(kQuickPipelineYaml);
    server_ = std::make_unique<Server>(std::move(o));
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    user_ = InitializeFirstUser(*server_, "ada@example.com", "password123");
    ASSERT_FALSE(user_.token.empty()) << user_.record.dump();
    account_ = user_.record.value("account", "");
    if (Post("/search", json{{"query", "x"}}).status == 404)
      GTEST_SKIP() << "the search routes are not part of this build";
    ws_ = Create("vq_workspaces", {{"name", "Guides"}, {"account", account_}});
    other_ws_ = Create("vq_workspaces", {{"name", "Archive"}, {"account", account_}});
    ASSERT_FALSE(ws_.empty());
    ASSERT_FALSE(other_ws_.empty());
  }

  std::string Records(std::string_view collection) const {
    return server_->Url(fmt::format("/api/collections/{}/records", collection));
  }
  std::string Create(std::string_view collection, const json& body) {
    HttpReply r = HttpJson("POST", Records(collection), body, user_.Auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("id", "");
  }
  HttpReply Post(std::string_view route, const json& body) {
    return HttpJson("POST", server_->Url(std::string(kApi) + std::string(route)), body,
                    user_.Auth());
  }
  template <class F>
  bool WaitFor(F probe) {
    auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      if (probe()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return probe();
  }
  std::string Status(const std::string& doc) {
    return Http("GET", Records("vq_documents") + "/" + doc, user_.Auth())
        .Json()
        .value("status", "");
  }
  bool Logged(std::string_view message) {
    return server_->Stderr().find(message) != std::string::npos;
  }

  // An editable document with `text` in the workspace, sent to processing.
  std::string StartDocument(const std::string& ws, const std::string& text) {
    std::string doc = Create("vq_documents", {{"workspace_id", ws},
                                              {"account", account_},
                                              {"name", "notes.md"},
                                              {"path", "notes.md"},
                                              {"status", "pending"},
                                              {"text_content", text}});
    EXPECT_FALSE(doc.empty());
    StartProcessing(ws, doc);
    return doc;
  }
  // The processing id.
  std::string StartProcessing(const std::string& ws, const std::string& doc) {
    HttpReply start =
        Post("/workspaces/" + ws + "/documents/" + doc + "/start-processing", json::object());
    EXPECT_EQ(start.status, 200) << start.body;
    return start.Json()["processing_status"].value("id", "");
  }

  // The results of a search of `type` for `query` in the workspaces (all when none).
  json Search(const std::string& query, const std::string& type,
              std::vector<std::string> workspaces = {}, bool answer = false) {
    json body = {{"query", query}, {"search_type", type}};
    if (!workspaces.empty()) body["workspace_ids"] = workspaces;
    if (answer) body["generate_response"] = true;
    HttpReply r = Post("/search", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json();
  }
  static bool Mentions(const json& reply, const std::string& doc) {
    for (const json& hit : reply.value("results", json::array()))
      if (hit.value("document_id", "") == doc) return true;
    return false;
  }
  static void ExpectNoEmptySource(const json& reply) {
    for (const json& hit : reply.value("results", json::array()))
      EXPECT_FALSE(hit.value("content", "").empty()) << hit.dump();
    if (reply.contains("ai_response")) {
      for (const json& c : reply["ai_response"].value("citations", json::array()))
        EXPECT_FALSE(c.value("text", "").empty()) << c.dump();
    }
  }
  int64_t StoredRows(const std::string& doc) {
    DataDb db(server_->DataDir() / "data.db", DataDb::Mode::kReadOnly);
    EXPECT_TRUE(db.ok());
    return db.Int(fmt::format("SELECT COUNT(*) FROM vq_vec_chunk_codes WHERE doc_id = '{}'", doc));
  }

  Standin convert_;
  fakes::OpenAIFake fake_{kKey};
  std::unique_ptr<Server> server_;
  Session user_;
  std::string account_, ws_, other_ws_;
};

TEST_F(EmbeddingRaceE2ETest, ADocumentDeletedDuringItsEmbeddingIsNeverAHit) {
  fake_.HoldEmbeddings(kDocumentEmbedding);
  std::string doc = StartDocument(ws_, "Quokka husbandry notes.\n\nQuokkas eat leaves at dusk.");
  ASSERT_TRUE(WaitFor([&] { return fake_.HeldEmbeddings() >= 1; })) << server_->Stderr();
  HttpReply del = Http("DELETE", Records("vq_documents") + "/" + doc, user_.Auth());
  ASSERT_EQ(del.status, 204) << del.body;
  fake_.ReleaseEmbeddings();
  ASSERT_TRUE(WaitFor([&] { return Logged("Task cancelled while its stage ran"); }))
      << server_->Stderr();

  EXPECT_EQ(StoredRows(doc), 0);
  for (const char* type : {"vector", "hybrid"}) {
    for (const auto& scope : {std::vector<std::string>{ws_}, std::vector<std::string>{}}) {
      json reply = Search("quokka leaves", type, scope);
      EXPECT_FALSE(Mentions(reply, doc)) << reply.dump();
      ExpectNoEmptySource(reply);
    }
  }
}

TEST_F(EmbeddingRaceE2ETest, ADocumentMovedDuringItsEmbeddingIsFoundInItsNewWorkspaceOnly) {
  fake_.HoldEmbeddings(kDocumentEmbedding);
  std::string doc = StartDocument(ws_, "Axolotl tank care.\n\nAxolotls like cold water.");
  ASSERT_TRUE(WaitFor([&] { return fake_.HeldEmbeddings() >= 1; })) << server_->Stderr();
  HttpReply moved = HttpJson("PATCH", Records("vq_documents") + "/" + doc,
                             {{"workspace_id", other_ws_}}, user_.Auth());
  ASSERT_EQ(moved.status, 200) << moved.body;
  fake_.ReleaseEmbeddings();
  ASSERT_TRUE(WaitFor([&] { return Status(doc) == "processed"; })) << server_->Stderr();

  json in_new = Search("axolotl water", "vector", {other_ws_});
  EXPECT_TRUE(Mentions(in_new, doc)) << in_new.dump();
  ExpectNoEmptySource(in_new);
  json in_old = Search("axolotl water", "vector", {ws_});
  EXPECT_FALSE(Mentions(in_old, doc)) << in_old.dump();
}

// A reprocess cancelled while the model embeds the document: the stage writes nothing more, the
// earlier vectors stay the searched ones, and hybrid search lists each passage once, with text.
TEST_F(EmbeddingRaceE2ETest, ACancelledReprocessWritesNothingAndListsEachPassageOnce) {
  std::string doc = StartDocument(ws_, "Otter dens.\n\nOtters build dens by rivers.");
  ASSERT_TRUE(WaitFor([&] { return Status(doc) == "processed"; })) << server_->Stderr();
  const int64_t rows = StoredRows(doc);
  ASSERT_GT(rows, 0);

  fake_.HoldEmbeddings(kDocumentEmbedding);
  std::string processing = StartProcessing(ws_, doc);
  ASSERT_TRUE(WaitFor([&] { return fake_.HeldEmbeddings() >= 1; })) << server_->Stderr();
  HttpReply cancelled =
      Post("/workspaces/" + ws_ + "/documents/" + doc + "/cancel-processing/" + processing, json{});
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  fake_.ReleaseEmbeddings();
  ASSERT_TRUE(WaitFor([&] { return Logged("Task cancelled while its stage ran"); }))
      << server_->Stderr();
  EXPECT_EQ(StoredRows(doc), rows);

  json reply = Search("otters dens", "hybrid", {ws_}, /*answer=*/true);
  ExpectNoEmptySource(reply);
  std::set<std::string> passages;
  for (const json& hit : reply.value("results", json::array()))
    EXPECT_TRUE(passages.insert(hit.value("chunk_id", "")).second) << reply.dump();
}

TEST_F(EmbeddingRaceE2ETest, AnEditedDocumentWhoseReprocessFailsNeverCitesAnEmptySource) {
  std::string doc = StartDocument(ws_, "Heron migration.\n\nHerons fly south in autumn.");
  ASSERT_TRUE(WaitFor([&] { return Status(doc) == "processed"; })) << server_->Stderr();
  json before = Search("heron migration", "vector", {ws_});
  ASSERT_TRUE(Mentions(before, doc)) << before.dump();

  // The stored result of the processed document holds its vectors in full.
  bool found_result = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(server_->DataDir())) {
    // The storage keeps the name given ("<task>_embedding_generation_result.json") with a suffix.
    const std::string name = entry.path().filename().string();
    if (name.find("_embedding_generation_result") == std::string::npos || !name.ends_with(".json"))
      continue;
    json result = json::parse(ReadFile(entry.path()));
    ASSERT_FALSE(result["embeddings"].empty()) << result.dump();
    for (const json& e : result["embeddings"]) {
      ASSERT_TRUE(e.contains("vector")) << e.dump();
      EXPECT_EQ(e["vector"].size(), static_cast<size_t>(kDims));
    }
    EXPECT_EQ(result["vector_count"], result["embeddings"].size());
    found_result = true;
  }
  EXPECT_TRUE(found_result);

  // An edit, then a reprocess that the model server refuses: the chunks are replaced, the
  // vectors are not.
  fake_.FailEmbeddings(kDocumentEmbedding, 400);
  HttpReply edited =
      HttpJson("PATCH", Records("vq_documents") + "/" + doc,
               {{"text_content", "Heron nesting.\n\nHerons nest in reeds."}}, user_.Auth());
  ASSERT_EQ(edited.status, 200) << edited.body;
  StartProcessing(ws_, doc);
  ASSERT_TRUE(WaitFor([&] { return Status(doc) == "failed"; })) << server_->Stderr();

  for (const char* type : {"vector", "hybrid"}) {
    json reply = Search("heron", type, {ws_}, /*answer=*/true);
    ExpectNoEmptySource(reply);
  }
}

// A store whose codes are held in their rows (the earlier form) is put into blocks at start, in
// one transaction: a server killed at some moment of its start leaves a store the next start
// converts or has converted, and the document is found once, with its rows neither lost nor
// doubled.
TEST_F(EmbeddingRaceE2ETest, AStoreOfTheEarlierFormIsConvertedAtStartAndAKilledStartLosesNothing) {
  const std::string doc = StartDocument(ws_, "The lighthouse keeper writes down every tide.");
  ASSERT_TRUE(WaitFor([&] { return Status(doc) == "processed"; })) << Status(doc);
  ASSERT_TRUE(Mentions(Search("lighthouse keeper", "vector"), doc));
  const int64_t rows = StoredRows(doc);
  ASSERT_GT(rows, 0);
  ASSERT_EQ(server_->Stop(), 0);
  {
    DataDb db(server_->DataDir() / "data.db", DataDb::Mode::kReadWrite);
    ASSERT_TRUE(db.ok());
    const std::string earlier = fmt::format(
        "CREATE TABLE codes_in_rows (collection_name TEXT NOT NULL, chunk_key INTEGER NOT NULL, "
        "workspace_id TEXT NOT NULL, doc_id TEXT NOT NULL, vector_kind TEXT NOT NULL, vector_set "
        "INTEGER NOT NULL, scale REAL NOT NULL, error REAL NOT NULL, codes BLOB NOT NULL, PRIMARY "
        "KEY (collection_name, chunk_key)) WITHOUT ROWID;"
        "INSERT INTO codes_in_rows SELECT c.collection_name, c.chunk_key, c.workspace_id, "
        "c.doc_id, c.vector_kind, c.vector_set, c.scale, c.error, substr(b.codes, c.slot * {0} + "
        "1, {0}) FROM vq_vec_chunk_codes c JOIN vq_vec_code_blocks b USING (block_id);"
        "DROP TABLE vq_vec_chunk_codes; DROP TABLE vq_vec_code_blocks; DROP TABLE "
        "vq_vec_code_block_rows; ALTER TABLE codes_in_rows RENAME TO vq_vec_chunk_codes;"
        "CREATE UNIQUE INDEX vq_vec_chunk_codes_key ON vq_vec_chunk_codes (chunk_key);",
        kDims);
    ASSERT_EQ(db.Exec("BEGIN;" + earlier + "COMMIT;"), "");
    ASSERT_EQ(db.Int("SELECT COUNT(*) FROM vq_vec_chunk_codes WHERE length(codes) > 0"),
              db.Int("SELECT COUNT(*) FROM vq_vec_chunk_codes"));
  }
  // Starts killed at a few moments of their start-up (the first before it could read anything).
  for (auto after : {0, 20, 60, 150}) {
    server_->Launch();
    Process* p = server_->process();
    std::this_thread::sleep_for(std::chrono::milliseconds(after));
    p->Signal(SIGKILL);
    p->Wait();
  }
  ASSERT_TRUE(server_->Start()) << server_->Stderr();
  const json found = Search("lighthouse keeper", "vector");
  int hits = 0;
  for (const json& hit : found.value("results", json::array()))
    hits += hit.value("document_id", "") == doc ? 1 : 0;
  EXPECT_GE(hits, 1) << found.dump();
  EXPECT_EQ(StoredRows(doc), rows);
  DataDb db(server_->DataDir() / "data.db", DataDb::Mode::kReadOnly);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM pragma_table_info('vq_vec_chunk_codes') WHERE name = "
                   "'codes'"),
            0);
  EXPECT_EQ(db.Int(fmt::format("SELECT COUNT(*) FROM vq_vec_chunk_codes c JOIN "
                               "vq_vec_code_blocks b USING (block_id) WHERE c.doc_id = '{}'",
                               doc)),
            rows);
  // Each of the document's passages is a hit at most once.
  std::set<std::string> passages;
  for (const json& hit : found.value("results", json::array())) {
    if (hit.value("document_id", "") != doc) continue;
    EXPECT_TRUE(passages.insert(hit.value("chunk_id", hit.dump())).second) << found.dump();
  }
}

// A start that finds no file of codes beside the database reads the copy's codes from the
// database and writes the file; the next start reads them from it; a start on a damaged file
// notices it, reads the blocks from the database, finds the document as before and writes the
// file again.
TEST_F(EmbeddingRaceE2ETest, TheFileOfCodesServesTheNextStartAndADamagedOneFallsBack) {
  const std::string doc = StartDocument(ws_, "The lighthouse keeper writes down every tide.");
  ASSERT_TRUE(WaitFor([&] { return Status(doc) == "processed"; })) << Status(doc);
  auto results = [](const json& reply) {
    std::vector<std::string> out;
    for (const json& hit : reply.value("results", json::array()))
      out.push_back(hit.value("chunk_id", hit.dump()));
    return out;
  };
  const std::vector<std::string> first = results(Search("lighthouse keeper", "vector"));
  ASSERT_FALSE(first.empty());
  const std::filesystem::path file = server_->DataDir() / "vector_codes.bin";
  constexpr std::string_view kFromDatabase = "Read blocks of codes from the database";
  struct Start {
    std::string name;
    std::function<void()> before;
    bool from_database;
  };
  const Start starts[] = {
      {"no file yet", [] {}, true},
      {"the file the last start wrote", [] {}, false},
      {"a damaged file",
       [&] {
         // Every byte of the blocks' part flipped: each block fails its checksum.
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         std::string bytes((std::istreambuf_iterator<char>(f)), {});
         ASSERT_GT(bytes.size(), 200u);
         for (size_t i = 64; i < bytes.size() / 2; ++i) bytes[i] = static_cast<char>(~bytes[i]);
         f.seekp(0);
         f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
       },
       true},
  };
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    ASSERT_EQ(server_->Stop(), 0);
    start.before();
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    ASSERT_TRUE(WaitFor([&] { return Logged("Loaded the in-process copy of the stored vectors"); }))
        << server_->Stderr();
    EXPECT_EQ(results(Search("lighthouse keeper", "vector")), first);
    EXPECT_EQ(Logged(kFromDatabase), start.from_database) << server_->Stderr();
    // Written again after such a load.
    if (start.from_database) {
      ASSERT_TRUE(WaitFor([&] { return Logged("Wrote the file of codes"); })) << server_->Stderr();
      EXPECT_TRUE(std::filesystem::exists(file));
    }
  }
}

}  // namespace
}  // namespace tallowfen::e2e
