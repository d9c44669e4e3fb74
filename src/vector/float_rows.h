// Reads rows of the table of floats (vq_vec_chunk_floats) by key without a query: SQLite's
// incremental blob I/O moves one handle from row to row of the table's b-tree, on read-only
// connections of the store's own, kept for the next read. What a search re-scores takes a few
// microseconds a row this way, where a statement over the candidates' keys costs a plan and a
// sort of its key list per search.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_blob;

namespace tallowfen::vector::internal {

// Thread-safe: each Read takes a connection of its own.
class FloatRows {
 public:
  // Over the database file at `path` (another process's, or this one's, in WAL mode).
  explicit FloatRows(std::string path);
  ~FloatRows();
  FloatRows(const FloatRows&) = delete;
  FloatRows& operator=(const FloatRows&) = delete;

  // One read transaction: every row it reads is of one committed state of the database, the
  // latest one when it began. Not thread-safe; ends (and hands its connection back) when
  // destroyed.
  class Read {
   public:
    ~Read();
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    // The stored floats of row `key` (its embedding column), or nullopt when there is no such
    // row (removed meanwhile) or it holds no blob.
    base::Result<std::optional<std::string_view>> Floats(int64_t key);
    // The row's envelope (its meta_json column), nullopt as for Floats.
    base::Result<std::optional<std::string>> Envelope(int64_t key);

   private:
    friend class FloatRows;
    struct Conn;
    Read(FloatRows* owner, std::unique_ptr<Conn> conn);
    // Moves `handle` (opened on `column` when null) to row `key` and reads it into `into`.
    base::Result<bool> Fetch(sqlite3_blob*& handle, const char* column, int64_t key,
                             std::string& into);
    FloatRows* owner_;
    std::unique_ptr<Conn> conn_;
    sqlite3_blob* floats_ = nullptr;
    sqlite3_blob* envelope_ = nullptr;
    std::string buffer_;
  };

  // Begins a read on a kept connection, or on a new one.
  base::Result<std::unique_ptr<Read>> Begin();

 private:
  void Keep(std::unique_ptr<Read::Conn> conn);
  const std::string path_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Read::Conn>> idle_;
};

}  // namespace tallowfen::vector::internal
