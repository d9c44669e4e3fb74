// A cap on live uses of a costly resource, per key (a user) and in all: a use holds a Slot for
// as long as it runs and gives its place back when the slot is destroyed. Safe for concurrent
// use; a slot may outlive its limiter.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tallowfen::base {

class SlotLimiter {
 public:
  // 0 means no limit.
  struct Limits {
    size_t per_key = 0;
    size_t total = 0;
  };
  enum class Refusal { kNone, kPerKey, kTotal };

  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Release(); }
    // Gives the place back now (once).
    void Release();
    bool held() const { return state_ != nullptr; }

   private:
    friend class SlotLimiter;
    struct State;
    Slot(std::shared_ptr<State> state, std::string key)
        : state_(std::move(state)), key_(std::move(key)) {}
    std::shared_ptr<State> state_;
    std::string key_;
  };

  explicit SlotLimiter(Limits limits);

  // A slot for `key`, or none (with the limit that refused it) when the key already holds
  // `per_key` slots or all keys together `total`.
  Slot TryAcquire(std::string_view key, Refusal* refusal = nullptr);
  size_t InUse() const;
  size_t InUse(std::string_view key) const;
  const Limits& limits() const { return limits_; }

 private:
  Limits limits_;
  std::shared_ptr<Slot::State> state_;
};

}  // namespace tallowfen::base
