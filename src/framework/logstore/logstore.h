// The framework's log store: entries forwarded by the logger, kept in their own SQLite file
// (auxiliary.db beside data.db) so that logging never competes with the data's writer.
//
// Logging an entry only queues it: the store's own writer thread writes the queue in batches, one
// transaction each, when a batch is full, every flush interval (RunFlusher), on Flush and when
// the store closes, so that no caller (a request) waits for the database. The queue is bounded:
// while it is full (the writer cannot keep up or keeps failing) new entries are dropped and
// counted (Dropped, and a stored warning at most once a flush interval). Entries still queued when
// the process dies are lost. Entries below the minimum level are dropped; entries older than the
// retention are pruned. Both follow the settings' "logs" group when FollowSettings is used.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"

namespace tallowfen::framework::db {
class Database;
}
namespace tallowfen::framework::settings {
class Manager;
}

namespace tallowfen::framework::logstore {

inline constexpr std::string_view kFileName = "auxiliary.db";

struct Entry {
  int64_t id = 0;
  std::string created;  // "YYYY-MM-DD HH:MM:SS.mmmZ"
  int level = 0;
  std::string message;
  nlohmann::json data;  // the attributes as an object
};

struct Options {
  const base::Clock* clock = nullptr;  // default: the real clock
  size_t batch_size = 1000;            // a full batch wakes the writer
  base::Duration flush_interval = std::chrono::seconds(1);
  base::Duration prune_interval = std::chrono::hours(1);
  // Entries queued at most; beyond, new entries are dropped (and counted).
  size_t max_pending = 10'000;
  int min_level = 0;
  int max_days = 3;  // 0: keep nothing
};

// The data key and value that mark an entry as a served request (see the request log).
inline constexpr std::string_view kTypeKey = "type";
inline constexpr std::string_view kRequestType = "request";

struct ListOptions {
  size_t limit = 100;
  size_t offset = 0;
  std::optional<int> min_level;
  // Entries created at or after `since` and before `until` ("YYYY-MM-DD HH:MM:SS.mmmZ" or a
  // prefix of it, compared as text); empty: no bound.
  std::string since;
  std::string until;
  // Entries whose message or data holds this text (case-insensitive for ASCII); empty: all.
  std::string text;
};

// The entries of one hour: every entry, the served requests and those at error level or above.
struct HourCount {
  std::string hour;  // "YYYY-MM-DD HH:00:00.000Z"
  int64_t total = 0;
  int64_t requests = 0;
  int64_t errors = 0;
};

inline constexpr int kWarnLevel = 4;
inline constexpr int kErrorLevel = 8;

// Thread-safe: entries may be logged, flushed and read from any thread.
class LogStore : public log::FrameworkSink {
 public:
  // Opens (creating) the log database at `path`.
  static base::Result<std::shared_ptr<LogStore>> Open(const std::filesystem::path& path,
                                                      Options options = {});
  // Opens kFileName in the data directory.
  static base::Result<std::shared_ptr<LogStore>> OpenDataDir(const std::filesystem::path& dir,
                                                             Options options = {});
  // Stops the writer once it has written every queued entry.
  ~LogStore() override;

  // Queues the entry (never waits for the database).
  void Log(const base::Context& ctx, int level, std::string_view message,
           std::span<const log::Attr> attrs) override;
  // Log with the entry's data given as text: AttrsText's, the text Log writes for the same
  // attributes. The texts are copied.
  void LogText(int level, std::string_view message, std::string_view data);
  // Whether an entry of `level` would be kept now (Log drops the others).
  bool Takes(int level) const;
  void Flush(const base::Context& ctx) override;
  // Waits until the writer has written every entry queued before the call (readers then see
  // them) and returns the status of that write; a failed batch stays queued for the next one.
  // On the writer's own thread (a fatal entry logged by the write) it returns at once.
  base::Status FlushNow();

  // Flushes every flush interval and prunes every prune interval of the clock until `ctx` ends,
  // then flushes once more. Start it on a TaskGroup.
  void RunFlusher(const base::Context& ctx);

  // Deletes the entries older than the retention; returns how many.
  base::Result<int64_t> Prune();

  // Newest first.
  base::Result<std::vector<Entry>> List(const ListOptions& options = {}) const;
  // How many entries List would find without its limit and offset.
  base::Result<int64_t> Count(const ListOptions& options = {}) const;
  // One entry; wraps base::ErrNotFound() when there is none.
  base::Result<Entry> Find(int64_t id) const;
  // Counts per hour of the entries List would find (limit and offset ignored), oldest first;
  // hours without entries are left out.
  base::Result<std::vector<HourCount>> CountByHour(const ListOptions& options = {}) const;

