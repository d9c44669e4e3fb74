/*
 * Changes the stored records of one step and of its run when a caller reruns, cancels, approves or
 * rejects that step. Each public operation takes the run's lock, lets Load fetch and check the
 * records, tests the step's state, and then stores the step before the run. Step writes name the
 * state that was read, so they also depend on what is stored at that moment. The operations work
 * on local copies of the records, and a change counts only once a repository call has accepted it.
 * Child runs are cancelled through the optional starter, both for a cancelled step and for one
 * that is reset.
 */
#include "workflow/execution_service.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/strings.h"
#include "log/log.h"
#include "workflow/run_context.h"

namespace tallowfen::workflow {
namespace {

// Returns names only, so the trace line of a rerun shows which inputs were changed without their
// values. Null or any other non-object gives an empty list.
std::vector<std::string> KeysOf(const Value& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Skips empty entries and returns the first match, or nullptr when the definition has no step of
// that name. The pointer refers into def, so the definition must stay alive while it is used.
const StepDefinition* FindStep(const WorkflowDefinition& def, std::string_view name) {
  for (const auto& s : def.steps) {
    if (s && s->name == name) return &*s;
  }
  return nullptr;
}

// Picks one value per declared input, in this order: the changed value, the declared expression,
// the default, the previous value. With a default of 10, a previous value of 25 and no change, the
// result is 10; a change to 40 gives 40. An explicit null in the changes counts as a value and
// wins. Names that are not declared are dropped, and a declared input with no value from any
// source is left out.
Value RerunInputs(const StepInputDefinitions& defs, const Value& previous, const Value& changed) {
  Value out = Value::object();
  for (const auto& d : defs) {
    if (!d || d->name.empty()) continue;
    if (changed.is_object() && changed.contains(d->name)) {
      out[d->name] = changed[d->name];
    } else if (d->value_source == "from_expression" && !d->expression.empty()) {
      // The expression goes in as its text; it is not evaluated here, and the previous run's value
      // for this input is not used.
      out[d->name] = d->expression;
    } else if (!d->default_value.is_null()) {
      out[d->name] = d->default_value;
    } else if (previous.is_object() && previous.contains(d->name)) {
      out[d->name] = previous[d->name];
    }
  }
  return out;
}

// Clears the results of the last attempt but keeps the inputs. It changes only the record in
// memory, so the caller must copy the old state first, as the condition for UpdateIf, and store
// the record afterwards.
void ResetToPending(WorkflowExecutionStep& s) {
  s.state = std::string(kStatePending);
  s.outputs = Value();
  s.error_message.clear();
  s.started_at.reset();
  s.completed_at.reset();
}

// A record the request named that does not exist is the caller's mistake (warn); any other
// failure to read it is the server's (error).
log::Event LookupFailureLog(const base::Context& ctx, const base::Error& err) {
  return base::Is(err, base::ErrNotFound()) ? log::Ctx(ctx).Warn() : log::Ctx(ctx).Error();
}

// Pending, running and the awaiting states are not ended. CancelStep refuses ended steps, while a
// downstream rerun resets only ended ones, so a new final state has to be added here for both.
bool IsEndedStep(std::string_view state) {
  return state == kStateFailed || state == kStateSkipped || state == kStateSuccess ||
         state == kStateCancelled;
}

}  // namespace

// The clock is read from d_ because deps has already been moved from; this relies on d_ being
// declared before clock_. The service keeps a reference, so a clock that is passed in must outlive
// it.
ExecutionService::ExecutionService(Deps deps)
    : d_(std::move(deps)), clock_(d_.clock != nullptr ? *d_.clock : base::Clock::Real()) {
  // A private set of locks orders only the calls made on this service. Other writers of the same
  // runs are excluded only if they are given the same ExecutionLocks object.
  if (!d_.locks) d_.locks = std::make_shared<ExecutionLocks>();
}

bool ExecutionService::OwnsWorkflow(const base::Context& ctx, const std::string& account,
                                    const std::string& workflow_id) const {
  // An empty account owns nothing, even when no authorizer is set.
  if (account.empty()) return false;
  if (!d_.authorizer) return true;  // the definition's account is compared after loading it
  auth::CallerInfo caller{account, "", true};
  return d_.authorizer->AssertWorkflowAccessible(ctx, &caller, workflow_id).has_value();
}

// Fetches the run, its definition and the step, and checks that they belong together and to the
// caller. Call it with the run's lock held, since the states it returns decide what the operation
// may do. The operation text is used only in the permission error.
base::Result<ExecutionService::Loaded> ExecutionService::Load(const base::Context& ctx,
                                                              const StepRef& ref,
                                                              std::string_view operation) {
  Loaded out;
  auto execution = d_.executions->GetByID(ctx, ref.execution_id);
  if (!execution) {
    LookupFailureLog(ctx, execution.error())
        .Err(execution.error())
        .Str("execution_id", ref.execution_id)
        .Msg("Failed to load workflow execution");
    return base::Fail(ToError(ExecutionNotFoundError{ref.execution_id}));
  }
  // Another account's execution is answered as a missing one.
  if (!OwnsWorkflow(ctx, ref.account_id, execution->workflow_id)) {
    return base::Fail(ToError(ExecutionNotFoundError{ref.execution_id}));
  }
  // This error names the workflow the run really belongs to, so it comes only after the ownership
  // test above.
  if (execution->workflow_id != ref.workflow_id) {
    return base::Fail(
        ToError(ExecutionMismatchError{ref.execution_id, ref.workflow_id, execution->workflow_id}));
  }
  auto def = d_.definition_loader->LoadDefinition(ctx, ref.workflow_id);
  if (!def) {
    log::Ctx(ctx)
        .Error()
        .Err(def.error())
        .Str("workflow_id", ref.workflow_id)
        .Msg("Failed to load workflow definition");
    // A definition that cannot be had under a run that exists is this server's failure.
    return base::Fail(
        base::Wrap("failed to load workflow definition", def.error(), base::ErrorKind::kInternal));
  }
  // Without an authorizer OwnsWorkflow accepts any non-empty account, and this comparison is then
  // what ties the run's workflow to the caller.
  if ((*def)->account_id != ref.account_id) {
    return base::Fail(ToError(InsufficientPermissionsError{
        std::string(operation), fmt::format("workflow '{}'", ref.workflow_id)}));
  }
  auto step = d_.steps->GetByID(ctx, ref.step_id);
  if (!step) {
    LookupFailureLog(ctx, step.error())
        .Err(step.error())
        .Str("step_id", ref.step_id)
        .Msg("Failed to load step");
    return base::Fail(ToError(StepExecutionNotFoundError{ref.step_id}));
  }
  // The step exists but belongs to another run. That run is loaded only to choose the answer: not
  // found if it cannot be read or the caller does not own it, otherwise a mismatch.
  if (step->workflow_execution_id != ref.execution_id) {
    // A step of another account's run is answered as a missing one.
    auto owner = d_.executions->GetByID(ctx, step->workflow_execution_id);
    if (!owner || !OwnsWorkflow(ctx, ref.account_id, owner->workflow_id)) {
      return base::Fail(ToError(StepExecutionNotFoundError{ref.step_id}));
    }
    return base::Fail(
        ToError(ExecutionMismatchError{ref.execution_id, ref.workflow_id, execution->workflow_id}));
  }
  // Moved out last, because the checks above still read these records.
  out.execution = std::move(*execution);
  out.definition = std::move(*def);
  out.step = std::move(*step);
  return out;
}

// Reads the steps back from the repository, so the caller must store its own step change first;
// otherwise the step just handled would still count as waiting. With two approvals open,
// cancelling one leaves the run paused and cancelling the second resumes it. A run that is not
// paused is left alone and reported as success.
base::Status ExecutionService::ResumeIfNoApprovalPending(const base::Context& ctx,
                                                         WorkflowExecution& execution) {
  if (execution.state != kStatePaused) return base::Ok();
  auto steps = d_.steps->ListByExecution(ctx, execution.id);
  if (!steps) return base::Fail(steps.error());
  for (const auto& s : *steps) {
    if (s.state == kStateAwaitingApproval) return base::Ok();
  }
  // The change is made on a copy, so the caller's record keeps its old state if the update fails.
  WorkflowExecution resumed = execution;
  resumed.state = std::string(kStateRunning);
  resumed.completed_at.reset();
  resumed.error_message.clear();
  if (auto st = d_.executions->UpdateIf(ctx, resumed, {kStatePaused}); !st) return st;
  execution = std::move(resumed);
  return base::Ok();
}

// Does everything that can refuse the request, namely the state test, admission and input
// validation, before the first write. After that it stores the step, then any later steps, and the
// run last.
base::Status ExecutionService::RerunStep(const base::Context& ctx, const StepRef& ref,
                                         const RerunStepOptions& options) {
  log::Ctx(ctx)
      .Trace()
      .Str("workflow_id", ref.workflow_id)
      .Str("execution_id", ref.execution_id)
      .Str("step_id", ref.step_id)
      .Strs("changed_input_keys", KeysOf(options.changed_inputs))
      .Bool("rerun_downstream", options.rerun_downstream)
      .Msg("Rerunning step");
  // Taken before Load and held until return, so no other holder of this lock can change the
  // records between the state checks and the writes.
  ExecutionLocks::Guard guard = d_.locks->Lock(ref.execution_id);
  auto loaded = Load(ctx, ref, "rerun step");
  if (!loaded) return base::Fail(loaded.error());
  WorkflowExecution& execution = loaded->execution;
  WorkflowExecutionStep& step = loaded->step;
  // A running step is stopped with cancel first; resetting it under its task would run it twice.
  if (step.state == kStateRunning) {
    return base::Fail(
        ToError(InvalidStepStateTransitionError{step.id, step.state, std::string(kStatePending)}));
  }
  // Held until the run is stored as running again, as a manual trigger holds it.
  std::unique_lock<std::mutex> admitted;
  // Only an ended top-level run asks for a place; child runs and runs that have not ended skip
  // this. The admission lock is taken while the run's lock is held, so code that needs both must
  // keep that order to avoid a deadlock.
  if (d_.admission && execution.parent_execution_id.empty() &&
      (execution.state == kStateSuccess || execution.state == kStateFailed ||
       execution.state == kStateCancelled)) {
    auto room =
        d_.admission->Admit(ctx, TriggeredByUserID(execution), loaded->definition->account_id);
    if (!room) return base::Fail(room.error());
    admitted = std::move(*room);
  }
  const StepDefinition* sd = FindStep(*loaded->definition, step.step_name);
  bool declares = false;
  // Declarations are optional entries, so a list holding only empty ones counts as declaring
  // nothing. The same applies when the definition has no step of this name.
  if (sd != nullptr) {
    for (const auto& d : sd->inputs) declares = declares || d.has_value();
  }
  bool changed = options.changed_inputs.is_object() && !options.changed_inputs.empty();
  // With declared inputs the values are rebuilt even if the request changes none, so the current
  // expressions and defaults of the definition take effect.
  if (declares) {
    // Normalized before validation, so the values that are checked are the ones that get stored.
    Value inputs = NormalizeStepInputsForDefinitions(
        RerunInputs(sd->inputs, step.inputs, options.changed_inputs), sd->inputs);
    if (d_.validator) {
      if (auto st = d_.validator->Validate(inputs, sd->inputs); !st) {
        return base::Fail(ToError(RerunInputsInvalidError{st.error().Text()}));
      }
    }
    step.inputs = std::move(inputs);
  } else if (changed) {
    // Nothing is declared to merge by, so the new object replaces the old one whole: previous
    // inputs a=1 and b=2 with a change of a=5 leave only a=5. With no changes the previous inputs
    // stay.
    step.inputs = options.changed_inputs;
  }
  // Copied before the reset overwrites it, because the update below is conditional on the state
  // that was read.
  std::string was = step.state;
  ResetToPending(step);
  if (auto st = d_.steps->UpdateIf(ctx, step, {was}); !st) {
    log::Ctx(ctx).Error().Err(st.error()).Str("step_id", step.id).Msg("Failed to reset step state");
    return base::Fail(base::Wrap("failed to reset step state", st.error()));
  }
  // Follows the successful write, so a reset that is not stored leaves the step's child runs
  // alone.
  EndChildrenOfReset(ctx, execution, step);
  if (options.rerun_downstream) {
    auto steps = d_.steps->ListByExecution(ctx, execution.id);
    if (!steps) {
      log::Ctx(ctx)
          .Error()
          .Err(steps.error())
          .Str("execution_id", execution.id)
          .Msg("Failed to list steps for downstream rerun");
      return base::Fail(base::Wrap("failed to list execution steps", steps.error()));
    }
    // Points into the list loaded above, which must not be resized while the map is in use. If a
    // name occurs twice, the last listed record is kept.
    std::map<std::string, WorkflowExecutionStep*> by_name;
    for (auto& s : *steps) by_name[s.step_name] = &s;
    const auto& order = execution.step_execution_order;
    // Downstream means later in the run's stored order, whether or not a step uses this one's
    // result. For the order a, b, c, d a rerun of b looks at c and d. If the name is not in the
    // order, no other step is reset.
    auto first = std::find(order.begin(), order.end(), step.step_name);
    if (first != order.end()) {
      for (auto it = first + 1; it != order.end(); ++it) {
        auto found = by_name.find(*it);
        if (found == by_name.end()) continue;
        WorkflowExecutionStep& s = *found->second;
        // Pending steps need no reset, and steps that are running or waiting are not reset under
        // their work.
        if (s.id == step.id || !IsEndedStep(s.state)) continue;
        std::string prev = s.state;
        ResetToPending(s);
        if (auto st = d_.steps->UpdateIf(ctx, s, {prev}); !st) {
          log::Ctx(ctx)
              .Error()
              .Err(st.error())
              .Str("step_id", s.id)
              .Str("step_name", s.step_name)
              .Msg("Failed to reset downstream step");
          return base::Fail(base::Wrap(
              fmt::format("failed to reset downstream step {}", base::Quote(s.step_name)),
              st.error()));
        }
        EndChildrenOfReset(ctx, execution, s);
      }
    }
  }
  // Stored after the steps, so the run does not become running again while the steps to be
  // repeated still show their old results. A run that has not ended takes the other branch, which
  // changes it only if it is paused with no approval open.
  if (execution.state == kStateSuccess || execution.state == kStateFailed ||
      execution.state == kStateCancelled) {
    WorkflowExecution reset = execution;
    reset.state = std::string(kStateRunning);
    reset.completed_at.reset();
    reset.error_message.clear();
    // The expected state comes from the untouched original, which is why the new values are set on
    // a copy.
    if (auto st = d_.executions->UpdateIf(ctx, reset, {execution.state}); !st) {
      log::Ctx(ctx)
          .Error()
          .Err(st.error())
          .Str("execution_id", execution.id)
          .Msg("Failed to reset execution state");
      return base::Fail(base::Wrap("failed to reset execution state", st.error()));
    }
    execution = std::move(reset);
  } else if (auto st = ResumeIfNoApprovalPending(ctx, execution); !st) {
    log::Ctx(ctx)
        .Error()
        .Err(st.error())
        .Str("execution_id", execution.id)
        .Msg("Failed to reset execution state");
    return base::Fail(base::Wrap("failed to reset execution state", st.error()));
  }
  log::Ctx(ctx)
      .Info()
      .Str("workflow_id", ref.workflow_id)
      .Str("execution_id", ref.execution_id)
      .Str("step_id", step.id)
      .Str("step_name", step.step_name)
      .Bool("rerun_downstream", options.rerun_downstream)
      .Bool("inputs_updated", changed)
      .Msg("Step reset to pending for re-run");
  return base::Ok();
}

// Stops the work first, meaning the running task and then the child runs, and stores the step as
// cancelled afterwards. A paused run may then be resumed.
base::Status ExecutionService::CancelStep(const base::Context& ctx, const StepRef& ref) {
  ExecutionLocks::Guard guard = d_.locks->Lock(ref.execution_id);
  auto loaded = Load(ctx, ref, "cancel step");
  if (!loaded) return base::Fail(loaded.error());
  WorkflowExecution& execution = loaded->execution;
  WorkflowExecutionStep& step = loaded->step;
  // Every state that has not ended can be cancelled: a running step's task is stopped, a
  // waiting step's child runs (and theirs) are cancelled with it.
  if (IsEndedStep(step.state)) {
    return base::Fail(ToError(
        InvalidStepStateTransitionError{step.id, step.state, std::string(kStateCancelled)}));
  }
  // Kept for the choices below, the condition of the update and the log, since step.state is
  // overwritten before the last two.
  const std::string was = step.state;
  std::optional<std::string> warning;
  // CancelTask is called only for a running step. If there is no task to stop, the cancellation
  // still goes on, so that a record left as running can be ended, and the caller gets a warning.
  if (was == kStateRunning && (!d_.contexts || !d_.contexts->CancelTask(step.id))) {
    log::Ctx(ctx)
        .Warn()
        .Str("step_id", step.id)
        .Msg("Task context not found or already cancelled, continuing with step cancellation");
    warning = std::string(kCancellationWarning);
  }
  // A running step may have started children already (a loop part-way, a sub-workflow whose
  // task has not returned yet).
  if ((was == kStateAwaitingSubworkflow || was == kStateAwaitingLoop || was == kStateRunning) &&
      d_.children) {
    std::vector<std::string> children = ChildRunsOf(ctx, execution, step);
    d_.children->CancelExecutions(ctx, children,
                                  fmt::format("Cancelled: step {} of the parent run was cancelled",
                                              base::Quote(step.step_name)));
  }
  base::Time now = clock_.Now();
  step.state = std::string(kStateCancelled);
  step.error_message = "Step cancelled by user";
  // A step that never started gets the same instant for start and completion, so an ended step has
  // both times.
  if (!step.started_at) step.started_at = now;
  step.completed_at = now;
  if (auto st = d_.steps->UpdateIf(ctx, step, {was}); !st) {
    log::Ctx(ctx)
        .Error()
        .Err(st.error())
        .Str("step_id", step.id)
        .Msg("Failed to update step state to cancelled");
    return base::Fail(base::Wrap("failed to update step state", st.error()));
  }
  // A run paused for this approval goes on, so that the runner ends it.
  if (auto st = ResumeIfNoApprovalPending(ctx, execution); !st) {
    log::Ctx(ctx)
        .Error()
        .Err(st.error())
        .Str("execution_id", execution.id)
        .Msg("Failed to update execution state to running");
    return base::Fail(base::Wrap("failed to update execution state", st.error()));
  }
  log::Ctx(ctx)
      .Info()
      .Str("workflow_id", ref.workflow_id)
      .Str("execution_id", ref.execution_id)
      .Str("step_id", step.id)
      .Str("step_name", step.step_name)
      .Str("previous_state", was)
      .Msg("Step cancelled successfully");
  // Returned only after all writes have succeeded, so this failure value means the step is
  // cancelled; the caller must not treat it as a refusal.
  if (warning) return base::Fail(ToError(CancellationWarningError{*warning}));
  return base::Ok();
}

// Joins the ids in the step's outputs with the unfinished children found in the repository. If the
// outputs hold c1 and c2 and the repository lists c2 and c3, the result is c1, c2, c3. Ids from
// the outputs are not checked for state here. If the listing fails, that is logged and the ids
// from the outputs are still returned.
std::vector<std::string> ExecutionService::ChildRunsOf(const base::Context& ctx,
                                                       const WorkflowExecution& execution,
                                                       const WorkflowExecutionStep& step) {
  std::vector<std::string> out;
  // Trims the id, drops empty ones and keeps the first of any duplicates, so a child named by both
  // sources is cancelled once.
  auto add = [&out](std::string id) {
    id = std::string(base::TrimSpace(id));
    if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  if (step.outputs.is_object()) {
    // The single key must hold a string and the plural key an array; values of other types are
    // ignored, as are array items that are not strings.
    if (auto it = step.outputs.find("subworkflow_execution_id");
        it != step.outputs.end() && it->is_string()) {
      add(it->get<std::string>());
    }
    if (auto it = step.outputs.find("subworkflow_execution_ids");
        it != step.outputs.end() && it->is_array()) {
      for (const Value& v : *it) {
        if (v.is_string()) add(v.get<std::string>());
      }
    }
  }
  // Children the step started that its outputs do not list (a loop that stopped part-way, runs
  // of an earlier attempt), however many.
  if (auto listed = UnfinishedChildIDs(ctx, *d_.executions, execution.id, step.id)) {
    for (auto& id : *listed) add(std::move(id));
  } else {
    log::Ctx(ctx)
        .Error()
        .Err(listed.error())
        .Str("step_id", step.id)
        .Msg("Failed to list the child executions of the step");
  }
  return out;
}

// Finds the children by run and step id, not through the outputs, because ResetToPending has
// already cleared those. Without a starter it does nothing.
void ExecutionService::EndChildrenOfReset(const base::Context& ctx,
                                          const WorkflowExecution& execution,
                                          const WorkflowExecutionStep& step) {
  if (!d_.children) return;
  // The step starts new children when it runs again; nothing would wait for the old ones.
  d_.children->CancelChildrenOf(
      ctx, execution.id, step.id,
      fmt::format("Cancelled: step {} of the parent run was reset to run again",
                  base::Quote(step.step_name)));
}

// Ends a waiting approval step as a success with the decision in its outputs, then sets a paused
// run back to running. The comment is optional, and an empty one adds no key.
base::Status ExecutionService::ApproveStep(const base::Context& ctx, const StepRef& ref,
                                           std::string_view comment) {
  ExecutionLocks::Guard guard = d_.locks->Lock(ref.execution_id);
  auto loaded = Load(ctx, ref, "approve step");
  if (!loaded) return base::Fail(loaded.error());
  WorkflowExecution& execution = loaded->execution;
  WorkflowExecutionStep& step = loaded->step;
  if (step.state != kStateAwaitingApproval) {
    return base::Fail(
        ToError(InvalidStepStateTransitionError{step.id, step.state, std::string(kStateSuccess)}));
  }
  // Tested before the step is written, so a late approval leaves the records of an ended run as
  // they are.
  if (execution.state == kStateCancelled || execution.state == kStateFailed ||
      execution.state == kStateSuccess) {
    return base::Fail(ToError(InvalidExecutionStateTransitionError{execution.id, execution.state,
                                                                   std::string(kStateRunning)}));
  }
  base::Time now = clock_.Now();
  // Outputs that are already an object keep their other keys; null or any other type is replaced,
  // since the keys below need an object.
  if (!step.outputs.is_object()) step.outputs = Value::object();
  // RejectStep writes the same three keys with the opposite meaning, so the two places must be
  // changed together.
  step.outputs["decision"] = "approved";
  step.outputs["approved"] = true;
  step.outputs["rejected"] = false;
  if (!comment.empty()) step.outputs["comment"] = std::string(comment);
  step.outputs["decided_at"] = FormatRFC3339Nano(now);
  step.state = std::string(kStateSuccess);
  step.error_message.clear();
  if (!step.started_at) step.started_at = now;
  step.completed_at = now;
  if (auto st = d_.steps->UpdateIf(ctx, step, {kStateAwaitingApproval}); !st) {
    log::Ctx(ctx)
        .Error()
        .Err(st.error())
        .Str("step_id", step.id)
        .Msg("Failed to update step state to success");
    return base::Fail(base::Wrap("failed to update step state", st.error()));
  }
  // A run in any other state that has not ended needs no write here.
  if (execution.state == kStatePaused) {
    WorkflowExecution resumed = execution;
    resumed.state = std::string(kStateRunning);
    resumed.completed_at.reset();
    resumed.error_message.clear();
    if (auto st = d_.executions->UpdateIf(ctx, resumed, {kStatePaused}); !st) {
      log::Ctx(ctx)
          .Error()
          .Err(st.error())
          .Str("execution_id", execution.id)
          .Msg("Failed to update execution state to running");
      return base::Fail(base::Wrap("failed to update execution state", st.error()));
    }
  }
  log::Ctx(ctx)
      .Info()
      .Str("workflow_id", ref.workflow_id)
      .Str("execution_id", ref.execution_id)
      .Str("step_id", step.id)
      .Str("step_name", step.step_name)
      .Msg("Human approval step approved");
  return base::Ok();
}

// Rejecting ends the whole run, not just the step: the step is cancelled, pending steps are
// skipped, the outputs available so far are gathered and the run is stored as cancelled. One
// timestamp is used for all of these records.
base::Status ExecutionService::RejectStep(const base::Context& ctx, const StepRef& ref,
                                          std::string_view reason) {
  ExecutionLocks::Guard guard = d_.locks->Lock(ref.execution_id);
  auto loaded = Load(ctx, ref, "reject step");
  if (!loaded) return base::Fail(loaded.error());
  WorkflowExecution& execution = loaded->execution;
  WorkflowExecutionStep& step = loaded->step;
  if (step.state != kStateAwaitingApproval) {
    return base::Fail(ToError(
        InvalidStepStateTransitionError{step.id, step.state, std::string(kStateCancelled)}));
  }
  base::Time now = clock_.Now();
  if (!step.outputs.is_object()) step.outputs = Value::object();
  step.outputs["decision"] = "rejected";
  step.outputs["approved"] = false;
  step.outputs["rejected"] = true;
  if (!reason.empty()) step.outputs["reason"] = std::string(reason);
  step.outputs["decided_at"] = FormatRFC3339Nano(now);
  step.state = std::string(kStateCancelled);
  // The reason also becomes the error text of the step and, further down, of the run. It may be
  // empty.
  step.error_message = std::string(reason);
  if (!step.started_at) step.started_at = now;
  step.completed_at = now;
  if (auto st = d_.steps->UpdateIf(ctx, step, {kStateAwaitingApproval}); !st) {
    log::Ctx(ctx)
        .Error()
        .Err(st.error())
        .Str("step_id", step.id)
        .Msg("Failed to update step state to cancelled");
    return base::Fail(base::Wrap("failed to update step state", st.error()));
  }
  // Skipping the remaining steps is best effort: a failure to list or update them is logged as a
  // warning and does not stop the run from being cancelled.
  auto steps = d_.steps->ListByExecution(ctx, execution.id);
  if (!steps) {
    log::Ctx(ctx)
        .Warn()
        .Err(steps.error())
        .Str("execution_id", execution.id)
        .Msg("Failed to load steps to mark pending steps as skipped");
  } else {
    for (auto& s : *steps) {
      // Only steps that have not begun are marked as skipped; steps in any other state keep their
      // records.
      if (s.state != kStatePending) continue;
      s.state = std::string(kStateSkipped);
      s.error_message.clear();
      if (!s.started_at) s.started_at = now;
      s.completed_at = now;
      if (auto st = d_.steps->UpdateIf(ctx, s, {kStatePending}); !st) {
        log::Ctx(ctx)
            .Warn()
            .Err(st.error())
            .Str("step_id", s.id)
            .Msg("Failed to mark pending step as skipped after rejection");
      }
    }
  }
  // Fills the outputs in the local run record, so it must come before the update below, which
  // stores them together with the cancelled state.
  MapAvailableWorkflowOutputs(ctx, d_.steps.get(), d_.output_mapper.get(), &execution,
                              loaded->definition.get());
  // Outputs the record cannot hold would refuse the cancellation itself: they are dropped.
  if (!FitsJsonField(execution.outputs)) execution.outputs = Value();
  execution.state = std::string(kStateCancelled);
  execution.error_message = std::string(reason);
  execution.completed_at = now;
  if (auto st = d_.executions->Update(ctx, execution); !st) {
    log::Ctx(ctx)
        .Error()
        .Err(st.error())
        .Str("execution_id", execution.id)
        .Msg("Failed to update execution state to cancelled");
    return base::Fail(base::Wrap("failed to update execution state", st.error()));
  }
  log::Ctx(ctx)
      .Info()
      .Str("workflow_id", ref.workflow_id)
      .Str("execution_id", ref.execution_id)
      .Str("step_id", step.id)
      .Str("step_name", step.step_name)
      .Msg("Human approval step rejected; execution cancelled");
  return base::Ok();
}

}  // namespace tallowfen::workflow
