/*
 * Moves stored workflow runs forward, at most one step per run and tick. A poll first ends
 * approval waits that lasted too long, then takes the running executions one after another under
 * their locks: it completes a step whose child runs have ended, or else builds the next pending
 * step's task, runs it on a worker thread and settles the run from the step records. Changes reach
 * the stores through UpdateIf with the state they expect, so a change made elsewhere in the
 * meantime is kept. Start must repair what an earlier process left behind before the polling
 * begins. Stop cancels the threads and waits for them within a bounded grace.
 */
#include "workflow/step_runner.h"

#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "log/log.h"
#include "workflow/run_context.h"

namespace tallowfen::workflow {
namespace {

// A finish reason can become the error message of the whole run, so FinishFromStep bounds it to
// this many bytes first.
constexpr size_t kMaxFinishReasonBytes = 1000;

using StepList = std::vector<WorkflowExecutionStep>;

// Gives an empty string alike for outputs that are not an object, a missing key, a value that is
// not a string and a blank string. Callers therefore test only for empty, and an id stored as a
// number counts as missing.
std::string TrimmedOutput(const Value& outputs, const char* key) {
  if (!outputs.is_object()) return {};
  auto it = outputs.find(key);
  if (it == outputs.end() || !it->is_string()) return {};
  return std::string(base::TrimSpace(it->get_ref<const std::string&>()));
}

// The result points into `def` and is good only as long as the definition lives. Null entries in
// the step list are passed over, and with duplicate names the first one wins.
const StepDefinition* FindStepDefinition(const WorkflowDefinition& def, std::string_view name) {
  for (const auto& s : def.steps) {
    if (s && s->name == name) return &*s;
  }
  return nullptr;
}

// Runs the task on a worker and waits for it until the context ends; the execution's lock is
// released meanwhile.
class BoundedTask final : public StepTask {
 public:
  // `guard` is borrowed: it must outlive this object and be held when Run is called, because Run
  // unlocks it and locks it again.
  BoundedTask(std::shared_ptr<StepTask> inner, std::shared_ptr<base::TaskGroup> workers,
              std::shared_ptr<StepThreads> threads, ExecutionLocks::Guard* guard,
              std::chrono::seconds timeout)
      : inner_(std::move(inner)),
        workers_(std::move(workers)),
        threads_(std::move(threads)),
        guard_(guard),
        timeout_(timeout) {}

  std::string ID() const override { return inner_->ID(); }
  std::string Name() const override { return inner_->Name(); }
  std::shared_ptr<WorkflowExecutionStep> StepExecution() const override {
    return inner_->StepExecution();
  }

  // Gives up the execution's lock, hands the inner task to a worker and waits until there is a
  // result or `ctx` ends, then takes the lock back before returning on each path. Step control can
  // thus reach the run while a long step works. What the caller read under the lock before this
  // call may be out of date afterwards.
  base::Result<StepTaskResult> Run(const base::Context& ctx) override {
    // Shared by pointer between this call and the worker, since the worker may still write its
    // result after this call gave up and its stack is gone.
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<base::Result<StepTaskResult>> result;
      bool interrupted = false;  // the task's own context had ended when it returned
    };
    auto shared = std::make_shared<Shared>();
    // Local copies of the pointers let the worker's lambda capture them instead of `this`: on a
    // timeout this object is destroyed while the task may still be running.
    std::shared_ptr<StepTask> inner = inner_;
    std::shared_ptr<StepThreads> threads = threads_;
    guard_->Unlock();
    bool started = workers_->GoWith(
        ctx, "workflow step " + inner->Name(), [inner, shared, threads](const base::Context& c) {
          const std::string id = inner->ID();
          {
            std::lock_guard<std::mutex> g(threads->mu);
            // Listed by step id for as long as the task runs, so that Stop can name the steps that
            // did not end in time.
            threads->running[id] = inner->Name();
          }
          // A placeholder, as the result type needs a value before the try block; the task's own
          // result or the text of its exception replaces it.
          base::Result<StepTaskResult> r = base::Fail("step task ended without a result");
          try {
            r = inner->Run(c);
          } catch (const std::exception& e) {
            r = base::Fail(fmt::format("step task failed: {}", e.what()));
          }
          {
            // Taken off the list before the result is published, so a step whose caller has its
            // result is no longer reported as running.
            std::lock_guard<std::mutex> g(threads->mu);
            threads->running.erase(id);
          }
          std::lock_guard<std::mutex> g(shared->mu);
          shared->result = std::move(r);
          shared->interrupted = c.Done();
          shared->cv.notify_all();
        });
    std::optional<base::Result<StepTaskResult>> outcome;
    bool interrupted = false;
    if (started) {
      std::unique_lock<std::mutex> lock(shared->mu);
      // Returns once a result is there or when `ctx` ends, whichever comes first, so the result
      // has to be tested again afterwards.
      ctx.Wait(lock, shared->cv, [&] { return shared->result.has_value(); });
      if (shared->result) outcome = std::move(*shared->result);
      interrupted = shared->interrupted;
    }
    // A task that returned because a cancellation reached it (a stop, a cancel request) is
    // judged by that cancellation, which may still be on its way to this context.
    if (interrupted && !ctx.Done()) (void)ctx.SleepFor(std::chrono::seconds(1));
    // Locked again only after the waits above, because the caller goes on to write step and run
    // records and relies on holding the lock.
    guard_->Lock();
    if (!started) return base::Fail("workflow step runner is stopping");
    // A result that arrived wins even if the context has ended since. Only a task without a result
    // is reported as timed out or cancelled below.
    if (outcome) return std::move(*outcome);
    std::optional<base::Error> ended = ctx.Err();
    // A passed deadline is told apart from a cancellation: it gets a message with the allowed
    // seconds and still wraps the context's error, so callers can test for it. A cancellation is
    // passed on as it is.
    if (ended && base::Is(*ended, base::ErrDeadlineExceeded())) {
      log::Ctx(ctx)
          .Warn()
          .Str("step_id", inner->ID())
          .Msg("step task did not return by its timeout; its thread is left to end on its own");
      return base::Fail(
          base::Wrap(fmt::format("step timed out after {} seconds", timeout_.count()), *ended));
    }
    return base::Fail(ended.value_or(base::ErrCanceled()));
  }

 private:
  std::shared_ptr<StepTask> inner_;
  std::shared_ptr<base::TaskGroup> workers_;
  std::shared_ptr<StepThreads> threads_;
  ExecutionLocks::Guard* guard_;
  // Used only for the error text; the deadline itself comes from the context given to Run.
  std::chrono::seconds timeout_;
};

// The work of one execution in one tick, under its lock.
class Tick {
 public:
  Tick(const StepRunnerDeps& deps, const base::Clock& clock, const base::Context& ctx,
       WorkflowExecution execution, std::shared_ptr<const WorkflowDefinition> def)
      : d_(deps), clock_(clock), ctx_(ctx), exec_(std::move(execution)), def_(std::move(def)) {}

