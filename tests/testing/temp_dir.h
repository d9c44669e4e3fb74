// A fresh directory under the system's temporary directory, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tallowfen::testing {

// Not thread-safe; each test owns its directories.
class TempDir {
 public:
  // The directory is "<tmp>/<prefix>_XXXXXX"; a failure to make it fails the test.
  explicit TempDir(std::string_view prefix = "tf");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `relative` below the directory (making its folders); the full path.
  std::string Write(std::string_view relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tallowfen::testing
