// The workflow package: the workflow engine. A definition (YAML in `wf_workflow_definitions`)
// names a trigger and steps; each run of it is an execution whose steps the engine runs one at a
// time, with expressions that carry values from inputs and earlier steps into later ones.
//
// The main types, in the order a run meets them:
//   WorkflowDefinition, DefinitionLoader (definition.h, definition_loader.h) parsed definitions
//   TriggerHandler        (trigger.h)          a run asked for (manual, scheduled, webhook)
//   WorkflowCronScheduler (cron_scheduler.h)   the scheduled triggers
//   WorkflowExecution, WorkflowExecutionStep and their repositories (this file)
//   StepInitializer       (step_task.h)        an execution's step records
//   WorkflowStepRunner    (step_runner.h)      the polling service that runs the next step
//   StepTaskFactoryImpl   (step_factory.h)     a step's task from its kind; the kinds are in
//                                              step_kinds.h (tool, agent, control flow,
//                                              subworkflow)
//   OutputMapperImpl      (step_io.h)          step outputs to workflow outputs
//   ExecutionService      (execution_service.h) step control: rerun, cancel, approve, reject
//   WorkflowRoutes        (routes.h)           trigger, validate, facets, step control
// Expressions are expression.h (EXPRESSIONS.md), the engine's needs of other packages ports.h.
//
// Where a caller starts: app/factory.cc builds these in order over the record store; a run
// begins at TriggerHandler::OnManualTrigger (or the scheduler) and advances in
// WorkflowStepRunner::Poll.
//
// Executions and their steps: one run of a definition and one record per step of that run, in
// `wf_workflow_executions` and `wf_workflow_execution_steps`, with the repositories through which
// the engine reads and writes them.
//
// The repositories never decide a state: callers do. A change of state is written with UpdateIf,
// which stores the value only while the record still holds one of the states the caller read, in
// one transaction of the single writer; a caller that lost the race gets a StateConflictError and
// the newer state stays. Every list is newest first (by `created`) and holds at most 100 records.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "workflow/definition.h"
#include "workflow/definition_loader.h"

namespace tallowfen::workflow {

inline constexpr std::string_view kExecutionsCollection = "wf_workflow_executions";
inline constexpr std::string_view kStepsCollection = "wf_workflow_execution_steps";

// States of executions and steps (each kind accepts its own subset).
inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStatePreparing = "preparing";  // executions
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStatePaused = "paused";  // executions
inline constexpr std::string_view kStateSuccess = "success";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateCancelled = "cancelled";
inline constexpr std::string_view kStateSkipped = "skipped";
inline constexpr std::string_view kStateAwaitingApproval = "awaiting_approval";        // steps
inline constexpr std::string_view kStateAwaitingSubworkflow = "awaiting_subworkflow";  // steps
inline constexpr std::string_view kStateAwaitingLoop = "awaiting_loop";                // steps

// The metadata key of the user who triggered a run.
inline constexpr std::string_view kTriggeredByUserKey = "wf_exec.triggered_by_user_id";

// "success", "failed", "cancelled" or "skipped".
bool IsEndedExecutionState(std::string_view state);

// The most records a list returns.
inline constexpr int64_t kListLimit = 100;

// What the records' bounded fields hold: a text field (`error_message`) this many bytes (of
// UTF-8, so never more characters), a JSON field (`inputs`, `outputs`) this many bytes of its
// JSON text as the record store measures it.
inline constexpr size_t kMaxRecordTextBytes = 5000;
inline constexpr size_t kMaxRecordJsonBytes = 1 << 20;

// Whether the record store takes `value` into a JSON field of an execution or step record.
bool FitsJsonField(const Value& value);

// `text` within `max_bytes`: a longer text keeps its beginning (what failed) and its end (the
// innermost cause) around " ... ", both cut on code-point boundaries. Every text joined from or
// quoted out of others into a bounded field is cut with it.
std::string FitText(std::string_view text, size_t max_bytes = kMaxRecordTextBytes);

struct WorkflowExecution {
  std::string id;
  std::string workflow_id;
  std::string parent_execution_id;
  std::string parent_step_id;
  Value metadata;  // an object, or null when absent
  std::string state;
  Value inputs;   // an object, or null when absent
  Value outputs;  // an object, or null when absent
  std::vector<std::string> step_execution_order;
  std::string error_message;
  std::optional<base::Time> started_at;
  std::optional<base::Time> completed_at;
  base::Time created_at{};
  base::Time updated_at{};

