// A value bound to, or read from, an SQL statement.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace tallowfen::framework::db {

// NULL, INTEGER, REAL, TEXT. Booleans bind as 0/1 integers; blobs are not used by the store.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;

// Named parameters: the key is the name without the colon ("workspace" for {:workspace}).
using Params = std::map<std::string, Value, std::less<>>;

}  // namespace tallowfen::framework::db
