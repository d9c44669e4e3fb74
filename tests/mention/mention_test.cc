/*
 * Checks mention search in two layers: the scoring, LIKE-escaping and limit functions on literal
 * values, then whole searches against a migrated app's store. The fixture creates two accounts
 * with workspaces, and the tests add documents and search as a caller of the first account. Scores
 * set the order of the results, so the expected lists follow from the score table in the first
 * test.
 */
#include "mention/mention.h"

#include <gtest/gtest.h>

#include <regex>

#include "app/migrated_app.h"
#include "mention/routes.h"

namespace tallowfen::mention {
namespace {

const base::Context kCtx = base::Context::Background();

TEST(CalculateScore, RanksByHowTheNameMatches) {
  // Scores fall in steps: 1.0 for the whole name, 0.9 at its start, 0.8 as a whole word, and
  // inside a word 0.7 less a tenth of position over length. "Rebudgeting" has the match at 2 of 11
  // characters, about 0.682; "Annual budgeting" at 7 of 16, about 0.656.
  struct Case {
    std::string name;
    double score;
  } cases[] = {
      {"Budget", 1.0},
      {"Budget plan", 0.9},
      {"Annual budget", 0.8},
      {"Annual (budget) 2024", 0.8},
      {"Rebudgeting", 0.7 - 0.1 * 2 / 11},
      {"Annual budgeting", 0.7 - 0.1 * 7 / 16},
      {"Bud get", 0.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(CalculateScore(c.name, "budget"), c.score) << c.name;
  EXPECT_DOUBLE_EQ(CalculateScore("a b", " "), 0.8);  // a space between two word characters
  // A backslash goes before _, % and the backslash itself, and a bare % at each end makes it a
  // contains match.
  EXPECT_EQ(EscapeLikePattern(R"(a_b%c\d)"), R"(%a\_b\%c\\d%)");
  // Zero and negative limits become the default 10, larger ones stop at 50.
  EXPECT_EQ(ClampLimit(0), 10);
  EXPECT_EQ(ClampLimit(-3), 10);
  EXPECT_EQ(ClampLimit(200), 50);
  EXPECT_EQ(ClampLimit(7), 7);
}

class MentionSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = t_.Account("acme", "placeholder0001").Id();
    other_ = t_.Account("other", "placeholder0002").Id();
    ws_ = Workspace("Reports", account_);
    ws2_ = Workspace("Archive", account_);
    // Its name would match the query "Report", so it must be kept out by its account alone.
    foreign_ws_ = Workspace("Report foreign", other_);
    caller_ = auth::CallerInfo{account_, "u1", false};
  }
  std::string Workspace(const std::string& name, const std::string& account) {
    return t_.Put("vq_workspaces", {{"name", name}, {"account", account}}).Id();
  }
  std::string Doc(const std::string& name, const std::string& ws, const std::string& account = "") {
    return t_
        .Put("vq_documents", {{"name", name},
                              {"workspace_id", ws},
                              {"account", account.empty() ? account_ : account},
                              {"path", name},
                              {"status", "processed"}})
        .Id();
  }
  // Limit 0 asks for the default, and an empty workspace list for no filter.
  base::Result<MentionSearchResponse> Search(std::string_view q, int64_t limit = 0,
                                             std::vector<std::string> workspaces = {}) {
    return searcher_.SearchMentions(kCtx, q, limit, workspaces, &caller_);
  }
  // Keeps the order of the response, so comparisons also check the ranking.
  static std::vector<std::string> Names(const MentionSearchResponse& r) {
    std::vector<std::string> out;
    for (const auto& d : r.documents) out.push_back(d.name);
    return out;
  }

  tallowfen::testing::MigratedApp t_;
  // The initializer calls t_.app(), so t_ must stay declared above it.
  NameMentionSearcher searcher_{NewStoreMentionRecords(t_.app())};
  std::string account_, other_, ws_, ws2_, foreign_ws_;
  auth::CallerInfo caller_;
};

TEST_F(MentionSearchTest, OrdersByScoreThenName) {
  Doc("Misreported", ws_);
  Doc("Monthly report", ws_);
  Doc("report.pdf", ws_);
  Doc("b report", ws2_);
  Doc("A report", ws2_);
  Doc("Report for other", foreign_ws_, other_);
  auto r = Search("Report");
  ASSERT_TRUE(r) << r.error().Text();
  // The three names at 0.8 are sorted without regard to case: by bytes "Monthly report" would come
  // before "b report".
  EXPECT_EQ(Names(*r), (std::vector<std::string>{"report.pdf", "A report", "b report",
                                                 "Monthly report", "Misreported"}));
  EXPECT_DOUBLE_EQ(r->documents[0].score, 0.9);
  EXPECT_DOUBLE_EQ(r->documents[3].score, 0.8);
  EXPECT_DOUBLE_EQ(r->documents[4].score, 0.7 - 0.1 * 3 / 11);
  EXPECT_EQ(r->documents[0].workspace_id, ws_);
  EXPECT_EQ(r->documents[0].workspace_name, "Reports");
  ASSERT_EQ(r->workspaces.size(), 1u);  // not the other account's
  EXPECT_EQ(r->workspaces[0].name, "Reports");
  EXPECT_DOUBLE_EQ(r->workspaces[0].score, 0.9);
  // Five documents and one workspace.
  EXPECT_EQ(r->total, 6);

  nlohmann::ordered_json j = *r;
  EXPECT_TRUE(std::regex_match(j["workspaces"][0]["created"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(j["documents"][0].size(), 5u);
}

TEST_F(MentionSearchTest, WildcardsMatchLiterallyAndCaseRules) {
  Doc("a_b notes", ws_);
  Doc("axb notes", ws_);
  Doc("50% off", ws_);
  Doc("500 things", ws_);
  Doc("back\\slash", ws_);
  Doc("backxslash", ws_);
  Doc("UPPER case", ws_);
  Doc("Ärger", ws_);
  auto names = [&](std::string_view q) {
    auto r = Search(q);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? Names(*r) : std::vector<std::string>{};
  };
  // An unescaped _ would also match "axb notes", and in the next check an unescaped % would match
  // "500 things".
  EXPECT_EQ(names("a_b"), std::vector<std::string>{"a_b notes"});
  EXPECT_EQ(names("50%"), std::vector<std::string>{"50% off"});
  EXPECT_EQ(names("k\\s"), std::vector<std::string>{"back\\slash"});
  EXPECT_EQ(names("upper"), std::vector<std::string>{"UPPER case"});
  EXPECT_EQ(names("Ärger"), std::vector<std::string>{"Ärger"});
  EXPECT_TRUE(names("ärger").empty());  // outside ASCII only the same case matches
  EXPECT_EQ(names(" ").size(), 5u);     // a blank is a query too
}

TEST_F(MentionSearchTest, LimitsWorkspaceFilterAndMissingWorkspaces) {
  for (int i = 0; i < 60; ++i) {
    // Odd numbers go to ws_, even ones to ws2_: 30 documents each, beside 60 matching workspaces.
    Doc("plan " + std::to_string(i), i % 2 ? ws_ : ws2_);
    Workspace("plan space " + std::to_string(i), account_);
  }
  auto by_default = Search("plan");
  ASSERT_TRUE(by_default);
  EXPECT_EQ(by_default->documents.size(), 10u);
  EXPECT_EQ(by_default->workspaces.size(), 10u);
  // The limit applies to documents and workspaces separately, and the total counts what is
  // returned, 10 + 10, not the 120 matches.
  EXPECT_EQ(by_default->total, 20);
  auto capped = Search("plan", 200);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->documents.size(), 50u);
  EXPECT_EQ(capped->workspaces.size(), 50u);

  auto only_ws = Search("plan", 50, {ws_});
  ASSERT_TRUE(only_ws);
  EXPECT_EQ(only_ws->documents.size(), 30u);
  for (const auto& d : only_ws->documents) EXPECT_EQ(d.workspace_id, ws_);
  EXPECT_EQ(only_ws->workspaces.size(), 50u);  // workspaces are not filtered

  Doc("orphan plan", "nosuchworkspace");
  auto orphan = Search("orphan");
  ASSERT_TRUE(orphan) << orphan.error().Text();
  // A document whose workspace does not exist is dropped without an error.
  EXPECT_TRUE(orphan->documents.empty());
}

TEST_F(MentionSearchTest, RequestErrors) {
  auto empty = Search("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "invalid_request: query is required");
  auto no_caller = searcher_.SearchMentions(kCtx, "x", 0, {}, nullptr);
  ASSERT_FALSE(no_caller);
  EXPECT_EQ(no_caller.error().Text(), "invalid_request: callerInfo is required");
  auth::CallerInfo no_account{"", "u1", false};
  auto anonymous = searcher_.SearchMentions(kCtx, "x", 0, {}, &no_account);
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().Text(), "invalid_request: callerInfo.AccountID is required");
  // The longest query the route lets through, of characters LIKE must escape, still runs.
  std::string longest;
  while (longest.size() + 2 <= kMaxMentionQueryCharacters) longest += "%\\";
  // Each character gains a backslash, so the pattern is about twice as long as the query.
  auto heavy = Search(longest);
  ASSERT_TRUE(heavy) << heavy.error().Text();
  EXPECT_EQ(heavy->total, 0);
  // As long of characters four bytes wide.
  std::string wide;
  for (size_t i = 0; i < kMaxMentionQueryCharacters; ++i) wide += "\xF0\x9F\x98\x80";
  // This query has kMaxMentionQueryCharacters characters but four times as many bytes.
  auto widest = Search(wide);
  ASSERT_TRUE(widest) << widest.error().Text();
  EXPECT_EQ(widest->total, 0);
}

}  // namespace
}  // namespace tallowfen::mention
