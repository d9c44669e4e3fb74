/*
 * Wraps one read-only SQLite connection together with its prepared statements and an optional read
 * transaction. Open has to succeed before Begin or Prepare, and Blob then runs a prepared
 * statement once per block number. The destructor releases everything, so statements from Prepare
 * must not be used after the connection is gone.
 */
#include "vector/read_conn.h"

#include "framework/db/database.h"

namespace tallowfen::vector::internal {

ReadConn::~ReadConn() {
  // Statements go before the close: sqlite3_close_v2 would otherwise keep the connection alive
  // until they were finalized.
  for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
  if (reading_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db_);
}

base::Status ReadConn::Open(const std::string& path) {
  framework::db::ConfigureSqlite();
  const int rc =
      sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return base::Fail(Message(rc, "opening " + path));
  sqlite3_busy_timeout(db_, 5000);
  return base::Ok();
}

base::Status ReadConn::Begin() {
  const int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::Fail(Message(rc, "beginning a read"));
  // Set only after BEGIN succeeded, so the destructor commits nothing that was not begun.
  reading_ = true;
  return base::Ok();
}

base::Result<sqlite3_stmt*> ReadConn::Prepare(const char* sql, std::string_view what) {
  sqlite3_stmt* s = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
  if (rc != SQLITE_OK) return base::Fail(Message(rc, what));
  statements_.push_back(s);
  return s;
}

base::Result<std::optional<std::string>> ReadConn::Blob(sqlite3_stmt* s, int64_t block,
                                                        std::string_view what) {
  // Needed before the bind: SQLite refuses to bind to a statement that is still on a row from the
  // last call.
  sqlite3_reset(s);
  sqlite3_bind_int64(s, 1, block);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return base::Fail(Message(rc, what));
  // SQLite gives a null pointer for an empty blob, which becomes an empty string here, distinct
  // from nullopt for a missing row.
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(s, 0));
  return std::optional<std::string>(
      std::string(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(s, 0))));
}

base::Error ReadConn::Message(int rc, std::string_view what) const {
  return base::Error(std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
}

}  // namespace tallowfen::vector::internal
