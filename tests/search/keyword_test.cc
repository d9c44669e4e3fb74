#include "search/keyword.h"

#include <gtest/gtest.h>

#include <random>

#include "framework/db/database.h"
#include "search/errors.h"
#include "search/fixture.h"
#include "workspace/repository.h"
#include "workspace/scope.h"

namespace tallowfen::search {
namespace {

using testing::Corpus;

TEST(PrepareFTS5Query, TurnsQueriesIntoExpressions) {
  struct Case {
    std::string query;
    std::string expression;
  } cases[] = {
      {"the a an", ""},
      {"   ", ""},
      {"What is the best way to configure SSL?",
       R"("what is" AND best AND way AND configure AND ssl)"},
      {"g++ & gcc", "g AND gcc"},
      {"search 'best practices' here", R"(search AND "best practices" AND here)"},
      {"document.md", R"("document.md")"},
      {"self-hosted", R"("self-hosted")"},
      {"postgre*", "postgre*"},
      {"red apples OR green pears", "red AND apples AND green AND pears"},
      {"cats OR dogs", "cats AND dogs"},
      {"tell me 'how it works'", "tell AND works"},
      {"see user@host", R"(see AND "user@host")"},
      {"(kernel) ^boot", "(kernel) AND ^boot"},
      // A leading "-" would be read as a column filter: it becomes a phrase.
      {"-beta", R"("-beta")"},
      {"release -beta notes", R"(release AND "-beta" AND notes)"},
      // Terms with nothing to match are left out instead of emptying the conjunction.
      {"foo - bar", "foo AND bar"},
      {"foo _ '?' bar", "foo AND bar"},
      // An operator word that the cleaning uncovers is matched as a word.
      {"NOT] x", R"("NOT" AND x)"},
      {R"(say "a \"quoted\" word")", R"(say AND "a ""quoted"" word")"},
      // FTS5 reads the expression as a C string, which a NUL would end.
      {std::string("nul\0byte \"a\0b\"", 14), R"(nulbyte AND "ab")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrepareFTS5Query(c.query), c.expression) << c.query;
  }
}

TEST(PrepareFTS5Query, NaturalLanguageDetection) {
  EXPECT_TRUE(ShouldPreprocess("how does it work"));
  EXPECT_TRUE(ShouldPreprocess("show me the logs"));  // "how " inside "show "
  EXPECT_TRUE(ShouldPreprocess("cats OR dogs"));      // one stop word in three
  EXPECT_FALSE(ShouldPreprocess("red apples OR green pears"));
  EXPECT_FALSE(ShouldPreprocess("g++ & gcc"));
  EXPECT_EQ(ParseQueryTerms(R"(it's "a b" x"y z")"),
            (std::vector<std::string>{"it's", R"("a b")", R"("xy z")"}));
  EXPECT_GT(NormalizeBM25Score(-3.0f), NormalizeBM25Score(-1.0f));
  EXPECT_FLOAT_EQ(NormalizeBM25Score(0.0f), 0.5f);
}

// Every expression the preparation emits must parse in FTS5, whatever mix of words, operators
// and punctuation a user types.
TEST(PrepareFTS5Query, EveryExpressionParsesInFTS5) {
  auto db = framework::db::Database::Open(":memory:");
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE((*db)->Exec("CREATE VIRTUAL TABLE t USING fts5(x)"));
  ASSERT_TRUE((*db)->Exec("INSERT INTO t(x) VALUES ('alpha beta gamma'), ('self hosted setup')"));

  const std::vector<std::string> words = {
      "alpha",
      "beta",
      "how",
      "what",
      "is",
      "the",
      "to",
      "OR",
      "AND",
      "NOT",
      "NEAR",
      "or",
      "-beta",
      "self-hosted",
      "g++",
      "a:b",
      "#tag",
      "@user",
      "c#",
      "postgre*",
      "*",
      "**",
      "^x",
      "(x)",
      "(",
      ")",
      "x)",
      "don't",
      "it's",
      "café",
      "\xe2\x80\x94",
      "_",
      "\x1a",
      "a\\b",
      "\\",
      "1.5",
      "x.y",
      "step",
      "by",
      "best",
      "practices",
      "NEAR(",
      "{x}",
      "[y]",
      "~",
      "&",
      "+",
      std::string("i\0", 2),
  };
  const std::string punctuation = "\"'`?!.,;:()[]{}-+*^&~@#:\\/%$=<>|";
  std::mt19937 rng(20240531);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int emitted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string q;
    const size_t n = 1 + pick(7);
    for (size_t k = 0; k < n; ++k) {
      switch (pick(4)) {
        case 0:
          q += punctuation[pick(punctuation.size())];
          break;
        case 1:
          q += words[pick(words.size())];
          q += punctuation[pick(punctuation.size())];
          break;
        default:
          q += words[pick(words.size())];
      }
      if (pick(3) != 0) q += ' ';
    }
    const std::string expr = PrepareFTS5Query(q);
    if (expr.empty()) continue;
    ++emitted;
    auto rows = (*db)->Query("SELECT count(*) FROM t WHERE t MATCH {:q}", {{"q", expr}});
    ASSERT_TRUE(rows) << "query: " << q << "\nexpression: " << expr << "\n" << rows.error().Text();
  }
  EXPECT_GT(emitted, 10000);
}

class KeywordSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = c_.Account("acme");
    other_ = c_.Account("other");
    root_ = c_.Workspace(account_, "root");
    child_ = c_.Workspace(account_, "child", root_);
    sibling_ = c_.Workspace(account_, "sibling");
    foreign_ = c_.Workspace(other_, "foreign");
    doc_ = c_.Document(root_, account_, "guide.md");
    child_doc_ = c_.Document(child_, account_, "child.md");
    sibling_doc_ = c_.Document(sibling_, account_, "sibling.md");
    foreign_doc_ = c_.Document(foreign_, other_, "foreign.md");
    auto repo = workspace::NewWorkspaceRepository(&c_.app());
    ASSERT_TRUE(repo);
    searcher_ =
        std::make_unique<DBKeywordSearcher>(c_.app(), workspace::NewWorkspaceScopeResolver(*repo));
  }

