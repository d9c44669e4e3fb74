// The int8 copy: its error bound, which rows a scan hands back for re-scoring, and loads that
// take in the changes committed while they read.
#include "vector/scan_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "vector/code_reader.h"
#include "vector/fixture.h"
#include "vector/kernels.h"
#include "vector/writer.h"

namespace tallowfen::vector::internal {
namespace {

using vector::testing::RandomUnit;

double ExactDot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += double{a[i]} * b[i];
  return s;
}

IndexRow RowOf(int64_t key, const std::vector<float>& v, std::string doc = "d1", int64_t set = 0,
               std::string ws = "w1") {
  auto [codes, q] = CodesOf(v.data(), v.size(), static_cast<int>(v.size()));
  return IndexRow{key, std::move(ws), std::move(doc), "chunk",
                  set, q.scale,       q.error,        std::move(codes)};
}

std::set<int64_t> Keys(const std::vector<Candidate>& cs) {
  std::set<int64_t> out;
  for (const Candidate& c : cs) out.insert(c.key);
  return out;
}

TEST(QuantizeTest, TheBoundHoldsForEveryUnitQuery) {
  for (int dims : {3, 24, 768}) {
    std::mt19937 rng(dims);
    std::vector<std::vector<float>> vs;
    for (int i = 0; i < 20; ++i) vs.push_back(RandomUnit(rng, dims));
    std::vector<float> spike(dims, 0.001f);  // one large component, the rest small
    spike[0] = 1;
    Normalize(spike.data(), spike.size());
    vs.push_back(spike);
    for (const auto& v : vs) {
      std::vector<int8_t> codes(dims);
      Quantized q = Quantize(v.data(), v.size(), codes.data());
      ASSERT_GT(q.scale, 0);
      for (int t = 0; t < 50; ++t) {
        std::vector<float> query = RandomUnit(rng, dims);
        double approx = 0;
        for (int i = 0; i < dims; ++i) approx += double{query[i]} * q.scale * codes[i];
        EXPECT_LE(std::fabs(ExactDot(query, v) - approx), q.error + 1e-6) << dims;
      }
    }
  }
  std::vector<int8_t> codes(4, 7);
  std::vector<float> zero(4, 0.0f);
  EXPECT_EQ(Quantize(zero.data(), 4, codes.data()).scale, 0);
  EXPECT_EQ(codes, std::vector<int8_t>(4, 0));
}

// Every candidate's bounds hold its exact distance, and the k nearest are all candidates, on
// data where int8 codes cannot tell neighbours apart (three dimensions, a tenth of a degree
// apart, with exact duplicates) and on random data; filters apply before the bound.
TEST(CandidatesTest, HoldTheNearestWhateverTheirSpacing) {
  struct Case {
    const char* name;
    int dims;
    std::function<std::vector<float>(int, std::mt19937&)> make;
  };
  const Case cases[] = {
      {"fine angles", 3,
       [](int i, std::mt19937&) {
         const double r = (i / 2) * 0.1 * M_PI / 180;  // pairs of equal vectors
         return std::vector<float>{static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r)),
                                   0};
       }},
      {"random", 64, [](int, std::mt19937& rng) { return RandomUnit(rng, 64); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(5);
    ScanIndex index(c.dims);
    index.FinishLoad(index.BeginLoad("acc"));
    std::vector<std::vector<float>> vs;
    for (int i = 0; i < 600; ++i) {
      vs.push_back(c.make(i, rng));
      index.Put("acc", RowOf(i + 1, vs.back(), "d1", 0, i % 3 == 0 ? "w2" : "w1"));
    }
    for (int t = 0; t < 10; ++t) {
      const std::vector<float> query = t == 0 ? vs[0] : RandomUnit(rng, c.dims);
      for (int k : {1, 10, 50}) {
        auto got = index.Candidates("acc", query, k, "chunk", {"w1"}, 100000);
        ASSERT_TRUE(got);
        std::vector<std::pair<double, int64_t>> exact;
        for (int i = 0; i < 600; ++i) {
          if (i % 3 == 0) continue;  // another workspace
          exact.emplace_back(1 - ExactDot(query, vs[i]), i + 1);
        }
        std::sort(exact.begin(), exact.end());
        const std::set<int64_t> keys = Keys(*got);
        for (int r = 0; r < k; ++r) EXPECT_TRUE(keys.count(exact[r].second)) << "rank " << r;
        for (const Candidate& cand : *got) {
          EXPECT_NE(cand.key % 3, 1) << "a row of another workspace";
          const double d = 1 - ExactDot(query, vs[cand.key - 1]);
          EXPECT_LE(cand.lower, d + 1e-6);
          EXPECT_GE(cand.upper, d - 1e-6);
        }
        // On random data the bound leaves few to re-score.
        if (c.dims == 64 && k == 10) {
          EXPECT_LT(got->size(), 200u);
        }
      }
    }
  }
}

TEST(CandidatesTest, AtMostTheLimitAndOnlyUsableRowsOfTheKindAndCurrentSet) {
  ScanIndex index(3);
  EXPECT_FALSE(index.Candidates("acc", {1, 0, 0}, 5, "chunk", {}, 10));
  index.FinishLoad(index.BeginLoad("acc"));
  for (int i = 1; i <= 50; ++i) index.Put("acc", RowOf(i, {1, 0, 0}));  // all alike
  index.Put("acc", RowOf(100, {0, 0, 0}));                              // no direction
  IndexRow other = RowOf(101, {1, 0, 0});
  other.kind = "summary";
  index.Put("acc", other);
  index.Put("acc", RowOf(102, {1, 0, 0}, "d2", 7));  // a set that is not current
  auto got = index.Candidates("acc", {1, 0, 0}, 5, "chunk", {}, 20);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 20u);
  for (const Candidate& c : *got) EXPECT_LE(c.key, 50);
  index.SetCurrentSet("acc", "d2", 7);
  EXPECT_TRUE(Keys(*index.Candidates("acc", {1, 0, 0}, 5, "chunk", {}, 100)).count(102));
  EXPECT_TRUE(index.Candidates("acc", {0, 0, 0}, 5, "chunk", {}, 100)->empty());
}

