#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "testing/wait.h"
#include "vector/fixture.h"

namespace tallowfen::vector {
namespace {

using testing::Code;
using testing::Message;
using testing::StoreFixture;
using testing::Vec;

const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// A unit vector in the x-y plane at `degrees` from the x axis.
std::vector<float> At(double degrees) {
  double r = degrees * M_PI / 180;
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r)), 0};
}

// Every search behaviour holds for both plans.
class SearchTest : public ::testing::TestWithParam<SearchPlan> {
 protected:
  SearchTest() : f_(3, GetParam()) {}
  void SetUp() override { f_.Ensure(); }
  StoreFixture f_;
};

INSTANTIATE_TEST_SUITE_P(Plans, SearchTest, ::testing::Values(SearchPlan::kScan, SearchPlan::kVec0),
                         [](const auto& plan) {
                           return plan.param == SearchPlan::kScan ? "Scan" : "Vec0";
                         });

TEST_P(SearchTest, ScoresAreOneMinusHalfTheCosineDistance) {
  f_.Put("acc", {Vec("same", At(0)), Vec("near", At(45)), Vec("orthogonal", At(90)),
                 Vec("opposite", At(180))});
  auto r = f_.store().Search(Bg(), "acc", {.query_vector = {2, 0, 0}, .limit = 10});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->results.size(), 4u);
  EXPECT_EQ(r->total, 4);
  const std::pair<const char*, float> want[] = {{"same", 1.0f},
                                                {"near", 1 - (1 - std::sqrt(0.5f)) / 2},
                                                {"orthogonal", 0.5f},
                                                {"opposite", 0.0f}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r->results[i].id, want[i].first);
    EXPECT_NEAR(r->results[i].score, want[i].second, 1e-5) << want[i].first;
    EXPECT_TRUE(r->results[i].vector.empty());
  }
  EXPECT_EQ(r->results[0].metadata.at("ws_id"), "ws1");

  auto above = f_.Ids("acc", {.query_vector = {1, 0, 0}, .limit = 10, .score_threshold = 0.8f});
  EXPECT_EQ(above, (std::vector<std::string>{"same", "near"}));
}

TEST_P(SearchTest, OffsetLimitAndCandidateCap) {
  std::vector<Vector> vs;
  for (int i = 0; i < 510; ++i) vs.push_back(Vec("v" + std::to_string(i), At(i * 0.3)));
  f_.Put("acc", vs);
  auto page = f_.Ids("acc", {.query_vector = {1, 0, 0}, .limit = 10, .offset = 5});
  std::vector<std::string> want;
  for (int i = 5; i < 15; ++i) want.push_back("v" + std::to_string(i));
  EXPECT_EQ(page, want);

  EXPECT_TRUE(f_.Ids("acc", {.query_vector = {1, 0, 0}}).empty());
  // At most 500 candidates.
  EXPECT_EQ(f_.Ids("acc", {.query_vector = {1, 0, 0}, .limit = 600}).size(), 500u);
  EXPECT_EQ(f_.Ids("acc", {.query_vector = {1, 0, 0}, .limit = 10, .offset = 495}).size(), 5u);
}

TEST_P(SearchTest, MetadataFilterAppliesToTheNearestCandidates) {
  std::vector<Vector> vs;
  for (int i = 0; i < 6; ++i) {
    Vector v = Vec("v" + std::to_string(i), At(i * 10));
    v.metadata["chnk_idx"] = i % 2;
    vs.push_back(v);
  }
  f_.Put("acc", vs);
  // Numbers match their decimal text.
  EXPECT_EQ(f_.Ids("acc", {.query_vector = {1, 0, 0}, .limit = 6, .filter = {{"chnk_idx", "1"}}}),
            (std::vector<std::string>{"v1", "v3", "v5"}));
  // Filtered-out candidates are not replaced by farther ones.
  EXPECT_EQ(f_.Ids("acc", {.query_vector = {1, 0, 0}, .limit = 2, .filter = {{"chnk_idx", "1"}}}),
            (std::vector<std::string>{"v1"}));
  EXPECT_TRUE(
      f_.Ids("acc", {.query_vector = {1, 0, 0}, .limit = 6, .filter = {{"absent", ""}}}).empty());
}