  // Does nothing for a run that is paused already. The local copy takes the new state only after
  // the store has accepted it, so a refused update leaves `exec_` as it was.
  void Pause() {
    if (exec_.state == kStatePaused) return;
    WorkflowExecution paused = exec_;
    paused.state = std::string(kStatePaused);
    if (auto st = d_.executions->UpdateIf(ctx_, paused, {kStateRunning}); !st) {
      log::Ctx(ctx_).Error().Err(st.error()).Msg("failed to update execution state to paused");
      return;
    }
    exec_ = std::move(paused);
  }

  // Ends the step with `state`, a start time when it had none and the completion time now.
  base::Status EndStep(WorkflowExecutionStep& s, std::string_view state, std::string message,
                       std::string_view expected) {
    base::Time now = clock_.Now();
    // Works on a copy, so that `s` changes only when the store took the update. On failure the
    // caller still holds the old state and can try again with other contents, as ProcessExecution
    // does when a record is refused.
    WorkflowExecutionStep next = s;
    next.state = std::string(state);
    next.error_message = std::move(message);
    if (!next.started_at) next.started_at = now;
    next.completed_at = now;
    auto st = d_.steps->UpdateIf(ctx_, next, {expected});
    if (st) s = std::move(next);
    return st;
  }

  // Decides from freshly read steps whether the run is over. One failed or cancelled step ends it
  // at once, even with others pending; without one, it ends only when every step is a success or
  // skipped. With steps success, failed and pending the run ends as failed, while success, skipped
  // and pending leaves it running. It can be called after any step change, since it returns
  // without a write when nothing is decided.
  void Finalize() {
    auto steps = d_.steps->ListByExecution(ctx_, exec_.id);
    if (!steps) {
      log::Ctx(ctx_).Error().Err(steps.error()).Msg("failed to refresh steps for finalization");
      return;
    }
    bool all_done = true;
    const WorkflowExecutionStep* failed = nullptr;
    const WorkflowExecutionStep* cancelled = nullptr;
    for (const auto& s : *steps) {
      if (s.state == kStateSuccess || s.state == kStateSkipped) continue;
      if (s.state == kStateFailed) {
        failed = &s;
      } else if (s.state == kStateCancelled) {
        cancelled = &s;
      } else {
        // Pending, running and waiting steps all land here and keep the run open, unless a failed
        // or cancelled step settles it.
        all_done = false;
      }
    }
    if (!failed && !cancelled && !all_done) return;
    WorkflowExecution done = exec_;
    // A failure outranks a cancellation when both occur. With several steps of the same kind the
    // last one in the list is named as the cause.
    done.state = std::string(failed ? kStateFailed : cancelled ? kStateCancelled : kStateSuccess);
    // A run that ends with a failed or cancelled step says which one and why.
    if (const WorkflowExecutionStep* cause = failed ? failed : cancelled;
        cause != nullptr && done.error_message.empty()) {
      // A step 'build' that failed with "disk full" gives "step 'build' failed: disk full". A
      // message the run already carries is not replaced.
      std::string message = fmt::format("step '{}' {}", cause->step_name, cause->state);
      if (!cause->error_message.empty()) message += ": " + cause->error_message;
      done.error_message = FitText(message);
    }
    if (done.state == kStateSuccess && d_.output_mapper) {
      // Outputs are mapped only for a run that succeeded. A mapping error is logged and does not
      // change the run's state.
      if (auto st = d_.output_mapper->MapOutputs(&done, def_.get(), *steps); !st) {
        log::Ctx(ctx_).Error().Err(st.error()).Msg("failed to map workflow outputs");
      }
    }
    // Comes after the mapping, whose result it measures, and before the update, as it may turn a
    // success into a failure.
    FailIfOutputsDoNotFit(done);
    done.completed_at = clock_.Now();
    // Expecting the running state keeps a run that was paused or ended elsewhere from being
    // overwritten; the local copy then stays unchanged too.
    if (auto st = d_.executions->UpdateIf(ctx_, done, {kStateRunning}); !st) {
      log::Ctx(ctx_)
          .Error()
          .Err(st.error())
          .Str("execution_id", exec_.id)
          .Msg("failed to update execution state");
      return;
    }
    exec_ = std::move(done);
  }

  // Workflow outputs the record cannot hold would keep the run from ever being stored as ended
  // (and holding its place among the unfinished runs): it ends "failed" without them.
  static void FailIfOutputsDoNotFit(WorkflowExecution& done) {
    if (FitsJsonField(done.outputs)) return;
    std::string reason = fmt::format(
        "the workflow outputs are larger than {} bytes and were not kept; map less data into "
        "the workflow outputs",
        kMaxRecordJsonBytes);
    // The size problem is put first and the earlier failure is appended, so that FitText, which
    // bounds the joined text, is given both reasons.
    if (done.state == kStateFailed && !done.error_message.empty()) {
      reason = FitText(reason + "; " + done.error_message);
    }
    done.outputs = Value();
    done.state = std::string(kStateFailed);
    done.error_message = std::move(reason);
  }

  // The same for a step whose outputs gather those of its child runs: it fails, keeping only
  // the `kept` keys (which name the children).
  static void FailIfStepOutputsDoNotFit(WorkflowExecutionStep& next,
                                        std::initializer_list<std::string_view> kept) {
    // Outputs that fit leave the step as its children decided it. Otherwise the outputs are
    // rebuilt from the `kept` keys, those absent being left out, and the step fails whatever its
    // `on_error` says, since this runs after that choice.
    if (FitsJsonField(next.outputs)) return;
    Value outputs = Value::object();
    for (std::string_view key : kept) {
      if (auto it = next.outputs.find(std::string(key)); it != next.outputs.end()) {
        outputs[std::string(key)] = *it;
      }
    }
    next.outputs = std::move(outputs);
    next.state = std::string(kStateFailed);
    next.error_message = ShortReason(fmt::format(
        "the outputs of step '{}' gathered from its child runs are larger than {} bytes and were "
        "not kept; have the child runs return less data",
        next.step_name, kMaxStepOutputBytes));
  }

  // The first step in the step order (or the list) in `state`.
  WorkflowExecutionStep* FindWaiting(StepList& steps, std::string_view state) {
    // With a step order given, only steps named in it are found; a waiting step outside the order
    // is not picked up from the list instead.
    if (!exec_.step_execution_order.empty()) {
      for (const auto& name : exec_.step_execution_order) {
        for (auto& s : steps) {
          if (s.step_name != name) continue;
          if (s.state == state) return &s;
          break;
        }
      }
      return nullptr;
    }
    for (auto& s : steps) {
      if (s.state == state) return &s;
    }
    return nullptr;
  }

