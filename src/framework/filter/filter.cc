/*
 * Turns filter and sort texts into SQL fragments for one collection's table. Filters come from the
 * shared parse cache as trees, while sort lists are split by hand here; both then go through a
 * Compiler built for that one call, which resolves names and collects bound values. The SQL is
 * produced first and the collected parameters are taken after it. Problems with a sort list are
 * worded as "invalid sort".
 */
#include "framework/filter/filter.h"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "framework/filter/compiler.h"
#include "framework/filter/parser.h"

namespace tallowfen::framework::filter {

namespace {

inline constexpr size_t kMaxSortKeys = 16;

base::Error InvalidSort(std::string detail) {
  return base::Error("invalid sort: " + detail, ErrInvalidFilter());
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Runs the same compile step as Compile but with null request and placeholders, then discards the
// SQL, so a rule can be checked before there is a request.
base::Status Check(std::string_view text, const Schema& schema, std::string_view collection,
                   const CompileOptions& options) {
  auto parsed = SharedParseCache().Get(text);
  if (!parsed) return std::unexpected(parsed.error());
  Compiler compiler(schema, collection, nullptr, nullptr, options);
  auto sql = compiler.Filter(parsed->get());
  if (!sql) return std::unexpected(sql.error());
  return base::Ok();
}

base::Result<SqlExpr> Compile(std::string_view text, const Schema& schema,
                              std::string_view collection, const RequestData& request,
                              const db::Params& placeholders, const CompileOptions& options) {
  auto parsed = SharedParseCache().Get(text);
  if (!parsed) return std::unexpected(parsed.error());
  Compiler compiler(schema, collection, &request, &placeholders, options);
  // The compiler gets a raw pointer; `parsed` keeps shared ownership until the return, so the tree
  // stays alive even if another thread evicts it from the cache.
  auto sql = compiler.Filter(parsed->get());
  if (!sql) return std::unexpected(sql.error());
  return SqlExpr{std::move(*sql), compiler.TakeParams()};
}

// Keeps the text and drops the bound values, so a sort whose join guard adds parameters needs
// CompileOrder.
base::Result<std::string> CompileSort(std::string_view sort, const Schema& schema,
                                      std::string_view collection, const CompileOptions& options) {
  auto order = CompileOrder(sort, schema, collection, options);
  if (!order) return std::unexpected(order.error());
  return std::move(order->sql);
}

base::Result<SqlExpr> CompileOrder(std::string_view sort, const Schema& schema,
                                   std::string_view collection, const CompileOptions& options) {
  if (sort.size() > kMaxFilterBytes) {
    return std::unexpected(InvalidSort(fmt::format("longer than {} bytes", kMaxFilterBytes)));
  }
  Compiler compiler(schema, collection, nullptr, nullptr, options);
  // Runs ahead of the loop, so its errors are reported for a blank sort too.
  if (auto ok = compiler.Validate(); !ok) return std::unexpected(ok.error());
  std::vector<std::string> keys;
  if (!Trim(sort).empty()) {
    size_t start = 0;
    while (true) {
      size_t comma = sort.find(',', start);
      std::string_view item = Trim(sort.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      // Tested before the new key is added: 16 keys pass and a 17th fails. The tie-break below is
      // not counted.
      if (keys.size() == kMaxSortKeys) {
        return std::unexpected(InvalidSort(fmt::format("more than {} keys", kMaxSortKeys)));
      }
      // Catches "a,,b" and also a trailing comma, since one more item is read after each comma.
      if (item.empty()) return std::unexpected(InvalidSort("empty sort key"));
      const char* direction = "ASC";
      if (item.front() == '-' || item.front() == '+') {
        if (item.front() == '-') direction = "DESC";
        item.remove_prefix(1);
      }
      if (item == "@random") {
        keys.push_back("RANDOM()");
      } else {
        std::vector<std::string> path;
        size_t s = 0;
        while (true) {
          size_t dot = item.find('.', s);
          std::string_view seg =
              item.substr(s, dot == std::string_view::npos ? std::string_view::npos : dot - s);
          // A lone "-" leaves an empty segment and "- name" leaves a leading space, so both are
          // malformed.
          bool ok = !seg.empty();
          for (char c : seg) {
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_')) {
              ok = false;
            }
          }
          if (!ok) {
            return std::unexpected(InvalidSort(fmt::format(
                "malformed sort key \"{}\"", item.substr(0, std::min<size_t>(item.size(), 40)))));
          }
          path.emplace_back(seg);
          if (dot == std::string_view::npos) break;
          s = dot + 1;
        }
        auto key = compiler.SortKey(path);
        if (!key) {
          std::string_view text = key.error().Text();
          if (text.starts_with("invalid filter: ")) text.remove_prefix(16);
          return std::unexpected(InvalidSort(std::string(text)));
        }
        keys.push_back(fmt::format("{} {}", *key, direction));
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  // The unique last key gives rows with equal sort values a fixed order. A blank sort yields this
  // key alone, "t.rowid ASC" with the default alias.
  keys.push_back(schema.IsView(collection) ? options.alias + ".\"id\" ASC"
                                           : options.alias + ".rowid ASC");
  return SqlExpr{fmt::format("{}", fmt::join(keys, ", ")), compiler.TakeParams()};
}

}  // namespace tallowfen::framework::filter
