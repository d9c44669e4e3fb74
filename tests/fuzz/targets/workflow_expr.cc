// The expression language: the content compiled and, when it compiles, run over an environment
// with lists, maps, texts and numbers under the three roots; the helpers the definition checks
// use on the same text (the syntax check, the paths read, the whole-expression test, the
// placeholder search). Content that passes the syntax check compiles; a run gives a value or an
// error, never a crash, and the same one each time.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz.h"
#include "workflow/expr_lang.h"
#include "workflow/expression.h"
#include "workflow/semantic.h"

TALLOWFEN_FUZZ_TARGET(workflow_expr) {
  using namespace tallowfen;
  using namespace tallowfen::workflow;
  static const nlohmann::json env = {
      {"workflow_inputs",
       {{"n", 3},
        {"x", -2.5},
        {"name", "Zoë ünïcode"},
        {"items", {1, "two", nullptr, {{"k", 1}}}},
        {"flag", true},
        {"big", 9223372036854775807LL}}},
      {"steps",
       {{"a",
         {{"outputs", {{"items", {"x", "y"}}, {"text", "a,b,,c"}, {"json", "[1,{\"k\":[]}]"}}}}}}},
      {"context", {{"loop_index", 0}, {"loop_total", 2}, {"loop_item", {{"id", "i1"}}}}},
      {"topic", "日本語"}};
  static const std::shared_ptr<ExpressionParserImpl> parser = NewExpressionParser();
  static const SemanticValidator* semantic = new SemanticValidator();

  if (auto program = expr::Program::Compile(data)) {
    auto first = (*program)->Run(env);
    auto second = (*program)->Run(env);
    FUZZ_CHECK(first.has_value() == second.has_value() && (!first || *first == *second),
               "two runs of {} differ", fuzz::Printable(data));
    if (first) (void)first->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (ValidateExpressionSyntax(data)) {
    auto compiled = expr::Program::Compile(data);
    FUZZ_CHECK(compiled.has_value(), "{} passes the syntax check but does not compile: {}",
               fuzz::Printable(data), compiled.error().Text());
  }
  (void)ExtractPaths(data);
  (void)IsExpression(data);
  (void)IsSimpleExpressionIdentifier(data);
  if (auto whole = ExtractWholeExpressionContent(data)) {
    FUZZ_CHECK(!whole->empty(), "an empty whole expression in {}", fuzz::Printable(data));
  }
  if (auto parsed = parser->Parse(data)) {
    ExecutionContext ctx{env["workflow_inputs"], env["steps"], env["context"]};
    (void)ExpressionResolverImpl().Resolve(*parsed, ctx);
  }
  (void)semantic->AllExpressions(data);
  (void)semantic->WholeExpression(data);
}