  // The step's state once its child (or children) ended, by the step's `on_error`.
  std::string StateOnChildFailure(const std::string& step_name) {
    // "skip" gives skipped and "default_value" gives success, so in both cases the run can go on.
    // Another value, an empty one or a missing definition fails the step, and Finalize then ends
    // the run.
    const StepDefinition* sd = def_ ? FindStepDefinition(*def_, step_name) : nullptr;
    std::string on_error = sd != nullptr ? sd->on_error : "";
    if (on_error == "skip") return std::string(kStateSkipped);
    if (on_error == "default_value") return std::string(kStateSuccess);
    return std::string(kStateFailed);
  }

  // True when a step waits for a child run (whether or not it could be completed).
  bool CompleteSubworkflowStep(StepList& steps) {
    // Handles one waiting step per call. False means that no step waits and the tick may look for
    // a pending one. True ends the tick, also when the child is still running or could not be
    // loaded, so nothing after the waiting step starts early.
    WorkflowExecutionStep* s = FindWaiting(steps, kStateAwaitingSubworkflow);
    if (s == nullptr) return false;
    base::Context ctx = WithStepID(ctx_, s->id, s->step_name);
    std::string child_id = TrimmedOutput(s->outputs, "subworkflow_execution_id");
    if (child_id.empty()) {
      log::Ctx(ctx)
          .Error()
          .Str("step_id", s->id)
          .Msg("subworkflow step missing subworkflow_execution_id output");
      if (auto st = EndStep(*s, kStateFailed, "missing subworkflow execution id",
                            kStateAwaitingSubworkflow);
          !st) {
        log::Ctx(ctx)
            .Error()
            .Err(st.error())
            .Msg("failed to update subworkflow step after missing subworkflow execution id");
      }
      Finalize();
      return true;
    }
    auto child = d_.executions->GetByID(ctx, child_id);
    if (!child) {
      log::Ctx(ctx)
          .Error()
          .Err(child.error())
          .Str("subworkflow_execution_id", child_id)
          .Msg("failed to load subworkflow execution for subworkflow step");
      // The step stays waiting, and a later tick loads the child again. A failed read does not
      // count as a failed child.
      return true;
    }
    if (!IsEndedExecutionState(child->state)) return true;
    const StepDefinition* sd = def_ ? FindStepDefinition(*def_, s->step_name) : nullptr;
    WorkflowExecutionStep next = *s;
    // The child's outputs are mapped whatever its end state was, so a step that fails or is
    // skipped also carries what its child left.
    next.outputs = MapSubworkflowStepOutputs(*child, sd);
    if (child->state == kStateSuccess) {
      next.state = std::string(kStateSuccess);
      next.error_message.clear();
    } else if (child->state == kStateSkipped) {
      next.state = std::string(kStateSkipped);
      next.error_message = child->error_message;
    } else {
      next.state = StateOnChildFailure(s->step_name);
      next.error_message = child->error_message;
    }
    FailIfStepOutputsDoNotFit(
        next, {"subworkflow_execution_id", "subworkflow_workflow_id", "subworkflow_state"});
    base::Time now = clock_.Now();
    if (!next.started_at) next.started_at = now;
    next.completed_at = now;
    // Expects the waiting state, so a step that was cancelled or rerun meanwhile keeps its new
    // state. Finalize is then left to a later tick.
    if (auto st = d_.steps->UpdateIf(ctx, next, {kStateAwaitingSubworkflow}); !st) {
      log::Ctx(ctx)
          .Error()
          .Err(st.error())
          .Msg("failed to update subworkflow step after child completion");
      return true;
    }
    *s = std::move(next);
    Finalize();
    return true;
  }

  // The counterpart of CompleteSubworkflowStep for a step with many children: nothing is written
  // until all of them have ended, and then results, state and message are set in one update. The
  // return value has the same meaning.
  bool CompleteLoopStep(StepList& steps) {
    WorkflowExecutionStep* s = FindWaiting(steps, kStateAwaitingLoop);
    if (s == nullptr) return false;
    base::Context ctx = WithStepID(ctx_, s->id, s->step_name);
    std::vector<std::string> ids;
    Value stored_ids;
    if (s->outputs.is_object()) {
      if (auto it = s->outputs.find("subworkflow_execution_ids");
          it != s->outputs.end() && it->is_array()) {
        // The stored list is kept as it was and written back below, because the outputs are
        // rebuilt from nothing and the ids are what links the step to its children.
        stored_ids = *it;
        for (const Value& v : *it) {
          if (v.is_string()) ids.push_back(v.get<std::string>());
        }
      }
    }
    if (ids.empty()) {
      log::Ctx(ctx)
          .Error()
          .Str("step_id", s->id)
          .Msg("loop step missing subworkflow_execution_ids output");
      if (auto st =
              EndStep(*s, kStateFailed, "missing subworkflow execution ids", kStateAwaitingLoop);
          !st) {
        log::Ctx(ctx)
            .Error()
            .Err(st.error())
            .Msg(
                "failed to update loop step after missing "
                "child ids");
      }
      Finalize();
      return true;
    }
    std::vector<WorkflowExecution> children;
    for (const auto& raw : ids) {
      std::string id(base::TrimSpace(raw));
      if (id.empty()) return true;
      auto child = d_.executions->GetByID(ctx, id);
      if (!child) {
        log::Ctx(ctx)
            .Error()
            .Err(child.error())
            .Str("subworkflow_execution_id", id)
            .Msg("failed to load subworkflow execution for loop step");
        return true;
      }
      // The first child still at work ends the check. The children loaded so far are dropped and
      // read again at the next tick.
      if (!IsEndedExecutionState(child->state)) return true;
      children.push_back(std::move(*child));
    }
    std::string target = TrimmedOutput(s->outputs, "subworkflow_workflow_id");
    std::shared_ptr<const WorkflowDefinition> child_def;
    if (!target.empty()) {
      // The definition only helps to map the results, so a failure to load it is logged and the
      // mapping goes on with a null definition instead of holding the step back.
      auto loaded = d_.definition_loader->LoadDefinition(ctx, target);
      if (!loaded) {
        log::Ctx(ctx)
            .Error()
            .Err(loaded.error())
            .Str("subworkflow_workflow_id", target)
            .Msg("failed to load target subworkflow definition for loop step");
      } else {
        child_def = *loaded;
      }
    }
    auto [results, executions] = MapLoopStepResults(children, child_def.get(), target);
    WorkflowExecutionStep next = *s;
    next.outputs = Value{{"items_count", ids.size()},
                         {"subworkflow_execution_ids", stored_ids},
                         {"results", results},
                         {"subworkflow_executions", executions}};
    if (!target.empty()) next.outputs["subworkflow_workflow_id"] = target;
    std::vector<std::string> parts;
    // The index is the child's position in the stored id list. Of three children where only the
    // last failed, with "no data", the message is "index 2: no data"; a blank message is replaced
    // by the child's state. Skipped children do not count as failures.
    for (size_t i = 0; i < children.size(); ++i) {
      const auto& c = children[i];
      if (c.state != kStateFailed && c.state != kStateCancelled) continue;
      std::string message(base::TrimSpace(c.error_message));
      parts.push_back(fmt::format("index {}: {}", i, message.empty() ? c.state : message));
    }
    if (parts.empty()) {
      next.state = std::string(kStateSuccess);
      next.error_message.clear();
    } else {
      next.error_message = FitText(base::Join(parts, "; "));
      // A single failed or cancelled child is enough to apply the step's `on_error`. The joined
      // message is kept even when that makes the step skipped or a success.
      next.state = StateOnChildFailure(s->step_name);
    }
    // `results` is not among the kept keys, so it is dropped when the outputs are too large, while
    // the ids and the child summaries stay.
    FailIfStepOutputsDoNotFit(next, {"items_count", "subworkflow_execution_ids",
                                     "subworkflow_executions", "subworkflow_workflow_id"});
    base::Time now = clock_.Now();
    if (!next.started_at) next.started_at = now;
    next.completed_at = now;
    if (auto st = d_.steps->UpdateIf(ctx, next, {kStateAwaitingLoop}); !st) {
      log::Ctx(ctx)
          .Error()
          .Err(st.error())
          .Msg("failed to update loop step after children completed");
      return true;
    }
    *s = std::move(next);
    Finalize();
    return true;
  }

