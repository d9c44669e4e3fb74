#include "vector/float_rows.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>

#include "framework/db/database.h"

namespace tallowfen::vector::internal {
namespace {

constexpr const char* kFloatsTableName = "vq_vec_chunk_floats";
// Connections kept for later reads; more that run at once are closed after their read.
constexpr size_t kKeptConnections = 8;

base::Error FloatRowsError(sqlite3* db, int rc, std::string_view what) {
  return base::Error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

// A blob handle that cannot reach a row because there is none of that key, or it holds no blob
// or text there: the row is simply not read.
bool NoSuchValue(sqlite3* db, int rc) {
  if (rc != SQLITE_ERROR) return false;
  const std::string_view message = sqlite3_errmsg(db);
  return message.starts_with("no such rowid") || message.starts_with("cannot open value of type");
}

}  // namespace

struct FloatRows::Read::Conn {
  sqlite3* db = nullptr;
  ~Conn() { sqlite3_close_v2(db); }
};

FloatRows::FloatRows(std::string path) : path_(std::move(path)) {}
FloatRows::~FloatRows() = default;

base::Result<std::unique_ptr<FloatRows::Read>> FloatRows::Begin() {
  std::unique_ptr<Read::Conn> conn;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!conn) {
    framework::db::ConfigureSqlite();
    conn = std::make_unique<Read::Conn>();
    const int rc = sqlite3_open_v2(path_.c_str(), &conn->db,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return base::Fail(FloatRowsError(conn->db, rc, "opening " + path_));
    sqlite3_busy_timeout(conn->db, 5000);
    // Room for the table's interior pages: a row is then one page read.
    sqlite3_exec(conn->db, "PRAGMA cache_size=-16384", nullptr, nullptr, nullptr);
  }
  // The rows of one read are of one committed state, also across a row that is not there (a
  // handle that misses a row is opened again).
  if (const int rc = sqlite3_exec(conn->db, "BEGIN", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    return base::Fail(FloatRowsError(conn->db, rc, "beginning a read"));
  }
  return std::unique_ptr<Read>(new Read(this, std::move(conn)));
}

void FloatRows::Keep(std::unique_ptr<Read::Conn> conn) {
  std::lock_guard<std::mutex> g(mu_);
  if (idle_.size() < kKeptConnections) idle_.push_back(std::move(conn));
}

FloatRows::Read::Read(FloatRows* owner, std::unique_ptr<Conn> conn)
    : owner_(owner), conn_(std::move(conn)) {}

FloatRows::Read::~Read() {
  sqlite3_blob_close(floats_);
  sqlite3_blob_close(envelope_);
  // A read ends without changes to keep; a connection whose transaction does not end is not kept.
  if (sqlite3_exec(conn_->db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK ||
      sqlite3_get_autocommit(conn_->db)) {
    owner_->Keep(std::move(conn_));
  }
}

base::Result<bool> FloatRows::Read::Fetch(sqlite3_blob*& handle, const char* column, int64_t key,
                                          std::string& into) {
  int rc = SQLITE_ABORT;
  if (handle) rc = sqlite3_blob_reopen(handle, key);
  if (rc != SQLITE_OK) {
    // No handle yet, or one left aborted by a row that was not there: a new one.
    sqlite3_blob_close(handle);
    handle = nullptr;
    rc = sqlite3_blob_open(conn_->db, "main", kFloatsTableName, column, key, 0, &handle);
  }
  if (rc != SQLITE_OK) {
    const bool absent = NoSuchValue(conn_->db, rc);
    sqlite3_blob_close(handle);
    handle = nullptr;
    if (absent) return false;
    return base::Fail(FloatRowsError(conn_->db, rc, "reading a stored vector"));
  }
  into.resize(static_cast<size_t>(sqlite3_blob_bytes(handle)));
  rc = sqlite3_blob_read(handle, into.data(), static_cast<int>(into.size()), 0);
  if (rc != SQLITE_OK) return base::Fail(FloatRowsError(conn_->db, rc, "reading a stored vector"));
  return true;
}

base::Result<std::optional<std::string_view>> FloatRows::Read::Floats(int64_t key) {
  auto found = Fetch(floats_, "embedding", key, buffer_);
  if (!found) return base::Fail(found.error());
  if (!*found) return std::optional<std::string_view>();
  return std::optional<std::string_view>(buffer_);
}

base::Result<std::optional<std::string>> FloatRows::Read::Envelope(int64_t key) {
  std::string text;
  auto found = Fetch(envelope_, "meta_json", key, text);
  if (!found) return base::Fail(found.error());
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

}  // namespace tallowfen::vector::internal
