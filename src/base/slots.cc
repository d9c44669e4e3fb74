#include "base/slots.h"

namespace tallowfen::base {

struct SlotLimiter::Slot::State {
  mutable std::mutex mu;
  size_t total = 0;
  std::map<std::string, size_t, std::less<>> per_key;
};

SlotLimiter::Slot& SlotLimiter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
    other.state_.reset();
  }
  return *this;
}

void SlotLimiter::Slot::Release() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    --state_->total;
    auto it = state_->per_key.find(key_);
    if (it != state_->per_key.end() && --it->second == 0) state_->per_key.erase(it);
  }
  state_.reset();
}

SlotLimiter::SlotLimiter(Limits limits)
    : limits_(limits), state_(std::make_shared<Slot::State>()) {}

SlotLimiter::Slot SlotLimiter::TryAcquire(std::string_view key, Refusal* refusal) {
  std::lock_guard<std::mutex> g(state_->mu);
  auto it = state_->per_key.find(key);
  const size_t mine = it == state_->per_key.end() ? 0 : it->second;
  Refusal why = Refusal::kNone;
  if (limits_.per_key > 0 && mine >= limits_.per_key)
    why = Refusal::kPerKey;
  else if (limits_.total > 0 && state_->total >= limits_.total)
    why = Refusal::kTotal;
  if (refusal != nullptr) *refusal = why;
  if (why != Refusal::kNone) return Slot();
  ++state_->total;
  if (it == state_->per_key.end())
    state_->per_key.emplace(std::string(key), 1);
  else
    ++it->second;
  return Slot(state_, std::string(key));
}

size_t SlotLimiter::InUse() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->total;
}

size_t SlotLimiter::InUse(std::string_view key) const {
  std::lock_guard<std::mutex> g(state_->mu);
  auto it = state_->per_key.find(key);
  return it == state_->per_key.end() ? 0 : it->second;
}

}  // namespace tallowfen::base
