// Helpers of the HTTP server tests.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "testing/wait.h"

namespace tallowfen::framework::http::testing {

using tallowfen::testing::WaitFor;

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
