// Triggers: a request to run a workflow becomes a trigger instance (how and when the run was
// asked for, in `wf_trigger_instances`) and an execution that the step initializer makes
// runnable. The manual trigger serves the trigger route; the scheduled trigger serves the cron
// scheduler and guards against overlapping runs and against a schedule that keeps failing.
#pragma once

#include <mutex>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "workflow/definition.h"
#include "workflow/definition_loader.h"
#include "workflow/execution.h"
#include "workflow/execution_locks.h"
#include "workflow/step_task.h"

namespace tallowfen::workflow {

inline constexpr std::string_view kTriggerInstancesCollection = "wf_trigger_instances";

// The message of a scheduled run written because another one was still going.
inline constexpr std::string_view kSkippedOverlapMessage =
    "Skipped: another execution is already running";
// The message (and marker) of the run that stops a schedule whose runs keep failing.
inline constexpr std::string_view kAutoCancelMessage =
    "Cancelled: too many consecutive failures (edit and fix workflow to continue)";
// Consecutive failed runs (skipped ones passed over) that stop a schedule.
inline constexpr int kMaxConsecutiveScheduledFailures = 5;
// How many recent runs the scheduled trigger looks at.
inline constexpr int64_t kRecentExecutionsWindow = 50;

struct TriggerInstance {
  std::string id;
  std::string workflow_id;  // in memory only
  std::string workflow_execution_id;
  std::string kind;  // "manual", "scheduled"
  std::vector<std::string> contexts;
  base::Time event_firing_time{};
  Value trigger_payload;  // an object
  base::Time created_at{};
  base::Time updated_at{};
};

class TriggerInstanceRepository {
 public:
  virtual ~TriggerInstanceRepository() = default;
  virtual base::Status Create(const base::Context& ctx, TriggerInstance& instance) = 0;
  virtual base::Result<TriggerInstance> GetByID(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Status LinkExecution(const base::Context& ctx, std::string_view instance_id,
                                     std::string_view execution_id) = 0;
};

// Thread-safe: stateless over the record store. Lookup errors read
// "trigger instance repository: <cause>".
class StoreTriggerInstanceRepository final : public TriggerInstanceRepository {
 public:
  explicit StoreTriggerInstanceRepository(framework::store::StoreSource store)
      : store_(std::move(store)) {}
  base::Status Create(const base::Context& ctx, TriggerInstance& instance) override;
  base::Result<TriggerInstance> GetByID(const base::Context& ctx, std::string_view id) override;
  base::Status LinkExecution(const base::Context& ctx, std::string_view instance_id,
                             std::string_view execution_id) override;

 private:
  framework::store::StoreSource store_;
};

// Without a store source: "trigger instance repository: app is required".
base::Result<std::shared_ptr<StoreTriggerInstanceRepository>> NewTriggerInstanceRepository(
    framework::store::StoreSource store);

// A copy of the inputs (null counts as empty) where each declared input that is missing takes
// its default; a missing required input without default fails with
// "missing required workflow input %q". A given null stays null.
base::Result<Value> ApplyWorkflowInputDefaults(const WorkflowDefinition& definition,
                                               const Value& inputs);

// Whose bound on unfinished runs refused a run.
enum class RunLimitScope { kUser, kAccount, kServer };

// The payload of a manual trigger (or a rerun) refused because too many runs have not ended yet:
// of the user who asked, of their account, or of everyone.
struct RunLimitError {
  static constexpr base::ErrorKind kKind = base::ErrorKind::kLimit;
  int64_t limit = 0;
  RunLimitScope scope = RunLimitScope::kUser;
  std::string Text() const;
};

// Bounds on the top-level runs that have not ended, checked by a manual trigger before it
// writes anything; 0 or less: no bound. The account's bound is its share of the server's, so
// that the users of one account cannot take every place.
struct RunLimits {
  int64_t per_user = 0;
  int64_t total = 0;
  int64_t per_account = 0;
};

// The one place where runs become unfinished under the RunLimits: a manual trigger, and a rerun
// that moves an ended run back to "running". Thread-safe: Admit counts the runs that have not
// ended and, when there is room, returns a lock that the caller holds until its run is stored as
// unfinished, so that two callers cannot both take the last place.
class RunAdmission {
 public:
  RunAdmission(std::shared_ptr<WorkflowExecutionRepository> executions, RunLimits limits)
      : executions_(std::move(executions)), limits_(limits) {}
  // A RunLimitError payload when the user (`user_id`; empty for a run nobody triggered), the
  // account the run's definition belongs to (`account_id`; empty: not checked) or the server has
  // no place left; the repository's error when it cannot count.
  base::Result<std::unique_lock<std::mutex>> Admit(const base::Context& ctx,
                                                   std::string_view user_id,
                                                   std::string_view account_id);

