// The database: one SQLite file in WAL mode with a single serialised writer connection and a
// pool of read-only connections.
//
// Writes. Every write of the process goes through the one writer connection. A transaction
// (RunInTransaction) belongs to the thread that opened it: every statement that thread runs while
// it is open, through any API, joins it (a nested RunInTransaction becomes a savepoint); other
// threads that want to write wait until it ends. Waiting threads get the writer in the order they
// asked for it: a thread that releases it and asks again at once comes after them. A write
// outside a transaction runs in autocommit on the writer, waiting for it like a transaction.
//
// Reads. Outside a transaction a query runs on a read-only connection of the pool (it sees the
// last committed state and never waits for the writer); on the thread that holds a transaction it
// runs on the writer and sees that transaction's changes. A query whose statement writes
// (INSERT ... RETURNING) is sent to the writer.
//
// SQL. Values are always bound: {:name} placeholders in the text become SQLite named parameters
// and take their values from a Params map. A placeholder without a value fails the statement;
// values without a placeholder are ignored. SQLite's own error messages are passed through
// unchanged; such errors carry an SqlError payload with the result codes.
//
// ":memory:" opens a single connection that serves reads and writes alike (tests only).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "framework/db/value.h"

struct sqlite3_stmt;

namespace tallowfen::framework::db {

// Payload of errors reported by SQLite.
struct SqlError {
  int code = 0;           // primary result code (SQLITE_CONSTRAINT = 19, ...)
  int extended_code = 0;  // extended result code (SQLITE_CONSTRAINT_UNIQUE = 2067, ...)
  bool IsUniqueViolation() const;
  // The storage failed, not the statement: an I/O error, a full disk, a corrupt file or one
  // that is no database, a file that cannot be opened or written (SQLITE_IOERR*, SQLITE_FULL,
  // SQLITE_CORRUPT*, SQLITE_CANTOPEN*, SQLITE_NOTADB, SQLITE_READONLY*).
  bool IsStorageFailure() const;
};

// True when `err` or one of its causes carries an SqlError that is a storage failure.
bool IsStorageFailure(const base::Error& err);

// One result row; values are copied out of the statement.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const std::vector<std::string>& Columns() const;
  // -1 when there is no such column.
  int Index(std::string_view column) const;
  bool Has(std::string_view column) const { return Index(column) >= 0; }

  // By position; out-of-range reads as NULL.
  const Value& At(size_t i) const;
  bool IsNull(size_t i) const;
  // NULL reads as "", numbers as their decimal text.
  std::string Text(size_t i) const;
  // NULL reads as 0, text is parsed (0 when it is no number).
  int64_t Int(size_t i) const;
  double Double(size_t i) const;
  bool Bool(size_t i) const;

