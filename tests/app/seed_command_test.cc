// Resolving --seed-config and the password-hash command.
#include "app/seed_command.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app_fixture.h"
#include "framework/http/static.h"
#include "framework/security/password.h"

namespace tallowfen::app {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One entry for each outcome the tests need: two top-level YAML names, one ending in .yaml and one
// in .yml, a file that is not YAML, and a YAML file in a subfolder. A whole-folder export must
// keep just the first two.
framework::http::FileSet SeedFiles() {
  framework::http::FileSet files;
  files.Add("sample-v0.1.yaml", "a: 1\n");
  files.Add("wf-step-templates.yml", "b: 2\n");
  files.Add("README.md", "not seed\n");
  files.Add("nested/inner.yaml", "c: 3\n");
  return files;
}

TEST(SeedConfigPathTest, EmbeddedNamesThatLeaveTheSeedFolderAreRefused) {
  // "nested/inner.yaml" is present in the set, so its refusal comes from the slash and not from a
  // failed lookup. "x..yaml" shows that two dots inside an otherwise plain name are refused too.
  framework::http::FileSet files = SeedFiles();
  for (std::string name :
       {"", "../secrets.yaml", "nested/inner.yaml", "a\\b.yaml", "..", "x..yaml"}) {
    auto r = ResolveSeedConfigPath("embedded:" + name, files);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Text(), "invalid embedded seed filename \"" + name + "\"");
  }
  // A well-formed name passes the name check and fails at the read. Only the prefix is compared,
  // because the rest is the text of the underlying failure.
  auto missing = ResolveSeedConfigPath("embedded:none.yaml", files);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("read embedded seed file \"none.yaml\": "));
}

TEST(SeedConfigPathTest, EmbeddedFileGoesToATemporaryFile) {
  framework::http::FileSet files = SeedFiles();
  auto r = ResolveSeedConfigPath("embedded:sample-v0.1.yaml", files);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->path.filename().string().starts_with("seed-embedded-"));
  EXPECT_EQ(Slurp(r->path), "a: 1\n");
  r->cleanup();
  EXPECT_FALSE(fs::exists(r->path));
}

TEST(SeedConfigPathTest, AllEmbeddedTopLevelYamlGoToADirectory) {
  framework::http::FileSet files = SeedFiles();
  auto r = ResolveSeedConfigPath("", files);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->path.filename().string().starts_with("seed-"));
  std::vector<std::string> names;
  // The mask covers the read, write and execute bits of owner, group and others, so each file must
  // have mode 0600 exactly.
  for (const auto& e : fs::directory_iterator(r->path)) {
    names.push_back(e.path().filename().string());
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"sample-v0.1.yaml", "wf-step-templates.yml"}));
  r->cleanup();
  EXPECT_FALSE(fs::exists(r->path));

  framework::http::FileSet none;
  none.Add("README.md", "x");
  auto empty = ResolveSeedConfigPath("", none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "no YAML seed files found in embedded data/seed");

  // A value without the "embedded:" prefix comes back unchanged. The test never creates this file,
  // so resolving does not depend on its existence.
  auto plain = ResolveSeedConfigPath("/srv/seed.yaml", files);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->path, "/srv/seed.yaml");
}

class PasswordHashTest : public ::testing::Test {
 protected:
  // Each call builds a new app, but out_ keeps its text between calls. A test that reads the
  // output of one run has to reset it first.
  base::Status Run(std::vector<std::string> args, std::string input = {}) {
    in_.str(input);
    framework::AppOptions o;
    o.data_dir = dir_.path();
    o.default_commands = false;
    app_ = std::make_unique<framework::App>(o);
    SeedCommandOptions seed;
    seed.out = &out_;
    seed.in = &in_;
    AddSeedCommand(*app_, std::move(seed));
    return app_->Execute(args);
  }
  // Declared before app_, so the app is destroyed while its data directory object still exists.
  testing::TempDataDir dir_;
  std::unique_ptr<framework::App> app_;
  std::ostringstream out_;
  std::istringstream in_;
};

// The password arrives once as an argument and once through "-" from the input stream. The
// trailing newline of the second form must be dropped, or the hash would not match "correct
// horse".
TEST_F(PasswordHashTest, HashAndTokenKey) {
  for (auto [args, input] : {std::pair<std::vector<std::string>, std::string>{
                                 {"seed", "password-hash", "correct horse"}, ""},
                             {{"seed", "password-hash", "-"}, "correct horse\n"}}) {
    out_.str("");
    ASSERT_TRUE(Run(args, input)) << args.back();
    std::string line = out_.str();
    ASSERT_TRUE(line.ends_with("\n"));
    line.pop_back();
    // A bcrypt hash has no '|' in its alphabet, so the first bar separates the hash from the token
    // key.
    size_t bar = line.find('|');
    ASSERT_NE(bar, std::string::npos) << line;
    EXPECT_TRUE(framework::security::CheckPassword(line.substr(0, bar), "correct horse"));
    EXPECT_TRUE(line.substr(0, bar).starts_with("$2b$10$"));
    std::string key = line.substr(bar + 1);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(
        key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
  }
}

TEST_F(PasswordHashTest, ExactlyOneArgument) {
  EXPECT_FALSE(Run({"seed", "password-hash"}));
  EXPECT_FALSE(Run({"seed", "password-hash", "a", "b"}));
  EXPECT_TRUE(out_.str().empty());
  // Each byte gives one character: 32 bytes of 0xff become 32 times '_', the last of the 64
  // allowed characters. Plain base64 of 32 bytes would need 43.
  EXPECT_EQ(SeedTokenKey(std::string(32, '\xff')), std::string(32, '_'));
}

}  // namespace
}  // namespace tallowfen::app