  // {"id", "workflow_id", "parent_execution_id"?, "parent_step_id"?, "metadata"?, "state",
  //  "inputs", "outputs"?, "step_execution_order"?, "error_message"?, "started_at"?,
  //  "completed_at"?, "created_at", "updated_at"}; times in RFC 3339 UTC.
  nlohmann::ordered_json ToJson() const;
};

struct WorkflowExecutionStep {
  std::string id;
  std::string workflow_execution_id;
  std::string step_name;  // the step's name in the definition
  std::string state;
  Value inputs;   // an object, or null when absent
  Value outputs;  // an object, or null when absent
  std::string error_message;
  int64_t attempt_count = 0;
  std::optional<base::Time> started_at;
  std::optional<base::Time> completed_at;
  base::Time created_at{};
  base::Time updated_at{};
};

// UpdateIf found the stored state outside the expected ones.
// "workflow record <id> is <current>, not <expected>"
struct StateConflictError {
  std::string id;
  std::string current;
  std::vector<std::string> expected;
  std::string Text() const;
};
bool IsStateConflict(const base::Error& err);

using StateSet = std::initializer_list<std::string_view>;

class WorkflowExecutionRepository {
 public:
  virtual ~WorkflowExecutionRepository() = default;
  // Stores a new record and writes its id back into `execution.id`.
  virtual base::Status Create(const base::Context& ctx, WorkflowExecution& execution) = 0;
  virtual base::Result<WorkflowExecution> GetByID(const base::Context& ctx,
                                                  std::string_view id) = 0;
  // Overwrites every field but the definition from the value.
  virtual base::Status Update(const base::Context& ctx, const WorkflowExecution& execution) = 0;
  // As Update, while the stored state is one of `expected`; StateConflictError otherwise.
  virtual base::Status UpdateIf(const base::Context& ctx, const WorkflowExecution& execution,
                                StateSet expected) = 0;
  virtual base::Result<std::vector<WorkflowExecution>> ListByState(const base::Context& ctx,
                                                                   std::string_view state) = 0;
  // No states: an empty list without a query.
  virtual base::Result<std::vector<WorkflowExecution>> ListByWorkflowAndStates(
      const base::Context& ctx, std::string_view workflow_id,
      const std::vector<std::string>& states) = 0;
  // A limit of 0 or less: an empty list without a query.
  virtual base::Result<std::vector<WorkflowExecution>> ListRecentByWorkflow(
      const base::Context& ctx, std::string_view workflow_id, int64_t limit) = 0;
  // A blank id: an empty list without a query.
  virtual base::Result<std::vector<WorkflowExecution>> ListByParentExecutionID(
      const base::Context& ctx, std::string_view parent_execution_id) = 0;
  // One page of the children of `parent_execution_id` that have not ended (preparing, running
  // or paused), started by the step `parent_step_id` (by any step when blank): at most
  // kListLimit, ordered by id, each id greater than `after_id`. A caller reads on with the last
  // id of a full page until a page comes back short. A blank parent: an empty list.
  virtual base::Result<std::vector<WorkflowExecution>> ListUnfinishedChildren(
      const base::Context& ctx, std::string_view parent_execution_id,
      std::string_view parent_step_id, std::string_view after_id) = 0;
  // Runs `fn` in one transaction of the record store: the writes of every repository that `fn`
  // makes on this thread are kept together or not at all (an error from `fn` undoes them).
  virtual base::Status InTransaction(const std::function<base::Status()>& fn) = 0;
  // The runs below `root_id` (its children, theirs and so on, in any state), counted up to
  // `cap`: a larger tree answers `cap`.
  virtual base::Result<int64_t> CountDescendants(const base::Context& ctx, std::string_view root_id,
                                                 int64_t cap) = 0;
  // The top-level runs that have not ended (preparing, running or paused), of the user who
  // triggered them, or of everyone when `user_id` is blank; counted up to `cap`.
  virtual base::Result<int64_t> CountUnfinishedTopLevelRuns(const base::Context& ctx,
                                                            std::string_view user_id,
                                                            int64_t cap) = 0;
  // The same for the runs of the definitions of one account (whoever triggered them).
  virtual base::Result<int64_t> CountUnfinishedTopLevelRunsOfAccount(const base::Context& ctx,
                                                                     std::string_view account_id,
                                                                     int64_t cap) = 0;
};

class WorkflowExecutionStepRepository {
 public:
  virtual ~WorkflowExecutionStepRepository() = default;
  virtual base::Status Create(const base::Context& ctx, WorkflowExecutionStep& step) = 0;
  virtual base::Result<WorkflowExecutionStep> GetByID(const base::Context& ctx,
                                                      std::string_view id) = 0;
  // Overwrites every field but the execution and the step name from the value.
  virtual base::Status Update(const base::Context& ctx, const WorkflowExecutionStep& step) = 0;
  virtual base::Status UpdateIf(const base::Context& ctx, const WorkflowExecutionStep& step,
                                StateSet expected) = 0;
  virtual base::Result<std::vector<WorkflowExecutionStep>> ListByExecution(
      const base::Context& ctx, std::string_view execution_id) = 0;
  virtual base::Result<std::vector<WorkflowExecutionStep>> ListPendingSteps(
      const base::Context& ctx, std::string_view execution_id) = 0;
  // Steps of every execution.
  virtual base::Result<std::vector<WorkflowExecutionStep>> ListRunningSteps(
      const base::Context& ctx) = 0;
  // Steps of every execution that have waited for an approval since `cutoff` or earlier (since
  // their start time, else their creation), the longest waiting first.
  virtual base::Result<std::vector<WorkflowExecutionStep>> ListAwaitingApprovalSince(
      const base::Context& ctx, base::Time cutoff) = 0;
};

// Thread-safe: stateless over the record store. Errors of lookups and queries read
// "workflow execution repository: <cause>"; a refused save is returned unchanged.
class StoreExecutionRepository final : public WorkflowExecutionRepository {
 public:
  explicit StoreExecutionRepository(framework::store::StoreSource store)
      : store_(std::move(store)) {}
  base::Status Create(const base::Context& ctx, WorkflowExecution& execution) override;
  base::Result<WorkflowExecution> GetByID(const base::Context& ctx, std::string_view id) override;
  base::Status Update(const base::Context& ctx, const WorkflowExecution& execution) override;
  base::Status UpdateIf(const base::Context& ctx, const WorkflowExecution& execution,
                        StateSet expected) override;
  base::Result<std::vector<WorkflowExecution>> ListByState(const base::Context& ctx,
                                                           std::string_view state) override;
  base::Result<std::vector<WorkflowExecution>> ListByWorkflowAndStates(
      const base::Context& ctx, std::string_view workflow_id,
      const std::vector<std::string>& states) override;
  base::Result<std::vector<WorkflowExecution>> ListRecentByWorkflow(const base::Context& ctx,
                                                                    std::string_view workflow_id,
                                                                    int64_t limit) override;
  base::Result<std::vector<WorkflowExecution>> ListByParentExecutionID(
      const base::Context& ctx, std::string_view parent_execution_id) override;
  base::Result<std::vector<WorkflowExecution>> ListUnfinishedChildren(
      const base::Context& ctx, std::string_view parent_execution_id,
      std::string_view parent_step_id, std::string_view after_id) override;
  base::Status InTransaction(const std::function<base::Status()>& fn) override;
  base::Result<int64_t> CountUnfinishedTopLevelRuns(const base::Context& ctx,
                                                    std::string_view user_id, int64_t cap) override;
  base::Result<int64_t> CountUnfinishedTopLevelRunsOfAccount(const base::Context& ctx,
                                                             std::string_view account_id,
                                                             int64_t cap) override;
  base::Result<int64_t> CountDescendants(const base::Context& ctx, std::string_view root_id,
                                         int64_t cap) override;