TEST_P(SearchTest, WorkspaceFilterIsPartOfTheNearestNeighbourQuery) {
  // The nearest vectors all lie in w1; w2 and w3 hold farther ones.
  std::vector<Vector> vs;
  for (int i = 0; i < 12; ++i) vs.push_back(Vec("a" + std::to_string(i), At(i), "w1"));
  vs.push_back(Vec("b0", At(40), "w2"));
  vs.push_back(Vec("b1", At(60), "w2"));
  vs.push_back(Vec("c0", At(50), "w3"));
  f_.Put("acc", vs);
  f_.Put("other", {Vec("x", At(0), "w2")});

  EXPECT_EQ(f_.Ids("acc", {.workspace_ids = {"w2", "w3"}, .query_vector = {1, 0, 0}, .limit = 2}),
            (std::vector<std::string>{"b0", "c0"}));
  EXPECT_EQ(f_.Ids("acc", {.workspace_ids = {"w3"}, .query_vector = {1, 0, 0}, .limit = 5}),
            std::vector<std::string>{"c0"});
  EXPECT_EQ(f_.Ids("acc", {.workspace_ids = {"", "w2", "nowhere"},
                           .query_vector = {1, 0, 0},
                           .limit = 5,
                           .offset = 1}),
            std::vector<std::string>{"b1"});
  // Only empty ids: the whole collection.
  EXPECT_EQ(f_.Ids("acc", {.workspace_ids = {"", ""}, .query_vector = {1, 0, 0}, .limit = 2}),
            (std::vector<std::string>{"a0", "a1"}));
  EXPECT_TRUE(
      f_.Ids("acc", {.workspace_ids = {"nowhere"}, .query_vector = {1, 0, 0}, .limit = 5}).empty());
}

// A document's new vectors written as another set are not searched until that set is
// published; publishing replaces the earlier ones at once and removes them. Other documents are
// untouched, a store that loads the table afresh sees the same, and deleting the document's
// vectors starts it again from set 0.
TEST_P(SearchTest, OnlyTheCurrentSetOfADocumentIsSearched) {
  f_.Put("acc", {Vec("old1", At(0), "ws1", "d1"), Vec("old2", At(10), "ws1", "d1"),
                 Vec("other", At(5), "ws1", "d2")});
  f_.Put("acc", {Vec("new1", At(1), "ws1", "d1")}, 7);
  SearchRequest req;
  req.query_vector = At(0);
  req.limit = 10;
  EXPECT_EQ(f_.Ids("acc", req), (std::vector<std::string>{"old1", "other", "old2"}));
  auto fresh = f_.MakeStore(3, GetParam());
  auto again = fresh->Search(Bg(), "acc", req);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->results.size(), 3u);
  EXPECT_EQ(again->results[0].id, "old1");

  ASSERT_TRUE(f_.store().PublishDocumentSet(Bg(), "acc", "d1", {.set = 7}));
  EXPECT_EQ(f_.Ids("acc", req), (std::vector<std::string>{"new1", "other"}));
  f_.ExpectIntact();
  EXPECT_EQ(f_.Count("doc_id = 'd1'"), 1);
  auto after = f_.MakeStore(3, GetParam());
  auto reloaded = after->Search(Bg(), "acc", req);
  ASSERT_TRUE(reloaded);
  ASSERT_EQ(reloaded->results.size(), 2u);
  EXPECT_EQ(reloaded->results[0].id, "new1");

  // The set survives a move to another workspace.
  ASSERT_TRUE(f_.store().UpdateDocumentWorkspace(Bg(), "acc", "d1", "ws2"));
  req.workspace_ids = {"ws2"};
  EXPECT_EQ(f_.Ids("acc", req), (std::vector<std::string>{"new1"}));
  req.workspace_ids.clear();

  DeleteRequest del;
  del.filter["doc_id"] = "d1";
  ASSERT_TRUE(f_.store().Delete(Bg(), "acc", del));
  f_.Put("acc", {Vec("plain", At(0), "ws1", "d1")});
  EXPECT_EQ(f_.Ids("acc", req), (std::vector<std::string>{"plain", "other"}));
  f_.ExpectIntact();
}

