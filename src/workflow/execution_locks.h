// One in-process lock per execution id, shared by everything that changes an execution and its
// steps: the step runner, step control, the triggers and the child-run starter. Holding it makes
// a read-decide-write of one execution's records atomic against the other writers of this
// process; the conditional updates of the repositories guard the rest.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tallowfen::workflow {

// Thread-safe. Locks are not re-entrant: a thread that holds an execution's lock must not take
// it again. When two are needed, take the parent's before the child's.
class ExecutionLocks {
 public:
  // Holds the lock of one execution from construction (or Lock) until destruction (or Unlock).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    void Unlock();
    void Lock();
    bool Holds() const { return held_; }

   private:
    friend class ExecutionLocks;
    struct Entry;
    Guard(ExecutionLocks* owner, std::string id, std::shared_ptr<Entry> entry);
    void Release();

    ExecutionLocks* owner_ = nullptr;
    std::string id_;
    std::shared_ptr<Entry> entry_;
    bool held_ = false;
  };

  ExecutionLocks() = default;
  ExecutionLocks(const ExecutionLocks&) = delete;
  ExecutionLocks& operator=(const ExecutionLocks&) = delete;

  // Blocks until the execution's lock is free and takes it.
  Guard Lock(std::string_view execution_id);
  // Ids with a holder or a waiter (for tests).
  size_t Size() const;

 private:
  void Forget(const std::string& id);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Guard::Entry>> entries_;
};

}  // namespace tallowfen::workflow
