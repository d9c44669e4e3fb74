// The JSON Schema evaluator: keyword semantics and the paths of findings, parents included.
#include "workflow/json_schema.h"

#include <gtest/gtest.h>

namespace tallowfen::workflow::jsonschema {
namespace {

using nlohmann::json;

// Returns the finding paths in the order Validate gives them, so the comparisons below check order
// as well as content. The schema itself has to compile here; the refused schemas have their own
// test.
std::vector<std::string> Paths(const json& schema, const json& instance) {
  auto compiled = Schema::Compile(schema);
  EXPECT_TRUE(compiled) << compiled.error().Text();
  std::vector<std::string> out;
  for (const Finding& f : compiled->Validate(instance)) out.push_back(f.path);
  return out;
}

TEST(JsonSchemaTest, KeywordSemantics) {
  struct Case {
    json schema;
    json instance;
    std::vector<std::string> paths;
  };
  // An empty path list means the instance is valid. The last case shows how one mistake climbs:
  // L[1].K is "y", outside the enum, which gives "/L/1/K/enum" first, then one finding for each
  // enclosing keyword up to the root's "properties".
  const Case cases[] = {
      {{{"type", "integer"}}, 1.0, {}},  // a float without fraction is an integer
      {{{"type", "integer"}}, 1.5, {"type"}},
      {{{"type", {"object", "null"}}}, nullptr, {}},
      {{{"maxLength", 2}}, "\xc3\xa9\xc3\xa9", {}},  // characters, not bytes
      {{{"minLength", 3}}, "ab", {"minLength"}},
      {{{"minLength", 3}}, 5, {}},  // other types ignore text keywords
      {{{"uniqueItems", true}}, {1, 1.0}, {"uniqueItems"}},
      {{{"uniqueItems", true}}, {{{"a", 1}}, {{"a", 2}}}, {}},
      {{{"pattern", "b"}}, "abc", {}},  // unanchored
      {{{"enum", {"a", 1}}}, 1.0, {}},
      {{{"minimum", 1}, {"maximum", 3}}, 4, {"maximum"}},
      {{{"required", {"A"}}, {"properties", {{"A", {{"type", "string"}}}}}},
       json::object(),
       {"required"}},
      {{{"properties", {{"L", {{"items", {{"properties", {{"K", {{"enum", {"x"}}}}}}}}}}}}},
       {{"L", {{{"K", "x"}}, {{"K", "y"}}}}},
       {"/L/1/K/enum", "/L/1/properties", "/L/items", "properties"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Paths(c.schema, c.instance), c.paths)
        << c.schema.dump() << " / " << c.instance.dump();
  }
}

// A keyword the evaluator does not implement is refused at compile time instead of being ignored.
// The same holds for a pattern with an unclosed group and for an unknown type name.
TEST(JsonSchemaTest, UnsupportedKeywordsDoNotCompile) {
  EXPECT_FALSE(Schema::Compile({{"additionalProperties", false}}));
  EXPECT_FALSE(Schema::Compile({{"pattern", "("}}));
  EXPECT_FALSE(Schema::Compile({{"type", "decimal"}}));
}

}  // namespace
}  // namespace tallowfen::workflow::jsonschema
