#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "base/strings.h"
#include "framework/app.h"
#include "vector/fixture.h"

namespace tallowfen::vector {
namespace {

using testing::Code;
using testing::Message;
using testing::StoreFixture;
using testing::Vec;

const base::Context& StoreBg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

TEST(ChunkKeyTest, FnvOfTheIdWithTheTopBitCleared) {
  // FNV-1a 64 of "" is 0xcbf29ce484222325 and of "a" 0xaf63dc4c8601ec8c.
  EXPECT_EQ(ChunkKey(""), 0x4bf29ce484222325);
  EXPECT_EQ(ChunkKey("a"), 0x2f63dc4c8601ec8c);
  EXPECT_GT(ChunkKey("vec_0b8a5f3e-0000-5000-8000-000000000000"), 0);
}

TEST(ConstructionTest, RefusesBadConfiguration) {
  Config config;
  auto no_width = NewSQLiteVecProvider(config, static_cast<framework::App*>(nullptr));
  ASSERT_FALSE(no_width);
  EXPECT_EQ(Code(no_width.error()), "invalid_config");
  EXPECT_EQ(Message(no_width.error()), "vector dimensions must be positive, got 0");

  config.vector_dimensions = 4;
  auto no_app = NewSQLiteVecProvider(config, static_cast<framework::App*>(nullptr));
  ASSERT_FALSE(no_app);
  EXPECT_EQ(Message(no_app.error()), "app is required for sqlite-vec");

  framework::App app;
  app.SetDataDir("  ");
  auto no_dir = NewSQLiteVecProvider(config, &app);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(Code(no_dir.error()), "invalid_config");

  // Before the framework is bootstrapped the store exists but cannot reach its database.
  app.SetDataDir("/tmp/tf_vec_unused");
  auto made = NewSQLiteVecProvider(config, &app);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ((*made)->db_path(), "/tmp/tf_vec_unused/data.db");
  auto st = (*made)->EnsureSQLiteVecSchema(StoreBg());
  ASSERT_FALSE(st);
  EXPECT_EQ(Code(st.error()), "connection_failed");
}

TEST(SchemaTest, IdempotentAndWidthChecked) {
  StoreFixture f(3);
  f.Ensure();
  f.Ensure();
  auto sql = f.database().QueryOne(
      "SELECT sql FROM sqlite_master WHERE name = 'vq_vec_collection_registry'");
  ASSERT_TRUE(sql);
  // SQLite keeps the statement without "IF NOT EXISTS".
  EXPECT_EQ(sql->Text(size_t{0}), base::ReplaceAll(RegistryTableSQL(), "IF NOT EXISTS ", ""));
  f.Put("acc", {Vec("v1", {1, 0, 0})});

  // A store configured for another width refuses the existing table and leaves it alone.
  auto wider = f.MakeStore(5, SearchPlan::kScan);
  auto st = wider->EnsureSQLiteVecSchema(StoreBg());
  ASSERT_FALSE(st);
  EXPECT_EQ(Code(st.error()), "schema_dimension_mismatch");
  EXPECT_NE(Message(st.error()).find("was created with 3 dimensions but vector.dimensions is 5"),
            std::string::npos)
      << Message(st.error());
  EXPECT_EQ(f.Count(), 1);
  auto chunks = f.database().QueryOne("SELECT sql FROM sqlite_master WHERE name = 'vq_vec_chunks'");
  ASSERT_TRUE(chunks);
  EXPECT_NE(chunks->Text(size_t{0}).find("embedding float[3] distance_metric=cosine"),
            std::string::npos);
}

// The int8 copy of the vectors is kept in two tables beside the vec0 table; when they differ from
// it at start (a database from before they existed, rows written into the vec0 table while the
// server was stopped) they are built again from it, and searches find every stored vector.
TEST(SchemaTest, TheInt8CopyIsBuiltAgainWhenItDiffersFromTheVec0Table) {
  StoreFixture f(3);
  f.Ensure();
  f.Put("acc", {Vec("a", {1, 0, 0}), Vec("b", {0.9f, 0.1f, 0}, "ws2", "doc2")});
  f.Put("acc", {Vec("n", {0.8f, 0.2f, 0}, "ws1", "doc3")}, 42);
  ASSERT_TRUE(f.store().PublishDocumentSet(StoreBg(), "acc", "doc3", {.set = 42}));
  auto copied = [&](std::string_view table) {
    return *f.database().QueryInt(fmt::format("SELECT COUNT(*) FROM {}", table));
  };
  EXPECT_EQ(copied("vq_vec_chunk_codes"), 3);
  EXPECT_EQ(copied("vq_vec_chunk_floats"), 3);
  auto ids = [&](SQLiteVecProvider& store) {
    auto r = store.Search(StoreBg(), "acc", {.query_vector = {1, 0, 0}, .limit = 10});
    EXPECT_TRUE(r) << r.error().Text();
    std::vector<std::string> out;
    for (const SearchResult& hit : r.value_or(SearchResponse{}).results) out.push_back(hit.id);
    return out;
  };
  const std::vector<std::string> all = {"a", "b", "n"};
  EXPECT_EQ(ids(f.store()), all);

  // A database from before the copy: its tables are missing.
  ASSERT_TRUE(f.database().Exec("DROP TABLE vq_vec_chunk_codes"));
  ASSERT_TRUE(f.database().Exec("DROP TABLE vq_vec_chunk_floats"));
  auto upgraded = f.MakeStore(3, SearchPlan::kScan);
  ASSERT_TRUE(upgraded->EnsureSQLiteVecSchema(StoreBg()));
  EXPECT_EQ(copied("vq_vec_chunk_codes"), 3);
  EXPECT_EQ(ids(*upgraded), all);
  auto set =
      f.database().QueryInt("SELECT vector_set FROM vq_vec_chunk_codes WHERE doc_id = 'doc3'");
  EXPECT_EQ(set.value_or(-1), 42);

  // A row written into the vec0 table alone, and a row of the copy without its vec0 row.
  ASSERT_TRUE(f.database().Exec(
      "INSERT INTO vq_vec_chunks (chunk_key, collection_name, workspace_id, doc_id, vector_kind, "
      "embedding, meta_json) VALUES ({:k}, 'acc_chunks', 'ws1', 'd9', 'chunk', '[0.95,0.05,0]', "
      "'{\"point_id\":\"x\",\"vector_kind\":\"chunk\",\"payload\":{\"doc_id\":\"d9\"}}')",
      {{"k", ChunkKey("x")}}));
  ASSERT_TRUE(f.database().Exec("DELETE FROM vq_vec_chunks WHERE chunk_key = {:k}",
                                {{"k", ChunkKey("b")}}));
  auto restarted = f.MakeStore(3, SearchPlan::kScan);
  ASSERT_TRUE(restarted->EnsureSQLiteVecSchema(StoreBg()));
  EXPECT_EQ(copied("vq_vec_chunk_codes"), 3);
  EXPECT_EQ(copied("vq_vec_chunk_floats"), 3);
  EXPECT_EQ(ids(*restarted), (std::vector<std::string>{"a", "x", "n"}));
  auto vec0 = f.MakeStore(3, SearchPlan::kVec0);
  EXPECT_EQ(ids(*vec0), ids(*restarted));
}

TEST(CollectionTest, RegistrationAndLookups) {
  StoreFixture f(3);
  f.Ensure();
  CollectionConfig config{.name = "acc_chunks", .vector_size = 3, .distance = "Cosine"};
  config.hnsw_config = HnswConfig{.payload_m = 16};
  ASSERT_TRUE(f.store().CreateCollection(StoreBg(), config));
  ASSERT_TRUE(f.store().CreateCollection(StoreBg(), config));
  EXPECT_EQ(*f.database().QueryInt("SELECT COUNT(*) FROM vq_vec_collection_registry"), 1);

  // Another width: the configured width decides the message.
  CollectionConfig wrong = config;
  wrong.vector_size = 4;
  auto refused = f.store().CreateCollection(StoreBg(), wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Code(refused.error()), "invalid_vector_size");
  EXPECT_EQ(Message(refused.error()), "vector size must match VQ_VECTOR_DIMENSIONS (3), got 4");
  ASSERT_TRUE(
      f.database().Exec("INSERT INTO vq_vec_collection_registry VALUES ('old_chunks', 7, 1)"));
  auto exists = f.store().CreateCollection(StoreBg(), {.name = "old_chunks", .vector_size = 3});
  ASSERT_FALSE(exists);
  EXPECT_EQ(Message(exists.error()), "collection \"old_chunks\" already exists with dimension 7");
  auto unnamed = f.store().CreateCollection(StoreBg(), {.vector_size = 3});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(Code(unnamed.error()), "invalid_collection_name");

  // Existence is registration only.
  f.Put("other", {Vec("o1", {1, 0, 0})});
  EXPECT_FALSE(*f.store().CollectionExists(StoreBg(), "other_chunks"));
  EXPECT_TRUE(*f.store().CollectionExists(StoreBg(), "acc_chunks"));

  auto info = f.store().GetCollection(StoreBg(), "acc_chunks");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, "ready");
  EXPECT_EQ(info->points_count, 0);
  EXPECT_EQ(info->config.vector_size, 3);
  EXPECT_EQ(info->config.distance, "Cosine");
  f.Put("acc", {Vec("a1", {1, 0, 0}), Vec("a2", {0, 1, 0})});
  EXPECT_EQ(f.store().GetCollection(StoreBg(), "acc_chunks")->vectors_count, 2);
  auto missing = f.store().GetCollection(StoreBg(), "nope_chunks");
  ASSERT_FALSE(missing);
  EXPECT_EQ(Code(missing.error()), "collection_not_found");

