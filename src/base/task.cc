/*
 * Runs named functions on threads of their own and holds on to those threads until they are
 * joined, or detached when a task waits on its own group. GoWith gives a task a context that ends
 * with its parent, with the group or with the task itself. Finished threads are joined when the
 * next task starts or in Wait. Exceptions from a task go to one process-wide handler.
 */
#include "base/task.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace tallowfen::base {
namespace {

std::mutex handler_mu;
// Built on first use; callers must hold handler_mu while they use the reference.
UncaughtHandler& Handler() {
  static UncaughtHandler handler;
  return handler;
}

}  // namespace

void SetUncaughtTaskHandler(UncaughtHandler handler) {
  std::lock_guard<std::mutex> g(handler_mu);
  Handler() = std::move(handler);
}

void ReportUncaught(std::string_view task, std::string_view what) {
  UncaughtHandler h;
  {
    std::lock_guard<std::mutex> g(handler_mu);
    // Copied so that the call below runs without the lock: a handler may then call
    // SetUncaughtTaskHandler itself without a deadlock.
    h = Handler();
  }
  if (h) {
    h(task, what);
  } else {
    std::fprintf(stderr, "task %.*s failed: %.*s\n", int(task.size()), task.data(),
                 int(what.size()), what.data());
  }
}

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() { Close(); }

bool TaskGroup::Go(std::string name, std::function<void(const Context&)> fn) {
  return GoWith(ctx_, std::move(name), std::move(fn));
}

bool TaskGroup::GoWith(const Context& ctx, std::string name,
                       std::function<void(const Context&)> fn) {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return false;
  // Joins finished threads now, so that a long-lived group does not pile them up until Wait.
  ReapLocked();
  // The task's context ends with either its own parent or the group.
  auto [task_ctx, task_cancel] = WithCancel(ctx);
  auto group_reg = std::make_shared<CancelRegistration>(ctx_.OnCancel(task_cancel));
  auto task = std::make_unique<Task>();
  Task* raw = task.get();
  raw->thread = std::thread([done = raw->done, name = std::move(name), fn = std::move(fn),
                             task_ctx = std::move(task_ctx), task_cancel, group_reg]() mutable {
    // Shown by top -H, perf and the debugger (the kernel keeps 15 characters).
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      fn(task_ctx);
    } catch (const std::exception& e) {
      ReportUncaught(name, e.what());
    } catch (...) {
      ReportUncaught(name, "unknown exception");
    }
    group_reg->Reset();
    task_cancel();
    // Must stay last: ReapLocked joins under mu_ once this is true, so a step after it that needed
    // mu_ would deadlock.
    done->store(true);
  });
  tasks_.push_back(std::move(task));
  return true;
}

void TaskGroup::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done->load()) {
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Cancel() { cancel_(); }

void TaskGroup::Wait() {
  // Runs until the list is empty, so tasks added during the wait are waited for too. Each one
  // leaves the list under the lock, so nobody else joins it, and is joined without the lock, so
  // running tasks can still call Go.
  for (;;) {
    std::unique_ptr<Task> task;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    if (task->thread.get_id() == std::this_thread::get_id()) {
      task->thread.detach();  // a task closing its own group: it ends right after
      continue;
    }
    task->thread.join();
  }
}

void TaskGroup::Close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Set under the mutex that GoWith checks it with: a task is either in the list before Wait
    // looks or refused.
    closed_ = true;
  }
  Cancel();
  Wait();
}

size_t TaskGroup::Running() const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  // Finished tasks may still be in the list and are left out; a task that Wait has taken off is no
  // longer counted, even if it still runs.
  for (auto& t : tasks_) n += t->done->load() ? 0 : 1;
  return n;
}

}  // namespace tallowfen::base