 private:
  framework::store::StoreSource store_;
};

// Thread-safe: stateless over the record store. Errors read
// "workflow execution step repository: <cause>".
class StoreStepRepository final : public WorkflowExecutionStepRepository {
 public:
  explicit StoreStepRepository(framework::store::StoreSource store) : store_(std::move(store)) {}
  base::Status Create(const base::Context& ctx, WorkflowExecutionStep& step) override;
  base::Result<WorkflowExecutionStep> GetByID(const base::Context& ctx,
                                              std::string_view id) override;
  base::Status Update(const base::Context& ctx, const WorkflowExecutionStep& step) override;
  base::Status UpdateIf(const base::Context& ctx, const WorkflowExecutionStep& step,
                        StateSet expected) override;
  base::Result<std::vector<WorkflowExecutionStep>> ListByExecution(
      const base::Context& ctx, std::string_view execution_id) override;
  base::Result<std::vector<WorkflowExecutionStep>> ListPendingSteps(
      const base::Context& ctx, std::string_view execution_id) override;
  base::Result<std::vector<WorkflowExecutionStep>> ListRunningSteps(
      const base::Context& ctx) override;
  base::Result<std::vector<WorkflowExecutionStep>> ListAwaitingApprovalSince(
      const base::Context& ctx, base::Time cutoff) override;

 private:
  framework::store::StoreSource store_;
};

// Without a store source: "workflow execution repository: app is required" and
// "workflow execution step repository: app is required".
base::Result<std::shared_ptr<StoreExecutionRepository>> NewWorkflowExecutionRepository(
    framework::store::StoreSource store);
base::Result<std::shared_ptr<StoreStepRepository>> NewWorkflowExecutionStepRepository(
    framework::store::StoreSource store);

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped
// ("2024-05-01T10:11:12.5Z").
std::string FormatRFC3339Nano(base::Time t);

}  // namespace tallowfen::workflow
