/*
 * Merges two ranked lists into one by summing reciprocal ranks per chunk id. A first pass over
 * both lists gathers scores and keeps each side's result, a stable sort orders the chunks, and a
 * last pass builds the merged results. The two returned vectors run in parallel: the same index
 * means the same chunk.
 */
#include "search/fusion.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

namespace tallowfen::search {

std::pair<std::vector<SearchResult>, std::vector<RRFResult>> RRFFusion::FuseResults(
    const std::vector<SearchResult>& vector_results, const std::vector<SearchResult>& text_results,
    int k) const {
  if (k <= 0) k = kDefaultRRFConstant;
  struct Entry {
    float score = 0;
    std::optional<SearchResult> vector;
    std::optional<SearchResult> text;
  };
  // The map iterates by id, so the meeting order is kept apart; the stable sort needs it to break
  // ties.
  std::vector<std::string> order;  // chunk ids, first met first
  std::map<std::string, Entry> entries;
  auto add = [&](const std::vector<SearchResult>& list, bool is_vector) {
    for (size_t i = 0; i < list.size(); ++i) {
      const SearchResult& r = list[i];
      const int rank = r.rank > 0 ? r.rank : static_cast<int>(i + 1);
      auto [it, inserted] = entries.try_emplace(r.chunk_id);
      if (inserted) order.push_back(r.chunk_id);
      // With k = 60, a chunk ranked 1 in one list and 3 in the other gets 1/61 + 1/63, about
      // 0.0323, and beats one ranked 1 in a single list, about 0.0164.
      it->second.score += 1.0f / static_cast<float>(k + rank);
      (is_vector ? it->second.vector : it->second.text) = r;
    }
  };
  add(vector_results, true);
  add(text_results, false);

  std::vector<RRFResult> fused_ranks;
  fused_ranks.reserve(order.size());
  for (const std::string& id : order) {
    const Entry& e = entries.at(id);
    fused_ranks.push_back(
        RRFResult{id, e.score, e.vector ? e.vector->rank : 0, e.text ? e.text->rank : 0, 0});
  }
  std::stable_sort(
      fused_ranks.begin(), fused_ranks.end(),
      [](const RRFResult& a, const RRFResult& b) { return a.rrf_score > b.rrf_score; });

  std::vector<SearchResult> results;
  results.reserve(fused_ranks.size());
  for (size_t i = 0; i < fused_ranks.size(); ++i) {
    RRFResult& f = fused_ranks[i];
    const Entry& e = entries.at(f.chunk_id);
    const SearchResult* base = nullptr;
    if (e.vector && e.text) {
      base = e.vector->score > e.text->score ? &*e.vector : &*e.text;
    } else {
      // An entry exists only because a list added it, so when the vector side is empty the text
      // side is set.
      base = e.vector ? &*e.vector : &*e.text;
    }
    // A copy, so that overwriting score and rank leaves the entry's own scores intact for the side
    // scores below.
    SearchResult r = *base;
    r.score = f.rrf_score;
    r.rank = static_cast<int>(i + 1);
    r.vector_score = e.vector ? e.vector->score : 0;
    r.text_score = e.text ? e.text->score : 0;
    f.combined_rank = static_cast<int>(i + 1);
    results.push_back(std::move(r));
  }
  return {std::move(results), std::move(fused_ranks)};
}

}  // namespace tallowfen::search