  // Steps that are no longer pending are left alone, so the sweeps may pass over finished steps or
  // meet one twice. A failed update is logged with the caller's text and the sweep goes on.
  void SkipPending(WorkflowExecutionStep& s, const char* failure) {
    if (s.state != kStatePending) return;
    if (auto st = EndStep(s, kStateSkipped, "", kStatePending); !st) {
      log::Ctx(ctx_)
          .Error()
          .Err(st.error())
          .Str("execution_id", exec_.id)
          .Str("step_id", s.id)
          .Str("step_name", s.step_name)
          .Msg(failure);
    }
  }

  // Skips in two sweeps: first the pending targets of the other choices, then the pending steps
  // between the condition and the chosen step. With the order check, a, b, c and choices a and c,
  // choosing c skips a as a target and b as jumped over. `by_name` points into the step list, so
  // that list must not be resized while this runs.
  void SkipBranches(StepList& steps, std::map<std::string, WorkflowExecutionStep*>& by_name,
                    const StepDefinition& condition, const std::string& chosen,
                    const std::string& current) {
    std::vector<std::string> targets;
    std::set<std::string> seen;
    if (auto it = condition.config.find("choices");
        it != condition.config.end() && it->is_array()) {
      for (const Value& c : *it) {
        if (!c.is_object()) continue;
        auto n = c.find("next_step");
        if (n == c.end() || !n->is_string()) continue;
        std::string name(base::TrimSpace(n->get_ref<const std::string&>()));
        // Several choices may lead to the same step; the set keeps each target once, in the order
        // of the choices.
        if (!name.empty() && seen.insert(name).second) targets.push_back(name);
      }
    }
    for (const auto& t : targets) {
      if (t == chosen) continue;
      auto s = by_name.find(t);
      if (s != by_name.end()) {
        SkipPending(*s->second, "failed to mark non-chosen condition branch step as skipped");
      }
    }
    // The pending steps jumped over.
    const auto& order = exec_.step_execution_order;
    if (current.empty() || chosen.empty() || current == chosen || order.empty()) return;
    // The last position counts when a name occurs more than once: in x, y, x the position of x is
    // 2.
    auto last_of = [&](const std::string& name) -> std::optional<size_t> {
      std::optional<size_t> pos;
      for (size_t i = 0; i < order.size(); ++i) {
        if (order[i] == name) pos = i;
      }
      return pos;
    };
    auto from = last_of(current);
    auto to = last_of(chosen);
    // A name missing from the order or a jump backwards has nothing in between to skip. From 0 to
    // 3 the loop below visits 1 and 2, leaving out both ends.
    if (!from || !to || *to <= *from) return;
    for (size_t i = *from + 1; i < *to; ++i) {
      auto s = by_name.find(order[i]);
      if (s != by_name.end()) {
        SkipPending(*s->second, "failed to skip intermediate step for condition jump");
      }
    }
    (void)steps;
  }

  // Ends the run because a condition step chose "finish": pending steps are skipped, the available
  // outputs are mapped and the run is stored in the state asked for. It sets the state itself
  // instead of going through Finalize, which derives it from the steps and could not give a failed
  // run out of successful ones.
  void FinishFromStep(StepList& steps, const Value& outputs) {
    std::string state = TrimmedOutput(outputs, "finish_state");
    if (state.empty()) state = std::string(kStateSuccess);
    std::string reason(base::ValidPrefix(TrimmedOutput(outputs, "reason"), kMaxFinishReasonBytes));
    for (auto& s : steps) {
      SkipPending(s, "failed to mark pending step as skipped after finish");
    }
    WorkflowExecution done = exec_;
    // Asked for whatever state the finish has, unlike Finalize, which maps outputs only for a
    // success.
    MapAvailableWorkflowOutputs(ctx_, d_.steps.get(), d_.output_mapper.get(), &done, def_.get());
    if (state == kStateFailed) {
      done.state = std::string(kStateFailed);
      done.error_message = reason;
    } else if (state == kStateCancelled) {
      done.state = std::string(kStateCancelled);
      done.error_message = reason;
    } else {
      // An empty or unknown `finish_state` counts as a success, and the reason is then not stored.
      done.state = std::string(kStateSuccess);
    }
    FailIfOutputsDoNotFit(done);
    done.completed_at = clock_.Now();
    if (auto st = d_.executions->UpdateIf(ctx_, done, {kStateRunning}); !st) {
      log::Ctx(ctx_)
          .Error()
          .Err(st.error())
          .Str("execution_id", exec_.id)
          .Msg("failed to update execution state after finish");
      return;
    }
    exec_ = std::move(done);
  }

  const WorkflowExecution& execution() const { return exec_; }

