// JSON helpers over nlohmann::json that never throw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tallowfen::base {

// Decodes one JSON value; white space may surround it, nothing else may follow it. Invalid
// UTF-8 inside strings is read as U+FFFD. Values nested more than 10000 deep are refused. Errors
// read like
// "parse error at line 1, column 2: syntax error while parsing value - invalid literal; ...".
Result<nlohmann::json> ParseJson(std::string_view text);
// The same with a nesting limit of its own: values nested more than `max_depth` deep are refused
// with the error "exceeded max depth of <max_depth> nested values", before anything is built.
Result<nlohmann::json> ParseJson(std::string_view text, int max_depth);
// True when arrays and objects in `text` nest more than `max_depth` deep (brackets inside strings
// do not count). A linear scan that builds nothing: run it before parsing text from outside.
bool JsonNestsDeeperThan(std::string_view text, int max_depth);

// Compact JSON text; invalid UTF-8 in strings is written as U+FFFD.
std::string DumpJson(const nlohmann::json& value);
// Indented JSON text (indent spaces per level); invalid UTF-8 is written as U+FFFD.
std::string DumpJsonIndented(const nlohmann::json& value, int indent = 2);
std::string DumpJson(const nlohmann::ordered_json& value);

// Appends the JSON escape of an ASCII byte that JSON text may not hold as it is (a quote, a
// backslash or a control character), as the JSON library writes it: "\n" and friends, else
// "\u00xx" in lower case.
void AppendJsonEscape(std::string& out, unsigned char c);
// True for the bytes AppendJsonEscape is for.
inline bool NeedsJsonEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Field readers. Each gives nothing when `object` is not an object, lacks the key, or holds a
// value of another type under it.
const nlohmann::json* FindField(const nlohmann::json& object, std::string_view key);
std::optional<std::string> StringField(const nlohmann::json& object, std::string_view key);
// An integer, or a floating-point number with an integral value inside the int64 range.
std::optional<int64_t> IntField(const nlohmann::json& object, std::string_view key);
// Any number.
std::optional<double> NumberField(const nlohmann::json& object, std::string_view key);
std::optional<bool> BoolField(const nlohmann::json& object, std::string_view key);
// The text under the key, or `fallback` when there is no text there.
std::string StringFieldOr(const nlohmann::json& object, std::string_view key,
                          std::string_view fallback);

}  // namespace tallowfen::base
