#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tallowfen::framework::http::testing {

// Polls `pred` until it holds or `timeout` passes.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A gate that handlers wait on until the test opens it (or their context ends).
class Gate {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> g(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits until open or `ctx` ends; true when opened.
  bool Wait(const base::Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.notify_all();
    bool opened = ctx.Wait(lock, cv_, [&] { return open_; });
    --waiting_;
    return opened;
  }
  int waiting() {
    std::lock_guard<std::mutex> g(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

}  // namespace tallowfen::framework::http::testing
