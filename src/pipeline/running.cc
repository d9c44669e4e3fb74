/*
 * Keeps the cancel functions of running tasks beside a bounded memory of stopped ids. Begin and
 * Stop take the same mutex, so either Begin sees the stop and refuses, or Stop finds the cancel
 * function and calls it. End leaves the stop memory alone.
 */
#include "pipeline/running.h"

namespace tallowfen::pipeline {

bool RunningTasks::Begin(std::string_view task_id, base::CancelFunc cancel) {
  std::lock_guard<std::mutex> g(mu_);
  if (stopped_.contains(task_id)) return false;
  running_.insert_or_assign(std::string(task_id), std::move(cancel));
  return true;
}

void RunningTasks::End(std::string_view task_id) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = running_.find(task_id); it != running_.end()) running_.erase(it);
}

bool RunningTasks::Stop(std::string_view task_id) {
  base::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> g(mu_);
    // A repeated stop of a remembered id is not queued again, so set and queue hold the same ids.
    // The 4097th id pushes out the oldest.
    if (stopped_.emplace(task_id).second) {
      stop_order_.emplace_back(task_id);
      if (stop_order_.size() > kRememberedStops) {
        stopped_.erase(stop_order_.front());
        stop_order_.pop_front();
      }
    }
    if (auto it = running_.find(task_id); it != running_.end()) cancel = it->second;
  }
  // Outside the lock: cancelling runs the context's callbacks.
  if (cancel) cancel();
  return static_cast<bool>(cancel);
}

bool RunningTasks::IsRunning(std::string_view task_id) const {
  std::lock_guard<std::mutex> g(mu_);
  return running_.contains(task_id);
}

bool RunningTasks::WasStopped(std::string_view task_id) const {
  std::lock_guard<std::mutex> g(mu_);
  return stopped_.contains(task_id);
}

}  // namespace tallowfen::pipeline
