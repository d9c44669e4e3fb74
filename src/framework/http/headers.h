// Header fields with case-insensitive names, and the HTTP date format.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace tallowfen::framework::http {

// True when the two texts are equal ignoring ASCII case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// An ordered list of header fields. Lookups ignore the case of names; values keep their order.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields);

  // The first value of `name`, or the empty text.
  std::string Get(std::string_view name) const { return std::string(Find(name)); }
  // The same, read where the list holds it (valid until the list changes).
  std::string_view Find(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field named `name` with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  // Add of text that holds no line break or NUL already (a field the request parser accepted,
  // whose values hold no control character but tabs), without looking for them.
  void AddVerbatim(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Room for `n` fields in all, so that adding them allocates the list once.
  void Reserve(size_t n) { fields_.reserve(n); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate), whole seconds.
std::string FormatHttpDate(base::Time t);
// Parses IMF-fixdate; nullopt for anything else.
std::optional<base::Time> ParseHttpDate(std::string_view text);

}  // namespace tallowfen::framework::http