// Random puts, replacements and removals (keys that collide in the table of slots among them)
// keep exactly the rows of a plain model.
TEST(ScanIndexTest, PutsAndRemovalsKeepTheRowsOfAModel) {
  ScanIndex index(3);
  index.FinishLoad(index.BeginLoad("acc"));
  std::mt19937 rng(11);
  std::uniform_int_distribution<int64_t> key(1, 300);
  std::set<int64_t> model;
  for (int step = 0; step < 5000; ++step) {
    const int64_t k = key(rng) * 1024;  // multiples of a power of two share low bits
    if (rng() % 3 == 0) {
      index.RemoveKeys("acc", {k});
      model.erase(k);
    } else {
      index.Put("acc", RowOf(k, {1, 0, 0}));
      model.insert(k);
    }
    if (step % 500 == 0 || step == 4999) {
      ASSERT_EQ(index.Size("acc"), model.size());
      EXPECT_EQ(Keys(*index.Candidates("acc", {1, 0, 0}, 1000, "chunk", {}, 1000)), model);
    }
  }
}

// Changes that reach the index while a copy loads are applied to it before it is installed,
// whether the rows read already hold them or not; a load of a cleared index installs nothing.
TEST(ScanIndexTest, ALoadTakesInTheChangesThatLandWhileItReads) {
  ScanIndex index(3);
  auto loading = index.BeginLoad("acc");
  EXPECT_FALSE(index.Loaded("acc"));
  index.Put("acc", RowOf(1, {1, 0, 0}));              // committed after the read began
  index.RemoveKeys("acc", {2});                       // the read still sees row 2
  index.SetCurrentSet("acc", "d3", 5);                // row 3's set 0 is no longer current
  index.SetWorkspace("acc", {4}, "w9");               // row 4 moves
  index.Put("other", RowOf(5, {1, 0, 0}));            // row 5 moves to another account
  loading->Add(2, "w1", "d2", "chunk", 0, 0, 0, "");  // without a direction: never a hit
  const IndexRow three = RowOf(3, {1, 0, 0}, "d3"), four = RowOf(4, {1, 0, 0}, "d4"),
                 five = RowOf(5, {1, 0, 0}, "d5"), one = RowOf(1, {1, 0, 0});
  for (const IndexRow* r : {&three, &four, &five, &one}) {
    loading->Add(r->key, r->workspace_id, r->doc_id, r->kind, r->set, r->scale, r->error, r->codes);
  }
  ASSERT_TRUE(index.FinishLoad(std::move(loading)));
  EXPECT_EQ(index.Size("acc"), 3u);  // 1, 3 and 4
  EXPECT_EQ(Keys(*index.Candidates("acc", {1, 0, 0}, 10, "chunk", {}, 100)),
            (std::set<int64_t>{1, 4}));
  EXPECT_EQ(Keys(*index.Candidates("acc", {1, 0, 0}, 10, "chunk", {"w9"}, 100)),
            (std::set<int64_t>{4}));

  auto cleared = index.BeginLoad("late");
  index.Clear();
  cleared->Add(9, "w1", "d1", "chunk", 0, three.scale, three.error, three.codes);
  EXPECT_FALSE(index.FinishLoad(std::move(cleared)));
  EXPECT_FALSE(index.Loaded("late"));
  EXPECT_FALSE(index.Loaded("acc"));
}

