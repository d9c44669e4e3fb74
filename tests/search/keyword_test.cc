/*
 * Checks keyword search from the text a user types to the ranked rows. The first tests need no
 * app: they compare prepared expressions with expected strings, then run thousands of generated
 * queries through a real FTS5 table to see that each emitted expression parses. The later tests
 * search through DBKeywordSearcher over a small two-account corpus and cover ranking, workspace
 * scope, limits and errors. The last group enlarges that corpus and runs the same requests through
 * both search plans, using the plan that scores every match as the reference for the best-first
 * one.
 */
#include "search/keyword.h"

#include <gtest/gtest.h>

#include <random>

#include <fmt/ranges.h>

#include "framework/db/database.h"
#include "search/errors.h"
#include "search/fixture.h"
#include "workspace/repository.h"
#include "workspace/scope.h"

namespace tallowfen::search {
namespace {

using testing::Corpus;

// Each case pairs a raw query with the exact FTS5 expression expected, where an empty string means
// that nothing is left to match. The last case passes its length, 14, because a std::string built
// from the bare literal would stop at the first NUL and never test its removal.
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
  // EXPECT lets the remaining cases run after a mismatch, and the streamed query tells which case
  // failed.
  for (const Case& c : cases) {
    EXPECT_EQ(PrepareFTS5Query(c.query), c.expression) << c.query;
  }
}

TEST(PrepareFTS5Query, NaturalLanguageDetection) {
  EXPECT_TRUE(ShouldPreprocess("how does it work"));
  EXPECT_TRUE(ShouldPreprocess("show me the logs"));  // "how " inside "show "
  EXPECT_TRUE(ShouldPreprocess("cats OR dogs"));      // one stop word in three
  // Here one word in five is a stop word, too small a share, while one in three above is enough.
  // The table in the previous test expects OR to disappear from both queries, so that outcome does
  // not depend on this detection.
  EXPECT_FALSE(ShouldPreprocess("red apples OR green pears"));
  EXPECT_FALSE(ShouldPreprocess("g++ & gcc"));
  // An apostrophe inside a word does not open a quotation, so "it's" stays whole. A double quote
  // inside a word does: x"y z" becomes the single phrase "xy z", with the x pulled in.
  EXPECT_EQ(ParseQueryTerms(R"(it's "a b" x"y z")"),
            (std::vector<std::string>{"it's", R"("a b")", R"("xy z")"}));
  // FTS5 gives better matches a lower bm25, so the normalization has to turn the order round: -3
  // must score above -1. A bm25 of 0 lands on 0.5, which is why a real match is expected above 0.5
  // further down.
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

  // Ordinary words are mixed with FTS5 operators, stray brackets and characters that mean
  // something in its query syntax. Left bare, "a:b" would be read as a filter on a column a that
  // table t does not have, and the statement would fail. The last entry gives its length so that
  // its NUL is kept.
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
  // The fixed seed makes a failure repeatable with the same standard library. The distributions
  // may map the generator's output differently in another library, so the test relies on no
  // particular query being produced.
  std::mt19937 rng(20240531);
  // Both bounds of the distribution are inclusive, hence n - 1. n must not be 0, as the unsigned
  // subtraction would wrap round to the largest size_t.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int emitted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string q;
    const size_t n = 1 + pick(7);
    for (size_t k = 0; k < n; ++k) {
      // Of four equally likely draws, one adds punctuation alone, one a word with punctuation
      // attached, and two a plain word.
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
      // About a third of the pieces get no space after them, so neighbours run together and form
      // terms that are not in the list, such as "alpha" followed directly by "(".
      if (pick(3) != 0) q += ' ';
    }
    const std::string expr = PrepareFTS5Query(q);
    if (expr.empty()) continue;
    ++emitted;
    // The expression is bound as a parameter, so only FTS5 parses it and its quotes cannot disturb
    // the SQL. The count itself is ignored: a syntax error shows up as a failed query.
    auto rows = (*db)->Query("SELECT count(*) FROM t WHERE t MATCH {:q}", {{"q", expr}});
    ASSERT_TRUE(rows) << "query: " << q << "\nexpression: " << expr << "\n" << rows.error().Text();
  }
  // Guards against an empty success: a preparation that returned "" for everything would skip
  // every check above. More than half of the 20000 queries must reach FTS5.
  EXPECT_GT(emitted, 10000);
}

