/*
 * Checks both ends of answering a question from search results: the messages built for the model,
 * and the citations read back out of its reply. Both sides number the sources from 1 in the order
 * of the results, so [Source 2] in the prompt and [2] in a reply mean results[1]. The helpers
 * encode that number in each result's chunk index, which lets a test compare plain source numbers.
 * Prompt texts are pinned by size and by fragments, so an edit to them has to be repeated here.
 */
#include "search/answer.h"

#include <gtest/gtest.h>

#include "search/prompts.h"

namespace tallowfen::search {
namespace {

std::vector<SearchResult> Results(int n) {
  std::vector<SearchResult> out;
  for (int i = 1; i <= n; ++i) {
    SearchResult r;
    r.document_id = "doc" + std::to_string(i);
    r.document_name = "Doc " + std::to_string(i);
    // Source i gets chunk index i * 10, which CitedChunks divides by 10 to recover the source
    // number; source 3 has index 30.
    r.chunk_index = i * 10;
    r.score = 0.5f + 0.1f * static_cast<float>(i);
    r.content = "content " + std::to_string(i);
    out.push_back(r);
  }
  return out;
}

std::vector<int64_t> CitedChunks(const std::vector<Citation>& citations) {
  std::vector<int64_t> out;
  for (const auto& c : citations) out.push_back(c.chunk_index / 10);
  return out;
}

TEST(GenerateCitations, RecognisesEveryMarkerForm) {
  // The expected lists are in source order and hold each source once, whatever the order in the
  // text: markers 2, 2, 1, 3 give 1, 2, 3. Numbers that are zero, beyond the results or too big
  // for an integer are dropped without an error. Plain parentheses and braces need the word
  // "source", while square and wide brackets also accept a bare number.
  struct Case {
    std::string text;
    std::vector<int64_t> cited;  // 1-based source numbers
  } cases[] = {
      {"A [Source 2], b [2], c (source 1) and d 【Source 3】.", {1, 2, 3}},
      {"Both [Source 1, Source 3].", {1, 3}},
      {"【Source 2, source 1】 wide brackets", {1, 2}},
      {"Out of range [Source 7] and zero [Source 0].", {}},
      {"Too large [99999999999999999999999].", {}},
      {"Braces {Source 2} and SOURCE case [SOURCE\u00a03].", {2, 3}},
      {"Bare 【1】 but not (1) nor {2}.", {1}},
      {"Repeated [3] [3] [Source 3] then [1].", {1, 3}},
      {"", {}},
  };
  const auto results = Results(3);
  for (const Case& c : cases) {
    EXPECT_EQ(CitedChunks(GenerateCitations(results, c.text)), c.cited) << c.text;
  }
  // With no results, even [1] is out of range.
  EXPECT_TRUE(GenerateCitations({}, "[1]").empty());

  const auto one = GenerateCitations(results, "[2]");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].document_id, "doc2");
  EXPECT_EQ(one[0].document_name, "Doc 2");
  // Exact equality of floats holds because the score is copied, not recomputed.
  EXPECT_EQ(one[0].score, results[1].score);
  EXPECT_EQ(one[0].text, "content 2");
}

TEST(GenerateCitations, ScansOnlyTheFirstHalfMebibyteOnACodePointBoundary) {
  const auto results = Results(2);
  // A two-byte character straddles the limit; a marker after the limit is not seen.
  std::string text(kCitationScanLimit - 1, 'x');
  // The two bytes of this character sit at offsets limit - 1 and limit, so a cut at the limit
  // would split it.
  text += "\xc3\xa9 [Source 2]";
  EXPECT_TRUE(GenerateCitations(results, text).empty());
  std::string early = "[Source 1] " + std::string(kCitationScanLimit, 'y') + " [Source 2]";
  EXPECT_EQ(CitedChunks(GenerateCitations(results, early)), (std::vector<int64_t>{1}));
}

TEST(AnswerPrompt, MessagesCarryTheExactTextsAndNumberedSources) {
  EXPECT_EQ(kAnswerSystemPrompt.size(), 1125u);
  EXPECT_EQ(kAnswerUserPromptFormat.size(), 392u);
  EXPECT_TRUE(kAnswerSystemPrompt.starts_with(
      "You are a helpful assistant that answers questions using the provided context. "
      "CRITICAL \u2014 INLINE CITATIONS (NON-NEGOTIABLE):"));
  EXPECT_NE(kAnswerSystemPrompt.find("(e.g. \u3010\u3011)"), std::string_view::npos);
  EXPECT_TRUE(kAnswerSystemPrompt.ends_with(
      "Example: \"Batch jobs are supported [Source 1], and throughput reaches 10k records per "
      "second [Source 3].\""));
  EXPECT_NE(kAnswerUserPromptFormat.find("([Source 1], [Source 2], \u2026)"),
            std::string_view::npos);

  std::vector<llm::Message> history(2);
  history[0].role = "tool";
  history[0].content = "earlier";
  history[1].role = "assistant";
  history[1].content = "reply";
  auto messages = BuildMessages("What is it?", Results(2), history);
  // One system message, two from the history with their roles unchanged, and the new question
  // last.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].role, "system");
  EXPECT_EQ(messages[0].content, kAnswerSystemPrompt);
  EXPECT_EQ(messages[1].role, "tool");
  EXPECT_EQ(messages[1].content, "earlier");
  EXPECT_EQ(messages[2].role, "assistant");
  EXPECT_EQ(messages[3].role, "user");
  const std::string& user = messages[3].content;
  EXPECT_TRUE(
      user.starts_with("Context:\n[Source 1]\ncontent 1\n\n[Source 2]\ncontent 2\n\n"
                       "CRITICAL \u2014 Before you write the answer:"));
  EXPECT_TRUE(user.ends_with("no markers.\n\nQuestion: What is it?"));
  // The format loses four bytes of placeholders and gains the context and the 11 bytes of "What is
  // it?".
  EXPECT_EQ(user.size(), 392u - 4u + BuildContextFromResults(Results(2)).size() + 11u);
}

}  // namespace
}  // namespace tallowfen::search