  auto listed = f.store().ListCollections(StoreBg());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "acc_chunks");
  EXPECT_EQ((*listed)[1].name, "old_chunks");
  EXPECT_EQ((*listed)[1].config.vector_size, 7);

  auto update = f.store().UpdateCollection(StoreBg(), "acc_chunks", config);
  ASSERT_FALSE(update);
  EXPECT_EQ(Code(update.error()), "not_implemented");

  // Deleting an unregistered name still removes its rows.
  ASSERT_TRUE(f.store().DeleteCollection(StoreBg(), "other_chunks"));
  EXPECT_EQ(f.Count("collection_name = 'other_chunks'"), 0);
  ASSERT_TRUE(f.store().DeleteCollection(StoreBg(), "acc_chunks"));
  EXPECT_FALSE(*f.store().CollectionExists(StoreBg(), "acc_chunks"));
  EXPECT_EQ(f.Count(), 0);
  f.ExpectIntact();
}

TEST(UpsertTest, ReplacesByIdAndKeepsFloatsExact) {
  StoreFixture f(4);
  f.Ensure();
  f.Put("acc", {Vec("v1", {1, 0, 0, 0}, "wsA", "d1")});
  Vector second = Vec("v1", {0.1f, 1e-30f, 3.4e38f, -7.25f}, "wsB", "d2");
  second.metadata["chnk_idx"] = 3;
  f.Put("acc", {second});

  EXPECT_EQ(f.Count(), 1);
  auto row = f.database().QueryOne(
      "SELECT chunk_key, collection_name, workspace_id, doc_id, vector_kind, meta_json "
      "FROM vq_vec_chunks");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int(size_t{0}), ChunkKey("v1"));
  EXPECT_EQ(row->Text(size_t{1}), "acc_chunks");
  EXPECT_EQ(row->Text(size_t{2}), "wsB");
  EXPECT_EQ(row->Text(size_t{3}), "d2");
  EXPECT_EQ(row->Text(size_t{4}), "chunk");
  EXPECT_EQ(
      row->Text(size_t{5}),
      R"({"point_id":"v1","vector_kind":"chunk","payload":{"chnk_idx":3,"doc_id":"d2","ws_id":"wsB"}})");
  EXPECT_EQ(f.Stored(ChunkKey("v1")), second.vector);

  // Random floats survive the write bit for bit.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1e3f, 1e3f);
  std::vector<float> v(4);
  for (float& x : v) x = u(rng) * std::pow(10.0f, static_cast<float>(rng() % 20) - 10);
  f.Put("acc", {Vec("r", v)});
  EXPECT_EQ(f.Stored(ChunkKey("r")), v);
  f.ExpectIntact();
}

