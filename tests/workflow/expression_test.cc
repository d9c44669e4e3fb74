// Expressions: finding and parsing "{{ ... }}", the syntax check with its member-chain rule,
// path extraction, evaluation over the three roots (null propagation included) and the limits.
#include "workflow/expression.h"

#include <gtest/gtest.h>

#include <string>

namespace tallowfen::workflow {
namespace {

using nlohmann::json;

// Exercises the expression language from text to value. Parse takes text with delimiters and keeps
// the content of the first placeholder, while the syntax check and path extraction take bare
// content. The resolver tests wrap content in delimiters, parse it and run the result against a
// shared context of workflow inputs, step results and loop data. Most tests are tables, and error
// cases compare only a prefix or a fragment, so the detail after it may change freely.
struct ParseCase {
  std::string text;
  std::string error_prefix;  // empty: parses
  std::string raw;           // the content kept when it parses
};

TEST(ExpressionParseTest, DelimitersAndFirstPlaceholder) {
  // Having both delimiters is not enough: "}} a {{" has them in the wrong order and "{{ a\nb }}"
  // has a line break between them, so both get the format error instead of the missing-delimiter
  // one. The compile error quotes the content already trimmed, as "a +".
  const ParseCase cases[] = {
      {"", "expression cannot be empty", ""},
      {"no braces", "expression must be wrapped in {{ and }} delimiters", ""},
      {"{{ a", "expression must be wrapped in {{ and }} delimiters", ""},
      {"}} a {{", "invalid expression format: expected {{<expression>}}", ""},
      {"{{ a\nb }}", "invalid expression format: expected {{<expression>}}", ""},
      {"{{   }}", "expression cannot be empty between delimiters", ""},
      {"{{ a + }}", "failed to compile expression \"a +\": ", ""},
      {"{{ workflow_inputs.x + 1 }}", "", "workflow_inputs.x + 1"},
      // Only the first placeholder is compiled; the text around it is ignored.
      {"Hello {{ steps.a.outputs.name }} and {{ ) }}", "", "steps.a.outputs.name"},
      {"{{ context.loop_item.id }}", "", "context.loop_item.id"},
  };
  ExpressionParserImpl parser;
  for (const ParseCase& c : cases) {
    auto e = parser.Parse(c.text);
    // On success raw must equal the trimmed content, without braces or surrounding text.
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(e) << c.text << ": " << e.error().Text();
      EXPECT_EQ(e->raw, c.raw);
    } else {
      ASSERT_FALSE(e) << c.text;
      EXPECT_TRUE(e.error().Text().starts_with(c.error_prefix))
          << c.text << " -> " << e.error().Text();
    }
  }
}

// Every expression that appears in definitions' documentation and examples must parse.
TEST(ExpressionParseTest, DocumentedExamplesCompile) {
  // These are bare contents, as ValidateExpressionSyntax expects. Names outside the three roots,
  // such as "audience" or "doc", also compile: an unknown name is no syntax error and reads as
  // null when evaluated. Map keys may be quoted or bare, as the last example shows.
  const char* examples[] = {
      "workflow_inputs.x + 1",
      "workflow_inputs.items",
      "workflow_inputs.ids",
      "workflow_inputs.audience",
      "workflow_inputs.n",
      "context.loop_item",
      "context.loop_item.id",
      "steps.a.outputs.items",
      "steps.search.outputs.ids",
      "steps.a.outputs.items[0] + workflow_inputs.n",
      "audience",
      "doc",
      "ids",
      "text",
      "x",
      "workflow_inputs[\"x\"]",
      "steps",
      "my_steps.x",
      "steps.check.outputs.score > 0.5 && workflow_inputs.mode == 'strict'",
      "len(steps.search.outputs.ids) > 0 ? 'found' : 'none'",
      "workflow_inputs.tag in ['a', 'b'] || !(context.loop_index >= 3)",
      "workflow_inputs.name ?? 'anonymous'",
      "{'id': context.loop_item.id, total: context.loop_total}",
  };
  for (const char* e : examples) {
    EXPECT_TRUE(ValidateExpressionSyntax(e)) << e;
  }
}

// The blank-after-dot rule has its own message and is told apart from the compile errors, which
// share the prefix "invalid expression syntax: ".
TEST(ExpressionSyntaxTest, MemberChainRuleAndCompileErrors) {
  struct Case {
    std::string content;
    std::string error_prefix;  // empty: accepted
  };
  const std::string kBlankAfterDot =
      "invalid expression: whitespace after '.' before the next identifier is not allowed";
  // The quoted cases test where a text ends. In "it's. a" the apostrophe must not open a second
  // text inside the double quotes, and in 'a\'. b' the escaped quote must not close the first; a
  // mistake in either would expose the dot and blank to the rule.
  const Case cases[] = {
      {"", "expression cannot be empty"},
      {"steps. a.outputs.x", kBlankAfterDot},
      {"steps.a.\t_x", kBlankAfterDot},
      // Inside quoted text the same characters are only text, whichever the quote.
      {"'steps. a' == workflow_inputs.x", ""},
      {"\"it's. a\" == workflow_inputs.x", ""},
      {"'a\\'. b' == 'c'", ""},
      // A blank then a digit or another character passes the rule (and then must compile).
      {"1 + 2. ", "invalid expression syntax: "},
      {"steps.a.outputs.x", ""},
      {"workflow_inputs.a +", "invalid expression syntax: "},
      {"unknownfn(1)", "invalid expression syntax: unknown function unknownfn"},
      {"a.b()", "invalid expression syntax: only built-in functions can be called"},
      {"{{ a }} and {{ b", "invalid expression syntax: "},
      {"1 < 2 < 3", "invalid expression syntax: comparisons cannot be chained"},
      {"'open", "invalid expression syntax: unterminated text"},
      {"a @ b", "invalid expression syntax: unexpected character '@'"},
  };
  for (const Case& c : cases) {
    auto st = ValidateExpressionSyntax(c.content);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(st) << c.content << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.content;
      EXPECT_TRUE(st.error().Text().starts_with(c.error_prefix))
          << c.content << " -> " << st.error().Text();
    }
  }
}

