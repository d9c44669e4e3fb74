/*
 * Next picks a task without reserving it; Begin takes the slot and End frees it. Begin must
 * therefore come before the next call of Next, or the same task is picked again.
 */
#include "pipeline/slots.h"

#include <algorithm>

namespace tallowfen::pipeline {

// The second limit is derived from the clamped first one, which is declared before it. Limits of 4
// and 0 give 4 and 3.
StageSlots::StageSlots(int max_tasks, int max_per_account)
    : max_tasks_(std::max(1, max_tasks)),
      max_per_account_(max_per_account <= 0 ? std::max(1, max_tasks_ - 1)
                                            : std::min(max_per_account, max_tasks_)) {}

int StageSlots::RunningOf(std::string_view account_id) const {
  auto it = accounts_.find(account_id);
  return it == accounts_.end() ? 0 : it->second;
}

std::optional<size_t> StageSlots::Next(const std::vector<TaskPtr>& waiting) const {
  if (tasks_.size() >= static_cast<size_t>(max_tasks_)) return std::nullopt;
  std::optional<size_t> best;
  int best_running = 0;
  for (size_t i = 0; i < waiting.size(); ++i) {
    const TaskPtr& task = waiting[i];
    if (tasks_.contains(task->GetID()) || documents_.contains(task->GetDocumentID())) continue;
    int running = RunningOf(task->GetAccountID());
    if (running >= max_per_account_) continue;
    // Strictly fewer, so the earlier task wins a tie: running counts 2, 1, 1 pick position 1.
    if (!best || running < best_running) {
      best = i;
      best_running = running;
      if (running == 0) break;  // none can come before it
    }
  }
  return best;
}

void StageSlots::Begin(const TaskPtr& task) {
  tasks_.insert(task->GetID());
  documents_.insert(task->GetDocumentID());
  ++accounts_[task->GetAccountID()];
}

void StageSlots::End(const TaskPtr& task) {
  // An End without a Begin must not lower the account's count.
  if (tasks_.erase(task->GetID()) == 0) return;
  documents_.erase(task->GetDocumentID());
  if (auto it = accounts_.find(task->GetAccountID()); it != accounts_.end() && --it->second <= 0)
    accounts_.erase(it);
}

}  // namespace tallowfen::pipeline