TEST(UpsertTest, EmbeddingsAreLittleEndianFloat32Bytes) {
  EXPECT_EQ(EmbeddingBytes({1.0f, -2.5f}), std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0", 8));
  EXPECT_EQ(EmbeddingBytes({}), "");
}

TEST(UpsertTest, RefusedRequests) {
  StoreFixture f(3);
  f.Ensure();
  struct Case {
    std::string account;
    std::vector<Vector> vectors;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"", {Vec("a", {1, 0, 0})}, "invalid_account_id", "account ID is required"},
      {"acc", {}, "invalid_vectors", "vectors are required"},
      {"acc", {Vec("", {1, 0, 0})}, "invalid_vector_id", "vector ID is required"},
      {"acc",
       {Vec("short", {1, 0})},
       "dimension_mismatch",
       "vector dimension mismatch: expected 3, got 2 for vector short"},
      {"acc", {Vec("zero", {0, 0, 0})}, "invalid_vector_values", ""},
      {"acc", {Vec("nan", {1, NAN, 0})}, "invalid_vector_values", ""},
  };
  for (const Case& c : cases) {
    UpsertRequest req;
    req.vectors = c.vectors;
    auto r = f.store().Upsert(StoreBg(), c.account, req);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(Code(r.error()), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(Message(r.error()), c.message);
    }
  }
  EXPECT_EQ(f.Count(), 0);
}