// Two copies hold the same rows, texts and current sets.
void ExpectSameContents(const ScanIndex& a, const ScanIndex& b, std::string_view collection) {
  auto x = a.ContentsOf(collection), y = b.ContentsOf(collection);
  ASSERT_TRUE(x && y);
  ASSERT_EQ(x->rows.size(), y->rows.size());
  for (size_t i = 0; i < x->rows.size(); ++i) {
    const IndexRow &r = x->rows[i], &q = y->rows[i];
    EXPECT_EQ(std::tie(r.key, r.workspace_id, r.doc_id, r.kind, r.set, r.scale, r.error, r.codes),
              std::tie(q.key, q.workspace_id, q.doc_id, q.kind, q.set, q.scale, q.error, q.codes))
        << "row " << r.key;
  }
  EXPECT_EQ(x->current_sets, y->current_sets);
}

// Rows written in place by several threads, each into its own range of slots with texts of its
// own, make the copy that adding them one by one makes, changes that land meanwhile included;
// a slot left empty or a key twice adopts nothing.
TEST(ScanIndexTest, RowsFilledInPlaceOnSeveralThreadsMakeTheSameCopy) {
  std::mt19937 rng(7);
  std::vector<IndexRow> rows;
  for (int64_t key = 1; key <= 300; ++key) {
    rows.push_back(RowOf(key * 7919, RandomUnit(rng, 8), "d" + std::to_string(key % 13), key % 3,
                         "w" + std::to_string(key % 4)));
  }
  rows[5].codes.clear();  // without a direction
  ScanIndex added(8), filled(8);
  auto by_row = added.BeginLoad("acc");
  auto in_place = filled.BeginLoad("acc");
  const IndexRow late = RowOf(1, RandomUnit(rng, 8));
  for (ScanIndex* index : {&added, &filled}) {
    index->Put("acc", late);
    index->SetCurrentSet("acc", "d2", 2);
    index->RemoveKeys("acc", {rows[9].key});
  }
  for (const IndexRow& r : rows) {
    by_row->Add(r.key, r.workspace_id, r.doc_id, r.kind, r.set, r.scale, r.error, r.codes);
  }
  by_row->SetCurrentSet("d4", 1);
  in_place->SetCurrentSet("d4", 1);
  const size_t first = in_place->Extend(rows.size());
  std::vector<ScanIndex::Loading::Fill> fills;
  for (int i = 0; i < 3; ++i) fills.emplace_back(*in_place);
  {
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < fills.size(); ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = t * 100; i < (t + 1) * 100; ++i) {
          const IndexRow& r = rows[i];
          fills[t].Set(first + i, r.key, r.workspace_id, r.doc_id, r.kind, r.set, r.scale, r.error,
                       r.codes);
        }
      });
    }
  }
  ASSERT_TRUE(in_place->Adopt(fills));
  ASSERT_TRUE(added.FinishLoad(std::move(by_row)));
  ASSERT_TRUE(filled.FinishLoad(std::move(in_place)));
  ExpectSameContents(added, filled, "acc");
  const std::vector<float> query = RandomUnit(rng, 8);
  auto want = added.Candidates("acc", query, 10, "chunk", {"w1", "w2"}, 20);
  auto got = filled.Candidates("acc", query, 10, "chunk", {"w1", "w2"}, 20);
  ASSERT_TRUE(want && got);
  EXPECT_EQ(Keys(*got), Keys(*want));

  for (bool twice : {false, true}) {
    auto load = filled.BeginLoad("other");
    const size_t at = load->Extend(2);
    std::vector<ScanIndex::Loading::Fill> one;
    one.emplace_back(*load);
    one[0].Set(at, 11, "w1", "d1", "chunk", 0, rows[0].scale, rows[0].error, rows[0].codes);
    if (twice) one[0].Set(at + 1, 11, "w1", "d1", "chunk", 0, 0, 0, "");
    EXPECT_FALSE(load->Adopt(one)) << (twice ? "a key twice" : "an empty slot");
  }
}

