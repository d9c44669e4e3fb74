#include "framework/db/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <fmt/format.h>

#include "framework/db/sql.h"
#include "framework/db/timestamp.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace tallowfen::framework::db {
namespace {

using tallowfen::testing::TempDir;

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::OpenDataDir(dir_.path());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    ASSERT_TRUE(
        db_->Exec("CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER NOT NULL DEFAULT 0, "
                  "s TEXT NOT NULL DEFAULT '')"));
  }
  int64_t Count() { return *db_->QueryInt("SELECT COUNT(*) FROM t"); }

  TempDir dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(DatabaseTest, OpensWalFileInDataDir) {
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data.db"));
  auto mode = db_->QueryOne("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->Text(size_t{0}), "wal");
}

TEST_F(DatabaseTest, PlaceholdersAreBound) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (id, n, s) VALUES ({:id}, {:n}, {:s})",
                        {{"id", "a"}, {"n", int64_t{7}}, {"s", "it's {:not} a placeholder"}}));
  // Placeholder-like text inside literals stays as it is; unused values are ignored.
  auto row = db_->QueryOne("SELECT id, n, s, '{:lit}' AS lit, NULL AS nul FROM t WHERE id = {:id}",
                           {{"id", "a"}, {"extra", int64_t{1}}});
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Int("n"), 7);
  EXPECT_EQ(row->Text("s"), "it's {:not} a placeholder");
  EXPECT_EQ(row->Text("lit"), "{:lit}");
  EXPECT_EQ(row->Text("nul"), "");  // NULL reads as empty text
  EXPECT_TRUE(row->IsNull("nul"));
  EXPECT_EQ(row->Text(size_t{0}), "a");
}

// A kept statement binds its values by the names it was prepared with, every time anew: a name
// used twice is one value, the order of the names is not the order of the values, and a text's
// value is read while the statement runs only (here each run's values are gone before the next).
// Blobs keep every byte (NUL and invalid UTF-8 included), an empty one stays a zero-length
// blob rather than NULL, and a large one spans overflow pages; read back through Query (as a
// Blob value) and through QueryEach (as bytes), on a reader and on the writer.
TEST_F(DatabaseTest, BlobsBindAndReadBackByteForByte) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE b (id INTEGER PRIMARY KEY, v BLOB)"));
  std::string large(3 << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const std::vector<std::string> cases = {std::string("a\0b\xff\x80", 5), "", large};
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(db_->Exec("INSERT INTO b (id, v) VALUES ({:id}, {:v})",
                          {{"id", static_cast<int64_t>(i)}, {"v", Blob(cases[i])}}));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Params by_id{{"id", static_cast<int64_t>(i)}};
    auto row = db_->QueryOne("SELECT v, typeof(v), length(v) FROM b WHERE id = {:id}", by_id);
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Text(size_t{1}), "blob");
    EXPECT_EQ(row->Int(size_t{2}), static_cast<int64_t>(cases[i].size()));
    const Blob* blob = std::get_if<Blob>(&row->At(0));
    ASSERT_NE(blob, nullptr);
    EXPECT_TRUE(blob->bytes == cases[i]);
    EXPECT_TRUE(row->Text(size_t{0}) == cases[i]);

    std::string seen;
    bool is_blob = false;
    ASSERT_TRUE(db_->QueryEach("SELECT v FROM b WHERE id = {:id}", by_id,
                               [&](const RowView& r) -> base::Status {
                                 is_blob = r.IsBlob(0);
                                 seen = std::string(r.Bytes(0));
                                 return base::Ok();
                               }));
    EXPECT_TRUE(is_blob);
    EXPECT_TRUE(seen == cases[i]);
  }
  // A blob compares as a blob in SQL, never equal to the text of the same bytes.
  EXPECT_EQ(*db_->QueryInt("SELECT COUNT(*) FROM b WHERE v = {:v}", {{"v", Blob(cases[0])}}), 1);
  EXPECT_EQ(*db_->QueryInt("SELECT COUNT(*) FROM b WHERE v = {:v}", {{"v", cases[0]}}), 0);
  // On the writer, inside a transaction, the same.
  ASSERT_TRUE(db_->RunInTransaction([&]() -> base::Status {
    auto row = db_->QueryOne("SELECT v FROM b WHERE id = 2");
    if (!row) return base::Fail(row.error());
    EXPECT_EQ(std::get<Blob>(row->At(0)).bytes.size(), large.size());
    return base::Ok();
  }));
}

