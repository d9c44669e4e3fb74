// Reprocess operations and their tracker.
//
// A reprocess sends every document of one workspace through the ingestion pipeline again. Its
// progress lives in memory as one operation per workspace: "in_progress" while documents are
// queued and processed, then "completed" or "failed". The tracker's task wakes at every check
// interval, hands each running operation to the progress check (the workspace service decides
// whether its documents are done and notes when they move on), fails an operation none of whose
// documents has moved on for the stall limit (so a stuck document can never block later
// reprocesses, while a long one that keeps moving runs to its end), and forgets finished operations
// once they have been kept for the time-to-keep. Nothing is stored: after a restart no
// workspace has an operation.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/lifecycle.h"
#include "base/task.h"

namespace tallowfen::workspace {

inline constexpr std::string_view kReprocessInProgress = "in_progress";
inline constexpr std::string_view kReprocessCompleted = "completed";
inline constexpr std::string_view kReprocessFailed = "failed";

// One workspace's reprocess. Shared between the tracker and its callers. Thread-safe: every
// field is read and written under the operation's own reader-writer lock.
class ReprocessOperation {
 public:
  // A copy of the fields, taken under the lock.
  struct State {
    std::string status;
    base::Time started_at{};
    std::optional<base::Time> completed_at;
    std::optional<base::Error> error;
    int documents_count = 0;
    int queued_count = 0;
  };

  ReprocessOperation(std::string workspace_id, base::Time started_at);

  const std::string& WorkspaceID() const { return workspace_id_; }
  State Snapshot() const;
  std::string Status() const;
  base::Time StartedAt() const;

  void SetDocumentsCount(int count);
  void SetQueuedCount(int count);
  // The documents sent to processing; only these decide when the operation is done (documents
  // added to the workspace later do not hold it open). Marks the queueing as finished: before
  // that, a progress check leaves the operation alone.
  void SetQueuedDocuments(std::vector<std::string> document_ids);
  std::vector<std::string> QueuedDocumentIDs() const;
  bool QueueingFinished() const;
  // What the progress check saw of the documents (any text that changes when one of them moves
  // on); a mark other than the last one counts as progress at `now`.
  void NoteProgress(std::string mark, base::Time now);
  // When the documents last moved on (the start, before any progress).
  base::Time LastProgressAt() const;

  // Transitions, made by the tracker.
  void SetStatus(std::string_view status, const std::optional<base::Error>& error, base::Time now);
  void Complete(int documents_count, int queued_count, base::Time now);

 private:
  const std::string workspace_id_;
  mutable std::shared_mutex mu_;
  std::string status_;
  base::Time started_at_;
  std::optional<base::Time> completed_at_;
  std::optional<base::Error> error_;
  int documents_count_ = 0;
  int queued_count_ = 0;
  std::vector<std::string> queued_ids_;
  bool queueing_finished_ = false;
  std::string progress_mark_;
  base::Time last_progress_at_;
};

using ReprocessOperationPtr = std::shared_ptr<ReprocessOperation>;

// Checks one running operation (the workspace service's CheckReprocessProgress).
using ProgressCheckerFunc =
    std::function<base::Status(const base::Context& ctx, const ReprocessOperationPtr& operation)>;

// Thread-safe.
class ReprocessTracker {
 public:
  virtual ~ReprocessTracker() = default;
  // A new "in_progress" operation in place of any finished one; ErrReprocessInProgress when the
  // workspace's operation is still "in_progress" (it is left untouched).
  virtual base::Result<ReprocessOperationPtr> StartOperation(std::string_view workspace_id) = 0;
  // The workspace's operation, or nullptr.
  virtual ReprocessOperationPtr GetOperation(std::string_view workspace_id) = 0;
  // Sets the status and, when given, the error; "failed" also sets the completion time.
  // ErrInvalidReprocessRequest when the workspace has no operation.
  virtual base::Status UpdateOperation(std::string_view workspace_id, std::string_view status,
                                       const std::optional<base::Error>& error) = 0;
  // "completed" now, with both counts. ErrInvalidReprocessRequest without an operation.
  virtual base::Status CompleteOperation(std::string_view workspace_id, int documents_count,
                                         int queued_count) = 0;
  virtual void SetProgressCheckerCallback(ProgressCheckerFunc checker) = 0;
};

struct ReprocessTrackerOptions {
  base::Duration check_interval = std::chrono::seconds(30);
  // How long a finished operation is kept.
  base::Duration ttl = std::chrono::hours(1);
  // A running operation none of whose documents has moved on for this long fails.
  base::Duration max_age = std::chrono::hours(12);
  const base::Clock* clock = nullptr;  // default: the real clock
};

// The tracker with its periodic task, a background service: Start runs the task in a task group
// of its own, Stop (and destruction) cancels and joins it. Thread-safe.
class ReprocessTrackerImpl : public ReprocessTracker, public base::ServiceLifecycleManager {
 public:
  explicit ReprocessTrackerImpl(ReprocessTrackerOptions options = {});
  ~ReprocessTrackerImpl() override;

  base::Result<ReprocessOperationPtr> StartOperation(std::string_view workspace_id) override;
  ReprocessOperationPtr GetOperation(std::string_view workspace_id) override;
  base::Status UpdateOperation(std::string_view workspace_id, std::string_view status,
                               const std::optional<base::Error>& error) override;
  base::Status CompleteOperation(std::string_view workspace_id, int documents_count,
                                 int queued_count) override;
  void SetProgressCheckerCallback(ProgressCheckerFunc checker) override;

  // Starts the periodic task (again after a Stop); a second Start while it runs does nothing.
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  bool IsRunning() const;

  // One wake-up of the periodic task: the progress check of every running operation, the
  // stall check, then the clean-up of finished operations.
  void RunCycle(const base::Context& ctx);

 private:
  void CheckProgress(const base::Context& ctx);
  void FailStalled();
  void CleanUp();

  ReprocessTrackerOptions options_;
  const base::Clock& clock_;

  mutable std::shared_mutex mu_;  // the map
  std::map<std::string, ReprocessOperationPtr, std::less<>> operations_;

  mutable std::shared_mutex check_mu_;  // the progress check
  ProgressCheckerFunc checker_;

  mutable std::mutex run_mu_;  // the task group
  std::unique_ptr<base::TaskGroup> task_;
};

std::shared_ptr<ReprocessTrackerImpl> NewReprocessTracker(ReprocessTrackerOptions options = {});

}  // namespace tallowfen::workspace
