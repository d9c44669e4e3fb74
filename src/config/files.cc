/*
 * Reads whole files through POSIX calls and turns errno into an error whose payload tells a
 * missing file from other failures, which lets Load treat an absent overlay as none.
 */
#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tallowfen::config::internal {
namespace {

std::string Reason(int err) {
  std::string text = std::strerror(err);
  // The reason follows a colon, so "Permission denied" becomes "permission denied"; ASCII letters
  // differ by 32.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

base::Error Failure(std::string_view op, const std::string& path, int err) {
  return base::Error::WithPayload(fmt::format("{} {}: {}", op, path, Reason(err)),
                                  ReadFailure{err == ENOENT});
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(Failure("open", path, errno));
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      // A signal interrupted the call before it read anything; try again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::Fail(Failure("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tallowfen::config::internal
