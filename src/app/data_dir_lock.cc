/*
 * Takes an exclusive flock on a file in the data directory and ties it to a descriptor owned by a
 * move-only object. Acquire creates the directory, opens the file, locks it without waiting and
 * only then writes its own pid. A process that finds the lock taken reads that pid for its error
 * message.
 */
#include "app/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"

namespace tallowfen::app {

namespace {

// The pid the holder wrote, "unknown" when the file holds none.
std::string HolderPid(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
  std::string text = n > 0 ? std::string(base::TrimSpace(std::string_view(buf, n))) : "";
  // An empty file is possible while the lock is held, because the holder locks first and writes
  // its pid afterwards.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return "unknown";
  return text;
}

}  // namespace

base::Result<DataDirLock> DataDirLock::Acquire(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return base::Failf("failed to create data directory \"{}\": {}", dir.string(), ec.message());
  const std::filesystem::path file = dir / kDataDirLockFile;
  // There is no O_TRUNC, which would wipe the holder's pid before the lock is known to be free.
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and with it the lock.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return base::Failf("failed to open the lock file \"{}\": {}", file.string(),
                       std::strerror(errno));
  // Owns the descriptor from here on, so each later error return closes it.
  DataDirLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK)
      return base::Failf(
          "the data directory {} is in use by another tallowfen process (pid {}); stop it or use "
          "another --dir",
          dir.string(), HolderPid(fd));
    return base::Failf("failed to lock the data directory {}: {}", dir.string(),
                       std::strerror(errno));
  }
  // Ours: the file names this process for the next one that finds it held.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first matters when the new pid is shorter: "678\n" written over "12345\n" would
  // leave "678\n5\n", which HolderPid reports as "unknown".
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    return base::Failf("failed to write the lock file \"{}\": {}", file.string(),
                       std::strerror(errno));
  return lock;
}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    // Assigning over an object that holds a lock gives up that lock first.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor ends the lock
}

}  // namespace tallowfen::app
