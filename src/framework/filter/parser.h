// Parsing of filter texts, with a bounded cache of parsed trees. Private to the filter package.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "framework/filter/ast.h"

namespace tallowfen::framework::filter {

// Limits that keep hostile filters cheap to refuse and the generated SQL within SQLite's own
// limits on expression depth.
inline constexpr size_t kMaxFilterBytes = 16 * 1024;
inline constexpr int kMaxNesting = 32;            // parentheses
inline constexpr int kMaxComparisons = 200;       // per filter
inline constexpr size_t kMaxPathSegments = 6;     // fields in one relation path
inline constexpr size_t kMaxCollectionJoins = 8;  // distinct @collection names per filter

// An error of the filter language: "invalid filter: <detail>", wrapping ErrInvalidFilter().
base::Error InvalidFilter(std::string detail);

// A parsed filter. A null tree stands for the empty filter, which always holds.
using ParsedFilter = std::shared_ptr<const Expr>;

// Parses without the cache.
base::Result<ParsedFilter> Parse(std::string_view text);

// A thread-safe least-recently-used cache of parsed filters, keyed by their exact text. Only
// successful parses are kept.
class ParseCache {
 public:
  explicit ParseCache(size_t capacity) : capacity_(capacity) {}
  ParseCache(const ParseCache&) = delete;
  ParseCache& operator=(const ParseCache&) = delete;

  base::Result<ParsedFilter> Get(std::string_view text);
  size_t Size() const;

 private:
  using Entry = std::pair<std::string, ParsedFilter>;
  size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

// The process-wide cache used by Check, Compile and CompileSort.
ParseCache& SharedParseCache();

}  // namespace tallowfen::framework::filter
