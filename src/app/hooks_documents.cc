#include "app/hooks_documents.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <set>

#include "document/service.h"
#include "framework/app.h"
#include "framework/auth/auth.h"
#include "framework/files/filesystem.h"
#include "framework/http/api_error.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "log/log.h"
#include "metadata/metadata.h"
#include "vector/service.h"

namespace tallowfen::app {

namespace store = framework::store;
using framework::api::RecordRequestEvent;

int64_t CountLines(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

namespace {

constexpr std::string_view kFiles = "vq_document_files";
constexpr std::string_view kDocuments = "vq_documents";
constexpr std::string_view kWorkspaces = "vq_workspaces";

base::Context Bg() { return base::Context::Background(); }

// The id of the signed-in record of the request that made the change, or "".
std::string CreatorFromRequest(const RecordRequestEvent& e) {
  if (e.auth && !e.auth->Id().empty()) return e.auth->Id();
  if (e.http) {
    if (const store::Record* r = framework::auth::AuthRecord(*e.http); r && !r->Id().empty())
      return r->Id();
  }
  return "";
}

// Refuses a reference of `record.field` to a record of `target` owned by another account.
// A target that does not exist is left to the record's validation.
base::Status CheckSameAccount(store::Store& s, const store::Record& record, std::string_view field,
                              std::string_view target) {
  std::string ref = record.GetString(field);
  std::string account = record.GetString("account");
  if (ref.empty() || account.empty()) return base::Ok();
  auto other = s.FindRecordById(target, ref);
  if (!other) return base::Ok();
  if (other->GetString("account") == account) return base::Ok();
  log::Warn()
      .Str("collection", record.CollectionName())
      .Str("field", std::string(field))
      .Str("reference", ref)
      .Msg("Refused a reference to a record of another account");
  nlohmann::json data = {{std::string(field),
                          {{"code", "validation_invalid_account"},
                           {"message", "The referenced record belongs to another account."}}}};
  return base::Fail(framework::http::NewBadRequestError(
      "The referenced record belongs to another account.", std::move(data)));
}

// The path of a workspace under `parent_path` ("" for a root).
std::string WorkspacePath(const std::string& parent_path, const std::string& id) {
  return parent_path.empty() ? "/" + id + "/" : parent_path + id + "/";
}

class DocumentHooks {
 public:
  DocumentHooks(framework::App& app, const metadata::MetadataRepository& metadata,
                vector::VectorService* vectors)
      : app_(app), metadata_(metadata), vectors_(vectors) {}

  // ---- vq_document_files

  base::Status OnDocumentFileCreateRequest(RecordRequestEvent& e, const store::Next& next) {
    if (auto st = CheckSameAccount(*e.store, *e.record, "workspace_id", kWorkspaces); !st)
      return st;
    if (auto st = next(); !st) return st;
    std::string creator = CreatorFromRequest(e);
    if (creator.empty()) return base::Ok();
    std::string file_id = e.record->Id();
    auto docs = e.store->FindRecordsByFilter(kDocuments, "document_file_id = {:file}", "-created",
                                             1, 0, {{"file", file_id}});
    if (!docs) {
      log::Warn()
          .Err(docs.error())
          .Str("document_file_id", file_id)
          .Msg("Failed to find document for file upload provenance");
      return base::Ok();
    }
    if (docs->empty()) return base::Ok();
    std::string doc_id = docs->front().Id();
    if (auto st = metadata_.SetDocumentProvenance(Bg(), doc_id, "user", creator); !st) {
      log::Warn()
          .Err(st.error())
          .Str("document_id", doc_id)
          .Msg("Failed to upsert document creator provenance from file upload");
    }
    return base::Ok();
  }

  base::Status OnDocumentFileUpdateRequest(RecordRequestEvent& e, const store::Next& next) {
    if (auto st = CheckSameAccount(*e.store, *e.record, "workspace_id", kWorkspaces); !st)
      return st;
    return next();
  }

  base::Status OnDocumentFileAfterCreate(store::RecordEvent& e, const store::Next& next) {
    const store::Record& file = *e.record;
    std::string file_id = file.Id();
    std::string workspace_id = file.GetString("workspace_id");
    std::string account = file.GetString("account");
    std::string filename = file.GetString("original_filename");
    auto created = file.GetDateTime("file_created");
    auto updated = file.GetDateTime("file_updated");
    if (workspace_id.empty() || account.empty()) {
      log::Warn()
          .Str("document_file_id", file_id)
          .Msg("Missing workspace_id or account for document_file, skipping document creation");
      return next();
    }
    auto collection = e.store->FindCollection(kDocuments);
    if (!collection) {
      log::Error()
          .Err(collection.error())
          .Str("document_file_id", file_id)
          .Msg("Failed to find documents collection");
      return base::Fail(collection.error());
    }
    store::Record doc(*collection);
    doc.Set("document_file_id", file_id);
    doc.Set("workspace_id", workspace_id);
    doc.Set("account", account);
    doc.Set("name", filename);
    doc.Set("path", filename);
    doc.Set("status", "pending");
    if (auto st = e.store->Save(doc); !st) {
      log::Error()
          .Err(st.error())
          .Str("document_file_id", file_id)
          .Msg("Failed to create document from document_file");
      return st;
    }
    log::Info()
        .Str("document_file_id", file_id)
        .Str("document_id", doc.Id())
        .Msg("Created document from document_file");
    if (created || updated) {
      if (auto st = metadata_.SetDocumentFileTimestamps(Bg(), doc.Id(), created, updated); !st) {
        log::Error()
            .Err(st.error())
            .Str("document_id", doc.Id())
            .Msg("Failed to create file timestamp metadata");
        return st;
      }
      log::Info().Str("document_id", doc.Id()).Msg("Created file timestamp metadata entries");
    }
    return next();
  }

  // ---- vq_documents

  base::Status CheckDocumentReferences(store::Store& s, const store::Record& doc) {
    if (auto st = CheckSameAccount(s, doc, "workspace_id", kWorkspaces); !st) return st;
    return CheckSameAccount(s, doc, "document_file_id", kFiles);
  }

  base::Status OnDocumentCreateRequest(RecordRequestEvent& e, const store::Next& next) {
    if (auto st = CheckDocumentReferences(*e.store, *e.record); !st) return st;
    nlohmann::json body = nlohmann::json::object();
    if (e.body && e.body->is_object()) {
      body = *e.body;
    } else {
      log::Warn().Msg("Failed to parse request data for timestamp override");
    }
    if (auto st = next(); !st) return st;
    std::string doc_id = e.record->Id();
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

  base::Status OnDocumentUpdateRequest(RecordRequestEvent& e, const store::Next& next) {
    if (auto st = CheckDocumentReferences(*e.store, *e.record); !st) return st;
    return next();
  }

  base::Status OnDocumentAfterCreate(store::RecordEvent& e, const store::Next& next) {
    std::string text = e.record->GetString("text_content");
    if (text.empty()) return next();
    int64_t lines = CountLines(text);
    std::string doc_id = e.record->Id();
    if (auto st = metadata_.SetDocumentLineCount(Bg(), doc_id, lines); !st) {
      log::Error()
          .Err(st.error())
          .Str("document_id", doc_id)
          .Int64("line_count", lines)
          .Msg("Failed to upsert line count metadata");
      return st;
    }
    log::Info()
        .Str("document_id", doc_id)
        .Int64("line_count", lines)
        .Msg("Upserted line count metadata on create");
    return next();
  }

  // Inside the save's transaction: `last_processed` takes the save's own time, and the chunk rows
  // of a document that moves follow it to the new workspace.
  base::Status OnDocumentUpdateExecute(store::RecordEvent& e, const store::Next& next) {
    store::Record& doc = *e.record;
    document::AlignLastProcessed(doc);
    std::string old_ws = doc.Original().GetString("workspace_id");
    std::string new_ws = doc.GetString("workspace_id");
    if (!old_ws.empty() && !new_ws.empty() && old_ws != new_ws) {
      auto moved = e.store->Exec("UPDATE vq_chunks SET workspace = {:ws} WHERE document = {:doc}",
                                 {{"ws", new_ws}, {"doc", doc.Id()}});
      if (!moved) {
        log::Error()
            .Err(moved.error())
            .Str("document_id", doc.Id())
            .Str("new_workspace_id", new_ws)
            .Msg("Failed to move chunk rows of document");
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
    if (!old_ws.empty() && !new_ws.empty() && old_ws != new_ws && !account.empty() && vectors_) {
      auto st = vectors_->UpdateDocumentWorkspace(Bg(), account, doc_id, new_ws);
      auto entry = st ? log::Info() : log::Error();
      if (!st) entry.Err(st.error());
      entry.Str("document_id", doc_id)
          .Str("account_id", account)
          .Str("old_workspace_id", old_ws)
          .Str("new_workspace_id", new_ws)
          .Msg(st ? "Updated vector metadata workspace_id for document"
                  : "Failed to update vector metadata workspace_id for document");
      if (!st) return st;
    }
    std::string text = doc.GetString("text_content");
    if (!text.empty()) {
      int64_t lines = CountLines(text);
      if (auto st = metadata_.SetDocumentLineCount(Bg(), doc_id, lines); !st) {
        log::Error()
            .Err(st.error())
            .Str("document_id", doc_id)
            .Int64("line_count", lines)
            .Msg("Failed to upsert line count metadata on update");
        return st;
      }
      log::Info()
          .Str("document_id", doc_id)
          .Int64("line_count", lines)
          .Msg("Upserted line count metadata on update");
    }
    return next();
  }

  base::Status OnDocumentDeleteExecute(store::RecordEvent& e, const store::Next& next) {
    const store::Record& doc = *e.record;
    std::string doc_id = doc.Id();
    std::string workspace_id = doc.GetString("workspace_id");
    std::string file_id = doc.GetString("document_file_id");
    std::string account = doc.GetString("account");
    if (!file_id.empty()) {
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
    if (!vectors_) {
      log::Warn()
          .Str("document_id", doc_id)
          .Msg("Vector service not available for document cleanup");
    } else if (!workspace_id.empty() && !account.empty()) {
      vector::DeleteRequest req;
      req.vector_kind = "chunk";
      req.filter = {{"doc_id", doc_id}};
      req.wait = true;
      if (auto r = vectors_->Delete(Bg(), account, req); !r) {
        log::Error()
            .Err(r.error())
            .Str("document_id", doc_id)
            .Str("workspace_id", workspace_id)
            .Msg("Failed to delete vectors for document");
        return base::Fail(r.error());
      }
      log::Info()
          .Str("document_id", doc_id)
          .Msg("Successfully cleaned up vectors before document deletion");
    }
    return next();
  }

  // The stage results of every processing task of the document (with their files); the tasks
  // themselves go with the document through their relation.
  base::Status DeleteStageResults(store::Store& s, const std::string& doc_id) {
    auto tasks = s.Query("SELECT id FROM vq_document_processing_tasks WHERE document_id = {:doc}",
                         {{"doc", doc_id}});
    if (!tasks) return base::Fail(tasks.error());
    int64_t deleted = 0;
    for (const auto& task : *tasks) {
      auto results = s.FindRecordsByFilter("vq_stage_results", "task_id = {:task}", "", 0, 0,
                                           {{"task", task.Text("id")}});
      if (!results) return base::Fail(results.error());
      for (auto& result : *results) {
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

  // ---- vq_workspaces

  // Refuses a parent of another account and a parent inside the workspace's own subtree.
  base::Status CheckParent(store::Store& s, const store::Record& ws) {
    if (auto st = CheckSameAccount(s, ws, "parent", kWorkspaces); !st) return st;
    std::string id = ws.Id();
    std::string at = ws.GetString("parent");
    if (id.empty() || at.empty()) return base::Ok();
    std::set<std::string> seen;
    while (!at.empty() && seen.insert(at).second) {
      if (at == id) {
        return base::Fail(framework::http::NewBadRequestError(
            "A workspace cannot be moved under itself or one of its descendants.",
            {{"parent",
              {{"code", "validation_invalid_parent"},
               {"message", "The parent cannot be the workspace itself or a descendant."}}}}));
      }
      auto up = s.FindRecordById(kWorkspaces, at);
      if (!up) break;
      at = up->GetString("parent");
    }
    return base::Ok();
  }

  base::Status OnWorkspaceCreateRequest(RecordRequestEvent& e, const store::Next& next) {
    if (auto st = CheckSameAccount(*e.store, *e.record, "parent", kWorkspaces); !st) return st;
    // The path is the server's: a client's value is dropped and derived after the create.
    e.record->Set("path", "");
    if (auto st = next(); !st) return st;
    if (std::string creator = CreatorFromRequest(e); !creator.empty()) {
      std::string ws_id = e.record->Id();
      if (auto st = metadata_.SetWorkspaceProvenance(Bg(), ws_id, "user", creator); !st) {
        log::Warn()
            .Err(st.error())
            .Str("workspace_id", ws_id)
            .Msg("Failed to upsert workspace creator provenance");
      }
    }
    return base::Ok();
  }

  base::Status OnWorkspaceAfterCreate(store::RecordEvent& e, const store::Next& next) {
    store::Record& ws = *e.record;
    std::string id = ws.Id();
    if (id.empty()) {
      log::Warn().Msg(
          "Workspace ID is empty in onWorkspaceAfterCreateSuccess, skipping path generation");
      return next();
    }
    if (std::string existing = ws.GetString("path"); !existing.empty()) {
      log::Debug()
          .Str("workspace_id", id)
          .Str("existing_path", existing)
          .Msg("Workspace path already set, skipping");
      return next();
    }
    std::string parent_path;
    if (std::string parent = ws.GetString("parent"); !parent.empty()) {
      auto p = e.store->FindRecordById(kWorkspaces, parent);
      if (p) {
        parent_path = p->GetString("path");
      } else {
        log::Error()
            .Err(p.error())
            .Str("parent_id", parent)
            .Msg("Failed to find parent workspace for path generation");
      }
    }
    std::string path = WorkspacePath(parent_path, id);
    ws.Set("path", path);
    if (auto st = e.store->Save(ws); !st) {
      log::Error()
          .Err(st.error())
          .Str("workspace_id", id)
          .Str("path", path)
          .Msg("Failed to save workspace path");
      return st;
    }
    log::Debug().Str("workspace_id", id).Str("path", path).Msg("Set workspace path on create");
    return next();
  }

  base::Status OnWorkspaceUpdateRequest(RecordRequestEvent& e, const store::Next& next) {
    store::Record& ws = *e.record;
    // The path is the server's: a client's value is dropped, and a move derives it below.
    ws.Set("path", ws.Original().GetString("path"));
    std::string old_parent = ws.Original().GetString("parent");
    std::string new_parent = ws.GetString("parent");
    if (old_parent == new_parent) return next();
    if (auto st = CheckParent(*e.store, ws); !st) return st;
    std::string parent_path;
    if (!new_parent.empty()) {
      auto p = e.store->FindRecordById(kWorkspaces, new_parent);
      if (!p) {
        log::Error()
            .Err(p.error())
            .Str("parent_id", new_parent)
            .Msg("Failed to find new parent workspace for path update");
        return next();
      }
      parent_path = p->GetString("path");
    }
    std::string old_path = ws.GetString("path");
    std::string new_path = WorkspacePath(parent_path, ws.Id());
    ws.Set("path", new_path);
    log::Debug()
        .Str("workspace_id", ws.Id())
        .Str("old_path", old_path)
        .Str("new_path", new_path)
        .Msg("Updated workspace path due to parent change");
    return next();
  }

  base::Status OnWorkspaceAfterUpdate(store::RecordEvent& e, const store::Next& next) {
    const store::Record& ws = *e.record;
    if (ws.Original().GetString("parent") != ws.GetString("parent")) {
      std::string id = ws.Id();
      std::string path = ws.GetString("path");
      // A move saved without the record API did not get its path: derive it from the parent.
      if (std::string parent = ws.GetString("parent"); parent.empty()) {
        path = WorkspacePath("", id);
      } else if (auto p = e.store->FindRecordById(kWorkspaces, parent); p) {
        path = WorkspacePath(p->GetString("path"), id);
      }
      if (auto st = UpdateWorkspacePathAndDescendants(*e.store, id, path); !st) {
        log::Error()
            .Err(st.error())
            .Str("workspace_id", id)
            .Msg("Failed to update descendant paths");
      } else {
        log::Info()
            .Str("workspace_id", id)
            .Str("new_path", path)
            .Msg("Updated workspace path and all descendant paths");
      }
    }
    return next();
  }

  // Sets the path of the workspace and rewrites every descendant's, all in one transaction.
  base::Status UpdateWorkspacePathAndDescendants(store::Store& s, const std::string& id,
                                                 const std::string& path) {
    return s.RunInTransaction([&](store::Store& tx) -> base::Status {
      std::deque<std::pair<std::string, std::string>> queue{{id, path}};
      std::set<std::string> seen;
      while (!queue.empty()) {
        auto [ws_id, ws_path] = queue.front();
        queue.pop_front();
        if (!seen.insert(ws_id).second) continue;  // a damaged tree must not loop
        auto ws = tx.FindRecordById(kWorkspaces, ws_id);
        if (!ws) return base::Fail(ws.error());
        if (ws->GetString("path") != ws_path) {
          ws->Set("path", ws_path);
          if (auto st = tx.Save(*ws); !st) return st;
        }
        auto children = tx.FindRecordsByFilter(kWorkspaces, "parent = {:parent}", "created", 0, 0,
                                               {{"parent", ws_id}});
        if (!children) return base::Fail(children.error());
        for (const auto& child : *children) {
          queue.emplace_back(child.Id(), ws_path + child.Id() + "/");
        }
      }
      return base::Ok();
    });
  }

  base::Status OnWorkspaceDeleteExecute(store::RecordEvent& e, const store::Next& next) {
    const store::Record& ws = *e.record;
    std::string id = ws.Id();
    std::string account = ws.GetString("account");
    auto files = e.store->FindRecordsByFilter(kFiles, "workspace_id = {:ws}", "-created", 1000, 0,
                                              {{"ws", id}});
    if (!files) {
      log::Error()
          .Err(files.error())
          .Str("workspace_id", id)
          .Msg("Failed to find document_files for workspace cleanup");
      return base::Fail(files.error());
    }
    int64_t deleted = 0;
    for (auto& file : *files) {
      if (auto st = e.store->Delete(file); !st) {
        log::Error()
            .Err(st.error())
            .Str("workspace_id", id)
            .Str("document_file_id", file.Id())
            .Msg("Failed to delete document_file during workspace cleanup");
        return st;
      }
      ++deleted;
    }
    if (deleted > 0) {
      log::Info()
          .Str("workspace_id", id)
          .Int64("deleted_count", deleted)
          .Msg("Deleted document_files during workspace cleanup");
    }
    if (vectors_ && !account.empty()) {
      vector::DeleteRequest req;
      req.vector_kind = "chunk";
      req.filter = {{"ws_id", id}};
      req.wait = true;
      if (auto r = vectors_->Delete(Bg(), account, req); !r) {
        log::Error()
            .Err(r.error())
            .Str("workspace_id", id)
            .Str("account_id", account)
            .Msg("Failed to delete vectors for workspace");
        return base::Fail(r.error());
      }
      log::Info()
          .Str("workspace_id", id)
          .Str("account_id", account)
          .Msg("Successfully cleaned up workspace vectors before workspace deletion");
    } else {
      log::Warn().Str("workspace_id", id).Msg("Vector service not available for workspace cleanup");
    }
    return next();
  }

 private:
  framework::App& app_;
  const metadata::MetadataRepository& metadata_;
  vector::VectorService* vectors_;
};

}  // namespace

void RegisterDocumentHooks(framework::App& app, const metadata::MetadataRepository& metadata,
                           vector::VectorService* vectors) {
  auto h = std::make_shared<DocumentHooks>(app, metadata, vectors);
  const std::vector<std::string> docs{std::string(kDocuments)};
  const std::vector<std::string> files{std::string(kFiles)};
  const std::vector<std::string> workspaces{std::string(kWorkspaces)};
  auto bind = [&h](auto& hook, const std::vector<std::string>& tags, auto method) {
    hook.Bind([h, method](auto& e, const store::Next& next) { return ((*h).*method)(e, next); },
              tags);
  };
  // Documents, then files, then workspaces.
  bind(app.OnRecordCreateRequest(), docs, &DocumentHooks::OnDocumentCreateRequest);
  bind(app.OnRecordUpdateRequest(), docs, &DocumentHooks::OnDocumentUpdateRequest);
  bind(app.OnRecordAfterCreateSuccess(), docs, &DocumentHooks::OnDocumentAfterCreate);
  bind(app.OnRecordUpdateExecute(), docs, &DocumentHooks::OnDocumentUpdateExecute);
  bind(app.OnRecordAfterUpdateSuccess(), docs, &DocumentHooks::OnDocumentAfterUpdate);
  bind(app.OnRecordDeleteExecute(), docs, &DocumentHooks::OnDocumentDeleteExecute);
  bind(app.OnRecordCreateRequest(), files, &DocumentHooks::OnDocumentFileCreateRequest);
  bind(app.OnRecordUpdateRequest(), files, &DocumentHooks::OnDocumentFileUpdateRequest);
  bind(app.OnRecordAfterCreateSuccess(), files, &DocumentHooks::OnDocumentFileAfterCreate);
  bind(app.OnRecordCreateRequest(), workspaces, &DocumentHooks::OnWorkspaceCreateRequest);
  bind(app.OnRecordAfterCreateSuccess(), workspaces, &DocumentHooks::OnWorkspaceAfterCreate);
  bind(app.OnRecordUpdateRequest(), workspaces, &DocumentHooks::OnWorkspaceUpdateRequest);
  bind(app.OnRecordAfterUpdateSuccess(), workspaces, &DocumentHooks::OnWorkspaceAfterUpdate);
  bind(app.OnRecordDeleteExecute(), workspaces, &DocumentHooks::OnWorkspaceDeleteExecute);
}

base::Result<std::string> ReadDocumentFile(framework::App& app, std::string_view document_id) {
  store::Store& s = app.Store();
  auto doc = s.FindRecordById(kDocuments, document_id);
  if (!doc) return base::Fail(doc.error());
  std::string file_id = doc->GetString("document_file_id");
  if (file_id.empty()) return base::Fail(framework::files::ErrFileNotExist());
  auto file = s.FindRecordById(kFiles, file_id);
  if (!file) return base::Fail(file.error());
  if (file->GetString("account") != doc->GetString("account"))
    return base::Fail("the document file belongs to another account");
  std::string name = file->GetString("file_data");
  if (name.empty()) return base::Fail(framework::files::ErrFileNotExist());
  return app.Files().Get(base::Context::Background(), file->BaseFilesPath() + "/" + name);
}

}  // namespace tallowfen::app
