#include "search/fusion.h"

#include <gtest/gtest.h>

namespace tallowfen::search {
namespace {

SearchResult Hit(std::string chunk, float score, int rank, std::string content = "") {
  SearchResult r;
  r.id = "id_" + chunk;
  r.chunk_id = std::move(chunk);
  r.score = score;
  r.rank = rank;
  r.content = std::move(content);
  return r;
}

TEST(RRFFusion, FusesBothRankingsWithFloat32Scores) {
  RRFFusion fusion;
  std::vector<SearchResult> vec = {Hit("a", 0.9f, 1, "from vector"), Hit("b", 0.8f, 2)};
  std::vector<SearchResult> text = {Hit("c", 0.7f, 1), Hit("d", 0.6f, 2),
                                    Hit("a", 0.95f, 3, "from text")};
  auto [results, ranks] = fusion.FuseResults(vec, text, 0);  // 0 means 60
  ASSERT_EQ(results.size(), 4u);
  ASSERT_EQ(ranks.size(), 4u);

  // Ranked 1st by vector and 3rd by text: 1/61 + 1/63 in 32-bit arithmetic, ahead of the
  // chunks ranked 1st by only one side.
  const float expected = 1.0f / 61.0f + 1.0f / 63.0f;
  EXPECT_EQ(results[0].chunk_id, "a");
  EXPECT_EQ(results[0].score, expected);
  EXPECT_NEAR(results[0].score, 0.032266, 1e-6);
  EXPECT_EQ(results[0].rank, 1);
  EXPECT_EQ(results[0].vector_score, 0.9f);
  EXPECT_EQ(results[0].text_score, 0.95f);
  EXPECT_EQ(results[0].content, "from text");  // the side with the higher score
  EXPECT_EQ(ranks[0].chunk_id, "a");
  EXPECT_EQ(ranks[0].vector_rank, 1);
  EXPECT_EQ(ranks[0].text_rank, 3);
  EXPECT_EQ(ranks[0].combined_rank, 1);

  EXPECT_EQ(results[1].score, 1.0f / 61.0f);
  EXPECT_EQ(results[1].chunk_id, "c");
  EXPECT_EQ(results[1].vector_score, 0);
  EXPECT_EQ(results[1].text_score, 0.7f);
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].rank, static_cast<int>(i + 1));
  // "b" and "d" tie at 1/62 and keep the order they were met in.
  EXPECT_EQ(results[2].chunk_id, "b");
  EXPECT_EQ(results[3].chunk_id, "d");
  EXPECT_EQ(results[3].score, 1.0f / 62.0f);
}

TEST(RRFFusion, UsesPositionsWithoutRanksAndHonoursK) {
  RRFFusion fusion;
  std::vector<SearchResult> vec = {Hit("a", 0.5f, 0), Hit("b", 0.5f, 0)};
  auto [results, ranks] = fusion.FuseResults(vec, {}, 10);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].score, 1.0f / 11.0f);
  EXPECT_EQ(results[1].score, 1.0f / 12.0f);
  EXPECT_EQ(results[0].content, "");
  EXPECT_EQ(ranks[1].vector_rank, 0);  // the result's own rank, 0 here

  // On equal side scores the keyword result is the base.
  auto [tie, _] = fusion.FuseResults({Hit("x", 0.5f, 1, "vec")}, {Hit("x", 0.5f, 1, "txt")}, 60);
  ASSERT_EQ(tie.size(), 1u);
  EXPECT_EQ(tie[0].content, "txt");
}

}  // namespace
}  // namespace tallowfen::search