TEST(UpsertTest, OneFailingVectorStoresNone) {
  StoreFixture f(3);
  f.Ensure();
  UpsertRequest req;
  req.vectors = {Vec("a", {1, 0, 0}), Vec("b", {0, 1, 0}), Vec("c", {0, 1})};
  auto r = f.store().Upsert(StoreBg(), "acc", req);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "dimension_mismatch");
  EXPECT_NE(Message(r.error()).find("for vector c"), std::string::npos);
  EXPECT_EQ(f.Count(), 0);
  f.ExpectIntact();
}

TEST(UpsertTest, ChunkKeyCollisionFailsAndKeepsTheOtherVector) {
  StoreFixture f(3);
  f.Ensure();
  // A stored vector "other" that happens to sit on the key of "a".
  ASSERT_TRUE(f.database().Exec(
      "INSERT INTO vq_vec_chunks (chunk_key, collection_name, workspace_id, doc_id, vector_kind, "
      "embedding, meta_json) VALUES ({:k}, 'acc_chunks', 'ws1', 'd9', 'chunk', '[0,0,1]', "
      "'{\"point_id\":\"other\",\"vector_kind\":\"chunk\",\"payload\":{}}')",
      {{"k", ChunkKey("a")}}));
  UpsertRequest req;
  req.vectors = {Vec("b", {1, 0, 0}), Vec("a", {1, 0, 0})};
  auto r = f.store().Upsert(StoreBg(), "acc", req);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "chunk_key_collision");
  EXPECT_NE(Message(r.error()).find("\"other\""), std::string::npos) << Message(r.error());
  // The transaction is undone: "b" is not stored, "other" keeps its vector.
  EXPECT_EQ(f.Count(), 1);
  EXPECT_EQ(f.Stored(ChunkKey("a")), (std::vector<float>{0, 0, 1}));

  // A delete by the id "a" leaves the colliding vector alone too.
  DeleteRequest del;
  del.ids = {"a"};
  ASSERT_TRUE(f.store().Delete(StoreBg(), "acc", del));
  EXPECT_EQ(f.Count(), 1);
}

TEST(BatchUpsertTest, BatchesCommitOneByOne) {
  StoreFixture f(3);
  f.Ensure();
  BatchUpsertRequest req;
  for (int i = 0; i < 250; ++i) req.vectors.push_back(Vec("v" + std::to_string(i), {1, 0, 0}));
  auto ok = f.store().BatchUpsert(StoreBg(), "acc", req);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->batches, 3);
  EXPECT_EQ(f.Count(), 250);

  // A bad vector in the third batch: the first two stay.
  BatchUpsertRequest failing;
  for (int i = 0; i < 250; ++i) failing.vectors.push_back(Vec("w" + std::to_string(i), {0, 1, 0}));
  failing.vectors[230].vector = {1, 2};
  auto r = f.store().BatchUpsert(StoreBg(), "acc", failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "batch_upsert_failed");
  EXPECT_EQ(Message(r.error()), "failed to upsert batch");
  EXPECT_EQ(f.Count(), 450);
  f.ExpectIntact();

  auto empty = f.store().BatchUpsert(StoreBg(), "", BatchUpsertRequest{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->batches, 0);
}

