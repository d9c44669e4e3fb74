// Dumps of a database's schema and collections, compared with the committed golden files.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/store/store.h"

namespace tallowfen::migrations::testing {

namespace store = framework::store;

inline const std::filesystem::path kGolden = TALLOWFEN_MIGRATIONS_GOLDEN_DIR;

inline std::string SchemaDump(store::Store& s) {
  // Indexes that SQLite makes by itself have no SQL text and are skipped. The order is for stable
  // comparison, not replay: type DESC puts a table's triggers before the table.
  auto rows = s.Query(
      "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
      "ORDER BY tbl_name, type DESC, name");
  EXPECT_TRUE(rows) << rows.error().Text();
  std::string out;
  if (!rows) return out;
  for (const auto& r : *rows) out += r.Text(size_t{0}) + ";\n";
  return out;
}

inline std::string CollectionsDump(store::Store& s) {
  auto all = s.Collections();
  // Sorted by name, so the dump does not depend on the order in which the store returns
  // collections.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
  // The ordered variant keeps the keys as ToJson() wrote them; plain json would sort them.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& c : all) out.push_back(nlohmann::ordered_json::parse(c->ToJson()));
  return out.dump(2) + "\n";
}

// A file that cannot be opened reads as an empty string.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// TALLOWFEN_UPDATE_GOLDEN=1 rewrites the golden file instead of comparing.
inline void ExpectGolden(const std::string& file, const std::string& actual) {
  auto path = kGolden / file;
  // Only the first character counts, so "0" or an empty value still compares.
  if (const char* update = std::getenv("TALLOWFEN_UPDATE_GOLDEN"); update && *update == '1') {
    std::filesystem::create_directories(kGolden);
    std::ofstream(path) << actual;
    return;
  }
  // Checked first, because ReadFile() would turn a missing file into a misleading difference.
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(ReadFile(path), actual) << "golden file " << file << " differs";
}

}  // namespace tallowfen::migrations::testing
