// Record store against hand-written SQLite, in the same run:
//  - a validating save of a 6-field record vs. a prepared INSERT;
//  - a rule-filtered list (50 rows) vs. the equivalent prepared SELECT.
// Usage: store_bench [seconds per measurement, default 2]
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/db/database.h"
#include "framework/db/timestamp.h"
#include "framework/store/ids.h"
#include "framework/store/store.h"

using namespace tallowfen;
using namespace tallowfen::framework;
using Clock = std::chrono::steady_clock;

namespace {

// Measures how many records per second the record store saves and how many filtered lists per
// second it answers, next to the same work done through a bare SQLite connection. main builds two
// databases under one temporary directory, times saves on both with PerSecond, then tops up the
// store's table and copies it into the raw one, so that both list measurements read the same rows.
// The account ids made at the start tie the steps together: saves, filler rows and the list query
// all pick from them.
constexpr int kAccounts = 10;
constexpr int kListRows = 20000;

// Calls step with 0, 1, 2 and so on until the time is up and returns calls per second. The clock
// is read once per batch of 16, which keeps its cost small beside fast steps but lets the last
// batch overrun. Dividing by the time really elapsed allows for that: 16000 calls in 2.1 s give
// about 7619, not 8000.
template <class F>
double PerSecond(double seconds, F&& step) {
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  int64_t n = 0;
  while (Clock::now() < until) {
    for (int i = 0; i < 16; ++i) step(n++);
  }
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

// std::exit does not destroy main's locals, so after a failure the temporary directory stays on
// disk.
void Die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

// The rule admits only rows of the caller's own account, and the index serves that filter and then
// the order by created, which is what the list measurement asks for. The raw table in main repeats
// these fields as columns and the same index, so a change here needs one there.
const char* kCollection = R"J({
  "name": "bench",
  "fields": [
    {"name": "title", "type": "text", "required": true, "max": 200},
    {"name": "count", "type": "number", "min": 0, "onlyInt": true},
    {"name": "active", "type": "bool"},
    {"name": "status", "type": "select", "required": true, "values": ["new", "open", "done"]},
    {"name": "payload", "type": "json"},
    {"name": "account", "type": "relation", "collectionId": "tfc_accounts", "required": true},
    {"name": "created", "type": "autodate", "onCreate": true},
    {"name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": ["CREATE INDEX `idx_bench_account_created` ON `bench` (`account`, `created`)"],
  "listRule": "@request.auth.id != '' && @request.auth.account = account"
})J";

// Owns one plain SQLite connection. sqlite3_close refuses to close while prepared statements
// remain, so whoever calls Prepare must finalize the statement before the Raw is destroyed.
struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("open raw");
    // With WAL and synchronous=NORMAL a commit does not wait for a disk sync, so the raw insert
    // rate depends heavily on this line.
    Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  }
  ~Raw() { sqlite3_close(db); }
  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) Die(err ? err : "exec");
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
    return s;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The seconds come first, so choosing a half means giving them too, as in: store_bench 2 list.
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  // A second argument "list" or "save" runs only that half (for profiling).
  std::string only = argc > 2 ? argv[2] : "";
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/tf_store_bench_XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);

  auto database = db::Database::OpenDataDir(dir / "store");
  if (!database) Die(database.error().Text());
  auto opened = store::Store::Open(**database);
  if (!opened) Die(opened.error().Text());
  store::Store& s = **opened;
  if (auto st = s.SaveCollectionJson(
          R"J({"name": "accounts", "fields": [{"name": "name", "type": "text"}]})J");
      !st) {
    Die(st.error().Text());
  }
  if (auto st = s.SaveCollectionJson(kCollection); !st) Die(st.error().Text());
  std::vector<std::string> accounts;
  for (int i = 0; i < kAccounts; ++i) {
    store::Record a = *s.NewRecord("accounts");
    a.Set("name", "account " + std::to_string(i));
    if (auto st = s.Save(a); !st) Die(st.error().Text());
    accounts.push_back(a.Id());
  }

  std::filesystem::create_directories(dir / "raw");
  Raw raw((dir / "raw" / "data.db").string());
  // The column order matters: the later copy from the store's table names no target columns and
  // matches them by position.
  raw.Exec(
      "CREATE TABLE accounts (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL DEFAULT '');"
      "CREATE TABLE bench (id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL DEFAULT '', count "
      "NUMERIC NOT NULL DEFAULT 0, active BOOLEAN NOT NULL DEFAULT FALSE, status TEXT NOT NULL "
      "DEFAULT '', payload JSON NOT NULL DEFAULT 'null', account TEXT NOT NULL DEFAULT '', "
      "created TEXT NOT NULL DEFAULT '', updated TEXT NOT NULL DEFAULT '');"
      "CREATE INDEX idx_bench_account_created ON bench (account, created);");
  for (const auto& a : accounts) {
    std::string sql = "INSERT INTO accounts (id, name) VALUES ('" + a + "', 'x')";
    raw.Exec(sql.c_str());
  }

  // ---- Saves
  const std::string payload = R"J({"source":"bench","tags":["a","b"],"n":1})J";
  // The half not asked for is cut to 0.01 s, not skipped, so the code after it still runs and the
  // ratios still have figures. Its printed numbers then mean little.
  double save_seconds = only == "list" ? 0.01 : seconds;
  double list_seconds = only == "save" ? 0.01 : seconds;
  // Step 13, for example, saves "record number 13" as inactive under accounts[3]. The id and both
  // dates are left to the store, which is why the raw version has to make them itself.
  double store_saves = PerSecond(save_seconds, [&](int64_t i) {
    store::Record r = *s.NewRecord("bench");
    r.Set("title", "record number " + std::to_string(i));
    r.Set("count", i);
    r.Set("active", i % 2 == 0);
    r.Set("status", "open");
    (void)r.SetJsonRaw("payload", payload);
    r.Set("account", accounts[static_cast<size_t>(i % kAccounts)]);
    if (auto st = s.Save(r); !st) Die(st.error().Text());
  });
  sqlite3_stmt* ins = raw.Prepare(
      "INSERT INTO bench (id, title, count, active, status, payload, account, created, updated) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // Makes an id and a timestamp for each row so that it writes the same kind of data as the store.
  // No transaction is open, so each INSERT commits on its own.
  double raw_saves = PerSecond(save_seconds, [&](int64_t i) {
    std::string id = store::NewRecordId().value();
    std::string title = "record number " + std::to_string(i);
    std::string now = db::FormatTimestamp(std::chrono::system_clock::now());
    const std::string& account = accounts[static_cast<size_t>(i % kAccounts)];
    sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 3, i);
    sqlite3_bind_int(ins, 4, i % 2 == 0);
    // SQLITE_STATIC makes SQLite keep the pointer without copying. That holds for a literal and
    // for payload, which outlives the statement; the strings built in each step are bound as
    // SQLITE_TRANSIENT and copied.
    sqlite3_bind_text(ins, 5, "open", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 6, payload.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 7, account.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 8, now.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 9, now.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) Die(sqlite3_errmsg(raw.db));
    // Without the reset, the binds of the next step would be refused with SQLITE_MISUSE.
    sqlite3_reset(ins);
  });
  sqlite3_finalize(ins);

  // ---- Lists: both tables get the same number of rows per account first.
  int64_t have_store = *s.QueryInt("SELECT COUNT(*) FROM bench");
  if (auto st = s.RunInTransaction([&](store::Store& tx) -> base::Status {
        for (int64_t i = have_store; i < kListRows; ++i) {
          auto r = tx.Exec(
              "INSERT INTO bench (title, count, status, account, created, updated) VALUES "
              "({:t}, {:c}, 'open', {:a}, {:now}, {:now})",
              {{"t", "filler"},
               {"c", i},
               {"a", accounts[static_cast<size_t>(i % kAccounts)]},
               {"now", db::FormatTimestamp(std::chrono::system_clock::now())}});
          if (!r) return base::Fail(r.error());
        }
        return base::Ok();
      });
      !st) {
    Die(st.error().Text());
  }
  // The rows of the timed INSERTs go, and the store's rows take their place, so ids, dates and row
  // counts agree in both tables.
  raw.Exec("DELETE FROM bench;");
  {
    std::string attach = "ATTACH DATABASE '" + (dir / "store" / "data.db").string() + "' AS src;";
    raw.Exec(attach.c_str());
    raw.Exec(
        "INSERT INTO bench SELECT id, title, count, active, status, payload, account, "
        "created, updated FROM src.bench; DETACH DATABASE src;");
  }

  nlohmann::json auth = {
      {"id", "user00000000001"}, {"collectionName", "users"}, {"account", accounts[3]}};
  store::Access access;
  // The access and the list options hold plain pointers, so auth and access must stay alive and in
  // place until the last List call.
  access.request.auth = &auth;
  store::ListOptions list;
  list.access = &access;
  list.sort = "-created";
  list.limit = 50;
  // Setting the variable to any value prints the SQL made from the list rule and SQLite's plan for
  // it, before timing starts. It shows whether the account and created index is used.
  if (std::getenv("STORE_BENCH_PLAN")) {
    auto cond = s.RuleCondition(**s.FindCollection("bench"), store::RuleOp::kList, access);
    std::printf("rule SQL: %s\n", (*cond)->sql.c_str());
    auto plan = s.Query("EXPLAIN QUERY PLAN SELECT t.* FROM bench t WHERE (" + (*cond)->sql +
                            ") ORDER BY t.created DESC, t.rowid ASC LIMIT 50",
                        (*cond)->params);
    if (plan) {
      for (const auto& row : *plan) std::printf("plan: %s\n", row.Text("detail").c_str());
    }
  }
  size_t store_rows = 0;
  double store_lists = PerSecond(list_seconds, [&](int64_t) {
    auto rows = s.List("bench", list);
    if (!rows) Die(rows.error().Text());
    store_rows = rows->size();
  });
  sqlite3_stmt* sel = raw.Prepare(
      "SELECT * FROM bench WHERE account = ? ORDER BY created DESC, rowid ASC LIMIT 50");
  size_t raw_rows = 0;
  // Copies every column of every row into strings, so that the raw side also pays for building a
  // result and not just for stepping through it.
  double raw_lists = PerSecond(list_seconds, [&](int64_t) {
    sqlite3_bind_text(sel, 1, accounts[3].c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::vector<std::string>> rows;
    while (sqlite3_step(sel) == SQLITE_ROW) {
      int n = sqlite3_column_count(sel);
      std::vector<std::string> row;
      row.reserve(static_cast<size_t>(n));
      for (int c = 0; c < n; ++c) {
        // The pointer is valid only until the next step, hence the copy; SQL NULL comes back as a
        // null pointer and becomes an empty string.
        const unsigned char* t = sqlite3_column_text(sel, c);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_reset(sel);
    raw_rows = rows.size();
  });
  sqlite3_finalize(sel);

  // Each ratio is store rate over raw rate, so higher is better for the store: 6000 against 10000
  // gives 0.60. The two row counts at the end show whether both lists returned equally much.
  std::printf(
      "validating save : %10.0f records/s   raw INSERT : %10.0f records/s   ratio %.2f "
      "(aim >= 0.5)\n",
      store_saves, raw_saves, store_saves / raw_saves);
  std::printf(
      "list by rule    : %10.0f queries/s   raw SELECT : %10.0f queries/s   ratio %.2f "
      "(aim >= 0.7)   rows %zu / %zu\n",
      store_lists, raw_lists, store_lists / raw_lists, store_rows, raw_rows);
  // The store was opened on the database, so it is released first, and both are gone before their
  // files are deleted.
  opened->reset();
  database->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
