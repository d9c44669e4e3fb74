// Per-document locks that serialise the read-change-write cycles of one document's text, so that
// two edits of the same document never lose each other's changes.
//
//   auto held = locks.Acquire(ctx, document_id);
//   if (!held) return base::Fail(held.error());
//   ... read the text, change it, write it back ...
//   // released when `held` goes out of scope
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tallowfen::tools::edit {

// Thread-safe. Locks are not re-entrant: a thread that holds a document's lock must not ask for
// it again. Entries exist only while a lock is held or awaited.
class DocumentLockTable {
 public:
  // How long Acquire waits at most when the context sets no earlier deadline.
  static constexpr base::Duration kDefaultMaxWait = std::chrono::seconds(30);

  // Releases the lock when destroyed.
  class Held {
   public:
    Held(Held&& other) noexcept;
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    ~Held();

   private:
    friend class DocumentLockTable;
    Held(DocumentLockTable* table, std::string id) : table_(table), id_(std::move(id)) {}
    DocumentLockTable* table_;
    std::string id_;
  };

  DocumentLockTable() = default;
  DocumentLockTable(const DocumentLockTable&) = delete;
  DocumentLockTable& operator=(const DocumentLockTable&) = delete;

  // The lock of `document_id`, once every earlier holder released it. Fails with the context's
  // error when it ends first, and with "timed out waiting for the lock of document <id>" after
  // `max_wait`.
  base::Result<Held> Acquire(const base::Context& ctx, std::string_view document_id,
                             base::Duration max_wait = kDefaultMaxWait);

  // The table shared by every document writer of the process.
  static DocumentLockTable& Shared();

 private:
  struct Entry {
    bool held = false;
    int waiters = 0;
  };
  void Release(const std::string& id);

  std::mutex mu_;
  std::condition_variable released_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tallowfen::tools::edit
