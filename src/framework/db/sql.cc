/*
 * Prepares SQL text and its parameters for SQLite. InList writes its list in the {:name} form, so
 * its result has to be spliced into the statement before ConvertPlaceholders runs, and the same
 * Params map must then be bound. EscapeLike and QuoteIdent only transform text and bind nothing.
 */
#include "framework/db/sql.h"

#include <fmt/format.h>

namespace tallowfen::framework::db {

namespace {
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
}  // namespace

base::Result<std::string> ConvertPlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // Quoted text or identifier; a doubled quote stays inside.
      size_t j = i + 1;
      while (j < n) {
        if (sql[j] == c) {
          // Both quotes of a pair are skipped together, so in 'it''s {:x}' the scan ends at the
          // last quote and {:x} is copied unchanged.
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // An unterminated quote leaves j at n; the clamp then copies the rest of the text as it is.
      j = std::min(j + 1, n);
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '[') {
      size_t j = sql.find(']', i);
      j = j == std::string_view::npos ? n : j + 1;
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      size_t j = sql.find('\n', i);
      j = j == std::string_view::npos ? n : j;
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      size_t j = sql.find("*/", i + 2);
      j = j == std::string_view::npos ? n : j + 2;
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '{' && i + 1 < n && sql[i + 1] == ':') {
      size_t j = i + 2;
      while (j < n && IsNameChar(sql[j])) ++j;
      // Refuses "{:}", "{:a b}" and a name cut off by the end of the text. i still points at the
      // brace, which is the offset reported.
      if (j == i + 2 || j >= n || sql[j] != '}') {
        return base::Failf("malformed placeholder at offset {} in SQL", i);
      }
      out.push_back(':');
      out.append(sql.substr(i + 2, j - i - 2));
      i = j + 1;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

std::string InList(std::string_view prefix, const std::vector<Value>& values, Params& params) {
  if (values.empty()) return "NULL";
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    std::string name = fmt::format("{}{}", prefix, i);
    if (i) out += ", ";
    out += "{:" + name + "}";
    // Assignment replaces an existing parameter of the same name, so lists in one statement need
    // prefixes whose numbered names cannot meet: "a" with index 10 and "a1" with index 0 both give
    // "a10".
    params[name] = values[i];
  }
  return out;
}

std::string InList(std::string_view prefix, const std::vector<std::string>& values,
                   Params& params) {
  std::vector<Value> v(values.begin(), values.end());
  return InList(prefix, v, params);
}

std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace tallowfen::framework::db
