// Context: an immutable chain carrying cancellation, a deadline and typed values.
//
// Every blocking wait in the system takes a Context and ends early when it is cancelled or its
// deadline passes. Cancellation flows from a parent to all contexts derived from it.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace tallowfen::base {

using SteadyTime = std::chrono::steady_clock::time_point;
// Now on the monotonic clock, which context deadlines are on (see monotonic.h).
SteadyTime SteadyNow();

// Keys are compared by identity: two keys with the same name are different keys.
class ContextKeyBase {
 public:
  explicit ContextKeyBase(std::string name) : name_(std::move(name)) {}
  ContextKeyBase(const ContextKeyBase&) = delete;
  ContextKeyBase& operator=(const ContextKeyBase&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

template <class T>
class ContextKey : public ContextKeyBase {
 public:
  using ContextKeyBase::ContextKeyBase;
};

namespace internal {
struct CancelState;
}

using CancelFunc = std::function<void()>;

// Unregisters a cancellation callback when destroyed; waits for a callback that is running on
// another thread. Not thread-safe itself (one owner).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<internal::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept
      : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<internal::CancelState> state_;
  uint64_t id_ = 0;
};

// Immutable and thread-safe: copies are cheap and may be shared by any number of threads.
class Context {
 public:
  // The root: never cancelled, no deadline, no values.
  static Context Background();
  Context() : Context(Background()) {}

  bool Done() const { return Err().has_value(); }
  // nullopt while the context is live; ErrCanceled() or ErrDeadlineExceeded() after.
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const;

  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return WithAny(key, std::any(std::move(value)));
  }
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = ValueAny(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  // The nearest value stored under `key`, whatever its type.
  const std::any* ValueAny(const ContextKeyBase& key) const;
  Context WithAny(const ContextKeyBase& key, std::any value) const;

  // Sleeps for `d`; returns false when the context ended first.
  bool SleepFor(std::chrono::nanoseconds d) const;

  // Waits on `cv` (whose mutex `lock` holds) until `pred` holds, the context ends or `until`
  // passes. Returns pred(). The caller must not hold other locks that a cancellation callback
  // could need.
  template <class Pred>
  bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred,
            std::optional<SteadyTime> until = std::nullopt) const {
    if (pred()) return true;
    std::mutex* mu = lock.mutex();
    // Registered without holding `lock`: the callback takes it, and OnCancel runs the callback
    // at once when the context has already ended. The loop re-checks pred() once relocked.
    lock.unlock();
    CancelRegistration reg = OnCancel([mu, &cv] {
      { std::lock_guard<std::mutex> g(*mu); }
      cv.notify_all();
    });
    std::optional<SteadyTime> limit = Deadline();
    if (until && (!limit || *until < *limit)) limit = until;
    lock.lock();
    while (!pred() && !Done()) {
      if (limit) {
        if (cv.wait_until(lock, *limit) == std::cv_status::timeout && SteadyNow() >= *limit) break;
      } else {
        cv.wait(lock);
      }
    }
    bool result = pred();
    lock.unlock();
    reg.Reset();
    lock.lock();
    return result || pred();
  }

  // Runs `fn` once when the context is cancelled or its deadline passes (at once when it already
  // has). Never runs for Background().
  CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);

  std::shared_ptr<const Node> node_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

}  // namespace tallowfen::base
