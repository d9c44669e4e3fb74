// Step inputs and outputs: bringing values that arrive as text to their declared type
// (coercion), checking them against their declarations (validation), and mapping step outputs to
// the workflow outputs of an execution, including the outputs of finished child runs.
//
// All functions are pure and thread-safe; the mapper holds only the stateless expression parser
// and resolver.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "workflow/definition.h"
#include "workflow/execution.h"
#include "workflow/expression.h"

namespace tallowfen::workflow {

using StepInputDefinitions = std::vector<std::optional<StepInputDefinition>>;
using StepOutputDefinitions = std::vector<std::optional<StepOutputDefinition>>;

// "null", "string", "number", "boolean", "object", "array".
std::string DescribeValueType(const Value& value);
// A value's type name in messages: "null", "string", "int64", "float64", "bool", "array",
// "object".
std::string TypeName(const Value& value);
// A value's plain text form in messages: "null", the text, or TextForm.
std::string PlainText(const Value& value);

// An empty text gives an empty list (object). Otherwise the text as a JSON list (object), or a
// JSON string holding one; else "invalid JSON array %q" ("invalid JSON object %q").
base::Result<Value> ParseJSONArrayString(std::string_view text);
base::Result<Value> ParseJSONObjectString(std::string_view text);

// "array" and "object" read a text as JSON ("expected array: %w", "expected object: %w");
// "string" turns a text holding a JSON list or object into it; other types keep the value.
base::Result<Value> CoerceStepInputValue(const Value& value, std::string_view type);
// A copy with each non-null value coerced by its definition (kept as given when that fails); an
// undeclared text that starts with "[" or "{" is read as JSON when it parses. Null for null.
Value NormalizeStepInputsForDefinitions(const Value& inputs, const StepInputDefinitions& defs);
// The value coerced by the first definition named `name`, or unchanged without one.
base::Result<Value> CoerceConfigValueForStepInput(const Value& value, std::string_view name,
                                                  const StepInputDefinitions& defs);
// The definition takes its value from an expression and the value is still a text with one.
bool IsUnresolvedExpressionValue(const StepInputDefinition* def, const Value& value);

class StepInputValidator {
 public:
  virtual ~StepInputValidator() = default;
  // Presence, type and rules of every declared input, stopping at the first failure.
  virtual base::Status Validate(const Value& inputs, const StepInputDefinitions& defs) const = 0;
};

// Thread-safe: stateless.
class StepInputValidatorImpl final : public StepInputValidator {
 public:
  base::Status Validate(const Value& inputs, const StepInputDefinitions& defs) const override;
};

// "number" and "boolean" read a trimmed text, "object" and "array" read JSON, "string" turns any
// other value into its text form; other types keep the value.
base::Result<Value> CoerceStepOutputValue(const Value& value, std::string_view type);
// A copy with each declared, non-null output coerced (kept as given when that fails).
Value CoerceStepOutputsForDefinitions(const Value& outputs, const StepOutputDefinitions& defs);
// Every declared output must be present, of its type and format, and hold the schema's required
// keys.
base::Status ValidateStepOutputs(const Value& outputs, const StepOutputDefinitions& defs);

class OutputMapper {
 public:
  virtual ~OutputMapper() = default;
  // Fills the execution's declared workflow outputs from the steps' outputs; a source that is
  // not available is skipped (debug log).
  virtual base::Status MapOutputs(WorkflowExecution* execution,
                                  const WorkflowDefinition* definition,
                                  const std::vector<WorkflowExecutionStep>& steps) const = 0;
  // With an expression, its value over the run becomes the output "result".
  virtual base::Status MapOutputsWithExpression(WorkflowExecution* execution,
                                                const WorkflowDefinition* definition,
                                                const std::vector<WorkflowExecutionStep>& steps,
                                                std::string_view expression) const = 0;
};

// Thread-safe: holds the stateless parser and resolver.
class OutputMapperImpl final : public OutputMapper {
 public:
  OutputMapperImpl(std::shared_ptr<const ExpressionResolver> resolver,
                   std::shared_ptr<const ExpressionParser> parser)
      : resolver_(std::move(resolver)), parser_(std::move(parser)) {}
  base::Status MapOutputs(WorkflowExecution* execution, const WorkflowDefinition* definition,
                          const std::vector<WorkflowExecutionStep>& steps) const override;
  base::Status MapOutputsWithExpression(WorkflowExecution* execution,
                                        const WorkflowDefinition* definition,
                                        const std::vector<WorkflowExecutionStep>& steps,
                                        std::string_view expression) const override;

 private:
  std::shared_ptr<const ExpressionResolver> resolver_;
  std::shared_ptr<const ExpressionParser> parser_;
};

// Reads the execution's steps and maps the outputs onto the value (the caller saves it); any
// failure is logged.
void MapAvailableWorkflowOutputs(const base::Context& ctx, WorkflowExecutionStepRepository* steps,
                                 const OutputMapper* mapper, WorkflowExecution* execution,
                                 const WorkflowDefinition* definition);

// The names in `names` written as a bare "{{ name }}" in the text.
std::set<std::string> BareStepInputRefsInString(std::string_view text,
                                                const std::set<std::string>& names);

// The outputs of a sub-workflow step whose child ended: "subworkflow_execution_id",
// "subworkflow_workflow_id", "subworkflow_state" and the child's outputs (only the declared ones
// when the step declares outputs).
Value MapSubworkflowStepOutputs(const WorkflowExecution& child, const StepDefinition* step);

// The result rows and the execution rows of a loop step whose children all ended.
std::pair<Value, Value> MapLoopStepResults(const std::vector<WorkflowExecution>& children,
                                           const WorkflowDefinition* child_definition,
                                           std::string_view child_workflow_id);

}  // namespace tallowfen::workflow
