/*
 * Answers the HTTP requests on workspaces and the processing of their documents.
 * SetupWorkspaceRoutes moves the dependencies into one shared, constant WorkspaceRoutes object and
 * binds its handlers to paths that require authentication. A typical handler resolves the
 * workspace id, asks the auth service for access, checks that a document named in the path belongs
 * to that workspace, then calls the service and answers with JSON or a mapped error. The checks
 * have to come first, as the service is given ids and a context but not the request. The download
 * route ends in a redirect instead, and reprocessing is handed to a background runner.
 */
#include "workspace/routes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "errors/status_table.h"
#include "framework/app.h"
#include "framework/auth/auth.h"
#include "framework/http/api_error.h"
#include "framework/http/event.h"
#include "framework/http/router.h"
#include "framework/http/url.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "log/log.h"
#include "workspace/errors.h"
#include "workspace/runner.h"
#include "workspace/service.h"

namespace tallowfen::workspace {
namespace {

namespace http = framework::http;
namespace store = framework::store;
using nlohmann::ordered_json;

constexpr std::string_view kDocuments = "vq_documents";
constexpr std::string_view kDocumentFiles = "vq_document_files";

base::Error BadRequest(std::string_view message) { return http::NewBadRequestError(message); }
base::Error NotFound(std::string_view message) { return http::NewNotFoundError(message); }

// Logs the 500 answer under its own text, with the cause and the id concerned.
base::Error Internal(const base::Context& ctx, std::string_view message, const base::Error& cause,
                     std::string_view id_key, std::string_view id) {
  log::Ctx(ctx).Error().Err(cause).Str(id_key, id).Msg(message);
  return http::NewInternalServerError(message, nullptr, cause);
}

// The workspace id: the query parameter `id` when given, else the path's {id}, percent-decoded
// once more as a path segment.
base::Result<std::string> WorkspaceIDFromRequest(const http::Request& r) {
  // The query parameter wins, so a request for workspace a with id=b in its query concerns b.
  // Handlers therefore have to use the returned id for the access check and the service call
  // alike, never the path value.
  std::string id = r.Query("id");
  if (id.empty()) id = r.PathValue("id");
  if (id.empty()) return base::Fail(BadRequest("Workspace ID is required"));
  // A plus stands for a space only in form-encoded text, so it is kept here: a+b stays as it is,
  // while a%20b becomes "a b".
  auto decoded = http::PercentDecode(id, /*plus_as_space=*/false);
  if (!decoded) return base::Fail(BadRequest("Invalid workspace ID encoding"));
  return std::move(*decoded);
}

// The answers to the processing routes' service errors. A refusal says all in its answer; a 500
// keeps the cause and is logged under its text with the id concerned.
const errors::StatusTable& StartAnswers() {
  // A function-local static is built once, on first use, even when several requests arrive
  // together. A code listed here gets the status and text of its row; other errors get the closing
  // text as a 500.
  static const errors::StatusTable table(
      {
          {{kCodeDocumentIDRequired}, 400, "Document ID is required"},
          {{kCodeDocumentNotFound}, 404, "Document not found"},
          {{kCodeDocumentAlreadyProcessing}, 400, "Document is already being processed"},
      },
      "Failed to start document processing");
  return table;
}

const errors::StatusTable& CancelAnswers() {
  // A run that has ended is told apart from one that is not found, 400 against 404, so that a late
  // cancel is not mistaken for a wrong id.
  static const errors::StatusTable table(
      {
          {{kCodeDocumentNotFound}, 404, "Document not found"},
          {{kCodeProcessingNotFound}, 404, "Processing not found for this document"},
          {{kCodeProcessingAlreadyEnded},
           400,
           "Processing of this document has already ended, so there is nothing to cancel"},
      },
      "Failed to cancel document processing");
  return table;
}

const errors::StatusTable& StatusAnswers() {
  // Reading a status conflicts with no state of the document, so missing records are the only
  // refusals listed.
  static const errors::StatusTable table(
      {
          {{kCodeDocumentNotFound}, 404, "Document not found"},
          {{kCodeProcessingNotFound}, 404, "Processing not found for this document"},
      },
      "Failed to get document processing status");
  return table;
}

// A refused access check reads as a workspace that does not exist, so that a caller learns
// nothing of another account's workspaces; any other failure is returned as it is.
base::Status WorkspaceRefused(base::Status st) {
  // The refusal stays attached as the cause of the new error. A success passes through unchanged,
  // which lets handlers wrap the auth call directly.
  if (!st && auth::IsAccessRefusal(st.error()))
    return base::Fail(http::NewNotFoundError("Workspace not found", nullptr, st.error()));
  return st;
}

base::Error Answer(const base::Context& ctx, const errors::StatusTable& table,
                   const base::Error& err, std::string_view id_key, std::string_view id) {
  // An error the table knows, say a document that is not found, is answered without a log entry or
  // a cause. One that comes out as 500 or above is logged and then returned with its cause
  // attached.
  const errors::StatusAnswer answer = table.Answer(err);
  if (answer.status < 500) return answer.ToApiError();
  log::Ctx(ctx).Error().Err(err).Str(id_key, id).Msg(answer.text);
  return answer.ToApiError(err);
}

base::Status ReplyJson(http::Event& e, const ordered_json& body) { return e.JSON(200, body); }

// `recreate_index` of a JSON or form body; an empty body is false.
base::Result<bool> RecreateIndexFromBody(http::Event& e) {
  auto data = e.BodyData();
  // Valid JSON that is not an object, such as [true], is refused here, since the lookup below
  // needs an object.
  if (!data || !(*data)->is_object()) return base::Fail(BadRequest("Invalid request body"));
  auto it = (*data)->find("recreate_index");
  // A missing member and an explicit null both mean false, so the index is recreated only when
  // asked for.
  if (it == (*data)->end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  // Form fields arrive as text, so the usual spellings are taken, among them the "on" of an HTML
  // checkbox. The comparison is case-sensitive: "True" falls through to the 400, and so does the
  // JSON number 1, although the string "1" is accepted.
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    if (s == "true" || s == "1" || s == "on") return true;
    if (s.empty() || s == "false" || s == "0" || s == "off") return false;
  }
  return base::Fail(BadRequest("Invalid request body"));
}

}  // namespace

// Gives a path on this server, without a host. For file f1 with the stored name "a b.pdf", token t
// and download set, it is /api/files/vq_document_files/f1/a%20b.pdf?token=t&download=1. The null
// test has to stay first, as all that follows reads the record.
base::Result<std::string> BuildDocumentFileDownloadURL(const store::Record* file,
                                                       std::string_view token, bool download) {
  if (file == nullptr) return base::Fail("document file record is nil");
  std::string name = file->GetString("file_data");
  if (name.empty()) return base::Fail("document file has no file_data");
  if (token.empty()) return base::Fail("token is required");
  // Each variable part is encoded on its own, so a slash, question mark or ampersand inside a name
  // or token cannot change the structure of the URL.
  std::string url =
      fmt::format("/api/files/{}/{}/{}?token={}", kDocumentFiles, http::PercentEncode(file->Id()),
                  http::PercentEncode(name), http::PercentEncode(token));
  if (download) url += "&download=1";
  return url;
}

// The answer needs two service calls, and if the second fails, the summary already read is
// dropped. No status table is used here, so a service error of whatever kind is logged and
// answered as a 500.
base::Status WorkspaceRoutes::HandleGetWorkspaceSummary(Event& e) const {
  auto id = WorkspaceIDFromRequest(e.request());
  if (!id) return base::Fail(id.error());
  const base::Context& ctx = e.context();
  if (auto st = WorkspaceRefused(deps_.auth->AuthorizedToGetWorkspaceSummary(ctx, e, *id)); !st)
    return st;
  auto summary = deps_.service->GetWorkspaceSummary(ctx, *id);
  if (!summary)
    return base::Fail(
        Internal(ctx, "Failed to get workspace summary", summary.error(), "workspace_id", *id));
  auto stats = deps_.service->GetWorkspaceStats(ctx, *id);
  if (!stats)
    return base::Fail(
        Internal(ctx, "Failed to get workspace statistics", stats.error(), "workspace_id", *id));
  return ReplyJson(e, ordered_json{{"workspace", *summary}, {"stats", *stats}});
}

// Access is granted for the workspace only, and the service is then called with the document id
// alone. The membership test between the two is what ties the document to the workspace that was
// checked.
base::Status WorkspaceRoutes::HandleStartDocProcessing(Event& e) const {
  auto id = WorkspaceIDFromRequest(e.request());
  if (!id) return base::Fail(id.error());
  std::string doc_id = e.request().PathValue("docId");
  if (doc_id.empty()) return base::Fail(BadRequest("Document ID is required"));
  const base::Context& ctx = e.context();
  if (auto st = WorkspaceRefused(deps_.auth->AuthorizedToStartDocProcessing(ctx, e, *id)); !st)
    return st;
  // A document of another workspace is refused; one that does not exist is the service's.
  if (auto st = DocumentInWorkspace(e, doc_id, *id, /*missing_ok=*/true); !st) return st;
  // A missing document has been let through to this call, so StartAnswers has to keep its 404 row
  // for it.
  auto status = deps_.service->StartDocProcessing(ctx, doc_id);
  if (!status)
    return base::Fail(Answer(ctx, StartAnswers(), status.error(), "document_id", doc_id));
  return ReplyJson(e, ordered_json{{"processing_status", *status}});
}

// Only the document is compared with the workspace here. The processing id goes to the service
// together with the document id, and a pair it does not accept comes back as an error for
// CancelAnswers to translate.
base::Status WorkspaceRoutes::HandleCancelDocProcessing(Event& e) const {
  auto id = WorkspaceIDFromRequest(e.request());
  if (!id) return base::Fail(id.error());
  std::string doc_id = e.request().PathValue("docId");
  std::string processing_id = e.request().PathValue("processingId");
  if (doc_id.empty() || processing_id.empty())
    return base::Fail(BadRequest("Document ID and Processing ID are required"));
  const base::Context& ctx = e.context();
  if (auto st = WorkspaceRefused(deps_.auth->AuthorizedToCancelDocProcessing(ctx, e, *id)); !st)
    return st;
  if (auto st = DocumentInWorkspace(e, doc_id, *id); !st) return st;
  auto status = deps_.service->CancelDocProcessing(ctx, doc_id, processing_id);
  if (!status)
    return base::Fail(Answer(ctx, CancelAnswers(), status.error(), "processing_id", processing_id));
  return ReplyJson(e, ordered_json{{"processing_status", ProcessingStatusJson(*status)}});
}

// Takes the same steps as the cancel route with a permission and an answer table of its own, so a
// change to the id or document checks has to be weighed for both.
base::Status WorkspaceRoutes::HandleGetDocProcessingStatus(Event& e) const {
  auto id = WorkspaceIDFromRequest(e.request());
  if (!id) return base::Fail(id.error());
  std::string doc_id = e.request().PathValue("docId");
  std::string processing_id = e.request().PathValue("processingId");
  if (doc_id.empty() || processing_id.empty())
    return base::Fail(BadRequest("Document ID and Processing ID are required"));
  const base::Context& ctx = e.context();
  if (auto st = WorkspaceRefused(deps_.auth->AuthorizedToGetDocProcessingStatus(ctx, e, *id)); !st)
    return st;
  if (auto st = DocumentInWorkspace(e, doc_id, *id); !st) return st;
  auto status = deps_.service->GetDocProcessingStatus(ctx, doc_id, processing_id);
  if (!status)
    return base::Fail(Answer(ctx, StatusAnswers(), status.error(), "processing_id", processing_id));
  return ReplyJson(e, ordered_json{{"processing_status", ProcessingStatusJson(*status)}});
}

// Serves handlers whose access check covers just the workspace. With missing_ok a failed lookup
// counts as Ok and the answer is left to the service; a document found in another workspace is
// refused either way.
base::Status WorkspaceRoutes::DocumentInWorkspace(Event& e, std::string_view document_id,
                                                  std::string_view workspace_id,
                                                  bool missing_ok) const {
  // The access check is the workspace's; a document of any other workspace is not reached
  // through it, and one of another account reads as one that does not exist.
  auto doc = deps_.app->Store().FindRecordById(kDocuments, document_id);
  if (!doc) {
    if (missing_ok) return base::Ok();
    return base::Fail(NotFound("Document not found"));
  }
  // The workspace is compared first, so a matching document needs no account lookup. On a
  // mismatch, a document of the caller's own account is said not to be in this workspace; one of
  // another account, or a caller whose account cannot be told, gets the text used for a missing
  // document.
  if (doc->GetString("workspace_id") == workspace_id) return base::Ok();
  auto account = deps_.auth->ExtractAccountID(e);
  if (!account || doc->GetString("account") != *account)
    return base::Fail(NotFound("Document not found"));
  return base::Fail(NotFound("Document not found in this workspace"));
}

// Answers with a redirect, not with the bytes of the file. The steps lead from the document to its
// file record, then to a token made for the caller, and last to the URL that carries it. A record
// that is not found gives a 404, while failing to make the token or the URL gives a 500.
base::Status WorkspaceRoutes::HandleDownloadDocumentFile(Event& e) const {
  auto id = WorkspaceIDFromRequest(e.request());
  if (!id) return base::Fail(id.error());
  std::string doc_id = e.request().PathValue("docId");
  if (doc_id.empty()) return base::Fail(BadRequest("Document ID is required"));
  const base::Context& ctx = e.context();
  // Access is decided for the document, not for the workspace in the request, so the workspace has
  // to be compared separately further down.
  if (auto st = deps_.auth->AuthorizedToAccessDocument(ctx, e, doc_id); !st) {
    // A document of another account reads as one that does not exist.
    if (auth::IsAccessRefusal(st.error()))
      return base::Fail(http::NewNotFoundError("Document not found", nullptr, st.error()));
    return st;
  }

  store::Store& s = deps_.app->Store();
  auto doc = s.FindRecordById(kDocuments, doc_id);
  // The caller gets a plain 404 and the cause goes to the log, which is where a failing store can
  // be told from a missing record.
  if (!doc) {
    log::Ctx(ctx)
        .Error()
        .Err(doc.error())
        .Str("document_id", doc_id)
        .Msg("Failed to find document for download");
    return base::Fail(NotFound("Document not found"));
  }
  if (doc->GetString("workspace_id") != *id)
    return base::Fail(NotFound("Document not found in this workspace"));
  std::string file_id = doc->GetString("document_file_id");
  // Answered before the lookup, so the log entry below concerns only a document that does name a
  // file.
  if (file_id.empty()) return base::Fail(NotFound("Document has no original file"));
  auto file = s.FindRecordById(kDocumentFiles, file_id);
  if (!file) {
    log::Ctx(ctx)
        .Error()
        .Err(file.error())
        .Str("document_id", doc_id)
        .Str("document_file_id", file_id)
        .Msg("Failed to find document file for download");
    return base::Fail(NotFound("Original file not found"));
  }
  auto account = deps_.auth->ExtractAccountID(e);
  if (!account) return base::Fail(account.error());
  // The file is a record of its own, so its account is compared too and not inferred from the
  // document's. Testing file_data here makes an empty one a 404; left to
  // BuildDocumentFileDownloadURL it would become a 500.
  if (file->GetString("account") != *account || file->GetString("file_data").empty())
    return base::Fail(NotFound("Original file not found"));

  // The token is made from the caller's own record, so a request without one has to stop before
  // the pointer is dereferenced.
  const store::Record* caller = framework::auth::AuthRecord(e);
  if (caller == nullptr)
    return base::Fail(errors::NewAppError(std::string(auth::kCodeAuthenticationRequired),
                                          "Authentication required"));
  auto token = deps_.app->Tokens().NewFileToken(*caller);
  if (!token)
    return base::Fail(Internal(ctx, "Failed to generate secure download link", token.error(),
                               "document_id", doc_id));
  // Only the exact value 1 asks for a download; download=true is treated as if it were absent.
  bool download = e.request().Query("download") == "1";
  auto url = BuildDocumentFileDownloadURL(&*file, *token, download);
  if (!url)
    return base::Fail(
        Internal(ctx, "Failed to generate download link", url.error(), "document_id", doc_id));
  // The entry names the caller, document and file but leaves out the URL, since that contains the
  // token.
  log::Ctx(ctx)
      .Info()
      .Str("user_id", caller->Id())
      .Str("document_id", doc_id)
      .Str("document_file_id", file_id)
      .Str("workspace_id", *id)
      .Str("original_filename", file->GetString("original_filename"))
      .Msg("Document file download requested");
  return e.Redirect(302, *url);
}

// Takes no workspace id: the account found for the caller sets the scope, so there is no access
// check on a single workspace.
base::Status WorkspaceRoutes::HandleGetRootWorkspaces(Event& e) const {
  const base::Context& ctx = e.context();
  auto account = deps_.auth->ExtractAccountID(e);
  if (!account) return base::Fail(account.error());
  auto roots = deps_.service->GetRootWorkspaces(ctx, *account);
  if (!roots)
    return base::Fail(
        Internal(ctx, "Failed to get root workspaces", roots.error(), "account_id", *account));
  // The parentheses matter. With braces, nlohmann's initializer-list constructor could wrap the
  // list in a second array.
  return ReplyJson(e, ordered_json(*roots));
}

// Access is checked on the parent, not on each child. The permission is that of the summary route,
// which the path and count routes share as well, so a change to it affects all four.
base::Status WorkspaceRoutes::HandleGetChildWorkspaces(Event& e) const {
  auto id = WorkspaceIDFromRequest(e.request());
  if (!id) return base::Fail(id.error());
  const base::Context& ctx = e.context();
  if (auto st = WorkspaceRefused(deps_.auth->AuthorizedToGetWorkspaceSummary(ctx, e, *id)); !st)
    return st;
  auto children = deps_.service->GetChildWorkspaces(ctx, *id);
  if (!children)
    return base::Fail(
        Internal(ctx, "Failed to get child workspaces", children.error(), "parent_id", *id));
  return ReplyJson(e, ordered_json(*children));
}

// The check covers the workspace whose path is asked for; the other entries of the path are not
// checked one by one here.
base::Status WorkspaceRoutes::HandleGetWorkspacePath(Event& e) const {
  auto id = WorkspaceIDFromRequest(e.request());
  if (!id) return base::Fail(id.error());
  const base::Context& ctx = e.context();
  if (auto st = WorkspaceRefused(deps_.auth->AuthorizedToGetWorkspaceSummary(ctx, e, *id)); !st)
    return st;
  auto path = deps_.service->GetWorkspacePath(ctx, *id);
  if (!path)
    return base::Fail(
        Internal(ctx, "Failed to get workspace path", path.error(), "workspace_id", *id));
  return ReplyJson(e, ordered_json(*path));
}

base::Status WorkspaceRoutes::HandleGetChildCount(Event& e) const {
  auto id = WorkspaceIDFromRequest(e.request());
  if (!id) return base::Fail(id.error());
  const base::Context& ctx = e.context();
  if (auto st = WorkspaceRefused(deps_.auth->AuthorizedToGetWorkspaceSummary(ctx, e, *id)); !st)
    return st;
  auto count = deps_.service->GetChildCount(ctx, *id);
  if (!count)
    return base::Fail(
        Internal(ctx, "Failed to get child count", count.error(), "workspace_id", *id));
  // The number is wrapped in an object, as in {"count": 3}, while the children and path routes
  // answer with the bare value.
  return ReplyJson(e, ordered_json{{"count", *count}});
}

// Starts the work and answers without waiting for it. The id, the access and the body are all
// checked before the task starts, because a later error can only be logged.
base::Status WorkspaceRoutes::HandleReprocessDocuments(Event& e) const {
  auto id = WorkspaceIDFromRequest(e.request());
  if (!id) return base::Fail(id.error());
  const base::Context& ctx = e.context();
  if (auto st = WorkspaceRefused(deps_.auth->AuthorizedToReprocessDocuments(ctx, e, *id)); !st)
    return st;
  auto recreate = RecreateIndexFromBody(e);
  if (!recreate) return base::Fail(recreate.error());
  // The task can outlive the request, so it captures copies: the shared pointer keeps the service
  // alive, and the string and flag do not depend on this stack frame. Capturing e, ctx or id by
  // reference would leave it with dangling references.
  std::shared_ptr<WorkspaceService> service = deps_.service;
  std::string workspace_id = *id;
  bool recreate_index = *recreate;
  bool started = deps_.runner->Go(
      "reprocess", deps_.reprocess_budget,
      [service, workspace_id, recreate_index](const base::Context& task_ctx) {
        // Runs under the task's own context and logs without the request's, which may be gone by
        // now. The HTTP answer does not carry this failure, so the log entry is how it is
        // reported.
        if (auto st = service->ReprocessDocuments(task_ctx, workspace_id, recreate_index); !st) {
          log::Error()
              .Err(st.error())
              .Str("workspace_id", workspace_id)
              .Msg("Failed to reprocess documents");
        }
      });
  // When the runner does not take the task on, the caller gets a 500 instead of the message that
  // reprocessing has started.
  if (!started)
    return base::Fail(Internal(ctx, "Failed to start reprocessing",
                               base::Error("the server is shutting down"), "workspace_id", *id));
  return ReplyJson(
      e, ordered_json{
             {"message",
              "Reprocessing started. This may take a while depending on the number of documents."},
             {"documents_count", 0}});
}

// Asks for the permission of the reprocess route, so whoever may start a run may also follow it.
base::Status WorkspaceRoutes::HandleGetReprocessStatus(Event& e) const {
  auto id = WorkspaceIDFromRequest(e.request());
  if (!id) return base::Fail(id.error());
  const base::Context& ctx = e.context();
  if (auto st = WorkspaceRefused(deps_.auth->AuthorizedToReprocessDocuments(ctx, e, *id)); !st)
    return st;
  auto status = deps_.service->GetReprocessStatus(ctx, *id);
  if (!status)
    return base::Fail(
        Internal(ctx, "Failed to get reprocess status", status.error(), "workspace_id", *id));
  // The result holds an optional, so one star opens the result and a second the status. Having no
  // status is a normal answer, a 200 with a JSON null, not a 404.
  if (!*status) return ReplyJson(e, ordered_json(nullptr));
  return ReplyJson(e, ordered_json(**status));
}

void SetupWorkspaceRoutes(http::RouterGroup& router, std::string_view base_path,
                          WorkspaceRoutesDeps deps) {
  // Each route's lambda holds a copy of this pointer, so the object and its dependencies live as
  // long as one of those lambdas does. Requests share it, which fits with its being const and the
  // handlers being const members.
  auto routes = std::make_shared<const WorkspaceRoutes>(std::move(deps));
  using Method = base::Status (WorkspaceRoutes::*)(WorkspaceRoutes::Event&) const;
  // Pairs a method and path with a pointer to a member function, so that one loop can register
  // every route from a compile-time table.
  struct Entry {
    std::string_view method;
    std::string_view path;
    Method handler;
  };
  // No request fits two rows, so their order does not matter. /workspaces/roots has two segments
  // where the {id} rows have at least three, and the GET rows reprocess/status and
  // {docId}/download end in different words. A new row should keep it that way.
  static constexpr Entry kRoutes[] = {
      {"GET", "/workspaces/{id}/summary", &WorkspaceRoutes::HandleGetWorkspaceSummary},
      {"POST", "/workspaces/{id}/documents/{docId}/start-processing",
       &WorkspaceRoutes::HandleStartDocProcessing},
      {"POST", "/workspaces/{id}/documents/{docId}/cancel-processing/{processingId}",
       &WorkspaceRoutes::HandleCancelDocProcessing},
      {"GET", "/workspaces/{id}/documents/{docId}/processing/{processingId}",
       &WorkspaceRoutes::HandleGetDocProcessingStatus},
      {"GET", "/workspaces/{id}/documents/{docId}/download",
       &WorkspaceRoutes::HandleDownloadDocumentFile},
      {"GET", "/workspaces/roots", &WorkspaceRoutes::HandleGetRootWorkspaces},
      {"GET", "/workspaces/{id}/children", &WorkspaceRoutes::HandleGetChildWorkspaces},
      {"GET", "/workspaces/{id}/path", &WorkspaceRoutes::HandleGetWorkspacePath},
      {"GET", "/workspaces/{id}/child-count", &WorkspaceRoutes::HandleGetChildCount},
      {"POST", "/workspaces/{id}/documents/reprocess", &WorkspaceRoutes::HandleReprocessDocuments},
      {"GET", "/workspaces/{id}/documents/reprocess/status",
       &WorkspaceRoutes::HandleGetReprocessStatus},
  };
  for (const Entry& r : kRoutes) {
    Method handler = r.handler;
    // Authentication is attached inside the loop, so a row added to the table gets it without
    // further work. The base path is joined as it stands; the slash between the two comes from the
    // row's path.
    router
        .Add(r.method, std::string(base_path) + std::string(r.path),
             [routes, handler](http::Event& e) { return ((*routes).*handler)(e); })
        .Use(framework::auth::RequireAuth());
  }
  log::Info().Msg("Workspace API endpoints registered");
}

}  // namespace tallowfen::workspace
