// Workflow expressions: "{{ ... }}" in definition values, how they are found in a text, parsed
// and evaluated over the three roots `workflow_inputs`, `steps` and `context`, and the helpers
// that the definition checks use to test and take apart an expression's content.
//
// The language between the delimiters is described in EXPRESSIONS.md. The parser and the
// resolver keep no state; they, their compiled patterns and parsed Expressions may be used from
// several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "workflow/definition.h"
#include "workflow/expr_lang.h"

namespace tallowfen::workflow {

inline constexpr std::string_view kDelimiterStart = "{{";
inline constexpr std::string_view kDelimiterEnd = "}}";

// One parsed expression: the content as written between the delimiters (trimmed) and its
// compiled program (absent for an Expression that was never parsed).
struct Expression {
  std::string raw;
  std::shared_ptr<const expr::Program> ast;
};

// The environment of one evaluation. A null member is absent and reads as an empty map.
struct ExecutionContext {
  Value inputs;   // the run's workflow inputs
  Value steps;    // step name -> {"outputs": ...}
  Value context;  // values supplied by the caller (loop_index, loop_total, loop_item)
};

class ExpressionParser {
 public:
  virtual ~ExpressionParser() = default;
  // Parses the first "{{ ... }}" of the text; the text around it and any further expression are
  // ignored.
  virtual base::Result<Expression> Parse(std::string_view text) const = 0;
};

class ExpressionResolver {
 public:
  virtual ~ExpressionResolver() = default;
  // Evaluates over {"workflow_inputs", "steps", "context"}; a path to a missing key or an
  // undefined name yields null.
  virtual base::Result<Value> Resolve(const Expression& expression,
                                      const ExecutionContext& context) const = 0;
};

// Thread-safe: immutable after construction.
class ExpressionParserImpl final : public ExpressionParser {
 public:
  ExpressionParserImpl();
  base::Result<Expression> Parse(std::string_view text) const override;

 private:
  RE2 expr_regex_;  // "{{", blanks, the shortest run without line breaks, blanks, "}}"
};

// Thread-safe: stateless.
class ExpressionResolverImpl final : public ExpressionResolver {
 public:
  base::Result<Value> Resolve(const Expression& expression,
                              const ExecutionContext& context) const override;
};

std::shared_ptr<ExpressionParserImpl> NewExpressionParser();

// Runs a parsed expression over any environment object (such as the prompt interpolation's,
// which adds the step inputs by name). Errors read "failed to evaluate expression %q: %w".
base::Result<Value> EvaluateExpression(const Expression& expression, const Value& env);

// True when the text contains both "{{" and "}}".
bool IsExpression(std::string_view text);

// The trimmed content when the whole text is one expression: blanks, "{{", blanks, the
// shortest run without line breaks, blanks, "}}", blanks; nothing when the text is anything
// else or the content is empty.
std::optional<std::string> ExtractWholeExpressionContent(std::string_view text);

// The trimmed text is non-empty, only ASCII letters, digits and "_", and does not begin with a
// digit.
bool IsSimpleExpressionIdentifier(std::string_view text);

// Checks an expression's content (without delimiters): not empty, no blank after a "." before a
// name outside quoted text, and it compiles.
base::Status ValidateExpressionSyntax(std::string_view content);

// The dotted paths under the three roots that the content reads, in order, repeats kept
// ("steps.a.outputs.items[0] + workflow_inputs.n" gives "steps.a.outputs.items" and
// "workflow_inputs.n").
std::vector<std::string> ExtractPaths(std::string_view content);

}  // namespace tallowfen::workflow
