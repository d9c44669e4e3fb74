// Processing tasks: one run of the ingestion pipeline for one document, kept in
// `vq_document_processing_tasks`, and the repository that creates, loads and moves them.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tallowfen::framework {
class App;
}

namespace tallowfen::pipeline {

// ---- Stages and states -----------------------------------------------------------------------

// A stage value; each names the task fields "<stage>_state" and "<stage>_duration".
using DocumentProcessingStage = std::string;
inline constexpr std::string_view kStageContentExtraction = "content_extraction";
inline constexpr std::string_view kStagePreprocessing = "preprocessing";
inline constexpr std::string_view kStageChunking = "chunking";
inline constexpr std::string_view kStageMetadataEnrichment = "metadata_enrichment";
inline constexpr std::string_view kStageEmbeddingGeneration = "embedding_generation";
inline constexpr std::string_view kStageVectorStorage = "vector_storage";
inline constexpr std::string_view kStageIndexing = "indexing";
inline constexpr std::string_view kStageQualityValidation = "quality_validation";

// The eight values that name task fields.
inline constexpr std::array<std::string_view, 8> kAllStages = {
    kStageContentExtraction,   kStagePreprocessing, kStageChunking, kStageMetadataEnrichment,
    kStageEmbeddingGeneration, kStageVectorStorage, kStageIndexing, kStageQualityValidation};
bool IsKnownStage(std::string_view stage);

using TaskState = std::string;
inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateCancelled = "cancelled";

// "completed", "failed" and "cancelled": nothing moves such a task again.
bool IsFinalTaskState(std::string_view state);
// What the updates answer for a task that has already ended (it was cancelled while its stage
// ran): "task has already ended", returned unwrapped and left unchanged.
const base::Error& ErrTaskEnded();

// ---- The task view ---------------------------------------------------------------------------

// Read-only view of one task as it was loaded. The workspace id and the document's account are
// read from the task's document at each load (never stored with the task). Immutable, so safe
// to share between threads.
class DocumentProcessingTask {
 public:
  virtual ~DocumentProcessingTask() = default;
  virtual std::string GetID() const = 0;
  virtual std::string GetDocumentID() const = 0;
  virtual std::string GetAccountID() const = 0;
  virtual std::string GetWorkspaceID() const = 0;
  // The `account` of the task's document when the task was loaded.
  virtual std::string GetDocumentAccountID() const = 0;
  virtual std::string GetStage() const = 0;
  virtual std::string GetGlobalState() const = 0;
};
using TaskPtr = std::shared_ptr<const DocumentProcessingTask>;

// A task from its values (for stage services called outside the pipeline, and tests).
TaskPtr NewTaskView(std::string id, std::string document_id, std::string account_id,
                    std::string workspace_id, std::string document_account_id = {},
                    std::string stage = std::string(kStageContentExtraction),
                    std::string global_state = std::string(kStatePending));

// ---- The repository --------------------------------------------------------------------------

// Errors are plain errors wrapping their cause ("failed to create task: <cause>"). Stateless
// over the record store, thread-safe.
class TaskRepository {
 public:
  virtual ~TaskRepository() = default;
  // A new task at "content_extraction", every state "pending".
  virtual base::Result<TaskPtr> CreateTask(const base::Context& ctx, std::string_view document_id,
                                           std::string_view account_id) = 0;
  virtual base::Result<TaskPtr> GetByID(const base::Context& ctx, std::string_view task_id) = 0;
  // The accounts in turn, oldest created first within each: the oldest task of every account
  // (oldest first), then the second oldest of every account, and so on. `limit` <= 0 means no
  // limit; no states means any state. A task whose document cannot be read is logged and left
  // out.
  virtual base::Result<std::vector<TaskPtr>> GetTasksForStage(
      const base::Context& ctx, std::string_view stage, int limit,
      const std::vector<std::string>& states) = 0;
  // Sets `stage` and `global_state` only. ErrTaskEnded when the task has ended.
  virtual base::Status UpdateTaskStage(const base::Context& ctx, std::string_view task_id,
                                       std::string_view stage, std::string_view state) = 0;
  // Sets the from-stage's state field, the to-stage's state field, `stage` and `global_state`,
  // in that order, in one save. ErrTaskEnded when the task has ended.
  virtual base::Status MoveToStage(const base::Context& ctx, std::string_view task_id,
                                   std::string_view from_stage, std::string_view to_stage,
                                   std::string_view from_state, std::string_view to_state) = 0;
};

std::shared_ptr<TaskRepository> NewTaskRepository(framework::App& app);

}  // namespace tallowfen::pipeline
