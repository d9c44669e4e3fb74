// The floor for record creates: a raw SQLite insert loop on one connection, the way a server
// would commit each create on its own (WAL, synchronous=NORMAL, one transaction per insert, a
// prepared statement), into a table shaped like a small record collection.
// Usage: insert_loop <database file> [seconds, default 5]; prints "<inserts> per second".
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Check(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "insert_loop: %s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

void Exec(sqlite3* db, const char* sql) {
  Check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: insert_loop <database file> [seconds]\n");
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  sqlite3* db = nullptr;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) {
    std::fprintf(stderr, "insert_loop: cannot open %s\n", argv[1]);
    return 1;
  }
  Exec(db, "PRAGMA journal_mode=WAL");
  Exec(db, "PRAGMA synchronous=NORMAL");
  Exec(db,
       "CREATE TABLE IF NOT EXISTS tags (id TEXT PRIMARY KEY NOT NULL, note TEXT NOT NULL, "
       "label TEXT NOT NULL, created TEXT NOT NULL, updated TEXT NOT NULL)");
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* commit = nullptr;
  Check(db, sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr), "prepare");
  Check(
      db,
      sqlite3_prepare_v2(db, "INSERT INTO tags VALUES (?1, ?2, ?3, ?4, ?4)", -1, &insert, nullptr),
      "prepare");
  Check(db, sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr), "prepare");
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  long n = 0;
  char id[32];
  while (Clock::now() < until) {
    std::snprintf(id, sizeof id, "r%014ld", n);
    Check(db, sqlite3_step(begin), "begin");
    sqlite3_reset(begin);
    sqlite3_bind_text(insert, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, "n0000000000000", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, "label", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, "2026-01-01 00:00:00.000Z", -1, SQLITE_STATIC);
    Check(db, sqlite3_step(insert), "insert");
    sqlite3_reset(insert);
    Check(db, sqlite3_step(commit), "commit");
    sqlite3_reset(commit);
    ++n;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.0f per second\n", static_cast<double>(n) / elapsed);
  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
  sqlite3_close(db);
  return 0;
}