// Each input breaks one limit and is otherwise well formed, and where the message is checked it
// must name that limit.
TEST(ExpressionSyntaxTest, LimitsOfLengthDepthAndReferences) {
  std::string deep = std::string(33, '(') + "1" + std::string(33, ')');
  auto st = ValidateExpressionSyntax(deep);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("nests deeper than 32 levels"), std::string::npos);
  // The same shape with 30 pairs is accepted, so the refusal above comes from the depth and not
  // from the parentheses.
  EXPECT_TRUE(ValidateExpressionSyntax(std::string(30, '(') + "1" + std::string(30, ')')));
  // Prefix operators nest as well: forty of them are refused without a single parenthesis.
  EXPECT_FALSE(ValidateExpressionSyntax(std::string(40, '!') + "true"));

  std::string many = "a";
  // One "a" plus 64 more makes 65 reads. Repeats of the same name count each time, and the long
  // chain of additions is reported for its names, not for its depth.
  for (int i = 0; i < 64; ++i) many += " + a";
  st = ValidateExpressionSyntax(many);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("reads more than 64 names"), std::string::npos);

  // The two quotes bring this to 2102 bytes, over the limit although it is a single text.
  std::string long_text = "'" + std::string(2100, 'x') + "'";
  st = ValidateExpressionSyntax(long_text);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("longer than 2048 bytes"), std::string::npos);
}

