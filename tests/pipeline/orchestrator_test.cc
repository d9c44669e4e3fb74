// The orchestrator over real tasks, results and documents: the stage sequence, failures,
// retries within the attempt limit, results that cannot be stored, and completion callbacks
// that fail.
#include "pipeline/orchestrator.h"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "app/migrated_app.h"
#include "auth/auth.h"
#include "document/service.h"
#include "errors/app_error.h"
#include "framework/app.h"
#include "framework/store/store.h"
#include "metadata/metadata.h"
#include "pipeline/failure.h"
#include "pipeline/result_cache.h"

namespace tallowfen::pipeline {
namespace {

using nlohmann::json;
const base::Context kCtx = base::Context::Background();

// Fails the first `failures` status updates, then passes them on.
class FlakyUpdater : public document::DocumentStatusUpdater {
 public:
  explicit FlakyUpdater(std::shared_ptr<document::DocumentStatusUpdater> inner)
      : inner_(std::move(inner)) {}
  base::Status UpdateDocumentStatus(const base::Context& ctx, const document::CallerInfo& caller,
                                    std::string_view id, std::string_view status) override {
    // A failure returns before the inner updater is called, so the document keeps its old status.
    // Both methods draw on the one counter, so it counts failed calls of either kind.
    if (failures > 0) {
      --failures;
      return base::Fail("database is locked");
    }
    return inner_->UpdateDocumentStatus(ctx, caller, id, status);
  }
  base::Status MarkDocumentFailed(const base::Context& ctx, const document::CallerInfo& caller,
                                  std::string_view id,
                                  const document::ProcessingFailure& failure) override {
    if (failures > 0) {
      --failures;
      return base::Fail("database is locked");
    }
    return inner_->MarkDocumentFailed(ctx, caller, id, failure);
  }
  // Zero lets each call through, so a test that leaves it alone sees the real updater's behaviour.
  std::atomic<int> failures{0};

 private:
  std::shared_ptr<document::DocumentStatusUpdater> inner_;
};

// Runs a real orchestrator, repository, cache and document service over one migrated test app.
// Only the status writes made by the completion callback pass through FlakyUpdater; the
// orchestrator itself and the tests use documents_ directly.
class OrchestratorTest : public ::testing::Test {
 protected:
  // The order matters: the document row must exist before a task can refer to it, and the
  // orchestrator must be started before Pending, because reading tasks fails while it is stopped.
  void SetUp() override {
    account_ = t_.Account("A", "placeholder0001").Id();
    ws_ = t_.Put("vq_workspaces", {{"name", "w"}, {"account", account_}}).Id();
    doc_ = t_.Put("vq_documents", {{"workspace_id", ws_},
                                   {"account", account_},
                                   {"name", "d"},
                                   {"path", "d"},
                                   {"status", "processing"},
                                   {"text_content", "# T"}})
               .Id();
    orchestrator_ = Make();
    ASSERT_TRUE(orchestrator_->Start(kCtx));
    ASSERT_TRUE(orchestrator_->CreateTask(kCtx, doc_, account_));
    // CreateTask is only checked for success here, so the task itself is fetched as the pending
    // one of the first stage.
    task_ = Pending("content_extraction");
    ASSERT_TRUE(task_);
  }
  // Each call gives a new orchestrator over the same repository, cache and documents, so a second
  // one finds what the first left in the store, as after a restart. The limit of three attempts is
  // what the retry test counts up to.
  std::shared_ptr<PipelineOrchestratorImpl> Make() {
    return std::make_shared<PipelineOrchestratorImpl>(
        repo_, cache_, documents_,
        std::make_shared<DocumentTaskCallback>(
            updater_, documents_, FailureSettings{.embedding_server = "http://127.0.0.1:11434"}),
        OrchestratorOptions{.max_attempts = 3, .app = &t_.app()});
  }
  // Gives the first pending task, or null when there is none or the read failed, so callers assert
  // on it. Reading a batch also makes the orchestrator retry waiting callbacks, and some tests
  // call this for that effect alone.
  TaskPtr Pending(std::string_view stage) {
    auto tasks = orchestrator_->GetTasksForStage(kCtx, stage, {"pending"});
    EXPECT_TRUE(tasks) << tasks.error().Text();
    return tasks && !tasks->empty() ? tasks->front() : nullptr;
  }
  // Reads the stored row afresh, so the checks see what was saved and not what task_ held when it
  // was fetched.
  framework::store::Record TaskRecord() {
    return t_.Get("vq_document_processing_tasks", task_->GetID());
  }
  std::string DocStatus() { return t_.Get("vq_documents", doc_).GetString("status"); }
  std::string DocField(std::string_view field) {
    return t_.Get("vq_documents", doc_).GetString(field);
  }

