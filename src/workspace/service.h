// The workspace service: the one entry point for reading and changing the workspace hierarchy
// and for sending documents into the ingestion pipeline, with the narrow views handed to the
// agent tools and the processing starter of the edited-document re-processor.
//
// Operations that take an account id or a caller confine themselves to that account (creation,
// find, information, document list, root listing, metadata). The others take bare ids and
// trust their caller: the route handlers check the caller's right to the workspace first. Even
// so, children and breadcrumbs never reach outside the workspace's own account.
//
// Creation and the metadata operations answer with application errors (workspace/errors.h);
// the others with plain errors carrying fixed texts, and the five fixed values unwrapped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/caller.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "document/editable_processor.h"
#include "workspace/tracker.h"
#include "workspace/types.h"

namespace tallowfen::framework {
class App;
}
namespace tallowfen::metadata {
class MetadataRepository;
}
namespace tallowfen::pipeline {
class TaskCreator;
class RunningTasks;
}  // namespace tallowfen::pipeline
namespace tallowfen::vector {
class VectorService;
}

namespace tallowfen::workspace {

class WorkspaceRepository;
using auth::CallerInfo;

// ---- Narrow views (each implementation is thread-safe)

// For the search, document and metadata tools.
class WorkspaceSummaryProvider {
 public:
  virtual ~WorkspaceSummaryProvider() = default;
  virtual base::Result<WorkspaceSummary> GetWorkspaceSummary(const base::Context& ctx,
                                                             std::string_view workspace_id) = 0;
};

// For the workspace tool.
class WorkspaceCreator {
 public:
  virtual ~WorkspaceCreator() = default;
  // Idempotent by name and parent: an existing workspace of that name under that parent is
  // answered with created = false and already_exists = true.
  virtual base::Result<CreateWorkspaceResult> CreateWorkspace(
      const base::Context& ctx, std::string_view account_id,
      const CreateWorkspaceRequest& request) = 0;
};

// For the workspace tool.
class WorkspaceQueryProvider {
 public:
  virtual ~WorkspaceQueryProvider() = default;
  virtual base::Result<WorkspaceFindResult> FindWorkspaces(const base::Context& ctx,
                                                           std::string_view account_id,
                                                           const WorkspaceFindRequest& request) = 0;
  // With its parent's name, its children and its breadcrumb.
  virtual base::Result<WorkspaceInfo> GetWorkspaceInfo(const base::Context& ctx,
                                                       std::string_view account_id,
                                                       std::string_view workspace_id) = 0;
  // Most recently updated first; limit 100 when <= 0, at most 200.
  virtual base::Result<std::vector<WorkspaceDocumentSummary>> ListWorkspaceDocuments(
      const base::Context& ctx, std::string_view account_id, std::string_view workspace_id,
      int limit) = 0;
};

// For the metadata tool. `caller` may be null (refused: "account ID is required").
class WorkspaceMetadataReader {
 public:
  virtual ~WorkspaceMetadataReader() = default;
  virtual base::Result<WorkspaceMetadataEntry> GetWorkspaceMetadata(const base::Context& ctx,
                                                                    const CallerInfo* caller,
                                                                    std::string_view workspace_id,
                                                                    std::string_view key) = 0;
  virtual base::Result<std::vector<WorkspaceMetadataEntry>> ListWorkspaceMetadata(
      const base::Context& ctx, const CallerInfo* caller, std::string_view workspace_id,
      const ListWorkspaceMetadataOptions& options) = 0;
};

class WorkspaceMetadataWriter {
 public:
  virtual ~WorkspaceMetadataWriter() = default;
  virtual base::Status UpsertWorkspaceMetadata(const base::Context& ctx, const CallerInfo* caller,
                                               std::string_view workspace_id, std::string_view key,
                                               std::string_view value,
                                               std::string_view value_type) = 0;
};

class WorkspaceMetadataDeleter {
 public:
  virtual ~WorkspaceMetadataDeleter() = default;
  virtual base::Status DeleteWorkspaceMetadata(const base::Context& ctx, const CallerInfo* caller,
                                               std::string_view workspace_id,
                                               std::string_view key) = 0;
};

// ---- The service

// Thread-safe: implementations keep no mutable state of their own.
class WorkspaceService : public WorkspaceSummaryProvider,
                         public WorkspaceCreator,
                         public WorkspaceQueryProvider,
                         public WorkspaceMetadataReader,
                         public WorkspaceMetadataWriter,
                         public WorkspaceMetadataDeleter {
 public:
  // Stops the document's processing that the id names (the id the start answered names the
  // latest one): the task and, for the latest run, the document are marked failed with the
  // reason "cancelled", and the stage's running work is told to stop. Answers the status after
  // the cancel. ErrDocNotFound, ErrProcessingNotFound, ErrProcessingEnded (it has already ended).
  virtual base::Result<DocProcessingStatus> CancelDocProcessing(const base::Context& ctx,
                                                                std::string_view document_id,
                                                                std::string_view processing_id) = 0;
  // Called by the tracker for each running operation: records how far its documents have come,
  // and completes it once no document of the workspace is "pending" or "processing" any more.
  virtual base::Status CheckReprocessProgress(const base::Context& ctx,
                                              const ReprocessOperationPtr& operation) = 0;
  virtual base::Result<int64_t> GetChildCount(const base::Context& ctx,
                                              std::string_view workspace_id) = 0;
  // Newest created first, with totals; a workspace whose statistics fail is left out.
  virtual base::Result<std::vector<WorkspaceSummary>> GetChildWorkspaces(
      const base::Context& ctx, std::string_view parent_id) = 0;
  // The state of the document's processing that the id names, from its task and the document:
  // "pending" (waiting for its first stage), "processing", "processed" or "failed" (with the
  // document's reason). A document that was never processed answers from its own status.
  // ErrDocNotFound, ErrProcessingNotFound.
  virtual base::Result<DocProcessingStatus> GetDocProcessingStatus(
      const base::Context& ctx, std::string_view document_id, std::string_view processing_id) = 0;
  // nullopt when the workspace has no operation.
  virtual base::Result<std::optional<ReprocessStatusResponse>> GetReprocessStatus(
      const base::Context& ctx, std::string_view workspace_id) = 0;
  virtual base::Result<std::vector<WorkspaceSummary>> GetRootWorkspaces(
      const base::Context& ctx, std::string_view account_id) = 0;
  // The breadcrumb, root first, ending with the workspace itself.
  virtual base::Result<std::vector<WorkspacePathItem>> GetWorkspacePath(
      const base::Context& ctx, std::string_view workspace_id) = 0;
  virtual base::Result<WorkspaceStats> GetWorkspaceStats(const base::Context& ctx,
                                                         std::string_view workspace_id) = 0;
  // Queues every document of the workspace for processing, optionally after deleting the
  // workspace's chunk vectors; the operation then stays "in_progress" until the progress check
  // completes it. ErrReprocessInProgress while one runs.
  virtual base::Status ReprocessDocuments(const base::Context& ctx, std::string_view workspace_id,
                                          bool recreate_index) = 0;
  // Creates the document's content-extraction task and sets it "processing". The options are
  // accepted and not used. ErrDocIDRequired, ErrDocNotFound, ErrDocAlreadyProcessing.
  virtual base::Result<DocProcessingStatus> StartDocProcessing(
      const base::Context& ctx, std::string_view document_id,
      const std::vector<ProcessOpts>& options = {}) = 0;
};

struct WorkspaceServiceDeps {
  framework::App* app = nullptr;                                 // required
  std::shared_ptr<WorkspaceRepository> repository;               // required
  std::shared_ptr<pipeline::TaskCreator> task_creator;           // required
  std::shared_ptr<vector::VectorService> vector_service;         // optional: no vector clean-up
  std::shared_ptr<ReprocessTracker> tracker;                     // required
  std::shared_ptr<const metadata::MetadataRepository> metadata;  // optional
  // Optional: the tasks whose stage runs now; without it a cancel cannot reach running work
  // and the status cannot tell a running first stage from a waiting one.
  std::shared_ptr<pipeline::RunningTasks> running_tasks;
  const base::Clock* clock = nullptr;  // default: the real clock
};

// Fails when a required collaborator is missing ("workspace service: <name> is required").
base::Result<std::shared_ptr<WorkspaceService>> NewWorkspaceService(WorkspaceServiceDeps deps);

// The processing starter of the edited-document re-processor over the service: passes the
// options on as one ProcessOpts, and answers the started run of the DocProcessingStatus and the
// service's error unchanged. Thread-safe.
class DocumentProcessingStarterAdapter : public document::DocumentProcessingStarter {
 public:
  explicit DocumentProcessingStarterAdapter(std::shared_ptr<WorkspaceService> ws)
      : ws_(std::move(ws)) {}
  base::Result<document::ProcessingStarted> StartDocProcessing(
      const base::Context& ctx, std::string_view document_id,
      const document::ProcessingOptions& options) override;

 private:
  std::shared_ptr<WorkspaceService> ws_;
};

}  // namespace tallowfen::workspace
