/*
 * Drives document tasks through the stages of StageSequence for workers that poll it. A worker
 * fetches tasks with GetTasksForStage, reads the input with GetTaskInput and reports through
 * OnStageSuccessful or OnStageFailed, which move the task on, leave it for another run or end it.
 * Completing or failing a task runs the callback; DocumentTaskCallback writes the outcome to the
 * document, and a callback that fails is queued for later polls. mu_ guards the running flag and
 * is held through a whole call; state_mu_ guards the attempt counts and the callback queue. Start
 * must come before a worker's calls.
 */
#include "pipeline/orchestrator.h"

#include <fmt/format.h>

#include "framework/app.h"
#include "framework/store/store.h"
#include "log/log.h"
#include "pipeline/result_cache.h"

namespace tallowfen::pipeline {

namespace {

constexpr int kTaskLimit = 100;
// A callback that keeps failing is given up after this many further tries.
constexpr int kMaxCallbackRetries = 100;

document::CallerInfo SystemCaller(const TaskPtr& task) {
  return document::CallerInfo{task->GetAccountID(), "", true};
}

}  // namespace

const std::vector<std::string_view>& StageSequence() {
  static const std::vector<std::string_view> kSequence = {kStageContentExtraction, kStageChunking,
                                                          kStageEmbeddingGeneration};
  return kSequence;
}

std::optional<std::string_view> NextStage(std::string_view stage) {
  const auto& seq = StageSequence();
  // The last stage gives nothing, and so does a name that is not in the list; OnStageSuccessful
  // takes nothing as the end of the pipeline.
  for (size_t i = 0; i + 1 < seq.size(); ++i) {
    if (seq[i] == stage) return seq[i + 1];
  }
  return std::nullopt;
}

std::string_view StageInputTypeName(const StageInput& input) {
  // The numbers follow the order of StageInput's alternatives, so a change to that order has to be
  // matched here.
  switch (input.index()) {
    case 0:
      return "none";
    case 1:
      return "document.Document";
    case 2:
      return "map[string]any";
    default:
      return "pipeline.DocumentProcessingTask";
  }
}

// ---- The document callback

namespace {

// Serves both outcomes: with `failure` set, the document is marked failed with its kind and
// reason, otherwise it gets `status`. `stage_error` goes only to the log, not to the document. The
// returned error matters, as Notify queues the callback again on it.
base::Status SetStatus(document::DocumentStatusUpdater& updater, const base::Context& ctx,
                       const TaskPtr& task, std::string_view status, const base::Error* stage_error,
                       const document::ProcessingFailure* failure) {
  const bool done = status == document::kStatusProcessed;
  std::string document_id = task->GetDocumentID();
  if (document_id.empty()) {
    log::Error()
        .Str("task_id", task->GetID())
        .Msg(done ? "Task completed but document ID is empty"
                  : "Task failed but document ID is empty");
    return base::Fail("empty document ID from task");
  }
  base::Status st =
      failure != nullptr
          ? updater.MarkDocumentFailed(ctx, SystemCaller(task), document_id, *failure)
          : updater.UpdateDocumentStatus(ctx, SystemCaller(task), document_id, status);
  if (!st) {
    log::Event e = log::Error();
    e.Err(st.error()).Str("task_id", task->GetID()).Str("document_id", document_id);
    if (stage_error) e.AnErr("stage_error", *stage_error);
    e.Msg(done ? "Failed to update document status to processed"
               : "Failed to update document status to failed");
    return base::Fail(base::Wrapf(st.error(), "failed to update document status to {}", status));
  }
  log::Event e = log::Info();
  e.Str("task_id", task->GetID()).Str("document_id", document_id);
  if (stage_error) e.AnErr("stage_error", *stage_error);
  if (failure) e.Str("processing_error_kind", failure->kind);
  e.Msg(done ? "Document marked as processed" : "Document marked as failed");
  return base::Ok();
}

}  // namespace

base::Status DocumentTaskCallback::OnTaskCompleted(const base::Context& ctx, const TaskPtr& task) {
  return SetStatus(*updater_, ctx, task, document::kStatusProcessed, nullptr, nullptr);
}

base::Status DocumentTaskCallback::OnTaskFailed(const base::Context& ctx, const TaskPtr& task,
                                                std::string_view stage,
                                                const base::Error& stage_error) {
  // The name is optional: without a provider, with an empty document ID or after a failed lookup
  // it stays empty, and the sentence says "this document". The document is marked failed all the
  // same.
  std::string name;
  if (documents_ && !task->GetDocumentID().empty()) {
    if (auto doc = documents_->GetDocument(ctx, SystemCaller(task), task->GetDocumentID()))
      name = doc->name;
  }
  document::ProcessingFailure failure = DescribeStageFailure(stage, stage_error, name, settings_);
  return SetStatus(*updater_, ctx, task, document::kStatusFailed, &stage_error, &failure);
}

// ---- The orchestrator

PipelineOrchestratorImpl::PipelineOrchestratorImpl(
    std::shared_ptr<TaskRepository> repository, std::shared_ptr<StageResultCache> result_cache,
    std::shared_ptr<document::DocumentProvider> document_provider,
    std::shared_ptr<TaskCompletionCallback> callback, OrchestratorOptions options)
    : repository_(std::move(repository)),
      result_cache_(std::move(result_cache)),
      document_provider_(std::move(document_provider)),
      callback_(std::move(callback)),
      options_(options) {
  if (options_.max_attempts < 1) options_.max_attempts = 1;
}

base::Status PipelineOrchestratorImpl::NotRunning() const {
  return base::Fail("orchestrator is not running");
}

bool PipelineOrchestratorImpl::IsRunning() const {
  std::shared_lock lock(mu_);
  return running_;
}

// Needs no running orchestrator: neither mu_ nor running_ is touched, so tasks can be created
// before Start.
base::Status PipelineOrchestratorImpl::CreateTask(const base::Context& ctx,
                                                  std::string_view document_id,
                                                  std::string_view account_id) {
  auto task = repository_->CreateTask(ctx, document_id, account_id);
  if (!task) {
    log::Error()
        .Err(task.error())
        .Str("document_id", document_id)
        .Str("account_id", account_id)
        .Msg("Failed to create task");
    return base::Fail(base::Wrap("failed to create task", task.error()));
  }
  log::Info()
      .Str("document_id", document_id)
      .Str("account_id", account_id)
      .Msg("Created new processing task");
  return base::Ok();
}

base::Result<std::vector<TaskPtr>> PipelineOrchestratorImpl::GetTasksForStage(
    const base::Context& ctx, std::string_view stage, const std::vector<std::string>& states) {
  // Held to the end of the method, so Stop, which needs the lock alone, waits for this call to
  // finish.
  std::shared_lock lock(mu_);
  if (!running_) return base::Fail(NotRunning().error());
  // Polling is what drives the retries of failed callbacks; without polls they stay queued.
  RetryPendingCallbacks(ctx);
  auto tasks = repository_->GetTasksForStage(ctx, stage, kTaskLimit, states);
  if (!tasks) {
    log::Error().Err(tasks.error()).Str("stage", stage).Msg("Failed to get tasks for stage");
    return base::Fail(base::Wrap("failed to get tasks for stage", tasks.error()));
  }
  if (!tasks->empty()) {
    log::Trace()
        .Str("stage", stage)
        .Int("count", static_cast<int>(tasks->size()))
        .Msg("Retrieved tasks for stage");
  }
  return tasks;
}

base::Result<StageInput> PipelineOrchestratorImpl::GetTaskInput(const base::Context& ctx,
                                                                const TaskPtr& task,
                                                                std::string_view stage) {
  std::shared_lock lock(mu_);
  if (!running_) return base::Fail(NotRunning().error());
  if (stage == kStageContentExtraction) {
    auto doc = document_provider_->GetDocument(ctx, SystemCaller(task), task->GetDocumentID());
    if (!doc) return base::Fail(base::Wrap("failed to fetch document", doc.error()));
    log::Debug()
        .Str("task_id", task->GetID())
        .Str("document_id", task->GetDocumentID())
        .Str("stage", stage)
        .Msg("Retrieved document for content extraction");
    return base::Result<StageInput>(std::in_place, std::in_place_type<document::Document>,
                                    std::move(*doc));
  }
  if (stage == kStageChunking) {
    auto stored = result_cache_->GetResult(ctx, task->GetID(), kStageContentExtraction);
    if (!stored)
      return base::Fail(base::Wrap("failed to retrieve content extraction result", stored.error()));
    // Chunking needs a string under "content", so its absence is an error; an empty string passes.
    // The other fields are optional: metadata falls back to {}, processing_time to 0, and
    // s3_result_files is left out.
    const nlohmann::json* content =
        stored->is_object() && stored->contains("content") ? &(*stored)["content"] : nullptr;
    if (!content || !content->is_string())
      return base::Fail("invalid content extraction result: missing or invalid content field");
    nlohmann::json input = nlohmann::json::object();
    input["content"] = *content;
    auto metadata = stored->find("metadata");
    input["metadata"] =
        metadata != stored->end() && metadata->is_object() ? *metadata : nlohmann::json::object();
    auto time = stored->find("processing_time");
    input["processing_time"] =
        time != stored->end() && time->is_number() ? *time : nlohmann::json(0);
    auto files = stored->find("s3_result_files");
    bool has_files = files != stored->end() && files->is_object();
    if (has_files) input["s3_result_files"] = *files;
    log::Debug()
        .Str("task_id", task->GetID())
        .Str("stage", stage)
        .Bool("has_s3_result_files", has_files)
        .Msg("Retrieved content extraction result for chunking");
    return base::Result<StageInput>(std::in_place, std::in_place_type<nlohmann::json>,
                                    std::move(input));
  }
  log::Debug()
      .Str("task_id", task->GetID())
      .Str("stage", stage)
      .Msg("Retrieved task input for stage");
  return base::Result<StageInput>(std::in_place, std::in_place_type<TaskPtr>, task);
}

// Counts one more failed attempt of this stage and says whether another may follow: with
// max_attempts 3, the counts 1 and 2 give true and 3 gives false. Each stage of a task has its own
// count, shared by failed runs and by outcomes that could not be recorded.
bool PipelineOrchestratorImpl::CountAttempt(const TaskPtr& task, std::string_view stage) {
  std::lock_guard lock(state_mu_);
  int& n = attempts_[{task->GetID(), std::string(stage)}];
  ++n;
  return n < options_.max_attempts;
}

void PipelineOrchestratorImpl::ForgetAttempts(const TaskPtr& task) {
  std::lock_guard lock(state_mu_);
  // The keys sort by task ID and then by stage, and the empty stage sorts before all others, so
  // the scan starts at the task's first entry and ends at the next task. erase returns the
  // following entry, which keeps the iterator valid.
  for (auto it = attempts_.lower_bound({task->GetID(), ""});
       it != attempts_.end() && it->first.first == task->GetID();) {
    it = attempts_.erase(it);
  }
}

base::Status PipelineOrchestratorImpl::OnStageSuccessful(
    const base::Context& ctx, std::string_view stage, const TaskPtr& task,
    const std::optional<nlohmann::json>& result) {
  std::shared_lock lock(mu_);
  if (!running_) return NotRunning();
  // A failure to record the outcome leaves the task pending for another run, until it has
  // happened too often; a result that can never be stored fails the task at once.
  auto retry_or_fail = [&](const base::Error& err) -> base::Status {
    // With max_attempts 3, the first two failures only return the error and the third also fails
    // the task. An oversized result skips the count. The error is returned even when FailTask
    // succeeds, so the caller learns that its outcome was not recorded.
    if (base::As<ResultTooLarge>(err) == nullptr && CountAttempt(task, stage))
      return base::Fail(err);
    (void)FailTask(ctx, stage, task, err);  // logs its own failure; `err` is the one to return
    return base::Fail(err);
  };
  if (result) {
    // Stored before the task moves on, because chunking reads this result in GetTaskInput and
    // another worker may pick the task up as soon as it is pending there.
    if (auto st = result_cache_->SetResult(ctx, task->GetID(), stage, *result); !st) {
      log::Error()
          .Err(st.error())
          .Str("task_id", task->GetID())
          .Str("stage", stage)
          .Msg("Failed to store stage result in cache");
      return retry_or_fail(base::Wrap("failed to store stage result", st.error()));
    }
  }
  if (auto next = NextStage(stage)) {
    if (auto st = repository_->MoveToStage(ctx, task->GetID(), stage, *next, kStateCompleted,
                                           kStatePending);
        !st) {
      // The task ended while the stage ran. Treating this as a failure to record would spend an
      // attempt and could lead to failing a cancelled task.
      if (base::Is(st.error(), ErrTaskEnded())) return DropOutcome(stage, task);
      log::Error()
          .Err(st.error())
          .Str("task_id", task->GetID())
          .Str("current_stage", stage)
          .Str("next_stage", *next)
          .Msg("Failed to move task to next stage");
      return retry_or_fail(base::Wrap("failed to move task to next stage", st.error()));
    }
    log::Info()
        .Str("task_id", task->GetID())
        .Str("current_stage", stage)
        .Str("next_stage", *next)
        .Msg("Task moved to next stage");
    return base::Ok();
  }
  if (auto st = repository_->UpdateTaskStage(ctx, task->GetID(), stage, kStateCompleted); !st) {
    if (base::Is(st.error(), ErrTaskEnded())) return DropOutcome(stage, task);
    log::Error()
        .Err(st.error())
        .Str("task_id", task->GetID())
        .Msg("Failed to update task to completed state");
    return retry_or_fail(base::Wrap("failed to update task to completed state", st.error()));
  }
  // The counts are dropped only once the end is recorded; dropped earlier, each failed update
  // would start the count afresh and the limit would not be reached.
  ForgetAttempts(task);
  Notify(ctx, PendingCallback{task, true, std::nullopt, {}});
  log::Info().Str("task_id", task->GetID()).Msg("Task completed all stages");
  return base::Ok();
}

base::Status PipelineOrchestratorImpl::OnStageFailed(const base::Context& ctx,
                                                     std::string_view stage, const TaskPtr& task,
                                                     const base::Error& stage_error,
                                                     StageOutcome outcome) {
  std::shared_lock lock(mu_);
  if (!running_) return NotRunning();
  // Outcomes other than kRetryable are not counted and go straight to FailTask. A retry writes
  // nothing to the repository, so the task keeps its stored state, and the Ok returned means that
  // the failure was handled, not that the stage succeeded.
  if (outcome == StageOutcome::kRetryable && CountAttempt(task, stage)) {
    int attempt = 0;
    {
      std::lock_guard state_lock(state_mu_);
      attempt = attempts_[{task->GetID(), std::string(stage)}];
    }
    log::Warn()
        .Err(stage_error)
        .Str("task_id", task->GetID())
        .Str("document_id", task->GetDocumentID())
        .Str("stage", stage)
        .Int("attempt", attempt)
        .Int("max_attempts", options_.max_attempts)
        .Msg("Stage failed, task will be retried");
    return base::Ok();
  }
  return FailTask(ctx, stage, task, stage_error);
}

// Records the failure first and tells the document after. When the update fails, no callback runs
// and the counts stay: with a limit of 3, the next failed run counts 4, which is not below 3, and
// comes here again.
base::Status PipelineOrchestratorImpl::FailTask(const base::Context& ctx, std::string_view stage,
                                                const TaskPtr& task,
                                                const base::Error& stage_error) {
  if (auto st = repository_->UpdateTaskStage(ctx, task->GetID(), stage, kStateFailed); !st) {
    if (base::Is(st.error(), ErrTaskEnded())) return DropOutcome(stage, task);
    log::Error()
        .Err(st.error())
        .Str("task_id", task->GetID())
        .Str("stage", stage)
        .Msg("Failed to update stage to failed state");
    return base::Fail(base::Wrap("failed to update stage state", st.error()));
  }
  ForgetAttempts(task);
  Notify(ctx, PendingCallback{task, false, stage_error, std::string(stage)});
  log::Info()
      .Str("task_id", task->GetID())
      .Str("stage", stage)
      .AnErr("stage_error", stage_error)
      .Msg("Task failed at stage");
  return base::Ok();
}

// Returns Ok and runs no callback: the task's end was recorded elsewhere, and reporting this stage
// too could overwrite the document's status.
base::Status PipelineOrchestratorImpl::DropOutcome(std::string_view stage, const TaskPtr& task) {
  ForgetAttempts(task);
  log::Info()
      .Str("task_id", task->GetID())
      .Str("document_id", task->GetDocumentID())
      .Str("stage", stage)
      .Msg("Task ended while its stage ran (cancelled); the stage's outcome is dropped");
  return base::Ok();
}

base::Status PipelineOrchestratorImpl::RunCallback(const base::Context& ctx,
                                                   const PendingCallback& callback) {
  if (!callback_) return base::Ok();
  if (callback.completed) return callback_->OnTaskCompleted(ctx, callback.task);
  // The stage and error recorded with the failure are preferred; the task's own stage and a plain
  // "task failed" fill in where they are missing.
  return callback_->OnTaskFailed(
      ctx, callback.task, callback.stage.empty() ? callback.task->GetStage() : callback.stage,
      callback.stage_error.value_or(base::Error("task failed")));
}

// Runs with mu_ held by its callers, so a callback must not call back into methods that lock mu_.
// state_mu_ is taken only after the callback has returned, so a slow one does not hold up other
// workers' counts.
void PipelineOrchestratorImpl::Notify(const base::Context& ctx, PendingCallback callback) {
  auto st = RunCallback(ctx, callback);
  if (st) return;
  log::Error()
      .Err(st.error())
      .Str("task_id", callback.task->GetID())
      .Msg(callback.completed ? "Failed to handle task completion callback"
                              : "Failed to handle task failure callback");
  // Tried again at the pollers' next batches, so that the document does not stay "processing".
  std::lock_guard lock(state_mu_);
  pending_callbacks_[callback.task->GetID()] = std::move(callback);
}

void PipelineOrchestratorImpl::RetryPendingCallbacks(const base::Context& ctx) {
  std::map<std::string, PendingCallback> pending;
  {
    std::lock_guard lock(state_mu_);
    // Takes the whole queue at once, so pollers running side by side do not run the same entry
    // twice, and the callbacks run without state_mu_.
    pending.swap(pending_callbacks_);
  }
  for (auto& [id, callback] : pending) {
    auto st = RunCallback(ctx, callback);
    std::lock_guard lock(state_mu_);
    if (st) {
      // Its count ends with it.
      callback_retries_.erase(id);
      log::Info().Str("task_id", id).Msg("Task callback succeeded on retry");
      continue;
    }
    int& tries = callback_retries_[id];
    // The hundredth failed retry is the last: the count reaches 100 and the entry is dropped. A
    // not-found error drops it at the first retry that meets it.
    if (++tries >= kMaxCallbackRetries || base::Is(st.error(), base::ErrNotFound())) {
      log::Error().Err(st.error()).Str("task_id", id).Msg("Giving up on task callback");
      callback_retries_.erase(id);
      continue;
    }
    // emplace leaves alone an entry that Notify queued for the same task in the meantime, so the
    // newer outcome is kept.
    pending_callbacks_.emplace(id, std::move(callback));
  }
}

size_t PipelineOrchestratorImpl::PendingCallbacks() const {
  std::lock_guard lock(state_mu_);
  return pending_callbacks_.size();
}

size_t PipelineOrchestratorImpl::CountedCallbacks() const {
  std::lock_guard lock(state_mu_);
  return callback_retries_.size();
}

// Makes up for callbacks lost with the process: the retry queue lives in memory only, so a
// document could stay "processing" after its task ended. Without an app or a store it does
// nothing.
void PipelineOrchestratorImpl::ReconcileFinishedTasks(const base::Context& ctx) {
  if (options_.app == nullptr || options_.app->StorePtr() == nullptr) return;
  // The newest task of each "processing" document, when that task has already ended.
  auto rows = options_.app->Store().Query(
      "SELECT t.id AS id, t.global_state AS state FROM vq_document_processing_tasks t "
      "JOIN vq_documents d ON d.id = t.document_id "
      "WHERE d.status = {:processing} AND t.global_state IN ({:completed}, {:failed}) "
      "AND NOT EXISTS (SELECT 1 FROM vq_document_processing_tasks n "
      "WHERE n.document_id = t.document_id AND (n.created > t.created OR "
      "(n.created = t.created AND n.rowid > t.rowid)))",
      {{"processing", std::string(document::kStatusProcessing)},
       {"completed", std::string(kStateCompleted)},
       {"failed", std::string(kStateFailed)}});
  if (!rows) {
    log::Error().Err(rows.error()).Msg("Failed to look for finished tasks of processing documents");
    return;
  }
  for (const auto& row : *rows) {
    auto task = repository_->GetByID(ctx, row.Text("id"));
    // A task that cannot be loaded is passed over, so the others still get finished.
    if (!task) continue;
    bool completed = row.Text("state") == kStateCompleted;
    log::Info()
        .Str("task_id", (*task)->GetID())
        .Str("document_id", (*task)->GetDocumentID())
        .Msg("Finishing the document of an ended task");
    // The query brings no stage error, so a failed task gets this general one; lacking an
    // application code, it leads DescribeStageFailure to the internal-error sentence.
    Notify(ctx, PendingCallback{*task, completed,
                                completed ? std::nullopt
                                          : std::optional<base::Error>(
                                                base::Error("processing task had failed")),
                                (*task)->GetStage()});
  }
}

base::Status PipelineOrchestratorImpl::Start(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (running_) return base::Fail("orchestrator is already running");
  running_ = true;
  log::Info().Msg("Pipeline orchestrator started");
  // Runs while mu_ is held alone, so workers get no tasks until this is done; nothing called from
  // here may lock mu_ again.
  ReconcileFinishedTasks(ctx);
  return base::Ok();
}

base::Status PipelineOrchestratorImpl::Stop(const base::Context& ctx) {
  (void)ctx;
  // Waits for calls in progress, which hold the lock shared. Queued callbacks and counts are kept,
  // so polls after a later Start go on with them.
  std::unique_lock lock(mu_);
  if (!running_) return NotRunning();
  running_ = false;
  log::Info().Msg("Pipeline orchestrator stopped");
  return base::Ok();
}

}  // namespace tallowfen::pipeline