TEST(ExpressionPathsTest, ExtractionKeepsOrderAndRepeats) {
  struct Case {
    std::string content;
    std::vector<std::string> paths;
  };
  // A path starts at a root followed by a dotted member and stops at a bracket, so items[0] yields
  // "steps.a.outputs.items" and workflow_inputs["x"] yields nothing. A root must match as a whole
  // name, which rules out my_steps and xcontext, and quoted text is ignored. Function arguments
  // are searched too.
  const Case cases[] = {
      {"steps.a.outputs.items[0] + workflow_inputs.n",
       {"steps.a.outputs.items", "workflow_inputs.n"}},
      {"workflow_inputs.x + workflow_inputs.x", {"workflow_inputs.x", "workflow_inputs.x"}},
      {"workflow_inputs[\"x\"] + steps + context", {}},
      {"my_steps.x + xcontext.y", {}},
      {"'workflow_inputs.hidden' == context.loop_item.id", {"context.loop_item.id"}},
      {"len(steps.s.outputs.list)", {"steps.s.outputs.list"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractPaths(c.content), c.paths) << c.content;
}

// ExtractWholeExpressionContent wants the text to be one placeholder with nothing but blanks
// around it, while IsExpression accepts a closed placeholder anywhere in the text. An identifier
// is trimmed before the check and must be ASCII, so the two-byte letter in the last word is
// refused.
TEST(ExpressionHelpersTest, WholeExpressionAndSimpleIdentifier) {
  EXPECT_EQ(ExtractWholeExpressionContent("  {{  steps.a.outputs.x }} "), "steps.a.outputs.x");
  EXPECT_EQ(ExtractWholeExpressionContent("{{ }}"), std::nullopt);
  EXPECT_EQ(ExtractWholeExpressionContent("x {{ a }}"), std::nullopt);
  EXPECT_EQ(ExtractWholeExpressionContent("{{ a\nb }}"), std::nullopt);
  EXPECT_TRUE(IsExpression("a {{ b }}"));
  EXPECT_FALSE(IsExpression("a {{ b"));

  EXPECT_TRUE(IsSimpleExpressionIdentifier(" _abc12 "));
  EXPECT_FALSE(IsSimpleExpressionIdentifier("1abc"));
  EXPECT_FALSE(IsSimpleExpressionIdentifier("a.b"));
  EXPECT_FALSE(IsSimpleExpressionIdentifier("caf\xc3\xa9"));
  EXPECT_FALSE(IsSimpleExpressionIdentifier("  "));
}

class ResolveTest : public ::testing::Test {
 protected:
  // A parse failure is returned through the same Result as a run failure; only the wording tells
  // them apart.
  base::Result<Value> Eval(const std::string& content) {
    auto e = parser_.Parse("{{ " + content + " }}");
    if (!e) return base::Fail(e.error());
    return resolver_.Resolve(*e, ctx_);
  }
  ExpressionParserImpl parser_;
  ExpressionResolverImpl resolver_;
  // The values are given in the order inputs, steps, context. In nlohmann's braces a list becomes
  // an object only when each element is a pair starting with a text, so tags is an array while
  // loop_item is an object.
  ExecutionContext ctx_{
      json{{"n", 3}, {"name", "Ada"}, {"tags", {"x", "y"}}, {"score", 0.75}, {"flag", true}},
      json{{"search", {{"outputs", {{"ids", {"a1", "b2", "c3"}}, {"count", 3}}}}}},
      json{{"loop_item", {{"id", "doc1"}}}, {"loop_index", 1}},
  };
};

TEST_F(ResolveTest, ValuesAndOperators) {
  struct Case {
    std::string content;
    json want;
  };
  // Division does not truncate (3 / 2 is 1.5), index -1 counts from the end, and ".1" reads an
  // array element like "[1]". "not" binds tighter than "or": (not true) or 3 >= 3 is true, whereas
  // negating the whole would give false. The last sum passes the largest 64-bit integer and
  // becomes a floating value instead of wrapping.
  const Case cases[] = {
      {"workflow_inputs.n + 1", 4},
      {"workflow_inputs.n / 2", 1.5},
      {"workflow_inputs.n % 2", 1},
      {"workflow_inputs.name + '!'", "Ada!"},
      {"steps.search.outputs.ids[0]", "a1"},
      {"steps.search.outputs.ids[-1]", "c3"},
      {"steps.search.outputs.ids.1", "b2"},
      {"len(steps.search.outputs.ids) == steps.search.outputs.count", true},
      {"workflow_inputs.score > 0.5 && workflow_inputs.flag", true},
      {"not workflow_inputs.flag or workflow_inputs.n >= 3", true},
      {"'y' in workflow_inputs.tags", true},
      {"'z' not in workflow_inputs.tags", true},
      {"workflow_inputs.name startsWith 'A'", true},
      {"workflow_inputs.name matches '^[A-Z][a-z]+$'", true},
      {"context.loop_item.id", "doc1"},
      {"context.loop_index == 1 ? 'second' : 'other'", "second"},
      {"{'id': context.loop_item.id, 'n': workflow_inputs.n}", json{{"id", "doc1"}, {"n", 3}}},
      {"join(workflow_inputs.tags, ',')", "x,y"},
      {"upper(workflow_inputs.name)", "ADA"},
      {"fromJSON('{\"a\": [1, 2]}').a[1]", 2},
      {"1 == 1.0", true},
      {"9223372036854775807 + 1", 9223372036854775808.0},
  };
  for (const Case& c : cases) {
    auto v = Eval(c.content);
    ASSERT_TRUE(v) << c.content << ": " << v.error().Text();
    // nlohmann compares integers and floats by value, so 4 would equal 4.0 here; the table fixes
    // values, not number types.
    EXPECT_EQ(*v, c.want) << c.content;
  }
}

// Null carries through members and indexes, so a chain may go on past the first missing part. An
// index beyond the three ids and a step with no entry in the context read as null too.
TEST_F(ResolveTest, MissingValuesReadAsNull) {
  const char* cases[] = {
      "workflow_inputs.missing",      "workflow_inputs.missing.deeper.still",
      "workflow_inputs.missing[0]",   "steps.never_ran.outputs.x",
      "steps.search.outputs.ids[10]", "undefined_name",
      "context.loop_item.absent",
  };
  for (const char* c : cases) {
    auto v = Eval(c);
    ASSERT_TRUE(v) << c << ": " << v.error().Text();
    EXPECT_TRUE(v->is_null()) << c << " -> " << v->dump();
  }
  auto d = Eval("workflow_inputs.missing ?? 'fallback'");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "fallback");
  auto eq = Eval("workflow_inputs.missing == null");
  ASSERT_TRUE(eq);
  EXPECT_EQ(*eq, true);
}

TEST_F(ResolveTest, RunErrorsNameTheExpression) {
  struct Case {
    std::string content;
    std::string error_part;
  };
  // Reading past a null is allowed but computing with it is not. Numbers are not taken as
  // booleans, and a member of a text is an error, unlike a missing member of a map.
  const Case cases[] = {
      {"workflow_inputs.missing + 1", "cannot apply + to null and number"},
      {"workflow_inputs.n > 'a'", "cannot compare number and text"},
      {"workflow_inputs.n && true", "&& needs a boolean, got number"},
      {"workflow_inputs.n / 0", "division by zero"},
      {"workflow_inputs.name.first", "cannot read member \"first\" of a text"},
      {"workflow_inputs.name matches '('", "invalid pattern"},
  };
  for (const Case& c : cases) {
    auto v = Eval(c.content);
    ASSERT_FALSE(v) << c.content;
    // This prefix also proves that the content compiled, because a parse failure would begin with
    // "failed to compile expression". The bad pattern is thus reported on evaluation.
    EXPECT_TRUE(
        v.error().Text().starts_with("failed to evaluate expression \"" + c.content + "\": "))
        << v.error().Text();
    EXPECT_NE(v.error().Text().find(c.error_part), std::string::npos) << v.error().Text();
  }
  // An Expression that was never parsed cannot run.
  auto v = resolver_.Resolve(Expression{}, ctx_);
  ASSERT_FALSE(v);
  // The whole message is compared: with no content to quote, it comes without the usual prefix.
  EXPECT_EQ(v.error().Text(), "expression AST is not compiled");
}

TEST_F(ResolveTest, AbsentRootsAreEmptyMaps) {
  // Eval reads ctx_ on each call, so replacing it here is enough. The missing input gives null,
  // and the fallback takes the length of an empty steps map, 0.
  ctx_ = ExecutionContext{};
  auto v = Eval("workflow_inputs.x ?? len(steps)");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, 0);
}

}  // namespace
}  // namespace tallowfen::workflow