TEST(DeleteTest, ByIdsAndByFilter) {
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    Filter filter;
    std::vector<std::string> left;  // ids remaining in account "acc"
  };
  const Case cases[] = {
      {"ids win over a filter", {"a1", "b1", "missing"}, {{"doc_id", "d2"}}, {"a2", "b2", "c1"}},
      {"document", {}, {{"doc_id", "d1"}}, {"b1", "b2", "c1"}},
      {"workspace", {}, {{"ws_id", "w1"}}, {"b2", "c1"}},
      {"document and workspace", {}, {{"doc_id", "d2"}, {"ws_id", "w1"}}, {"a1", "a2", "b2", "c1"}},
      {"other keys ignored", {}, {{"ws_id", "w2"}, {"chnk_id", "x"}}, {"a1", "a2", "b1", "c1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f(3);
    f.Ensure();
    f.Put("acc", {Vec("a1", {1, 0, 0}, "w1", "d1"), Vec("a2", {1, 0, 0}, "w1", "d1"),
                  Vec("b1", {1, 0, 0}, "w1", "d2"), Vec("b2", {1, 0, 0}, "w2", "d2"),
                  Vec("c1", {1, 0, 0}, "w3", "d3")});
    f.Put("other", {Vec("x1", {1, 0, 0}, "w1", "d1")});
    ASSERT_EQ(f.Ids("acc", {.query_vector = {1, 0, 0}, .limit = 10}).size(), 5u);  // loads the copy
    DeleteRequest req;
    req.ids = c.ids;
    req.filter = c.filter;
    auto r = f.store().Delete(StoreBg(), "acc", req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, "completed");
    SearchRequest all{.query_vector = {1, 0, 0}, .limit = 10};
    auto left = f.Ids("acc", all);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(f.Ids("other", all), std::vector<std::string>{"x1"});
    f.ExpectIntact();
  }
}

TEST(DeleteTest, RequestsThatWouldRemoveACollectionAreRefused) {
  StoreFixture f(3);
  f.Ensure();
  f.Put("acc", {Vec("a1", {1, 0, 0})});
  const Filter filters[] = {{}, {{"chnk_id", "x"}}, {{"doc", "doc1"}}};
  for (const Filter& filter : filters) {
    DeleteRequest req;
    req.filter = filter;
    auto r = f.store().Delete(StoreBg(), "acc", req);
    ASSERT_FALSE(r);
    EXPECT_EQ(Code(r.error()), "invalid_delete_request");
  }
  EXPECT_EQ(f.Count(), 1);
  auto no_account = f.store().Delete(StoreBg(), "", DeleteRequest{.filter = {{"doc_id", "doc1"}}});
  ASSERT_FALSE(no_account);
  EXPECT_EQ(Code(no_account.error()), "invalid_account_id");
}

TEST(UpdateDocumentWorkspaceTest, MovesOnlyTheDocumentsVectors) {
  StoreFixture f(3);
  f.Ensure();
  f.Put("acc", {Vec("a1", {1, 0, 0}, "w1", "d1"), Vec("a2", {0, 1, 0}, "w1", "d1"),
                Vec("b1", {0, 0, 1}, "w1", "d2")});
  ASSERT_EQ(f.Ids("acc", {.workspace_ids = {"w1"}, .query_vector = {1, 0, 0}, .limit = 5}).size(),
            3u);  // loads the in-process copy before the move
  ASSERT_TRUE(f.store().UpdateDocumentWorkspace(StoreBg(), "acc", "d1", "w2"));

  EXPECT_EQ(f.Count("workspace_id = 'w2'"), 2);
  EXPECT_EQ(f.Stored(ChunkKey("a2")), (std::vector<float>{0, 1, 0}));
  auto meta = f.database().QueryOne("SELECT meta_json FROM vq_vec_chunks WHERE chunk_key = {:k}",
                                    {{"k", ChunkKey("a1")}});
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Text(size_t{0}),
            R"({"point_id":"a1","vector_kind":"chunk","payload":{"doc_id":"d1","ws_id":"w2"}})");
  auto moved = f.store().Search(StoreBg(), "acc",
                                {.workspace_ids = {"w2"}, .query_vector = {1, 0, 0}, .limit = 5});
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->results.size(), 2u);
  EXPECT_EQ(moved->results[0].id, "a1");
  EXPECT_EQ(moved->results[0].metadata.at("ws_id"), "w2");
  EXPECT_EQ(f.Ids("acc", {.workspace_ids = {"w1"}, .query_vector = {1, 0, 0}, .limit = 5}),
            std::vector<std::string>{"b1"});
  f.ExpectIntact();

  // No vectors: nothing to do. Missing arguments are refused.
  ASSERT_TRUE(f.store().UpdateDocumentWorkspace(StoreBg(), "acc", "none", "w2"));
  EXPECT_EQ(Code(f.store().UpdateDocumentWorkspace(StoreBg(), "acc", "", "w2").error()),
            "invalid_document_id");
  EXPECT_EQ(Code(f.store().UpdateDocumentWorkspace(StoreBg(), "acc", "d1", "").error()),
            "invalid_workspace_id");
  EXPECT_EQ(Code(f.store().UpdateDocumentWorkspace(StoreBg(), "", "d1", "w2").error()),
            "invalid_account_id");
}

