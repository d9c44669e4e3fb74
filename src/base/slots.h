// A cap on live uses of a costly resource, per key (a user), per group (the key's account) and in
// all: a use holds a Slot for as long as it runs and gives its place back when the slot is
// destroyed. The three limits are checked and taken together under one lock, so two users can
// never both take the last place. Safe for concurrent use; a slot may outlive its limiter.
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
    size_t per_group = 0;
  };
  enum class Refusal { kNone, kPerKey, kPerGroup, kTotal };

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
    Slot(std::shared_ptr<State> state, std::string key, std::string group)
        : state_(std::move(state)), key_(std::move(key)), group_(std::move(group)) {}
    std::shared_ptr<State> state_;
    std::string key_;
    std::string group_;  // empty: counted in no group
  };

  explicit SlotLimiter(Limits limits);

  // A slot for `key`, or none (with the limit that refused it) when the key already holds
  // `per_key` slots or all keys together `total`.
  Slot TryAcquire(std::string_view key, Refusal* refusal = nullptr);
  // The same, the slot also counted for `group` (refused when the group already holds
  // `per_group` slots); an empty group is counted in none.
  Slot TryAcquire(std::string_view key, std::string_view group, Refusal* refusal);
  size_t InUse() const;
  size_t InUse(std::string_view key) const;
  size_t InUseByGroup(std::string_view group) const;
  // The one of three texts that names the limit behind a refusal: the key's, the group's or the
  // total's (the total's for kNone too).
  static std::string_view Pick(Refusal why, std::string_view per_key, std::string_view per_group,
                               std::string_view total) {
    return why == Refusal::kPerKey ? per_key : why == Refusal::kPerGroup ? per_group : total;
  }
  const Limits& limits() const { return limits_; }

 private:
  Limits limits_;
  std::shared_ptr<Slot::State> state_;
};

}  // namespace tallowfen::base
