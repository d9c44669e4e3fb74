/*
 * Makes a uniquely named directory with mkdtemp and deletes its whole tree on destruction; an
 * empty path_ means none was made, and the destructor then removes nothing.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

namespace tallowfen::testing {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
  // mkdtemp writes the final name over the X's, so the pattern must be a mutable string.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary directory " << pattern;
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(std::string_view relative, std::string_view content) const {
  std::filesystem::path p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  return p.string();
}

}  // namespace tallowfen::testing
