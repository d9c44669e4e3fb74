/*
 * Numbers search results for a prompt and maps the numbers in the answer text back to those
 * results. The number is just the 1-based position in the results vector, so BuildMessages and
 * GenerateCitations must get the same results in the same order. Extraction scans the text twice,
 * for single markers and then for composite ones, and gathers both in one ordered set of indexes.
 */
#include "search/answer.h"

#include <re2/re2.h>

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "log/log.h"
#include "search/prompts.h"

namespace tallowfen::search {

namespace {

struct CitationPatterns {
  // One capture group for each bracket style, in the order [], (), {} and 【】. The word Source is
  // optional only in the first and last, so "(2)" is plain text while "[2]" is a citation.
  RE2 single{
      R"(\[(?:(?i)Source\p{Zs}*)?(\d+)\]|\((?i)Source\p{Zs}*(\d+)\)|\{(?i)Source\p{Zs}*(\d+)\}|)"
      R"(\x{3010}(?:(?i)Source\p{Zs}*)?(\d+)\x{3011})"};
  // Matches two or more sources in one bracket, each with its own word Source, so "[1, 2]" does
  // not count. It captures nothing; `inner` picks the numbers out of the match.
  RE2 composite{R"(\[\s*(?i)(?:Source\p{Zs}*\d+\s*,\s*)+Source\p{Zs}*\d+\s*\]|)"
                R"(\x{3010}\s*(?i)(?:Source\p{Zs}*\d+\s*,\s*)+Source\p{Zs}*\d+\s*\x{3011})"};
  RE2 inner{R"((?i)Source\p{Zs}*(\d+))"};
};

const CitationPatterns& Patterns() {
  // Built once, on first use, and never deleted, so the patterns stay valid during program exit.
  static const CitationPatterns* p = new CitationPatterns();
  return *p;
}

// The index of a marker, or 0 when it does not parse (too large).
int64_t ParseIndex(std::string_view digits) {
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  return n;
}

void AddIndex(std::set<int64_t>& out, std::string_view digits, size_t count, bool composite) {
  const int64_t n = ParseIndex(digits);
  // Drops "[0]" and numbers too large to parse without a warning, and makes the unsigned cast
  // below correct.
  if (n <= 0) return;
  if (static_cast<uint64_t>(n) > count) {
    log::Warn()
        .Int64("cited_index", n)
        .Int64("result_count", static_cast<int64_t>(count))
        .Msg(composite ? "citation extraction: LLM cited out-of-range source index in composite "
                         "bracket; skipping"
                       : "citation extraction: LLM cited out-of-range source index; skipping");
    return;
  }
  out.insert(n);
}

std::vector<Citation> Extract(const std::vector<SearchResult>& results, std::string_view text) {
  if (results.empty() || text.empty()) return {};
  if (text.size() > kCitationScanLimit) {
    log::Warn()
        .Int64("original_bytes", static_cast<int64_t>(text.size()))
        .Int64("limit_bytes", static_cast<int64_t>(kCitationScanLimit))
        .Msg(
            "citation extraction: LLM response exceeds size limit; truncating before citation "
            "scan");
    text = base::ValidPrefix(text, kCitationScanLimit);
  }
  const CitationPatterns& p = Patterns();
  std::set<int64_t> indexes;

  // Slot 0 holds the whole match and 1 to 4 the capture groups. Only the alternative that matched
  // has digits, so the first non-empty group is the number.
  re2::StringPiece groups[5];
  size_t pos = 0;
  while (pos <= text.size() && p.single.Match(text, pos, text.size(), RE2::UNANCHORED, groups, 5)) {
    for (int g = 1; g <= 4; ++g) {
      if (!groups[g].empty()) {
        AddIndex(indexes, std::string_view(groups[g].data(), groups[g].size()), results.size(),
                 false);
        break;
      }
    }
    // The match points into `text`, so the pointer difference is its offset. In "[1][Source 2]"
    // the first match has offset 0 and size 3, and the next search starts at 3.
    pos =
        static_cast<size_t>(groups[0].data() - text.data()) + std::max<size_t>(groups[0].size(), 1);
  }

  re2::StringPiece whole;
  pos = 0;
  while (pos <= text.size() &&
         p.composite.Match(text, pos, text.size(), RE2::UNANCHORED, &whole, 1)) {
    // The inner search consumes `rest`, a copy, because `whole` is still needed to work out the
    // next position.
    re2::StringPiece rest = whole;
    std::string digits;
    while (RE2::FindAndConsume(&rest, p.inner, &digits)) {
      AddIndex(indexes, digits, results.size(), true);
    }
    pos = static_cast<size_t>(whole.data() - text.data()) + std::max<size_t>(whole.size(), 1);
  }

  std::vector<Citation> out;
  out.reserve(indexes.size());
  // The set yields each index once in ascending order, so "[3][1][3]" cites results 1 and 3.
  // AddIndex let in only 1 to results.size(), which keeps n - 1 in range.
  for (int64_t n : indexes) {
    const SearchResult& r = results[static_cast<size_t>(n - 1)];
    out.push_back(Citation{r.document_id, r.document_name, r.chunk_index, r.score, r.content});
  }
  return out;
}

}  // namespace

std::string BuildContextFromResults(const std::vector<SearchResult>& results) {
  std::string out;
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += fmt::format("[Source {}]\n", i + 1);
    out += results[i].content;
  }
  return out;
}

std::vector<llm::Message> BuildMessages(std::string_view query,
                                        const std::vector<SearchResult>& results,
                                        const std::vector<llm::Message>& context_messages) {
  std::vector<llm::Message> messages;
  messages.reserve(context_messages.size() + 2);
  llm::Message system;
  system.role = std::string(llm::kRoleSystem);
  system.content = std::string(kAnswerSystemPrompt);
  messages.push_back(std::move(system));
  for (const llm::Message& m : context_messages) {
    // Only role and content are carried over; other fields of the message keep their defaults.
    llm::Message copy;
    copy.role = m.role;
    copy.content = m.content;
    messages.push_back(std::move(copy));
  }
  llm::Message user;
  user.role = std::string(llm::kRoleUser);
  // The format is read at run time and takes the source blocks first, then the query. Braces
  // inside either argument are plain text, but a bad placeholder in the format itself would throw.
  user.content =
      fmt::format(fmt::runtime(kAnswerUserPromptFormat), BuildContextFromResults(results), query);
  messages.push_back(std::move(user));
  return messages;
}

std::vector<Citation> GenerateCitations(const std::vector<SearchResult>& results,
                                        std::string_view text) {
  try {
    // An exception yields an empty list, not a partial one, and does not reach the caller.
    return Extract(results, text);
  } catch (...) {
    log::Warn().Msg("citation extraction: unexpected panic; returning empty citations");
    return {};
  }
}

}  // namespace tallowfen::search