// A publish checks the set and the document inside its transaction: a set that lost vectors is
// not published, a document that is gone gets none (the set is removed), and one that moved gets
// them in its new workspace. A set never published is removed by a discard; the current one
// never is.
TEST(PublishTest, ChecksTheSetAndTheDocumentInItsTransaction) {
  StoreFixture f(3);
  f.Ensure();
  f.Put("acc", {Vec("old", {1, 0, 0}, "w1", "d1")});
  f.Put("acc", {Vec("n1", {0.9f, 0.1f, 0}, "w1", "d1"), Vec("n2", {0.8f, 0.2f, 0}, "w1", "d1")}, 5);
  SearchRequest all{.query_vector = {1, 0, 0}, .limit = 10};
  ASSERT_EQ(f.Ids("acc", all), std::vector<std::string>{"old"});  // loads the copy

  auto incomplete = f.store().PublishDocumentSet(StoreBg(), "acc", "d1", {.set = 5, .vectors = 3});
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(Code(incomplete.error()), "incomplete_vector_set");
  EXPECT_EQ(f.Ids("acc", all), std::vector<std::string>{"old"});

  bool asked_in_transaction = false;
  PublishRequest moved{.set = 5, .vectors = 2};
  moved.document_workspace = [&]() -> base::Result<std::optional<std::string>> {
    asked_in_transaction = f.database().InTransaction();
    return std::optional<std::string>("w2");
  };
  ASSERT_TRUE(f.store().PublishDocumentSet(StoreBg(), "acc", "d1", moved));
  EXPECT_TRUE(asked_in_transaction);
  EXPECT_EQ(f.Ids("acc", {.workspace_ids = {"w2"}, .query_vector = {1, 0, 0}, .limit = 10}),
            (std::vector<std::string>{"n1", "n2"}));
  EXPECT_TRUE(
      f.Ids("acc", {.workspace_ids = {"w1"}, .query_vector = {1, 0, 0}, .limit = 10}).empty());
  EXPECT_EQ(f.Count("doc_id = 'd1'"), 2);
  f.ExpectIntact();

  // The current set is never discarded; an unpublished one is.
  ASSERT_TRUE(f.store().DiscardDocumentSet(StoreBg(), "acc", "d1", 5));
  EXPECT_EQ(f.Count("doc_id = 'd1'"), 2);
  f.Put("acc", {Vec("x1", {1, 0, 0}, "w2", "d1")}, 6);
  ASSERT_TRUE(f.store().DiscardDocumentSet(StoreBg(), "acc", "d1", 6));
  EXPECT_EQ(f.Count("doc_id = 'd1'"), 2);
  f.ExpectIntact();

  // A document deleted while its set was written.
  f.Put("acc", {Vec("g1", {1, 0, 0}, "w2", "d1")}, 7);
  PublishRequest gone{.set = 7, .vectors = 1};
  gone.document_workspace = []() -> base::Result<std::optional<std::string>> {
    return std::optional<std::string>();
  };
  auto refused = f.store().PublishDocumentSet(StoreBg(), "acc", "d1", gone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Code(refused.error()), "document_not_found");
  EXPECT_EQ(f.Count("doc_id = 'd1'"), 2);
  EXPECT_EQ(f.Ids("acc", all), (std::vector<std::string>{"n1", "n2"}));
  f.ExpectIntact();
}

