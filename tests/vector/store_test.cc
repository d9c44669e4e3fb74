#include <gtest/gtest.h>
#include <malloc.h>

#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "framework/app.h"
#include "vector/fixture.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's interface (its headers are not always installed): the allocator's count of
// what it handed out, and the leak checker's pause.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" void __lsan_disable();
extern "C" void __lsan_enable();
#endif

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

// A vec0 table of the earlier declaration held each vector's workspace, document, kind and
// envelope as well (sqlite-vec leaks memory on every write of them). At start it is replaced by
// one of the current declaration over the same vectors, from a database whose tables of codes
// and floats are in step with it and from one from before those tables existed; every search
// answers as before.
TEST(SchemaTest, AVec0TableOfTheEarlierDeclarationIsReplacedKeepingItsVectors) {
  for (const bool with_copies : {true, false}) {
    SCOPED_TRACE(with_copies ? "with the tables of codes and floats" : "before them");
    StoreFixture f(3);
    f.Ensure();
    f.Put("acc", {Vec("a", {1, 0, 0}, "workspace_0000a", "document_0000a"),
                  Vec("b", {0.9f, 0.1f, 0}, "workspace_0000b", "document_0000b")});
    f.Put("acc", {Vec("n", {0.8f, 0.2f, 0}, "workspace_0000a", "document_0000n")}, 42);
    ASSERT_TRUE(f.store().PublishDocumentSet(StoreBg(), "acc", "document_0000n", {.set = 42}));
    f.Put("other", {Vec("o", {1, 0, 0}, "workspace_0000o", "document_0000o")});
    const std::vector<SearchRequest> requests = {
        {.query_vector = {1, 0, 0}, .limit = 10},
        {.workspace_ids = {"workspace_0000a"}, .query_vector = {1, 0, 0}, .limit = 10},
        {.query_vector = {1, 0, 0}, .limit = 10, .filter = {{"doc_id", "document_0000b"}}},
    };
    std::vector<std::vector<std::string>> before;
    for (const SearchRequest& req : requests) before.push_back(f.Ids("acc", req));
    ASSERT_EQ(before[0], (std::vector<std::string>{"a", "b", "n"}));

    // The same vectors in a table of the earlier declaration. sqlite-vec leaks on creating it
    // and writing into it: that is what the store no longer does, and not checked here.
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
    auto legacy = f.database().RunInTransaction([&]() -> base::Status {
      for (const std::string& sql : {
               std::string("CREATE TABLE legacy_rows AS SELECT c.chunk_key, c.collection_name, "
                           "c.workspace_id, c.doc_id, c.vector_kind, f.embedding, f.meta_json "
                           "FROM vq_vec_chunk_codes c JOIN vq_vec_chunk_floats f ON "
                           "f.chunk_key = c.chunk_key"),
               std::string("DROP TABLE vq_vec_chunks"),
               std::string("CREATE VIRTUAL TABLE vq_vec_chunks USING vec0(\n"
                           "  chunk_key INTEGER PRIMARY KEY,\n"
                           "  collection_name TEXT partition key,\n"
                           "  workspace_id TEXT,\n"
                           "  doc_id TEXT,\n"
                           "  vector_kind TEXT,\n"
                           "  embedding float[3] distance_metric=cosine,\n"
                           "  +meta_json TEXT\n"
                           ")"),
               std::string("INSERT INTO vq_vec_chunks (chunk_key, collection_name, workspace_id, "
                           "doc_id, vector_kind, embedding, meta_json) SELECT * FROM legacy_rows"),
               std::string("DROP TABLE legacy_rows"),
           }) {
        if (auto r = f.database().Exec(sql); !r) return base::Fail(r.error());
      }
      if (!with_copies) {
        if (auto r = f.database().Exec("DROP TABLE vq_vec_chunk_codes"); !r) {
          return base::Fail(r.error());
        }
        if (auto r = f.database().Exec("DROP TABLE vq_vec_chunk_floats"); !r) {
          return base::Fail(r.error());
        }
      }
      return base::Ok();
    });
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
    ASSERT_TRUE(legacy) << legacy.error().Text();

    auto upgraded = f.MakeStore(3, SearchPlan::kScan);
    ASSERT_TRUE(upgraded->EnsureSQLiteVecSchema(StoreBg()));
    auto sql = f.database().QueryOne("SELECT sql FROM sqlite_master WHERE name = 'vq_vec_chunks'");
    ASSERT_TRUE(sql);
    EXPECT_EQ(sql->Text(size_t{0}), base::ReplaceAll(ChunksTableSQL(3), "IF NOT EXISTS ", ""));
    EXPECT_EQ(f.Count(), 4);
    EXPECT_EQ(f.Count("doc_id = 'document_0000n' AND vector_set = 42"), 1);
    f.ExpectIntact(upgraded.get());
    auto vec0 = f.MakeStore(3, SearchPlan::kVec0);
    for (size_t i = 0; i < requests.size(); ++i) {
      for (SQLiteVecProvider* store : {upgraded.get(), vec0.get()}) {
        auto r = store->Search(StoreBg(), "acc", requests[i]);
        ASSERT_TRUE(r) << r.error().Text();
        std::vector<std::string> ids;
        for (const SearchResult& hit : r->results) ids.push_back(hit.id);
        EXPECT_EQ(ids, before[i]) << i;
      }
    }
    // Started again, nothing is left to do.
    ASSERT_TRUE(f.MakeStore(3, SearchPlan::kScan)->EnsureSQLiteVecSchema(StoreBg()));
    EXPECT_EQ(f.Count(), 4);
  }
}

