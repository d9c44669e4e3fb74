/*
 * Writes, lists, prunes and schedules backup archives under the data directory. Creation first
 * copies the databases into a hidden staging folder and notes the stored files by path; libzip
 * reads both when the archive is closed. The archive grows under a hidden partial name and is
 * renamed at the end, so listings see finished ones only. A mutex covers creation, while listing
 * and pruning take no lock and rely on the name rule to pass over work in progress. Scheduling
 * gives a cron job a copy of the settings, and a settings listener repeats this after each change.
 */
#include "framework/backup/backup.h"

#include <sqlite3.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "framework/backup/s3_backups.h"
#include "framework/cron/cron.h"
#include "framework/settings/settings.h"

namespace tallowfen::framework::backup {

namespace fs = std::filesystem;

namespace {

// Built on first use, which the language makes thread-safe. It serializes backups within this
// process only, whatever their data directory.
std::mutex& BackupMutex() {
  static std::mutex mu;
  return mu;
}

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

base::Result<SqliteHandle> OpenDb(const fs::path& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite can hand back a handle even when opening fails, and that handle must be closed too, so
  // it gets its owner before rc is checked. A null handle means none could be allocated; the
  // message then comes from the code alone.
  SqliteHandle db(raw);
  if (rc != SQLITE_OK) {
    return base::Failf("failed to open {}: {}", path.filename().string(),
                       raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  return db;
}

// Copies `source` into the new file `target` with the online backup API: every page in one step,
// inside one read transaction of the source, so concurrent writers never tear the snapshot.
base::Status Snapshot(const fs::path& source, const fs::path& target) {
  auto src = OpenDb(source, SQLITE_OPEN_READONLY);
  if (!src) return base::Fail(src.error());
  sqlite3_busy_timeout(src->get(), 5000);
  auto dst = OpenDb(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!dst) return base::Fail(dst.error());

  sqlite3_backup* b = sqlite3_backup_init(dst->get(), "main", src->get(), "main");
  if (!b) return base::Failf("failed to start the backup: {}", sqlite3_errmsg(dst->get()));
  int rc;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // -1 asks for all remaining pages in one call. Only busy and locked results are retried, and
    // the 60 seconds are checked between steps, so a step already waiting on a lock is not cut
    // short.
    rc = sqlite3_backup_step(b, -1);
    if (rc == SQLITE_DONE) break;
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline) {
      sqlite3_sleep(10);
      continue;
    }
    break;
  }
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) {
    return base::Failf("failed to back up {}: {}", source.filename().string(), sqlite3_errstr(rc));
  }
  // A standalone file: no WAL beside it in the archive.
  char* err = nullptr;
  if (sqlite3_exec(dst->get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : "unknown error";
    sqlite3_free(err);
    return base::Failf("failed to finish the backup of {}: {}", source.filename().string(), text);
  }
  return base::Ok();
}

// Names carry whole seconds in UTC, so they sort by time. Two automatic backups within one second
// get the same name, and the second is refused as already existing.
std::string DefaultName(base::Time now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("tf_backup_{:04}{:02}{:02}_{:02}{:02}{:02}.zip", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Deletes a file or a whole folder when the scope ends, on error returns too. A path that no
// longer exists is no error, and a failed removal is ignored because a destructor has no one to
// tell.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct ZipDiscard {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};

std::string ZipError(zip_t* z) { return z ? zip_strerror(z) : "unknown error"; }

base::Status AddFile(zip_t* z, const fs::path& file, const std::string& archive_name) {
  // Start 0 and length -1 mean the whole file. The source only refers to the path; the contents
  // are read in zip_close, so the file must stay in place until then.
  zip_source_t* src = zip_source_file(z, file.c_str(), 0, -1);
  if (!src) return base::Failf("failed to add {} to the backup: {}", archive_name, ZipError(z));
  if (zip_file_add(z, archive_name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
    // The archive takes over the source only when adding succeeds; after a failure it still
    // belongs to this function.
    zip_source_free(src);
    return base::Failf("failed to add {} to the backup: {}", archive_name, ZipError(z));
  }
  return base::Ok();
}

}  // namespace

// The shortest name is one character plus ".zip", 5 in all. Without a slash a name cannot leave
// the backups folder, and the ban on a leading dot keeps staging and partial names out. The cast
// matters because isalnum is undefined for negative char values.
bool IsValidBackupName(std::string_view name) {
  if (name.size() < 5 || name.size() > 150 || !name.ends_with(".zip") || name.starts_with('.')) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

base::Result<fs::path> CreateBackup(const Options& options, std::string_view name) {
  const base::Clock& clock = options.clock ? *options.clock : base::Clock::Real();
  std::string file = name.empty() ? DefaultName(clock.Now()) : std::string(name);
  if (!IsValidBackupName(file)) {
    return base::Failf(
        "invalid backup name \"{}\": use letters, digits, \"_\", \"-\", \".\" and "
        "end it in \".zip\"",
        file);
  }
  // Held from before the test for an existing archive until after the rename, so two calls with
  // the same name cannot both pass that test.
  std::lock_guard<std::mutex> one_at_a_time(BackupMutex());
  const fs::path dir = options.data_dir / kBackupsDir;
  const fs::path target = dir / file;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Failf("failed to create the backups folder: {}", ec.message());
  if (fs::exists(target, ec)) return base::Failf("backup \"{}\" already exists", file);

  const fs::path staging = dir / (".staging_" + file);
  // Clears what a run that ended before its cleanup may have left under the same name.
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return base::Failf("failed to create the backup staging folder: {}", ec.message());
  RemoveOnExit cleanup_staging{staging};

  std::vector<std::pair<fs::path, std::string>> entries;
  for (const auto& db_name : options.databases) {
    const fs::path source = options.data_dir / db_name;
    if (!fs::is_regular_file(source, ec)) continue;
    const fs::path copy = staging / db_name;
    if (auto st = Snapshot(source, copy); !st) return base::Fail(st.error());
    entries.emplace_back(copy, db_name);
  }

  const fs::path storage = options.data_dir / options.storage_dir;
  if (!options.storage_dir.empty() && fs::is_directory(storage, ec)) {
    for (auto it = fs::recursive_directory_iterator(
             storage, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // is_regular_file follows links, so a link to a file passes the first test and is dropped by
      // the second.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      entries.emplace_back(
          it->path(),
          (fs::path(options.storage_dir) / fs::relative(it->path(), storage)).generic_string());
    }
    if (ec) return base::Failf("failed to read the storage folder: {}", ec.message());
  }

  const fs::path partial = dir / ("." + file + ".partial");
  RemoveOnExit cleanup_partial{partial};
  int zerr = 0;
  // Declared after both cleanups and thus destroyed before them: on an early return the archive is
  // discarded first, then the partial file and the staging folder go.
  std::unique_ptr<zip_t, ZipDiscard> z(zip_open(partial.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr));
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return base::Failf("failed to create the backup archive: {}", text);
  }
  for (const auto& [path, archive_name] : entries) {
    if (auto st = AddFile(z.get(), path, archive_name); !st) return base::Fail(st.error());
  }
  if (zip_close(z.get()) != 0) {
    return base::Failf("failed to write the backup archive: {}", ZipError(z.get()));
  }
  // A successful zip_close has already freed the handle, so discarding it again would be a double
  // free. After a failed close it is still owned and gets discarded.
  z.release();  // closed
  if (entries.empty()) {
    // libzip writes no file for an archive without entries: write the empty archive itself
    // (only the end-of-central-directory record).
    std::ofstream(partial, std::ios::binary)
        << std::string_view("PK\x05\x06", 4) << std::string(18, '\0');
  }
  // Both names are in the same folder, so the finished archive appears in a single step.
  fs::rename(partial, target, ec);
  if (ec) return base::Failf("failed to store the backup archive: {}", ec.message());
  return target;
}

base::Result<std::vector<BackupFile>> ListBackups(const fs::path& data_dir) {
  std::vector<BackupFile> out;
  const fs::path dir = data_dir / kBackupsDir;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (!e.is_regular_file() || !IsValidBackupName(name)) continue;
    auto mtime = fs::last_write_time(e.path(), ec);
    // File times use their own clock, so the file's age on that clock is applied to the system
    // clock's present time.
    BackupFile f{name, e.path(), e.file_size(ec),
                 std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                     mtime - fs::file_time_type::clock::now() + std::chrono::system_clock::now())};
    out.push_back(std::move(f));
  }
  if (ec) return base::Failf("failed to list the backups: {}", ec.message());
  std::sort(out.begin(), out.end(), [](const BackupFile& a, const BackupFile& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.name > b.name;
  });
  return out;
}

base::Result<size_t> PruneBackups(const fs::path& data_dir, size_t keep) {
  auto all = ListBackups(data_dir);
  if (!all) return base::Fail(all.error());
  size_t removed = 0;
  // The list is newest first: with 5 archives and keep 3, indexes 3 and 4 are deleted. A keep at
  // or above the count deletes nothing; 0 deletes all.
  for (size_t i = keep; i < all->size(); ++i) {
    std::error_code ec;
    if (fs::remove((*all)[i].path, ec)) ++removed;
    if (ec) return base::Failf("failed to delete backup {}: {}", (*all)[i].name, ec.message());
  }
  return removed;
}

base::Result<int> ScheduleBackups(cron::Cron& cron, settings::Manager& manager, Options options,
                                  std::function<void(const base::Error&)> on_error) {
  auto apply = [&cron, options, on_error](const settings::Settings& s) -> base::Status {
    if (s.backups.cron.empty()) {
      cron.Remove(kCronJobId);
      return base::Ok();
    }
    // Raises 0 and negative values to 1, so a run never prunes the archive it just made and a
    // negative number never turns into a huge size_t.
    const size_t keep = static_cast<size_t>(std::max(1, s.backups.cron_max_keep));
    // Locally, or uploaded to the bucket while backups.s3 is enabled.
    return cron.Add(std::string(kCronJobId), s.backups.cron,
                    [options, keep, on_error, backups = s.backups](const base::Context& ctx) {
                      auto made = RunBackup(ctx, options, backups, keep);
                      if (!made && on_error) on_error(made.error());
                    });
  };
  // A bad schedule at startup is returned to the caller and no listener is added; after a later
  // change it can only go to on_error.
  if (auto st = apply(manager.Get()); !st) return base::Fail(st.error());
  return manager.OnChange(
      [apply, on_error](const settings::Settings& now, const settings::Settings&) {
        if (auto st = apply(now); !st && on_error) on_error(st.error());
      });
}

}  // namespace tallowfen::framework::backup
