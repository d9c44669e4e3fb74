/*
 * Turns manual and scheduled triggers into workflow runs and keeps a stored record of each
 * trigger. The handler applies input defaults, decides whether a run may start, then creates the
 * trigger instance and the execution, links the two and initializes the steps. That order matters,
 * because each link needs the ids that the two creations fill in. Manual runs first pass
 * RunAdmission, whose mutex stays locked until the new run is written; scheduled ones are judged
 * by the workflow's own recent runs and may be recorded as already ended.
 */
#include "workflow/trigger.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "log/log.h"
#include "workflow/run_context.h"

namespace tallowfen::workflow {
namespace {

namespace store = framework::store;
constexpr std::string_view kPrefix = "trigger instance repository";

}  // namespace

// ---- Repository

base::Result<std::shared_ptr<StoreTriggerInstanceRepository>> NewTriggerInstanceRepository(
    framework::store::StoreSource store) {
  // Only a missing source is refused here. A source that yields no store is noticed by each method
  // at the time of its call.
  if (!store) return base::Fail("trigger instance repository: app is required");
  return std::make_shared<StoreTriggerInstanceRepository>(std::move(store));
}

// Writes the record and puts its id back into `instance`; callers pass that id to LinkExecution
// afterwards.
base::Status StoreTriggerInstanceRepository::Create(const base::Context&,
                                                    TriggerInstance& instance) {
  store::Store* s = store_ ? store_() : nullptr;
  if (s == nullptr) return base::Fail("trigger instance repository: record store is not open");
  auto r = s->NewRecord(kTriggerInstancesCollection);
  if (!r) return base::Fail(base::Wrap(kPrefix, r.error()));
  // An id set by the caller is kept; otherwise the record's own is used, read back after the save.
  if (!instance.id.empty()) r->SetId(instance.id);
  r->Set("kind", instance.kind);
  r->Set("contexts", Value(instance.contexts));
  // A null payload is stored as an empty object, so readers of the field find an object in its
  // place.
  r->Set("trigger_data",
         instance.trigger_payload.is_null() ? Value::object() : instance.trigger_payload);
  // Left unset for a new trigger, whose run does not exist yet; LinkExecution fills it in later.
  if (!instance.workflow_execution_id.empty())
    r->Set("workflow_execution", instance.workflow_execution_id);
  r->SetDateTime("event_firing_time", instance.event_firing_time);
  if (auto st = s->Save(*r); !st) return st;
  instance.id = r->Id();
  return base::Ok();
}

// Reads leniently: only a missing store or a failed lookup is an error, while absent dates become
// the default Time and malformed contexts are dropped.
base::Result<TriggerInstance> StoreTriggerInstanceRepository::GetByID(const base::Context&,
                                                                      std::string_view id) {
  store::Store* s = store_ ? store_() : nullptr;
  if (s == nullptr) return base::Fail("trigger instance repository: record store is not open");
  auto r = s->FindRecordById(kTriggerInstancesCollection, id);
  if (!r) return base::Fail(base::Wrap(kPrefix, r.error()));
  TriggerInstance t;
  t.id = r->Id();
  t.kind = r->GetString("kind");
  const Value& contexts = r->Get("contexts");
  if (contexts.is_array()) {
    for (const Value& c : contexts) {
      // Entries of another type are skipped, so ["manual", 3] is read as ["manual"].
      if (c.is_string()) t.contexts.push_back(c.get<std::string>());
    }
  }
  t.trigger_payload = r->Get("trigger_data");
  t.workflow_execution_id = r->GetString("workflow_execution");
  t.event_firing_time = r->GetDateTime("event_firing_time").value_or(base::Time{});
  t.created_at = r->GetDateTime("created").value_or(base::Time{});
  t.updated_at = r->GetDateTime("updated").value_or(base::Time{});
  return t;
}

// Loads the record, changes the one field and saves it, which leaves the other fields as loaded.
// An existing link is overwritten.
base::Status StoreTriggerInstanceRepository::LinkExecution(const base::Context&,
                                                           std::string_view instance_id,
                                                           std::string_view execution_id) {
  store::Store* s = store_ ? store_() : nullptr;
  if (s == nullptr) return base::Fail("trigger instance repository: record store is not open");
  auto r = s->FindRecordById(kTriggerInstancesCollection, instance_id);
  if (!r) return base::Fail(base::Wrap(kPrefix, r.error()));
  r->Set("workflow_execution", std::string(execution_id));
  return s->Save(*r);
}

// ---- Input defaults

std::string RunLimitError::Text() const {
  switch (scope) {
    case RunLimitScope::kUser:
      return fmt::format(
          "You have {} workflow runs that have not finished, the most one user may have at a "
          "time; wait for some to finish or cancel them, then try again.",
          limit);
    case RunLimitScope::kAccount:
      return fmt::format(
          "Your account has {} workflow runs that have not finished, the most one account may "
          "have at a time; wait for some of them to finish or cancel them, then try again.",
          limit);
    case RunLimitScope::kServer:
      // Leaves the switch for the message below it, which also gives the function a return value
      // for a scope outside the three cases.
      break;
  }
  return fmt::format(
      "The server has {} workflow runs that have not finished, the most it runs at a time; try "
      "again later.",
      limit);
}

std::string MissingWorkflowInputError::Text() const {
  return fmt::format("missing required workflow input {}", base::Quote(name));
}

// Completes the inputs without changing the caller's value. A default wins over the required flag,
// and an optional input without a default stays absent. For a = 5 by default, b = 2 by default and
// c required, the inputs {"a": 1} become a = 1, b = 2 and then fail on c.
base::Result<Value> ApplyWorkflowInputDefaults(const WorkflowDefinition& definition,
                                               const Value& inputs) {
  Value out = inputs.is_object() ? inputs : Value::object();
  for (const auto& d : definition.workflow_inputs) {
    if (!d || d->name.empty()) continue;
    // Tests for the key, not the value: an input given as null counts as supplied, so it gets no
    // default and satisfies "required".
    if (out.contains(d->name)) continue;
    if (!d->default_value.is_null()) {
      out[d->name] = d->default_value;
    } else if (d->required) {
      return base::Fail(ToError(MissingWorkflowInputError{d->name}));
    }
  }
  return out;
}

// ---- Handler

TriggerHandler::TriggerHandler(std::shared_ptr<TriggerInstanceRepository> instances,
                               std::shared_ptr<WorkflowExecutionRepository> executions,
                               std::shared_ptr<WorkflowExecutionStepInitializer> initializer,
                               std::shared_ptr<ExecutionLocks> locks, const base::Clock& clock,
                               RunLimits limits)
    : instances_(std::move(instances)),
      executions_(std::move(executions)),
      initializer_(std::move(initializer)),
      locks_(std::move(locks)),
      clock_(clock),
      admission_(std::make_shared<RunAdmission>(executions_, limits)) {}

// Takes an admission made elsewhere, so handlers given the same one count and start runs under one
// mutex.
TriggerHandler::TriggerHandler(std::shared_ptr<TriggerInstanceRepository> instances,
                               std::shared_ptr<WorkflowExecutionRepository> executions,
                               std::shared_ptr<WorkflowExecutionStepInitializer> initializer,
                               std::shared_ptr<ExecutionLocks> locks, const base::Clock& clock,
                               std::shared_ptr<RunAdmission> admission)
    : instances_(std::move(instances)),
      executions_(std::move(executions)),
      initializer_(std::move(initializer)),
      locks_(std::move(locks)),
      clock_(clock),
      admission_(std::move(admission)) {}

// Checks the user, account and server limits in that order and returns the held lock on success.
// The caller must keep it until the new run is stored: with a limit of 5 and 4 unfinished runs,
// two triggers could otherwise both count 4 and both start. On refusal or error the lock is
// released on return.
base::Result<std::unique_lock<std::mutex>> RunAdmission::Admit(const base::Context& ctx,
                                                               std::string_view user_id,
                                                               std::string_view account_id) {
  std::unique_lock<std::mutex> lock(mu_);
  auto refused = [](int64_t limit, RunLimitScope scope) {
    return base::Fail(ToError(RunLimitError{limit, scope}));
  };
  // Whether `count` (up to the limit) reaches the limit; a limit of 0 or less is no bound.
  auto full = [](int64_t limit, auto count) -> base::Result<bool> {
    if (limit <= 0) return false;
    base::Result<int64_t> n = count(limit);
    if (!n) return base::Fail(n.error());
    // The count excludes the run about to start, so reaching the limit is already a refusal: with
    // a limit of 3, a count of 2 admits and 3 refuses. The limit is also passed as the cap, as
    // higher numbers would not change the answer.
    return *n >= limit;
  };
  // Without a user id this limit is skipped. It must not be counted with a blank id, which the
  // server-wide check below uses to count the runs of all users.
  if (!user_id.empty()) {
    auto over = full(limits_.per_user, [&](int64_t cap) {
      return executions_->CountUnfinishedTopLevelRuns(ctx, user_id, cap);
    });
    if (!over) return base::Fail(over.error());
    if (*over) return refused(limits_.per_user, RunLimitScope::kUser);
  }
  if (!account_id.empty()) {
    auto over = full(limits_.per_account, [&](int64_t cap) {
      return executions_->CountUnfinishedTopLevelRunsOfAccount(ctx, account_id, cap);
    });
    if (!over) return base::Fail(over.error());
    if (*over) return refused(limits_.per_account, RunLimitScope::kAccount);
  }
  auto over = full(limits_.total, [&](int64_t cap) {
    return executions_->CountUnfinishedTopLevelRuns(ctx, "", cap);
  });
  if (!over) return base::Fail(over.error());
  if (*over) return refused(limits_.total, RunLimitScope::kServer);
  return lock;
}

// Writes the trigger, then the run, then links and initializes them. If creating the run fails,
// the trigger record remains without a link. Later failures also go through
// FailPreparingExecution, because by then a run in "preparing" is stored and would otherwise stay
// there, counting as unfinished.
base::Result<WorkflowExecution> TriggerHandler::StartRun(const base::Context& ctx,
                                                         const WorkflowDefinition& definition,
                                                         TriggerInstance instance,
                                                         WorkflowExecution execution) {
  auto fail = [&](const base::Error& err, std::string_view message) {
    auto e = log::Ctx(ctx).Error();
    e.Err(err).Str("workflow_id", definition.id);
    // The id is empty until the run has been created, so earlier failures are logged without it.
    if (!execution.id.empty()) e.Str("execution_id", execution.id);
    e.Msg(message);
    return base::Fail(err);
  };
  if (auto st = instances_->Create(ctx, instance); !st) {
    return fail(st.error(), "Failed to create trigger instance");
  }
  if (auto st = executions_->Create(ctx, execution); !st) {
    return fail(st.error(), "Failed to create workflow execution");
  }
  // Can be taken only now, as the lock is keyed by the id that Create fills in. It is held until
  // return, so others who take this lock do not see the run between linking and the end of
  // initialization.
  ExecutionLocks::Guard guard = locks_->Lock(execution.id);
  if (auto st = instances_->LinkExecution(ctx, instance.id, execution.id); !st) {
    FailPreparingExecution(ctx, *executions_, execution, st.error(), clock_);
    return fail(st.error(), "Failed to link trigger and execution");
  }
  if (auto st = initializer_->Initialize(ctx, execution, definition); !st) {
    FailPreparingExecution(ctx, *executions_, execution, st.error(), clock_);
    return fail(st.error(), "Failed to initialize workflow execution");
  }
  return execution;
}

// Applies defaults first, so a missing required input is reported without taking the admission
// lock or counting runs.
base::Result<WorkflowExecution> TriggerHandler::OnManualTrigger(
    const base::Context& ctx, const WorkflowDefinition& definition, const Value& inputs,
    std::string_view user_id) {
  auto applied = ApplyWorkflowInputDefaults(definition, inputs);
  if (!applied) return base::Fail(applied.error());
  TriggerInstance instance;
  instance.workflow_id = definition.id;
  instance.kind = "manual";
  instance.contexts = {"manual"};
  instance.event_firing_time = clock_.Now();
  // Holds the inputs after defaults, the same value the execution gets, so the trigger record
  // shows what the run really used.
  instance.trigger_payload = {{"inputs", *applied}};
  WorkflowExecution execution;
  execution.workflow_id = definition.id;
  execution.state = std::string(kStatePreparing);
  execution.inputs = *applied;
  if (!user_id.empty()) SetTriggeredByUserID(execution, user_id);

  // Checked before anything is written: a refused trigger leaves no trace.
  auto admitted = admission_->Admit(ctx, user_id, definition.account_id);
  if (!admitted) return base::Fail(admitted.error());
  // `admitted` stays in scope through this call, so the mutex is released only after the run is
  // stored and initialized. Giving it up earlier would let another trigger count without this run.
  return StartRun(ctx, definition, std::move(instance), std::move(execution));
}

// Records a scheduled firing that is not carried out. The run is created directly in the given
// final state, with the reason as its message, and no steps are initialized.
base::Result<WorkflowExecution> TriggerHandler::WriteEndedRun(
    const base::Context& ctx, const WorkflowDefinition& definition, base::Time scheduled_at,
    const Value& inputs, std::string_view state, std::string_view message) {
  TriggerInstance instance;
  instance.workflow_id = definition.id;
  instance.kind = "scheduled";
  instance.contexts = {"scheduled"};
  instance.event_firing_time = scheduled_at;
  instance.trigger_payload = {{"inputs", inputs},
                              {"scheduled_at", FormatRFC3339Nano(scheduled_at)}};
  if (auto st = instances_->Create(ctx, instance); !st) return base::Fail(st.error());
  WorkflowExecution execution;
  execution.workflow_id = definition.id;
  execution.state = std::string(state);
  execution.inputs = inputs;
  execution.error_message = std::string(message);
  base::Time now = clock_.Now();
  // Both times are the moment of writing, so the run has no duration; the planned time is kept in
  // the trigger instance.
  execution.started_at = now;
  execution.completed_at = now;
  if (auto st = executions_->Create(ctx, execution); !st) return base::Fail(st.error());
  if (auto st = instances_->LinkExecution(ctx, instance.id, execution.id); !st) {
    return base::Fail(st.error());
  }
  return execution;
}

// Decides in a fixed order: a run still in progress gives a skipped one; an earlier automatic
// cancellation still in force is returned as it is; too many failures in a row give a cancelled
// one; otherwise a normal run starts. A change to the definition bypasses the two middle checks.
// Missing required inputs fail before all of this and leave no record.
base::Result<WorkflowExecution> TriggerHandler::OnScheduledTrigger(
    const base::Context& ctx, const WorkflowDefinition& definition, base::Time scheduled_at,
    const Value& inputs) {
  auto applied = ApplyWorkflowInputDefaults(definition, inputs);
  if (!applied) return base::Fail(applied.error());

  auto busy = executions_->ListByWorkflowAndStates(
      ctx, definition.id, {std::string(kStatePreparing), std::string(kStateRunning)});
  if (!busy) return base::Fail(busy.error());
  // Any run of this workflow in one of the two states counts, however it was started, so a manual
  // run also makes a scheduled firing skip.
  if (!busy->empty()) {
    return WriteEndedRun(ctx, definition, scheduled_at, *applied, kStateSkipped,
                         kSkippedOverlapMessage);
  }

  // The list is used as newest first. The failure count below cannot exceed its length, so the
  // window must be at least kMaxConsecutiveScheduledFailures, with room for skipped runs in
  // between.
  auto recent = executions_->ListRecentByWorkflow(ctx, definition.id, kRecentExecutionsWindow);
  if (!recent) return base::Fail(recent.error());
  // An edit after the newest run sets the failure history aside: with an update at 10:05 and the
  // newest run created at 10:00, the next firing runs again. Without earlier runs or an update
  // time there is no change to speak of, and the loops below decide.
  bool changed = !recent->empty() && definition.updated_at &&
                 *definition.updated_at > recent->front().created_at;
  if (!changed) {
    for (const auto& e : *recent) {
      if (e.state == kStateSkipped) continue;
      // The newest run that was not skipped is the automatic cancellation, so it is returned again
      // and nothing new is written. Otherwise each firing would add another cancelled run. The
      // message tells it apart from a run cancelled for other reasons.
      if (e.state == kStateCancelled && e.error_message == kAutoCancelMessage) return e;
      break;
    }
    // Counts failures back from the newest run, passing over skipped ones and stopping at any
    // other state. Newest first, failed, skipped, failed, completed, failed gives 2.
    int failures = 0;
    for (const auto& e : *recent) {
      if (e.state == kStateSkipped) continue;
      if (e.state != kStateFailed) break;
      ++failures;
    }
    if (failures >= kMaxConsecutiveScheduledFailures) {
      // The message must be kAutoCancelMessage, as the loop above recognizes this record by it at
      // the next firing.
      return WriteEndedRun(ctx, definition, scheduled_at, *applied, kStateCancelled,
                           kAutoCancelMessage);
    }
  }

  TriggerInstance instance;
  instance.workflow_id = definition.id;
  instance.kind = "scheduled";
  instance.contexts = {"scheduled"};
  instance.event_firing_time = scheduled_at;
  // The planned time is stored as text in the payload besides being the firing time, so it can be
  // read from the trigger data alone.
  instance.trigger_payload = {{"inputs", *applied},
                              {"scheduled_at", FormatRFC3339Nano(scheduled_at)}};
  WorkflowExecution execution;
  execution.workflow_id = definition.id;
  execution.state = std::string(kStatePreparing);
  execution.inputs = *applied;
  return StartRun(ctx, definition, std::move(instance), std::move(execution));
}

base::Result<WorkflowExecution> TriggerHandler::OnWebhookTrigger(const base::Context&,
                                                                 const WorkflowDefinition&,
                                                                 const Value&) {
  // Refuses before touching any repository, so a webhook call leaves no trigger or run behind.
  return base::Fail("webhook triggers are not implemented");
}

}  // namespace tallowfen::workflow