TEST_F(DatabaseTest, KeptStatementsBindEveryRunByName) {
  std::string sql = "SELECT {:a} || {:z}";
  for (int i = 39; i >= 0; --i) sql += fmt::format(" || {{:p{}}}", i);
  sql += " || {:a} AS v";
  for (int run = 0; run < 3; ++run) {
    const std::string a(1, char('A' + run));
    Params params{{"a", a}, {"z", int64_t{run}}};
    std::string want = a + std::to_string(run);
    for (int i = 39; i >= 0; --i) want += fmt::format("<{}.{}>", run, i);
    for (int i = 0; i < 40; ++i) params[fmt::format("p{}", i)] = fmt::format("<{}.{}>", run, i);
    auto row = db_->QueryOne(sql, params);
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Text("v"), want + a);
  }
  auto missing = db_->QueryOne(sql, {{"a", "x"}, {"z", "y"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("no value bound for placeholder {:p"), std::string::npos)
      << missing.error().Text();
  // The same on the writer, inside a transaction.
  ASSERT_TRUE(db_->RunInTransaction([&]() -> base::Status {
    Params params{{"a", "w"}, {"z", int64_t{9}}};
    for (int i = 0; i < 40; ++i) params[fmt::format("p{}", i)] = std::string(i % 3, 'x');
    auto row = db_->QueryOne(sql, params);
    if (!row) return base::Fail(row.error());
    std::string want = "w9";
    for (int i = 39; i >= 0; --i) want += std::string(i % 3, 'x');
    EXPECT_EQ(row->Text("v"), want + "w");
    return base::Ok();
  }));
}

// Values by position go to the distinct names in the order they first appear (a repeated name is
// one value), every run anew, on a kept statement; a count that differs fails and writes nothing.
TEST_F(DatabaseTest, OrderedValuesBindByFirstAppearance) {
  const std::string sql =
      "INSERT INTO t (id, n, s) VALUES ({:id}, {:n}, {:s} || '/' || {:id} || '/' || "
      "coalesce({:nil}, 'null') || '/' || {:half})";
  for (int run = 0; run < 2; ++run) {
    std::string id = "row" + std::to_string(run);
    const ValueView values[] = {std::string_view(id), int64_t{run + 7}, std::string_view("s"),
                                nullptr, 0.5};
    auto n = db_->ExecOrdered(sql, values);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, 1);
    id.assign(id.size(), '?');  // the text was read while the statement ran, not kept
  }
  auto rows = db_->Query("SELECT id, n, s FROM t ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].Text("id"), "row1");
  EXPECT_EQ((*rows)[1].Int("n"), 8);
  EXPECT_EQ((*rows)[1].Text("s"), "s/row1/null/0.5");

  const ValueView too_few[] = {std::string_view("x"), int64_t{1}};
  auto refused = db_->ExecOrdered(sql, too_few);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "2 values for a statement of 5 parameters");
  EXPECT_EQ(Count(), 2);
}

// A statement that would run for minutes: counting to a billion.
constexpr char kEndless[] =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) "
    "SELECT COUNT(*) FROM c";

TEST_F(DatabaseTest, QueryBudgetInterruptsLongStatements) {
  auto started = std::chrono::steady_clock::now();
  {
    ScopedQueryBudget budget(std::chrono::milliseconds(100));
    auto n = db_->QueryInt(kEndless);
    ASSERT_FALSE(n);
    EXPECT_TRUE(base::Is(n.error(), ErrQueryInterrupted())) << n.error().Text();
    EXPECT_TRUE(budget.exceeded());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // Without a budget the same connections run statements to the end.
  EXPECT_EQ(*db_->QueryInt("SELECT COUNT(*) FROM (SELECT 1 UNION ALL SELECT 2)"), 2);

  // A cancelled context stops the statement too.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  ScopedQueryBudget budget(std::chrono::hours(1), &ctx);
  auto n = db_->QueryInt(kEndless);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrQueryInterrupted())) << n.error().Text();
}

TEST_F(DatabaseTest, ErrorsAreReported) {
  // A placeholder without a value fails the statement and changes nothing.
  auto unbound = db_->Exec("INSERT INTO t (id, n) VALUES ({:id}, {:n})", {{"id", "x"}});
  ASSERT_FALSE(unbound);
  EXPECT_NE(unbound.error().Text().find("{:n}"), std::string::npos);
  EXPECT_EQ(Count(), 0);
  // SQLite's messages pass through unchanged.
  auto mismatch = db_->Exec("INSERT INTO t (id, n) VALUES ({:id})", {{"id", "x"}});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "1 values for 2 columns");
  auto missing = db_->Query("SELECT * FROM nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no such table: nope");
  // No row is the not-found sentinel.
  auto none = db_->QueryOne("SELECT * FROM t WHERE id = {:id}", {{"id", "zz"}});
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), base::ErrNotFound()));
  // Unique violations are recognisable.
  ASSERT_TRUE(db_->Exec("INSERT INTO t (id) VALUES ('u')"));
  auto dup = db_->Exec("INSERT INTO t (id) VALUES ('u')");
  ASSERT_FALSE(dup);
  const SqlError* se = base::As<SqlError>(dup.error());
  ASSERT_NE(se, nullptr);
  EXPECT_TRUE(se->IsUniqueViolation());
}

// Failures of the storage are told apart from failures of the statement by SQLite's result
// code, through any wrapping.
TEST(SqlErrorTest, StorageFailuresAreToldByTheirResultCode) {
  struct Case {
    int code, extended;
    bool storage;
  };
  const Case cases[] = {
      {SQLITE_IOERR, SQLITE_IOERR_WRITE, true},
      {SQLITE_IOERR, SQLITE_IOERR_FSYNC, true},
      {SQLITE_FULL, SQLITE_FULL, true},
      {SQLITE_CORRUPT, SQLITE_CORRUPT, true},
      {SQLITE_CANTOPEN, SQLITE_CANTOPEN, true},
      {SQLITE_NOTADB, SQLITE_NOTADB, true},
      {SQLITE_READONLY, SQLITE_READONLY_DBMOVED, true},
      {SQLITE_ERROR, SQLITE_ERROR, false},
      {SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_UNIQUE, false},
      {SQLITE_BUSY, SQLITE_BUSY, false},
      {SQLITE_INTERRUPT, SQLITE_INTERRUPT, false},
      {SQLITE_MISMATCH, SQLITE_MISMATCH, false},
  };
  for (const Case& c : cases) {
    base::Error err = base::Error::WithPayload("sqlite says no", SqlError{c.code, c.extended});
    EXPECT_EQ(IsStorageFailure(err), c.storage) << c.extended;
    EXPECT_EQ(IsStorageFailure(base::Wrap("failed to save", base::Wrap("in tx", err))), c.storage)
        << c.extended;
  }
  EXPECT_FALSE(IsStorageFailure(base::Error("plain")));
  EXPECT_FALSE(IsStorageFailure(ErrQueryInterrupted()));
}