// Fills that enter their rows' keys on their own threads at once make the copy Adopt makes by
// itself; a key that two threads set adopts nothing.
TEST(ScanIndexTest, KeysEnteredByTheFillsAtOnceMakeTheSameCopy) {
  std::mt19937 rng(9);
  std::vector<IndexRow> rows;
  for (int64_t key = 1; key <= 3000; ++key) rows.push_back(RowOf(key * 104729, RandomUnit(rng, 8)));
  for (const bool shared_key : {false, true}) {
    SCOPED_TRACE(shared_key ? "a key on two threads" : "every key once");
    ScanIndex by_adopt(8), by_fills(8);
    for (ScanIndex* index : {&by_adopt, &by_fills}) {
      auto load = index->BeginLoad("acc");
      const size_t first = load->Extend(rows.size());
      std::vector<ScanIndex::Loading::Fill> fills;
      for (int i = 0; i < 3; ++i) fills.emplace_back(*load);
      if (index == &by_fills) load->ReserveKeys();
      {
        std::vector<std::jthread> threads;
        for (size_t t = 0; t < fills.size(); ++t) {
          threads.emplace_back([&, t, index] {
            for (size_t i = t * 1000; i < (t + 1) * 1000; ++i) {
              // The last row of the second thread takes the first thread's first key.
              const int64_t key = shared_key && i == 1999 ? rows[0].key : rows[i].key;
              const IndexRow& r = rows[i];
              fills[t].Set(first + i, key, r.workspace_id, r.doc_id, r.kind, r.set, r.scale,
                           r.error, r.codes);
            }
            if (index == &by_fills) fills[t].IndexKeys();
          });
        }
      }
      EXPECT_EQ(load->Adopt(fills), !shared_key);
      if (!shared_key) {
        ASSERT_TRUE(index->FinishLoad(std::move(load)));
      }
    }
    if (shared_key) continue;
    ExpectSameContents(by_adopt, by_fills, "acc");
    // The table of keys finds every row: each can be replaced and removed by key.
    const IndexRow replaced = RowOf(rows[20].key, RandomUnit(rng, 8), "d9");
    for (ScanIndex* index : {&by_adopt, &by_fills}) {
      index->RemoveKeys("acc", {rows[10].key, rows[1500].key, rows[2999].key});
      index->Put("acc", replaced);
      EXPECT_EQ(index->Size("acc"), rows.size() - 3);
    }
    ExpectSameContents(by_adopt, by_fills, "acc");
  }
}

// The parallel read of a database file's table of codes loads what the table holds, read
// on one thread or several.
TEST(ScanIndexTest, AParallelReadOfTheStoredCodesLoadsTheTable) {
  vector::testing::StoreFixture f(8);
  f.Ensure();
  std::mt19937 rng(11);
  std::vector<Vector> vectors;
  for (int i = 0; i < 250; ++i) {
    vectors.push_back(vector::testing::Vec("v" + std::to_string(i), RandomUnit(rng, 8),
                                           "ws" + std::to_string(i % 3),
                                           "doc" + std::to_string(i % 17)));
  }
  f.Put("acc", vectors);
  auto name = f.database().QueryOne("SELECT DISTINCT collection_name FROM vq_vec_chunk_codes");
  ASSERT_TRUE(name) << name.error().Text();
  const std::string collection = name->Text(size_t{0});
  ASSERT_FALSE(collection.empty());
  ScanIndex by_row(8);
  auto load = by_row.BeginLoad(collection);
  f.AddStoredRows(collection, *load);
  ASSERT_TRUE(by_row.FinishLoad(std::move(load)));
  for (int threads : {1, 3}) {
    ScanIndex parallel(8);
    auto in_place = parallel.BeginLoad(collection);
    auto done = ReadCodeRows(f.database().path(), collection, *in_place, threads, nullptr);
    ASSERT_TRUE(done) << done.error().Text();
    ASSERT_TRUE(*done);
    ASSERT_TRUE(parallel.FinishLoad(std::move(in_place)));
    ExpectSameContents(by_row, parallel, collection);
  }
}

}  // namespace
}  // namespace tallowfen::vector::internal
