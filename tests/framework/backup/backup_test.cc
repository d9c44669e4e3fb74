/*
 * Runs backups against a real data directory in a temporary folder, where CreateBackup puts its
 * archives under "backups". One test copies the database while threads write to it, then unpacks
 * each archive and asks SQLite whether the copy is whole. The others cover the names an archive
 * may have, pruning by age, and the cron job that follows the settings. Where a name or a run
 * depends on the time, a fake clock drives it, so the expected file names can be written out in
 * full.
 */
#include "framework/backup/backup.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zip.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "framework/cron/cron.h"
#include "framework/db/database.h"
#include "framework/settings/settings.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace tallowfen::framework::backup {
namespace {

namespace fs = std::filesystem;

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  // Leaves the clock at its default; a test that depends on the time sets its own before using the
  // options.
  Options Opts() {
    Options o;
    o.data_dir = dir_;
    return o;
  }
  static void WriteFile(const fs::path& p, const std::string& content) {
    // An ofstream does not create missing directories, so without this the write would fail
    // without any report.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  tallowfen::testing::TempDir tmp_{"tf_backup"};
  fs::path dir_;
};

// The archive's entries by name, read into memory.
std::map<std::string, std::string> ReadZip(const fs::path& zip_path) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* z = zip_open(zip_path.c_str(), ZIP_RDONLY, &err);
  // An archive that cannot be opened reads as one without entries, so the caller's check for
  // "data.db" fails and names the archive.
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    zip_file_t* f = zip_fopen_index(z, i, 0);
    // st.size is the uncompressed size, so the buffer holds the whole entry.
    std::string data(st.size, '\0');
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = std::move(data);
  }
  zip_close(z);
  return out;
}

std::string Pragma(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return out;
}

