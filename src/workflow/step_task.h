// The step task contract every step kind implements, the executor that runs one task and records
// its outcome on the step record, the task contexts through which a running step is cancelled,
// and the initializer that makes an execution runnable.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "workflow/definition.h"
#include "workflow/execution.h"

namespace tallowfen::workflow {

struct StepTaskResult {
  Value outputs;  // an object, or null
  // "success", "failed", "awaiting_approval", "awaiting_subworkflow", "awaiting_loop"; the
  // executor itself records "cancelled".
  std::string state;
  std::string error_message;
};

// One step of one run, built by the step task factory. Run returns a result or an error, never
// neither. Tasks may be run on a worker thread while the runner waits; they hold what they need
// by value or shared pointer.
class StepTask {
 public:
  virtual ~StepTask() = default;
  virtual std::string ID() const = 0;
  virtual std::string Name() const = 0;
  virtual base::Result<StepTaskResult> Run(const base::Context& ctx) = 0;
  // The step record the task was built with (shared with the runner), or null.
  virtual std::shared_ptr<WorkflowExecutionStep> StepExecution() const = 0;
};

// The cancel functions of the steps that are running, by step record id. One instance is shared
// by the step runner and step control.
class TaskContextManager {
 public:
  virtual ~TaskContextManager() = default;
  // "task context not found for step <id>" when none is known.
  virtual base::Status CancelTask(std::string_view step_id) = 0;
  virtual std::pair<base::Context, base::CancelFunc> CreateTaskContext(
      const base::Context& ctx, std::string_view step_id) = 0;
  virtual std::optional<base::CancelFunc> GetTaskContext(std::string_view step_id) const = 0;
  // True when CancelTask reached the step's current context.
  virtual bool WasCancelled(std::string_view step_id) const = 0;
  virtual void RemoveTask(std::string_view step_id) = 0;
};

// Thread-safe: a reader-writer lock guards the map; cancel functions run outside it.
class TaskContextManagerImpl final : public TaskContextManager {
 public:
  base::Status CancelTask(std::string_view step_id) override;
  std::pair<base::Context, base::CancelFunc> CreateTaskContext(const base::Context& ctx,
                                                               std::string_view step_id) override;
  std::optional<base::CancelFunc> GetTaskContext(std::string_view step_id) const override;
  bool WasCancelled(std::string_view step_id) const override;
  void RemoveTask(std::string_view step_id) override;

 private:
  struct Entry {
    base::CancelFunc cancel;
    bool cancelled = false;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> contexts_;
};

class StepTaskExecutor {
 public:
  virtual ~StepTaskExecutor() = default;
  virtual base::Result<StepTaskResult> Execute(const base::Context& ctx, StepTask& task) = 0;
};

// Runs a task and records its outcome on the step record: "running" before it runs (only while
// the record still holds the state the caller read), then the task's state, a waiting state,
// "failed" or "cancelled". A user's cancellation (CancelTask) wins over whatever the task
// returned. A context ended by the runner's own stop leaves the record "running", for the next
// start's recovery to run the step again. Every outcome is written only while the record is
// still "running"; when another writer got there first (a cancel request), its state stays and
// is returned. Thread-safe: holds only thread-safe collaborators.
class StepTaskExecutorImpl final : public StepTaskExecutor {
 public:
  StepTaskExecutorImpl(std::shared_ptr<WorkflowExecutionStepRepository> steps,
                       std::shared_ptr<TaskContextManager> contexts = nullptr,
                       const base::Clock& clock = base::Clock::Real());
  base::Result<StepTaskResult> Execute(const base::Context& ctx, StepTask& task) override;

 private:
  // Writes the outcome; on a conflict, reads the record back into `step`.
  base::Status Record(const base::Context& ctx, WorkflowExecutionStep& step);

  std::shared_ptr<WorkflowExecutionStepRepository> steps_;
  std::shared_ptr<TaskContextManager> contexts_;
  const base::Clock& clock_;
};

class WorkflowExecutionStepInitializer {
 public:
  virtual ~WorkflowExecutionStepInitializer() = default;
  // One "pending" step record per step, the step order, state "running" and the start time.
  virtual base::Status Initialize(const base::Context& ctx, WorkflowExecution& execution,
                                  const WorkflowDefinition& definition) = 0;
};

// Thread-safe: holds only the repositories.
class StepInitializer final : public WorkflowExecutionStepInitializer {
 public:
  StepInitializer(std::shared_ptr<WorkflowExecutionRepository> executions,
                  std::shared_ptr<WorkflowExecutionStepRepository> steps,
                  const base::Clock& clock = base::Clock::Real());
  // Errors: "workflow step missing name", "duplicate workflow step <name>" (nothing written),
  // the repositories' errors (records made before stay).
  base::Status Initialize(const base::Context& ctx, WorkflowExecution& execution,
                          const WorkflowDefinition& definition) override;

 private:
  std::shared_ptr<WorkflowExecutionRepository> executions_;
  std::shared_ptr<WorkflowExecutionStepRepository> steps_;
  const base::Clock& clock_;
};

// Marks a run that could not be prepared "failed" with `cause` as its message and the completion
// time now, while it is still "preparing" (logged, never fails).
void FailPreparingExecution(const base::Context& ctx, WorkflowExecutionRepository& executions,
                            WorkflowExecution& execution, const base::Error& cause,
                            const base::Clock& clock);

// The most a step record's inputs or outputs may hold, by the size of their JSON text (the
// record store's limit of a JSON field, measured by FitsJsonField).
inline constexpr size_t kMaxStepInputBytes = kMaxRecordJsonBytes;
inline constexpr size_t kMaxStepOutputBytes = kMaxRecordJsonBytes;
// A failure reason stored on a step is cut to this many bytes (on a code-point boundary).
inline constexpr size_t kMaxStepReasonBytes = 1000;
// `reason` followed by `suffix`, both within kMaxStepReasonBytes: a longer reason keeps its
// beginning and its end (the innermost cause) around " ... ", cut on code-point boundaries.
std::string ShortReason(std::string_view reason, std::string_view suffix = "");

// The default step timeout (the step's `timeout` seconds when set).
inline constexpr std::chrono::seconds kDefaultStepTimeout{3600};
std::chrono::seconds StepTimeout(const StepDefinition* step);

}  // namespace tallowfen::workflow
