/*
 * Compiles a JSON schema, limited to a fixed set of keywords, into a tree of nodes and checks
 * values against that tree. Compilation recurses through "properties" and "items" and stops at the
 * first problem, so a finished tree holds only checked keywords and ready patterns. Validation
 * walks the value and the tree together and, unlike compilation, carries on after a failure,
 * collecting a finding for each keyword that fails. A nested failure is reported where it occurs
 * and again by each enclosing "items" or "properties". The findings are sorted by path at the end.
 */
#include "workflow/json_schema.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "workflow/definition.h"

namespace tallowfen::workflow::jsonschema {

// One compiled schema level. Absent optionals and null pointers mean that the keyword was not
// given and is not checked. Children are shared and const, so copies of a Schema can point to the
// same tree.
struct Schema::Node {
  std::vector<std::string> types;  // empty: any
  std::vector<std::string> required;
  std::vector<std::pair<std::string, std::shared_ptr<const Node>>> properties;
  std::shared_ptr<const Node> items;
  // Optional because an empty list differs from no list: with "enum": [] no value is accepted,
  // while without the keyword every value passes this check.
  std::optional<std::vector<nlohmann::json>> enum_values;
  std::optional<size_t> min_length, max_length, min_items, max_items;
  std::optional<double> minimum, maximum;
  bool unique_items = false;
  std::string pattern;
  std::shared_ptr<const RE2> pattern_re;
};

namespace {

using Node = Schema::Node;
using json = nlohmann::json;

constexpr size_t kMaxShownValue = 80;

// Keeps messages short: JSON text of up to 80 bytes is shown whole, and longer text is cut to a
// prefix followed by "...".
std::string Shown(const json& value) {
  std::string text = base::DumpJson(value);
  if (text.size() <= kMaxShownValue) return text;
  return std::string(base::ValidPrefix(text, kMaxShownValue)) + "...";
}

std::string Number(double d) { return FormatNumber(d); }

// Reads a length or item limit. A float is refused even when it is whole, so 3.0 is an error here
// although HasType accepts it as an integer.
base::Result<size_t> Count(const json& v, std::string_view keyword) {
  if (!v.is_number_integer() && !v.is_number_unsigned()) {
    return base::Fail(fmt::format("{} must be a non-negative integer", keyword));
  }
  // The sign is tested before the conversion to size_t, which would turn -1 into a huge limit.
  if (v.is_number_integer() && v.get<int64_t>() < 0) {
    return base::Fail(fmt::format("{} must be a non-negative integer", keyword));
  }
  return v.get<size_t>();
}

// Builds the node for one schema level, calling itself for each property and for "items". Each
// level wraps a child's error with its own name, so the message leads from the outside in to the
// faulty keyword. Keys are visited in the sorted order of nlohmann::json, which decides which of
// several problems is reported.
base::Result<std::shared_ptr<const Node>> CompileNode(const json& s) {
  if (!s.is_object()) return base::Fail("a schema must be an object");
  auto node = std::make_shared<Node>();
  for (auto it = s.begin(); it != s.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    if (k == "type") {
      if (v.is_string()) {
        node->types.push_back(v.get<std::string>());
      } else if (v.is_array()) {
        for (const json& t : v) {
          if (!t.is_string()) return base::Fail("type entries must be texts");
          node->types.push_back(t.get<std::string>());
        }
      } else {
        return base::Fail("type must be a text or a list");
      }
      // Checked once for both the single and the list form. HasType answers false for a name it
      // does not know, so a misspelt type would otherwise compile and then match nothing.
      static const std::set<std::string> kTypes = {"null",   "boolean", "integer", "number",
                                                   "string", "array",   "object"};
      for (const std::string& t : node->types) {
        if (!kTypes.contains(t)) return base::Fail(fmt::format("unknown type {}", t));
      }
    } else if (k == "required") {
      if (!v.is_array()) return base::Fail("required must be a list");
      for (const json& p : v) {
        if (!p.is_string()) return base::Fail("required entries must be texts");
        node->required.push_back(p.get<std::string>());
      }
    } else if (k == "properties") {
      if (!v.is_object()) return base::Fail("properties must be an object");
      for (auto p = v.begin(); p != v.end(); ++p) {
        auto child = CompileNode(p.value());
        if (!child)
          return base::Fail(base::Wrap(fmt::format("property {}", p.key()), child.error()));
        node->properties.emplace_back(p.key(), *child);
      }
    } else if (k == "items") {
      auto child = CompileNode(v);
      if (!child) return base::Fail(base::Wrap("items", child.error()));
      node->items = *child;
    } else if (k == "enum") {
      if (!v.is_array()) return base::Fail("enum must be a list");
      node->enum_values = std::vector<json>(v.begin(), v.end());
    } else if (k == "minLength" || k == "maxLength" || k == "minItems" || k == "maxItems") {
      // The chain below chooses the field from the same key, with "maxItems" as the last, untested
      // case. A further count keyword needs a place in both the condition above and the chain.
      auto n = Count(v, k);
      if (!n) return base::Fail(n.error());
      (k == "minLength"   ? node->min_length
       : k == "maxLength" ? node->max_length
       : k == "minItems"  ? node->min_items
                          : node->max_items) = *n;
    } else if (k == "minimum" || k == "maximum") {
      if (!v.is_number()) return base::Fail(fmt::format("{} must be a number", k));
      (k == "minimum" ? node->minimum : node->maximum) = v.get<double>();
    } else if (k == "uniqueItems") {
      if (!v.is_boolean()) return base::Fail("uniqueItems must be a boolean");
      node->unique_items = v.get<bool>();
    } else if (k == "pattern") {
      if (!v.is_string()) return base::Fail("pattern must be a text");
      node->pattern = v.get<std::string>();
      RE2::Options options;
      // RE2's own logging is off because a bad pattern is reported through the returned error.
      options.set_log_errors(false);
      auto re = std::make_shared<RE2>(node->pattern, options);
      if (!re->ok()) return base::Fail(fmt::format("pattern {}: {}", node->pattern, re->error()));
      node->pattern_re = std::move(re);
    } else if (k == "$schema" || k == "title" || k == "description") {
      // annotations
    } else {
      // Refused rather than skipped, so that a schema cannot appear to demand something that is
      // never checked.
      return base::Fail(fmt::format("unsupported keyword {}", k));
    }
  }
  return std::shared_ptr<const Node>(std::move(node));
}

bool HasType(const json& v, const std::string& type) {
  if (type == "null") return v.is_null();
  if (type == "boolean") return v.is_boolean();
  if (type == "string") return v.is_string();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  if (type == "number") return v.is_number();
  if (type == "integer") {
    if (v.is_number_integer() || v.is_number_unsigned()) return true;
    // A float with no fraction counts as an integer: 5.0 passes and 5.5 does not. The finiteness
    // test is needed because infinity equals its own truncation.
    if (v.is_number_float()) {
      double d = v.get<double>();
      return std::isfinite(d) && d == std::trunc(d);
    }
  }
  return false;
}

std::string JoinNames(const std::vector<std::string>& names) { return base::Join(names, ", "); }

class Evaluator {
 public:
  explicit Evaluator(std::vector<Finding>* out) : out_(out) {}

