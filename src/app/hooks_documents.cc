/*
 * Keeps what surrounds a document in step with it: metadata, chunk rows, vectors, its file, stage
 * results and running tasks. Request handlers check references and put back server-owned fields
 * before `next()` saves the record. Execute handlers change dependent rows before the save or
 * delete itself, and the after-success handlers then write derived metadata and update vectors.
 * The vector service and the task registry may both be null, in which case their steps are
 * skipped. Registration also binds the file and workspace hooks, and ReadDocumentFile fetches the
 * stored bytes of a document's file.
 */
#include "app/hooks_documents.h"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/hooks_document_files.h"
#include "app/hooks_documents_common.h"
#include "app/hooks_workspaces.h"
#include "document/service.h"
#include "framework/app.h"
#include "framework/files/filesystem.h"
#include "framework/http/api_error.h"
#include "log/log.h"
#include "metadata/metadata.h"
#include "pipeline/running.h"
#include "vector/service.h"

namespace tallowfen::app {

namespace store = framework::store;
using document_hooks::Bg;
using document_hooks::Bind;
using document_hooks::CheckSameAccount;
using document_hooks::CreatorFromRequest;
using document_hooks::DeleteChunkVectors;
using document_hooks::kDocuments;
using document_hooks::kFiles;
using document_hooks::kWorkspaces;
using framework::api::RecordRequestEvent;

// Counts newlines and adds one, so "a\nb" gives 2 and so does "a\n", whose last line is empty.
// Empty text is 0 and not 1, hence the early return.
int64_t CountLines(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

namespace {

constexpr std::string_view kUploadedTextNotEditableMessage =
    "The text of an uploaded document comes from its file and is converted again whenever the "
    "document is processed, so it cannot be edited. Change the file and upload it again, or "
    "create a text document.";

class DocumentHooks {
 public:
  // `vectors` is borrowed and must outlive the hooks; `running` is shared. Either may be null.
  DocumentHooks(const metadata::MetadataRepository& metadata, vector::VectorService* vectors,
                std::shared_ptr<pipeline::RunningTasks> running)
      : metadata_(metadata), vectors_(vectors), running_(std::move(running)) {}

  // Both relations must lead to records of the document's own account. An update passes through
  // here too, since it can change either of them.
  base::Status CheckDocumentReferences(store::Store& s, const store::Record& doc) {
    if (auto st = CheckSameAccount(s, doc, "workspace_id", kWorkspaces); !st) return st;
    return CheckSameAccount(s, doc, "document_file_id", kFiles);
  }

  // Why processing failed is the server's to say: a client's values of the two fields are
  // ignored (a new document has none; an update keeps what was stored).
  static void KeepProcessingFailure(store::Record& doc) {
    for (std::string_view field :
         {document::kFieldProcessingError, document::kFieldProcessingErrorKind}) {
      std::string kept = doc.IsNew() ? std::string() : doc.Original().GetString(field);
      doc.Set(std::string(field), std::move(kept));
    }
  }

  base::Status OnDocumentCreateRequest(RecordRequestEvent& e, const store::Next& next) {
    if (auto st = CheckDocumentReferences(*e.store, *e.record); !st) return st;
    // This has to come before `next()`, which saves the record as it then stands.
    KeepProcessingFailure(*e.record);
    // The body is copied before the chain runs, because the file dates are read from it after the
    // save. A body that is missing or not an object becomes {} and the document is still created.
    nlohmann::json body = nlohmann::json::object();
    if (e.body && e.body->is_object()) {
      body = *e.body;
    } else {
      log::Warn().Msg("Failed to parse request data for timestamp override");
    }
    if (auto st = next(); !st) return st;
    std::string doc_id = e.record->Id();
    // From here on the document exists, so metadata failures are logged and the request still
    // succeeds.
    if (std::string creator = CreatorFromRequest(e); !creator.empty()) {
      if (auto st = metadata_.SetDocumentProvenance(Bg(), doc_id, "user", creator); !st) {
        log::Warn()
            .Err(st.error())
            .Str("document_id", doc_id)
            .Msg("Failed to upsert document creator provenance");
      }
    }
    if (auto st = metadata_.SetDocumentFileTimestampsFromRequest(Bg(), doc_id, body); !st) {
      log::Warn()
          .Err(st.error())
          .Str("document_id", doc_id)
          .Msg("Failed to save document file timestamp metadata");
    }
    return base::Ok();
  }

  // Where processing stands is the server's too: an update through the record API keeps the
  // stored status, whatever the client sends (processing, and a reprocess, change it).
  static void KeepProcessingStatus(store::Record& doc) {
    // A new record has no stored status to go back to, so it is left alone.
    if (!doc.IsNew()) doc.Set("status", doc.Original().GetString("status"));
  }

  base::Status OnDocumentUpdateRequest(RecordRequestEvent& e, const store::Next& next) {
    if (auto st = CheckDocumentReferences(*e.store, *e.record); !st) return st;
    KeepProcessingFailure(*e.record);
    // The text of an uploaded document is its file's conversion, written again by every
    // processing: an edit of it would be lost, so it is refused rather than accepted.
    const store::Record& stored = e.record->Original();
    // The test looks at the stored file relation, not the incoming one, so clearing the relation
    // in the same update does not open the text for editing. Sending the stored text back
    // unchanged passes.
    if (!stored.GetString("document_file_id").empty() &&
        e.record->GetString("text_content") != stored.GetString("text_content")) {
      return base::Fail(framework::http::NewApiError(400, kUploadedTextNotEditableMessage));
    }
    KeepProcessingStatus(*e.record);
    return next();
  }

  base::Status OnDocumentAfterCreate(store::RecordEvent& e, const store::Next& next) {
    std::string text = e.record->GetString("text_content");
    if (text.empty()) return next();
    if (auto st = SaveLineCount(e.record->Id(), text, "Failed to upsert line count metadata",
                                "Upserted line count metadata on create");
        !st)
      return st;
    return next();
  }

  // The line count of a document's text, as metadata; `failed` and `saved` are the messages of
  // the log entry it leaves.
  base::Status SaveLineCount(const std::string& doc_id, std::string_view text,
                             std::string_view failed, std::string_view saved) {
    // The count is taken from the text given, not from a record, so the create and update handlers
    // can share this step.
    int64_t lines = CountLines(text);
    if (auto st = metadata_.SetDocumentLineCount(Bg(), doc_id, lines); !st) {
      log::Error()
          .Err(st.error())
          .Str("document_id", doc_id)
          .Int64("line_count", lines)
          .Msg(failed);
      // Both callers return this error instead of calling `next()`.
      return st;
    }
    log::Info().Str("document_id", doc_id).Int64("line_count", lines).Msg(saved);
    return base::Ok();
  }

  // Inside the save's transaction: `last_processed` takes the save's own time, and the chunk rows
  // of a document that moves follow it to the new workspace.
  base::Status OnDocumentUpdateExecute(store::RecordEvent& e, const store::Next& next) {
    store::Record& doc = *e.record;
    document::AlignLastProcessed(doc);
    std::string old_ws = doc.Original().GetString("workspace_id");
    std::string new_ws = doc.GetString("workspace_id");
    // A move needs both workspaces to be known and different: from W1 to W2 the chunk rows follow,
    // while a first assignment from empty to W2 leaves them alone.
    if (!old_ws.empty() && !new_ws.empty() && old_ws != new_ws) {
      // The statement goes through the event's store, so the rows change together with the
      // document or not at all. Running it outside that transaction could leave chunks in a
      // workspace the document never reached.
      auto moved = e.store->Exec("UPDATE vq_chunks SET workspace = {:ws} WHERE document = {:doc}",
                                 {{"ws", new_ws}, {"doc", doc.Id()}});
      if (!moved) {
        log::Error()
            .Err(moved.error())
            .Str("document_id", doc.Id())
            .Str("new_workspace_id", new_ws)
            .Msg("Failed to move chunk rows of document");
        // Returning before `next()` keeps the document from being saved in the new workspace while
        // its chunk rows are still in the old one.
        return base::Fail(moved.error());
      }
    }
    return next();
  }

  base::Status OnDocumentAfterUpdate(store::RecordEvent& e, const store::Next& next) {
    const store::Record& doc = *e.record;
    std::string doc_id = doc.Id();
    // An update made on the way to the document's deletion (clearing its file relation) has
    // nothing left to maintain.
    if (auto still = e.store->FindRecordById(kDocuments, doc_id); !still) return next();
    std::string old_ws = doc.Original().GetString("workspace_id");
    std::string new_ws = doc.GetString("workspace_id");
    std::string account = doc.GetString("account");
    // The condition for a move matches the one in OnDocumentUpdateExecute, with two additions: the
    // call needs the account, and the service may be absent.
    if (!old_ws.empty() && !new_ws.empty() && old_ws != new_ws && !account.empty() && vectors_) {
      auto st = vectors_->UpdateDocumentWorkspace(Bg(), account, doc_id, new_ws);
      // One entry serves both outcomes: `st` decides its level, its message and whether an error
      // is attached.
      auto entry = st ? log::Info() : log::Error();
      if (!st) entry.Err(st.error());
      entry.Str("document_id", doc_id)
          .Str("account_id", account)
          .Str("old_workspace_id", old_ws)
          .Str("new_workspace_id", new_ws)
          .Msg(st ? "Updated vector metadata workspace_id for document"
                  : "Failed to update vector metadata workspace_id for document");
      // A failed vector update ends the handler, so the line count below is not refreshed and
      // `next()` is not called.
      if (!st) return st;
    }
    // The count is written again on every update that has text, without comparing it with the
    // earlier text.
    std::string text = doc.GetString("text_content");
    if (!text.empty()) {
      if (auto st = SaveLineCount(doc_id, text, "Failed to upsert line count metadata on update",
                                  "Upserted line count metadata on update");
          !st)
        return st;
    }
    return next();
  }

  // Clears what hangs on the document in a fixed order: file, stage results, vectors, then the
  // list of tasks to stop. All of it comes before `next()`, because the task rows that lead to the
  // stage results go with the document. An error on the way returns early and the document is not
  // deleted.
  base::Status OnDocumentDeleteExecute(store::RecordEvent& e, const store::Next& next) {
    const store::Record& doc = *e.record;
    std::string doc_id = doc.Id();
    std::string workspace_id = doc.GetString("workspace_id");
    std::string file_id = doc.GetString("document_file_id");
    std::string account = doc.GetString("account");
    if (!file_id.empty()) {
      // A file that cannot be read is logged and passed over, so a dangling relation does not
      // block the deletion.
      auto file = e.store->FindRecordById(kFiles, file_id);
      if (!file) {
        log::Warn()
            .Str("document_id", doc_id)
            .Str("document_file_id", file_id)
            .Msg("Document_file not found for deletion");
      } else if (file->GetString("account") != account) {
        // Only a file of the document's own account goes with it.
        log::Warn()
            .Str("document_id", doc_id)
            .Str("document_file_id", file_id)
            .Msg("Document_file belongs to another account, not deleted");
      } else if (auto st = e.store->Delete(*file); !st) {
        log::Error()
            .Err(st.error())
            .Str("document_id", doc_id)
            .Str("document_file_id", file_id)
            .Msg("Failed to delete associated document_file");
        // Unlike a missing file, one that exists and cannot be deleted stops the deletion of the
        // document.
        return st;
      } else {
        log::Info()
            .Str("document_id", doc_id)
            .Str("document_file_id", file_id)
            .Msg("Deleted associated document_file");
      }
    }
    if (auto st = DeleteStageResults(*e.store, doc_id); !st) {
      log::Error()
          .Err(st.error())
          .Str("document_id", doc_id)
          .Msg("Failed to delete stage results of document");
      return st;
    }
    // Without the service the deletion goes on with a warning. With it, a document that lacks a
    // workspace or an account skips the vector step silently.
    if (!vectors_) {
      log::Warn()
          .Str("document_id", doc_id)
          .Msg("Vector service not available for document cleanup");
    } else if (!workspace_id.empty() && !account.empty()) {
      if (auto st = DeleteChunkVectors(*vectors_, account, "doc_id", doc_id); !st) {
        log::Error()
            .Err(st.error())
            .Str("document_id", doc_id)
            .Str("workspace_id", workspace_id)
            .Msg("Failed to delete vectors for document");
        // The document stays when its vectors cannot be removed, so its id is still there for
        // another attempt.
        return st;
      }
      log::Info()
          .Str("document_id", doc_id)
          .Msg("Successfully cleaned up vectors before document deletion");
    }
    // The task ids must be read while the rows exist, so this comes before `next()`, although the
    // stopping itself waits for the commit.
    if (auto st = StopRunningTasks(*e.store, doc_id); !st) {
      log::Error()
          .Err(st.error())
          .Str("document_id", doc_id)
          .Msg("Failed to find the processing tasks of document");
      return st;
    }
    return next();
  }

  // The stage results of every processing task of the document (with their files); the tasks
  // themselves go with the document through their relation.
  base::Status DeleteStageResults(store::Store& s, const std::string& doc_id) {
    // Stage results refer to a task and not to the document, so the tasks are looked up first and
    // their results task by task.
    auto tasks = s.Query("SELECT id FROM vq_document_processing_tasks WHERE document_id = {:doc}",
                         {{"doc", doc_id}});
    if (!tasks) return base::Fail(tasks.error());
    int64_t deleted = 0;
    for (const auto& task : *tasks) {
      auto results = s.FindRecordsByFilter("vq_stage_results", "task_id = {:task}", "", 0, 0,
                                           {{"task", task.Text("id")}});
      if (!results) return base::Fail(results.error());
      for (auto& result : *results) {
        // Each result is deleted as a record and not by one SQL statement, so that its files go
        // too. The first failure ends the loop and is returned.
        if (auto st = s.Delete(result); !st) return st;
        ++deleted;
      }
    }
    if (deleted > 0) {
      log::Info()
          .Str("document_id", doc_id)
          .Int64("deleted_count", deleted)
          .Msg("Deleted stage results of document");
    }
    return base::Ok();
  }

 private:
  // Once the deletion has committed, the stage work running on the document's tasks is told to
  // stop (whatever it still writes is not published: the document is gone).
  base::Status StopRunningTasks(store::Store& s, const std::string& doc_id) {
    // Without a registry of running work there is nothing to stop, and the deletion goes on.
    if (!running_) return base::Ok();
    auto tasks = s.Query("SELECT id FROM vq_document_processing_tasks WHERE document_id = {:doc}",
                         {{"doc", doc_id}});
    if (!tasks) return base::Fail(tasks.error());
    std::vector<std::string> ids;
    // The ids are copied into plain strings because the callback runs when the task rows are
    // already gone.
    for (const auto& task : *tasks) ids.push_back(task.Text("id"));
    if (ids.empty()) return base::Ok();
    // The callback owns all it uses: a share of the registry, the ids and the document id. It does
    // not capture `this` or the store, so it does not depend on this call still being active.
    s.db().AfterCommit([running = running_, ids = std::move(ids), doc_id]() -> base::Status {
      int stopped = 0;
      // Counts the ids for which Stop reports true: with three tasks of which one is still running
      // and gets stopped, the log shows 1. Nothing is logged for 0.
      for (const std::string& id : ids) stopped += running->Stop(id) ? 1 : 0;
      if (stopped > 0) {
        log::Info()
            .Str("document_id", doc_id)
            .Int("stopped_count", stopped)
            .Msg("Stopped the processing of a deleted document");
      }
      return base::Ok();
    });
    return base::Ok();
  }

  const metadata::MetadataRepository& metadata_;
  vector::VectorService* vectors_;
  // Shared and not borrowed, because the after-commit callback of a deletion keeps its own copy.
  std::shared_ptr<pipeline::RunningTasks> running_;
};

}  // namespace

void RegisterDocumentHooks(framework::App& app, const metadata::MetadataRepository& metadata,
                           vector::VectorService* vectors,
                           std::shared_ptr<pipeline::RunningTasks> running) {
  // The bindings below share this object. `vectors` is passed on again to the workspace hooks,
  // while `running` is moved in, as nothing later in this function needs it.
  auto h = std::make_shared<DocumentHooks>(metadata, vectors, std::move(running));
  // Documents, then files, then workspaces.
  Bind(app.OnRecordCreateRequest(), h, kDocuments, &DocumentHooks::OnDocumentCreateRequest);
  Bind(app.OnRecordUpdateRequest(), h, kDocuments, &DocumentHooks::OnDocumentUpdateRequest);
  Bind(app.OnRecordAfterCreateSuccess(), h, kDocuments, &DocumentHooks::OnDocumentAfterCreate);
  Bind(app.OnRecordUpdateExecute(), h, kDocuments, &DocumentHooks::OnDocumentUpdateExecute);
  Bind(app.OnRecordAfterUpdateSuccess(), h, kDocuments, &DocumentHooks::OnDocumentAfterUpdate);
  Bind(app.OnRecordDeleteExecute(), h, kDocuments, &DocumentHooks::OnDocumentDeleteExecute);
  RegisterDocumentFileHooks(app, metadata);
  RegisterWorkspaceHooks(app, metadata, vectors);
}

// Goes from document to file record to stored bytes, and returns the first error met on the way.
base::Result<std::string> ReadDocumentFile(framework::App& app, std::string_view document_id) {
  store::Store& s = app.Store();
  auto doc = s.FindRecordById(kDocuments, document_id);
  if (!doc) return base::Fail(doc.error());
  std::string file_id = doc->GetString("document_file_id");
  // A document without a file gives the same error as a file record without a stored name below,
  // so a caller has one case to handle for "no file".
  if (file_id.empty()) return base::Fail(framework::files::ErrFileNotExist());
  auto file = s.FindRecordById(kFiles, file_id);
  if (!file) return base::Fail(file.error());
  // The relation alone is not enough: the accounts must match here, as they must when a deletion
  // takes the file along.
  if (file->GetString("account") != doc->GetString("account"))
    return base::Fail("the document file belongs to another account");
  std::string name = file->GetString("file_data");
  if (name.empty()) return base::Fail(framework::files::ErrFileNotExist());
  // The storage key is the record's base path, a slash and the stored name: base "b/f1" with
  // "a.pdf" reads "b/f1/a.pdf".
  return app.Files().Get(base::Context::Background(), file->BaseFilesPath() + "/" + name);
}

}  // namespace tallowfen::app