// Deleting a collection forgets its documents' current sets in the in-process copy as well as in
// the table: a later write of the same document in set 0 is searched by every plan.
TEST(DeleteCollectionTest, ALaterWriteOfTheSameDocumentIsSearchedInEveryPlan) {
  StoreFixture f(3);
  f.Ensure();
  f.Put("acc", {Vec("a", {1, 0, 0}, "w1", "d1")}, 7);
  ASSERT_TRUE(f.store().PublishDocumentSet(StoreBg(), "acc", "d1", {.set = 7}));
  SearchRequest all{.query_vector = {1, 0, 0}, .limit = 10};
  ASSERT_EQ(f.Ids("acc", all), std::vector<std::string>{"a"});  // the copy is loaded
  ASSERT_TRUE(f.store().DeleteCollection(StoreBg(), "acc_chunks"));
  f.Put("acc", {Vec("b", {1, 0, 0}, "w1", "d1")});
  EXPECT_EQ(f.Ids("acc", all), std::vector<std::string>{"b"});
  EXPECT_EQ(f.Ids("acc", all), f.Ids("acc", all));
  auto vec0 = f.MakeStore(3, SearchPlan::kVec0);
  auto found = vec0->Search(StoreBg(), "acc", all);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->results.size(), 1u);
  EXPECT_EQ(found->results[0].id, "b");
  f.ExpectIntact();
}

// At start-up the table of floats is counted too (a row of it lost while the server was
// stopped), and rows of sets that were never published are removed.
TEST(SchemaTest, TheStartUpCheckCountsTheFloatsAndRemovesUnpublishedSets) {
  StoreFixture f(3);
  f.Ensure();
  f.Put("acc", {Vec("a", {1, 0, 0}, "w1", "d1"), Vec("b", {0, 1, 0}, "w1", "d2")});
  f.Put("acc", {Vec("pending", {1, 0, 0}, "w1", "d1")}, 9);
  ASSERT_TRUE(f.database().Exec("DELETE FROM vq_vec_chunk_floats WHERE chunk_key = {:k}",
                                {{"k", ChunkKey("b")}}));
  auto restarted = f.MakeStore(3, SearchPlan::kScan);
  ASSERT_TRUE(restarted->EnsureSQLiteVecSchema(StoreBg()));
  EXPECT_EQ(*f.database().QueryInt("SELECT COUNT(*) FROM vq_vec_chunk_floats"), 2);
  EXPECT_EQ(f.Count(), 2);
  auto ids = restarted->Search(StoreBg(), "acc", {.query_vector = {0, 1, 0}, .limit = 10});
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->results.size(), 2u);
  EXPECT_EQ(ids->results[0].id, "b");
  f.ExpectIntact(restarted.get());
}

// The integrity check names each kind of disagreement: between the three forms of a row, and
// between the in-process copy and a fresh load.
TEST(IntegrityTest, NamesEveryDisagreement) {
  struct Case {
    std::string name;
    std::string sql;
    std::string expected;  // a part of one reported text
  };
  const Case cases[] = {
      {"workspace of the codes", "UPDATE vq_vec_chunk_codes SET workspace_id = 'w9'",
       "another collection, workspace"},
      {"a lost float row", "DELETE FROM vq_vec_chunk_floats", "not in the table of floats"},
      {"changed floats", "UPDATE vq_vec_chunk_floats SET embedding = X'0000803F0000000000000000'",
       "stored floats differ"},
      {"a codes row alone",
       "INSERT INTO vq_vec_chunk_codes SELECT collection_name, 77, workspace_id, doc_id, "
       "vector_kind, vector_set, scale, error, codes FROM vq_vec_chunk_codes",
       "not in the vec0 table"},
      {"a current set the copy does not know",
       "INSERT INTO vq_vec_document_sets VALUES ('acc_chunks', 'd1', 3)",
       "other current sets than a fresh load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f(3);
    f.Ensure();
    f.Put("acc", {Vec("a", {0.6f, 0.8f, 0}, "w1", "d1")});
    ASSERT_EQ(f.Ids("acc", {.query_vector = {1, 0, 0}, .limit = 1}).size(), 1u);
    f.ExpectIntact();
    ASSERT_TRUE(f.database().Exec(c.sql));
    auto problems = f.store().CheckIntegrity(StoreBg());
    ASSERT_TRUE(problems) << problems.error().Text();
    std::string all = ::testing::PrintToString(*problems);
    EXPECT_NE(all.find(c.expected), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace tallowfen::vector
