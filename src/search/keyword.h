// Keyword search: a free-text query becomes an FTS5 match expression (question phrasing and stop
// words stripped, quoted phrases kept, every term made safe for the FTS5 query syntax), run in
// one statement over `vq_chunks_fts` restricted to the caller's workspaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "search/types.h"

namespace tallowfen::framework {
class App;
}
namespace tallowfen::workspace {
class WorkspaceScopeResolver;
}

namespace tallowfen::search {

// Thread-safe implementations.
class KeywordSearcher {
 public:
  virtual ~KeywordSearcher() = default;
  // Reads only `query`, `workspace_ids` and `limit` (0 or less: 10; at most 500). Results are
  // ordered by score (1 / (1 + e^bm25), best first) and ranked 1..n; `time` is 0. A query whose
  // expression is empty (stop words only) gives no results without running the statement. A
  // failing statement is the plain error "FTS5 search failed: <cause>".
  virtual base::Result<SearchResultsResponse> SearchKeywords(const base::Context& ctx,
                                                             const SearchRequest& request) = 0;
};

// Over the framework's main database (read when called, so it may be built before the
// framework is bootstrapped). Keeps no state between calls but a count; thread-safe.
//
// Both plans below give the same results in the same order: by bm25, best first, and matches
// of equal bm25 by their chunk's rowid, lowest first.
class DBKeywordSearcher final : public KeywordSearcher {
 public:
  enum class Plan {
    // The matches are ranked on the full-text table alone and only the best of them (several
    // times `limit`, to leave room for the scope) are joined to their chunk and document rows.
    // When the scope keeps fewer than `limit` of them and matches were left out, the search
    // runs again as kScoreAll; when the scope keeps few of a sample of the matches (a narrow
    // scope), it runs as kScoreAll at once.
    kBestFirst,
    // Every match is joined to its chunk and document, scored and sorted before the first
    // `limit` are taken.
    kScoreAll,
  };

  DBKeywordSearcher(framework::App& app,
                    std::shared_ptr<workspace::WorkspaceScopeResolver> scope_resolver);
  // With Plan::kBestFirst.
  base::Result<SearchResultsResponse> SearchKeywords(const base::Context& ctx,
                                                     const SearchRequest& request) override;
  base::Result<SearchResultsResponse> SearchKeywordsWith(const base::Context& ctx,
                                                         const SearchRequest& request, Plan asked);
  // The searches asked with the best-first plan that kScoreAll answered, since construction.
  uint64_t ScoreAllFallbacks() const { return fallbacks_.load(std::memory_order_relaxed); }

 private:
  framework::App& app_;
  std::shared_ptr<workspace::WorkspaceScopeResolver> scope_resolver_;
  std::atomic<uint64_t> fallbacks_{0};
};

// The number of best matches the best-first plan asks FTS5 for, for a search of `limit`
// results.
int64_t BestFirstCandidates(int64_t limit);

// ---- Query preparation (pure functions, exposed for tests) -------------------------------------

// The FTS5 expression of a query: the escaped terms joined by " AND "; "" when nothing is left.
std::string PrepareFTS5Query(std::string_view query);

// True when the query reads as natural language (question words, question phrases, a share of
// stop words above 0.3).
bool ShouldPreprocess(std::string_view query);
// Question phrasing and stop words removed; quoted parts kept; parts joined by " AND ".
std::string PreprocessMixedQuery(std::string_view query);
// Terms split at blanks outside quotations; quoted terms keep their quote characters.
std::vector<std::string> ParseQueryTerms(std::string_view text);
// One term in a form FTS5 accepts: a bareword, a prefix query, "(word)", "^word" or a
// double-quoted phrase; "" when nothing matchable is left.
std::string EscapeFTS5Term(std::string_view term);
// 1 / (1 + e^rank), within [0, 1].
float NormalizeBM25Score(float rank);

}  // namespace tallowfen::search
