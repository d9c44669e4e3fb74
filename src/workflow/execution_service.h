// Step control: rerun one step (with changed inputs, and with the steps after it), cancel a
// step that has not ended (a running one, a pending one, one that waits for an approval or for
// child runs, which are cancelled with it), approve or reject a human-approval step. Each operation
// checks that the execution belongs to the caller's account (a foreign execution is answered like a
// missing one), that it belongs to the named workflow and that the step belongs to it, then changes
// the records under the execution's lock; the step runner picks the changes up on its next poll.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/caller.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "workflow/definition_loader.h"
#include "workflow/execution.h"
#include "workflow/execution_locks.h"
#include "workflow/step_io.h"
#include "workflow/step_task.h"
#include "workflow/subworkflow.h"
#include "workflow/trigger.h"

namespace tallowfen::workflow {

inline constexpr std::string_view kCancellationWarning =
    "Step was not actively running (may have completed or server was restarted), but "
    "cancellation was applied to the database state";

// The rerun's new inputs do not pass the step's input checks: "step input validation failed: ...".
struct RerunInputsInvalidError {
  static constexpr base::ErrorKind kKind = base::ErrorKind::kInvalid;
  std::string message;
  std::string Text() const { return "step input validation failed: " + message; }
};

struct RerunStepOptions {
  Value changed_inputs;  // an object (new values by input name), or null
  bool rerun_downstream = false;
};

// The identity of the step an operation acts on.
struct StepRef {
  std::string workflow_id;
  std::string execution_id;
  std::string step_id;
  std::string account_id;  // the caller's account
};

class WorkflowExecutionService {
 public:
  virtual ~WorkflowExecutionService() = default;
  virtual base::Status ApproveStep(const base::Context& ctx, const StepRef& ref,
                                   std::string_view comment) = 0;
  // A CancellationWarningError result means success with a warning.
  virtual base::Status CancelStep(const base::Context& ctx, const StepRef& ref) = 0;
  virtual base::Status RejectStep(const base::Context& ctx, const StepRef& ref,
                                  std::string_view reason) = 0;
  virtual base::Status RerunStep(const base::Context& ctx, const StepRef& ref,
                                 const RerunStepOptions& options) = 0;
};

// Thread-safe: keeps no state; each operation holds the execution's lock.
class ExecutionService final : public WorkflowExecutionService {
 public:
  struct Deps {
    std::shared_ptr<WorkflowExecutionRepository> executions;
    std::shared_ptr<WorkflowExecutionStepRepository> steps;
    std::shared_ptr<const WorkflowDefinitionLoader> definition_loader;
    std::shared_ptr<TaskContextManager> contexts;
    std::shared_ptr<const StepInputValidator> validator;
    std::shared_ptr<const OutputMapper> output_mapper;
    std::shared_ptr<ExecutionLocks> locks;
    // Tells whether a definition belongs to the caller's account (without loading its text).
    std::shared_ptr<const auth::ResourceAuthorizer> authorizer;
    // Cancels the child runs of a waiting step that is cancelled (absent: they run on).
    std::shared_ptr<SubworkflowExecutionStarter> children;
    // The bound on unfinished runs, shared with the manual trigger: a rerun that moves an ended
    // top-level run back to "running" needs a place (absent: no bound).
    std::shared_ptr<RunAdmission> admission;
    const base::Clock* clock = nullptr;  // default: the real clock
  };
  explicit ExecutionService(Deps deps);

  base::Status ApproveStep(const base::Context& ctx, const StepRef& ref,
                           std::string_view comment) override;
  base::Status CancelStep(const base::Context& ctx, const StepRef& ref) override;
  base::Status RejectStep(const base::Context& ctx, const StepRef& ref,
                          std::string_view reason) override;
  base::Status RerunStep(const base::Context& ctx, const StepRef& ref,
                         const RerunStepOptions& options) override;

 private:
  struct Loaded {
    WorkflowExecution execution;
    std::shared_ptr<const WorkflowDefinition> definition;
    WorkflowExecutionStep step;
  };
  base::Result<Loaded> Load(const base::Context& ctx, const StepRef& ref,
                            std::string_view operation);
  bool OwnsWorkflow(const base::Context& ctx, const std::string& account,
                    const std::string& workflow_id) const;
  // The child runs a waiting step started that have not ended: those its outputs list, and
  // others of the execution whose parent step it is.
  std::vector<std::string> ChildRunsOf(const base::Context& ctx, const WorkflowExecution& execution,
                                       const WorkflowExecutionStep& step);
  // Cancels the child runs (and theirs) that a step being reset to "pending" had started.
  void EndChildrenOfReset(const base::Context& ctx, const WorkflowExecution& execution,
                          const WorkflowExecutionStep& step);
  // A paused run whose steps no longer wait for approval goes back to "running".
  base::Status ResumeIfNoApprovalPending(const base::Context& ctx, WorkflowExecution& execution);

  Deps d_;
  const base::Clock& clock_;
};

}  // namespace tallowfen::workflow