// The account "acme" owns the tree root_ with child_ below it, and sibling_ as a second root. The
// account "other" owns foreign_. Each workspace has one document but no chunks yet, so each test
// adds just the text it searches for.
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
    // Stops before *repo is dereferenced on the next line. A fatal failure in SetUp also keeps the
    // test body from running with a null searcher_.
    ASSERT_TRUE(repo);
    searcher_ =
        std::make_unique<DBKeywordSearcher>(c_.app(), workspace::NewWorkspaceScopeResolver(*repo));
  }

  // Searches as "acme". An empty workspace list covers the whole account, and a limit of 0 selects
  // the default of 10.
  base::Result<SearchResultsResponse> Search(const std::string& query,
                                             std::vector<std::string> workspaces = {},
                                             int64_t limit = 0) {
    SearchRequest r;
    r.query = query;
    r.workspace_ids = std::move(workspaces);
    r.limit = limit;
    return searcher_->SearchKeywords(Corpus::CallerCtx(account_), r);
  }

  // Declared before searcher_, so that it is destroyed after it: the searcher is built over the
  // app that lives in here.
  Corpus c_;
  std::string account_, other_, root_, child_, sibling_, foreign_;
  std::string doc_, child_doc_, sibling_doc_, foreign_doc_;
  std::unique_ptr<DBKeywordSearcher> searcher_;
};

TEST_F(KeywordSearchTest, RanksMatchesAndFillsResults) {
  // Three occurrences in four words against one in fifteen: bm25 rewards both the higher frequency
  // and the shorter text, so the order of the two results is not left to chance.
  std::string strong =
      c_.Chunk(root_, doc_, 0, "kubernetes kubernetes kubernetes cluster", "Intro");
  std::string weak = c_.Chunk(root_, doc_, 3,
                              "a cluster that also mentions kubernetes once among "
                              "many other words about storage and networking");
  // This chunk lacks the word and the next one belongs to the other account. Either of them
  // slipping through would raise the total above 2.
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
  // A keyword hit carries its score twice, as the overall score and as the text score, and leaves
  // the vector score at 0.
  EXPECT_EQ(first.text_score, first.score);
  EXPECT_EQ(first.vector_score, 0);
  EXPECT_GT(first.score, 0.5f);
  // The whole object is compared, so an added, missing or renamed key fails here as well as a
  // wrong value.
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

  // Reduces the results to the set of workspaces they came from, so these checks depend on neither
  // ranking nor the number of hits in a workspace.
  auto workspaces_of = [](const SearchResultsResponse& r) {
    std::set<std::string> out;
    for (const auto& x : r.results) out.insert(x.workspace_id);
    return out;
  };
  auto all = Search("quarterly");
  ASSERT_TRUE(all);
  EXPECT_EQ(workspaces_of(*all), (std::set<std::string>{root_, child_, sibling_}));
  // Naming a workspace takes in its descendants but not its neighbours: root_ brings child_ along
  // and leaves sibling_ out. The request for child_ below shows that the scope does not extend
  // upwards to the parent.
  auto subtree = Search("quarterly", {root_});
  ASSERT_TRUE(subtree);
  EXPECT_EQ(workspaces_of(*subtree), (std::set<std::string>{root_, child_}));
  auto leaf = Search("quarterly", {child_});
  ASSERT_TRUE(leaf);
  EXPECT_EQ(workspaces_of(*leaf), (std::set<std::string>{child_}));

  // Naming another account's workspace is an error, not an empty result, so the caller can tell it
  // from a search without matches.
  auto foreign = Search("quarterly", {foreign_});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(CodeOf(foreign.error()), "vector_search_failed");
  EXPECT_NE(foreign.error().Text().find("failed to resolve workspace scope"), std::string::npos);
}