  base::Result<SearchResultsResponse> Search(const std::string& query,
                                             std::vector<std::string> workspaces = {},
                                             int64_t limit = 0) {
    SearchRequest r;
    r.query = query;
    r.workspace_ids = std::move(workspaces);
    r.limit = limit;
    return searcher_->SearchKeywords(Corpus::CallerCtx(account_), r);
  }

  Corpus c_;
  std::string account_, other_, root_, child_, sibling_, foreign_;
  std::string doc_, child_doc_, sibling_doc_, foreign_doc_;
  std::unique_ptr<DBKeywordSearcher> searcher_;
};

TEST_F(KeywordSearchTest, RanksMatchesAndFillsResults) {
  std::string strong =
      c_.Chunk(root_, doc_, 0, "kubernetes kubernetes kubernetes cluster", "Intro");
  std::string weak = c_.Chunk(root_, doc_, 3,
                              "a cluster that also mentions kubernetes once among "
                              "many other words about storage and networking");
  c_.Chunk(root_, doc_, 4, "nothing relevant here");
  c_.Chunk(foreign_, foreign_doc_, 0, "kubernetes in another account");

  auto r = Search("kubernetes");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->results.size(), 2u);
  EXPECT_EQ(r->total, 2);
  EXPECT_EQ(r->time, 0);
  const SearchResult& first = r->results[0];
  EXPECT_EQ(first.id, strong);
  EXPECT_EQ(first.chunk_id, strong);
  EXPECT_EQ(first.rank, 1);
  EXPECT_EQ(first.document_id, doc_);
  EXPECT_EQ(first.document_name, "guide.md");
  EXPECT_EQ(first.workspace_id, root_);
  EXPECT_EQ(first.headings, "Intro");
  EXPECT_EQ(first.text_score, first.score);
  EXPECT_EQ(first.vector_score, 0);
  EXPECT_GT(first.score, 0.5f);
  EXPECT_EQ(first.metadata, (nlohmann::json{{"ws_id", root_}, {"doc_id", doc_}, {"chnk_idx", 0}}));

  const SearchResult& second = r->results[1];
  EXPECT_EQ(second.id, weak);
  EXPECT_EQ(second.rank, 2);
  EXPECT_EQ(second.chunk_index, 3);
  EXPECT_EQ(second.headings, "guide.md");  // no headings: the document name
  EXPECT_LT(second.score, first.score);
}