// A database file whose pages were overwritten: the statement fails with a storage failure,
// while a bad statement on the same database does not count as one.
TEST(SqlErrorTest, ACorruptFileFailsAsStorage) {
  TempDir dir;
  {
    auto db = Database::OpenDataDir(dir.path());
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE((*db)->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)"));
    ASSERT_TRUE((*db)->Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO t (id, s) SELECT i, printf('%0100d', i) FROM n"));
    ASSERT_TRUE((*db)->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  {
    // Every page after the first (which holds the header and the schema) turns to garbage.
    const std::filesystem::path file = dir.path() / "data.db";
    const auto size = std::filesystem::file_size(file);
    ASSERT_GT(size, 8192u);
    std::FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 4096, SEEK_SET);
    const std::string garbage(size - 4096, '\xA5');
    std::fwrite(garbage.data(), 1, garbage.size(), f);
    std::fclose(f);
  }
  auto db = Database::OpenDataDir(dir.path());
  ASSERT_TRUE(db) << db.error().Text();
  auto read = (*db)->Query("SELECT s FROM t WHERE id = 1500");
  ASSERT_FALSE(read);
  EXPECT_TRUE(IsStorageFailure(read.error())) << read.error().Text();
  auto write = (*db)->Exec("INSERT INTO t (id, s) VALUES (5000, 'x')");
  ASSERT_FALSE(write);
  EXPECT_TRUE(IsStorageFailure(write.error())) << write.error().Text();
  auto bad = (*db)->Query("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(IsStorageFailure(bad.error())) << bad.error().Text();
}

TEST_F(DatabaseTest, InListAndLikeEscaping) {
  for (std::string id : {"a%b", "a_b", "axb", "a\\b", "c"}) {
    ASSERT_TRUE(db_->Exec("INSERT INTO t (id) VALUES ({:id})", {{"id", id}}));
  }
  Params params;
  std::string in = InList("ws", std::vector<std::string>{"c", "axb", "missing"}, params);
  EXPECT_EQ(in, "{:ws0}, {:ws1}, {:ws2}");
  EXPECT_EQ(*db_->QueryInt("SELECT COUNT(*) FROM t WHERE id IN (" + in + ")", params), 2);
  Params none;
  EXPECT_EQ(*db_->QueryInt("SELECT COUNT(*) FROM t WHERE id IN (" +
                               InList("x", std::vector<std::string>{}, none) + ")",
                           none),
            0);
  struct Case {
    std::string needle;
    int64_t matches;
  } cases[] = {{"%", 1}, {"_", 1}, {"\\", 1}, {"a", 4}};
  for (const auto& c : cases) {
    auto n = db_->QueryInt("SELECT COUNT(*) FROM t WHERE id LIKE {:p} ESCAPE '\\'",
                           {{"p", "%" + EscapeLike(c.needle) + "%"}});
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, c.matches) << c.needle;
  }
}

TEST_F(DatabaseTest, NestedTransactionsUseSavepoints) {
  auto st = db_->RunInTransaction([&]() -> base::Status {
    EXPECT_TRUE(db_->InTransaction());
    if (auto r = db_->Exec("INSERT INTO t (id) VALUES ('outer')"); !r) return base::Fail(r.error());
    // A failing inner transaction rolls back only its own changes.
    auto inner = db_->RunInTransaction([&]() -> base::Status {
      (void)db_->Exec("INSERT INTO t (id) VALUES ('inner')");
      return base::Fail("inner failed");
    });
    EXPECT_FALSE(inner);
    auto ok = db_->RunInTransaction([&]() -> base::Status {
      auto r = db_->Exec("INSERT INTO t (id) VALUES ('inner2')");
      return r ? base::Ok() : base::Fail(r.error());
    });
    EXPECT_TRUE(ok);
    // Reads on the owning thread see the open transaction.
    EXPECT_EQ(Count(), 2);
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(db_->InTransaction());
  auto rows = db_->Query("SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Text("id"), "inner2");
  EXPECT_EQ((*rows)[1].Text("id"), "outer");

  // An outer failure (or exception) rolls back everything, nested parts included.
  auto failed = db_->RunInTransaction([&]() -> base::Status {
    (void)db_->Exec("INSERT INTO t (id) VALUES ('gone')");
    (void)db_->RunInTransaction([&] {
      return base::Status(db_->Exec("INSERT INTO t (id) VALUES ('gone2')") ? base::Ok()
                                                                           : base::Fail("x"));
    });
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("boom"), std::string::npos);
  EXPECT_EQ(Count(), 2);
}

// A nested transaction that starts where its parent set a savepoint, with nothing written since,
// is undone by rolling back to that savepoint and sets none of its own; one that starts after a
// write sets its own. Either way a failure undoes only what it wrote, and the parent's savepoint
// still undoes the parent afterwards.
TEST_F(DatabaseTest, NestedTransactionsAtTheirParentsStartShareItsSavepoint) {
  auto insert = [&](const char* id) -> base::Status {
    auto r = db_->Exec("INSERT INTO t (id) VALUES ({:id})", {{"id", std::string(id)}});
    return r ? base::Ok() : base::Fail(r.error());
  };
  auto ids = [&] {
    std::string out;
    auto rows = db_->Query("SELECT id FROM t ORDER BY id");
    for (const auto& row : *rows) out += row.Text("id") + " ";
    return out;
  };
  auto st = db_->RunInTransaction([&]() -> base::Status {
    if (auto w = insert("a"); !w) return w;
    // Level 1 sets a savepoint (the outermost transaction has none); levels 2 and 3 start
    // right there and share it.
    auto level1 = db_->RunInTransaction([&]() -> base::Status {
      const int64_t before = db_->WriterStatements();
      auto level3_failed = db_->RunInTransaction([&]() -> base::Status {
        return db_->RunInTransaction([&]() -> base::Status {
          if (auto w = insert("b"); !w) return w;
          return base::Fail("level 3 refused");
        });
      });
      EXPECT_FALSE(level3_failed);
      // The INSERT and a ROLLBACK TO for each of the two failing levels: no SAVEPOINT or
      // RELEASE of their own.
      EXPECT_EQ(db_->WriterStatements() - before, 3);
      if (auto w = insert("c"); !w) return w;
      // After a write a nested transaction needs a savepoint of its own.
      auto own = db_->RunInTransaction([&]() -> base::Status {
        if (auto w = insert("d"); !w) return w;
        return base::Fail("refused after a write");
      });
      EXPECT_FALSE(own);
      EXPECT_EQ(ids(), "a c ");
      return base::Fail("level 1 refused");
    });
    EXPECT_FALSE(level1);
    EXPECT_EQ(ids(), "a ");
    return insert("e");
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(ids(), "a e ");

  // A grouped transaction's nested one at its start shares the group's savepoint: undoing it
  // leaves the member free to go on, and a member that fails is undone whole.
  auto kept = db_->RunInGroupedTransaction([&]() -> base::Status {
    EXPECT_FALSE(db_->RunInTransaction([&]() -> base::Status {
      if (auto w = insert("f"); !w) return w;
      return base::Fail("refused");
    }));
    return insert("g");
  });
  ASSERT_TRUE(kept) << kept.error().Text();
  auto undone = db_->RunInGroupedTransaction([&]() -> base::Status {
    EXPECT_TRUE(db_->RunInTransaction([&] { return insert("h"); }));
    EXPECT_FALSE(db_->RunInTransaction([&]() -> base::Status {
      if (auto w = insert("i"); !w) return w;
      return base::Fail("refused");
    }));
    return base::Fail("member refused");
  });
  EXPECT_FALSE(undone);
  EXPECT_EQ(ids(), "a e g ");
}

TEST_F(DatabaseTest, OtherThreadsWaitForTheWriterButReadCommittedState) {
  std::atomic<bool> inside{false}, release{false}, writer_done{false};
  int64_t seen_by_reader = -1;
  std::thread other;
  auto st = db_->RunInTransaction([&]() -> base::Status {
    (void)db_->Exec("INSERT INTO t (id) VALUES ('tx')");
    other = std::thread([&] {
      // A read on another thread does not wait and sees the committed state only.
      seen_by_reader = *db_->QueryInt("SELECT COUNT(*) FROM t");
      inside = true;
      // A write waits until the transaction ends.
      (void)db_->Exec("INSERT INTO t (id) VALUES ('other')");
      writer_done = true;
    });
    EXPECT_TRUE(tallowfen::testing::WaitFor([&] { return inside.load(); }));
    // The other writer cannot have finished while we hold the transaction.
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    EXPECT_FALSE(writer_done.load());
    return base::Ok();
  });
  ASSERT_TRUE(st);
  other.join();
  EXPECT_EQ(seen_by_reader, 0);
  EXPECT_TRUE(writer_done.load());
  EXPECT_EQ(Count(), 2);
}

TEST_F(DatabaseTest, CommitCallbacks) {
  std::vector<std::string> events;
  auto st = db_->RunInTransaction([&]() -> base::Status {
    db_->AfterCommit([&]() -> base::Status {
      // After-commit callbacks run outside the writer: another thread can write now.
      std::thread t([&] { (void)db_->Exec("INSERT INTO t (id) VALUES ('from_thread')"); });
      t.join();
      events.push_back("after");
      return base::Fail("after failed");
    });
    db_->OnCommit([&] { events.push_back("commit"); });
    (void)db_->RunInTransaction([&]() -> base::Status {
      db_->AfterCommit([&]() -> base::Status {
        events.push_back("dropped");
        return base::Ok();
      });
      db_->OnRollback([&] { events.push_back("rollback"); });
      return base::Fail("inner");
    });
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "after failed");
  EXPECT_EQ(events, (std::vector<std::string>{"rollback", "commit", "after"}));
  EXPECT_EQ(Count(), 1);
}

// Grouped transactions from many threads: each is kept or undone on its own, its after-commit
// callbacks run on its own thread, and ordinary writers still get their turn.
TEST_F(DatabaseTest, GroupedTransactionsAreKeptOrUndoneEachOnItsOwn) {
  constexpr int kThreads = 12, kEach = 40;
  std::atomic<int> committed{0}, after_wrong_thread{0}, rolled_back{0}, failures{0}, miscounted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = fmt::format("g{}_{}", t, i);
        const bool fail = i % 7 == 3;
        const auto caller = std::this_thread::get_id();
        const uint64_t rows_before = Database::RowsWrittenByThisThread();
        auto st = db_->RunInGroupedTransaction([&]() -> base::Status {
          if (!db_->InTransaction()) return base::Fail("not in a transaction");
          if (auto r = db_->Exec("INSERT INTO t (id, n) VALUES ({:id}, {:n})",
                                 {{"id", id}, {"n", int64_t{i}}});
              !r) {
            return base::Fail(r.error());
          }
          // A nested transaction joins it.
          auto nested = db_->RunInTransaction([&]() -> base::Status {
            auto r = db_->Exec("UPDATE t SET s = 'nested' WHERE id = {:id}", {{"id", id}});
            return r ? base::Ok() : base::Fail(r.error());
          });
          if (!nested) return nested;
          db_->OnCommit([&] { committed.fetch_add(1); });
          db_->OnRollback([&] { rolled_back.fetch_add(1); });
          db_->AfterCommit([&]() -> base::Status {
            if (std::this_thread::get_id() != caller) after_wrong_thread.fetch_add(1);
            return base::Ok();
          });
          return fail ? base::Fail("refused") : base::Ok();
        });
        if (bool(st) == fail) failures.fetch_add(1);
        // Its two rows count for this thread whichever thread ran it, undone or not, and no
        // other thread's rows do.
        if (Database::RowsWrittenByThisThread() - rows_before != 2) miscounted.fetch_add(1);
        // An ordinary write in between.
        if (i % 10 == 0) (void)db_->Exec("INSERT INTO t (id) VALUES ({:id})", {{"id", id + "o"}});
      }
    });
  }
  for (auto& th : threads) th.join();
  const int refused = kThreads * ((kEach + 3) / 7);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(committed.load(), kThreads * kEach - refused);
  EXPECT_EQ(rolled_back.load(), refused);
  EXPECT_EQ(after_wrong_thread.load(), 0);
  EXPECT_EQ(miscounted.load(), 0);
  EXPECT_EQ(*db_->QueryInt("SELECT COUNT(*) FROM t WHERE id NOT LIKE '%o' AND s = 'nested'"),
            kThreads * kEach - refused);
  EXPECT_EQ(*db_->QueryInt("SELECT COUNT(*) FROM t WHERE id LIKE '%o'"), kThreads * 4);
  EXPECT_EQ(*db_->QueryInt("SELECT COUNT(*) FROM t WHERE n % 7 = 3 AND id NOT LIKE '%o'"), 0);
}

// Every row a statement of this thread changes counts once, those the update hook does not see
// (a DELETE of every row) too; reads and writes that change nothing count none.
TEST_F(DatabaseTest, RowsWrittenByThisThreadCountEveryChangedRow) {
  struct Step {
    const char* sql;
    uint64_t rows;
  } steps[] = {
      {"INSERT INTO t (id) VALUES ('a'), ('b'), ('c')", 3},
      {"SELECT COUNT(*) FROM t", 0},
      {"UPDATE t SET n = 1 WHERE id = 'nobody'", 0},
      {"UPDATE t SET n = 2 WHERE id IN ('a', 'b')", 2},
      {"INSERT INTO t (id) VALUES ('d'); UPDATE t SET s = 'x' WHERE id = 'd'", 2},
      {"DELETE FROM t", 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.sql);
    const uint64_t before = Database::RowsWrittenByThisThread();
    ASSERT_TRUE(db_->Exec(step.sql));
    EXPECT_EQ(Database::RowsWrittenByThisThread() - before, step.rows);
  }
  // Another thread's rows are its own.
  const uint64_t before = Database::RowsWrittenByThisThread();
  std::thread([&] { ASSERT_TRUE(db_->Exec("INSERT INTO t (id) VALUES ('e')")); }).join();
  EXPECT_EQ(Database::RowsWrittenByThisThread(), before);
}

// A grouped transaction run by the thread that holds the writer keeps its caller's query budget.
TEST_F(DatabaseTest, GroupedTransactionsKeepTheirCallersQueryBudget) {
  std::atomic<bool> leading{false}, release{false};
  std::thread::id ran_on;
  std::thread leader([&] {
    auto st = db_->RunInGroupedTransaction([&]() -> base::Status {
      leading = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto r = db_->Exec("INSERT INTO t (id) VALUES ('leader')");
      return r ? base::Ok() : base::Fail(r.error());
    });
    EXPECT_TRUE(st) << st.error().Text();
  });
  ASSERT_TRUE(tallowfen::testing::WaitFor([&] { return leading.load(); }));
  std::thread follower([&] {
    ScopedQueryBudget budget(std::chrono::milliseconds(1));
    auto st = db_->RunInGroupedTransaction([&]() -> base::Status {
      ran_on = std::this_thread::get_id();
      auto n = db_->QueryInt(
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000) "
          "SELECT COUNT(*) FROM c");
      if (!n) return base::Fail(n.error());
      return base::Ok();
    });
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrQueryInterrupted())) << st.error().Text();
  });
  // The follower queues behind the leader (nothing shows it: a pause that a loaded machine
  // still fits in).
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto leader_id = leader.get_id();
  release = true;
  leader.join();
  follower.join();
  EXPECT_EQ(ran_on, leader_id) << "the follower's transaction was run by the leader";
  EXPECT_EQ(Count(), 1);
}

// A thread that releases the writer and asks for it again at once queues behind the threads
// already waiting: a loop of transactions on one thread cannot keep another writer out, whether
// the loop's transactions or the waiter's are grouped or not.
TEST_F(DatabaseTest, ATightLoopOfTransactionsCannotKeepAWaitingWriterOut) {
  struct Case {
    bool loop_grouped, waiter_grouped;
  };
  for (const Case c :
       {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(
        fmt::format("loop grouped {}, waiter grouped {}", c.loop_grouped, c.waiter_grouped));
    auto run = [&](bool grouped, const std::function<base::Status()>& fn) {
      return grouped ? db_->RunInGroupedTransaction(fn) : db_->RunInTransaction(fn);
    };
    std::atomic<bool> holding{false}, release{false}, waiter_done{false};
    std::atomic<int> takes{0};
    int takes_seen_by_waiter = -1;
    std::thread loop([&] {
      for (int i = 0; i < 500 && !waiter_done; ++i) {
        auto st = run(c.loop_grouped, [&]() -> base::Status {
          takes.fetch_add(1);
          if (i == 0) {
            holding = true;
            while (!release) std::this_thread::yield();
          }
          auto r = db_->Exec("INSERT INTO t (id) VALUES ({:id})", {{"id", fmt::format("l{}", i)}});
          return r ? base::Ok() : base::Fail(r.error());
        });
        EXPECT_TRUE(st) << st.error().Text();
      }
    });
    ASSERT_TRUE(tallowfen::testing::WaitFor([&] { return holding.load(); }));
    std::thread waiter([&] {
      auto st = run(c.waiter_grouped, [&]() -> base::Status {
        takes_seen_by_waiter = takes.load();
        auto r = db_->Exec("INSERT INTO t (id) VALUES ('waiter')");
        return r ? base::Ok() : base::Fail(r.error());
      });
      EXPECT_TRUE(st) << st.error().Text();
      waiter_done = true;
    });
    ASSERT_TRUE(tallowfen::testing::WaitFor([&] { return db_->WritersWaiting() == 1; }));
    release = true;
    waiter.join();
    loop.join();
    // The loop's first transaction only, however often it asked again meanwhile.
    EXPECT_EQ(takes_seen_by_waiter, 1);
    ASSERT_TRUE(db_->Exec("DELETE FROM t"));
  }
}

// Waiting threads get the writer in the order they asked for it, plain and grouped transactions
// alike: the thread that takes it for a grouped transaction runs the grouped ones that asked
// right after it, but none that asked after a plain one still waiting.
TEST_F(DatabaseTest, PlainAndGroupedWaitersGetTheWriterInTheOrderTheyAsked) {
  const std::vector<bool> grouped = {false, true, true, false, true, true, true, false};
  std::mutex mu;
  std::vector<size_t> order;
  std::vector<std::thread::id> ran_on(grouped.size());
  std::vector<std::thread> waiters;
  auto st = db_->RunInTransaction([&]() -> base::Status {
    for (size_t k = 0; k < grouped.size(); ++k) {
      waiters.emplace_back([&, k] {
        auto fn = [&]() -> base::Status {
          {
            std::lock_guard<std::mutex> g(mu);
            order.push_back(k);
            ran_on[k] = std::this_thread::get_id();
          }
          auto r = db_->Exec("INSERT INTO t (id) VALUES ({:id})", {{"id", fmt::format("w{}", k)}});
          return r ? base::Ok() : base::Fail(r.error());
        };
        auto done = grouped[k] ? db_->RunInGroupedTransaction(fn) : db_->RunInTransaction(fn);
        EXPECT_TRUE(done) << done.error().Text();
      });
      // The next one asks only once this one waits.
      if (!tallowfen::testing::WaitFor([&] { return db_->WritersWaiting() == int(k) + 1; }))
        return base::Fail("a writer did not queue");
    }
    return base::Ok();
  });
  EXPECT_TRUE(st) << st.error().Text();
  std::vector<std::thread::id> ids;
  for (auto& w : waiters) ids.push_back(w.get_id());
  for (auto& w : waiters) w.join();
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  // Each run of grouped waiters is one group, run by the thread of its first.
  const std::vector<size_t> ran_by = {0, 1, 1, 3, 4, 4, 4, 7};
  for (size_t k = 0; k < grouped.size(); ++k) {
    EXPECT_EQ(ran_on[k], ids[ran_by[k]]) << "waiter " << k;
  }
  EXPECT_EQ(Count(), int64_t(grouped.size()));
}

// Table versions tell a reader whether rows it copied may have changed since.
TEST_F(DatabaseTest, TableVersionsAdvanceWhenTheWriterIsReleasedAfterAWrite) {
  ASSERT_TRUE(
      db_->Exec("CREATE TABLE other (x INTEGER); CREATE TABLE logged (x INTEGER); "
                "CREATE TRIGGER t_logged AFTER UPDATE ON t BEGIN "
                "INSERT INTO logged VALUES (1); END"));
  ASSERT_TRUE(db_->Exec("INSERT INTO t (id) VALUES ('a'), ('b')"));
  struct Versions {
    uint64_t t, other, logged;
  };
  auto now = [&] {
    return Versions{db_->TableVersion("t"), db_->TableVersion("other"),
                    db_->TableVersion("logged")};
  };
  // The names used here hash to different slots (a shared slot would only add changes).
  Versions v0 = now();
  ASSERT_NE(v0.t, 0u);

  // Autocommit: a write advances its table, and the letter case of the name does not matter.
  ASSERT_TRUE(db_->Exec("UPDATE t SET n = 1 WHERE id = 'a'"));
  Versions v1 = now();
  EXPECT_NE(v1.t, v0.t);
  EXPECT_EQ(db_->TableVersion("T"), v1.t);
  EXPECT_NE(v1.logged, v0.logged) << "rows written by a trigger count";
  EXPECT_EQ(v1.other, v0.other);

  // A statement that changes nothing, and reads, advance nothing.
  ASSERT_TRUE(db_->Exec("UPDATE t SET n = 2 WHERE id = 'missing'"));
  ASSERT_TRUE(db_->Query("SELECT * FROM t"));
  EXPECT_EQ(now().t, v1.t);

  // In a transaction the versions hold until it ends, committed or rolled back.
  for (bool commit : {true, false}) {
    Versions before = now();
    uint64_t inside = 0;
    auto st = db_->RunInTransaction([&]() -> base::Status {
      (void)db_->Exec("INSERT INTO other VALUES (1)");
      inside = db_->TableVersion("other");
      return commit ? base::Ok() : base::Fail("undo");
    });
    EXPECT_EQ(bool(st), commit);
    EXPECT_EQ(inside, before.other);
    EXPECT_NE(db_->TableVersion("other"), before.other) << commit;
    EXPECT_EQ(db_->TableVersion("t"), before.t);
  }

  // A DELETE without WHERE is not reported row by row: every version advances.
  Versions v2 = now();
  ASSERT_TRUE(db_->Exec("DELETE FROM other"));
  Versions v3 = now();
  EXPECT_NE(v3.other, v2.other);
  EXPECT_NE(v3.t, v2.t);
}

// A stamped read says whether a copy of its rows can be kept, and for how long.
TEST_F(DatabaseTest, StampedReadsTellWhichResultsCanBeKeptAndUntilWhen) {
  ASSERT_TRUE(
      db_->Exec("CREATE TABLE u (id TEXT PRIMARY KEY, t TEXT); CREATE TABLE unrelated (x); "
                "CREATE TABLE w (k TEXT PRIMARY KEY) WITHOUT ROWID; "
                "CREATE VIRTUAL TABLE f USING fts5(body); "
                "CREATE VIEW v AS SELECT u.id, t.n FROM u JOIN t ON t.id = u.t; "
                "INSERT INTO t (id, n, s) VALUES ('a', 1, '[1,2]'); "
                "INSERT INTO u VALUES ('x', 'a')"));
  auto stamped = [&](std::string_view sql, const Params& params = {}) {
    int rows = 0;
    auto r = db_->QueryEachStamped(sql, params, [&](const RowView&) -> base::Status {
      ++rows;
      return base::Ok();
    });
    EXPECT_TRUE(r) << sql << ": " << r.error().Text();
    return r ? *r : std::nullopt;
  };
  struct Case {
    const char* sql;
    bool kept;
  } cases[] = {
      {"SELECT COUNT(*) FROM t", true},
      {"SELECT * FROM t WHERE lower(s) = {:s} OR n > 0", true},
      {"SELECT * FROM v", true},
      {"SELECT t.id, je.value FROM t, json_each(t.s) je", true},
      {"SELECT COUNT(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.t = t.id)", true},
      {"SELECT id, RANDOM() FROM t", false},
      {"SELECT id FROM t WHERE date('now') > '2000'", false},
      {"SELECT * FROM f WHERE f MATCH 'x'", false},
      {"SELECT * FROM f", false},
      {"SELECT * FROM w", false},
      {"SELECT name FROM sqlite_schema", false},
      {"SELECT 1; SELECT 2", false},
      {"INSERT INTO unrelated VALUES (1) RETURNING x", false},
  };
  for (const auto& c : cases) {
    // Twice: the second time from the prepared statement kept for the text.
    for (int i = 0; i < 2; ++i) {
      auto stamp = stamped(c.sql, {{"s", "x"}});
      EXPECT_EQ(stamp.has_value(), c.kept) << c.sql;
      if (stamp) {
        EXPECT_TRUE(db_->IsCurrent(*stamp)) << c.sql;
      }
    }
  }
  // A connection that prepared a text before a schema change finds it out when the statement
  // runs (SQLite prepares it again); that read gets no stamp, the next one does.
  auto stamp_of = [&](std::string_view sql) {
    auto stamp = stamped(sql);
    if (!stamp) stamp = stamped(sql);
    EXPECT_TRUE(stamp.has_value()) << sql;
    return stamp.value_or(ReadStamp{});
  };

  // Inside the thread's own transaction nothing is kept.
  ASSERT_TRUE(db_->RunInTransaction([&]() -> base::Status {
    EXPECT_FALSE(stamped("SELECT COUNT(*) FROM t").has_value());
    return base::Ok();
  }));

  // A copy ends with a write to any table the read reads, under a view too, and with a schema
  // change; a write elsewhere leaves it current.
  auto count = stamp_of("SELECT COUNT(*) FROM t");
  auto view = stamp_of("SELECT * FROM v");
  ASSERT_TRUE(db_->Exec("INSERT INTO unrelated VALUES (2)"));
  EXPECT_TRUE(db_->IsCurrent(count));
  EXPECT_TRUE(db_->IsCurrent(view));
  ASSERT_TRUE(db_->Exec("UPDATE u SET t = 'b'"));
  EXPECT_TRUE(db_->IsCurrent(count));
  EXPECT_FALSE(db_->IsCurrent(view)) << "u is read through the view";
  count = stamp_of("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(db_->Exec("CREATE INDEX unrelated_x ON unrelated (x)"));
  EXPECT_FALSE(db_->IsCurrent(count)) << "schema change";

  // A view defined anew is read anew: its copies then follow the tables it reads now.
  ASSERT_TRUE(db_->Exec("DROP VIEW v; CREATE VIEW v AS SELECT x AS id, 0 AS n FROM unrelated"));
  view = stamp_of("SELECT * FROM v");
  ASSERT_TRUE(db_->Exec("UPDATE u SET t = 'a'"));
  EXPECT_TRUE(db_->IsCurrent(view));
  ASSERT_TRUE(db_->Exec("INSERT INTO unrelated VALUES (3)"));
  EXPECT_FALSE(db_->IsCurrent(view));

  // A table dropped and made again under the same name (no row reported deleted).
  count = stamp_of("SELECT COUNT(*) FROM unrelated");
  ASSERT_TRUE(db_->Exec("DROP TABLE unrelated; CREATE TABLE unrelated (x)"));
  EXPECT_FALSE(db_->IsCurrent(count));
  EXPECT_EQ(*db_->QueryInt("SELECT COUNT(*) FROM unrelated"), 0);
}

// Another process's commit (here another connection to the file) is not reported row by row:
// once it is noticed every copy ends.
TEST_F(DatabaseTest, CommitsOfAnotherProcessEndEveryCopy) {
  DatabaseOptions options;
  options.external_write_check = std::chrono::milliseconds(20);
  db_.reset();
  auto db = Database::OpenDataDir(dir_.path(), options);
  ASSERT_TRUE(db);
  db_ = std::move(*db);
  auto other = Database::OpenDataDir(dir_.path());
  ASSERT_TRUE(other);
  auto count = db_->QueryEachStamped("SELECT COUNT(*) FROM t", {},
                                     [](const RowView&) { return base::Ok(); });
  ASSERT_TRUE(count && count->has_value());
  const uint64_t version = db_->TableVersion("t");
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_TRUE(db_->IsCurrent(**count)) << "nothing was written";

  ASSERT_TRUE((*other)->Exec("INSERT INTO t (id) VALUES ('elsewhere')"));
  EXPECT_TRUE(tallowfen::testing::WaitFor([&] { return !db_->IsCurrent(**count); }));
  EXPECT_NE(db_->TableVersion("t"), version);
  EXPECT_EQ(Count(), 1);
}

TEST(DatabaseMemoryTest, StampedReadsOnTheWriterOfAnInMemoryDatabase) {
  auto db = Database::Open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
  auto stamp = (*db)->QueryEachStamped("SELECT COUNT(*) FROM t", {},
                                       [](const RowView&) { return base::Ok(); });
  ASSERT_TRUE(stamp && stamp->has_value());
  EXPECT_TRUE((*db)->IsCurrent(**stamp));
  ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (2)"));
  EXPECT_FALSE((*db)->IsCurrent(**stamp));
}

TEST_F(DatabaseTest, MultiStatementExecAndWritingQueries) {
  ASSERT_TRUE(
      db_->Exec("CREATE TABLE a (x INTEGER); CREATE TABLE b (y INTEGER);\n"
                "INSERT INTO a VALUES ({:v});",
                {{"v", int64_t{3}}}));
  EXPECT_EQ(*db_->QueryInt("SELECT x FROM a"), 3);
  // A query that writes is routed to the writer instead of failing on a read-only connection.
  auto r = db_->Query("INSERT INTO b (y) VALUES (5) RETURNING y");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)[0].Int("y"), 5);
}

TEST(TimestampTest, ParsesTheAcceptedForms) {
  using namespace std::chrono;
  base::Time want =
      sys_days(year(2024) / 5 / 1) + hours(12) + minutes(30) + seconds(15) + milliseconds(250);
  struct Case {
    const char* text;
    base::Time want;
  } cases[] = {
      {"2024-05-01 12:30:15.250Z", want},
      {"2024-05-01 12:30:15.25", want},
      {"2024-05-01T12:30:15.250Z", want},
      {"2024-05-01T14:30:15.250+02:00", want},
      {"2024-05-01 12:30:15.250000000 +0000 UTC", want},
      {"2024-05-01 13:30:15.25 +0100 CET", want},
      {"2024-05-01", sys_days(year(2024) / 5 / 1)},
  };
  for (const auto& c : cases) {
    auto t = ParseTimestamp(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
  }
  for (const char* bad : {"", "2024-13-01", "2024-02-30", "yesterday", "2024-05-01 12:30",
                          "2024-05-01 12:30:15 junk"}) {
    EXPECT_FALSE(ParseTimestamp(bad)) << bad;
  }
  EXPECT_EQ(FormatTimestamp(want), "2024-05-01 12:30:15.250Z");
  EXPECT_EQ(*ParseTimestamp(FormatTimestamp(want)), want);
}

}  // namespace
}  // namespace tallowfen::framework::db
