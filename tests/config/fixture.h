// A temporary directory that tests write YAML fixtures into, and a scoped working directory.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "config/config.h"
#include "testing/temp_dir.h"

namespace tallowfen::config::testing {

using tallowfen::testing::TempDir;

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

// An environment made of a fixed map.
inline EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The smallest file that passes the structural checks.
inline constexpr const char* kMinimal = R"(version: 1
server:
  encryption_key: k
vector:
  dimensions: 768
)";

}  // namespace tallowfen::config::testing