TEST_F(KeywordSearchTest, ScopeFollowsTheRequestedSubtrees) {
  c_.Chunk(root_, doc_, 0, "quarterly report");
  c_.Chunk(child_, child_doc_, 0, "quarterly report draft");
  c_.Chunk(sibling_, sibling_doc_, 0, "quarterly report copy");
  c_.Chunk(foreign_, foreign_doc_, 0, "quarterly report foreign");

  auto workspaces_of = [](const SearchResultsResponse& r) {
    std::set<std::string> out;
    for (const auto& x : r.results) out.insert(x.workspace_id);
    return out;
  };
  auto all = Search("quarterly");
  ASSERT_TRUE(all);
  EXPECT_EQ(workspaces_of(*all), (std::set<std::string>{root_, child_, sibling_}));
  auto subtree = Search("quarterly", {root_});
  ASSERT_TRUE(subtree);
  EXPECT_EQ(workspaces_of(*subtree), (std::set<std::string>{root_, child_}));
  auto leaf = Search("quarterly", {child_});
  ASSERT_TRUE(leaf);
  EXPECT_EQ(workspaces_of(*leaf), (std::set<std::string>{child_}));

  auto foreign = Search("quarterly", {foreign_});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(CodeOf(foreign.error()), "vector_search_failed");
  EXPECT_NE(foreign.error().Text().find("failed to resolve workspace scope"), std::string::npos);
}

TEST_F(KeywordSearchTest, StopWordsAndLeadingMinusSearchWithoutFailing) {
  c_.Chunk(root_, doc_, 0, "the beta release");
  auto stop_words = Search("the a an");
  ASSERT_TRUE(stop_words) << stop_words.error().Text();
  EXPECT_TRUE(stop_words->results.empty());

  auto minus = Search("-beta");
  ASSERT_TRUE(minus) << minus.error().Text();
  ASSERT_EQ(minus->results.size(), 1u);
}

TEST_F(KeywordSearchTest, LimitDefaultsToTenAndIsCapped) {
  auto& db = c_.app().DB();
  ASSERT_TRUE(db.RunInTransaction([&]() -> base::Status {
    for (int i = 0; i < 520; ++i) {
      auto st = db.Exec(
          "INSERT INTO vq_chunks (workspace, document, chunk_index, text_content, headings) "
          "VALUES ({:ws}, {:doc}, {:i}, 'widget number', '')",
          {{"ws", root_}, {"doc", doc_}, {"i", int64_t{i}}});
      if (!st) return base::Fail(st.error());
    }
    return base::Ok();
  }));
  auto by_default = Search("widget");
  ASSERT_TRUE(by_default) << by_default.error().Text();
  EXPECT_EQ(by_default->results.size(), 10u);
  auto capped = Search("widget", {}, 100000);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->results.size(), 500u);
  EXPECT_EQ(capped->results.back().rank, 500);
}

TEST_F(KeywordSearchTest, Failures) {
  SearchRequest empty;
  auto no_query = searcher_->SearchKeywords(Corpus::CallerCtx(account_), empty);
  ASSERT_FALSE(no_query);
  EXPECT_EQ(no_query.error().Text(), "invalid_request: query is required");

  SearchRequest r;
  r.query = "anything";
  auto no_caller = searcher_->SearchKeywords(base::Context::Background(), r);
  ASSERT_FALSE(no_caller);
  EXPECT_EQ(no_caller.error().Text(), "invalid_request: authenticated account is required");

  c_.Chunk(root_, doc_, 0, "anything at all");
  ASSERT_TRUE(c_.app().DB().Exec("DROP TABLE vq_chunks_fts"));
  auto broken = Search("anything");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("FTS5 search failed: ")) << broken.error().Text();
  EXPECT_EQ(CodeOf(broken.error()), "");
}

}  // namespace
}  // namespace tallowfen::search