  // True when `v` is valid at `place` ("" for the top, else "/A/0/B").
  bool Eval(const Node& s, const json& v, const std::string& place) {
    bool valid = true;
    // Every failure goes through here, which keeps the result and the list in step: Eval returns
    // false exactly when it has added a finding. The path ends in the keyword, as in "/A/0/type",
    // or is the bare keyword at the top.
    auto fail = [&](std::string_view keyword, std::string message) {
      valid = false;
      std::string path = place.empty() ? std::string(keyword) : place + "/" + std::string(keyword);
      out_->push_back(Finding{std::move(path), std::move(message)});
    };

    if (!s.types.empty()) {
      // One matching type is enough. A mismatch does not end the evaluation: the keywords that fit
      // the value's actual kind are still checked, and the others are passed over, such as
      // minLength for a number.
      bool any = std::any_of(s.types.begin(), s.types.end(),
                             [&](const std::string& t) { return HasType(v, t); });
      if (!any) {
        fail("type",
             fmt::format("Value is {} but should be {}", TypeName(v), base::Join(s.types, " or ")));
      }
    }
    if (s.enum_values) {
      // JSON equality compares numbers by value across integer and float, so an enum holding 1
      // also accepts 1.0.
      bool found = std::any_of(s.enum_values->begin(), s.enum_values->end(),
                               [&](const json& e) { return e == v; });
      if (!found) {
        std::vector<std::string> shown;
        for (const json& e : *s.enum_values) shown.push_back(Shown(e));
        fail("enum",
             fmt::format("Value is {} but should be one of {}", Shown(v), JoinNames(shown)));
      }
    }
    if (v.is_string()) {
      const std::string& text = v.get_ref<const std::string&>();
      // Lengths are limited in characters, not bytes; size() would count "é" as two in UTF-8.
      size_t n = base::RuneCount(text);
      if (s.min_length && n < *s.min_length) {
        fail("minLength", fmt::format("Value is {} characters long but should be at least {}", n,
                                      *s.min_length));
      }
      if (s.max_length && n > *s.max_length) {
        fail("maxLength",
             fmt::format("Value is {} characters long but should be at most {}", n, *s.max_length));
      }
      // The pattern may match anywhere in the text: "b" accepts "abc". A schema that means the
      // whole text must anchor its pattern with ^ and $.
      if (s.pattern_re && !RE2::PartialMatch(text, *s.pattern_re)) {
        fail("pattern",
             fmt::format("Value is {} but should match the pattern {}", Shown(v), s.pattern));
      }
    }
    if (v.is_number()) {
      double d = v.get<double>();
      // Both bounds are inclusive, so a minimum of 3 accepts 3.
      if (s.minimum && d < *s.minimum) {
        fail("minimum",
             fmt::format("Value is {} but should be at least {}", Shown(v), Number(*s.minimum)));
      }
      if (s.maximum && d > *s.maximum) {
        fail("maximum",
             fmt::format("Value is {} but should be at most {}", Shown(v), Number(*s.maximum)));
      }
    }
    if (v.is_array()) {
      size_t n = v.size();
      if (s.min_items && n < *s.min_items) {
        fail("minItems",
             fmt::format("Value has {} items but should have at least {}", n, *s.min_items));
      }
      if (s.max_items && n > *s.max_items) {
        fail("maxItems",
             fmt::format("Value has {} items but should have at most {}", n, *s.max_items));
      }
      if (s.unique_items) {
        bool reported = false;
        // Only the first equal pair is reported: [1, 2, 1, 2] gives positions 0 and 2. The flag is
        // needed because the break leaves just the inner loop.
        for (size_t i = 0; i < n && !reported; ++i) {
          for (size_t j = i + 1; j < n; ++j) {
            if (v[i] == v[j]) {
              fail("uniqueItems",
                   fmt::format("Value has equal items at positions {} and {}", i, j));
              reported = true;
              break;
            }
          }
        }
      }
      if (s.items) {
        std::vector<std::string> bad;
        for (size_t i = 0; i < n; ++i) {
          // The call adds the item's own findings under its index; the index is also collected for
          // the one summary finding that follows.
          if (!Eval(*s.items, v[i], place + "/" + std::to_string(i)))
            bad.push_back(std::to_string(i));
        }
        if (bad.size() == 1) {
          fail("items", fmt::format("Item at position {} does not match the schema", bad[0]));
        } else if (!bad.empty()) {
          fail("items",
               fmt::format("Items at positions {} do not match the schema", JoinNames(bad)));
        }
      }
    }
    if (v.is_object()) {
      std::vector<std::string> missing;
      for (const std::string& r : s.required) {
        // Only presence counts, so a property that is there with a null value is not missing.
        if (!v.contains(r)) missing.push_back(r);
      }
      if (missing.size() == 1) {
        fail("required", fmt::format("Required property {} is missing", missing[0]));
      } else if (!missing.empty()) {
        fail("required", fmt::format("Required properties {} are missing", JoinNames(missing)));
      }
      std::vector<std::string> bad;
      for (const auto& [name, child] : s.properties) {
        auto it = v.find(name);
        // An absent property is no failure here; that is for "required" to decide. Properties of
        // the value that the schema does not name are never looked at, and so are accepted.
        if (it == v.end()) continue;
        if (!Eval(*child, *it, place + "/" + name)) bad.push_back(name);
      }
      if (bad.size() == 1) {
        fail("properties", fmt::format("Property {} does not match the schema", bad[0]));
      } else if (!bad.empty()) {
        fail("properties", fmt::format("Properties {} do not match the schema", JoinNames(bad)));
      }
    }
    return valid;
  }

 private:
  // Not owned; the list must outlive the evaluator. Nested calls append to the same list.
  std::vector<Finding>* out_;
};

}  // namespace

std::string TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      // Uses the same test as the type check, so 5.0 is called an integer in messages too.
      return HasType(v, "integer") ? "integer" : "number";
    default:
      return "null";
  }
}

base::Result<Schema> Schema::Compile(const json& schema) {
  auto root = CompileNode(schema);
  if (!root) return base::Fail(root.error());
  Schema out;
  out.root_ = *root;
  return out;
}

std::vector<Finding> Schema::Validate(const json& instance) const {
  std::vector<Finding> out;
  // A Schema without a compiled root accepts every value.
  if (!root_) return out;
  Evaluator(&out).Eval(*root_, instance, "");
  // Nested findings are added before their parent's summary, and sorting replaces that order with
  // a plain byte comparison of paths. "/A/1/type" comes before "/A/items", a bare "properties"
  // follows both, and "/A/10/type" precedes "/A/2/type".
  std::sort(out.begin(), out.end(),
            [](const Finding& a, const Finding& b) { return a.path < b.path; });
  return out;
}

}  // namespace tallowfen::workflow::jsonschema
