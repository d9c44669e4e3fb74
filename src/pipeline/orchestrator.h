// The pipeline orchestrator: the one place through which processing tasks are started, handed
// to the stage pollers and finished. It owns the fixed stage sequence, prepares each stage's
// input, stores each stage's result, moves a task on or ends it, and tells the document service
// the outcome through the completion callback.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/lifecycle.h"
#include "document/document.h"
#include "pipeline/failure.h"
#include "pipeline/task.h"

namespace tallowfen::framework {
class App;
}

namespace tallowfen::pipeline {

class StageResultCache;

// The fixed stage sequence: "content_extraction", "chunking", "embedding_generation".
const std::vector<std::string_view>& StageSequence();
// The stage after `stage`; nullopt for the last one and for stages outside the sequence.
std::optional<std::string_view> NextStage(std::string_view stage);

// A stage's input: absent, the task's document (content extraction), the object built from the
// stored content-extraction result (chunking), or the task itself (any other stage).
using StageInput = std::variant<std::monostate, document::Document, nlohmann::json, TaskPtr>;
// The name of the input's kind, for messages ("none", "document.Document", "map[string]any",
// "pipeline.DocumentProcessingTask").
std::string_view StageInputTypeName(const StageInput& input);

// The view that starts processing (held by the workspace service). Thread-safe.
class TaskCreator {
 public:
  virtual ~TaskCreator() = default;
  // Stores a task at "content_extraction", "pending"; works whether or not the orchestrator
  // runs. "failed to create task: %w".
  virtual base::Status CreateTask(const base::Context& ctx, std::string_view document_id,
                                  std::string_view account_id) = 0;
};

// How a stage ended, beyond success.
enum class StageOutcome {
  kFailed,     // the task fails now
  kRetryable,  // a transient failure: the task stays pending until it has failed too often
};

// What the pollers hold. Every operation but CreateTask fails with "orchestrator is not
// running" while it is stopped. Thread-safe.
class PipelineOrchestrator : public TaskCreator, public base::ServiceLifecycleManager {
 public:
  // At most 100 tasks, the accounts in turn (see TaskRepository::GetTasksForStage).
  virtual base::Result<std::vector<TaskPtr>> GetTasksForStage(
      const base::Context& ctx, std::string_view stage, const std::vector<std::string>& states) = 0;
  virtual base::Result<StageInput> GetTaskInput(const base::Context& ctx, const TaskPtr& task,
                                                std::string_view stage) = 0;
  // `result` is the stage's result as JSON (stored when given).
  virtual base::Status OnStageSuccessful(const base::Context& ctx, std::string_view stage,
                                         const TaskPtr& task,
                                         const std::optional<nlohmann::json>& result) = 0;
  // A retryable failure leaves the task pending for the stage's next batch until the task has
  // failed `max_attempts` times in that stage; then, and for any other failure, the task and
  // its document fail.
  virtual base::Status OnStageFailed(const base::Context& ctx, std::string_view stage,
                                     const TaskPtr& task, const base::Error& stage_error,
                                     StageOutcome outcome = StageOutcome::kFailed) = 0;
};

// Told when a task ends. Thread-safe.
class TaskCompletionCallback {
 public:
  virtual ~TaskCompletionCallback() = default;
  virtual base::Status OnTaskCompleted(const base::Context& ctx, const TaskPtr& task) = 0;
  // `stage` is the stage that failed.
  virtual base::Status OnTaskFailed(const base::Context& ctx, const TaskPtr& task,
                                    std::string_view stage, const base::Error& stage_error) = 0;
};

// Sets the task's document "processed" or "failed", acting as a system caller of the task's
// account; a failed document keeps why it failed, in words for its owner (the document's name,
// read through `documents` when given, appears in them).
class DocumentTaskCallback : public TaskCompletionCallback {
 public:
  explicit DocumentTaskCallback(std::shared_ptr<document::DocumentStatusUpdater> updater,
                                std::shared_ptr<document::DocumentProvider> documents = nullptr,
                                FailureSettings settings = {})
      : updater_(std::move(updater)),
        documents_(std::move(documents)),
        settings_(std::move(settings)) {}
  base::Status OnTaskCompleted(const base::Context& ctx, const TaskPtr& task) override;
  base::Status OnTaskFailed(const base::Context& ctx, const TaskPtr& task, std::string_view stage,
                            const base::Error& stage_error) override;

