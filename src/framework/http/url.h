// Percent-encoding, query strings and request paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tallowfen::framework::http {

// Ordered name/value pairs of a query string or URL-encoded form.
using QueryValues = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes (and "+" as a space when `plus_as_space`); nullopt for a broken escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space = false);
// PercentDecode into `out` (replacing what it held, its storage reused); false for a broken
// escape (`out` then holds a part of the text).
bool PercentDecodeInto(std::string_view text, std::string& out, bool plus_as_space = false);
// Escapes everything but unreserved characters (RFC 3986).
std::string PercentEncode(std::string_view text);
// Like PercentEncode, but keeps "/" (for whole paths).
std::string PercentEncodePath(std::string_view path);

// Parses "a=1&b=x+y"; a broken escape fails the whole text.
base::Result<QueryValues> ParseQuery(std::string_view raw);
// "a=1&b=x%20y" with names and values escaped.
std::string EncodeQuery(const QueryValues& values);

// The first value of `name`, or nullopt.
std::optional<std::string> FindValue(const QueryValues& values, std::string_view name);

}  // namespace tallowfen::framework::http
