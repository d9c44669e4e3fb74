// Backups of the data directory: a consistent snapshot of each SQLite database (taken with the
// online backup API from a read transaction, never by copying the live file) and the files of
// the storage folder, zipped into <data>/backups/<name>.zip. The newest N archives are kept.
//
// Archive layout: "data.db", "auxiliary.db" (each when present) and "storage/<path>".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "framework/s3/credentials.h"

namespace tallowfen::framework::cron {
class Cron;
}
namespace tallowfen::framework::settings {
class Manager;
}

namespace tallowfen::framework::backup {

inline constexpr std::string_view kBackupsDir = "backups";
// The cron job id of scheduled backups.
inline constexpr std::string_view kCronJobId = "__tallowfenBackup__";

struct Options {
  std::filesystem::path data_dir;
  // Database files of the data directory to snapshot (missing ones are skipped).
  std::vector<std::string> databases = {"data.db", "auxiliary.db"};
  // The folder of stored files, relative to the data directory (skipped when missing).
  std::string storage_dir = "storage";
  const base::Clock* clock = nullptr;  // names of automatic backups; default: the real clock
  // Credentials of a backups bucket whose settings carry no keys.
  s3::CredentialsFactory s3_credentials;
};

struct BackupFile {
  std::string name;  // "tf_backup_20240131_030000.zip"
  std::filesystem::path path;
  uint64_t size = 0;
  base::Time modified;
};

// True for a plain archive name: [A-Za-z0-9_.-], ending in ".zip", not starting with ".".
bool IsValidBackupName(std::string_view name);

// Takes a backup now. An empty name gives "tf_backup_<UTC YYYYMMDD_HHMMSS>.zip". Refuses names
// that are not plain archive names and names already taken. One backup runs at a time per
// process; the archive appears only when complete.
base::Result<std::filesystem::path> CreateBackup(const Options& options,
                                                 std::string_view name = {});

// The archives of the data directory, newest first.
base::Result<std::vector<BackupFile>> ListBackups(const std::filesystem::path& data_dir);

// Deletes all but the newest `keep` archives; returns how many were deleted.
base::Result<size_t> PruneBackups(const std::filesystem::path& data_dir, size_t keep);

// Schedules backups on `cron` from the settings' backups.cron (none when empty), keeping
// backups.cronMaxKeep archives, and re-schedules whenever the settings change. Returns the
// settings listener id. `cron` and `settings` must outlive the schedule (remove the listener
// and the job first). `on_error` hears failed runs (may be empty).
base::Result<int> ScheduleBackups(cron::Cron& cron, settings::Manager& settings, Options options,
                                  std::function<void(const base::Error&)> on_error = {});

}  // namespace tallowfen::framework::backup