TEST_F(KeywordSearchTest, StopWordsAndLeadingMinusSearchWithoutFailing) {
  c_.Chunk(root_, doc_, 0, "the beta release");
  // All three words are dropped, which leaves an empty expression. The search has to answer with
  // success and no results.
  auto stop_words = Search("the a an");
  ASSERT_TRUE(stop_words) << stop_words.error().Text();
  EXPECT_TRUE(stop_words->results.empty());

  // The term is searched as the quoted phrase "-beta", and it still finds the plain word "beta" in
  // the chunk.
  auto minus = Search("-beta");
  ASSERT_TRUE(minus) << minus.error().Text();
  ASSERT_EQ(minus->results.size(), 1u);
}

TEST_F(KeywordSearchTest, LimitDefaultsToTenAndIsCapped) {
  auto& db = c_.app().DB();
  ASSERT_TRUE(db.RunInTransaction([&]() -> base::Status {
    // 520 rows are more than the cap of 500, so the later count shows the cap at work and not the
    // end of the data. One transaction spares a commit for each row.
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
  // A limit above the cap is cut down to 500 instead of being refused.
  auto capped = Search("widget", {}, 100000);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->results.size(), 500u);
  EXPECT_EQ(capped->results.back().rank, 500);
}

TEST_F(KeywordSearchTest, Failures) {
  // The first request has a caller but no query, the second a query but no caller, so each error
  // can come from only one missing part.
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
  // With the index table gone, the request passes the checks on query and caller and fails in the
  // statement itself. This comes last because no keyword search over this corpus can work
  // afterwards.
  ASSERT_TRUE(c_.app().DB().Exec("DROP TABLE vq_chunks_fts"));
  auto broken = Search("anything");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("FTS5 search failed: ")) << broken.error().Text();
  // The database failure carries no code, unlike the failed workspace scope above, which reports
  // "vector_search_failed".
  EXPECT_EQ(CodeOf(broken.error()), "");
}

// The best-first plan against scoring every match, over one corpus: the same results in the
// same order for every query, scope and limit, including narrow scopes, a scope that the best
// candidates leave out although it holds the first matches, and ties of bm25 that run past the
// candidates.
class KeywordPlansTest : public KeywordSearchTest {
 protected:
  void SetUp() override {
    KeywordSearchTest::SetUp();
    tiny_ = c_.Workspace(account_, "tiny");
    tiny_doc_ = c_.Document(tiny_, account_, "tiny.md");
    early_ = c_.Workspace(account_, "early");
    early_doc_ = c_.Document(early_, account_, "early.md");
    // Zipf-like word frequencies over a small vocabulary give many distinct bm25 values and
    // some ties; "twin" chunks are identical, so their bm25 values tie exactly.
    const std::vector<std::string> vocabulary = {"river", "stone",  "lamp",  "cedar",  "orbit",
                                                 "quill", "ember",  "frost", "maple",  "prism",
                                                 "delta", "nylon",  "ochre", "pixel",  "rumba",
                                                 "sable", "tundra", "umber", "vortex", "yarrow"};
    std::vector<double> weights;
    // The weights run 1, 1/2, 1/3 down to 1/20, so "river" is drawn about twenty times as often as
    // "yarrow". The queries can therefore choose between very common and rare words.
    for (size_t i = 0; i < vocabulary.size(); ++i) weights.push_back(1.0 / (i + 1));
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    std::mt19937 rng(424242);
    struct Place {
      std::string workspace, document;
    };
    // root_ and sibling_ are listed twice, so of the 3000 chunks dealt out in turn they get 1000
    // each, and child_ and foreign_ 500 each.
    const Place places[] = {
        {root_, doc_}, {child_, child_doc_},    {sibling_, sibling_doc_}, {foreign_, foreign_doc_},
        {root_, doc_}, {sibling_, sibling_doc_}};
    auto& db = c_.app().DB();
    ASSERT_TRUE(db.RunInTransaction([&]() -> base::Status {
      // Ids are given explicitly and padded to a fixed width, so comparing them as strings orders
      // them by i. The three groups of chunks use separate ranges, from 0, 100000 and 200000,
      // because a repeated id would clash.
      auto put = [&](const std::string& ws, const std::string& doc, int i,
                     const std::string& text) -> base::Status {
        auto st = db.Exec(
            "INSERT INTO vq_chunks (id, workspace, document, chunk_index, text_content, headings) "
            "VALUES ({:id}, {:ws}, {:doc}, {:i}, {:text}, '')",
            {{"id", fmt::format("k{:014d}", i)},
             {"ws", ws},
             {"doc", doc},
             {"i", int64_t{i}},
             {"text", text}});
        if (!st) return base::Fail(st.error());
        return base::Ok();
      };
      // The first matches of "river", "stone" and "lamp" by rowid, all in one workspace, and
      // most of them weak (long chunks): a sample of the first matches finds that scope broad,
      // but the best matches hold few of its chunks.
      for (int i = 0; i < 300; ++i) {
        std::string text = "river stone lamp";
        // The filler count falls from 40 at i = 0 to none at i = 40 and then starts again, so only
        // 7 of the 300 chunks have no filler and rank well.
        for (int k = 0; k < 40 - i % 41; ++k) text += " filler";
        if (auto st = put(early_, early_doc_, 200000 + i, text); !st) return st;
      }
      for (int i = 0; i < 3000; ++i) {
        const Place& at = places[i % std::size(places)];
        std::string text;
        // Every seventh chunk, 429 in all, gets this same text. The others get 3 to 14 random
        // words.
        if (i % 7 == 3) {
          text = "twin lamp twin river";
        } else {
          const int words = 3 + static_cast<int>(rng() % 12);
          for (int k = 0; k < words; ++k) text += (k ? " " : "") + vocabulary[pick(rng)];
        }
        // A chunk whose document row is gone is no result of either plan.
        const std::string document = i % 97 == 5 ? std::string("gonedocument00") : at.document;
        if (auto st = put(at.workspace, document, i, text); !st) return st;
        // Ten chunks, at i = 0, 300 up to 2700, are copied into tiny_ with one more "river". Every
        // chunk there matches "river", yet they are a handful among thousands and spread over the
        // rowids, which makes the scope narrow.
        if (i % 300 == 0) {
          if (auto st = put(tiny_, tiny_doc_, 100000 + i, text + " river"); !st) return st;
        }
      }
      return base::Ok();
    }));
  }

  std::string tiny_, tiny_doc_, early_, early_doc_;
};

TEST_F(KeywordPlansTest, BestFirstGivesTheResultsOfScoringEveryMatch) {
  // Single words from common to rare, conjunctions, a phrase, a prefix and a word that occurs
  // nowhere.
  const std::vector<std::string> queries = {
      "river", "stone",          "lamp cedar",  "orbit",        "river stone lamp",
      "twin",  "twin lamp",      "yarrow",      "umber vortex", "\"river stone\"",
      "ced*",  "nothingmatches", "tundra river"};
  const std::vector<std::vector<std::string>> scopes = {
      {}, {root_}, {child_}, {sibling_}, {tiny_}, {early_}, {child_, sibling_}};
  // 0 stands for the default of 10, and 500 is the cap.
  const std::vector<int64_t> limits = {0, 1, 3, 25, 200, 500};
  int compared = 0, with_results = 0;
  uint64_t fallbacks = 0, whole_account_fallbacks = 0;
  // An ASSERT in this lambda returns from the lambda only, so one failed comparison does not stop
  // the loops below.
  auto compare = [&](const std::string& account, const std::string& query,
                     const std::vector<std::string>& scope, int64_t limit) {
    SearchRequest r;
    r.query = query;
    r.workspace_ids = scope;
    r.limit = limit;
    const base::Context ctx = Corpus::CallerCtx(account);
    // The counter is read on both sides of the best-first call and before the reference call, so
    // the difference belongs to the best-first plan alone.
    const uint64_t before = searcher_->ScoreAllFallbacks();
    auto best = searcher_->SearchKeywordsWith(ctx, r, DBKeywordSearcher::Plan::kBestFirst);
    const uint64_t fell_back = searcher_->ScoreAllFallbacks() - before;
    fallbacks += fell_back;
    if (scope.empty() && account == account_) whole_account_fallbacks += fell_back;
    auto all = searcher_->SearchKeywordsWith(ctx, r, DBKeywordSearcher::Plan::kScoreAll);
    ASSERT_TRUE(best) << best.error().Text();
    ASSERT_TRUE(all) << all.error().Text();
    const std::string what =
        fmt::format("query {} scope {} limit {}", query, fmt::join(scope, ","), limit);
    // Equal sizes are required before the loop, which indexes both lists with the same i.
    ASSERT_EQ(best->results.size(), all->results.size()) << what;
    for (size_t i = 0; i < all->results.size(); ++i) {
      EXPECT_EQ(best->results[i].id, all->results[i].id) << what << " at " << i;
      // Exact equality is intended: both plans must arrive at the same score, not merely a close
      // one.
      EXPECT_EQ(best->results[i].score, all->results[i].score) << what << " at " << i;
      EXPECT_EQ(best->results[i].rank, all->results[i].rank) << what << " at " << i;
    }
    EXPECT_EQ(best->total, all->total) << what;
    ++compared;
    if (!all->results.empty()) ++with_results;
  };
  for (const std::string& q : queries) {
    for (const auto& scope : scopes) {
      for (int64_t limit : limits) compare(account_, q, scope, limit);
    }
    compare(other_, q, {}, 10);  // the other account sees its own chunks only
  }
  // 13 queries over 7 scopes and 6 limits, plus 13 searches by the other account, make 559
  // comparisons. More than half must return something, or the two plans could agree merely by
  // finding nothing.
  EXPECT_GT(with_results, compared / 2);
  // The narrow scopes are scored in full; over the whole of the account that holds most chunks
  // only the query that matches nothing is (its first statement cannot tell whether matches
  // were left out).
  EXPECT_GT(fallbacks, 0u);
  // The bound is 6, one fallback for each limit tried with "nothingmatches".
  EXPECT_LE(whole_account_fallbacks, limits.size());
}

// Matches of equal bm25 come in the order of their chunks' rowids, in both plans, also when
// the candidates FTS5 hands over end inside the tie; the plain statement with ORDER BY rank
// alone agrees.
TEST_F(KeywordPlansTest, TiesComeInRowidOrder) {
  SearchRequest r;
  r.query = "twin";
  r.limit = 500;
  auto best = searcher_->SearchKeywords(Corpus::CallerCtx(account_), r);
  ASSERT_TRUE(best) << best.error().Text();
  // Makes sure the run of twins is longer than the candidate list for a limit of 10, which the
  // last check depends on. Of the 429 twins, 72 are in foreign_ and 4 more have no document; with
  // the one copied into tiny_ that leaves 354, below the limit of 500, so nothing is cut off.
  ASSERT_GT(best->results.size(), static_cast<size_t>(BestFirstCandidates(10)));
  auto plain = c_.app().DB().Query(
      "SELECT c.id FROM vq_chunks_fts JOIN vq_chunks c ON c.rowid = vq_chunks_fts.rowid "
      "JOIN vq_documents d ON d.id = c.document JOIN vq_workspaces w ON w.id = c.workspace "
      "WHERE vq_chunks_fts MATCH 'twin' AND w.account = {:a} ORDER BY bm25(vq_chunks_fts) "
      "LIMIT 500",
      {{"a", account_}});
  ASSERT_TRUE(plain) << plain.error().Text();
  ASSERT_EQ(plain->size(), best->results.size());
  for (size_t i = 0; i < plain->size(); ++i) {
    EXPECT_EQ((*plain)[i].Text(0), best->results[i].id) << i;
    // The ids of the twins rise with their rowids.
    if (i > 0 && best->results[i - 1].score == best->results[i].score) {
      EXPECT_LT(best->results[i - 1].id, best->results[i].id) << i;
    }
  }
  // A smaller limit must return the beginning of the longer list. Here the cut falls inside the
  // tie, where a different tie order would pick other chunks.
  r.limit = 10;
  auto ten = searcher_->SearchKeywords(Corpus::CallerCtx(account_), r);
  ASSERT_TRUE(ten);
  ASSERT_EQ(ten->results.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(ten->results[i].id, best->results[i].id) << i;
}

}  // namespace
}  // namespace tallowfen::search
