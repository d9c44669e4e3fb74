// Threads for request handlers: grows on demand up to a cap, shrinks when idle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "base/task.h"

namespace tallowfen::framework::http {

class WorkerPool {
 public:
  WorkerPool(size_t max_workers, std::chrono::milliseconds idle_timeout);
  ~WorkerPool();  // Close()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on an idle worker, a new one while below the cap, or the first that frees up.
  // Refused (false) once closed. Jobs must not throw; one that does is reported and dropped.
  bool Submit(std::function<void()> job);
  // Refuses new jobs, runs the queued ones and joins every worker.
  void Close();

  size_t Workers() const;
  size_t Idle() const;
  size_t Queued() const;

 private:
  void Run();

  const size_t max_workers_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // jobs
  std::condition_variable done_cv_;  // workers leaving
  std::deque<std::function<void()>> jobs_;
  size_t workers_ = 0;
  size_t idle_ = 0;
  bool closed_ = false;
  base::TaskGroup tasks_;
};

}  // namespace tallowfen::framework::http
