/*
 * Keeps each workspace's `path`, the chain of ids from its root down to itself, in step with its
 * `parent`, and clears a workspace's files and vectors before it is deleted. On requests the
 * client's path is discarded; a create derives it after the save, when the id is settled, and a
 * move derives it before the save. The after-update handler then derives it again, which also
 * covers moves saved by server code, and carries it down the subtree. The parent field is the
 * source of truth and the path can be rebuilt from it.
 */
#include "app/hooks_workspaces.h"

#include <deque>
#include <memory>
#include <set>

#include "app/hooks_documents_common.h"
#include "framework/app.h"
#include "framework/http/api_error.h"
#include "log/log.h"
#include "metadata/metadata.h"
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
namespace {

// The path of a workspace under `parent_path` ("" for a root).
std::string WorkspacePath(const std::string& parent_path, const std::string& id) {
  // Paths begin and end with a slash, so an id can be appended directly: "a1" as a root gives
  // "/a1/", and "b2" under it gives "/a1/b2/".
  return parent_path.empty() ? "/" + id + "/" : parent_path + id + "/";
}

// One instance serves all the workspace bindings. It keeps nothing between events; what a handler
// needs comes from the event's record and store.
class WorkspaceHooks {
 public:
  WorkspaceHooks(const metadata::MetadataRepository& metadata, vector::VectorService* vectors)
      : metadata_(metadata), vectors_(vectors) {}

  // Refuses a parent of another account and a parent inside the workspace's own subtree.
  base::Status CheckParent(store::Store& s, const store::Record& ws) {
    if (auto st = CheckSameAccount(s, ws, "parent", kWorkspaces); !st) return st;
    std::string id = ws.Id();
    std::string at = ws.GetString("parent");
    if (id.empty() || at.empty()) return base::Ok();
    std::set<std::string> seen;
    // Climbs from the new parent towards the root and refuses when it meets the workspace itself.
    // With c under b and b under a, moving a under c visits c, b, then a, and is refused. `seen`
    // ends the climb if the stored parents already form a loop that does not contain this
    // workspace.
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
    // The creator is recorded only after the rest of the chain has succeeded, so a refused create
    // leaves no provenance behind. By then the workspace is created, so a provenance failure is
    // logged and the request still succeeds.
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

  // Derives the path in a second save, because it contains the workspace's own id. If that save
  // fails, the error is returned and the later handlers do not run.
  base::Status OnWorkspaceAfterCreate(store::RecordEvent& e, const store::Next& next) {
    store::Record& ws = *e.record;
    std::string id = ws.Id();
    if (id.empty()) {
      log::Warn().Msg(
          "Workspace ID is empty in onWorkspaceAfterCreateSuccess, skipping path generation");
      return next();
    }
    // Creates through the record API arrive with the path blanked, so a path found here was set on
    // another route and is kept.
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
    // Without a move the path restored above is still right, and the parent needs no check.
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
        // The update goes on with the old path; OnWorkspaceAfterUpdate looks the parent up again
        // and derives the path if it is found then.
        return next();
      }
      parent_path = p->GetString("path");
    }
    std::string old_path = ws.GetString("path");
    std::string new_path = WorkspacePath(parent_path, ws.Id());
    // Only this record changes here, as part of the save under way. Its descendants still hold the
    // old prefix until OnWorkspaceAfterUpdate rewrites them.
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
    // This comparison also keeps the path rewrite from starting itself again: the saves it makes
    // change `path` and leave `parent` alone.
    if (ws.Original().GetString("parent") != ws.GetString("parent")) {
      std::string id = ws.Id();
      std::string path = ws.GetString("path");
      // A move saved without the record API did not get its path: derive it from the parent.
      if (std::string parent = ws.GetString("parent"); parent.empty()) {
        path = WorkspacePath("", id);
      } else if (auto p = e.store->FindRecordById(kWorkspaces, parent); p) {
        path = WorkspacePath(p->GetString("path"), id);
      }
      // The move is already saved at this point, so a failure is logged and the event is passed
      // on.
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
      // Pairs of workspace id and the path it should have, handled level by level. A child is
      // queued with its parent's new path, so no step relies on a stored path that may be out of
      // date.
      std::deque<std::pair<std::string, std::string>> queue{{id, path}};
      std::set<std::string> seen;
      while (!queue.empty()) {
        auto [ws_id, ws_path] = queue.front();
        queue.pop_front();
        if (!seen.insert(ws_id).second) continue;  // a damaged tree must not loop
        auto ws = tx.FindRecordById(kWorkspaces, ws_id);
        if (!ws) return base::Fail(ws.error());
        // A workspace whose path is already right is not saved again, but its children are still
        // visited. After a move through the record API this is the normal case for the first
        // entry: its own path was set before the save, while those below it are still old.
        if (ws->GetString("path") != ws_path) {
          ws->Set("path", ws_path);
          if (auto st = tx.Save(*ws); !st) return st;
        }
        auto children = tx.FindRecordsByFilter(kWorkspaces, "parent = {:parent}", "created", 0, 0,
                                               {{"parent", ws_id}});
        if (!children) return base::Fail(children.error());
        for (const auto& child : *children) {
          // When b2 moves from "/a1/b2/" to "/c3/b2/", its child d4 is queued with "/c3/b2/d4/".
          queue.emplace_back(child.Id(), ws_path + child.Id() + "/");
        }
      }
      return base::Ok();
    });
  }

  // Runs the cleanup before next(), which carries out the delete: files first, then vectors. An
  // error in either step is returned at once, so the workspace stays and the delete can be tried
  // again.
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
    // Vectors are selected by account and workspace id, so both the service and a non-empty
    // account are needed. If either is missing, the warning below is logged and the delete goes
    // on.
    if (vectors_ && !account.empty()) {
      if (auto st = DeleteChunkVectors(*vectors_, account, "ws_id", id); !st) {
        log::Error()
            .Err(st.error())
            .Str("workspace_id", id)
            .Str("account_id", account)
            .Msg("Failed to delete vectors for workspace");
        return st;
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
  // Held by reference and not owned, so the repository must outlive the hooks.
  const metadata::MetadataRepository& metadata_;
  // Not owned; may be null, in which case deletes skip the vector cleanup.
  vector::VectorService* vectors_;
};

}  // namespace

// Binds every handler to the workspaces collection alone. Request handlers see only record API
// calls, while the after-success and execute handlers also see saves and deletes made by server
// code.
void RegisterWorkspaceHooks(framework::App& app, const metadata::MetadataRepository& metadata,
                            vector::VectorService* vectors) {
  auto h = std::make_shared<WorkspaceHooks>(metadata, vectors);
  Bind(app.OnRecordCreateRequest(), h, kWorkspaces, &WorkspaceHooks::OnWorkspaceCreateRequest);
  Bind(app.OnRecordAfterCreateSuccess(), h, kWorkspaces, &WorkspaceHooks::OnWorkspaceAfterCreate);
  Bind(app.OnRecordUpdateRequest(), h, kWorkspaces, &WorkspaceHooks::OnWorkspaceUpdateRequest);
  Bind(app.OnRecordAfterUpdateSuccess(), h, kWorkspaces, &WorkspaceHooks::OnWorkspaceAfterUpdate);
  Bind(app.OnRecordDeleteExecute(), h, kWorkspaces, &WorkspaceHooks::OnWorkspaceDeleteExecute);
}

}  // namespace tallowfen::app
