// The real binary's migrate command on an empty data directory: all migrations up gives the
// golden schema, all of them down returns to the framework's own tables, up again is golden.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "fixture.h"
#include "golden.h"

namespace tallowfen::migrations::testing {
namespace {

// The server needs a configuration; this one is the smallest it accepts.
constexpr const char* kConfig = R"(version: 1
server:
  listen_address: "127.0.0.1:0"
  encryption_key: "migrate-command-test-key"
vector:
  dimensions: 768
)";

int RunTallowfen(const std::filesystem::path& dir, const std::string& args) {
  const char* bin_dir = std::getenv("TALLOWFEN_BINARY_DIR");
  if (!bin_dir) return -1;
  std::filesystem::path config = dir / "config.yaml";
  if (!std::filesystem::exists(config)) std::ofstream(config) << kConfig;
  std::string cmd = std::string(bin_dir) + "/tallowfen --config " + config.string() + " --dir " +
                    dir.string() + " " + args + " > " + (dir / "out.log").string() + " 2>&1";
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Dumps {
  std::string schema, collections;
  int64_t applied = 0;
};

Dumps Read(const std::filesystem::path& dir) {
  Dumps d;
  auto db = framework::db::Database::OpenDataDir(dir);
  EXPECT_TRUE(db) << db.error().Text();
  if (!db) return d;
  auto s = store::Store::Open(**db);
  EXPECT_TRUE(s) << s.error().Text();
  if (!s) return d;
  d.schema = SchemaDump(**s);
  d.collections = CollectionsDump(**s);
  d.applied = (*s)->QueryInt("SELECT count(*) FROM _migrations").value_or(-1);
  return d;
}

TEST(MigrateCommandTest, UpDownUpOnEmptyDataDirectory) {
  if (!std::getenv("TALLOWFEN_BINARY_DIR")) GTEST_SKIP() << "run through ctest";
  TempDir fresh;
  Dumps framework_only = Read(fresh.path());  // the framework's own tables only

  TempDir dir;
  ASSERT_EQ(RunTallowfen(dir.path(), "migrate up"), 0) << ReadFile(dir.path() / "out.log");
  Dumps up = Read(dir.path());
  EXPECT_EQ(up.applied - framework_only.applied, static_cast<int64_t>(All().size()));
  ExpectGolden("schema.sql", up.schema);
  ExpectGolden("collections.json", up.collections);

  ASSERT_EQ(RunTallowfen(dir.path(), "migrate down " + std::to_string(All().size())), 0)
      << ReadFile(dir.path() / "out.log");
  Dumps down = Read(dir.path());
  EXPECT_EQ(down.schema, framework_only.schema);
  EXPECT_EQ(down.collections, framework_only.collections);

  ASSERT_EQ(RunTallowfen(dir.path(), "migrate up"), 0) << ReadFile(dir.path() / "out.log");
  Dumps again = Read(dir.path());
  EXPECT_EQ(again.schema, up.schema);
  EXPECT_EQ(again.collections, up.collections);
}

}  // namespace
}  // namespace tallowfen::migrations::testing
