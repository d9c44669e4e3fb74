/*
 * Holds the state of each workspace's reprocess and moves it to its end from one background task.
 * The map's lock covers which operation belongs to which workspace; an operation's fields have
 * their own lock, and where both are held the map's is taken first. Operations are handed out as
 * shared pointers, so a caller's copy stays valid after the map has replaced or dropped it.
 * Progress is checked before stalls, so that movement noted in a cycle still counts in that same
 * cycle.
 */
#include "workspace/tracker.h"

#include <fmt/format.h>

#include "log/log.h"
#include "workspace/errors.h"

namespace tallowfen::workspace {

// ---- ReprocessOperation

ReprocessOperation::ReprocessOperation(std::string workspace_id, base::Time started_at)
    : workspace_id_(std::move(workspace_id)),
      status_(kReprocessInProgress),
      started_at_(started_at),
      last_progress_at_(started_at) {}

ReprocessOperation::State ReprocessOperation::Snapshot() const {
  // One lock for the whole copy keeps the fields consistent with each other; separate getter calls
  // could straddle a transition.
  std::shared_lock lock(mu_);
  return State{status_, started_at_, completed_at_, error_, documents_count_, queued_count_};
}

std::string ReprocessOperation::Status() const {
  std::shared_lock lock(mu_);
  return status_;
}

base::Time ReprocessOperation::StartedAt() const {
  std::shared_lock lock(mu_);
  return started_at_;
}

void ReprocessOperation::SetDocumentsCount(int count) {
  std::unique_lock lock(mu_);
  documents_count_ = count;
}

void ReprocessOperation::SetQueuedCount(int count) {
  std::unique_lock lock(mu_);
  queued_count_ = count;
}

void ReprocessOperation::SetQueuedDocuments(std::vector<std::string> document_ids) {
  std::unique_lock lock(mu_);
  // The count is taken before the move empties the vector. The flag changes under the same lock,
  // so whoever sees it set also finds the full id list.
  queued_count_ = static_cast<int>(document_ids.size());
  queued_ids_ = std::move(document_ids);
  queueing_finished_ = true;
}

std::vector<std::string> ReprocessOperation::QueuedDocumentIDs() const {
  std::shared_lock lock(mu_);
  return queued_ids_;
}

bool ReprocessOperation::QueueingFinished() const {
  std::shared_lock lock(mu_);
  return queueing_finished_;
}

void ReprocessOperation::NoteProgress(std::string mark, base::Time now) {
  std::unique_lock lock(mu_);
  // An unchanged mark must leave the time alone, or a stuck document would never count as stalled:
  // mark "a" at 10:00 and again at 10:30 keeps 10:00.
  if (mark == progress_mark_) return;
  progress_mark_ = std::move(mark);
  last_progress_at_ = now;
}

base::Time ReprocessOperation::LastProgressAt() const {
  std::shared_lock lock(mu_);
  return last_progress_at_;
}

void ReprocessOperation::SetStatus(std::string_view status, const std::optional<base::Error>& error,
                                   base::Time now) {
  std::unique_lock lock(mu_);
  status_ = std::string(status);
  // Without a new error the earlier one stays; a status change does not clear it.
  if (error) error_ = error;
  if (status == kReprocessFailed) completed_at_ = now;
}

void ReprocessOperation::Complete(int documents_count, int queued_count, base::Time now) {
  // Status, time and final counts change together, so no snapshot shows "completed" without its
  // completion time.
  std::unique_lock lock(mu_);
  status_ = std::string(kReprocessCompleted);
  completed_at_ = now;
  documents_count_ = documents_count;
  queued_count_ = queued_count;
}

// ---- ReprocessTrackerImpl

ReprocessTrackerImpl::ReprocessTrackerImpl(ReprocessTrackerOptions options)
    : options_(options), clock_(options.clock ? *options.clock : base::Clock::Real()) {}

// Stop cannot fail; it only joins the cycle task.
ReprocessTrackerImpl::~ReprocessTrackerImpl() { (void)Stop(base::Context::Background()); }

base::Result<ReprocessOperationPtr> ReprocessTrackerImpl::StartOperation(
    std::string_view workspace_id) {
  // The check and the insert share one exclusive lock; otherwise two callers could both find no
  // running operation and both start one.
  std::unique_lock lock(mu_);
  auto it = operations_.find(workspace_id);
  if (it != operations_.end() && it->second->Status() == kReprocessInProgress)
    return base::Fail(ErrReprocessInProgress());
  auto op = std::make_shared<ReprocessOperation>(std::string(workspace_id), clock_.Now());
  operations_.insert_or_assign(std::string(workspace_id), op);
  return op;
}

ReprocessOperationPtr ReprocessTrackerImpl::GetOperation(std::string_view workspace_id) {
  std::shared_lock lock(mu_);
  auto it = operations_.find(workspace_id);
  return it == operations_.end() ? nullptr : it->second;
}

base::Status ReprocessTrackerImpl::UpdateOperation(std::string_view workspace_id,
                                                   std::string_view status,
                                                   const std::optional<base::Error>& error) {
  ReprocessOperationPtr op = GetOperation(workspace_id);
  if (!op) return base::Fail(ErrInvalidReprocessRequest());
  op->SetStatus(status, error, clock_.Now());
  return base::Ok();
}

base::Status ReprocessTrackerImpl::CompleteOperation(std::string_view workspace_id,
                                                     int documents_count, int queued_count) {
  ReprocessOperationPtr op = GetOperation(workspace_id);
  if (!op) return base::Fail(ErrInvalidReprocessRequest());
  op->Complete(documents_count, queued_count, clock_.Now());
  return base::Ok();
}

void ReprocessTrackerImpl::SetProgressCheckerCallback(ProgressCheckerFunc checker) {
  std::unique_lock lock(check_mu_);
  checker_ = std::move(checker);
}

base::Status ReprocessTrackerImpl::Start(const base::Context&) {
  std::lock_guard<std::mutex> g(run_mu_);
  if (task_) return base::Ok();
  task_ = std::make_unique<base::TaskGroup>();
  // The task uses `this`, which is why the destructor has to join it before the members go away.
  task_->Go("reprocess-tracker", [this](const base::Context& ctx) {
    base::Ticker ticker(clock_, options_.check_interval);
    while (ticker.Next(ctx)) RunCycle(ctx);
  });
  return base::Ok();
}

base::Status ReprocessTrackerImpl::Stop(const base::Context&) {
  std::unique_ptr<base::TaskGroup> task;
  {
    std::lock_guard<std::mutex> g(run_mu_);
    // Taking the group out under the lock and closing it outside means Start and IsRunning need
    // not wait for the join. The emptied pointer lets a later Start create a new group.
    task = std::move(task_);
  }
  if (task) task->Close();
  return base::Ok();
}

bool ReprocessTrackerImpl::IsRunning() const {
  std::lock_guard<std::mutex> g(run_mu_);
  return task_ != nullptr;
}

void ReprocessTrackerImpl::RunCycle(const base::Context& ctx) {
  CheckProgress(ctx);
  FailStalled();
  CleanUp();
}

void ReprocessTrackerImpl::CheckProgress(const base::Context& ctx) {
  ProgressCheckerFunc checker;
  {
    std::shared_lock lock(check_mu_);
    // Works on a copy, so the lock is not held during the checks; a callback set meanwhile takes
    // effect from the next cycle.
    checker = checker_;
  }
  if (!checker) return;
  // Collected first so that the checks run without the map's lock: a check may then call back into
  // the tracker, and other callers are not held up by it.
  std::vector<ReprocessOperationPtr> running;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, op] : operations_) {
      if (op->Status() == kReprocessInProgress) running.push_back(op);
    }
  }
  for (const auto& op : running) {
    if (ctx.Done()) return;
    base::Status st;
    try {
      st = checker(ctx, op);
    } catch (const std::exception& e) {
      // An exception becomes an ordinary failure, so the remaining operations still get their
      // check. The operation itself stays "in_progress" and is tried again next cycle.
      st = base::Fail(e.what());
    }
    if (!st) {
      log::Warn()
          .Err(st.error())
          .Str("workspace_id", op->WorkspaceID())
          .Msg("Failed to check reprocess progress");
    }
  }
}