 private:
  std::shared_ptr<WorkflowExecutionRepository> executions_;
  RunLimits limits_;
  std::mutex mu_;
};

// The payload of a missing required input, so that callers can answer it as bad input.
struct MissingWorkflowInputError {
  static constexpr base::ErrorKind kKind = base::ErrorKind::kInvalid;
  std::string name;
  std::string Text() const;
};

class WorkflowTriggerHandler {
 public:
  virtual ~WorkflowTriggerHandler() = default;
  virtual base::Result<WorkflowExecution> OnManualTrigger(const base::Context& ctx,
                                                          const WorkflowDefinition& definition,
                                                          const Value& inputs,
                                                          std::string_view user_id) = 0;
  // May return an execution written earlier (the run that stopped the schedule).
  virtual base::Result<WorkflowExecution> OnScheduledTrigger(const base::Context& ctx,
                                                             const WorkflowDefinition& definition,
                                                             base::Time scheduled_at,
                                                             const Value& inputs) = 0;
  // Always "webhook triggers are not implemented".
  virtual base::Result<WorkflowExecution> OnWebhookTrigger(const base::Context& ctx,
                                                           const WorkflowDefinition& definition,
                                                           const Value& inputs) = 0;
};

// Thread-safe: each new execution is linked and initialised under its lock. A run whose link or
// initialisation fails is marked "failed" with the error. Manual triggers are checked against
// the run limits and started one at a time, so that two requests cannot both take the last
// place.
class TriggerHandler final : public WorkflowTriggerHandler {
 public:
  TriggerHandler(std::shared_ptr<TriggerInstanceRepository> instances,
                 std::shared_ptr<WorkflowExecutionRepository> executions,
                 std::shared_ptr<WorkflowExecutionStepInitializer> initializer,
                 std::shared_ptr<ExecutionLocks> locks,
                 const base::Clock& clock = base::Clock::Real(), RunLimits limits = {});
  // Manual runs are admitted by `admission`, shared with step control's reruns.
  TriggerHandler(std::shared_ptr<TriggerInstanceRepository> instances,
                 std::shared_ptr<WorkflowExecutionRepository> executions,
                 std::shared_ptr<WorkflowExecutionStepInitializer> initializer,
                 std::shared_ptr<ExecutionLocks> locks, const base::Clock& clock,
                 std::shared_ptr<RunAdmission> admission);

  base::Result<WorkflowExecution> OnManualTrigger(const base::Context& ctx,
                                                  const WorkflowDefinition& definition,
                                                  const Value& inputs,
                                                  std::string_view user_id) override;
  base::Result<WorkflowExecution> OnScheduledTrigger(const base::Context& ctx,
                                                     const WorkflowDefinition& definition,
                                                     base::Time scheduled_at,
                                                     const Value& inputs) override;
  base::Result<WorkflowExecution> OnWebhookTrigger(const base::Context& ctx,
                                                   const WorkflowDefinition& definition,
                                                   const Value& inputs) override;

 private:
  // Creates the instance and the execution, links them and initialises the steps.
  base::Result<WorkflowExecution> StartRun(const base::Context& ctx,
                                           const WorkflowDefinition& definition,
                                           TriggerInstance instance, WorkflowExecution execution);
  base::Result<WorkflowExecution> WriteEndedRun(const base::Context& ctx,
                                                const WorkflowDefinition& definition,
                                                base::Time scheduled_at, const Value& inputs,
                                                std::string_view state, std::string_view message);

  std::shared_ptr<TriggerInstanceRepository> instances_;
  std::shared_ptr<WorkflowExecutionRepository> executions_;
  std::shared_ptr<WorkflowExecutionStepInitializer> initializer_;
  std::shared_ptr<ExecutionLocks> locks_;
  const base::Clock& clock_;
  std::shared_ptr<RunAdmission> admission_;
};

}  // namespace tallowfen::workflow
