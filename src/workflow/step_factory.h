// The step task factory: turns one pending step of a running execution into a runnable task. On
// the way it re-checks the definition's resources, builds the expression environment from the
// outputs of the run's successful steps, resolves and validates the step's inputs, stores them on
// the step record and builds the task of the step's kind. Also the prompt template interpolator
// that fills "{{ ... }}" placeholders in configuration texts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "tools/registry.h"
#include "workflow/definition.h"
#include "workflow/definition_loader.h"
#include "workflow/execution.h"
#include "workflow/expression.h"
#include "workflow/ports.h"
#include "workflow/resource_validator.h"
#include "workflow/step_io.h"
#include "workflow/step_task.h"
#include "workflow/subworkflow.h"

namespace tallowfen::workflow {

class PromptTemplateInterpolator {
 public:
  virtual ~PromptTemplateInterpolator() = default;
  // Fills every placeholder: bare names are the step's inputs; "workflow_inputs", "steps" and
  // "context" are the environment's roots. An empty template gives "".
  virtual base::Result<std::string> Interpolate(const base::Context& ctx, std::string_view tmpl,
                                                const Value& step_inputs,
                                                const ExecutionContext* env) const = 0;
};

// Thread-safe: the compiled placeholder pattern is read-only.
class PromptTemplateInterpolatorImpl final : public PromptTemplateInterpolator {
 public:
  PromptTemplateInterpolatorImpl(std::shared_ptr<const ExpressionParser> parser,
                                 std::shared_ptr<const ExpressionResolver> resolver);
  base::Result<std::string> Interpolate(const base::Context& ctx, std::string_view tmpl,
                                        const Value& step_inputs,
                                        const ExecutionContext* env) const override;

 private:
  std::shared_ptr<const ExpressionParser> parser_;
  std::shared_ptr<const ExpressionResolver> resolver_;
  RE2 expr_regex_;
};

std::shared_ptr<PromptTemplateInterpolatorImpl> NewPromptTemplateInterpolator(
    std::shared_ptr<const ExpressionParser> parser,
    std::shared_ptr<const ExpressionResolver> resolver);

class StepTaskFactory {
 public:
  virtual ~StepTaskFactory() = default;
  // `definition` is the execution's definition as the runner loaded it this tick; `step` is the
  // pending record, whose inputs are replaced by the resolved inputs and saved.
  virtual base::Result<std::shared_ptr<StepTask>> Create(
      const base::Context& ctx, std::shared_ptr<const WorkflowExecution> execution,
      std::shared_ptr<WorkflowExecutionStep> step, const StepDefinition& step_definition,
      std::shared_ptr<const WorkflowDefinition> definition) = 0;
};

struct StepTaskFactoryDeps {
  std::shared_ptr<const ExpressionResolver> resolver;
  std::shared_ptr<const ExpressionParser> parser;
  std::shared_ptr<const StepInputValidator> validator;
  std::shared_ptr<tools::ToolRegistry> tool_registry;
  std::shared_ptr<WorkflowExecutionStepRepository> step_repo;
  std::shared_ptr<const WorkflowDefinitionLoader> definition_loader;
  std::shared_ptr<AgentStepService> agent_service;
  std::shared_ptr<const PromptTemplateInterpolator> interpolator;
  std::shared_ptr<MCPToolExecutor> mcp_executor;                        // may be absent
  std::shared_ptr<const WorkflowResourceValidator> resource_validator;  // may be absent
  std::shared_ptr<SubworkflowExecutionStarter> subworkflow_starter;
};

// Thread-safe: keeps no state between calls.
class StepTaskFactoryImpl final : public StepTaskFactory {
 public:
  explicit StepTaskFactoryImpl(StepTaskFactoryDeps deps) : deps_(std::move(deps)) {}
  base::Result<std::shared_ptr<StepTask>> Create(
      const base::Context& ctx, std::shared_ptr<const WorkflowExecution> execution,
      std::shared_ptr<WorkflowExecutionStep> step, const StepDefinition& step_definition,
      std::shared_ptr<const WorkflowDefinition> definition) override;

  // The step's inputs resolved from stored values, expressions, defaults and workflow inputs,
  // then normalised. Exposed for tests.
  base::Result<Value> ResolveStepInputs(const base::Context& ctx, const WorkflowExecutionStep& step,
                                        const StepDefinition& step_definition,
                                        const ExecutionContext& env) const;

 private:
  StepTaskFactoryDeps deps_;
};

// The resolution of one configuration value of a tool or MCP tool step. A text that is exactly
// "{{ name }}" of a step input gives the input's value (its type kept); any other text is
// interpolated. The result is coerced by the step input named like `key`, when there is one.
// Maps and lists are resolved member by member (their texts with an empty key).
struct ConfigResolver {
  const PromptTemplateInterpolator& interpolator;
  const base::Context& ctx;
  const Value& inputs;
  const ExecutionContext& env;
  const StepInputDefinitions& defs;

  base::Result<Value> ResolveText(const std::string& text, std::string_view key) const;
  base::Result<Value> DeepResolve(const Value& value) const;
};

}  // namespace tallowfen::workflow
