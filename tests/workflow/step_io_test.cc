// Step inputs and outputs: coercion of values that arrive as text, validation against their
// declarations, and the mapping of step outputs (and finished child runs) to outputs.
#include <gtest/gtest.h>

#include "workflow/step_io.h"

namespace tallowfen::workflow {
namespace {

using nlohmann::json;

// Checks the functions that carry values into and out of a step, without a database or a runner.
// Three tests are tables in which an empty error text marks a row that must succeed; the expected
// error texts are compared in full. Text is coerced towards the declared type, and validation
// judges what it is given without converting it. The later tests cover how finished steps and
// child runs become outputs.
StepInputDefinition Input(std::string name, std::string type, bool required = false) {
  StepInputDefinition d;
  d.name = std::move(name);
  d.type = std::move(type);
  d.required = required;
  return d;
}

StepOutputDefinition Output(std::string name, std::string type, std::string format,
                            json schema = nullptr) {
  return StepOutputDefinition{std::move(name), std::move(type), std::move(format), "",
                              std::move(schema)};
}

// The declared type decides how strict the reading is. For a string, text that parses as a JSON
// array or object is replaced by it and other text is kept. For an array or object, text that does
// not parse to that kind is an error, though an empty text gives an empty array. The text "7" for
// a number stays text.
TEST(StepInputCoercion, Table) {
  struct Case {
    json value;
    std::string type;
    json want;          // when no error
    std::string error;  // the error text, when one
  };
  // The fourth row is JSON wrapped in a JSON string: dump() puts quotes around [1, 2], and both
  // layers have to be unwrapped.
  const Case cases[] = {
      {"[1,2]", "string", json::array({1, 2}), ""},
      {"[1,2", "string", "[1,2", ""},
      {" {\"a\":1}", "string", json{{"a", 1}}, ""},
      {json("[1, 2]").dump(), "array", json::array({1, 2}), ""},
      {"a,b", "array", nullptr, "expected array: invalid JSON array \"a,b\""},
      {"", "array", json::array(), ""},
      {"{}", "object", json::object(), ""},
      {"[1]", "object", nullptr, "expected object: invalid JSON object \"[1]\""},
      {json::array({1}), "object", json::array({1}), ""},  // not a text: kept for validation
      {"7", "number", "7", ""},
  };
  for (const Case& c : cases) {
    auto got = CoerceStepInputValue(c.value, c.type);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.value << " " << c.type << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.value << " as " << c.type;
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(StepInputCoercion, NormalisationKeepsFailuresAndReadsUndeclaredJson) {
  StepInputDefinitions defs = {Input("list", "array"), Input("text", "string"), std::nullopt};
  json in = {{"list", "a,b"},
             {"text", "[1,2]"},
             {"free", " {\"k\": true}"},
             {"none", nullptr},
             {"plain", "[oops"}};
  json out = NormalizeStepInputsForDefinitions(in, defs);
  // CoerceStepInputValue reports an error for this text and type; here the text is kept, so it is
  // validation that can complain about it.
  EXPECT_EQ(out["list"], "a,b");
  EXPECT_EQ(out["text"], json::array({1, 2}));
  // free has no declaration, yet its text is read as JSON just as for a string input.
  EXPECT_EQ(out["free"], json({{"k", true}}));
  EXPECT_TRUE(out["none"].is_null());
  EXPECT_EQ(out["plain"], "[oops");
  EXPECT_EQ(in["text"], "[1,2]");  // the given map is not changed
  EXPECT_TRUE(NormalizeStepInputsForDefinitions(nullptr, defs).is_null());
}

TEST(StepInputValidation, Table) {
  // Works on its own copy of the definition, gives it an empty rule and lets the caller fill in
  // the one limit the row is about.
  auto with = [](StepInputDefinition d, auto set) {
    d.validation = ValidationRule{};
    set(*d.validation);
    return d;
  };
  // An input fed by an expression is accepted while it still holds the placeholder text, since its
  // final value is not known yet.
  StepInputDefinition expr = Input("q", "string");
  expr.value_source = "from_expression";
  struct Case {
    StepInputDefinition def;
    json inputs;
    std::string error;  // "" for valid
  };
  // A key that is present with null is a type error, not a missing input. Length counts bytes, not
  // characters. A pattern needs to match just part of the text unless it is anchored: "[0-9]+"
  // accepts ab12, while "^[0-9]+$" refuses ab. A pattern that does not compile and an unknown type
  // are both reported as errors of the input.
  const Case cases[] = {
      {Input("a", "string", true), json::object(), "required input \"a\" not provided"},
      {Input("a", "string", false), json::object(), ""},
      {Input("a", "string", true), {{"a", nullptr}}, "input \"a\": expected string, got null"},
      {Input("n", "number"), {{"n", "7"}}, "input \"n\": expected number, got string"},
      {with(Input("n", "number"), [](ValidationRule& r) { r.min = 10; }),
       {{"n", 7}},
       "input \"n\": value 7 is less than minimum 10"},
      {with(Input("n", "number"), [](ValidationRule& r) { r.max = 3; }),
       {{"n", 3.5}},
       "input \"n\": value 3.5 is greater than maximum 3"},
      {Input("b", "boolean"), {{"b", 1}}, "input \"b\": expected boolean, got int64"},
      {Input("o", "object"), {{"o", json::array()}}, "input \"o\": expected object, got array"},
      {Input("x", "date"), {{"x", "2024"}}, "input \"x\": unknown type \"date\""},
      // Two characters, four bytes.
      {with(Input("s", "string"), [](ValidationRule& r) { r.min_length = 3; }), {{"s", "äö"}}, ""},
      {with(Input("s", "string"), [](ValidationRule& r) { r.max_length = 2; }),
       {{"s", "abc"}},
       "input \"s\": length 3 is greater than maximum 2"},
      {with(Input("s", "string"), [](ValidationRule& r) { r.pattern = "[0-9]+"; }),
       {{"s", "ab12"}},
       ""},
      {with(Input("s", "string"), [](ValidationRule& r) { r.pattern = "^[0-9]+$"; }),
       {{"s", "ab"}},
       "input \"s\": value \"ab\" does not match pattern \"^[0-9]+$\""},
      {with(Input("s", "string"), [](ValidationRule& r) { r.pattern = "("; }),
       {{"s", "ab"}},
       "input \"s\": invalid pattern \"(\": missing ): ("},
      {with(Input("n", "number"),
            [](ValidationRule& r) {
              // Numbers are compared by value, so 2.0 equals the integer 2.
              r.enum_values = {1, 2, 3};
            }),
       {{"n", 2.0}},
       ""},
      {with(Input("n", "number"),
            [](ValidationRule& r) {
              r.enum_values = {1, 2, 3};
            }),
       {{"n", 4}},
       "input \"n\": value 4 is not in allowed values [1,2,3]"},
      {with(Input("o", "object"),
            [](ValidationRule& r) {
              // Objects compare by content; the order in which their keys were written plays no
              // part.
              r.enum_values = {json{{"a", 1}, {"b", 2}}};
            }),
       {{"o", {{"b", 2}, {"a", 1}}}},
       ""},
      {expr, {{"q", "{{ steps.a.outputs.x }}"}}, ""},  // unresolved: not checked
  };
  StepInputValidatorImpl validator;
  for (const Case& c : cases) {
    auto st = validator.Validate(c.inputs, {c.def});
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.def.name << " " << c.inputs << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.def.name << " " << c.inputs;
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

TEST(StepOutputs, CoercionAndValidationTable) {
  struct Case {
    StepOutputDefinition def;
    json value;
    std::string error;  // validation after coercion; "" for valid
    json want = nullptr;
  };
  // Coercion decides what validation sees: " TRUE " loses its blanks and becomes true, yes stays a
  // string and fails, and the number 42 becomes text. The text [1] is turned into an array even
  // though the format is text, and the format check then refuses it.
  const Case cases[] = {
      {Output("ok", "boolean", "json"), " TRUE ", "", true},
      {Output("ok", "boolean", "json"), "yes", "output \"ok\": expected boolean, got string"},
      {Output("n", "number", "json"), " 2.5", "", 2.5},
      {Output("s", "string", "text"), 42, "", "42"},
      {Output("s", "string", "csv"), "a,b", ""},
      {Output("a", "array", "text"), "[1]", "output \"a\": text format expects string, got array"},
      {Output("o", "object", "yaml"), "{}", "output \"o\": unknown format \"yaml\""},
      {Output("o", "object", "json", {{"required", {"id"}}}), "{\"x\":1}",
       "output \"o\": required field \"id\" not found in schema"},
      {Output("s", "string", "json", {{"required", {"id"}}}), "x",
       "output \"s\": schema validation requires object type, got string"},
  };
  for (const Case& c : cases) {
    StepOutputDefinitions defs = {c.def};
    json out = CoerceStepOutputsForDefinitions({{c.def.name, c.value}}, defs);
    if (!c.want.is_null()) {
      EXPECT_EQ(out[c.def.name], c.want) << c.def.name;
    }
    auto st = ValidateStepOutputs(out, defs);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.def.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.def.name << " " << c.value;
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
  // Leaving out a declared output is an error, not an empty value.
  auto missing = ValidateStepOutputs(json::object(), {Output("x", "string", "text")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "required output \"x\" not found in step results");
}

TEST(WorkflowOutputs, MappingSkipsUnavailableSources) {
  WorkflowDefinition def;
  // Only count can be filled: write has no outputs, search has no field nope, and the last entry
  // is empty. The call still succeeds, and outputs already on the run are kept.
  def.workflow_outputs = {OutputDefinition{"summary", "write", "text"},
                          OutputDefinition{"count", "search", "count"},
                          OutputDefinition{"lost", "search", "nope"}, std::nullopt};
  WorkflowExecutionStep search;
  search.step_name = "search";
  search.outputs = {{"count", 3}};
  WorkflowExecutionStep write;  // produced nothing
  write.step_name = "write";
  WorkflowExecution e;
  e.outputs = {{"kept", 1}};
  OutputMapperImpl mapper(std::make_shared<ExpressionResolverImpl>(), NewExpressionParser());
  ASSERT_TRUE(mapper.MapOutputs(&e, &def, {search, write}));
  EXPECT_EQ(e.outputs, json({{"kept", 1}, {"count", 3}}));
  EXPECT_FALSE(mapper.MapOutputs(nullptr, &def, {}));

  ASSERT_TRUE(
      mapper.MapOutputsWithExpression(&e, &def, {search}, "{{ steps.search.outputs.count * 2 }}"));
  EXPECT_EQ(e.outputs["result"], 6);
}

TEST(ChildRunOutputs, SubworkflowAndLoopMappings) {
  WorkflowExecution child;
  child.id = "child0000000001";
  child.workflow_id = "wf0000000000002";
  child.state = "success";
  child.outputs = {{"a", 1}, {"b", 2}};
  StepDefinition declares_a;
  declares_a.outputs = {Output("a", "number", "json")};
  // b is left out because the step declares a alone. Without a step definition, as below,
  // everything passes: three subworkflow keys plus a and b make 5.
  EXPECT_EQ(MapSubworkflowStepOutputs(child, &declares_a),
            json({{"subworkflow_execution_id", "child0000000001"},
                  {"subworkflow_workflow_id", "wf0000000000002"},
                  {"subworkflow_state", "success"},
                  {"a", 1}}));
  EXPECT_EQ(MapSubworkflowStepOutputs(child, nullptr).size(), 5u);

  WorkflowDefinition target;
  // The output name a is listed twice and must give one key per result. b is a source field here
  // and not an output name, so the child's b does not appear.
  target.workflow_outputs = {OutputDefinition{"a", "s", "a"}, OutputDefinition{"a", "s", "b"}};
  WorkflowExecution failed = child;
  failed.state = "failed";
  // An empty message falls back to a fixed text, and the blanks around stopped are trimmed. Both
  // children still carry a value for a, yet their results show null, so leftovers of an
  // unsuccessful run do not pass for its result.
  failed.error_message = "";
  WorkflowExecution cancelled = child;
  cancelled.state = "cancelled";
  cancelled.error_message = "  stopped  ";
  auto [results, rows] = MapLoopStepResults({child, failed, cancelled}, &target, "");
  EXPECT_EQ(results,
            json::parse(R"([{"a":1},{"a":null,"subworkflow_error":"subworkflow )"
                        R"(execution failed"},{"a":null,"subworkflow_error":"stopped"}])"));
  EXPECT_EQ(rows[2], json({{"index", 2},
                           {"subworkflow_execution_id", "child0000000001"},
                           {"subworkflow_state", "cancelled"},
                           {"subworkflow_workflow_id", "wf0000000000002"}}));
}

// The two spellings of doc give one entry. A path into steps is no plain name, note + 1 is an
// expression, and other is not in the given set.
TEST(BareInputRefs, OnlyPlainNamesOfTheSetCount) {
  auto refs = BareStepInputRefsInString(
      "{{ doc }} {{doc}} {{ steps.a.outputs.x }} {{ note + 1 }} {{ other }}", {"doc", "note"});
  EXPECT_EQ(refs, std::set<std::string>({"doc"}));
}

}  // namespace
}  // namespace tallowfen::workflow
