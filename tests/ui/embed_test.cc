// The embedding mechanism: what a generated file set holds, and how the generator follows
// changes of its folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "framework/http/static.h"
#include "testing/temp_dir.h"

namespace tallowfen::ui_test {
// Declared by hand, so the namespace and signature here must match the definition that the test is
// linked with.
std::shared_ptr<const framework::http::FileSet> FixtureFiles();
}  // namespace tallowfen::ui_test

namespace tallowfen::ui {
namespace {

namespace fs = std::filesystem;

TEST(EmbedTest, HoldsEveryFileByteForByteUnderItsRelativeName) {
  auto files = ui_test::FixtureFiles();
  ASSERT_NE(files, nullptr);
  // Compares pointers, not contents: both calls must return the same set.
  EXPECT_EQ(files, ui_test::FixtureFiles()) << "built once";
  // Names starting with "." (files or folders) are left out.
  EXPECT_EQ(files->Names(),
            (std::vector<std::string>{"bytes.bin", "empty.txt", "nested/deep/page.html",
                                      "plain.txt", "with space.txt"}));
  const auto* bytes = files->Find("bytes.bin");
  ASSERT_NE(bytes, nullptr);
  // The length is given because the literal holds a zero byte, at which a plain conversion would
  // stop after "a".
  EXPECT_EQ(*bytes->bytes, std::string("a\0b\xff\x01z", 6));
  EXPECT_EQ(*files->Find("plain.txt")->bytes, "hello\n");
  EXPECT_EQ(*files->Find("empty.txt")->bytes, "");
  EXPECT_EQ(*files->Find("with space.txt")->bytes, "spaced");
  EXPECT_TRUE(files->IsDir("nested/deep"));
  EXPECT_NE(files->Find("plain.txt")->mod_time, base::Time{});
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as "".
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class GeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Climbs from the running binary to its folder and two levels further:
    // <root>/tests/ui/<binary> leads to <root>/tools/embed. It needs Linux's /proc and this build
    // layout.
    generator_ = fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() /
                 "tools" / "embed" / "tallowfen_embed_gen";
    // A fatal failure in SetUp keeps the test body from running without a generator.
    ASSERT_TRUE(fs::exists(generator_)) << generator_;
    dir_ = tmp_.path();
    // The input has its own subfolder, so out.cc beside it never becomes input of the next run.
    fs::create_directories(dir_ / "in");
  }

  void Write(const std::string& name, const std::string& content) {
    fs::create_directories((dir_ / "in" / name).parent_path());
    // The temporary stream is closed at the end of the statement, so the content is written out
    // before the generator starts.
    std::ofstream(dir_ / "in" / name, std::ios::binary) << content;
  }

  // Runs the generator over the input folder; the generated source, or "" on failure.
  std::string Generate() {
    // The single quotes keep a path with blanks together as one shell word.
    std::string cmd = "'" + generator_.string() + "' --out '" + (dir_ / "out.cc").string() +
                      "' --dir '" + (dir_ / "in").string() +
                      "' --namespace demo::files --function Files";
    if (std::system(cmd.c_str()) != 0) return {};
    return ReadFile(dir_ / "out.cc");
  }

  fs::path generator_;
  tallowfen::testing::TempDir tmp_{"tf_embed_gen"};
  fs::path dir_;
};

TEST_F(GeneratorTest, OutputFollowsChangedAndAddedFiles) {
  Write("a.txt", "first");
  std::string before = Generate();
  ASSERT_NE(before.find("\"a.txt\""), std::string::npos) << before;
  EXPECT_NE(before.find("namespace demo::files"), std::string::npos);
  EXPECT_NE(before.find("Files()"), std::string::npos);
  EXPECT_EQ(Generate(), before) << "same input, same output";

  // A change of content alone changes the source text, so no compiler cache serves stale bytes.
  auto mtime = fs::last_write_time(dir_ / "in" / "a.txt");
  // "first" and "other" are both five bytes long and the old time is put back below, so neither
  // size nor time betrays the change; only the content can.
  Write("a.txt", "other");
  fs::last_write_time(dir_ / "in" / "a.txt", mtime);
  std::string changed = Generate();
  EXPECT_NE(changed, before);

  Write("sub/b.txt", "new");
  Write(".swp", "editor state");
  std::string added = Generate();
  EXPECT_NE(added.find("\"sub/b.txt\""), std::string::npos);
  EXPECT_EQ(added.find(".swp"), std::string::npos);
}

TEST_F(GeneratorTest, MissingFolderGivesAnEmptySetAndMissingArgumentsFail) {
  std::string cmd = "'" + generator_.string() + "' --out '" + (dir_ / "out.cc").string() +
                    "' --dir '" + (dir_ / "absent").string() + "' --namespace n --function F";
  // The folder is never created, yet the run succeeds and still defines the function, so code that
  // calls it can link.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_NE(ReadFile(dir_ / "out.cc").find("F()"), std::string::npos);

  // Leaves out the folder, namespace and function arguments. The expected complaint on stderr is
  // discarded to keep the test log readable.
  std::string bad =
      "'" + generator_.string() + "' --out '" + (dir_ / "x.cc").string() + "' 2>/dev/null";
  EXPECT_NE(std::system(bad.c_str()), 0);
}

}  // namespace
}  // namespace tallowfen::ui
