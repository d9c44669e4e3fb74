// The tasks of the step kinds, built by the step task factory once the step's inputs are
// resolved and saved. Internal to the workflow package.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tools/tool.h"
#include "workflow/definition.h"
#include "workflow/execution.h"
#include "workflow/expression.h"
#include "workflow/step_factory.h"
#include "workflow/step_task.h"

namespace tallowfen::workflow::internal {

// Everything a kind's builder may use.
struct StepBuild {
  const base::Context& ctx;
  std::shared_ptr<const WorkflowExecution> execution;
  std::shared_ptr<WorkflowExecutionStep> step;
  std::shared_ptr<const StepDefinition> step_definition;
  std::shared_ptr<const WorkflowDefinition> definition;
  Value inputs;  // the resolved step inputs (an object)
  ExecutionContext env;
  const StepTaskFactoryDeps& deps;
};

// The shared part of every task: the record's id and name and the record itself.
class StepTaskBase : public StepTask {
 public:
  explicit StepTaskBase(const StepBuild& b)
      : id_(b.step->id), name_(b.step->step_name), step_(b.step) {}
  std::string ID() const override { return id_; }
  std::string Name() const override { return name_; }
  std::shared_ptr<WorkflowExecutionStep> StepExecution() const override { return step_; }

 protected:
  std::string id_;
  std::string name_;
  std::shared_ptr<WorkflowExecutionStep> step_;
};

using TaskResult = base::Result<std::shared_ptr<StepTask>>;

TaskResult BuildAgentTask(const StepBuild& b);
TaskResult BuildToolTask(const StepBuild& b);
TaskResult BuildMCPToolTask(const StepBuild& b);
TaskResult BuildConditionTask(const StepBuild& b);
TaskResult BuildHumanApprovalTask(const StepBuild& b);
TaskResult BuildSubworkflowTask(const StepBuild& b);
TaskResult BuildLoopTask(const StepBuild& b);
TaskResult BuildPlaceholderTask(const StepBuild& b);

// The outputs of a tool call: declared outputs (or the data map), then text, data, has_result
// and succeeded; a call that did not succeed fails the step with its error text.
StepTaskResult ConvertToolResult(const base::Context& ctx, const StepDefinition& s,
                                 const tools::ToolResult& r);

// The step's config entry when present (nullptr otherwise).
const Value* ConfigEntry(const StepDefinition& step, std::string_view key);
// A text cut to at most `max` bytes on a code-point boundary.
std::string CutText(std::string_view text, size_t max);

}  // namespace tallowfen::workflow::internal
