// The tasks whose stage work runs right now, with the means to tell that work to stop.
//
// A poller registers a task just before its stage's work starts and removes it when the work has
// ended. Stopping a task cancels the context of its running work (the stage's waits and outgoing
// calls end early); a task that is stopped before a poller takes it up is refused when the poller
// tries to register it, so no work starts on it at all.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"

namespace tallowfen::pipeline {

// Thread-safe.
class RunningTasks {
 public:
  // Registers the running work of a task with the cancellation of its context. False when the
  // task was stopped meanwhile: its work must not start.
  bool Begin(std::string_view task_id, base::CancelFunc cancel);
  // The work of the task has ended.
  void End(std::string_view task_id);
  // Cancels the work of the task when it runs, and refuses a later Begin of it. True when work
  // was running.
  bool Stop(std::string_view task_id);
  bool IsRunning(std::string_view task_id) const;
  // Whether the task was stopped (and is still remembered as such).
  bool WasStopped(std::string_view task_id) const;

 private:
  // Stopped ids are remembered for this many later stops; a stopped task has ended in the store,
  // so only pollers holding a batch loaded before the stop can still meet it.
  static constexpr size_t kRememberedStops = 4096;

  mutable std::mutex mu_;
  std::map<std::string, base::CancelFunc, std::less<>> running_;
  std::set<std::string, std::less<>> stopped_;
  std::deque<std::string> stop_order_;
};

}  // namespace tallowfen::pipeline
