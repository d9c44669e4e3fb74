/*
 * Turns the loosely typed JSON arguments of a tool call into strings, lists and integers, or into
 * an error that names the offending key. The typed readers look their key up through Find and
 * differ in what absence means: the string reader fails, the list reader gives an empty list and
 * the integer reader gives 0. They keep no state and can be called in any order.
 */
#include "tools/input.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "log/log.h"
#include "tools/tool.h"

namespace tallowfen::tools {
namespace {

std::unexpected<base::Error> Invalid(std::string_view key, std::string message) {
  return base::Fail(ErrInvalidToolInput(key, message));
}

// The pointer refers into arguments, so it lasts only while they live unchanged. A key that holds
// JSON null still gives a non-null pointer.
const nlohmann::json* Find(const nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

// from_chars takes a minus sign but no plus, hence the strip. The whole text must be used up: 42
// parses, while 42abc, 3.5 and values beyond int64 give nullopt.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

base::Status ValidateToolInput(const nlohmann::json& arguments,
                               const std::vector<std::string>& required) {
  if (!arguments.is_object()) return Invalid("input", "input cannot be nil");
  for (const std::string& key : required) {
    // Tests presence only: a key that holds null passes here and is left to the typed reader.
    if (!arguments.contains(key))
      return Invalid(key, fmt::format("required field {} is missing", key));
  }
  return base::Ok();
}

base::Result<std::string> GetStringFromInput(const nlohmann::json& arguments,
                                             std::string_view key) {
  const nlohmann::json* v = Find(arguments, key);
  if (!v) return Invalid(key, fmt::format("field {} is required", key));
  if (!v->is_string()) return Invalid(key, fmt::format("field {} must be a string", key));
  std::string s = v->get<std::string>();
  if (s.empty()) return Invalid(key, fmt::format("field {} cannot be empty", key));
  return s;
}

base::Result<std::vector<std::string>> GetStringSliceFromInput(const nlohmann::json& arguments,
                                                               std::string_view key) {
  const nlohmann::json* v = Find(arguments, key);
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_array()) {
    for (size_t i = 0; i < v->size(); ++i) {
      const nlohmann::json& e = (*v)[i];
      if (!e.is_string()) return Invalid(key, fmt::format("field {}[{}] must be a string", key, i));
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // A lone non-empty string counts as a list of one. An empty string or null falls through to the
  // error, unlike an absent key.
  if (v->is_string() && !v->get_ref<const std::string&>().empty()) {
    out.push_back(v->get<std::string>());
    return out;
  }
  return Invalid(key, fmt::format("field {} must be a string array", key));
}

base::Result<int64_t> GetIntFromInput(const nlohmann::json& arguments, std::string_view key) {
  const nlohmann::json* v = Find(arguments, key);
  // Callers cannot tell a missing limit or count from an explicit 0.
  if (!v || v->is_null()) return int64_t{0};
  auto not_number = [&] { return Invalid(key, fmt::format("field {} must be a number", key)); };
  switch (v->type()) {
    case nlohmann::json::value_t::number_integer:
      return v->get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return not_number();
      return static_cast<int64_t>(u);
    }
    case nlohmann::json::value_t::number_float: {
      // Drops the fraction toward zero, so 3.9 gives 3 and -3.9 gives -3.
      double d = std::trunc(v->get<double>());
      // 2^63 is exactly representable; values at or above it do not fit.
      if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
        return not_number();
      return static_cast<int64_t>(d);
    }
    case nlohmann::json::value_t::string: {
      // Spaces are trimmed before quote marks, so '42' sent with its quotes reads as 42, but a
      // space inside the quotes stays and fails the parse.
      std::string_view text = base::TrimSpace(v->get_ref<const std::string&>());
      while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
      while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
      if (auto n = ParseDecimal(text)) return *n;
      return not_number();
    }
    default:
      log::Trace()
          .Str("key", key)
          .Str("value", v->dump())
          .Str("type", v->type_name())
          .Msg("GetIntFromInput: unexpected type (will reject)");
      return not_number();
  }
}

std::vector<std::string> TrimToolIDs(const std::vector<std::string>& ids) {
  if (ids.empty()) return ids;
  std::vector<std::string> out;
  out.reserve(ids.size());
  // Blank ids stay as empty strings, so the result keeps the input's length and order.
  for (const std::string& id : ids) out.emplace_back(base::TrimSpace(id));
  return out;
}

}  // namespace tallowfen::tools
