/*
 * Runs workflow steps and keeps their stored records in line with the outcome. An execution is
 * first given its "pending" step records and made "running"; the executor then moves one record to
 * "running", runs its task and writes the result. The executor registers no cancellable context
 * itself: its caller creates one under the step record's id, passes it in, and removes the entry
 * only after Execute returns, because Execute looks the cancellation up there. Updates name the
 * state they expect, so a concurrent change is noticed instead of overwritten.
 */
#include "workflow/step_task.h"

#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "log/log.h"

namespace tallowfen::workflow {

// ---- Task contexts

base::Status TaskContextManagerImpl::CancelTask(std::string_view step_id) {
  base::CancelFunc cancel;
  {
    std::unique_lock lock(mu_);
    auto it = contexts_.find(step_id);
    if (it == contexts_.end()) {
      return base::Fail(fmt::format("task context not found for step {}", step_id));
    }
    // Set before the cancel function runs: once the task wakes, Execute reads this flag to tell a
    // user's cancellation from a shut-down.
    it->second.cancelled = true;
    cancel = it->second.cancel;
  }
  if (cancel) cancel();
  return base::Ok();
}

std::pair<base::Context, base::CancelFunc> TaskContextManagerImpl::CreateTaskContext(
    const base::Context& ctx, std::string_view step_id) {
  auto [child, cancel] = base::WithCancel(ctx);
  std::unique_lock lock(mu_);
  // A second call for the same id replaces the entry, which clears the cancelled flag; the earlier
  // cancel function is dropped without being called.
  contexts_[std::string(step_id)] = Entry{cancel, false};
  return {child, cancel};
}

// Hands out the cancel function, not the context. Calling it directly leaves the cancelled flag
// unset, so Execute would treat the step as interrupted by shut-down; CancelTask sets both.
std::optional<base::CancelFunc> TaskContextManagerImpl::GetTaskContext(
    std::string_view step_id) const {
  std::shared_lock lock(mu_);
  auto it = contexts_.find(step_id);
  if (it == contexts_.end()) return std::nullopt;
  return it->second.cancel;
}

bool TaskContextManagerImpl::WasCancelled(std::string_view step_id) const {
  std::shared_lock lock(mu_);
  auto it = contexts_.find(step_id);
  return it != contexts_.end() && it->second.cancelled;
}

void TaskContextManagerImpl::RemoveTask(std::string_view step_id) {
  std::unique_lock lock(mu_);
  // Erasing does not cancel the context, and an unknown id is ignored.
  if (auto it = contexts_.find(step_id); it != contexts_.end()) contexts_.erase(it);
}

// ---- Executor

StepTaskExecutorImpl::StepTaskExecutorImpl(std::shared_ptr<WorkflowExecutionStepRepository> steps,
                                           std::shared_ptr<TaskContextManager> contexts,
                                           const base::Clock& clock)
    : steps_(std::move(steps)), contexts_(std::move(contexts)), clock_(clock) {}

base::Status StepTaskExecutorImpl::Record(const base::Context& ctx, WorkflowExecutionStep& step) {
  auto st = steps_->UpdateIf(ctx, step, {kStateRunning});
  // A state conflict skips this branch, as does a failure with outputs that fit, so only oversized
  // outputs turn the step into a failure. The second write can itself meet a conflict, which the
  // code below then handles.
  if (!st && !IsStateConflict(st.error()) && !FitsJsonField(step.outputs)) {
    // Outputs the record cannot hold would leave the step "running" for ever: it fails instead,
    // with the outputs dropped and the reason kept.
    WorkflowExecutionStep failed = step;
    failed.state = std::string(kStateFailed);
    failed.outputs = Value();
    failed.error_message = ShortReason(fmt::format(
        "the outputs of step '{}' are larger than {} bytes and were not kept; have the step "
        "return less data",
        step.step_name, kMaxStepOutputBytes));
    failed.completed_at = clock_.Now();
    st = steps_->UpdateIf(ctx, failed, {kStateRunning});
    if (st) {
      step = std::move(failed);
      return st;
    }
  }
  if (st || !IsStateConflict(st.error())) return st;
  // Another writer ended the step first (a cancel request): its state stands.
  auto stored = steps_->GetByID(ctx, step.id);
  if (!stored) return base::Fail(stored.error());
  // Replaces the caller's whole record, not just its state, so Execute can compare states
  // afterwards to see what was really stored.
  step = std::move(*stored);
  return base::Ok();
}

base::Result<StepTaskResult> StepTaskExecutorImpl::Execute(const base::Context& ctx,
                                                           StepTask& task) {
  std::shared_ptr<WorkflowExecutionStep> step = task.StepExecution();
  if (!step) {
    auto result = task.Run(ctx);
    if (!result) return base::Fail(base::Wrap("step task executor", result.error()));
    return result;
  }
  // The state read by the caller is the expected state of the first write: if the record has moved
  // on from, say, "pending", the update fails and the task never runs.
  const std::string previous = step->state;
  step->state = std::string(kStateRunning);
  // A step that already has a start time, such as one resumed after waiting, keeps it.
  if (!step->started_at) step->started_at = clock_.Now();
  if (auto st = steps_->UpdateIf(ctx, *step, {previous}); !st) {
    step->state = previous;
    return base::Fail(st.error());
  }

  base::Result<StepTaskResult> result = task.Run(ctx);
  step->attempt_count += 1;

  // Checked before the result, so a cancelled step is not recorded as "success" even if its task
  // finished. Other context errors, such as a passed deadline, fall through to the task's own
  // result.
  std::optional<base::Error> ended = ctx.Err();
  if (ended && base::Is(*ended, base::ErrCanceled())) {
    // Without a context manager the two causes cannot be told apart, and the cancellation is
    // recorded as the user's.
    if (contexts_ != nullptr && !contexts_->WasCancelled(step->id)) {
      // The runner is stopping: the record stays "running" and recovery resets it.
      return base::Fail(base::Wrap("step task executor: interrupted by shut-down", *ended));
    }
    step->state = std::string(kStateCancelled);
    step->error_message = "Step cancelled by user";
    step->completed_at = clock_.Now();
    if (auto st = Record(ctx, *step); !st) return base::Fail(st.error());
    return StepTaskResult{Value(), step->state, step->error_message};
  }
  if (!result) {
    step->state = std::string(kStateFailed);
    step->error_message = result.error().Text();
    step->completed_at = clock_.Now();
    if (auto st = Record(ctx, *step); !st) return base::Fail(st.error());
    return base::Fail(base::Wrap("step task executor", result.error()));
  }
  const std::string& s = result->state;
  // A waiting step is not finished, so it keeps its outputs but has no error message or completion
  // time.
  if (s == kStateAwaitingApproval || s == kStateAwaitingSubworkflow || s == kStateAwaitingLoop) {
    step->state = s;
    step->outputs = result->outputs;
    step->error_message.clear();
    step->completed_at.reset();
  } else {
    step->state = s;
    step->outputs = result->outputs;
    step->error_message = result->error_message;
    step->completed_at = clock_.Now();
  }
  if (auto st = Record(ctx, *step); !st) return base::Fail(st.error());
  // `s` still refers to the task's result, which Record does not touch. Oversized outputs also end
  // here: `s` is "success" while the step is now "failed".
  if (step->state != s) {
    // Lost to another writer: report what is stored.
    return StepTaskResult{step->outputs, step->state, step->error_message};
  }
  return result;
}

// ---- Initializer

StepInitializer::StepInitializer(std::shared_ptr<WorkflowExecutionRepository> executions,
                                 std::shared_ptr<WorkflowExecutionStepRepository> steps,
                                 const base::Clock& clock)
    : executions_(std::move(executions)), steps_(std::move(steps)), clock_(clock) {}

base::Status StepInitializer::Initialize(const base::Context& ctx, WorkflowExecution& execution,
                                         const WorkflowDefinition& definition) {
  std::set<std::string> seen;
  std::vector<const StepDefinition*> steps;
  // The whole definition is checked before the first write: with steps "a", "b", "a" the third
  // fails and no record is created. Null entries are skipped.
  for (const auto& s : definition.steps) {
    if (!s) continue;
    base::Status st;
    if (s->name.empty()) {
      st = base::Fail("workflow step missing name");
    } else if (!seen.insert(s->name).second) {
      st = base::Fail(fmt::format("duplicate workflow step {}", s->name));
    }
    if (!st) {
      log::Ctx(ctx)
          .Error()
          .Err(st.error())
          .Str("workflow_id", definition.id)
          .Msg("Failed to validate steps");
      return st;
    }
    steps.push_back(&*s);
  }
  std::vector<std::string> order;
  for (const StepDefinition* s : steps) {
    order.push_back(s->name);
    WorkflowExecutionStep record;
    record.workflow_execution_id = execution.id;
    record.step_name = s->name;
    record.state = std::string(kStatePending);
    record.inputs = Value::object();
    if (auto st = steps_->Create(ctx, record); !st) {
      log::Ctx(ctx)
          .Error()
          .Err(st.error())
          .Str("execution_id", execution.id)
          .Str("step_name", s->name)
          .Str("workflow_id", definition.id)
          .Msg("Failed to create workflow execution step");
      return st;
    }
  }
  // Changes go to a copy, so the caller's execution stays as it was unless the store accepts the
  // update from "preparing".
  WorkflowExecution next = execution;
  next.step_execution_order = std::move(order);
  next.state = std::string(kStateRunning);
  next.started_at = clock_.Now();
  if (auto st = executions_->UpdateIf(ctx, next, {kStatePreparing}); !st) return st;
  execution = std::move(next);
  return base::Ok();
}

void FailPreparingExecution(const base::Context& ctx, WorkflowExecutionRepository& executions,
                            WorkflowExecution& execution, const base::Error& cause,
                            const base::Clock& clock) {
  // Without an id there is no stored record to update.
  if (execution.id.empty()) return;
  WorkflowExecution failed = execution;
  failed.state = std::string(kStateFailed);
  failed.error_message = cause.Text();
  failed.completed_at = clock.Now();
  // Store writes must not be cut short by a request that has just ended.
  base::Context bg = base::Context::Background();
  if (auto st = executions.UpdateIf(bg, failed, {kStatePreparing}); !st) {
    log::Ctx(ctx)
        .Error()
        .Err(st.error())
        .Str("execution_id", execution.id)
        .Msg("Failed to mark unprepared workflow execution as failed");
    return;
  }
  execution = std::move(failed);
}

std::string ShortReason(std::string_view reason, std::string_view suffix) {
  // The suffix is kept whole and the reason gives way: a 20-byte suffix leaves 980 bytes. The
  // comparison keeps the unsigned subtraction from wrapping when the suffix is longer than the
  // limit.
  size_t room = kMaxStepReasonBytes > suffix.size() ? kMaxStepReasonBytes - suffix.size() : 0;
  return FitText(reason, room) + std::string(suffix);
}

std::chrono::seconds StepTimeout(const StepDefinition* step) {
  // A null step, an unset timeout and a zero or negative one all get the default; 90 gives 90
  // seconds.
  if (step != nullptr && step->timeout && *step->timeout > 0) {
    return std::chrono::seconds(*step->timeout);
  }
  return kDefaultStepTimeout;
}

}  // namespace tallowfen::workflow