TEST_F(BackupTest, SnapshotTakenWhileWritersRunIsConsistent) {
  auto db = db::Database::OpenDataDir(dir_).value();
  ASSERT_TRUE(
      db->Exec("CREATE TABLE ledger (id INTEGER PRIMARY KEY, v TEXT);"
               "CREATE TABLE mirror (id INTEGER PRIMARY KEY, v TEXT);"));
  WriteFile(dir_ / "storage/c1/r1/note.txt", "stored file");
  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&] {
      // Two such rows per commit add about 4000 bytes, so 200 commits grow the database by some
      // 800 KB and a backup has many pages to copy while they change.
      const std::string pad(2000, 'x');
      while (!stop) {
        // Every transaction adds one row to each table: a torn snapshot shows unequal counts.
        auto st = db->RunInTransaction([&]() -> base::Status {
          if (auto r = db->Exec("INSERT INTO ledger (v) VALUES ({:v})", {{"v", pad}}); !r)
            return base::Fail(r.error());
          if (auto r = db->Exec("INSERT INTO mirror (v) VALUES ({:v})", {{"v", pad}}); !r)
            return base::Fail(r.error());
          return base::Ok();
        });
        if (st) ++commits;
      }
    });
  }
  auto wait_commits = [&](int n) {
    tallowfen::testing::WaitFor([&] { return commits >= n; }, std::chrono::seconds(20),
                                std::chrono::microseconds(100));
  };
  std::vector<fs::path> archives;
  for (int i = 0; i < 3; ++i) {
    // Backups start after about 200, 400 and 600 commits, with the writers still running, so each
    // one meets a larger database under load.
    wait_commits(200 * (i + 1));
    auto made = CreateBackup(Opts(), "during_" + std::to_string(i) + ".zip");
    ASSERT_TRUE(made) << made.error().Text();
    archives.push_back(*made);
  }
  // The writers use db, stop and commits by reference, so they must be joined before these locals
  // go.
  stop = true;
  for (auto& w : writers) w.join();

  for (const auto& archive : archives) {
    auto entries = ReadZip(archive);
    ASSERT_TRUE(entries.contains("data.db")) << archive;
    EXPECT_EQ(entries["storage/c1/r1/note.txt"], "stored file");
    const fs::path restored = dir_ / "restored.db";
    fs::remove(restored);
    // The unnamed stream is closed at the end of this statement, so the bytes are on file before
    // SQLite opens it.
    std::ofstream(restored, std::ios::binary) << entries["data.db"];
    sqlite3* check = nullptr;
    ASSERT_EQ(sqlite3_open_v2(restored.c_str(), &check, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(Pragma(check, "PRAGMA integrity_check"), "ok");
    std::string ledger = Pragma(check, "SELECT count(*) FROM ledger");
    // Equal counts mean that the copy falls between two transactions. A copy holding the ledger
    // row of a commit without its mirror row would show, for example, 201 against 200.
    EXPECT_EQ(ledger, Pragma(check, "SELECT count(*) FROM mirror"));
    // Without this, a copy with two empty tables would pass the comparison above.
    EXPECT_GT(std::stoi(ledger), 0);
    sqlite3_close(check);
  }
  EXPECT_FALSE(fs::exists(dir_ / "backups/.staging_during_0.zip"));
}

TEST_F(BackupTest, NamesAreCheckedAndNotReused) {
  // Refused are a path separator, a leading dot, an ending other than ".zip" and a space.
  for (std::string_view bad :
       {"../evil.zip", "a/b.zip", ".hidden.zip", "backup.tar", "x y.zip", ".zip"}) {
    auto r = CreateBackup(Opts(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().Text().find("invalid backup name"), std::string::npos);
  }
  // 1706670000 is 2024-01-31 03:00:00 UTC, which gives the name tf_backup_20240131_030000.zip. The
  // clock stands still, so the second unnamed backup arrives at the same name and is refused.
  base::FakeClock clock(base::Time(std::chrono::seconds(1'706'670'000)));
  Options o = Opts();
  o.clock = &clock;
  auto first = CreateBackup(o);  // nothing to back up yet: an empty archive
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->filename(), "tf_backup_20240131_030000.zip");
  auto again = CreateBackup(o);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("already exists"), std::string::npos);
}

TEST_F(BackupTest, PruningKeepsTheNewest) {
  const auto base_time = fs::file_time_type::clock::now();
  for (int i = 0; i < 4; ++i) {
    auto made = CreateBackup(Opts(), "b" + std::to_string(i) + ".zip");
    ASSERT_TRUE(made);
    // The archives are made within moments of each other, so they get times an hour apart: b0 is
    // the oldest and b3 the newest.
    fs::last_write_time(*made, base_time + std::chrono::hours(i));
  }
  WriteFile(dir_ / "backups/notes.txt", "not an archive");
  // Of four archives two are kept, so b0 and b1 go. The text file neither counts towards the two
  // nor is removed.
  EXPECT_EQ(PruneBackups(dir_, 2).value(), 2u);
  auto left = ListBackups(dir_).value();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].name, "b3.zip");
  EXPECT_EQ(left[1].name, "b2.zip");
  EXPECT_TRUE(fs::exists(dir_ / "backups/notes.txt"));
}

TEST_F(BackupTest, ScheduledFromTheSettingsAndRescheduledOnChange) {
  auto db = db::Database::OpenDataDir(dir_).value();
  ASSERT_TRUE(db->Exec("CREATE TABLE t (x)"));
  auto settings = settings::Manager::Open(*db).value();
  ASSERT_TRUE(settings->Update([](settings::Settings& s) {
    s.backups.cron = "* * * * *";
    s.backups.cron_max_keep = 1;
    return base::Ok();
  }));
  base::FakeClock clock(base::Time(std::chrono::seconds(1'706'670'000)));
  cron::Cron cron(clock);
  Options o = Opts();
  o.clock = &clock;
  std::vector<std::string> errors;
  auto listener = ScheduleBackups(cron, *settings, o,
                                  [&](const base::Error& e) { errors.push_back(e.Text()); });
  ASSERT_TRUE(listener);
  EXPECT_EQ(cron.JobIds(), std::vector<std::string>{std::string(kCronJobId)});
  cron.Start();
  auto names = [&] {
    std::vector<std::string> out;
    auto all = ListBackups(dir_).value();
    for (const auto& b : all) out.push_back(b.name);
    return out;
  };
  auto wait_names = [&](const std::vector<std::string>& want) {
    // The result of the wait is ignored on purpose: the caller compares the returned list, so a
    // timeout shows the names that were there.
    tallowfen::testing::WaitFor([&] { return names() == want; });
    return names();
  };
  // The scheduler must be asleep on the fake clock before it is moved. From 03:00:00 one minute
  // leads to 03:01:00, hence the 030100 in the name.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(std::chrono::minutes(1));
  EXPECT_EQ(wait_names({"tf_backup_20240131_030100.zip"}),
            std::vector<std::string>{"tf_backup_20240131_030100.zip"});
  // The run ends after pruning; a run still in progress would make the next minute skip.
  tallowfen::testing::WaitFor([&] { return !cron.IsRunning(kCronJobId); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(std::chrono::minutes(1));
  // cronMaxKeep 1: the older archive is pruned after the new one is made.
  EXPECT_EQ(wait_names({"tf_backup_20240131_030200.zip"}),
            std::vector<std::string>{"tf_backup_20240131_030200.zip"});
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(errors.empty()) << errors.front();

  ASSERT_TRUE(settings->Update([](settings::Settings& s) {
    s.backups.cron = "";
    return base::Ok();
  }));
  // Read straight after Update returns, so the listener must have removed the job by then.
  EXPECT_EQ(cron.Total(), 0u);
  // The listener works on cron, so it is removed before cron closes. Close comes before the end of
  // the scope because errors, which the error callback writes to, is destroyed before cron.
  settings->RemoveListener(*listener);
  cron.Close();
}

}  // namespace
}  // namespace tallowfen::framework::backup