 private:
  // Held by reference, as is the clock: a Tick is made for one pass over one execution and must
  // not outlive the runner.
  const StepRunnerDeps& d_;
  const base::Clock& clock_;
  base::Context ctx_;
  WorkflowExecution exec_;
  std::shared_ptr<const WorkflowDefinition> def_;
};

// "1 second", "30 minutes", "2 hours": the largest whole unit.
std::string WaitLength(base::Duration d) {
  // Only exact multiples move up a unit: 7200 seconds give "2 hours", 5400 give "90 minutes" and
  // 90 give "90 seconds". Fractions of a second are cut off, and zero is kept in seconds by the
  // checks below.
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  auto unit = [](int64_t n, std::string_view name) {
    return fmt::format("{} {}{}", n, name, n == 1 ? "" : "s");
  };
  if (seconds > 0 && seconds % 3600 == 0) return unit(seconds / 3600, "hour");
  if (seconds > 0 && seconds % 60 == 0) return unit(seconds / 60, "minute");
  return unit(seconds, "second");
}

// Waits until the group has no task or the context ends; false when tasks remain.
bool WaitGroup(base::TaskGroup& group, const base::Context& ctx) {
  while (group.Running() > 0) {
    // A false return means the context has ended. The group is counted once more, since its last
    // task may have ended during that sleep.
    if (!ctx.SleepFor(std::chrono::milliseconds(5))) return group.Running() == 0;
  }
  return true;
}

// Worker groups whose tasks ignored their cancellation: never joined, so that such a task
// cannot hold up the end of the process. Reachable for the process's lifetime on purpose.
void KeepUnjoined(std::shared_ptr<base::TaskGroup> group) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<base::TaskGroup>>();
  std::lock_guard<std::mutex> g(mu);
  kept->push_back(std::move(group));
}

}  // namespace

std::string ApprovalExpiredReason(base::Duration timeout) {
  return fmt::format(
      "approval expired: no one approved or rejected this step within {}, so the run was "
      "stopped; rerun the step to ask for approval again",
      WaitLength(timeout));
}

WorkflowStepRunner::WorkflowStepRunner(StepRunnerDeps deps, base::Duration polling_interval)
    : deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? *deps_.clock : base::Clock::Real()),
      interval_(polling_interval),
      // Creation times are stored to the millisecond: a run created in the same millisecond as
      // this runner counts as this process's.
      made_at_(std::chrono::floor<std::chrono::milliseconds>(clock_.Now())) {
  // Locks given in the deps are shared with whoever else changes runs. A runner that was given
  // none makes its own, which then serialise only its own work.
  if (!deps_.locks) deps_.locks = std::make_shared<ExecutionLocks>();
  if (deps_.shutdown_grace <= base::Duration::zero()) deps_.shutdown_grace = kDefaultShutdownGrace;
}

// Stops the runner, then gathers the groups an earlier stop could not join and a worker group that
// PollOnce made without Start. Each group is cancelled and waited for; an empty one is closed, one
// still busy is handed to KeepUnjoined.
WorkflowStepRunner::~WorkflowStepRunner() {
  (void)Stop(base::Context::Background());  // cannot fail; it logs steps left running
  std::vector<std::shared_ptr<base::TaskGroup>> groups;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The groups are moved out under the lock and waited for without it, as a task that is just
    // ending may need the same mutex.
    groups = std::move(stopped_);
    if (workers_) groups.push_back(std::move(workers_));
  }
  for (auto& group : groups) {
    if (group->Running() != 0) {
      // Cancelled tasks get the shut-down grace to end, as a stop gives them; only those that
      // ignore it are left to end on their own.
      group->Cancel();
      auto [wait_ctx, cancel_wait] =
          base::WithTimeout(base::Context::Background(), deps_.shutdown_grace);
      (void)WaitGroup(*group, wait_ctx);
      cancel_wait();
    }
    if (group->Running() == 0) {
      group->Close();
    } else {
      KeepUnjoined(std::move(group));
    }
  }
}

bool WorkflowStepRunner::IsRunning() const {
  std::lock_guard<std::mutex> g(mu_);
  return running_;
}

// Makes the group on first use, so PollOnce also works on a runner that was not started. The
// shared pointer keeps the group alive for a BoundedTask even when Stop takes it out of the
// runner.
std::shared_ptr<base::TaskGroup> WorkflowStepRunner::Workers() {
  std::lock_guard<std::mutex> g(mu_);
  if (!workers_) workers_ = std::make_shared<base::TaskGroup>(ctx_);
  return workers_;
}

base::Status WorkflowStepRunner::Start(const base::Context& ctx) {
  std::lock_guard<std::mutex> g(mu_);
  if (running_) return base::Fail("workflow step runner already running");
  auto [run_ctx, cancel] = base::WithCancel(base::Context::Background());
  // The given context only starts the service; its end does not stop the runner.
  (void)ctx;
  // Set under `mu_`, where Workers and PollOnce read it. The group made below takes this context,
  // so the cancel in Stop reaches its tasks.
  ctx_ = run_ctx;
  cancel_ = cancel;
  running_ = true;
  // A group that PollOnce made before this start belongs to the old context. It is set aside for
  // the destructor to wait for.
  if (workers_) stopped_.push_back(std::move(workers_));
  workers_ = std::make_shared<base::TaskGroup>(ctx_);
  // Both repairs must be done before the poller starts: a poll running beside them could set steps
  // running that the recovery would take for left-overs and reset.
  FailUnpreparedRuns(ctx_);
  RecoverRunningSteps(ctx_);
  poller_ = std::make_unique<base::TaskGroup>(ctx_);
  poller_->Go("workflow step runner", [this](const base::Context& c) { Loop(c); });
  log::Info().Msg("workflow step runner started");
  return base::Ok();
}

// Cancels, takes both groups out under the lock and waits without it. Stopping twice, or before a
// start, does nothing and is no error. Tasks that outlast the grace are logged by step, and their
// groups are kept for the destructor, which waits for them again.
base::Status WorkflowStepRunner::Stop(const base::Context& ctx) {
  std::unique_ptr<base::TaskGroup> poller;
  std::shared_ptr<base::TaskGroup> workers;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_) return base::Ok();
    cancel_();
    running_ = false;
    poller = std::move(poller_);
    workers = std::move(workers_);
  }
  // Bounded even when the caller's context is not: a task that ignores its cancellation must not
  // hold up shut-down.
  auto [wait_ctx, cancel_wait] = base::WithTimeout(ctx, deps_.shutdown_grace);
  bool joined = true;
  // The wait stands before `&& joined`, so the workers get their wait even when the poller did not
  // end. Both share one deadline, not one grace each.
  if (poller) joined = WaitGroup(*poller, wait_ctx) && joined;
  if (workers) joined = WaitGroup(*workers, wait_ctx) && joined;
  cancel_wait();
  if (joined) {
    if (poller) poller->Close();
    if (workers) workers->Close();
  } else {
    {
      std::lock_guard<std::mutex> g(step_threads_->mu);
      for (const auto& [id, name] : step_threads_->running) {
        log::Error()
            .Str("step_id", id)
            .Str("step_name", name)
            .Msg("workflow step runner: step task still running at shut-down; going on without it");
      }
    }
    log::Error().Msg("workflow step runner: steps still running after the stop budget");
    std::lock_guard<std::mutex> g(mu_);
    if (workers) stopped_.push_back(std::move(workers));
    if (poller) stopped_.push_back(std::shared_ptr<base::TaskGroup>(std::move(poller)));
  }
  log::Info().Msg("workflow step runner stopped");
  return base::Ok();
}