  // By column name; an unknown column reads as NULL.
  const Value& Get(std::string_view column) const;
  bool IsNull(std::string_view column) const;
  std::string Text(std::string_view column) const;
  int64_t Int(std::string_view column) const;
  double Double(std::string_view column) const;
  bool Bool(std::string_view column) const;

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

// A read-only view of the current row of a running statement (QueryEach).
class RowView {
 public:
  explicit RowView(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int size() const;
  std::string_view ColumnName(int i) const;
  bool IsNull(int i) const;
  bool IsInteger(int i) const;
  bool IsFloat(int i) const;
  bool IsBlob(int i) const;
  std::string_view Text(int i) const;  // NULL reads as ""
  // The bytes of a BLOB (a text's bytes, a number's decimal text); NULL reads as no bytes.
  std::string_view Bytes(int i) const;
  int64_t Int(int i) const;
  double Double(int i) const;
  Value Get(int i) const;

 private:
  sqlite3_stmt* stmt_;
};

// A result column of a query, with the table column it comes from when it is a plain column.
struct ColumnInfo {
  std::string name;
  std::string table;   // "" for computed columns
  std::string origin;  // column name in `table`
};

// What a read's result depended on when it was read: the schema and the versions of the tables
// (and the tables under the views) its statement reads. See Database::IsCurrent.
struct ReadStamp {
  uint64_t schema = 0;
  std::vector<std::pair<uint16_t, uint64_t>> versions;  // version slot, version
};

struct DatabaseOptions {
  // Read-only connections opened on demand, at most this many. Requests run on a worker pool
  // that grows with the load, so a small pool makes workers queue for a connection (measured:
  // 8 readers serve about two thirds of the list requests 32 do at 64 concurrent clients).
  int max_readers = 32;
  std::chrono::milliseconds busy_timeout{30000};
  // Commits of other processes on the same file (a command run beside the server) are not seen
  // row by row: every table version advances once one is noticed, which is looked for this
  // often (when the writer is released, or by a version check while it is free).
  std::chrono::milliseconds external_write_check{1000};
};

// The error of a statement stopped by a ScopedQueryBudget (its time was used up or its context
// was cancelled).
const base::Error& ErrQueryInterrupted();  // "query interrupted: time budget used up"

// While alive, every statement this thread runs (on any connection of any Database) is
// interrupted once `limit` has passed since construction or `ctx` is done; the statement then
// fails with ErrQueryInterrupted(). Budgets do not nest: the innermost one applies until it is
// destroyed. Not thread-safe: it belongs to the thread that made it.
class ScopedQueryBudget {
 public:
  explicit ScopedQueryBudget(std::chrono::milliseconds limit, const base::Context* ctx = nullptr);
  ~ScopedQueryBudget();
  ScopedQueryBudget(const ScopedQueryBudget&) = delete;
  ScopedQueryBudget& operator=(const ScopedQueryBudget&) = delete;

  // True when a statement was interrupted by this budget.
  bool exceeded() const { return exceeded_; }
  // For the progress callback: true when the running statement should stop.
  bool Expired();