// The table of floats holds every column of a vector but its collection. When the vec0 table or
// the table of codes differ from it at start (rows written into one table or removed from it
// while the server was stopped), they are repaired from it: a vector with floats and a
// collection gets the rows it lacks, the rows of a key without floats are removed.
TEST(SchemaTest, TheTablesAreRepairedFromTheTableOfFloats) {
  StoreFixture f(3);
  f.Ensure();
  f.Put("acc", {Vec("a", {1, 0, 0}), Vec("b", {0.9f, 0.1f, 0}, "ws2", "doc2")});
  f.Put("acc", {Vec("n", {0.8f, 0.2f, 0}, "ws1", "doc3")}, 42);
  ASSERT_TRUE(f.store().PublishDocumentSet(StoreBg(), "acc", "doc3", {.set = 42}));
  auto rows = [&](std::string_view table) {
    return *f.database().QueryInt(fmt::format("SELECT COUNT(*) FROM {}", table));
  };
  // Without its codes row; without its vec0 row; without its floats (it cannot be searched).
  f.WriteRaw("acc_chunks", Vec("x", {0.95f, 0.05f, 0}), {.codes = false});
  f.WriteRaw("acc_chunks", Vec("y", {0.7f, 0.3f, 0}), {.vec0 = false});
  f.WriteRaw("acc_chunks", Vec("z", {1, 0, 0}), {.floats = false});
  ASSERT_TRUE(f.database().Exec("DELETE FROM vq_vec_chunk_codes WHERE chunk_key = {:k}",
                                {{"k", ChunkKey("b")}}));
  // A row of floats of no collection at all.
  f.WriteRaw("acc_chunks", Vec("lost", {1, 0, 0}), {.vec0 = false, .codes = false});

  auto restarted = f.MakeStore(3, SearchPlan::kScan);
  ASSERT_TRUE(restarted->EnsureSQLiteVecSchema(StoreBg()));
  EXPECT_EQ(rows("vq_vec_chunks"), 5);
  EXPECT_EQ(rows("vq_vec_chunk_codes"), 5);
  EXPECT_EQ(rows("vq_vec_chunk_floats"), 5);
  EXPECT_EQ(f.Count("doc_id = 'doc3' AND vector_set = 42"), 1);
  EXPECT_EQ(f.Count("doc_id = 'doc2' AND workspace_id = 'ws2'"), 1);
  f.ExpectIntact(restarted.get());
  const SearchRequest req{.query_vector = {1, 0, 0}, .limit = 10};
  auto ids = [&](SQLiteVecProvider& store) {
    auto r = store.Search(StoreBg(), "acc", req);
    EXPECT_TRUE(r) << r.error().Text();
    std::vector<std::string> out;
    for (const SearchResult& hit : r.value_or(SearchResponse{}).results) out.push_back(hit.id);
    return out;
  };
  EXPECT_EQ(ids(*restarted), (std::vector<std::string>{"a", "x", "b", "n", "y"}));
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
      "SELECT v.chunk_key, v.collection_name, c.workspace_id, c.doc_id, c.vector_kind, "
      "f.meta_json FROM vq_vec_chunks v JOIN vq_vec_chunk_codes c ON c.chunk_key = v.chunk_key "
      "JOIN vq_vec_chunk_floats f ON f.chunk_key = v.chunk_key");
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

