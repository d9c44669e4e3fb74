#include "util/llmjson/llmjson.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tallowfen::util::llmjson {
namespace {

using nlohmann::json;

TEST(UnmarshalJSONValueTest, DecodesWholeTextOrFirstFence) {
  struct Case {
    std::string name;
    std::string content;
    json want;
  };
  const std::vector<Case> cases = {
      {"plain JSON, trimmed", "  \n[1, 2]\t", json::array({1, 2})},
      {"fence with info line", "```json\n{\"a\": 1}\n```", json{{"a", 1}}},
      {"fence without info line", "```\n{\"a\": 1}\n```", json{{"a", 1}}},
      {"language name directly before the content", "```json{\"a\": 1}```", json{{"a", 1}}},
      {"language with dash and underscore", "```json-ld_x[true]```", json::array({true})},
      {"prose around one fence", "Here it is:\n```json\n{\"a\": 1}\n```\nHope that helps.",
       json{{"a", 1}}},
      {"fence never closed", "```json\n{\"a\": 1}\n", json{{"a", 1}}},
      {"string literal is not decoded again", R"("{\"a\": 1}")", json("{\"a\": 1}")},
      {"number", " 42 ", json(42)},
  };
  for (const Case& c : cases) {
    auto got = UnmarshalJSONValue(c.content);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(UnmarshalJSONValueTest, EmptyContent) {
  for (std::string_view content : {"", "   \n\t"}) {
    auto got = UnmarshalJSONValue(content);
    ASSERT_FALSE(got.has_value()) << content;
    EXPECT_EQ(got.error().Text(), "llmjson: empty content");
  }
  // An empty fence is no candidate, but the whole text is one: its decoding error is reported.
  for (std::string_view content : {"```\n```", "```json\n   \n```"}) {
    auto got = UnmarshalJSONValue(content);
    ASSERT_FALSE(got.has_value()) << content;
    EXPECT_TRUE(got.error().Text().starts_with("llmjson: parse error")) << got.error().Text();
  }
}

TEST(UnmarshalJSONValueTest, TwoFencesFailWithTheFenceCandidatesError) {
  const std::string content = "```json\n{\"a\": 1}\n```\nand also\n```json\n{\"b\": 2}\n```";
  // The fence runs from the first info line to the last closing backticks.
  EXPECT_EQ(ExtractMarkdownCodeBlock(content), "{\"a\": 1}\n```\nand also\n```json\n{\"b\": 2}");
  auto got = UnmarshalJSONValue(content);
  ASSERT_FALSE(got.has_value());
  // The error is that of the last candidate (the fence content, failing on its second line),
  // not that of the whole text (failing at its very first character).
  EXPECT_TRUE(got.error().Text().starts_with("llmjson: parse error at line 2"))
      << got.error().Text();
  EXPECT_TRUE(got.error().Cause().has_value());
}

TEST(UnmarshalJSONValueTest, Candidates) {
  EXPECT_EQ(CandidateStrings("  {\"a\":1}  "), (std::vector<std::string>{"{\"a\":1}"}));
  EXPECT_EQ(CandidateStrings("x ```json\n[1]\n``` y"),
            (std::vector<std::string>{"x ```json\n[1]\n``` y", "[1]"}));
  EXPECT_TRUE(CandidateStrings(" \n ").empty());
  EXPECT_EQ(ExtractMarkdownCodeBlock("no fence here"), "");
}

}  // namespace
}  // namespace tallowfen::util::llmjson
