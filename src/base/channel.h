// A closable channel with a single slot, as a queue of capacity one.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace tallowfen::base {

const Error& ErrChannelClosed();  // "channel closed"

template <class T>
class Channel {
 public:
  // Waits while the slot is full. Fails with ErrChannelClosed() or the context's error.
  Status Send(const Context& ctx, T value) {
    std::unique_lock<std::mutex> lock(mu_);
    ctx.Wait(lock, cv_, [&] { return closed_ || !slot_; });
    if (closed_) return Fail(ErrChannelClosed());
    if (slot_) return Fail(*ctx.Err());
    slot_ = std::move(value);
    cv_.notify_all();
    return Ok();
  }
  // Stores the value when the slot is free and the channel open.
  bool TrySend(T value) {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || slot_) return false;
    slot_ = std::move(value);
    cv_.notify_all();
    return true;
  }
  // Waits for a value. A closed channel still hands out the value it holds.
  Result<T> Receive(const Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    ctx.Wait(lock, cv_, [&] { return closed_ || slot_.has_value(); });
    if (slot_) return Take();
    if (closed_) return Fail(ErrChannelClosed());
    return Fail(*ctx.Err());
  }
  std::optional<T> TryReceive() {
    std::lock_guard<std::mutex> g(mu_);
    if (!slot_) return std::nullopt;
    return Take();
  }
  void Close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }

 private:
  T Take() {
    T v = std::move(*slot_);
    slot_.reset();
    cv_.notify_all();
    return v;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  bool closed_ = false;
};

}  // namespace tallowfen::base
