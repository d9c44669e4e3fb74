// The step runner: the polling service that moves running executions forward. Each tick lists
// the running executions (newest first) and, one after the other, completes a step that waits
// for child runs, runs the next pending step, or ends the execution; never more than one step per
// execution and tick, never two steps at once. Each tick first fails the human-approval steps
// that have waited longer than the approval timeout, with their runs.
//
// A step's task runs on a worker thread while the runner waits for it, at most for the step's
// timeout (its `timeout` seconds, else 3600): a task that does not return by then fails the step
// with "step timed out after N seconds" and the runner goes on, so one hung call cannot hold up
// the other executions. Its thread is asked to stop (its context ends) and left to end on its
// own; shut-down waits for such threads a bounded time (the grace), logs the steps still running
// and goes on without them. The execution's lock is held while its records are read and written and
// released while the task runs, so that step control can reach the step meanwhile.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/lifecycle.h"
#include "base/task.h"
#include "workflow/definition_loader.h"
#include "workflow/execution.h"
#include "workflow/execution_locks.h"
#include "workflow/step_factory.h"
#include "workflow/step_io.h"
#include "workflow/step_task.h"
#include "workflow/subworkflow.h"

namespace tallowfen::workflow {

struct StepRunnerDeps {
  std::shared_ptr<WorkflowExecutionRepository> executions;
  std::shared_ptr<WorkflowExecutionStepRepository> steps;
  std::shared_ptr<const WorkflowDefinitionLoader> definition_loader;
  std::shared_ptr<StepTaskFactory> factory;
  std::shared_ptr<StepTaskExecutor> executor;
  std::shared_ptr<const OutputMapper> output_mapper;
  std::shared_ptr<TaskContextManager> contexts;
  std::shared_ptr<ExecutionLocks> locks;
  // Ends the child runs of a step that recovery resets (absent: they run on).
  std::shared_ptr<SubworkflowExecutionStarter> children;
  const base::Clock* clock = nullptr;  // default: the real clock
  // How long Stop waits for running step tasks (0: kDefaultShutdownGrace).
  base::Duration shutdown_grace{};
  // How long a human-approval step waits for an answer (from its stored start time, so across
  // restarts) before each poll fails it and its run with ApprovalExpiredReason; 0 or less: for
  // ever.
  base::Duration approval_timeout{};
};

inline constexpr base::Duration kDefaultShutdownGrace = std::chrono::seconds(10);

// The error message of a run that an earlier process left "preparing".
inline constexpr std::string_view kUnpreparedRunReason =
    "the server stopped while this run was being prepared, so it never started; start the "
    "workflow again";

// The error message of a human-approval step that nobody answered within `timeout`.
std::string ApprovalExpiredReason(base::Duration timeout);

// The worker threads of step tasks that have not returned, by step id (to the step's name).
struct StepThreads {
  std::mutex mu;
  std::map<std::string, std::string> running;
};

// Thread-safe: Start, Stop and IsRunning may be called from any thread; polls never overlap.
class WorkflowStepRunner final : public base::ServiceLifecycleManager {
 public:
  WorkflowStepRunner(StepRunnerDeps deps, base::Duration polling_interval);
  ~WorkflowStepRunner() override;

  bool IsRunning() const;
  // Ends the runs an earlier process left "preparing" and recovers the steps it left running,
  // then polls every interval (the first poll one interval after Start). "workflow step runner
  // already running" when started.
  base::Status Start(const base::Context& ctx) override;
  // Cancels the polling task and every running step and waits for them until `ctx`'s deadline,
  // at most for the shut-down grace; a task still running then is logged and left behind. A step
  // interrupted this way stays "running" for the next start's recovery.
  base::Status Stop(const base::Context& ctx) override;

  // One poll on the caller's thread (tests and the benchmark): the expiry of approval waits,
  // then one step of each running execution.
  void PollOnce();
  // The start-up recovery of steps left "running": each goes back to "pending", and the child
  // runs it had started are cancelled (it starts its own again).
  void RecoverRunningSteps(const base::Context& ctx);
  // The start-up end of runs left "preparing" by an earlier process (created before this runner
  // was made): they fail with kUnpreparedRunReason. Runs this process prepares are not touched.
  void FailUnpreparedRuns(const base::Context& ctx);

 private:
  void Loop(const base::Context& ctx);
  void Poll(const base::Context& ctx);
  void ProcessExecution(const base::Context& run_ctx, const std::string& execution_id);
  // Fails the approval waits older than the timeout, with their runs.
  void ExpireApprovalWaits(const base::Context& ctx);
  // One of them, under its execution's lock; false when it was answered meanwhile or could not
  // be written. An answer and the expiry each change the step only while it still waits, so
  // exactly one of them wins.
  bool ExpireApprovalWait(const base::Context& run_ctx, const WorkflowExecutionStep& listed);
  // One pass of RecoverRunningSteps over the listed steps; how many it changed.
  int RecoverRunningStepsOnce(const base::Context& ctx,
                              std::vector<WorkflowExecutionStep>& running);
  std::shared_ptr<base::TaskGroup> Workers();

  StepRunnerDeps deps_;
  const base::Clock& clock_;
  base::Duration interval_;
  base::Time made_at_;  // runs created earlier belong to an earlier process

  mutable std::mutex mu_;  // guards running_, cancel_, ctx_, poller_, workers_, stopped_
  bool running_ = false;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<base::TaskGroup> poller_;
  std::shared_ptr<base::TaskGroup> workers_;
  // Worker groups whose tasks outlived a stop's budget; on destruction, joined when their tasks
  // have ended and otherwise kept unjoined for the rest of the process.
  std::vector<std::shared_ptr<base::TaskGroup>> stopped_;
  std::shared_ptr<StepThreads> step_threads_ = std::make_shared<StepThreads>();

  std::mutex poll_mu_;  // one poll at a time
};

}  // namespace tallowfen::workflow
