// A value bound to, or read from, an SQL statement.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tallowfen::framework::db {

// Bytes bound as, and read back from, a BLOB (any bytes, an empty blob included).
struct Blob {
  std::string bytes;

  Blob() = default;
  explicit Blob(std::string b) : bytes(std::move(b)) {}
  Blob(const void* data, size_t size) : bytes(static_cast<const char*>(data), size) {}
  friend bool operator==(const Blob&, const Blob&) = default;
};

// NULL, INTEGER, REAL, TEXT, BLOB. Booleans bind as 0/1 integers. Read as text (Row::Text), a
// blob gives its bytes.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

// Named parameters: the key is the name without the colon ("workspace" for {:workspace}).
using Params = std::map<std::string, Value, std::less<>>;

// A value bound by position (Database::ExecOrdered): NULL, INTEGER, REAL or TEXT, the text
// bound without a copy.
using ValueView = std::variant<std::nullptr_t, int64_t, double, std::string_view>;

}  // namespace tallowfen::framework::db