void WorkflowStepRunner::Loop(const base::Context& ctx) {
  base::Ticker ticker(clock_, interval_);
  while (ticker.Next(ctx)) {
    // Keeps a tick and a PollOnce from another thread from running at the same time.
    std::lock_guard<std::mutex> g(poll_mu_);
    Poll(ctx);
  }
}

void WorkflowStepRunner::PollOnce() {
  base::Context ctx;
  {
    // Copied under `mu_` and released before the poll, because running a step calls Workers, which
    // locks the same mutex.
    std::lock_guard<std::mutex> g(mu_);
    ctx = ctx_;
  }
  std::lock_guard<std::mutex> g(poll_mu_);
  Poll(ctx);
}

// One pass over the running executions, taken in turn: the next begins when the step of the
// previous one has returned or timed out. Exceptions are caught per execution, so one that throws
// does not keep the others from their turn.
void WorkflowStepRunner::Poll(const base::Context& ctx) {
  try {
    ExpireApprovalWaits(ctx);
  } catch (const std::exception& ex) {
    log::Error().Str("error", ex.what()).Msg("expiring approval waits failed");
  }
  auto running = deps_.executions->ListByState(ctx, kStateRunning);
  if (!running) {
    log::Error().Err(running.error()).Msg("failed to list running workflow executions");
    return;
  }
  for (const auto& e : *running) {
    if (ctx.Done()) return;
    try {
      ProcessExecution(ctx, e.id);
    } catch (const std::exception& ex) {
      log::Error()
          .Str("execution_id", e.id)
          .Str("error", ex.what())
          .Msg("workflow execution processing failed");
    }
  }
}

// One tick for one run, under its lock. A step waiting for approval pauses the run, one waiting
// for children is completed if they have ended, and otherwise the next pending step is run. After
// a step the tick ends with Finalize, unless the runner is stopping, the run paused or a condition
// finished it.
void WorkflowStepRunner::ProcessExecution(const base::Context& run_ctx,
                                          const std::string& execution_id) {
  base::Context ctx = WithExecutionID(run_ctx, execution_id);
  ExecutionLocks::Guard guard = deps_.locks->Lock(execution_id);
  // Read again under the lock: step control may have changed it since the listing.
  auto execution = deps_.executions->GetByID(ctx, execution_id);
  if (!execution) {
    log::Ctx(ctx).Error().Err(execution.error()).Msg("failed to load workflow execution");
    return;
  }
  if (execution->state != kStateRunning) return;
  auto def = deps_.definition_loader->LoadDefinition(ctx, execution->workflow_id);
  if (!def) {
    log::Ctx(ctx)
        .Error()
        .Err(def.error())
        .Str("workflow_id", execution->workflow_id)
        .Msg("failed to load workflow definition");
    // A definition that was deleted, or that no longer passes the checks, will not load at the
    // next tick either: the run ends with the reason instead of being tried again for ever.
    // Anything else (the store being busy or closed) is tried again.
    if (base::As<WorkflowValidationError>(def.error()) != nullptr ||
        base::Is(def.error(), base::ErrNotFound())) {
      WorkflowExecution failed = *execution;
      failed.state = std::string(kStateFailed);
      failed.error_message =
          ShortReason("the workflow definition can no longer be used: " + def.error().Text());
      failed.completed_at = clock_.Now();
      if (auto st = deps_.executions->UpdateIf(ctx, failed, {kStateRunning}); !st) {
        log::Ctx(ctx).Error().Err(st.error()).Msg("failed to update execution state");
      }
    }
    return;
  }
  ctx = WithCallerInfo(ctx, BuildCallerInfo(def->get(), *execution));
  auto steps = deps_.steps->ListByExecution(ctx, execution_id);
  if (!steps) {
    log::Ctx(ctx).Error().Err(steps.error()).Msg("failed to load steps for execution");
    return;
  }
  Tick tick(deps_, clock_, ctx, *execution, *def);
  // Checked before anything else is started, so that no step runs past an open approval. The run
  // leaves the running state and is not listed again until something resumes it.
  for (const auto& s : *steps) {
    if (s.state == kStateAwaitingApproval) {
      tick.Pause();
      return;
    }
  }
  if (tick.CompleteSubworkflowStep(*steps)) return;
  if (tick.CompleteLoopStep(*steps)) return;

  std::map<std::string, WorkflowExecutionStep*> by_name;
  for (auto& s : *steps) by_name[s.step_name] = &s;  // newest first: the oldest wins

  WorkflowExecutionStep* next = nullptr;
  if (!execution->step_execution_order.empty()) {
    // Walks the order up to the first step that is not completed. If that one is pending it is
    // run; if it is in another state, or has no record, nothing starts. With a completed and b and
    // c pending, b is chosen and c waits for a later tick.
    for (const auto& name : execution->step_execution_order) {
      auto it = by_name.find(name);
      if (it == by_name.end()) break;
      WorkflowExecutionStep* s = it->second;
      if (s->state == kStatePending) {
        next = s;
        break;
      }
      if (!s->completed_at) break;
    }
  } else {
    // Without a step order the first pending record in the list is taken, whatever state the
    // others are in.
    for (auto& s : *steps) {
      if (s.state == kStatePending) {
        next = &s;
        break;
      }
    }
  }
  // Nothing to start means that the run is either over or blocked by an unfinished step; Finalize
  // tells the two apart.
  if (next == nullptr) {
    tick.Finalize();
    return;
  }

  base::Context step_ctx = WithStepID(ctx, next->id, next->step_name);
  const StepDefinition* sd = FindStepDefinition(**def, next->step_name);
  if (sd == nullptr) {
    log::Ctx(step_ctx).Error().Msg("missing definition for workflow step");
    if (auto st =
            tick.EndStep(*next, kStateFailed,
                         fmt::format("missing definition for workflow step '{}'", next->step_name),
                         kStatePending);
        !st) {
      log::Ctx(step_ctx).Error().Err(st.error()).Msg("failed to update step state to failed");
    }
    tick.Finalize();
    return;
  }
  // The task works on its own copy of the record, so the entry in `steps` still holds the old
  // state until it is copied back below.
  auto step = std::make_shared<WorkflowExecutionStep>(*next);
  auto task = deps_.factory->Create(step_ctx, std::make_shared<const WorkflowExecution>(*execution),
                                    step, *sd, *def);
  if (!task) {
    log::Ctx(step_ctx).Error().Err(task.error()).Msg("failed to create step task");
    std::string cause = task.error().Text();
    std::string reason = ShortReason(cause);
    WorkflowExecutionStep current = *step;
    // The state in the task's record is the expected one. A conflict means the stored step was
    // changed elsewhere and that change stands; other errors lead to a second try with less data.
    if (auto st = tick.EndStep(current, kStateFailed, reason, current.state);
        !st && IsStateConflict(st.error())) {
      log::Ctx(step_ctx).Info().Msg("step changed state meanwhile; its new state stands");
    } else if (!st) {
      // The record refuses what the step holds: it fails with its inputs dropped, so that it
      // cannot stay pending and be tried again on every tick.
      WorkflowExecutionStep dropped = *next;
      dropped.inputs = Value::object();
      dropped.outputs = Value();
      if (auto again =
              tick.EndStep(dropped, kStateFailed,
                           ShortReason(cause, " (the step's inputs were not kept)"), dropped.state);
          !again) {
        log::Ctx(step_ctx).Error().Err(again.error()).Msg("failed to update step state to failed");
      }
    }
    tick.Finalize();
    return;
  }

  std::optional<StepTaskResult> result;
  {
    auto [task_ctx, cancel] = deps_.contexts->CreateTaskContext(step_ctx, step->id);
    // The timeout sits on top of the step's cancellable context, so whichever comes first ends the
    // wait in BoundedTask.
    auto [bounded_ctx, cancel_timeout] = base::WithTimeout(task_ctx, StepTimeout(sd));
    BoundedTask bounded(*task, Workers(), step_threads_, &guard, StepTimeout(sd));
    auto outcome = deps_.executor->Execute(bounded_ctx, bounded);
    cancel_timeout();
    cancel();
    // Removed once the step is no longer waited for. RecoverRunningSteps takes a registered
    // context as a sign that the step is still in work here and would pass over it.
    deps_.contexts->RemoveTask(step->id);
    if (!outcome) {
      log::Ctx(step_ctx).Error().Err(outcome.error()).Msg("step execution failed");
    } else {
      result = std::move(*outcome);
    }
  }
  if (run_ctx.Done()) return;  // stopping: the rest waits for the next start

  // When the executor gave an error instead of a result, the state in the step's record decides
  // how the tick goes on.
  const std::string state = result ? result->state : step->state;
  if (state == kStateSuccess && sd->kind == "condition") {
    const Value& outputs = result && result->outputs.is_object() ? result->outputs : step->outputs;
    std::string action = TrimmedOutput(outputs, "action");
    *next = *step;
    if (action == "finish") {
      tick.FinishFromStep(*steps, outputs);
      return;
    }
    // "continue" leaves the other steps pending, to run in their order. Any other action is read
    // as a jump to `next_step`.
    if (action != "continue") {
      std::string chosen = TrimmedOutput(outputs, "next_step");
      if (chosen.empty()) {
        log::Ctx(step_ctx).Warn().Msg(
            "condition step succeeded but next_step output is missing; branch targets were not "
            "skipped");
      } else {
        tick.SkipBranches(*steps, by_name, *sd, chosen,
                          std::string(base::TrimSpace(step->step_name)));
      }
    }
  } else if (state == kStateAwaitingApproval) {
    tick.Pause();
    return;
  }
  tick.Finalize();
}

