// Threads for request handlers: grows on demand up to a cap, shrinks when idle.
//
// A job goes to an idle worker when there is one (the one idle the shortest time, whose stack is
// still warm), else to a new worker while fewer than `eager_workers` exist, else to a queue that
// the busy workers take from as they finish: under a steady load the workers run job after job
// without sleeping and no thread is woken per job. One worker that finds no job waits awake for
// `spin_time` before it sleeps: a job submitted meanwhile is queued for it without a wake-up
// (a futex call and a trip through the scheduler). Handlers may block for minutes, so queued work
// must not wait for them: a watcher counts a worker whose job has run for `stall_time` as
// blocked and, while jobs wait, starts workers until `eager_workers` are running unblocked (never
// more than `max_workers` in all).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "base/task.h"

namespace tallowfen::framework::http {

// The CPUs this process may run on.
size_t UsableCpus();
// The steady clock in nanoseconds, for stamps kept in atomics.
int64_t SteadyNowNanos();

struct WorkerPoolOptions {
  size_t max_workers = 2048;
  // Idle workers leave after this.
  std::chrono::milliseconds idle_timeout{30'000};
  // Workers started at once while fewer exist; 0 for twice the number of CPUs (at least 4).
  size_t eager_workers = 0;
  // A worker out of jobs polls for this long before it sleeps (0: it sleeps at once).
  std::chrono::microseconds spin_time{50};
  // A job running this long counts as blocked; the watcher looks this often while jobs wait.
  // (Shorter stall times add workers that merely lost the CPU for a while on a busy machine.)
  std::chrono::microseconds stall_time{20'000};
  std::chrono::microseconds watch_interval{1'000};
};

class WorkerPool {
 public:
  WorkerPool(size_t max_workers, std::chrono::milliseconds idle_timeout);
  explicit WorkerPool(const WorkerPoolOptions& options);
  ~WorkerPool();  // Close()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Thread-safe. Runs `job` on a spinning or idle worker, a new one, or the first that frees up
  // (see above). Refused (false) once closed. Jobs must not throw; one that does is reported and
  // dropped.
  bool Submit(std::function<void()> job);
  // Refuses new jobs, runs the queued ones and joins every worker.
  void Close();

  size_t Workers() const;
  // Workers without a job (sleeping or spinning).
  size_t Idle() const;
  size_t Queued() const;

 private:
  struct Worker {
    std::condition_variable cv;  // a job was handed over, or the pool closed
    std::function<void()> job;   // handed over by Submit while idle
    // Start of the running job (steady clock, ns), 0 between jobs.
    std::atomic<int64_t> started{0};
  };

  void Run();
  // Polls for a queued job for up to spin_time_ with mu_ released; true when one may be there.
  // mu_ is held on entry and on return.
  bool Spin(std::unique_lock<std::mutex>& lock);
  void Watch();
  // Starts one worker; mu_ is held.
  void SpawnLocked();
  void StartWatcherLocked();

  const size_t max_workers_;
  const std::chrono::milliseconds idle_timeout_;
  const size_t eager_workers_;
  const std::chrono::microseconds stall_time_;
  const std::chrono::microseconds watch_interval_;
  const std::chrono::microseconds spin_time_;

  mutable std::mutex mu_;
  std::condition_variable done_cv_;   // workers leaving
  std::condition_variable watch_cv_;  // jobs queued, or closing
  std::deque<std::function<void()>> jobs_;
  // Mirrors jobs_.size() for spinning workers, which poll it without the lock.
  std::atomic<size_t> queued_{0};
  size_t spinning_ = 0;  // workers polling for a job (at most one); each takes one queued job
  std::atomic<bool> closing_{false};  // closed_, for spinning workers
  std::vector<Worker*> idle_;         // most recently idle last
  std::vector<Worker*> all_;          // every running worker
  size_t workers_ = 0;                // started, including those not yet running
  size_t starting_ = 0;               // started and not yet running
  bool closed_ = false;
  bool watcher_started_ = false;
  bool watcher_waiting_ = false;
  bool watcher_done_ = false;
  base::TaskGroup tasks_;
};

}  // namespace tallowfen::framework::http
