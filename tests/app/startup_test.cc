// Argument scanning, start-up hints and the exit report.
#include "app/startup.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "importer/provider.h"

namespace tallowfen::app {
namespace {

TEST(SubcommandScanTest, FindsTheFirstPositionalArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string sub;
    int index;
  };
  const Case cases[] = {
      {{"tf"}, "", -1},
      {{"tf", "serve", "--http", "x"}, "serve", 1},
      // A flag's value is skipped.
      {{"tf", "--config", "c.yaml", "serve"}, "serve", 3},
      {{"tf", "--config=c.yaml", "migrate", "up"}, "migrate", 2},
      // A switch followed by a word swallows it: no sub-command.
      {{"tf", "--dev", "serve"}, "", -1},
      {{"tf", "--dev", "--config", "c", "seed"}, "seed", 4},
      {{"tf", "--", "seed"}, "seed", 2},
      {{"tf", "--"}, "", -1},
      {{"tf", ""}, "", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstPositionalSubcommand(c.args), c.sub) << ::testing::PrintToString(c.args);
    EXPECT_EQ(SubcommandArgIndex(c.args), c.index) << ::testing::PrintToString(c.args);
  }
}

TEST(StartupHintsTest, GroupsMatchInTableOrder) {
  EXPECT_TRUE(StartupHints(std::nullopt).empty());
  EXPECT_TRUE(StartupHints(base::Error("config file not found: config.yaml")).empty());

  struct Case {
    std::string text;
    size_t lines;
    std::string first;
  };
  const Case cases[] = {
      {"docling importer unreachable: http://x", 4, "Start Docling-serve"},
      {"VQ_VECTOR_DIMENSIONS must be a positive integer, got 0", 3, "Set vector.dimensions"},
      {"dial tcp 127.0.0.1:11434: connection refused", 1, "Start Ollama"},
      {"failed to load the settings: encryption key mismatch", 2,
       "Make sure server.encryption_key"},
      // The width-mismatch text also names vec0, so the extension line follows its six lines.
      {"vec0 table width 768", 7, "The sqlite-vec table"},
      {"sqlite-vec could not be loaded", 1, "Rebuild with native SQLite"},
      // Two groups: the width lines, then the Ollama line.
      {"embedding model dimension validation: ollama probe failed", 4, "Set vector.dimensions"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> hints = StartupHints(base::Error(c.text));
    ASSERT_EQ(hints.size(), c.lines) << c.text;
    EXPECT_TRUE(hints[0].starts_with(c.first)) << c.text << ": " << hints[0];
  }
  EXPECT_TRUE(StartupHints(base::Error("embedding model dimension: ollama"))
                  .back()
                  .starts_with("Start Ollama"));
}

TEST(StartupHintsTest, UnreachableImporterFoundThroughTheChain) {
  // The payload matches even when the wrapping text does not say so.
  base::Error cause = importer::NewUnreachableError("docling", "http://a", base::Error("refused"));
  base::Error wrapped(std::string("step failed"), cause);
  ASSERT_EQ(wrapped.Text(), "step failed");
  EXPECT_EQ(StartupHints(wrapped).size(), 4u);
}

TEST(StartupHintsTest, NamedFilesExistInTheRepository) {
  const char* source_dir = std::getenv("TALLOWFEN_SOURCE_DIR");
  if (!source_dir) GTEST_SKIP() << "run through ctest";
  std::vector<std::string> hints;
  for (const char* text : {"docling importer unreachable: http://x", "VQ_VECTOR_DIMENSIONS",
                           "ollama", "encryption", "vec0 table", "sqlite-vec"}) {
    for (std::string& h : StartupHints(base::Error(text))) hints.push_back(std::move(h));
  }
  // Every word that names a document of this repository (".md", ".yaml") names one that exists.
  for (const std::string& hint : hints) {
    std::istringstream words(hint);
    std::string word;
    while (words >> word) {
      while (!word.empty() && std::string_view(",.;:()\"").find(word.back()) != std::string::npos)
        word.pop_back();
      if (!word.ends_with(".md") && !word.ends_with(".yaml")) continue;
      if (word == "config.yaml") continue;  // the operator's own file
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(source_dir) / word))
          << word << " in: " << hint;
    }
  }
}

TEST(ExitReportTest, LabelErrorAndArrowedHints) {
  EXPECT_EQ(FormatExitReport("start failed", base::Error("serve failed: boom"), {"a", "b"}),
            "start failed: serve failed: boom\n  → a\n  → b\n");
  EXPECT_EQ(WrapServeError("filesystem", base::Error("x"))->Text(), "filesystem: x");
  EXPECT_FALSE(WrapServeError("filesystem", std::nullopt));
}

}  // namespace
}  // namespace tallowfen::app
