/*
 * Sorts a query into search, question or fact checking with word lists and regular expressions,
 * without calling a model. The query is trimmed and lower-cased once, then put through a fixed
 * series of tests, and the first hit decides. Fact-checking hints are tested before question hints
 * because many such queries are also phrased as questions. The compiled patterns are shared by all
 * callers and are not changed after they are built.
 */
#include "llm/intent.h"

#include <array>
#include <memory>
#include <vector>

#include <re2/re2.h>

#include "base/strings.h"
#include "llm/types.h"

namespace tallowfen::llm {
namespace {

// Matched as substrings anywhere in the lower-cased text, so entries must be lower case. They win
// over question words: "what is the source for this" is fact checking, not a question.
constexpr std::array<std::string_view, 29> kFactPhrases = {
    "is it true that",  "is it correct that", "is it accurate that",
    "is it false that", "is it wrong that",   "verify if",
    "check if",         "confirm if",         "validate if",
    "fact check",       "is this true",       "is this correct",
    "is this accurate", "is this false",      "is this wrong",
    "prove that",       "disprove that",      "evidence that",
    "proof that",       "source for",         "reference for",
    "citation for",     "according to",       "statistics show",
    "data shows",       "research shows",     "studies show",
    "reports show",     "findings show"};

// Compared only with the start of the text, and only when a space follows, so "whatever works"
// does not count as "what".
constexpr std::array<std::string_view, 28> kQuestionWords = {
    "what",  "when",  "where",  "who",  "why",   "how",  "which", "whose", "whom", "can",
    "could", "would", "should", "will", "shall", "may",  "might", "must",  "is",   "are",
    "was",   "were",  "do",     "does", "did",   "have", "has",   "had"};

constexpr std::array<std::string_view, 12> kRequestPhrases = {
    "tell me", "explain", "describe", "define",    "list",      "show me",
    "give me", "help me", "can you",  "could you", "would you", "please"};

struct Patterns {
  std::vector<std::unique_ptr<RE2>> fact;
  std::vector<std::unique_ptr<RE2>> question;
};

const Patterns& GetPatterns() {
  // Built once, by the first query that gets this far; C++ makes the initialisation of a local
  // static thread-safe. The object is never deleted, so it stays usable during program exit.
  static const Patterns* p = [] {
    auto* out = new Patterns;
    // Patterns that open with free text plus whitespace need an earlier word: "please check logs"
    // matches the last one, while "check logs" does not and ends as a search.
    for (
        const char* s :
        {R"(^(is|are|was|were)\s+.*\s+(true|false|correct|incorrect|accurate|inaccurate|valid|invalid|real|fake)\??$)",
         R"(.*\s+(true|false|correct|incorrect|accurate|inaccurate|valid|invalid|real|fake)\s+(about|regarding|concerning)\s+.*)",
         R"(.*\s+(verify|check|confirm|validate|prove|disprove)\s+(if|that|whether)\s+.*)",
         R"(.*\s+(true|false|correct|incorrect|accurate|inaccurate|valid|invalid|real|fake)\??$)",
         R"(.*\s+(verify|check|confirm|validate|prove|disprove)\s+.*)"})
      out->fact.push_back(std::make_unique<RE2>(s));
    for (const char* s : {R"(.*\?$)", R"(^(what|when|where|who|why|how|which|whose|whom)\s+.*)",
                          R"(^(can|could|would|should|will|shall|may|might|must)\s+.*)",
                          R"(^(is|are|was|were|do|does|did|have|has|had)\s+.*)",
                          R"(.*\s+(what|when|where|who|why|how|which|whose|whom)\s+.*)",
                          R"(.*\s+(can|could|would|should|will|shall|may|might|must)\s+.*)",
                          R"(.*\s+(is|are|was|were|do|does|did|have|has|had)\s+.*)"})
      out->question.push_back(std::make_unique<RE2>(s));
    return out;
  }();
  return *p;
}

bool AnyMatch(const std::vector<std::unique_ptr<RE2>>& patterns, const std::string& text) {
  for (const auto& re : patterns) {
    if (RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

size_t WordCount(std::string_view text) {
  size_t n = 0;
  bool in_word = false;
  for (const base::RuneAt& r : base::Runes(text)) {
    bool space = base::IsSpace(r.rune);
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

}  // namespace

std::string HeuristicQueryIntentRecognizer::RecognizeQueryIntent(std::string_view query) const {
  if (query.empty()) return std::string(kIntentSearch);
  std::string text = base::ToLower(base::TrimSpace(query));
  // One word is too little to judge: even "why?" is a search. Text written without spaces counts
  // as one word too.
  if (WordCount(text) < 2) return std::string(kIntentSearch);
  const Patterns& p = GetPatterns();
  for (std::string_view phrase : kFactPhrases) {
    if (text.find(phrase) != std::string::npos) return std::string(kIntentFactChecking);
  }
  if (AnyMatch(p.fact, text)) return std::string(kIntentFactChecking);
  for (std::string_view word : kQuestionWords) {
    // The size test keeps the index after the word in range.
    if (text.size() > word.size() && text.starts_with(word) && text[word.size()] == ' ')
      return std::string(kIntentQuestion);
  }
  if (AnyMatch(p.question, text)) return std::string(kIntentQuestion);
  for (std::string_view phrase : kRequestPhrases) {
    if (text.find(phrase) != std::string::npos) return std::string(kIntentQuestion);
  }
  return std::string(kIntentSearch);
}

}  // namespace tallowfen::llm