void WorkflowStepRunner::ExpireApprovalWaits(const base::Context& ctx) {
  if (deps_.approval_timeout <= base::Duration::zero()) return;
  // Each pass ends what it finds, so the next list reaches past a full page.
  while (!ctx.Done()) {
    // The cut-off moves with the clock: with a timeout of 30 minutes, a pass at 12:00 asks for
    // steps waiting since 11:30 or earlier.
    auto waiting =
        deps_.steps->ListAwaitingApprovalSince(ctx, clock_.Now() - deps_.approval_timeout);
    if (!waiting) {
      log::Error().Err(waiting.error()).Msg("failed to list steps waiting for approval");
      return;
    }
    int expired = 0;
    for (const auto& s : *waiting) {
      if (ctx.Done()) return;
      if (ExpireApprovalWait(ctx, s)) ++expired;
    }
    // Goes on only when the page was full and at least one wait was ended. Without the second
    // condition a full page of steps that cannot be updated would be listed again without end.
    if (expired == 0 || static_cast<int64_t>(waiting->size()) < kListLimit) return;
  }
}

// Fails one overdue step, and its run if that has not ended. True is returned only when the change
// was stored, since the caller counts on it to see progress. A step answered since the listing
// gives false without a write.
bool WorkflowStepRunner::ExpireApprovalWait(const base::Context& run_ctx,
                                            const WorkflowExecutionStep& listed) {
  base::Context ctx = WithStepID(WithExecutionID(run_ctx, listed.workflow_execution_id), listed.id,
                                 listed.step_name);
  ExecutionLocks::Guard guard = deps_.locks->Lock(listed.workflow_execution_id);
  // Read again under the lock: the step may have been answered since the listing.
  auto step = deps_.steps->GetByID(ctx, listed.id);
  if (!step) {
    log::Ctx(ctx).Error().Err(step.error()).Msg("failed to load step waiting for approval");
    return false;
  }
  if (step->state != kStateAwaitingApproval) return false;
  auto execution = deps_.executions->GetByID(ctx, step->workflow_execution_id);
  if (!execution) {
    log::Ctx(ctx).Error().Err(execution.error()).Msg("failed to load workflow execution");
    return false;
  }
  const base::Time now = clock_.Now();
  const std::string reason = ApprovalExpiredReason(deps_.approval_timeout);
  WorkflowExecutionStep expired = *step;
  // Fields already in the outputs are kept and the decision is added to them; outputs of another
  // type are replaced, since keys can be set only on an object.
  if (!expired.outputs.is_object()) expired.outputs = Value::object();
  expired.outputs["decision"] = "expired";
  expired.outputs["approved"] = false;
  expired.outputs["rejected"] = false;
  expired.outputs["decided_at"] = FormatRFC3339Nano(now);
  expired.state = std::string(kStateFailed);
  expired.error_message = reason;
  if (!expired.started_at) expired.started_at = now;
  expired.completed_at = now;
  // The run ends with the step, as finalisation would end it; one that has ended already (a
  // step left waiting in it) keeps its state.
  const bool ends_run = !IsEndedExecutionState(execution->state);
  WorkflowExecution failed = *execution;
  failed.state = std::string(kStateFailed);
  failed.error_message = FitText(fmt::format("step '{}' failed: {}", step->step_name, reason));
  failed.completed_at = now;
  // Both updates form one transaction, so the step is not left failed in a run that still waits.
  // The step goes first: if it was answered meanwhile its conflict ends the transaction before the
  // run is touched.
  auto st = deps_.executions->InTransaction([&]() -> base::Status {
    if (auto s = deps_.steps->UpdateIf(ctx, expired, {kStateAwaitingApproval}); !s) return s;
    if (!ends_run) return base::Ok();
    // Paused is the usual state while an approval is open. Running is accepted as well, because
    // the step may be waiting before a tick has paused its run.
    return deps_.executions->UpdateIf(ctx, failed, {kStatePaused, kStateRunning});
  });
  if (!st) {
    if (IsStateConflict(st.error())) {
      log::Ctx(ctx).Info().Msg("approval wait answered before it expired; the answer stands");
    } else {
      log::Ctx(ctx).Error().Err(st.error()).Msg("failed to expire approval wait");
    }
    return false;
  }
  log::Ctx(ctx)
      .Info()
      .Int64("approval_timeout_seconds",
             std::chrono::duration_cast<std::chrono::seconds>(deps_.approval_timeout).count())
      .Bool("run_failed", ends_run)
      .Msg("Approval wait expired; the step failed");
  return true;
}