  void SetMinLevel(int level) { min_level_.store(level); }
  void SetMaxDays(int days) { max_days_.store(days); }
  int min_level() const { return min_level_.load(); }
  int max_days() const { return max_days_.load(); }
  // Entries logged and not yet written (queued or being written).
  size_t Pending() const;
  // Entries dropped because the queue was full.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  struct PendingEntry {
    std::string created;
    int level = 0;
    std::string message;
    std::string data;
  };
  // Entries in slots that keep their texts' buffers from one round to the next: queueing an
  // entry copies its texts into a slot's buffers, which once grown need no allocation (and no
  // buffer is allocated by a caller's thread to be freed by the writer's).
  class Slots {
   public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const PendingEntry> entries() const { return {slots_.data(), size_}; }
    // The next slot, holding an earlier entry's texts (to be overwritten).
    PendingEntry& Add();
    // The first `n` entries are kept.
    void Truncate(size_t n) { size_ = std::min(size_, n); }
    // Appends `other`'s entries (their buffers trade places with this one's spare slots) and
    // empties it.
    void TakeFrom(Slots& other);
    // Forgets the entries; the buffers of the first `keep` slots stay.
    void Clear(size_t keep);
    void swap(Slots& other) noexcept {
      slots_.swap(other.slots_);
      std::swap(size_, other.size_);
    }

   private:
    std::vector<PendingEntry> slots_;
    size_t size_ = 0;
  };
  LogStore(std::unique_ptr<db::Database> db, Options options);
  // Queues an entry of `level` created now with copies of the texts.
  void Queue(int level, std::string_view message, std::string_view data);
  // Slots whose buffers a queue keeps between rounds.
  size_t SlotsKept() const;
  void RunWriter();
  // Writes what is queued as one batch (with `lock` on mu_, released while writing); a failed
  // batch goes back in front of the queue within its bound. Ends the flushes asked before it.
  void WriteRoundLocked(std::unique_lock<std::mutex>& lock);
  // Queues a warning of the entries dropped since the last one (at most one a flush interval
  // unless `force`).
  void ReportDropsLocked(bool force);
  base::Status WriteBatch(std::span<const PendingEntry> batch);

  std::unique_ptr<db::Database> db_;
  Options options_;
  const base::Clock& clock_;
  std::atomic<int> min_level_;
  std::atomic<int> max_days_;
  std::atomic<uint64_t> dropped_{0};

  mutable std::mutex mu_;
  std::condition_variable wake_;     // the writer: a full batch, a flush asked, the stop
  std::condition_variable written_;  // FlushNow: a round ended
  Slots pending_;
  Slots spare_;                 // the writer's: the slots of the last round, emptied
  size_t writing_ = 0;          // entries of the round being written
  uint64_t flushes_asked_ = 0;  // FlushNow calls so far
  uint64_t flushes_done_ = 0;   // of those, the ones a finished round covered
  base::Status last_status_;    // of the last round
  bool retry_wait_ = false;     // the last round failed: wait for a flush, not a full batch
  bool stop_ = false;
  uint64_t drops_reported_ = 0;
  base::Time drops_reported_at_{};
  std::thread writer_;  // last: started once the rest is set up
};

// Applies the "logs" group (minLevel, maxDays) now and after every change. Returns the listener
// id (settings::Manager::RemoveListener); the listener does nothing once the store is gone.
int FollowSettings(const std::shared_ptr<LogStore>& store, settings::Manager& settings);

// The attributes as a JSON object (later keys win).
nlohmann::json AttrsToJson(std::span<const log::Attr> attrs);
// base::DumpJson(AttrsToJson(attrs)), written member by member: ASCII texts, integers and flags
// directly, other values through their JSON form.
std::string AttrsToJsonText(std::span<const log::Attr> attrs);

// The text AttrsToJsonText writes, made member by member by a caller that knows its attributes
// in advance (the request log), without building them: members go in ascending key order, each
// key once, every key ASCII. A value AttrsToJsonText writes through its JSON form (a text that
// is not ASCII, a number that is not finite) is refused: false, nothing written, and the caller
// takes AttrsToJsonText. Not thread-safe.
class AttrsText {
 public:
  AttrsText();
  // Writes in `buffer`'s storage (its text dropped), which Take gives back: a caller that keeps
  // the buffer between entries writes them without allocating.
  explicit AttrsText(std::string buffer);
  bool String(std::string_view key, std::string_view value);
  void Int64(std::string_view key, int64_t value);
  bool Float64(std::string_view key, double value);
  std::string Take() &&;

 private:
  void Key(std::string_view key);
  std::string out_;
};

}  // namespace tallowfen::framework::logstore
