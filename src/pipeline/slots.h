// Which waiting tasks of one stage may run now, and in what order.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/task.h"

namespace tallowfen::pipeline {

// The tasks of one stage that run at once: at most `max_tasks` in all and `max_per_account` of
// one account, never one task twice, never two tasks of one document (two runs of a stage on one
// document would write its text, chunks or vectors over each other). The next task to start is
// the oldest waiting one of the account that has the fewest running, so that one account's queue
// cannot keep another's waiting. Not thread-safe: its owner guards it.
class StageSlots {
 public:
  // `max_tasks` below 1 counts as 1. `max_per_account` 0 or less means one less than
  // `max_tasks` (at least 1), so that a slot is always left for the other accounts; above
  // `max_tasks` it counts as `max_tasks`.
  StageSlots(int max_tasks, int max_per_account);

  int max_tasks() const { return max_tasks_; }
  int max_per_account() const { return max_per_account_; }
  size_t Running() const { return tasks_.size(); }
  bool IsRunning(std::string_view task_id) const { return tasks_.contains(task_id); }
  int RunningOf(std::string_view account_id) const;

  // The position in `waiting` of the task to start next, nullopt when none may start now.
  // Among accounts with as many running, the one whose task comes first in `waiting` goes
  // first.
  std::optional<size_t> Next(const std::vector<TaskPtr>& waiting) const;
  void Begin(const TaskPtr& task);
  void End(const TaskPtr& task);

 private:
  int max_tasks_;
  int max_per_account_;
  std::set<std::string, std::less<>> tasks_;
  std::set<std::string, std::less<>> documents_;
  std::map<std::string, int, std::less<>> accounts_;
};

}  // namespace tallowfen::pipeline
