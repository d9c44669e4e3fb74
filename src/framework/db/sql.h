// Helpers for SQL text: named placeholders, generated IN lists and LIKE escaping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "framework/db/value.h"

namespace tallowfen::framework::db {

// Rewrites every {:name} placeholder (outside string literals, quoted identifiers and comments)
// to the SQLite named parameter :name. Names are letters, digits and '_'; a "{:" that is not a
// well-formed placeholder is an error.
base::Result<std::string> ConvertPlaceholders(std::string_view sql);

// Adds one parameter per value ("<prefix>0", "<prefix>1", ...) to `params` and returns the
// placeholder list "{:<prefix>0}, {:<prefix>1}" for an IN (...) clause. An empty list gives
// "NULL", so that `x IN (NULL)` matches nothing.
std::string InList(std::string_view prefix, const std::vector<Value>& values, Params& params);
std::string InList(std::string_view prefix, const std::vector<std::string>& values, Params& params);

// Escapes '\', '%' and '_' with a backslash, for a LIKE pattern used with ESCAPE '\'.
std::string EscapeLike(std::string_view text);

// Quotes an identifier for SQL text: "name" with embedded quotes doubled.
std::string QuoteIdent(std::string_view name);

}  // namespace tallowfen::framework::db
