// The golden corpus of definitions: every corpus/<group>/<case>.yaml is loaded through the
// schema loader and its findings are compared with <case>.expected, one "path: message" per line
// (an empty file for a valid definition). A first line "# any order" compares the findings as a
// set, for the structural findings, which come in no fixed order.
//
// WORKFLOW_CORPUS_UPDATE=1 rewrites the .expected files from what the loader reports (review the
// difference before committing it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "workflow/schema_loader.h"

namespace tallowfen::workflow {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::vector<fs::path> Cases() {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(WORKFLOW_CORPUS_DIR)) {
    if (e.path().extension() == ".yaml") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CorpusTest, FindingsMatchTheGoldenFiles) {
  auto loader = NewSchemaLoader();
  ASSERT_TRUE(loader);
  bool update = std::getenv("WORKFLOW_CORPUS_UPDATE") != nullptr;
  std::vector<fs::path> cases = Cases();
  ASSERT_FALSE(cases.empty());
  for (const fs::path& yaml : cases) {
    SCOPED_TRACE(fs::relative(yaml, WORKFLOW_CORPUS_DIR).string());
    auto loaded = loader->LoadWorkflow(Read(yaml));
    std::vector<std::string> got;
    if (!loaded) {
      for (const ValidationError& e : loaded.error().errors) got.push_back(e.Text());
    }
    fs::path expected_path = yaml;
    expected_path.replace_extension(".expected");
    std::vector<std::string> want = Lines(Read(expected_path));
    bool any_order = !want.empty() && want.front() == "# any order";
    if (update) {
      std::ofstream out(expected_path, std::ios::binary | std::ios::trunc);
      if (any_order) out << "# any order\n";
      for (const std::string& line : got) out << line << "\n";
      continue;
    }
    if (any_order) {
      want.erase(want.begin());
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
    }
    EXPECT_EQ(got, want);
    // A usable definition comes back exactly when there is no finding.
    EXPECT_EQ(static_cast<bool>(loaded), want.empty());
  }
}

}  // namespace
}  // namespace tallowfen::workflow
