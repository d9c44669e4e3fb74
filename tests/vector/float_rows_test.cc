// Reading stored floats by key, as a search re-scores its candidates.
#include "vector/float_rows.h"

#include <gtest/gtest.h>

#include "vector/fixture.h"

namespace tallowfen::vector {
namespace {

using testing::StoreFixture;
using testing::Vec;

TEST(FloatRowsTest, ReadsRowsByKeyInOneCommittedState) {
  StoreFixture f(3);
  f.Ensure();
  f.Put("acc", {Vec("a", {1, 0, 0}), Vec("b", {0, 2, 0}), Vec("c", {0, 0, 3})});
  internal::FloatRows rows(f.database().path());

  auto read = rows.Begin();
  ASSERT_TRUE(read) << read.error().Text();
  auto a = (*read)->Floats(ChunkKey("a"));
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(*a);
  EXPECT_EQ(std::string(**a), EmbeddingBytes({1, 0, 0}));
  // A key without a row reads nothing, and the rows after it are read as before.
  auto missing = (*read)->Floats(ChunkKey("nothing"));
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_FALSE(*missing);
  auto c = (*read)->Floats(ChunkKey("c"));
  ASSERT_TRUE(c && *c);
  EXPECT_EQ(std::string(**c), EmbeddingBytes({0, 0, 3}));
  auto envelope = (*read)->Envelope(ChunkKey("c"));
  ASSERT_TRUE(envelope && *envelope);
  EXPECT_NE((*envelope)->find(R"("point_id":"c")"), std::string::npos) << **envelope;

  // A row removed while a read runs is still there for it; a later read no longer sees it.
  ASSERT_TRUE(f.store().Delete(base::Context::Background(), "acc", {.ids = {"b"}}));
  auto b = (*read)->Floats(ChunkKey("b"));
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(std::string(**b), EmbeddingBytes({0, 2, 0}));
  auto b_envelope = (*read)->Envelope(ChunkKey("b"));
  ASSERT_TRUE(b_envelope && *b_envelope);
  read->reset();
  for (int round = 0; round < 2; ++round) {  // on the kept connection, then again
    auto later = rows.Begin();
    ASSERT_TRUE(later) << later.error().Text();
    auto gone = (*later)->Floats(ChunkKey("b"));
    ASSERT_TRUE(gone) << gone.error().Text();
    EXPECT_FALSE(*gone);
    auto gone_envelope = (*later)->Envelope(ChunkKey("b"));
    ASSERT_TRUE(gone_envelope);
    EXPECT_FALSE(*gone_envelope);
    auto still = (*later)->Floats(ChunkKey("a"));
    ASSERT_TRUE(still && *still);
  }
}

TEST(FloatRowsTest, ADatabaseWithoutTheTableFails) {
  StoreFixture f(3);
  internal::FloatRows rows(f.database().path());
  ASSERT_TRUE(f.database().Exec("CREATE TABLE other (x INTEGER)"));
  auto read = rows.Begin();
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_FALSE((*read)->Floats(1));
}

// Without a file of its own the store re-scores with the statement over the candidates' keys.
TEST(FloatRowsTest, AStoreOverADatabaseWithoutAFileRescoresWithAQuery) {
  ASSERT_TRUE(framework::db::LoadSqliteVec());
  auto db = framework::db::Database::Open(":memory:");
  ASSERT_TRUE(db) << db.error().Text();
  Config config;
  config.vector_dimensions = 3;
  auto store = NewSQLiteVecProvider(config, **db, Options{SearchPlan::kScan, nullptr});
  ASSERT_TRUE(store);
  const base::Context bg = base::Context::Background();
  ASSERT_TRUE((*store)->EnsureSQLiteVecSchema(bg));
  UpsertRequest put;
  put.vectors = {Vec("far", {0, 1, 0}), Vec("near", {1, 0.1f, 0}), Vec("same", {2, 0, 0})};
  ASSERT_TRUE((*store)->Upsert(bg, "acc", put));
  auto found = (*store)->Search(bg, "acc", {.query_vector = {1, 0, 0}, .limit = 2});
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->results.size(), 2u);
  EXPECT_EQ(found->results[0].id, "same");
  EXPECT_NEAR(found->results[0].score, 1.0, 1e-6);
  EXPECT_EQ(found->results[1].id, "near");
  EXPECT_EQ(found->results[1].metadata.at("ws_id"), "ws1");
}

}  // namespace
}  // namespace tallowfen::vector