// Rows of a set still being written that lie nearer than the published ones never take their
// places among the k nearest, however many of them there are; inside a transaction too (where
// the scan plan answers with sqlite-vec's query).
TEST_P(SearchTest, RowsOfAnUnpublishedSetNeverTakeThePlacesOfPublishedOnes) {
  for (int unpublished : {10, 4200}) {
    SCOPED_TRACE(unpublished);
    StoreFixture f(3, GetParam());
    f.Ensure();
    std::vector<Vector> published, pending;
    for (int i = 0; i < 10; ++i) published.push_back(Vec("p" + std::to_string(i), At(40 + i)));
    for (int i = 0; i < unpublished; ++i)
      pending.push_back(Vec("u" + std::to_string(i), At(9.0 * i / unpublished)));
    f.Put("acc", published);
    f.Put("acc", pending, 9);
    const std::vector<std::string> want = {"p0", "p1", "p2", "p3", "p4"};
    SearchRequest req{.query_vector = At(0), .limit = 5};
    EXPECT_EQ(f.Ids("acc", req), want);
    base::Result<SearchResponse> inside = base::Fail("not run");
    ASSERT_TRUE(f.database().RunInTransaction([&]() -> base::Status {
      inside = f.store().Search(Bg(), "acc", req);
      return base::Ok();
    }));
    ASSERT_TRUE(inside) << inside.error().Text();
    ASSERT_EQ(inside->results.size(), 5u);
    EXPECT_EQ(inside->results[0].id, "p0");
    EXPECT_EQ(inside->results[4].id, "p4");
    req.workspace_ids = {"ws1"};
    EXPECT_EQ(f.Ids("acc", req), want);
  }
}

// A search restricted to a workspace that runs in the moment after a move of a document out of
// it has committed, before the in-process copy has followed (the commit's callbacks), never
// answers the moved vectors, which now belong to another workspace.
TEST_P(SearchTest, AWorkspaceSearchRacingAMoveAnswersThatWorkspaceAlone) {
  f_.Put("acc", {Vec("a1", At(0), "w1", "d1"), Vec("b1", At(20), "w1", "d2")});
  const SearchRequest in_w1{.workspace_ids = {"w1"}, .query_vector = {1, 0, 0}, .limit = 5};
  ASSERT_EQ(f_.Ids("acc", in_w1), (std::vector<std::string>{"a1", "b1"}));  // loads the copy
  std::optional<base::Result<SearchResponse>> raced;
  ASSERT_TRUE(f_.database().RunInTransaction([&]() -> base::Status {
    // Runs first of the commit's callbacks, before the store's own.
    f_.database().OnCommit(
        [&] { std::thread([&] { raced = f_.store().Search(Bg(), "acc", in_w1); }).join(); });
    return f_.store().UpdateDocumentWorkspace(Bg(), "acc", "d1", "w2");
  }));
  ASSERT_TRUE(raced.has_value());
  ASSERT_TRUE(*raced) << raced->error().Text();
  std::vector<std::string> ids;
  for (const SearchResult& r : (*raced)->results) {
    ids.push_back(r.id);
    EXPECT_EQ(r.metadata.at("ws_id"), "w1") << r.id;
  }
  EXPECT_EQ(ids, std::vector<std::string>{"b1"});
  EXPECT_EQ(f_.Ids("acc", in_w1), std::vector<std::string>{"b1"});
  f_.ExpectIntact();
}

