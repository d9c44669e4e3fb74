// A read-only connection of the store's database file of its own, for the reads that run
// beside the store's connections (the in-process copy's load, the file of codes' writer): it
// owns its statements and ends its read transaction when it goes. Not thread-safe: one thread
// uses a connection.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tallowfen::vector::internal {

class ReadConn {
 public:
  ReadConn() = default;
  ReadConn(const ReadConn&) = delete;
  ReadConn& operator=(const ReadConn&) = delete;
  ~ReadConn();

  // Opens `path` read-only (waiting up to 5 s for a lock).
  base::Status Open(const std::string& path);
  // Begins the read transaction that the connection's reads share (its first read takes the
  // snapshot).
  base::Status Begin();
  // A statement the connection finalizes when it goes.
  base::Result<sqlite3_stmt*> Prepare(const char* sql, std::string_view what);
  // The one blob of `s`'s row for `block` (bound as ?1); nullopt when there is no such row.
  base::Result<std::optional<std::string>> Blob(sqlite3_stmt* s, int64_t block,
                                                std::string_view what);
  // "what: SQLite's message".
  base::Error Message(int rc, std::string_view what) const;

  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
  bool reading_ = false;
};

}  // namespace tallowfen::vector::internal
