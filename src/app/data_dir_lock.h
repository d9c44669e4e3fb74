// The serving process's hold on its data directory: an exclusive lock (flock) on the file
// "serve.lock" in the directory, which holds the pid of the process that took it. The lock lasts
// as long as the object (and ends with the process however it ends), so a second server on the
// same directory is refused before it opens the database. One-off commands (superuser, seed,
// migrate) do not take it: they may run while a server runs.
//
// Not thread-safe; one object per process.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace tallowfen::app {

inline constexpr char kDataDirLockFile[] = "serve.lock";

class DataDirLock {
 public:
  // Creates the directory when needed and takes the lock. Held by another process: "the data
  // directory DIR is in use by another tallowfen process (pid N); stop it or use another --dir".
  static base::Result<DataDirLock> Acquire(const std::filesystem::path& dir);

  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tallowfen::app