// The bytes the process has allocated and not freed.
size_t HeapInUseOfVecStore() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// Re-embedding one document again and again (a new set each time, written, published, the old
// one removed) takes no more memory once the database has reached its size: nothing of what the
// writes allocate is left behind. (sqlite-vec leaked about 400 bytes a vector on the columns
// the vec0 table held before, 400 kB a round here.)
TEST(UpsertTest, ReEmbeddingADocumentKeepsTheHeapFlat) {
  constexpr int kDims = 8;
  constexpr int kChunks = 1000;
  StoreFixture f(kDims);
  f.Ensure();
  const std::string doc = "document_0000001";
  auto round = [&](int64_t set) {
    UpsertRequest req;
    req.set = set;
    for (int i = 0; i < kChunks; ++i) {
      std::vector<float> v(kDims, 0.01f);
      v[static_cast<size_t>(i % kDims)] = 1.0f + static_cast<float>(set);
      req.vectors.push_back(
          Vec(fmt::format("vector_{}_{}", set, i), std::move(v), "workspace_00001", doc));
    }
    auto r = f.store().Upsert(StoreBg(), "account_0000001", req);
    ASSERT_TRUE(r) << r.error().Text();
    auto p = f.store().PublishDocumentSet(StoreBg(), "account_0000001", doc,
                                          {.set = set, .vectors = kChunks});
    ASSERT_TRUE(p) << p.error().Text();
  };
  for (int64_t set = 1; set <= 4; ++set) round(set);
  const size_t before = HeapInUseOfVecStore();
  for (int64_t set = 5; set <= 12; ++set) round(set);
  const size_t after = HeapInUseOfVecStore();
  EXPECT_EQ(f.Count(), kChunks);
  const int64_t grown = static_cast<int64_t>(after) - static_cast<int64_t>(before);
  EXPECT_LT(grown, 256 * 1024) << "the heap grew by " << grown << " bytes over 8 re-embeddings";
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
  f.WriteRaw("acc_chunks", Vec("other", {0, 0, 1}, "ws1", "d9"), {}, ChunkKey("a"));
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
  EXPECT_EQ(f.Envelope(ChunkKey("a1")),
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

// A publish removes the sets it replaced after its commit. A later set written and published in
// between (the document reprocessed again) is the current one by then: its rows stay, and so
// do the rows of a set that is still being written.
TEST(PublishTest, TheRemovalOfReplacedSetsKeepsTheSetsThatCameAfter) {
  StoreFixture f(3);
  f.Ensure();
  f.Put("acc", {Vec("old", {1, 0, 0}, "w1", "d1")});
  f.Put("acc", {Vec("s5", {0.9f, 0.1f, 0}, "w1", "d1")}, 5);
  SearchRequest all{.query_vector = {1, 0, 0}, .limit = 10};
  ASSERT_EQ(f.Ids("acc", all), std::vector<std::string>{"old"});  // loads the copy
  PublishRequest five{.set = 5, .vectors = 1};
  five.document_workspace = [&]() -> base::Result<std::optional<std::string>> {
    // Once set 5's publish has committed, and before it removes what it replaced: set 6 is
    // written and published, and set 7 begins.
    f.database().AfterCommit([&]() -> base::Status {
      std::thread([&] {
        f.Put("acc", {Vec("s6", {0.8f, 0.2f, 0}, "w1", "d1")}, 6);
        EXPECT_TRUE(f.store().PublishDocumentSet(StoreBg(), "acc", "d1", {.set = 6, .vectors = 1}));
        f.Put("acc", {Vec("s7", {0.7f, 0.3f, 0}, "w1", "d1")}, 7);
      }).join();
      return base::Ok();
    });
    return std::optional<std::string>("w1");
  };
  ASSERT_TRUE(f.store().PublishDocumentSet(StoreBg(), "acc", "d1", five));
  EXPECT_EQ(f.Ids("acc", all), std::vector<std::string>{"s6"});
  EXPECT_EQ(f.Count("doc_id = 'd1'"), 2);  // s6, and s7 still to be published
  f.ExpectIntact();
  ASSERT_TRUE(f.store().PublishDocumentSet(StoreBg(), "acc", "d1", {.set = 7, .vectors = 1}));
  EXPECT_EQ(f.Ids("acc", all), std::vector<std::string>{"s7"});
  EXPECT_EQ(f.Count("doc_id = 'd1'"), 1);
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

// At start-up the table of floats is counted too: a vector whose row of floats (and envelope)
// was lost while the server was stopped is removed, its other rows with it. Rows of sets that
// were never published are removed.
TEST(SchemaTest, TheStartUpCheckCountsTheFloatsAndRemovesUnpublishedSets) {
  StoreFixture f(3);
  f.Ensure();
  f.Put("acc", {Vec("a", {1, 0, 0}, "w1", "d1"), Vec("b", {0, 1, 0}, "w1", "d2")});
  f.Put("acc", {Vec("pending", {1, 0, 0}, "w1", "d1")}, 9);
  ASSERT_TRUE(f.database().Exec("DELETE FROM vq_vec_chunk_floats WHERE chunk_key = {:k}",
                                {{"k", ChunkKey("b")}}));
  auto restarted = f.MakeStore(3, SearchPlan::kScan);
  ASSERT_TRUE(restarted->EnsureSQLiteVecSchema(StoreBg()));
  EXPECT_EQ(*f.database().QueryInt("SELECT COUNT(*) FROM vq_vec_chunk_floats"), 1);
  EXPECT_EQ(*f.database().QueryInt("SELECT COUNT(*) FROM vq_vec_chunk_codes"), 1);
  EXPECT_EQ(f.Count(), 1);
  auto ids = restarted->Search(StoreBg(), "acc", {.query_vector = {0, 1, 0}, .limit = 10});
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->results.size(), 1u);
  EXPECT_EQ(ids->results[0].id, "a");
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
       "another workspace than its codes row"},
      {"collection of the codes", "UPDATE vq_vec_chunk_codes SET collection_name = 'x_chunks'",
       "its codes row names another collection"},
      {"an envelope of another id",
       "UPDATE vq_vec_chunk_floats SET meta_json = "
       "'{\"point_id\":\"b\",\"vector_kind\":\"chunk\",\"payload\":{\"doc_id\":\"d1\","
       "\"ws_id\":\"w1\"}}'",
       "its key is not that of its vector id"},
      {"a lost float row", "DELETE FROM vq_vec_chunk_floats", "not in the table of floats"},
      {"changed floats", "UPDATE vq_vec_chunk_floats SET embedding = X'0000803F0000000000000000'",
       "stored floats differ"},
      {"a codes row alone",
       "INSERT INTO vq_vec_chunk_codes SELECT collection_name, 77, workspace_id, doc_id, "
       "vector_kind, vector_set, scale, error, block_id, slot + 1 FROM vq_vec_chunk_codes",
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