  // Must stay the first member: the initialisers below use its app, and members are built in this
  // order and destroyed in reverse, so the app outlives the services.
  testing::MigratedApp t_;
  std::shared_ptr<TaskRepository> repo_ = NewTaskRepository(t_.app());
  std::shared_ptr<StageResultCache> cache_ = NewStageResultCache(t_.app(), t_.app().Files());
  std::shared_ptr<document::DocumentService> documents_ = document::NewDocumentService(
      t_.app(), std::make_shared<metadata::MetadataRepository>(t_.app()),
      std::make_shared<auth::ResourceAuthorizerImpl>(t_.app()));
  // Wraps documents_ and so has to be declared after it.
  std::shared_ptr<FlakyUpdater> updater_ = std::make_shared<FlakyUpdater>(documents_);
  std::shared_ptr<PipelineOrchestratorImpl> orchestrator_;
  std::string account_, ws_, doc_;
  TaskPtr task_;
};

TEST_F(OrchestratorTest, ATaskGoesThroughTheThreeStagesAndItsDocumentIsProcessed) {
  auto input = orchestrator_->GetTaskInput(kCtx, task_, "content_extraction");
  ASSERT_TRUE(input) << input.error().Text();
  ASSERT_TRUE(std::holds_alternative<document::Document>(*input));
  // The null metadata and the absent processing time are deliberate: the chunking input read below
  // must have them filled in as an empty object and 0.
  ASSERT_TRUE(orchestrator_->OnStageSuccessful(kCtx, "content_extraction", task_,
                                               json{{"content", "# T"}, {"metadata", nullptr}}));

  TaskPtr chunking = Pending("chunking");
  ASSERT_TRUE(chunking);
  auto chunk_input = orchestrator_->GetTaskInput(kCtx, chunking, "chunking");
  ASSERT_TRUE(chunk_input) << chunk_input.error().Text();
  const json& object = std::get<json>(*chunk_input);
  EXPECT_EQ(object,
            (json{{"content", "# T"}, {"metadata", json::object()}, {"processing_time", 0}}));
  ASSERT_TRUE(orchestrator_->OnStageSuccessful(kCtx, "chunking", chunking, json{{"chunks", 1}}));

  TaskPtr embedding = Pending("embedding_generation");
  ASSERT_TRUE(embedding);
  // The embedding stage is handed the task itself and not the chunking result, unlike the stage
  // before it.
  EXPECT_TRUE(std::holds_alternative<TaskPtr>(
      *orchestrator_->GetTaskInput(kCtx, embedding, "embedding_generation")));
  ASSERT_TRUE(orchestrator_->OnStageSuccessful(kCtx, "embedding_generation", embedding,
                                               json{{"vector_count", 1}}));

  auto r = TaskRecord();
  EXPECT_EQ(r.GetString("global_state"), "completed");
  // Completion leaves the task in its last stage; global_state alone tells that it has ended.
  EXPECT_EQ(r.GetString("stage"), "embedding_generation");
  EXPECT_EQ(DocStatus(), "processed");
  // Results are kept after the task completes, one for each stage.
  for (std::string_view stage : StageSequence())
    EXPECT_TRUE(cache_->GetResult(kCtx, task_->GetID(), stage)) << stage;
}

TEST_F(OrchestratorTest, APermanentFailureEndsTaskAndDocumentAtOnce) {
  ASSERT_TRUE(
      orchestrator_->OnStageSuccessful(kCtx, "content_extraction", task_, json{{"content", "x"}}));
  // No outcome is passed, which counts as a permanent failure: one report ends the task, with no
  // further attempts. The stage is named by the argument, although task_ was fetched while the
  // task was still in extraction.
  ASSERT_TRUE(orchestrator_->OnStageFailed(kCtx, "chunking", task_, base::Error("bad markdown")));
  auto r = TaskRecord();
  EXPECT_EQ(r.GetString("stage"), "chunking");
  EXPECT_EQ(r.GetString("global_state"), "failed");
  // The stage's own state does not change; the failure is recorded in global_state only.
  EXPECT_EQ(r.GetString("chunking_state"), "pending");
  EXPECT_EQ(DocStatus(), "failed");
  // A failure in a later stage does not remove the results of the earlier ones.
  EXPECT_TRUE(cache_->GetResult(kCtx, task_->GetID(), "content_extraction"));
}

// The reason of a stage's failure stays with its document, in words for its owner; it goes once
// the document is processed again.
TEST_F(OrchestratorTest, AFailedDocumentKeepsWhyItFailedUntilItIsProcessedAgain) {
  // Three layers, with the address only in the innermost. The stored reason must name the server
  // and leave out both the path and the dial error.
  auto unreachable = errors::NewAppError(
      "embedding_failed", "embedding generation failed for task t",
      errors::NewAppError("connection_failed", "connection failed",
                          base::Error("Post \"http://127.0.0.1:11434/api/embed\": dial tcp "
                                      "127.0.0.1:11434: connection refused")));
  // The task is still in its first stage, but the reason is worded for the stage named in the
  // call.
  ASSERT_TRUE(orchestrator_->OnStageFailed(kCtx, "embedding_generation",
                                           Pending("content_extraction"), unreachable));
  EXPECT_EQ(DocStatus(), "failed");
  EXPECT_EQ(DocField("processing_error_kind"), "model_unreachable");
  EXPECT_EQ(DocField("processing_error"),
            "The embedding model server at http://127.0.0.1:11434 does not answer. Check that it "
            "is running and that its address is right under Settings → Model providers, then "
            "process the document again.");
  // Setting a new status is enough to clear both fields; nothing resets them separately.
  ASSERT_TRUE(documents_->UpdateDocumentStatus(kCtx, {account_, "", true}, doc_, "processed"));
  EXPECT_EQ(DocField("processing_error"), "");
  EXPECT_EQ(DocField("processing_error_kind"), "");
}

// A task cancelled while its stage ran: whatever the stage reports afterwards changes neither the
// task nor the document.
TEST_F(OrchestratorTest, TheOutcomeOfATaskThatEndedMeanwhileIsDropped) {
  const document::ProcessingFailure cancelled = CancelledFailure();
  // Written straight to the table, so the orchestrator is not told and task_ is still the object
  // fetched before the cancel. A late report has to be checked against the stored state.
  ASSERT_TRUE(t_.store().Exec(
      "UPDATE vq_document_processing_tasks SET global_state = 'failed' WHERE id = {:id}",
      {{"id", task_->GetID()}}));
  ASSERT_TRUE(documents_->MarkDocumentFailed(kCtx, {account_, "", true}, doc_, cancelled));
  // Both late reports return success: the stage did nothing wrong, its outcome just no longer
  // counts.
  EXPECT_TRUE(
      orchestrator_->OnStageSuccessful(kCtx, "content_extraction", task_, json{{"content", "x"}}));
  EXPECT_TRUE(orchestrator_->OnStageFailed(kCtx, "content_extraction", task_,
                                           base::Error("context canceled")));
  auto r = TaskRecord();
  EXPECT_EQ(r.GetString("stage"), "content_extraction");
  EXPECT_EQ(r.GetString("global_state"), "failed");
  EXPECT_EQ(DocStatus(), "failed");
  // Still the reason stored by the cancel. Had the late failure been recorded, it would have
  // replaced this one.
  EXPECT_EQ(DocField("processing_error_kind"), "cancelled");
  // A dropped outcome must not queue a callback either, or the next batch would change the
  // document after all.
  EXPECT_EQ(orchestrator_->PendingCallbacks(), 0u);
}

TEST_F(OrchestratorTest, ARetryableFailureKeepsTheTaskPendingUntilTheAttemptLimit) {
  base::Error busy("rate limited");
  // Attempts 1 and 2 stay below the limit of three, so the task remains pending and the document
  // is untouched; the third report, after the loop, reaches the limit and ends both.
  for (int attempt = 1; attempt < 3; ++attempt) {
    ASSERT_TRUE(orchestrator_->OnStageFailed(kCtx, "content_extraction", task_, busy,
                                             StageOutcome::kRetryable));
    EXPECT_EQ(TaskRecord().GetString("global_state"), "pending") << attempt;
    EXPECT_EQ(DocStatus(), "processing");
  }
  ASSERT_TRUE(orchestrator_->OnStageFailed(kCtx, "content_extraction", task_, busy,
                                           StageOutcome::kRetryable));
  EXPECT_EQ(TaskRecord().GetString("global_state"), "failed");
  EXPECT_EQ(DocStatus(), "failed");
}

TEST_F(OrchestratorTest, AResultThatCannotBeStoredFailsTheTaskInsteadOfRunningAgain) {
  // As JSON text the string gains two quotes, which puts it two bytes above kMaxResultFileBytes.
  json huge = std::string(kMaxResultFileBytes, 'x');
  auto st = orchestrator_->OnStageSuccessful(kCtx, "content_extraction", task_, huge);
  // The caller gets the error and the task is ended as well. Left pending, the task would run the
  // whole stage again only to produce the same oversized result.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("failed to store stage result: "));
  EXPECT_EQ(TaskRecord().GetString("global_state"), "failed");
  EXPECT_EQ(DocStatus(), "failed");
}

TEST_F(OrchestratorTest, AFailedCompletionCallbackIsRetriedAtTheNextBatch) {
  updater_->failures = 1;
  // Reports each stage in order with the same task_ and no result; a stage may succeed without
  // one, and the task still moves on.
  for (std::string_view stage : StageSequence())
    ASSERT_TRUE(orchestrator_->OnStageSuccessful(kCtx, stage, task_, std::nullopt));
  // The task's own completion is saved even though the callback failed, so for a while the task is
  // completed and its document still processing. The queued callback closes that gap.
  EXPECT_EQ(TaskRecord().GetString("global_state"), "completed");
  EXPECT_EQ(DocStatus(), "processing");
  EXPECT_EQ(orchestrator_->PendingCallbacks(), 1u);

  (void)Pending("chunking");  // any poller's batch
  EXPECT_EQ(DocStatus(), "processed");
  EXPECT_EQ(orchestrator_->PendingCallbacks(), 0u);
}

// The count of a callback's failed retries ends with the callback: one that got through leaves
// nothing behind (the counts of every task that ever failed would otherwise pile up).
TEST_F(OrchestratorTest, ACallbackThatGotThroughLeavesNoRetryCount) {
  updater_->failures = 2;  // the callback and its first retry
  // The last stage's callback uses up the first failure and the first batch's retry the second, so
  // the retry in the second batch gets through.
  for (std::string_view stage : StageSequence())
    ASSERT_TRUE(orchestrator_->OnStageSuccessful(kCtx, stage, task_, std::nullopt));
  (void)Pending("chunking");
  EXPECT_EQ(orchestrator_->PendingCallbacks(), 1u);
  // The callback is still waiting and now has one failed retry on record; both entries must go
  // once it succeeds.
  EXPECT_EQ(orchestrator_->CountedCallbacks(), 1u);
  (void)Pending("chunking");
  EXPECT_EQ(DocStatus(), "processed");
  EXPECT_EQ(orchestrator_->PendingCallbacks(), 0u);
  EXPECT_EQ(orchestrator_->CountedCallbacks(), 0u);
}

TEST_F(OrchestratorTest, StartFinishesDocumentsLeftProcessingByAnEndedTask) {
  // Completes the task in the repository alone, so no callback runs, as if the process had ended
  // between saving the task and updating the document.
  ASSERT_TRUE(repo_->UpdateTaskStage(kCtx, task_->GetID(), "embedding_generation", "completed"));
  ASSERT_TRUE(orchestrator_->Stop(kCtx));
  auto restarted = Make();
  // The new orchestrator has no queued callback to retry; Start must find the mismatch from the
  // stored task and document.
  ASSERT_TRUE(restarted->Start(kCtx));
  EXPECT_EQ(DocStatus(), "processed");
}

TEST_F(OrchestratorTest, ChunkingInputNeedsTextContent) {
  // The content is present but is a number, so this covers the wrong type and not a missing field.
  // Stored directly in the cache, it skips OnStageSuccessful, and task_ can stay in its first
  // stage.
  ASSERT_TRUE(cache_->SetResult(kCtx, task_->GetID(), "content_extraction", {{"content", 5}}));
  auto input = orchestrator_->GetTaskInput(kCtx, task_, "chunking");
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().Text(),
            "invalid content extraction result: missing or invalid content field");
}

TEST_F(OrchestratorTest, OnlyCreateTaskWorksWhileStopped) {
  // SetUp has already started it. The refused second Start leaves it running, so the Stop that
  // follows succeeds.
  auto again = orchestrator_->Start(kCtx);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "orchestrator is already running");
  ASSERT_TRUE(orchestrator_->Stop(kCtx));
  EXPECT_EQ(orchestrator_->Stop(kCtx).error().Text(), "orchestrator is not running");
  EXPECT_EQ(orchestrator_->GetTasksForStage(kCtx, "chunking", {}).error().Text(),
            "orchestrator is not running");
  EXPECT_FALSE(orchestrator_->OnStageFailed(kCtx, "chunking", task_, base::Error("x")));
  // Creating a task needs no running orchestrator, and it is accepted although doc_ still has the
  // pending task from SetUp.
  EXPECT_TRUE(orchestrator_->CreateTask(kCtx, doc_, account_));
}

}  // namespace
}  // namespace tallowfen::pipeline
