// The YAML reader: scalar resolution, merge keys, duplicate keys, and the budgets that bound
// hostile input (nesting, alias uses, nodes parsed and nodes visited with aliases expanded).
#include "workflow/yaml_document.h"

#include <gtest/gtest.h>

#include <string>

namespace tallowfen::workflow::yaml {
namespace {

using nlohmann::json;

base::Result<json> Read(const std::string& text, const Limits& limits = {}) {
  auto stream = Stream::Parse(text, limits);
  if (!stream) return base::Fail(stream.error());
  if (stream->Documents().empty()) return json();
  Budget budget(limits);
  return ToValue(*stream->Documents().front(), budget);
}

TEST(YamlDocumentTest, ScalarsResolveByTagAndStyle) {
  struct Case {
    std::string text;
    json want;
  };
  const Case cases[] = {
      {"v: ~", nullptr},
      {"v:", nullptr},
      {"v: Null", nullptr},
      {"v: 'null'", "null"},
      {"v: True", true},
      {"v: yes", "yes"},  // YAML 1.2: only true/false are booleans
      {"v: 42", 42},
      {"v: -7", -7},
      {"v: 0x1F", 31},
      {"v: 0o17", 15},
      {"v: 1.0", 1.0},
      {"v: 1e3", 1000.0},
      {"v: 1.0.0", "1.0.0"},
      {"v: \"42\"", "42"},
      {"v: !!str 42", "42"},
      {"v: !!float 2", 2.0},
      {"v: 18446744073709551615", 18446744073709551615ull},
      {"v: |\n  two\n  lines\n", "two\nlines\n"},
  };
  for (const Case& c : cases) {
    auto v = Read(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().Text();
    EXPECT_EQ((*v)["v"], c.want) << c.text;
  }
  auto bad = Read("v: !!int abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "yaml: line 1: cannot decode !!str `abc` as a !!int");
}

TEST(YamlDocumentTest, MergeKeysAndDuplicates) {
  auto v = Read("base: &b {a: 1, b: 2}\nmore: &m {c: 3}\nuse:\n  <<: [*b, *m]\n  b: 20\n");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ((*v)["use"], (json{{"a", 1}, {"b", 20}, {"c", 3}}));

  auto dup = Read("a:\n  x: 1\n  x: 2\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "yaml: line 3: mapping key \"x\" already defined at line 2");

  auto bad_merge = Read("a:\n  <<: 5\n");
  ASSERT_FALSE(bad_merge);
  EXPECT_NE(bad_merge.error().Text().find("map merge requires a map"), std::string::npos);
}

TEST(YamlDocumentTest, AnAliasCannotNameTheNodeThatHoldsIt) {
  auto v = Read("a: &a [1, *a]\n");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "yaml: line 1: unknown anchor 'a' referenced");
}

TEST(YamlDocumentTest, BudgetsBoundHostileInput) {
  // Deep nesting is refused by the parser long before any stack is at risk.
  std::string deep = "v: " + std::string(100000, '[') + std::string(100000, ']');
  auto nested = Read(deep);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Text(), "yaml: line 1: document nests deeper than 64 levels");

  // Alias uses are counted.
  std::string aliases = "a: &a x\nl: [";
  for (int i = 0; i < 1001; ++i) aliases += "*a,";
  aliases += "]\n";
  auto many = Read(aliases);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Text(), "yaml: line 2: document uses more than 1000 aliases");

  // A small document that multiplies itself through aliases runs out of its visit budget.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'i'; ++c, ++prev) {
    bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n",
                        c, prev);
  }
  auto expanded = Read(bomb);
  ASSERT_FALSE(expanded);
  EXPECT_EQ(expanded.error().Text(), "yaml: document expands to more than 250000 nodes");

  // Aliases of deep nodes inside deep nodes add their depth while values are read.
  Limits small;
  small.max_depth = 8;
  auto depth = Read("a: &a [[[[[[1]]]]]]\nb: [[[[*a]]]]\n", small);
  ASSERT_FALSE(depth);
  EXPECT_EQ(depth.error().Text(), "yaml: document nests deeper than 8 levels");

  small = Limits{};
  small.max_nodes = 10;
  auto nodes = Read("[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]", small);
  ASSERT_FALSE(nodes);
  EXPECT_NE(nodes.error().Text().find("document has more than 10 nodes"), std::string::npos);
}

TEST(YamlDocumentTest, NodesKnowWhereTheyAre) {
  auto stream = Stream::Parse("# c\nname: x\nsteps:\n  - a\n");
  ASSERT_TRUE(stream);
  const Node& root = *stream->Documents().front();
  ASSERT_EQ(root.entries.size(), 2u);
  EXPECT_EQ(root.entries[1].key->start.line, 2u);
  EXPECT_EQ(root.entries[1].value->items.front()->start.line, 3u);
  EXPECT_EQ(root.entries[1].value->items.front()->start.column, 4u);
}

}  // namespace
}  // namespace tallowfen::workflow::yaml
