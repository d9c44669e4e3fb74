#include "framework/http/worker_pool.h"

#include <exception>

namespace tallowfen::framework::http {

WorkerPool::WorkerPool(size_t max_workers, std::chrono::milliseconds idle_timeout)
    : max_workers_(std::max<size_t>(1, max_workers)), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() { Close(); }

bool WorkerPool::Submit(std::function<void()> job) {
  bool spawn = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && workers_ < max_workers_) {
      ++workers_;
      spawn = true;
    }
  }
  if (spawn) {
    if (!tasks_.Go("http-worker", [this](const base::Context&) { Run(); })) {
      std::lock_guard<std::mutex> g(mu_);
      --workers_;
    }
  } else {
    cv_.notify_one();
  }
  return true;
}

void WorkerPool::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (jobs_.empty()) {
      if (closed_) {
        --workers_;
        done_cv_.notify_all();
        return;
      }
      ++idle_;
      bool woke = cv_.wait_for(lock, idle_timeout_, [&] { return !jobs_.empty() || closed_; });
      --idle_;
      if (!woke) {
        --workers_;
        done_cv_.notify_all();
        return;
      }
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      base::ReportUncaught("http-worker", e.what());
    } catch (...) {
      base::ReportUncaught("http-worker", "unknown exception");
    }
    job = nullptr;
    lock.lock();
  }
}

void WorkerPool::Close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ && workers_ == 0) return;
    closed_ = true;
  }
  cv_.notify_all();
  {
    // Queued jobs still run: wait until the workers took them all and left.
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [&] { return workers_ == 0; });
  }
  tasks_.Close();
}

size_t WorkerPool::Workers() const {
  std::lock_guard<std::mutex> g(mu_);
  return workers_;
}
size_t WorkerPool::Idle() const {
  std::lock_guard<std::mutex> g(mu_);
  return idle_;
}
size_t WorkerPool::Queued() const {
  std::lock_guard<std::mutex> g(mu_);
  return jobs_.size();
}

}  // namespace tallowfen::framework::http
