// The processing half of the workspace service: starting, telling and cancelling the
// processing of one document, and reprocessing every document of a workspace. The service
// (workspace/service.h) answers these operations through it; nothing else uses it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "workspace/service.h"
#include "workspace/tracker.h"
#include "workspace/types.h"

namespace tallowfen::framework {
class App;
namespace store {
class Record;
}
}  // namespace tallowfen::framework

namespace tallowfen::workspace {

// The operations of WorkspaceService of the same names, with its errors and messages.
// Thread-safe: the state of a run lives in the store and the reprocess tracker.
class DocumentProcessing {
 public:
  // Keeps the collaborators of `deps` that processing needs (app, repository, task creator,
  // vector service, tracker, running tasks, clock); the required ones must be set.
  explicit DocumentProcessing(const WorkspaceServiceDeps& deps);

  base::Result<DocProcessingStatus> StartDocProcessing(const base::Context& ctx,
                                                       std::string_view document_id,
                                                       const std::vector<ProcessOpts>& opts);
  base::Result<DocProcessingStatus> GetDocProcessingStatus(const base::Context& ctx,
                                                           std::string_view document_id,
                                                           std::string_view processing_id);
  base::Result<DocProcessingStatus> CancelDocProcessing(const base::Context& ctx,
                                                        std::string_view document_id,
                                                        std::string_view processing_id);

  base::Status ReprocessDocuments(const base::Context& ctx, std::string_view workspace_id,
                                  bool recreate_index);
  base::Status CheckReprocessProgress(const base::Context& ctx,
                                      const ReprocessOperationPtr& operation);
  base::Result<std::optional<ReprocessStatusResponse>> GetReprocessStatus(
      const base::Context& ctx, std::string_view workspace_id);

 private:
  void MarkFailed(std::string_view workspace_id, const base::Error& cause);
  void DeleteWorkspaceVectors(const base::Context& ctx, std::string_view workspace_id,
                              const std::string& account_id);
  DocProcessingStatus StatusOfTask(const framework::store::Record& task,
                                   const framework::store::Record& doc, bool newest,
                                   std::string_view processing_id) const;

  framework::App& app_;
  std::shared_ptr<WorkspaceRepository> repo_;
  std::shared_ptr<pipeline::TaskCreator> task_creator_;
  std::shared_ptr<vector::VectorService> vector_service_;
  std::shared_ptr<ReprocessTracker> tracker_;
  std::shared_ptr<pipeline::RunningTasks> running_tasks_;
  const base::Clock& clock_;
};

}  // namespace tallowfen::workspace
