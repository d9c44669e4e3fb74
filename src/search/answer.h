// The parts of a generated answer that do not talk to a model: the numbered source blocks, the
// prompt messages and the citations parsed back out of the answer text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "llm/types.h"
#include "search/types.h"

namespace tallowfen::search {

// Answer text scanned for citation markers at most (cut on a code-point boundary).
inline constexpr size_t kCitationScanLimit = 524'288;

// "[Source <i>]\n<content>" for each result at 1-based position i, joined by blank lines.
std::string BuildContextFromResults(const std::vector<SearchResult>& results);

// The system message, the context messages (role and content copied), then the user message
// with the source blocks and the question.
std::vector<llm::Message> BuildMessages(std::string_view query,
                                        const std::vector<SearchResult>& results,
                                        const std::vector<llm::Message>& context_messages);

// The results an answer cites, each once and in source order. Markers: [N], [Source N],
// (Source N), {Source N}, 【N】, 【Source N】 and composites such as [Source 1, Source 3];
// indexes outside 1..results are skipped (those above with a warning). Never fails.
std::vector<Citation> GenerateCitations(const std::vector<SearchResult>& results,
                                        std::string_view text);

}  // namespace tallowfen::search
