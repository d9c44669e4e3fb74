// The workspace routes: the tree (roots, children, breadcrumb, child count, summary with
// statistics), the start of document processing, its status and cancellation, the reprocess of
// a workspace with its status, and the download link of a document's uploaded file.
//
// Every route requires an authenticated record and checks the caller's right to the workspace
// (or document) before it calls the service; a failed check is answered as the check's error
// (404 when a record was not found, 400 otherwise), never with data.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tallowfen::framework {
class App;
namespace http {
class Event;
class RouterGroup;
}  // namespace http
namespace store {
class Record;
}
}  // namespace tallowfen::framework
namespace tallowfen::auth {
class AuthorizationService;
}

namespace tallowfen::workspace {

class WorkspaceService;
class ReprocessRunner;

// "/api/files/vq_document_files/<file record id>/<file_data>?token=<token>", with "&download=1"
// when `download`. Fails with "document file record is nil", "document file has no file_data"
// or "token is required".
base::Result<std::string> BuildDocumentFileDownloadURL(const framework::store::Record* file,
                                                       std::string_view token, bool download);

struct WorkspaceRoutesDeps {
  framework::App* app = nullptr;
  std::shared_ptr<WorkspaceService> service;
  std::shared_ptr<const auth::AuthorizationService> auth;
  // Runs the reprocess of each request.
  std::shared_ptr<ReprocessRunner> runner;
  base::Duration reprocess_budget = std::chrono::hours(10);
};

// Handlers of the routes; they keep no state. Thread-safe.
class WorkspaceRoutes {
 public:
  using Event = framework::http::Event;

  explicit WorkspaceRoutes(WorkspaceRoutesDeps deps) : deps_(std::move(deps)) {}

  base::Status HandleGetWorkspaceSummary(Event& e) const;
  base::Status HandleStartDocProcessing(Event& e) const;
  base::Status HandleCancelDocProcessing(Event& e) const;
  base::Status HandleGetDocProcessingStatus(Event& e) const;
  base::Status HandleDownloadDocumentFile(Event& e) const;
  base::Status HandleGetRootWorkspaces(Event& e) const;
  base::Status HandleGetChildWorkspaces(Event& e) const;
  base::Status HandleGetWorkspacePath(Event& e) const;
  base::Status HandleGetChildCount(Event& e) const;
  base::Status HandleReprocessDocuments(Event& e) const;
  base::Status HandleGetReprocessStatus(Event& e) const;

 private:
  // 404 "Document not found" (also for a document of another account) / "Document not found
  // in this workspace". With `missing_ok`, a document that does not exist passes (the service
  // answers for it).
  base::Status DocumentInWorkspace(Event& e, std::string_view document_id,
                                   std::string_view workspace_id, bool missing_ok = false) const;

  WorkspaceRoutesDeps deps_;
};

// Registers the eleven routes under `base_path` on `router`, each behind the framework's
// require-authentication middleware, and logs "Workspace API endpoints registered".
void SetupWorkspaceRoutes(framework::http::RouterGroup& router, std::string_view base_path,
                          WorkspaceRoutesDeps deps);

}  // namespace tallowfen::workspace