TEST_P(SearchTest, RefusedRequests) {
  struct Case {
    std::string account;
    SearchRequest request;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"", {.query_vector = {1, 0, 0}}, "invalid_account_id", "account ID is required"},
      {"acc", {}, "invalid_query_vector", "query vector is required"},
      {"acc",
       {.query_vector = {1, 0, 0}, .limit = -1},
       "invalid_limit",
       "limit and offset must be non-negative"},
      {"acc", {.query_vector = {1, 0, 0}, .offset = -1}, "invalid_limit", ""},
      {"acc",
       {.query_vector = {1, 0}},
       "dimension_mismatch",
       "query vector dimension mismatch: expected 3, got 2"},
      {"acc", {.query_vector = {0, 0, 0}, .limit = 1}, "invalid_query_vector", ""},
  };
  for (const Case& c : cases) {
    auto r = f_.store().Search(Bg(), c.account, c.request);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(Code(r.error()), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(Message(r.error()), c.message);
    }
  }
}

TEST_P(SearchTest, BeforeTheSchemaExistsNothingIsFound) {
  StoreFixture fresh(3, GetParam());
  auto r = fresh.store().Search(Bg(), "acc", {.query_vector = {1, 0, 0}, .limit = 5});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->results.empty());
  EXPECT_EQ(r->total, 0);
}

// ---- The in-process copy follows the table.

