/*
 * Starts, reports and cancels the processing of single documents, and runs the same start over a
 * whole workspace for a reprocess. Starting creates a pipeline task and marks the document as
 * processing; from then on the store holds the state, and status answers are put together from the
 * task and document records. Cancelling ends the task in the store first and only then signals the
 * running stage. A reprocess opens an operation in the tracker, queues the documents, and is
 * closed later by repeated progress checks that count the documents still pending or processing.
 */
#include "workspace/processing.h"

#include <fmt/format.h>

#include "document/service.h"
#include "framework/app.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "ids/ids.h"
#include "log/log.h"
#include "pipeline/failure.h"
#include "pipeline/orchestrator.h"
#include "pipeline/running.h"
#include "vector/service.h"
#include "workspace/errors.h"
#include "workspace/repository.h"

namespace tallowfen::workspace {
namespace {

namespace store = framework::store;
namespace db = framework::db;

constexpr std::string_view kDocumentsCollection = "vq_documents";
constexpr std::string_view kTasksCollection = "vq_document_processing_tasks";
constexpr std::string_view kStatusProcessing = "processing";
// Part of the id that a start hands out and that ResolveTask recomputes to recognise it. Both must
// use the same stage, or ids already given to callers would no longer resolve.
constexpr std::string_view kStageContentExtraction = "content_extraction";

// The record is absent only when the id handed out by a start is asked for and no latest task was
// found; an id that matches nothing is an error instead.
struct ResolvedTask {
  std::optional<store::Record> record;  // none: the document has no task
  bool newest = false;                  // the document's latest run
};

// The task a processing id names for the document: the id the start of processing answers
// names the document's latest task; a task's own id names that task, when it is one of the
// document's. ErrProcessingNotFound for any other id.
base::Result<ResolvedTask> ResolveTask(store::Store& s, std::string_view document_id,
                                       std::string_view processing_id) {
  // `rowid` breaks the tie when two tasks carry the same creation time, so the latest run is
  // always a single, definite one.
  auto newest = s.QueryOne(
      "SELECT id FROM vq_document_processing_tasks WHERE document_id = {:doc} "
      "ORDER BY created DESC, rowid DESC LIMIT 1",
      {{"doc", std::string(document_id)}});
  std::string newest_id = newest ? newest->Text("id") : std::string();
  ResolvedTask out;
  std::string wanted;
  // This id is computed from the document and a fixed stage, not from a run. After a second start,
  // the id from the first start therefore names the second run; only a task's own id keeps
  // pointing at an older one.
  if (processing_id == ids::GenerateTaskID(document_id, kStageContentExtraction)) {
    if (newest_id.empty()) return out;
    wanted = newest_id;
  } else {
    wanted = std::string(processing_id);
  }
  auto task = s.FindRecordById(kTasksCollection, wanted);
  // A task of another document gets the same answer as an unknown id, so a caller cannot read or
  // cancel it through this document.
  if (!task || task->GetString("document_id") != document_id)
    return base::Fail(ErrProcessingNotFound());
  // Compared by id, so a caller that passes the latest task's own id is also treated as asking for
  // the newest run. This has to come before the move below, which empties `task`.
  out.newest = task->Id() == newest_id;
  out.record = std::move(*task);
  return out;
}

// Completed stages in percent: 0, 33, 66, 100.
int StageProgress(std::string_view stage) {
  // The share is index times 100 over the number of stages, multiplied first because integer
  // division would otherwise give 0. With three stages, index 1 gives 100 / 3 = 33 and index 2
  // gives 200 / 3 = 66. The loop cannot yield 100; the callers set that themselves for a completed
  // run. An unknown stage counts as 0.
  const auto& seq = pipeline::StageSequence();
  for (size_t i = 0; i < seq.size(); ++i) {
    if (seq[i] == stage) return static_cast<int>(i * 100 / seq.size());
  }
  return 0;
}

std::string StageMessage(std::string_view stage) {
  if (stage == pipeline::kStageContentExtraction) return "Extracting content";
  if (stage == pipeline::kStageChunking) return "Splitting into chunks";
  if (stage == pipeline::kStageEmbeddingGeneration) return "Generating embeddings";
  return "Processing in progress";
}

// Used when the document has no task to report on, so stage and start time stay unset. An empty
// status is reported as "pending", and any status other than processed, failed or processing gets
// the "Not processed yet" message.
DocProcessingStatus StatusOfDocument(const store::Record& doc, std::string_view processing_id) {
  DocProcessingStatus status;
  status.id = std::string(processing_id);
  status.document_id = doc.Id();
  std::string s = doc.GetString("status");
  status.status = s.empty() ? "pending" : s;
  if (s == document::kStatusProcessed) {
    status.progress = 100;
    status.message = "Processing complete";
    status.completed_at = doc.GetDateTime("last_processed");
  } else if (s == document::kStatusFailed) {
    status.message = "Processing failed";
    status.error = doc.GetString(document::kFieldProcessingError);
    status.completed_at = doc.GetDateTime("last_processed");
  } else if (s == document::kStatusProcessing) {
    status.message = "Processing in progress";
  } else {
    status.message = "Not processed yet";
  }
  return status;
}

}  // namespace

// The app and the clock are held by reference and not owned, so both must outlive this object.
// `vector_service_` and `running_tasks_` may be null and are tested before use; the repository,
// task creator and tracker are used without a test.
DocumentProcessing::DocumentProcessing(const WorkspaceServiceDeps& deps)
    : app_(*deps.app),
      repo_(deps.repository),
      task_creator_(deps.task_creator),
      vector_service_(deps.vector_service),
      tracker_(deps.tracker),
      running_tasks_(deps.running_tasks),
      clock_(deps.clock ? *deps.clock : base::Clock::Real()) {}

// The options are accepted but not used. A document may be started from any status except
// processing, so failed and already processed ones can run again.
base::Result<DocProcessingStatus> DocumentProcessing::StartDocProcessing(
    const base::Context& ctx, std::string_view document_id, const std::vector<ProcessOpts>&) {
  if (document_id.empty()) return base::Fail(ErrDocIDRequired());
  std::string account;
  // Carries the exact error out of the transaction callback, so callers can still recognise the
  // fixed errors by identity.
  std::optional<base::Error> failure;
  // The status test, the task and the status change are one transaction, so two concurrent
  // starts of one document cannot both create a task.
  base::Status st = app_.Store().RunInTransaction([&](store::Store& tx) -> base::Status {
    auto doc = tx.FindRecordById(kDocumentsCollection, document_id);
    if (!doc) {
      log::Ctx(ctx)
          .Error()
          .Err(doc.error())
          .Str("document_id", document_id)
          .Msg("Failed to get document");
      // Every lookup failure is answered as not found; the underlying error goes only to the log.
      failure = ErrDocNotFound();
      return base::Fail(*failure);
    }
    if (doc->GetString("status") == kStatusProcessing) {
      failure = ErrDocAlreadyProcessing();
      return base::Fail(*failure);
    }
    account = doc->GetString("account");
    if (account.empty()) {
      failure = base::Error("document account is missing");
      return base::Fail(*failure);
    }
    // The task comes before the status change: if it cannot be created, the document is not marked
    // as processing with nothing to work on it.
    if (auto created = task_creator_->CreateTask(ctx, document_id, account); !created) {
      log::Ctx(ctx)
          .Error()
          .Err(created.error())
          .Str("document_id", document_id)
          .Msg("Failed to create pipeline task");
      failure = base::Wrap("failed to create pipeline task", created.error());
      return base::Fail(*failure);
    }
    // A new run: the failure of an earlier one no longer applies.
    document::SetProcessingStatus(*doc, kStatusProcessing, nullptr, clock_.Now());
    if (auto saved = tx.SaveNoValidate(*doc); !saved) {
      log::Ctx(ctx)
          .Error()
          .Err(saved.error())
          .Str("document_id", document_id)
          .Msg("Failed to update document status");
      failure = base::Wrap("failed to update document status", saved.error());
      return base::Fail(*failure);
    }
    return base::Ok();
  });
  // `failure` is empty when the transaction itself failed and not a step in the callback; then the
  // store's error is returned.
  if (!st) return base::Fail(failure ? *failure : st.error());
  log::Ctx(ctx)
      .Info()
      .Str("document_id", document_id)
      .Str("account_id", account)
      .Msg("Document processing task created in pipeline");
  DocProcessingStatus status;
  // Not the new task's own id but the computed one that ResolveTask maps to the document's latest
  // task.
  status.id = ids::GenerateTaskID(document_id, kStageContentExtraction);
  status.document_id = std::string(document_id);
  // The document is already stored as processing at this point; the answer says "pending" because
  // no stage has begun, which matches what StatusOfTask reports for a queued task.
  status.status = "pending";
  status.progress = 0;
  status.message = "Queued for processing";
  // Taken from the clock here, while later status calls report the task's creation time, so the
  // two can differ slightly.
  status.started_at = clock_.Now();
  return status;
}

// The document and the task are read separately, without a transaction, so the pair may show a run
// halfway through ending. StatusOfTask allows for that.
base::Result<DocProcessingStatus> DocumentProcessing::GetDocProcessingStatus(
    const base::Context& ctx, std::string_view document_id, std::string_view processing_id) {
  (void)ctx;
  if (processing_id.empty()) return base::Fail("processing status ID is required");
  if (document_id.empty()) return base::Fail(ErrDocIDRequired());
  store::Store& s = app_.Store();
  auto doc = s.FindRecordById(kDocumentsCollection, document_id);
  if (!doc) return base::Fail(ErrDocNotFound());
  auto task = ResolveTask(s, document_id, processing_id);
  if (!task) return base::Fail(task.error());
  if (!task->record) {
    // Never processed: what the document itself says.
    return StatusOfDocument(*doc, processing_id);
  }
  return StatusOfTask(*task->record, *doc, task->newest, processing_id);
}

base::Result<DocProcessingStatus> DocumentProcessing::CancelDocProcessing(
    const base::Context& ctx, std::string_view document_id, std::string_view processing_id) {
  if (processing_id.empty()) return base::Fail("processing status ID is required");
  if (document_id.empty()) return base::Fail(ErrDocIDRequired());
  std::optional<base::Error> failure;
  std::string task_id;
  // Built outside the callback; the document receives its reason and kind, and StatusOfTask later
  // uses the kind to tell a cancellation from a failure.
  const document::ProcessingFailure cancelled = pipeline::CancelledFailure();
  // The test that the task has not ended and both writes are one transaction; the pipeline's
  // own updates of the task refuse a task that has ended, so a stage that finishes meanwhile
  // records nothing.
  base::Status st = app_.Store().RunInTransaction([&](store::Store& tx) -> base::Status {
    auto doc = tx.FindRecordById(kDocumentsCollection, document_id);
    if (!doc) {
      failure = ErrDocNotFound();
      return base::Fail(*failure);
    }
    // Unlike a status request, which can fall back on the document, a cancel needs a real task, so
    // a document without one is refused as not found.
    auto task = ResolveTask(tx, document_id, processing_id);
    if (!task || !task->record) {
      failure = task ? ErrProcessingNotFound() : task.error();
      return base::Fail(*failure);
    }
    // Keeps a finished run's result from being overwritten. A second cancel of the same run also
    // ends here, since the first one set a final state.
    if (pipeline::IsFinalTaskState(task->record->GetString("global_state"))) {
      failure = ErrProcessingEnded();
      return base::Fail(*failure);
    }
    // Kept for the stop signal, which is sent only after the transaction has succeeded.
    task_id = task->record->Id();
    // The task has no separate cancelled state; it is stored as failed, and only the document
    // records that the cause was a cancellation.
    task->record->Set("global_state", std::string(pipeline::kStateFailed));
    if (auto saved = tx.Save(*task->record); !saved) return saved;
    // An older run leaves the document to the newer one.
    if (!task->newest) return base::Ok();
    document::SetProcessingStatus(*doc, document::kStatusFailed, &cancelled, clock_.Now());
    return tx.Save(*doc);
  });
  // Refusals set in the callback go back unchanged, while store errors from either save leave
  // `failure` empty and are logged and wrapped.
  if (!st) {
    if (failure) return base::Fail(*failure);
    log::Ctx(ctx)
        .Error()
        .Err(st.error())
        .Str("document_id", document_id)
        .Str("processing_id", processing_id)
        .Msg("Failed to cancel document processing");
    return base::Fail(base::Wrap("failed to cancel processing", st.error()));
  }
  // After the task has ended in the store: its running stage is told to stop, and a poller
  // that has not begun it yet skips it.
  bool was_running = running_tasks_ && running_tasks_->Stop(task_id);
  log::Ctx(ctx)
      .Info()
      .Str("document_id", document_id)
      .Str("task_id", task_id)
      .Bool("was_running", was_running)
      .Msg("Document processing cancelled");
  // Reads the store again instead of composing an answer, so the caller sees what was really
  // recorded, for the same id it passed in.
  return GetDocProcessingStatus(ctx, document_id, processing_id);
}

// ---- Reprocess

base::Status DocumentProcessing::ReprocessDocuments(const base::Context& ctx,
                                                    std::string_view workspace_id,
                                                    bool recreate_index) {
  if (workspace_id.empty()) return base::Fail("workspace ID is required");
  if (auto current = tracker_->GetOperation(workspace_id);
      current && current->Status() == kReprocessInProgress)
    return base::Fail(ErrReprocessInProgress());
  auto op = tracker_->StartOperation(workspace_id);
  // Once the operation is open, every early return below first calls MarkFailed. An exit without
  // it would leave the operation open and block later reprocess requests for the workspace.
  if (!op) return base::Fail(op.error());

  // Only the ids: the texts of a large workspace are not needed to queue its documents.
  auto docs = app_.Store().Query("SELECT id FROM vq_documents WHERE workspace_id = {:workspace_id}",
                                 {{"workspace_id", std::string(workspace_id)}});
  if (!docs) {
    MarkFailed(workspace_id, docs.error());
    return base::Fail(base::Wrap("failed to query documents", docs.error()));
  }
  int count = static_cast<int>(docs->size());
  (*op)->SetDocumentsCount(count);
  log::Ctx(ctx)
      .Info()
      .Str("workspace_id", workspace_id)
      .Int("documents_count", count)
      .Bool("recreate_index", recreate_index)
      .Msg("Starting document reprocessing");

  // Old vectors are removed before any document is queued, so the deletion cannot take away
  // vectors written by the new runs. A missing workspace or account stops the reprocess, but a
  // failed deletion does not.
  if (recreate_index) {
    auto ws = repo_->GetByIDUnscoped(ctx, workspace_id);
    if (!ws) {
      MarkFailed(workspace_id, ws.error());
      return base::Fail(base::Wrap("failed to load workspace for vector cleanup", ws.error()));
    }
    if (ws->account_id.empty()) {
      MarkFailed(workspace_id, base::Error("missing account on workspace"));
      return base::Fail("workspace has no account for vector cleanup");
    }
    DeleteWorkspaceVectors(ctx, workspace_id, ws->account_id);
  }

  std::vector<std::string> queued;
  for (const db::Row& row : *docs) {
    // Checked before each document. If the context ends after 3 of 10 documents, those 3 keep
    // their tasks and are still processed, while the operation is marked as failed.
    if (auto err = ctx.Err()) {
      MarkFailed(workspace_id, *err);
      return base::Fail(base::Wrap("reprocess interrupted", *err));
    }
    std::string id = row.Text(0);
    // Each document is started in its own transaction, so one refusal, such as a document already
    // being processed, does not undo or stop the others. The skipped document is missing from the
    // queued list but still part of the documents count.
    if (auto started = StartDocProcessing(ctx, id, {}); !started) {
      log::Ctx(ctx)
          .Warn()
          .Err(started.error())
          .Str("document_id", id)
          .Msg("Failed to queue document for reprocessing");
      continue;
    }
    queued.push_back(std::move(id));
  }
  // Read before the vector is moved into the operation, because its size cannot be relied on
  // afterwards.
  int queued_count = static_cast<int>(queued.size());
  (*op)->SetQueuedDocuments(std::move(queued));
  log::Ctx(ctx)
      .Info()
      .Str("workspace_id", workspace_id)
      .Int("documents_count", count)
      .Int("queued_count", queued_count)
      .Msg("Document reprocessing queued, status will be checked periodically");
  return base::Ok();
}

base::Status DocumentProcessing::CheckReprocessProgress(const base::Context& ctx,
                                                        const ReprocessOperationPtr& operation) {
  if (!operation) return base::Fail("operation is nil");
  // Until every document is queued, the pending count says nothing yet.
  if (!operation->QueueingFinished()) return base::Ok();
  const std::string& workspace_id = operation->WorkspaceID();
  // Every document of the workspace that is still waiting or in processing holds the
  // operation open, also one added after the reprocess began.
  db::Params params{{"workspace_id", workspace_id},
                    {"pending", std::string("pending")},
                    {"processing", std::string(kStatusProcessing)}};
  auto remaining = app_.Store().QueryInt(
      "SELECT COUNT(*) FROM vq_documents WHERE workspace_id = {:workspace_id} "
      "AND status IN ({:pending}, {:processing})",
      params);
  // The operation is left as it was, so a later check can try again.
  if (!remaining) {
    log::Ctx(ctx)
        .Warn()
        .Err(remaining.error())
        .Str("workspace_id", workspace_id)
        .Msg("Failed to query pending/processing documents");
    return base::Fail(base::Wrap("failed to query documents", remaining.error()));
  }
  // A document moves on when it leaves those states, or when its task changes stage or ends.
  auto moved = app_.Store().QueryOne(
      "SELECT COUNT(*) AS tasks, COALESCE(MAX(t.updated), '') AS latest, "
      "COALESCE(SUM(CASE t.stage WHEN 'chunking' THEN 1 WHEN 'embedding_generation' THEN 2 "
      "ELSE 0 END + CASE t.global_state WHEN 'pending' THEN 0 ELSE 3 END), 0) AS advanced "
      "FROM vq_document_processing_tasks t JOIN vq_documents d ON d.id = t.document_id "
      "WHERE d.workspace_id = {:workspace_id}",
      params);
  // The mark is a fingerprint of the workspace's progress. In the query, a task scores 1 for
  // chunking or 2 for embedding, plus 3 once its state is no longer pending. One pending task in
  // chunking (1) and one completed in embedding (2 + 3) sum to 6; with one document remaining the
  // mark is "1|2|<latest>|6". The sum still changes when two updates share a timestamp.
  std::string mark = std::to_string(*remaining);
  if (moved) {
    mark += fmt::format("|{}|{}|{}", moved->Int("tasks"), moved->Text("latest"),
                        moved->Int("advanced"));
  }
  operation->NoteProgress(std::move(mark), clock_.Now());
  int documents = operation->Snapshot().documents_count;
  // Set to the documents that have left the waiting states: with 10 documents and 4 remaining, it
  // becomes 6.
  operation->SetQueuedCount(documents - static_cast<int>(*remaining));
  // Failed documents are not counted as remaining, so the operation completes even when some of
  // them could not be processed.
  if (*remaining != 0) return base::Ok();
  if (auto st = tracker_->CompleteOperation(workspace_id, documents, documents); !st) {
    log::Ctx(ctx)
        .Error()
        .Err(st.error())
        .Str("workspace_id", workspace_id)
        .Msg("Failed to complete reprocess operation");
    return base::Fail(base::Wrap("failed to complete operation", st.error()));
  }
  log::Ctx(ctx)
      .Info()
      .Str("workspace_id", workspace_id)
      .Int("documents_count", documents)
      .Msg("All documents processed, reprocess operation completed");
  return base::Ok();
}

// A workspace with no known operation gets an empty optional, which is a successful answer and not
// an error.
base::Result<std::optional<ReprocessStatusResponse>> DocumentProcessing::GetReprocessStatus(
    const base::Context&, std::string_view workspace_id) {
  if (workspace_id.empty()) return base::Fail("workspace ID is required");
  ReprocessOperationPtr op = tracker_->GetOperation(workspace_id);
  if (!op) return std::optional<ReprocessStatusResponse>();
  // All fields come from one snapshot, so status, times and counts belong to the same moment even
  // if the operation changes meanwhile.
  ReprocessOperation::State s = op->Snapshot();
  ReprocessStatusResponse r;
  r.status = s.status;
  r.started_at = s.started_at;
  r.completed_at = s.completed_at;
  r.documents_count = s.documents_count;
  r.queued_count = s.queued_count;
  if (s.error) r.error = s.error->Text();
  return r;
}

// A failed update is only logged, because the callers are already returning the error that
// matters. No context is passed in, so the plain logger is used.
void DocumentProcessing::MarkFailed(std::string_view workspace_id, const base::Error& cause) {
  if (auto st = tracker_->UpdateOperation(workspace_id, kReprocessFailed, cause); !st) {
    log::Error()
        .Err(st.error())
        .Str("workspace_id", workspace_id)
        .Msg("failed to update reprocess operation status");
  }
}

// Best effort: it returns nothing, and a missing service or a failed deletion leaves only a
// warning, after which the reprocess goes on.
void DocumentProcessing::DeleteWorkspaceVectors(const base::Context& ctx,
                                                std::string_view workspace_id,
                                                const std::string& account_id) {
  if (!vector_service_) {
    log::Ctx(ctx)
        .Warn()
        .Str("workspace_id", workspace_id)
        .Str("account_id", account_id)
        .Msg("Failed to delete workspace vectors from account collection");
    return;
  }
  vector::DeleteRequest request;
  request.vector_kind = "chunk";
  // The deletion is addressed by account, so this filter is what limits it to one workspace.
  // Without it, the chunk vectors of the account's other workspaces would be included.
  request.filter = {{"ws_id", std::string(workspace_id)}};
  request.wait = true;
  if (auto r = vector_service_->Delete(ctx, account_id, request); !r) {
    log::Ctx(ctx)
        .Warn()
        .Err(r.error())
        .Str("workspace_id", workspace_id)
        .Str("account_id", account_id)
        .Msg("Failed to delete workspace vectors from account collection");
    return;
  }
  log::Ctx(ctx)
      .Info()
      .Str("workspace_id", workspace_id)
      .Str("account_id", account_id)
      .Msg("Deleted workspace vectors from account collection before reprocess");
}

DocProcessingStatus DocumentProcessing::StatusOfTask(const store::Record& task,
                                                     const store::Record& doc, bool newest,
                                                     std::string_view processing_id) const {
  DocProcessingStatus status;
  // Echoes the id the caller used, which may be the computed one and not the task's own.
  status.id = std::string(processing_id);
  status.document_id = doc.Id();
  status.stage = task.GetString("stage");
  status.started_at = task.GetDateTime("created");
  std::string state = task.GetString("global_state");
  // A task that failed hands its reason to the document right after: until the document has
  // it, the failure is not told without its reason (the processing is still being ended).
  if (newest && state == pipeline::kStateFailed &&
      doc.GetString("status") == document::kStatusProcessing) {
    // Changes only the local copy, so the stored task stays failed; the answer then comes from the
    // last branch below, as for a run that has not ended.
    state = std::string(pipeline::kStateRunning);
  }
  if (state == pipeline::kStateCompleted) {
    status.status = "processed";
    status.progress = 100;
    status.message = "Processing complete";
    status.completed_at = task.GetDateTime("updated");
  } else if (pipeline::IsFinalTaskState(state)) {
    status.status = "failed";
    // Keeps the progress of the stage where the run stopped, so one that ended in the second of
    // three stages shows 33.
    status.progress = StageProgress(status.stage);
    status.completed_at = task.GetDateTime("updated");
    // The document's error fields describe its newest run only. An older run is therefore reported
    // as "Processing failed" without a reason, even if it was cancelled.
    std::string kind = newest ? doc.GetString(document::kFieldProcessingErrorKind) : "";
    status.message =
        kind == pipeline::kFailureCancelled ? "Processing cancelled" : "Processing failed";
    if (newest) status.error = doc.GetString(document::kFieldProcessingError);
  } else {
    bool running = running_tasks_ && running_tasks_->IsRunning(task.Id());
    status.progress = StageProgress(status.stage);
    // A task in the first stage that is not running is still waiting to be picked up. In later
    // stages work has already been done, so a task waiting between stages is reported as
    // processing.
    if (status.stage == pipeline::kStageContentExtraction && !running) {
      status.status = "pending";
      status.message = "Queued for processing";
    } else {
      status.status = "processing";
      status.message = StageMessage(status.stage);
    }
  }
  return status;
}

}  // namespace tallowfen::workspace
