// Child runs of sub-workflow and loop steps: the starter that creates and initialises them, the
// bound on the runs below one top-level run, and the cancellation of child runs (those a failed
// loop leaves behind, and those of a waiting step that is cancelled).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/keys.h"
#include "workflow/definition.h"
#include "workflow/execution.h"
#include "workflow/execution_locks.h"
#include "workflow/step_task.h"

namespace tallowfen::workflow {

// How deep child runs may nest below a run started by a trigger.
inline constexpr int kMaxSubworkflowDepth = 10;
// How many runs may be started below one run started by a trigger, in all (its children, theirs
// and so on, whatever their state), unless the configuration says otherwise.
inline constexpr int64_t kDefaultMaxDescendantRuns =
    config::DefaultOf(config::kWorkflowKeys, &config::WorkflowSection::max_descendant_runs);

class SubworkflowExecutionStarter {
 public:
  virtual ~SubworkflowExecutionStarter() = default;
  // Creates the child in "preparing" with the inputs (defaults applied) and the parent's
  // triggering user, and initialises its steps. A child whose definition already runs in the
  // parent chain, or one that would nest deeper than kMaxSubworkflowDepth, is refused.
  virtual base::Result<WorkflowExecution> Start(const base::Context& ctx,
                                                const WorkflowExecution* parent,
                                                const WorkflowExecutionStep* parent_step,
                                                const WorkflowDefinition* child,
                                                const Value& inputs) = 0;
  // Cancels the runs (and the runs they started) that have not ended, with `reason` as their
  // message: running steps are cancelled, waiting ones cancelled, pending ones skipped.
  virtual void CancelExecutions(const base::Context& ctx, const std::vector<std::string>& ids,
                                std::string_view reason) = 0;
  // Cancels, as CancelExecutions, every run that the step `parent_step_id` of the execution
  // `parent_execution_id` started and that has not ended, however many there are.
  virtual void CancelChildrenOf(const base::Context& ctx, std::string_view parent_execution_id,
                                std::string_view parent_step_id, std::string_view reason) = 0;
  // Whether `count` more child runs of `parent` fit under the bound on the runs below its root
  // run; asked before the first of them starts. The refusal names the bound and the numbers.
  virtual base::Status CheckDescendantRoom(const base::Context& ctx,
                                           const WorkflowExecution& parent, int64_t count) = 0;
};

// The ids of the runs that `parent_step_id` of `parent_execution_id` started (any step of it
// when blank) and that have not ended, read page by page, oldest id first.
base::Result<std::vector<std::string>> UnfinishedChildIDs(const base::Context& ctx,
                                                          WorkflowExecutionRepository& executions,
                                                          std::string_view parent_execution_id,
                                                          std::string_view parent_step_id);

// Thread-safe: holds only thread-safe collaborators; each child is written under its lock, its
// run and its step records in one transaction.
class SubworkflowStarter final : public SubworkflowExecutionStarter {
 public:
  SubworkflowStarter(std::shared_ptr<WorkflowExecutionRepository> executions,
                     std::shared_ptr<WorkflowExecutionStepRepository> steps,
                     std::shared_ptr<WorkflowExecutionStepInitializer> initializer,
                     std::shared_ptr<ExecutionLocks> locks,
                     std::shared_ptr<TaskContextManager> contexts,
                     const base::Clock& clock = base::Clock::Real(),
                     int64_t max_descendant_runs = kDefaultMaxDescendantRuns);

  base::Result<WorkflowExecution> Start(const base::Context& ctx, const WorkflowExecution* parent,
                                        const WorkflowExecutionStep* parent_step,
                                        const WorkflowDefinition* child,
                                        const Value& inputs) override;
  void CancelExecutions(const base::Context& ctx, const std::vector<std::string>& ids,
                        std::string_view reason) override;
  void CancelChildrenOf(const base::Context& ctx, std::string_view parent_execution_id,
                        std::string_view parent_step_id, std::string_view reason) override;
  base::Status CheckDescendantRoom(const base::Context& ctx, const WorkflowExecution& parent,
                                   int64_t count) override;

 private:
  base::Status CheckChain(const base::Context& ctx, const WorkflowExecution& parent,
                          const WorkflowDefinition& child);
  void CancelOne(const base::Context& ctx, const std::string& id, std::string_view reason,
                 int depth);

  std::shared_ptr<WorkflowExecutionRepository> executions_;
  std::shared_ptr<WorkflowExecutionStepRepository> steps_;
  std::shared_ptr<WorkflowExecutionStepInitializer> initializer_;
  std::shared_ptr<ExecutionLocks> locks_;
  std::shared_ptr<TaskContextManager> contexts_;
  const base::Clock& clock_;
  int64_t max_descendant_runs_;
};

}  // namespace tallowfen::workflow