void ReprocessTrackerImpl::FailStalled() {
  base::Time now = clock_.Now();
  // A shared lock is enough, since only the operations change here and not the map.
  std::shared_lock lock(mu_);
  for (const auto& [id, op] : operations_) {
    if (op->Status() != kReprocessInProgress) continue;
    // Exactly the limit still passes: with 12 hours and last progress at 08:00, the first cycle
    // after 20:00 fails the operation.
    if (now - op->LastProgressAt() <= options_.max_age) continue;
    auto hours = std::chrono::duration_cast<std::chrono::hours>(options_.max_age).count();
    op->SetStatus(
        kReprocessFailed,
        base::Error(fmt::format("no document of the reprocess has moved on for {} hours", hours)),
        now);
    log::Warn().Str("workspace_id", id).Msg("Reprocess operation stalled, marked failed");
  }
}

void ReprocessTrackerImpl::CleanUp() {
  base::Time now = clock_.Now();
  std::unique_lock lock(mu_);
  for (auto it = operations_.begin(); it != operations_.end();) {
    ReprocessOperation::State s = it->second->Snapshot();
    bool finished = s.status == kReprocessCompleted || s.status == kReprocessFailed;
    // With a time-to-keep of one hour, an operation finished at 10:00 is dropped by the first
    // cycle after 11:00. Running ones are kept whatever their age.
    if (finished && s.completed_at && now - *s.completed_at > options_.ttl) {
      // Erasing invalidates the iterator, so the loop goes on from the one returned and advances
      // by hand otherwise.
      it = operations_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<ReprocessTrackerImpl> NewReprocessTracker(ReprocessTrackerOptions options) {
  return std::make_shared<ReprocessTrackerImpl>(options);
}

}  // namespace tallowfen::workspace
