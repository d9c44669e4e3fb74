/*
 * Turns text into nlohmann::json values and back, and reads typed fields out of objects, reporting
 * parse failures as a Result. Parsing takes three steps: a bracket scan refuses deep nesting,
 * invalid UTF-8 is replaced in a copy, and then the library parses, with its exceptions caught and
 * turned into error text. The typed field readers go through FindField, so a missing key and a
 * value that is not an object look the same to callers.
 */
#include "base/json.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace tallowfen::base {

namespace {

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string ExceptionText(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Nesting deeper than this is refused: writing or walking such a value recursively could
// exhaust a thread's stack.
constexpr int kMaxDepth = 10000;

}  // namespace

bool JsonNestsDeeperThan(std::string_view text, int max_depth) {
  // Counts brackets without matching their kinds, leaving "[}" for the parser to reject. With
  // max_depth 2, "[[1]]" reaches depth 2 and passes, while "[[[" reaches 3 and is refused.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped byte, so an escaped quote does not end the string and brackets after
        // it stay uncounted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

Result<nlohmann::json> ParseJson(std::string_view text) { return ParseJson(text, kMaxDepth); }

Result<nlohmann::json> ParseJson(std::string_view text, int max_depth) {
  if (JsonNestsDeeperThan(text, max_depth))
    return Failf("exceeded max depth of {} nested values", max_depth);
  try {
    // The parser rejects invalid UTF-8, so such text is parsed from a repaired copy; valid text is
    // parsed in place.
    if (!ValidUtf8(text)) {
      std::string clean = SanitizeUtf8(text);
      return nlohmann::json::parse(clean);
    }
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return Fail(ExceptionText(e));
  }
}

std::string DumpJson(const nlohmann::json& value) {
  // An indent of -1 selects the compact form. The replace handler is needed because the library's
  // default throws on invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string DumpJsonIndented(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string DumpJson(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

const nlohmann::json* FindField(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  // Points into `object`, so it must not be used after that value is destroyed or the field is
  // erased.
  return &*it;
}

std::optional<std::string> StringField(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = FindField(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get_ref<const std::string&>();
}

std::optional<int64_t> IntField(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = FindField(object, key);
  if (v == nullptr) return std::nullopt;
  // Must come before the is_number_integer test, which is true for unsigned values too: 2^63 would
  // then wrap to a negative number instead of giving nothing.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    // Only whole values pass: 3.0 gives 3, 3.5 gives nothing. The range is tested before the cast
    // because casting a double outside the int64 range is undefined.
    double d = v->get<double>();
    // -2^63 is representable; 2^63 is not.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> NumberField(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = FindField(object, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // Integers beyond 2^53 may be rounded to the nearest double here.
  return v->get<double>();
}

std::optional<bool> BoolField(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = FindField(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::string StringFieldOr(const nlohmann::json& object, std::string_view key,
                          std::string_view fallback) {
  std::optional<std::string> s = StringField(object, key);
  return s ? *std::move(s) : std::string(fallback);
}

void AppendJsonEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
  }
}

}  // namespace tallowfen::base