// Ends runs that an earlier process left in preparation, which the poll would not pick up as it
// lists only running ones. It repeats while full pages come back and at least one run could be
// ended.
void WorkflowStepRunner::FailUnpreparedRuns(const base::Context& ctx) {
  int failed_count = 0;
  // Each pass ends what it finds, so the next list reaches past a full page.
  while (true) {
    auto preparing = deps_.executions->ListByState(ctx, kStatePreparing);
    if (!preparing) {
      log::Error().Err(preparing.error()).Msg("failed to list preparing runs during recovery");
      return;
    }
    int ended = 0;
    for (const auto& e : *preparing) {
      // Both times are whole milliseconds: a runner made at 100.7 ms has 100, so a run created at
      // 100.9 ms and stored as 100 is left alone. Without the rounding it would look older than
      // the runner.
      if (e.created_at >= made_at_) continue;  // prepared by this process right now
      ExecutionLocks::Guard guard = deps_.locks->Lock(e.id);
      WorkflowExecution failed = e;
      failed.state = std::string(kStateFailed);
      failed.error_message = std::string(kUnpreparedRunReason);
      failed.completed_at = clock_.Now();
      // The listing was made before the lock was taken, so the expected state guards a run that
      // has left preparation since.
      if (auto st = deps_.executions->UpdateIf(ctx, failed, {kStatePreparing}); !st) {
        log::Error()
            .Err(st.error())
            .Str("execution_id", e.id)
            .Msg("Failed to end a run left preparing during recovery");
        continue;
      }
      ++ended;
      log::Info()
          .Str("execution_id", e.id)
          .Str("workflow_id", e.workflow_id)
          .Msg("Ended a run left preparing by an earlier process");
    }
    failed_count += ended;
    if (ended == 0 || static_cast<int64_t>(preparing->size()) < kListLimit) break;
  }
  if (failed_count > 0) log::Info().Int("failed", failed_count).Msg("Unprepared runs ended");
}

// Resets steps that are stored as running but have no task in this process, so that the poll runs
// them again from the start. It must be finished before the poll begins.
void WorkflowStepRunner::RecoverRunningSteps(const base::Context& ctx) {
  // Each pass resets what it finds, so the next list reaches past a full page.
  while (true) {
    auto listed = deps_.steps->ListRunningSteps(ctx);
    if (!listed) {
      log::Error().Err(listed.error()).Msg("failed to list running steps during recovery");
      return;
    }
    // A pass that recovered nothing ends the loop even on a full page, as the same steps would be
    // listed again.
    if (RecoverRunningStepsOnce(ctx, *listed) == 0 ||
        static_cast<int64_t>(listed->size()) < kListLimit) {
      return;
    }
  }
}

// Handles one page and returns how many steps it changed, failed ones included. Steps passed over
// or refused by the store are not counted, which is what ends the caller's loop.
int WorkflowStepRunner::RecoverRunningStepsOnce(const base::Context& ctx,
                                                std::vector<WorkflowExecutionStep>& running) {
  if (running.empty()) return 0;
  log::Info()
      .Int64("count", static_cast<int64_t>(running.size()))
      .Msg("Recovering running steps after server restart");
  int recovered = 0;
  for (auto& s : running) {
    // A registered task context means that this process is running the step itself, so it is no
    // left-over.
    if (deps_.contexts->GetTaskContext(s.id)) continue;
    ExecutionLocks::Guard guard = deps_.locks->Lock(s.workflow_execution_id);
    auto execution = deps_.executions->GetByID(ctx, s.workflow_execution_id);
    if (!execution) {
      log::Warn()
          .Str("step_id", s.id)
          .Str("execution_id", s.workflow_execution_id)
          .Msg("Failed to load execution for running step during recovery, marking step as failed");
      WorkflowExecutionStep failed = s;
      failed.state = std::string(kStateFailed);
      failed.error_message = "Step failed during server restart recovery: execution not found";
      base::Time now = clock_.Now();
      if (!failed.started_at) failed.started_at = now;
      failed.completed_at = now;
      if (auto st = deps_.steps->UpdateIf(ctx, failed, {kStateRunning}); !st) {
        log::Error()
            .Err(st.error())
            .Str("step_id", s.id)
            .Msg("Failed to update step state during recovery");
      } else {
        ++recovered;
      }
      continue;
    }
    // Steps of a paused or ended run are left as they are, since the poll would not run them and a
    // reset would lose their state.
    if (execution->state != kStateRunning) {
      log::Debug()
          .Str("step_id", s.id)
          .Str("execution_state", execution->state)
          .Msg("Skipping recovery of step from non-running execution");
      continue;
    }
    // Error and both times are cleared along with the state: ProcessExecution reads a completion
    // time as a finished step, and EndStep would keep an old start time.
    WorkflowExecutionStep reset = s;
    reset.state = std::string(kStatePending);
    reset.error_message.clear();
    reset.started_at.reset();
    reset.completed_at.reset();
    if (auto st = deps_.steps->UpdateIf(ctx, reset, {kStateRunning}); !st) {
      log::Error()
          .Err(st.error())
          .Str("step_id", s.id)
          .Msg("Failed to reset step to pending during recovery");
      continue;
    }
    // A loop or sub-workflow step cut off part-way starts its children anew when it runs again.
    if (deps_.children) {
      deps_.children->CancelChildrenOf(
          ctx, s.workflow_execution_id, s.id,
          fmt::format("Cancelled: step {} of the parent run was interrupted by a restart",
                      base::Quote(s.step_name)));
    }
    ++recovered;
    log::Info()
        .Str("step_id", s.id)
        .Str("execution_id", s.workflow_execution_id)
        .Str("step_name", s.step_name)
        .Msg("Recovered running step, reset to pending");
  }
  if (recovered > 0) log::Info().Int("recovered", recovered).Msg("Recovery process completed");
  return recovered;
}

}  // namespace tallowfen::workflow
