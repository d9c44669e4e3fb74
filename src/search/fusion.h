// Reciprocal rank fusion of a vector ranking and a keyword ranking.
#pragma once

#include <utility>
#include <vector>

#include "search/types.h"

namespace tallowfen::search {

// The constant k of the fusion when none (0 or less) is configured.
inline constexpr int kDefaultRRFConstant = 60;

// Implementations are thread-safe.
class RRFusion {
 public:
  virtual ~RRFusion() = default;
  // Each result at position p of a list adds 1 / (k + r) (32-bit float) to its chunk's score,
  // r being its `rank` when above 0, else p. The fused list is ordered by score (ties in the
  // order chunks were first met) and ranked 1..n; a chunk found by both sides appears once,
  // based on the side with the strictly higher score (the keyword side on a tie), with both
  // side scores set.
  virtual std::pair<std::vector<SearchResult>, std::vector<RRFResult>> FuseResults(
      const std::vector<SearchResult>& vector_results,
      const std::vector<SearchResult>& text_results, int k) const = 0;
};

// Stateless; thread-safe.
class RRFFusion final : public RRFusion {
 public:
  std::pair<std::vector<SearchResult>, std::vector<RRFResult>> FuseResults(
      const std::vector<SearchResult>& vector_results,
      const std::vector<SearchResult>& text_results, int k) const override;
};

}  // namespace tallowfen::search