 private:
  std::shared_ptr<document::DocumentStatusUpdater> updater_;
  std::shared_ptr<document::DocumentProvider> documents_;
  FailureSettings settings_;
};

struct OrchestratorOptions {
  // Failures in one stage after which a task fails even when each was retryable.
  int max_attempts = 3;
  // Finished tasks whose document is still "processing" are looked for when the orchestrator
  // starts (and their callback run again) when this store is given.
  framework::App* app = nullptr;
};

class PipelineOrchestratorImpl : public PipelineOrchestrator {
 public:
  PipelineOrchestratorImpl(std::shared_ptr<TaskRepository> repository,
                           std::shared_ptr<StageResultCache> result_cache,
                           std::shared_ptr<document::DocumentProvider> document_provider,
                           std::shared_ptr<TaskCompletionCallback> callback,
                           OrchestratorOptions options = {});

  base::Status CreateTask(const base::Context& ctx, std::string_view document_id,
                          std::string_view account_id) override;
  base::Result<std::vector<TaskPtr>> GetTasksForStage(
      const base::Context& ctx, std::string_view stage,
      const std::vector<std::string>& states) override;
  base::Result<StageInput> GetTaskInput(const base::Context& ctx, const TaskPtr& task,
                                        std::string_view stage) override;
  base::Status OnStageSuccessful(const base::Context& ctx, std::string_view stage,
                                 const TaskPtr& task,
                                 const std::optional<nlohmann::json>& result) override;
  base::Status OnStageFailed(const base::Context& ctx, std::string_view stage, const TaskPtr& task,
                             const base::Error& stage_error,
                             StageOutcome outcome = StageOutcome::kFailed) override;
  // "orchestrator is already running" / "orchestrator is not running".
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;

  bool IsRunning() const;
  // Callbacks that failed and wait to be run again.
  size_t PendingCallbacks() const;
  // Callbacks whose failed retries are being counted (each until it succeeds or is given up).
  size_t CountedCallbacks() const;
  // Runs the waiting callbacks again (done at every GetTasksForStage).
  void RetryPendingCallbacks(const base::Context& ctx);

 private:
  struct PendingCallback {
    TaskPtr task;
    bool completed = true;
    std::optional<base::Error> stage_error;
    std::string stage;  // the stage that failed
  };
  base::Status NotRunning() const;
  // Runs the callback; a failure is kept for a later retry.
  void Notify(const base::Context& ctx, PendingCallback callback);
  base::Status RunCallback(const base::Context& ctx, const PendingCallback& callback);
  // Fails the task and its document.
  base::Status FailTask(const base::Context& ctx, std::string_view stage, const TaskPtr& task,
                        const base::Error& stage_error);
  // The task ended while its stage ran: nothing of the outcome is recorded.
  base::Status DropOutcome(std::string_view stage, const TaskPtr& task);
  // Counts a failed attempt; true when the task has attempts left.
  bool CountAttempt(const TaskPtr& task, std::string_view stage);
  void ForgetAttempts(const TaskPtr& task);
  // Documents left "processing" by a finished task (a crash between the two writes).
  void ReconcileFinishedTasks(const base::Context& ctx);

  std::shared_ptr<TaskRepository> repository_;
  std::shared_ptr<StageResultCache> result_cache_;
  std::shared_ptr<document::DocumentProvider> document_provider_;
  std::shared_ptr<TaskCompletionCallback> callback_;
  OrchestratorOptions options_;

  mutable std::shared_mutex mu_;  // guards running_
  bool running_ = false;

  mutable std::mutex state_mu_;                                  // guards the three below
  std::map<std::pair<std::string, std::string>, int> attempts_;  // (task id, stage)
  std::map<std::string, PendingCallback> pending_callbacks_;     // by task id
  std::map<std::string, int> callback_retries_;                  // by task id
};

}  // namespace tallowfen::pipeline
