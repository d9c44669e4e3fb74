/*
 * Runs submitted jobs on a set of threads that grows and shrinks, all of it guarded by mu_. Submit
 * leaves a job in jobs_ or in an idle worker's own slot, and Run loops in each worker thread,
 * taking jobs and then spinning, sleeping or leaving. Watch runs on a thread of its own, started
 * the first time a job has to queue without a new worker, and adds workers when running jobs
 * block. Close flips closed_, lets the workers drain the queue and waits until the counts show
 * that everyone has left.
 */
#include "framework/http/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <thread>

namespace tallowfen::framework::http {
namespace {

// With 8 CPUs this is 16; when the count is unknown, hardware_concurrency gives 0 and the floor of
// 4 applies.
size_t DefaultEagerWorkers() {
  return std::max<size_t>(4, 2 * std::thread::hardware_concurrency());
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

// The affinity mask comes first because a process pinned to some CPUs may use fewer than the
// machine has. The result is at least 1.
size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return size_t(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

int64_t SteadyNowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

WorkerPool::WorkerPool(size_t max_workers, std::chrono::milliseconds idle_timeout)
    : WorkerPool(WorkerPoolOptions{.max_workers = max_workers, .idle_timeout = idle_timeout}) {}

// The limits are corrected here once, as the fields are const. At least one worker must be allowed
// or no job could run, and the interval floor keeps the watcher from looping without a pause. With
// a single usable CPU spinning is off, since a polling worker would hold the CPU the submitter
// needs.
WorkerPool::WorkerPool(const WorkerPoolOptions& options)
    : max_workers_(std::max<size_t>(1, options.max_workers)),
      idle_timeout_(options.idle_timeout),
      eager_workers_(options.eager_workers ? options.eager_workers : DefaultEagerWorkers()),
      stall_time_(options.stall_time),
      watch_interval_(std::max(options.watch_interval, std::chrono::microseconds(100))),
      spin_time_(UsableCpus() > 1 ? options.spin_time : std::chrono::microseconds(0)) {}

WorkerPool::~WorkerPool() { Close(); }

// Counts the worker before its thread runs, so that later calls under the same lock see it as on
// its way. Run takes it out of starting_; if no thread could be started, both counts are taken
// back.
void WorkerPool::SpawnLocked() {
  ++workers_;
  ++starting_;
  if (!tasks_.Go("http-worker", [this](const base::Context&) { Run(); })) {
    --workers_;
    --starting_;
  }
}

void WorkerPool::StartWatcherLocked() {
  if (watcher_started_) return;
  watcher_started_ = true;
  if (!tasks_.Go("http-worker-watch", [this](const base::Context&) { Watch(); })) {
    // No Watch will ever set this, and Close waits for it.
    watcher_done_ = true;
  }
}

bool WorkerPool::Submit(std::function<void()> job) {
  Worker* handed = nullptr;
  bool wake_watcher = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return false;
    // With one spinning worker this holds only while the queue is empty (1 > 0). A second job
    // arriving before the first is taken sees 1 > 1 and goes on to an idle or new worker.
    if (spinning_ > jobs_.size()) {
      // A spinning worker takes it without being woken.
      jobs_.push_back(std::move(job));
      queued_.store(jobs_.size(), std::memory_order_release);
      return true;
    }
    if (!idle_.empty()) {
      handed = idle_.back();
      idle_.pop_back();
      handed->job = std::move(job);
    } else {
      jobs_.push_back(std::move(job));
      queued_.store(jobs_.size(), std::memory_order_relaxed);
      // Each starting worker will take one queued job, so another is started only for jobs beyond
      // those: with 2 starting and 3 queued, one more.
      if (workers_ < std::min(eager_workers_, max_workers_) && starting_ < jobs_.size()) {
        SpawnLocked();
      } else if (workers_ < max_workers_) {
        StartWatcherLocked();
        // Read under the lock: a watcher that isn't waiting looks at the queue again by itself
        // within its interval.
        wake_watcher = watcher_waiting_;
      }
    }
  }
  if (handed) handed->cv.notify_one();
  if (wake_watcher) watch_cv_.notify_one();
  return true;
}

void WorkerPool::Run() {
  Worker self;
  std::unique_lock<std::mutex> lock(mu_);
  --starting_;
  // all_ holds a pointer into this stack frame, so every way out of Run has to go through leave(),
  // with mu_ held.
  all_.push_back(&self);
  auto leave = [&] {
    all_.erase(std::find(all_.begin(), all_.end(), &self));
    --workers_;
    done_cv_.notify_all();
  };
  for (;;) {
    std::function<void()> job;
    if (!jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_relaxed);
    } else if (closed_) {
      return leave();
    } else if (spin_time_.count() > 0 && spinning_ == 0 && idle_.size() + 1 == workers_ &&
               Spin(lock)) {
      // Only while the pool is otherwise quiet, where a wake-up would add to each request's
      // latency: under load busy workers take the queued jobs anyway, and a spinning one would
      // burn the CPU they need.
      continue;
    } else {
      idle_.push_back(&self);
      bool woke = self.cv.wait_for(lock, idle_timeout_, [&] { return self.job || closed_; });
      // Tested before the timeout, so a job handed over just as the wait ran out is still run.
      if (self.job) {
        // Submit took this worker off the idle list when it handed the job over.
        job = std::move(self.job);
        self.job = nullptr;
      } else {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        if (closed_ || !woke) return leave();
        continue;
      }
    }
    // Stamped before the lock is released, so the watcher can time the job from the moment it was
    // taken.
    self.started.store(SteadyNowNanos(), std::memory_order_relaxed);
    lock.unlock();
    // An exception leaving Run would skip leave() and keep a dangling pointer in all_.
    try {
      job();
    } catch (const std::exception& e) {
      base::ReportUncaught("http-worker", e.what());
    } catch (...) {
      base::ReportUncaught("http-worker", "unknown exception");
    }
    // Destroys what the job captured while the lock is free, as those destructors may take time or
    // call the pool.
    job = nullptr;
    lock.lock();
    self.started.store(0, std::memory_order_relaxed);
  }
}

bool WorkerPool::Spin(std::unique_lock<std::mutex>& lock) {
  ++spinning_;
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + spin_time_;
  bool found = false;
  for (int i = 0;; ++i) {
    // Only a hint: the job itself is taken from jobs_ under mu_ in Run, and a busy worker may get
    // there first.
    if (queued_.load(std::memory_order_acquire) > 0 || closing_.load(std::memory_order_relaxed)) {
      found = true;
      break;
    }
    CpuRelax();
    // The clock is read every few rounds only.
    if ((i & 15) == 15 && std::chrono::steady_clock::now() >= until) break;
  }
  lock.lock();
  --spinning_;
  // Whatever was queued for this worker while it spun is still in jobs_: the caller looks again.
  return found || !jobs_.empty() || closed_;
}

void WorkerPool::Watch() {
  std::unique_lock<std::mutex> lock(mu_);
  const int64_t stall = std::chrono::duration_cast<std::chrono::nanoseconds>(stall_time_).count();
  while (!closed_) {
    if (jobs_.empty()) {
      watcher_waiting_ = true;
      watch_cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
      watcher_waiting_ = false;
      continue;
    }
    // Waits one interval before judging, so a queue that the workers empty quickly starts no
    // thread.
    watch_cv_.wait_for(lock, watch_interval_, [&] { return closed_; });
    if (closed_ || jobs_.empty()) continue;
    // Jobs wait: start workers for them unless enough workers are making progress.
    int64_t now = SteadyNowNanos();
    size_t blocked = 0;
    for (const Worker* w : all_) {
      int64_t started = w->started.load(std::memory_order_relaxed);
      if (started != 0 && now - started >= stall) ++blocked;
    }
    // Example with eager_workers_ at 4: 6 workers, none idle, 5 blocked and 3 jobs queued give 1
    // progressing, so 3 workers are started.
    size_t busy = workers_ - idle_.size();
    size_t progressing = busy > blocked ? busy - blocked : 0;
    // Workers still starting take queued jobs first.
    while (progressing < eager_workers_ && starting_ < jobs_.size() && workers_ < max_workers_) {
      SpawnLocked();
      // Counted even when no thread could be started, which keeps the loop finite.
      ++progressing;
    }
  }
  watcher_done_ = true;
  done_cv_.notify_all();
}

// Must not be called from a job: the wait below needs workers_ to reach 0, and the calling worker
// is one of them. A repeated call returns early once everything has left.
void WorkerPool::Close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ && workers_ == 0 && (!watcher_started_ || watcher_done_)) return;
    closed_ = true;
    closing_.store(true, std::memory_order_relaxed);
    // The pointers are valid here because a worker removes itself from idle_ under this same lock.
    for (Worker* w : idle_) w->cv.notify_one();
  }
  watch_cv_.notify_all();
  {
    // Queued jobs still run: wait until the workers took them all and left.
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [&] { return workers_ == 0 && (!watcher_started_ || watcher_done_); });
  }
  tasks_.Close();
}

size_t WorkerPool::Workers() const {
  std::lock_guard<std::mutex> g(mu_);
  return workers_;
}
size_t WorkerPool::Idle() const {
  std::lock_guard<std::mutex> g(mu_);
  return idle_.size() + spinning_;
}
size_t WorkerPool::Queued() const {
  std::lock_guard<std::mutex> g(mu_);
  return jobs_.size();
}

}  // namespace tallowfen::framework::http