TEST(ScanCopyTest, FollowsCommitsAndIgnoresRollbacks) {
  StoreFixture f(3, SearchPlan::kScan);
  f.Ensure();
  f.Put("acc", {Vec("a", At(0))});
  SearchRequest q{.query_vector = {1, 0, 0}, .limit = 10};
  ASSERT_EQ(f.Ids("acc", q), std::vector<std::string>{"a"});  // copy loaded

  // Writes inside an enclosing transaction that rolls back never reach the copy; inside it the
  // writing thread sees its own rows.
  auto st = f.database().RunInTransaction([&]() -> base::Status {
    f.Put("acc", {Vec("b", At(1))});
    DeleteRequest del{.ids = {"a"}};
    EXPECT_TRUE(f.store().Delete(Bg(), "acc", del));
    EXPECT_EQ(f.Ids("acc", q), std::vector<std::string>{"b"});
    return base::Fail("undo");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(f.Ids("acc", q), std::vector<std::string>{"a"});

  ASSERT_TRUE(f.database().RunInTransaction([&]() -> base::Status {
    f.Put("acc", {Vec("c", At(2), "w9", "d9")});
    return base::Ok();
  }));
  EXPECT_EQ(f.Ids("acc", q), (std::vector<std::string>{"a", "c"}));

  // Deletes by document and collection removals reach it as well.
  ASSERT_TRUE(f.store().Delete(Bg(), "acc", {.filter = {{"doc_id", "d9"}}}));
  EXPECT_EQ(f.Ids("acc", q), std::vector<std::string>{"a"});
  ASSERT_TRUE(f.store().DeleteCollection(Bg(), "acc_chunks"));
  EXPECT_TRUE(f.Ids("acc", q).empty());
  f.Put("acc", {Vec("d", At(3))});
  EXPECT_EQ(f.Ids("acc", q), std::vector<std::string>{"d"});

  // A vector id written under another account moves there.
  f.Put("other", {Vec("d", At(3))});
  EXPECT_TRUE(f.Ids("acc", q).empty());
  EXPECT_EQ(f.Ids("other", q), std::vector<std::string>{"d"});
  f.ExpectIntact();
}

TEST(ScanCopyTest, SearchesRunBesideWrites) {
  StoreFixture f(3, SearchPlan::kScan);
  f.Ensure();
  f.Put("acc", {Vec("seed", At(0))});
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        auto r = f.store().Search(Bg(), "acc", {.query_vector = {1, 0, 0}, .limit = 5});
        if (!r || r->results.empty() || r->results[0].id != "seed") ++failures;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    f.Put("acc", {Vec("w" + std::to_string(i), At(30 + i), "ws1", "d" + std::to_string(i % 5))});
    if (i % 10 == 9) {
      ASSERT_TRUE(f.store().Delete(Bg(), "acc", {.filter = {{"doc_id", "d1"}}}));
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures, 0);
  auto vec0 = f.MakeStore(3, SearchPlan::kVec0);
  SearchRequest all{.query_vector = {1, 0, 0}, .limit = 100};
  auto exact = vec0->Search(Bg(), "acc", all);
  ASSERT_TRUE(exact);
  std::vector<std::string> want;
  for (const SearchResult& r : exact->results) want.push_back(r.id);
  EXPECT_EQ(want.size(), 41u);  // 1 + 50 - the 10 of document d1
  EXPECT_EQ(f.Ids("acc", all), want);
  f.ExpectIntact();
}

// The scan's hits for the query are sqlite-vec's, `n` of them, in the same order with the same
// scores.
void ExpectSameHits(SQLiteVecProvider& scan, SQLiteVecProvider& vec0, const SearchRequest& s, int n,
                    int query) {
  auto a = scan.Search(Bg(), "acc", s);
  auto b = vec0.Search(Bg(), "acc", s);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->results.size(), static_cast<size_t>(n));
  ASSERT_EQ(b->results.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(a->results[i].id, b->results[i].id) << "query " << query << " rank " << i;
    EXPECT_NEAR(a->results[i].score, b->results[i].score, 1e-5);
  }
}

TEST(ScanCopyTest, AgreesWithSqliteVecOnRandomData) {
  constexpr int kDims = 24;
  StoreFixture f(kDims, SearchPlan::kScan);
  f.Ensure();
  auto vec0 = f.MakeStore(kDims, SearchPlan::kVec0);
  std::mt19937 rng(42);
  std::normal_distribution<float> n(0, 1);
  auto random_vector = [&] {
    std::vector<float> v(kDims);
    for (float& x : v) x = n(rng);
    return v;
  };
  const char* workspaces[] = {"w1", "w2", "w3"};
  std::vector<Vector> vs;
  for (int i = 0; i < 1500; ++i) {
    vs.push_back(Vec("v" + std::to_string(i), random_vector(), workspaces[i % 3]));
  }
  f.Put("acc", vs);
  for (int q = 0; q < 20; ++q) {
    SearchRequest s{.query_vector = random_vector(), .limit = 10};
    if (q % 2) s.workspace_ids = {workspaces[q % 3]};
    if (q % 5 == 0) s.workspace_ids = {"w1", "w3"};
    ExpectSameHits(f.store(), *vec0, s, 10, q);
  }
}

// Near-duplicates: clusters of vectors a few degrees apart, where the int8 estimates alone would
// often rank neighbours wrongly.
TEST(ScanCopyTest, AgreesWithSqliteVecOnClusteredData) {
  constexpr int kDims = 24;
  StoreFixture f(kDims, SearchPlan::kScan);
  f.Ensure();
  auto vec0 = f.MakeStore(kDims, SearchPlan::kVec0);
  std::mt19937 rng(7);
  std::normal_distribution<float> n(0, 1);
  std::vector<std::vector<float>> centres(20, std::vector<float>(kDims));
  for (auto& c : centres) {
    for (float& x : c) x = n(rng);
  }
  auto member = [&](int cluster, float spread) {
    std::vector<float> v = centres[cluster];
    for (float& x : v) x += spread * n(rng);
    return v;
  };
  std::vector<Vector> vs;
  for (int i = 0; i < 1500; ++i) vs.push_back(Vec("v" + std::to_string(i), member(i % 20, 0.05f)));
  f.Put("acc", vs);
  for (int q = 0; q < 20; ++q) {
    SearchRequest s{.query_vector = member(q, 0.05f), .limit = 10 + q};
    ExpectSameHits(f.store(), *vec0, s, s.limit, q);
  }
}

// A thread that holds the writer in a transaction that has upserted `v` into the account "acc"
// through `store`, until Release commits it.
class HeldWriter {
 public:
  HeldWriter(StoreFixture& f, SQLiteVecProvider& store, Vector v) {
    thread_ = std::thread([this, &f, &store, v = std::move(v)] {
      auto st = f.database().RunInTransaction([&]() -> base::Status {
        auto r = store.Upsert(Bg(), "acc", UpsertRequest{.vectors = {v}});
        holding_.set_value();
        if (!r) return base::Fail(r.error());
        release_.get_future().wait();
        return base::Ok();
      });
      EXPECT_TRUE(st) << st.error().Text();
    });
    holding_.get_future().wait();
  }
  ~HeldWriter() {
    if (thread_.joinable()) Release();
  }
  void Release() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> holding_, release_;
  std::thread thread_;
};

// The first search reads the collection's copy on a read connection: it is answered while another
// thread holds the writer, and the copy then follows that thread's commit.
TEST(ScanCopyTest, TheFirstSearchLoadsWithoutTheWriter) {
  StoreFixture f(3, SearchPlan::kScan);
  f.Ensure();
  f.Put("acc", {Vec("a", At(0)), Vec("b", At(10))});
  auto reopened = f.MakeStore(3, SearchPlan::kScan);  // nothing loaded yet
  HeldWriter writer(f, *reopened, Vec("c", At(1)));
  auto searched = std::async(std::launch::async, [&] {
    return reopened->Search(Bg(), "acc", {.query_vector = {1, 0, 0}, .limit = 10});
  });
  const bool answered = searched.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  writer.Release();
  ASSERT_TRUE(answered) << "the first search waited for the writer";
  auto first = searched.get();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->results.size(), 2u);
  EXPECT_EQ(first->results[0].id, "a");
  auto after = reopened->Search(Bg(), "acc", {.query_vector = {1, 0, 0}, .limit = 10});
  ASSERT_TRUE(after);
  ASSERT_EQ(after->results.size(), 3u);
  EXPECT_EQ(after->results[1].id, "c");
}

