// The `seed` command: fills the database from seed YAML files (a file, every YAML file of a
// directory, or the seed files embedded in the executable), and `seed password-hash`, which
// prints a bcrypt hash and a token key for a user entry of a seed file.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallowfen::framework {
class App;
namespace http {
class FileSet;
}
}  // namespace tallowfen::framework

namespace tallowfen::app {

// The configuration's `variables` and `secrets`, for the seeder's placeholders (both empty when
// no configuration was loaded).
struct SeedRuntime {
  std::map<std::string, std::string> variables;
  std::map<std::string, std::string> secrets;
};

// Seeds the database from one YAML file with the configuration's variables and secrets.
base::Status RunSeedFromYAML(framework::App& app, const std::filesystem::path& file,
                             const SeedRuntime& runtime);

// A resolved --seed-config value: the path to seed from and what removes temporary files.
struct SeedPath {
  std::filesystem::path path;
  std::function<void()> cleanup = [] {};
};

// Writes every top-level ".yaml"/".yml" seed file into a new "seed-*" directory under the
// system's temporary directory (files mode 0600).
base::Result<std::filesystem::path> MaterializeAllEmbeddedSeedYAML(
    const framework::http::FileSet& seed_files);
// "" gives every embedded seed file; "embedded:<name>" one of them (no "/", "\" or ".."), in a
// "seed-embedded-*" temporary file; anything else is the path itself.
base::Result<SeedPath> ResolveSeedConfigPath(const std::string& value,
                                             const framework::http::FileSet& seed_files);

// The token key of a seeded user: the first 32 characters of the URL-safe base64 (no padding)
// of 32 random bytes. `seed password-hash` prints "<bcrypt hash>|<token key>".
std::string SeedTokenKey(std::string_view random_bytes);

struct SeedCommandOptions {
  std::shared_ptr<const framework::http::FileSet> seed_files;
  // Read when the command runs (the configuration may be loaded after the command is added).
  std::function<SeedRuntime()> runtime;
  std::ostream* out = nullptr;  // default std::cout
  std::istream* in = nullptr;   // default std::cin; "password-hash -" reads the password here
};

// Adds `seed` and `seed password-hash` to the root command.
void AddSeedCommand(framework::App& app, SeedCommandOptions options);

}  // namespace tallowfen::app