 private:
  std::chrono::steady_clock::time_point deadline_;
  const base::Context* ctx_;
  ScopedQueryBudget* previous_;
  bool exceeded_ = false;
};

// Process-wide SQLite settings. They take effect only before SQLite initialises (the first
// connection, or the first registered extension), so Open and LoadSqliteVec call it first; other
// code that opens SQLite connections directly may call it too. Runs once.
void ConfigureSqlite();

class Database {
 public:
  // Opens (creating when needed) the database file at `path`, or ":memory:".
  static base::Result<std::unique_ptr<Database>> Open(const std::string& path,
                                                      const DatabaseOptions& options = {});
  // Opens "data.db" in `dir`, creating the directory when needed.
  static base::Result<std::unique_ptr<Database>> OpenDataDir(const std::filesystem::path& dir,
                                                             const DatabaseOptions& options = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& path() const;

  // Runs every statement of `sql` on the writer; returns the rows changed by the last one.
  base::Result<int64_t> Exec(std::string_view sql, const Params& params = {});
  // Runs one statement on the writer with its parameters bound by position: the i-th distinct
  // {:name} of the text, in the order they first appear, takes values[i] (the names only mark
  // the places). Fails when the counts differ. For statements run often with many values (a
  // batch of rows), which a Params map would name one by one. Returns the rows changed.
  base::Result<int64_t> ExecOrdered(std::string_view sql, std::span<const ValueView> values);
  // Runs one statement and returns all its rows.
  base::Result<std::vector<Row>> Query(std::string_view sql, const Params& params = {});
  // The first row; ErrNotFound() when there is none.
  base::Result<Row> QueryOne(std::string_view sql, const Params& params = {});
  // The first column of the first row as an integer; ErrNotFound() when there is no row.
  base::Result<int64_t> QueryInt(std::string_view sql, const Params& params = {});
  // Calls `fn` for every row while the statement runs. `fn` must not use this Database.
  base::Status QueryEach(std::string_view sql, const Params& params,
                         const std::function<base::Status(const RowView&)>& fn);

  // The result columns of a SELECT (prepared on the writer, not run).
  base::Result<std::vector<ColumnInfo>> DescribeColumns(std::string_view select_sql);

  // Runs `fn` in a transaction on this thread; nested calls on the same thread are savepoints.
  // An error (or exception) from `fn` rolls back to where this call began. After the outermost
  // commit the AfterCommit callbacks run (outside the writer) and the first error they return is
  // the result.
  base::Status RunInTransaction(const std::function<base::Status()>& fn);
  // RunInTransaction for short transactions that many threads start at once (a record created
  // by a request): while one thread holds the writer, the grouped transactions that wait for it
  // are run by that thread one after the other, each in a savepoint of one SQLite transaction
  // with one commit, while their own threads wait. Each is kept or undone on its own; a failed
  // commit fails every one of the group. AfterCommit callbacks run on the caller's thread as
  // usual, and the caller's query budget applies to its statements. `fn` must not depend on the
  // thread it runs on, and the caller must hold no lock that another grouped transaction might
  // need. Nested in a transaction of this thread it is an ordinary nested call.
  base::Status RunInGroupedTransaction(const std::function<base::Status()>& fn);
  // True when this thread holds an open transaction.
  bool InTransaction() const;
  // True on the thread that holds the writer: in its transaction, and in its commit callbacks,
  // which run after the commit but before the table versions advance, so what this thread
  // reads may be newer than what a version-checked copy holds.
  bool HoldsWriter() const;

  // Callbacks tied to the current transaction of this thread (at once when there is none):
  // OnCommit runs right after the outermost commit while the writer is still held; AfterCommit
  // runs after the writer is released, in registration order, on this thread; OnRollback runs
  // when the (sub)transaction it was registered in is rolled back. Callbacks of a rolled-back
  // savepoint are dropped (OnRollback ones run).
  void OnCommit(std::function<void()> fn);
  void AfterCommit(std::function<base::Status()> fn);
  void OnRollback(std::function<void()> fn);

  // Number of statements this process sent to the writer (for tests of routing).
  int64_t WriterStatements() const;
  // Threads waiting for the writer (for tests of the order it is handed over in); grouped
  // transactions taken into a running group no longer wait.
  int WritersWaiting() const;
  // Rows inserted, changed or deleted by the writes of this thread so far, in every database of
  // the process: its grouped transactions' rows count for it although another thread ran them,
  // and rows of a rolled-back write count too. Two readings around some work tell whether it
  // wrote anything besides what the caller knows of.
  static uint64_t RowsWrittenByThisThread();

  // QueryEach that also tells what its result depended on, for keeping a copy of it: a stamp
  // when the statement's result is a function of the rows of the tables it reads and of its
  // bound values alone, nullopt otherwise (inside this thread's transaction; a statement that
  // writes, or reads a temporary, virtual, WITHOUT ROWID or schema table, or calls a function
  // such as random() or date('now')). A copy of the rows stays what the same statement with
  // the same values would read while IsCurrent(stamp) holds.
  base::Result<std::optional<ReadStamp>> QueryEachStamped(
      std::string_view sql, const Params& params,
      const std::function<base::Status(const RowView&)>& fn);
  // False once a table the stamped read reads (or one sharing its version slot) was written, or
  // the schema changed, after the stamp was taken; false on the thread that holds the writer.
  // Thread-safe; lock-free.
  bool IsCurrent(const ReadStamp& stamp) const;

  // A number that changes whenever rows of `table` (any letter case) were written and the writer
  // was released afterwards (committed, rolled back or in autocommit), so a copy of rows read
  // while it kept one value is still current. Read it before reading the rows: a copy is current
  // while TableVersion returns what it returned then. Different tables may share a number (a
  // write then ends the copies of both). Writes SQLite does not report row by row (a DELETE
  // without WHERE), schema changes and commits of other processes (noticed within
  // DatabaseOptions::external_write_check) change every table's number. Thread-safe.
  uint64_t TableVersion(std::string_view table) const;

 private:
  struct Impl;
  explicit Database(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowfen::framework::db