// At start the copies of every collection are read in the background, beside a writer that
// holds its transaction; what that writer commits afterwards reaches them.
TEST(ScanCopyTest, StartLoadingReadsEveryCollectionWithoutTheWriter) {
  StoreFixture f(3, SearchPlan::kScan);
  f.Ensure();
  f.Put("acc", {Vec("a", At(0)), Vec("b", At(10))});
  f.Put("other", {Vec("o", At(0))});
  auto reopened = f.MakeStore(3, SearchPlan::kScan);
  ASSERT_TRUE(reopened->LoadedCollections().empty());
  HeldWriter writer(f, *reopened, Vec("c", At(1)));
  reopened->StartLoading();
  const bool loaded = tallowfen::testing::WaitFor([&] { return !reopened->Loading(); });
  writer.Release();
  ASSERT_TRUE(loaded) << "the background load waited for the writer";
  std::vector<std::string> collections = reopened->LoadedCollections();
  std::sort(collections.begin(), collections.end());
  EXPECT_EQ(collections, (std::vector<std::string>{"acc_chunks", "other_chunks"}));
  auto after = reopened->Search(Bg(), "acc", {.query_vector = {1, 0, 0}, .limit = 10});
  ASSERT_TRUE(after);
  ASSERT_EQ(after->results.size(), 3u);
  EXPECT_EQ(after->results[1].id, "c");
  f.ExpectIntact(reopened.get());

  // Stopped, it starts no more.
  reopened->StopLoading();
  reopened->StartLoading();
  EXPECT_FALSE(reopened->Loading());
}

}  // namespace
}  // namespace tallowfen::vector
