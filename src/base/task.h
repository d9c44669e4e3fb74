// Owned background work: every thread is started from a TaskGroup that cancels and joins it.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"

namespace tallowfen::base {

// Called with the task's name and the exception's text when a task throws; the default writes a
// line to standard error. The process never ends because a task threw.
using UncaughtHandler = std::function<void(std::string_view task, std::string_view what)>;
void SetUncaughtTaskHandler(UncaughtHandler handler);
void ReportUncaught(std::string_view task, std::string_view what);

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup();  // cancels and joins
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn` on a thread of its own with the group's context. Refused (returns false) once
  // the group is closed.
  bool Go(std::string name, std::function<void(const Context&)> fn);
  // Like Go, with a context derived from `ctx` that the group's cancellation also ends.
  bool GoWith(const Context& ctx, std::string name, std::function<void(const Context&)> fn);

  // Cancels the group's context: tasks are asked to stop.
  void Cancel();
  // Waits for every task started so far.
  void Wait();
  // Cancel, Wait, and refuse further tasks.
  void Close();

  const Context& context() const { return ctx_; }
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    // Shared with the thread: a task that closes its own group is detached and outlives this.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  void ReapLocked();

  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_;
  bool closed_ = false;
};

}  // namespace tallowfen::base
