/*
 * Finds JSON in a reply by trying the whole text first and then the inside of its first code
 * fence. CandidateStrings gathers these texts and UnmarshalJSONValue parses them in turn until one
 * succeeds.
 */
#include "util/llmjson/llmjson.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace tallowfen::util::llmjson {

namespace {

constexpr std::string_view kFence = "```";

bool IsLanguageChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

std::string ParseFenceInner(std::string_view rest) {
  if (size_t nl = rest.find('\n'); nl != std::string_view::npos) {
    rest.remove_prefix(nl + 1);  // the info line
  } else {
    size_t n = 0;
    while (n < rest.size() && IsLanguageChar(rest[n])) ++n;
    // Without a line break the language name sits right before the content: json {"a":1} loses
    // four characters, and a fence that starts with { loses none.
    rest.remove_prefix(n);
  }
  // Searching from the end keeps backticks inside the content. An unclosed fence keeps all its
  // text.
  if (size_t close = rest.rfind(kFence); close != std::string_view::npos) {
    rest = rest.substr(0, close);
  }
  return std::string(base::TrimSpace(rest));
}

}  // namespace

std::string ExtractMarkdownCodeBlock(std::string_view content) {
  std::string_view trimmed = base::TrimSpace(content);
  size_t open = trimmed.find(kFence);  // 0 when the content begins with the fence
  if (open == std::string_view::npos) return "";
  return ParseFenceInner(trimmed.substr(open + kFence.size()));
}

std::vector<std::string> CandidateStrings(std::string_view content) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view text) {
    // The text may view a temporary, so what is kept is copied into out.
    text = base::TrimSpace(text);
    if (text.empty()) return;
    for (const std::string& seen : out) {
      if (seen == text) return;
    }
    out.emplace_back(text);
  };
  add(content);
  add(ExtractMarkdownCodeBlock(content));
  return out;
}

base::Result<nlohmann::json> UnmarshalJSONValue(std::string_view content) {
  std::vector<std::string> candidates = CandidateStrings(content);
  if (candidates.empty()) return base::Fail("llmjson: empty content");
  std::optional<base::Error> last;
  for (const std::string& candidate : candidates) {
    auto value = base::ParseJson(candidate);
    if (value) return value;
    last = value.error();
  }
  // There was at least one candidate, so last is set.
  return base::Fail(base::Wrap("llmjson", *last));
}

}  // namespace tallowfen::util::llmjson
