/*
 * Keeps a map of counted mutexes, one entry per id in use. Lock counts the caller in under the map
 * lock, then the Guard constructor blocks on the entry's own mutex. Release unlocks first and then
 * counts the guard out through Forget, which erases the entry at zero. Waiters are counted too, so
 * an entry stays in the map while a thread blocks on it.
 */
#include "workflow/execution_locks.h"

#include <utility>

namespace tallowfen::workflow {

struct ExecutionLocks::Guard::Entry {
  std::mutex mu;
  int users = 0;  // guards that refer to the entry; guarded by the owner's map lock
};

ExecutionLocks::Guard::Guard(ExecutionLocks* owner, std::string id, std::shared_ptr<Entry> entry)
    : owner_(owner), id_(std::move(id)), entry_(std::move(entry)) {
  entry_->mu.lock();
  held_ = true;
}

ExecutionLocks::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      id_(std::move(other.id_)),
      entry_(std::move(other.entry_)),
      held_(std::exchange(other.held_, false)) {}

ExecutionLocks::Guard& ExecutionLocks::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = std::move(other.id_);
    entry_ = std::move(other.entry_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

ExecutionLocks::Guard::~Guard() { Release(); }

void ExecutionLocks::Guard::Unlock() {
  if (!held_) return;
  entry_->mu.unlock();
  held_ = false;
}

void ExecutionLocks::Guard::Lock() {
  if (held_ || !entry_) return;
  entry_->mu.lock();
  held_ = true;
}

void ExecutionLocks::Guard::Release() {
  Unlock();
  // A moved-from guard has no owner and is not counted out twice. Unlock alone keeps the count, so
  // Lock can take the same mutex again.
  if (owner_ != nullptr) owner_->Forget(id_);
  owner_ = nullptr;
  entry_.reset();
}

ExecutionLocks::Guard ExecutionLocks::Lock(std::string_view execution_id) {
  std::string id(execution_id);
  std::shared_ptr<Guard::Entry> entry;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto& slot = entries_[id];
    if (!slot) slot = std::make_shared<Guard::Entry>();
    ++slot->users;
    entry = slot;
  }
  // Built after mu_ is released: the constructor may block, which would stall callers of other
  // ids.
  return Guard(this, std::move(id), std::move(entry));
}

size_t ExecutionLocks::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return entries_.size();
}

void ExecutionLocks::Forget(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (--it->second->users == 0) entries_.erase(it);
}

}  // namespace tallowfen::workflow
