// The stored codes in blocks: how writes fill, free and compact them, a write undone with its
// transaction, and the conversion of a table of codes of the earlier form at start.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vector/block_rows.h"
#include "vector/code_reader.h"
#include "vector/fixture.h"
#include "vector/writer.h"

namespace tallowfen::vector {
namespace {
namespace code_blocks {

using testing::StoreFixture;
using testing::Vec;

using testing::Bg;
using testing::kEightSlots;
using testing::Numbered;
using testing::Range;

int64_t Int(StoreFixture& f, const std::string& sql) {
  auto n = f.database().QueryInt(sql);
  EXPECT_TRUE(n) << n.error().Text();
  return n.value_or(-1);
}

int64_t Blocks(StoreFixture& f, std::string_view account = "acc") {
  return Int(f, fmt::format("SELECT COUNT(*) FROM vq_vec_code_blocks WHERE collection_name = '{}'",
                            CollectionName(account)));
}

// The blocks that are neither their collection's last nor at least a quarter full.
int64_t ThinBlocks(StoreFixture& f) {
  return Int(f,
             "SELECT COUNT(*) FROM vq_vec_code_blocks b WHERE b.block_id < (SELECT "
             "MAX(block_id) FROM vq_vec_code_blocks l WHERE l.collection_name = "
             "b.collection_name) AND (SELECT COUNT(*) FROM vq_vec_chunk_codes c WHERE c.block_id "
             "= b.block_id) * 4 < 8");
}

// A parallel read of the blocks (on one to three threads) loads the rows of the table of codes
// with the codes of their slots.
void ExpectParallelLoadsTheTable(StoreFixture& f, std::string_view account) {
  const std::string collection = CollectionName(account);
  internal::ScanIndex by_row(3);
  auto load = by_row.BeginLoad(collection);
  f.AddStoredRows(collection, *load);
  ASSERT_TRUE(by_row.FinishLoad(std::move(load)));
  const auto want = by_row.ContentsOf(collection);
  for (int threads : {1, 2, 3}) {
    SCOPED_TRACE(fmt::format("{} threads", threads));
    internal::ScanIndex parallel(3);
    auto in_place = parallel.BeginLoad(collection);
    auto done =
        internal::ReadCodeRows(f.database().path(), collection, *in_place, threads, nullptr);
    ASSERT_TRUE(done) << done.error().Text();
    ASSERT_TRUE(*done);
    ASSERT_TRUE(parallel.FinishLoad(std::move(in_place)));
    const auto got = parallel.ContentsOf(collection);
    ASSERT_TRUE(want && got);
    ASSERT_EQ(got->rows.size(), want->rows.size());
    for (size_t i = 0; i < want->rows.size(); ++i) {
      const internal::IndexRow &a = got->rows[i], &b = want->rows[i];
      EXPECT_TRUE(a.key == b.key && a.workspace_id == b.workspace_id && a.doc_id == b.doc_id &&
                  a.kind == b.kind && a.set == b.set && a.scale == b.scale && a.error == b.error &&
                  a.codes == b.codes)
          << "row " << a.key;
    }
  }
}

// Every form agrees, the scan answers as sqlite-vec's KNN query does, a parallel load reads the
// table, and no block is left mostly free but its collection's last.
void ExpectConsistent(StoreFixture& f, SQLiteVecProvider* store = nullptr) {
  f.ExpectIntact(store);
  ExpectParallelLoadsTheTable(f, "acc");
  EXPECT_EQ(ThinBlocks(f), 0);
  auto knn = f.MakeStore(3, SearchPlan::kVec0);
  for (const SearchRequest& req :
       {SearchRequest{.query_vector = {1, 0.5f, 0}, .limit = 30},
        SearchRequest{.workspace_ids = {"w1"}, .query_vector = {1, 1, 1}, .limit = 5}}) {
    auto scan = (store ? store : &f.store())->Search(Bg(), "acc", req);
    auto exact = knn->Search(Bg(), "acc", req);
    ASSERT_TRUE(scan && exact);
    std::vector<std::string> a, b;
    for (const SearchResult& r : scan->results) a.push_back(r.id);
    for (const SearchResult& r : exact->results) b.push_back(r.id);
    EXPECT_EQ(a, b);
  }
}

TEST(CodeBlocksTest, WritesFillBlocksAndRemovalsFreeAndCompactThem) {
  StoreFixture f(3, SearchPlan::kScan, kEightSlots);
  f.Ensure();
  f.Put("acc", Range(0, 20));
  // Loaded now, so that the copy follows every step below.
  ASSERT_EQ(f.Ids("acc", {.query_vector = {1, 0, 0}, .limit = 1}).size(), 1u);
  EXPECT_EQ(Blocks(f), 3);  // 8, 8 and 4
  ExpectConsistent(f);

  // The first block keeps one row: it moves to the last block, and the first goes.
  DeleteRequest first;
  for (int i = 0; i < 7; ++i) first.ids.push_back(fmt::format("v{}", i));
  ASSERT_TRUE(f.store().Delete(Bg(), "acc", first));
  EXPECT_EQ(Blocks(f), 2);
  EXPECT_EQ(Int(f,
                "SELECT COUNT(*) FROM vq_vec_chunk_codes WHERE block_id = (SELECT "
                "MAX(block_id) FROM vq_vec_code_blocks)"),
            5);
  ExpectConsistent(f);

  struct Step {
    std::string name;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"replacing vectors frees their slots",
       [&] {
         std::vector<Vector> again = Range(8, 14);
         for (size_t i = 0; i < again.size(); ++i) {
           again[i].vector = {0.2f, 1, 0.3f + 0.05f * static_cast<float>(i)};
         }
         f.Put("acc", again);
       }},
      {"a removal by filter across blocks",
       [&] {
         DeleteRequest del;
         del.filter = {{"doc_id", "d1"}};
         ASSERT_TRUE(f.store().Delete(Bg(), "acc", del));
       }},
      {"a move between workspaces",
       [&] { ASSERT_TRUE(f.store().UpdateDocumentWorkspace(Bg(), "acc", "d2", "w1")); }},
      {"a set written, then published",
       [&] {
         std::vector<Vector> next = {Numbered(40, "d3"), Numbered(41, "d3")};
         f.Put("acc", next, 5);
         ASSERT_TRUE(f.store().PublishDocumentSet(Bg(), "acc", "d3", {.set = 5}));
       }},
      {"a set written, then discarded",
       [&] {
         f.Put("acc", {Numbered(50, "d0"), Numbered(51, "d0")}, 7);
         ASSERT_TRUE(f.store().DiscardDocumentSet(Bg(), "acc", "d0", 7));
       }},
      {"a vector taken over by another collection",
       [&] {
         f.Put("other", Range(30, 33));
         f.Put("other", {Numbered(15)});
         EXPECT_EQ(Blocks(f, "other"), 1);
       }},
      {"another collection removed",
       [&] {
         ASSERT_TRUE(f.store().DeleteCollection(Bg(), CollectionName("other")));
         EXPECT_EQ(Blocks(f, "other"), 0);
       }},
      {"every vector removed",
       [&] {
         DeleteRequest all;
         for (int i = 0; i < 60; ++i) all.ids.push_back(fmt::format("v{}", i));
         ASSERT_TRUE(f.store().Delete(Bg(), "acc", all));
         EXPECT_EQ(Blocks(f), 0);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    ExpectConsistent(f);
  }
}

// A write joined to the caller's transaction writes its block with it or not at all; two writes
// of one transaction into the same block keep each other's codes.
TEST(CodeBlocksTest, BlocksAreWrittenAndUndoneWithTheirTransaction) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "undone");
    StoreFixture f(3, SearchPlan::kScan, kEightSlots);
    f.Ensure();
    f.Put("acc", Range(0, 3));
    ASSERT_EQ(f.Ids("acc", {.query_vector = {1, 0, 0}, .limit = 1}).size(), 1u);
    auto st = f.database().RunInTransaction([&]() -> base::Status {
      f.Put("acc", Range(3, 6));
      f.Put("acc", Range(6, 10));
      DeleteRequest del;
      del.ids = {"v1"};
      if (auto r = f.store().Delete(Bg(), "acc", del); !r) return base::Fail(r.error());
      if (!commit) return base::Fail("undone");
      return base::Ok();
    });
    EXPECT_EQ(st.has_value(), commit);
    EXPECT_EQ(f.Count(), commit ? 9 : 3);
    EXPECT_EQ(Blocks(f), commit ? 2 : 1);
    ExpectConsistent(f);
  }
}

// Puts the tables of codes back into the earlier form: each row's codes in the row.
void MakeEarlierForm(StoreFixture& f) {
  auto st = f.database().RunInTransaction([&]() -> base::Status {
    for (const char* sql : {
             "CREATE TABLE earlier AS SELECT c.collection_name, c.chunk_key, c.workspace_id, "
             "c.doc_id, c.vector_kind, c.vector_set, c.scale, c.error, substr(b.codes, c.slot * "
             "3 + 1, 3) AS codes FROM vq_vec_chunk_codes c JOIN vq_vec_code_blocks b ON "
             "b.block_id = c.block_id",
             "DROP TABLE vq_vec_chunk_codes",
             "DROP TABLE vq_vec_code_blocks",
             "DROP TABLE vq_vec_code_block_rows",
             "CREATE TABLE vq_vec_chunk_codes (collection_name TEXT NOT NULL, chunk_key INTEGER "
             "NOT NULL, workspace_id TEXT NOT NULL, doc_id TEXT NOT NULL, vector_kind TEXT NOT "
             "NULL, vector_set INTEGER NOT NULL, scale REAL NOT NULL, error REAL NOT NULL, codes "
             "BLOB NOT NULL, PRIMARY KEY (collection_name, chunk_key)) WITHOUT ROWID",
             "INSERT INTO vq_vec_chunk_codes SELECT * FROM earlier",
             "DROP TABLE earlier",
             "CREATE UNIQUE INDEX vq_vec_chunk_codes_key ON vq_vec_chunk_codes (chunk_key)",
             "CREATE INDEX vq_vec_chunk_codes_doc_set ON vq_vec_chunk_codes (collection_name, "
             "doc_id, vector_set)",
         }) {
      if (auto r = f.database().Exec(sql); !r) return base::Fail(r.error());
    }
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().Text();
}

bool CodesInRows(StoreFixture& f) {
  return Int(f,
             "SELECT COUNT(*) FROM pragma_table_info('vq_vec_chunk_codes') WHERE name = "
             "'codes'") > 0;
}

// The conversion is one transaction: stopped midway it leaves the earlier form as it was, and
// the next start converts it; once converted, a start leaves the blocks alone.
TEST(CodeBlocksTest, CodesOfTheEarlierFormArePutIntoBlocksOnceAtStart) {
  StoreFixture f(3, SearchPlan::kScan, kEightSlots);
  f.Ensure();
  f.Put("acc", Range(0, 20));
  f.Put("other", Range(20, 23));
  f.Put("acc", {Numbered(30, "d9")}, 4);
  ASSERT_TRUE(f.store().PublishDocumentSet(Bg(), "acc", "d9", {.set = 4}));
  const SearchRequest req{.query_vector = {1, 0.5f, 0}, .limit = 30};
  const std::vector<std::string> before = f.Ids("acc", req);
  ASSERT_EQ(before.size(), 21u);
  MakeEarlierForm(f);
  ASSERT_TRUE(CodesInRows(f));
  const int64_t rows = Int(f, "SELECT COUNT(*) FROM vq_vec_chunk_codes");

  internal::VectorWriter writer(3, std::make_shared<internal::ScanIndex>(3), kEightSlots);
  int64_t written = 0;
  auto stopped =
      writer.Write(f.database(), {}, [&](internal::VectorWriter::Tx& tx) -> base::Status {
        auto done = tx.ConvertCodeRows([&](int64_t blocks) -> base::Status {
          written = blocks;
          return blocks == 2 ? base::Fail("stopped") : base::Ok();
        });
        if (!done) return base::Fail(done.error());
        return base::Ok();
      });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(written, 2);
  EXPECT_TRUE(CodesInRows(f));
  EXPECT_EQ(Int(f, "SELECT COUNT(*) FROM vq_vec_chunk_codes"), rows);
  EXPECT_EQ(Int(f,
                "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('vq_vec_code_blocks', "
                "'vq_vec_code_block_rows', 'vq_vec_chunk_codes_in_blocks')"),
            0);

  auto started = f.MakeStore(3, SearchPlan::kScan);
  ASSERT_TRUE(started->EnsureSQLiteVecSchema(Bg()));
  EXPECT_FALSE(CodesInRows(f));
  EXPECT_EQ(Int(f, "SELECT COUNT(*) FROM vq_vec_chunk_codes"), rows);
  EXPECT_EQ(Blocks(f), 3);  // 21 rows of one collection
  EXPECT_EQ(Blocks(f, "other"), 1);
  auto hits = started->Search(Bg(), "acc", req);
  ASSERT_TRUE(hits);
  std::vector<std::string> after;
  for (const SearchResult& r : hits->results) after.push_back(r.id);
  EXPECT_EQ(after, before);
  ExpectConsistent(f, started.get());

  const std::string layout_sql =
      "SELECT group_concat(chunk_key || ':' || block_id || ':' || slot) FROM (SELECT * FROM "
      "vq_vec_chunk_codes ORDER BY chunk_key)";
  auto layout = f.database().QueryOne(layout_sql);
  ASSERT_TRUE(layout);
  auto again = f.MakeStore(3, SearchPlan::kScan);
  ASSERT_TRUE(again->EnsureSQLiteVecSchema(Bg()));
  auto unchanged = f.database().QueryOne(layout_sql);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->Text(size_t{0}), layout->Text(size_t{0}));
}

// A damaged list of rows (a store's page gone bad, a file's bytes that passed their checksum by
// chance) decodes to nothing, whatever counts it claims, and never asks for memory it names.
TEST(CodeBlocksTest, ADamagedListOfRowsDecodesToNothing) {
  const std::string whole =
      internal::EncodeBlockRows({internal::BlockRow{7, 0, "ws", "doc", "chunk", 1, 0.5f, 0.01f}});
  ASSERT_TRUE(internal::DecodeBlockRows(whole));
  auto with_count = [](uint32_t n, std::string_view rest) {
    std::string out(sizeof n, '\0');
    std::memcpy(out.data(), &n, sizeof n);
    return out.append(rest);
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a count of texts no blob holds", with_count(0xFFFFFFFFu, "")},
      {"a text longer than the blob", with_count(1, with_count(1000, "ab"))},
      {"a count of rows beyond the blob", with_count(0, with_count(0xFFFFFFFFu, ""))},
      {"cut short", whole.substr(0, whole.size() - 1)},
      {"empty", ""},
  };
  for (const auto& [what, blob] : cases) {
    EXPECT_FALSE(internal::DecodeBlockRows(blob)) << what;
  }
}

}  // namespace code_blocks
}  // namespace
}  // namespace tallowfen::vector
