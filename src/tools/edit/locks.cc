/*
 * Hands out one lock per document id, using a single mutex and condition variable for the whole
 * table. Acquire waits until the id's entry is free, marks it held and returns a Held, whose
 * destructor calls Release to clear the mark and wake the waiters.
 */
#include "tools/edit/locks.h"

#include <fmt/format.h>

#include "base/monotonic.h"

namespace tallowfen::tools::edit {

// Clearing the source's table pointer leaves one object to release the lock.
DocumentLockTable::Held::Held(Held&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), id_(std::move(other.id_)) {}

DocumentLockTable::Held::~Held() {
  if (table_ != nullptr) table_->Release(id_);
}

base::Result<DocumentLockTable::Held> DocumentLockTable::Acquire(const base::Context& ctx,
                                                                 std::string_view document_id,
                                                                 base::Duration max_wait) {
  std::string id(document_id);
  std::unique_lock<std::mutex> lock(mu_);
  const auto deadline = base::SteadyNow() + max_wait;
  // Counted before waiting, so that Release keeps the entry while this thread waits.
  ++entries_[id].waiters;
  // Context::Wait lets go of the mutex for a moment before it returns, so another waiter may
  // take the lock in between: check again until this thread finds it free.
  while (entries_[id].held) {
    bool got = ctx.Wait(
        lock, released_, [&] { return !entries_[id].held; }, deadline);
    if (got) continue;
    Entry& entry = entries_[id];
    --entry.waiters;
    // The last waiter to give up removes the entry, unless a holder remains to do so in Release.
    if (!entry.held && entry.waiters == 0) entries_.erase(id);
    if (auto err = ctx.Err()) return base::Fail(*err);
    return base::Failf("timed out waiting for the lock of document {}", id);
  }
  Entry& entry = entries_[id];
  --entry.waiters;
  entry.held = true;
  return Held(this, std::move(id));
}

void DocumentLockTable::Release(const std::string& id) {
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    it->second.held = false;
    if (it->second.waiters == 0) entries_.erase(it);
  }
  // Waiters for different documents share `released_`, so waking just one could pick a thread
  // whose document is still locked.
  released_.notify_all();
}

DocumentLockTable& DocumentLockTable::Shared() {
  static DocumentLockTable table;
  return table;
}

}  // namespace tallowfen::tools::edit
