// The YAML seeder: fills the database from seed files, one file per transaction.
//
// A seed file lists collections; each carries its own SQL (a count query, an insert, optionally
// an update) with {:name} parameters and a list of items whose fields are the parameters.
// Values may be tokens:
//   "__::currentTimestamp::__"            anywhere in the file: the load time in the stored form
//   "__ref::<collection>::<id>"           the id of an item of another collection of the file
//   "__::secrets::<NAME>::__"             a secret of the configuration (required)
//   "__::env::<NAME>::__"                 an environment variable (required)
//   "__::env::<NAME>::<DEFAULT>::__"      an environment variable or DEFAULT
//   ("default_password_hash"
//                                         stands for the file's default_password_hash)
//   "__::tokenKey::__"                    a fresh random token key (50 characters)
// The statements bypass the record store: items carry every column themselves. Applying a file
// again inserts nothing twice (the select counts existing rows per id).
#pragma once

#include <filesystem>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace tallowfen::framework {
class App;
}

namespace tallowfen::seed {

using StringMap = std::map<std::string, std::string>;

struct CollectionConfig {
  std::string name;
  std::string select;
  std::string insert;
  std::string update;
  // Each item as read from YAML (mappings become objects; texts, numbers, flags and nulls keep
  // their YAML type).
  std::vector<nlohmann::json> items;
};

struct SeedConfig {
  std::string description;
  std::string default_password_hash;
  std::vector<CollectionConfig> collections;
};

struct SeedRuntime {
  StringMap variables;  // passed along, not consulted
  StringMap secrets;    // values of the secret tokens
};

// Where progress lines go and which clock the timestamp token reads.
struct SeedOptions {
  std::ostream* progress = nullptr;    // default std::cerr
  const base::Clock* clock = nullptr;  // default the real clock
};

// Reads, timestamps, parses and validates one seed file.
base::Result<SeedConfig> LoadSeedConfig(const std::filesystem::path& path,
                                        const SeedOptions& options = {});
// Replaces every reference token by the id it names.
base::Status ResolveReferences(SeedConfig& config);
// Load, resolve, and apply in one transaction of the application's database.
base::Status SeedDatabaseFromYAML(framework::App& app, const std::filesystem::path& path,
                                  const StringMap& variables, const StringMap& secrets,
                                  const SeedOptions& options = {});
// As above; an empty path means the sample data set, "data/seed/sample-v0.1.yaml" under the
// working directory (the repository's root). Errors read "failed to seed database: <cause>".
base::Status RunSeedFromYAML(framework::App& app, const std::filesystem::path& path,
                             const StringMap& variables, const StringMap& secrets,
                             const SeedOptions& options = {});

}  // namespace tallowfen::seed
