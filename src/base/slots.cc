/*
 * Counts live slots per key, per group and in total, and turns a request away once a limit is
 * reached. The counters sit in one shared State: TryAcquire checks and raises them under its
 * mutex, and the Slot it returns carries the state and its names so that Release lowers the same
 * counters. Each held slot shares ownership of the State, which keeps the counters alive after the
 * limiter is gone.
 */
#include "base/slots.h"

namespace tallowfen::base {

struct SlotLimiter::Slot::State {
  mutable std::mutex mu;
  size_t total = 0;
  std::map<std::string, size_t, std::less<>> per_key;
  std::map<std::string, size_t, std::less<>> per_group;
};

namespace {

size_t SlotCountOf(const std::map<std::string, size_t, std::less<>>& counts,
                   std::string_view name) {
  auto it = counts.find(name);
  return it == counts.end() ? 0 : it->second;
}

// Erases the name when its count falls to 0, so the map grows with the names in use now and not
// with all names ever seen.
void SlotCountDown(std::map<std::string, size_t, std::less<>>& counts, const std::string& name) {
  auto it = counts.find(name);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

void SlotCountUp(std::map<std::string, size_t, std::less<>>& counts, std::string_view name) {
  auto it = counts.find(name);
  if (it == counts.end())
    counts.emplace(std::string(name), 1);
  else
    ++it->second;
}

}  // namespace

SlotLimiter::Slot& SlotLimiter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // Gives back the place held so far; overwriting state_ without this would leave it counted for
    // good.
    Release();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
    group_ = std::move(other.group_);
    other.state_.reset();
  }
  return *this;
}

void SlotLimiter::Slot::Release() {
  // Empty, moved-from and already released slots have no state, so a second call counts nothing
  // down.
  if (!state_) return;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    --state_->total;
    SlotCountDown(state_->per_key, key_);
    if (!group_.empty()) SlotCountDown(state_->per_group, group_);
  }
  // Done after the lock is gone: dropping the last reference destroys the State together with its
  // mutex.
  state_.reset();
}

SlotLimiter::SlotLimiter(Limits limits)
    : limits_(limits), state_(std::make_shared<Slot::State>()) {}

SlotLimiter::Slot SlotLimiter::TryAcquire(std::string_view key, Refusal* refusal) {
  return TryAcquire(key, {}, refusal);
}

SlotLimiter::Slot SlotLimiter::TryAcquire(std::string_view key, std::string_view group,
                                          Refusal* refusal) {
  std::lock_guard<std::mutex> g(state_->mu);
  Refusal why = Refusal::kNone;
  // With per_key 2, a key holding 2 slots is refused here, while one holding 1 goes on to the
  // group and total checks.
  if (limits_.per_key > 0 && SlotCountOf(state_->per_key, key) >= limits_.per_key)
    why = Refusal::kPerKey;
  else if (!group.empty() && limits_.per_group > 0 &&
           SlotCountOf(state_->per_group, group) >= limits_.per_group)
    why = Refusal::kPerGroup;
  else if (limits_.total > 0 && state_->total >= limits_.total)
    why = Refusal::kTotal;
  if (refusal != nullptr) *refusal = why;
  if (why != Refusal::kNone) return Slot();
  ++state_->total;
  SlotCountUp(state_->per_key, key);
  if (!group.empty()) SlotCountUp(state_->per_group, group);
  return Slot(state_, std::string(key), std::string(group));
}

size_t SlotLimiter::InUse() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->total;
}

size_t SlotLimiter::InUse(std::string_view key) const {
  std::lock_guard<std::mutex> g(state_->mu);
  return SlotCountOf(state_->per_key, key);
}

size_t SlotLimiter::InUseByGroup(std::string_view group) const {
  std::lock_guard<std::mutex> g(state_->mu);
  return SlotCountOf(state_->per_group, group);
}

}  // namespace tallowfen::base
