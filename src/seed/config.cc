/*
 * Turns a YAML seed file into a checked SeedConfig and links its items. LoadSeedConfig fills in
 * the timestamp token, decodes the YAML with items as JSON, and validates the result; the decoding
 * helpers report trouble by throwing, and LoadSeedConfig turns that into a returned failure.
 * ResolveReferences is a separate step on the loaded config that replaces reference strings with
 * the id of their target. A reference splits into three pieces at "::": the prefix, the collection
 * name and the item id. The two functions in `internal` are the token splitter used by both steps
 * and the writer of progress lines.
 */
#include <time.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "base/clock.h"
#include "base/strings.h"
#include "seed/internal.h"
#include "seed/seed.h"

namespace tallowfen::seed {

using nlohmann::json;

namespace internal {

std::vector<std::string> SplitToken(std::string_view value) {
  std::vector<std::string> out;
  // Copies each piece, because callers pass temporary strings and views into them would dangle
  // once the call's statement ends.
  for (std::string_view part : base::Split(value, "::")) out.emplace_back(part);
  return out;
}

void Progress(const SeedOptions& options, std::string_view line) {
  std::ostream& out = options.progress ? *options.progress : std::cerr;
  const base::Clock& clock = options.clock ? *options.clock : base::Clock::Real();
  time_t now = std::chrono::system_clock::to_time_t(clock.Now());
  struct tm tm {};
  // Progress lines carry local time, in contrast to a UTC log.
  localtime_r(&now, &tm);
  out << fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, line);
  // Flushed per line, so progress shows while a long step is still running, even on a buffered
  // stream.
  out.flush();
}

}  // namespace internal

namespace {

using internal::kRefPrefix;

// ---- YAML to JSON, keeping the scalar types of the YAML core schema --------------------------

json ScalarValue(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  const std::string& tag = node.Tag();
  // The parser tags quoted scalars with "!". This test comes before the others so that a quoted
  // "42" or "true" stays text instead of becoming a number or a boolean.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return text;  // quoted or block text
  static const RE2 kInt(R"([-+]?[0-9]+)");
  static const RE2 kHex(R"(0x[0-9a-fA-F]+)");
  static const RE2 kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")
    return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  if (RE2::FullMatch(text, kInt) || RE2::FullMatch(text, kHex)) {
    // Only the hex pattern allows an x, so the second character is enough to tell the two forms
    // apart.
    bool hex = text.size() > 2 && text[1] == 'x';
    std::string_view digits = text;
    if (hex) digits.remove_prefix(2);
    // `from_chars` accepts a leading minus but not a plus, so "+7" has to lose its sign first.
    if (!hex && !digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    int64_t v = 0;
    auto [ptr, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) return v;
    // Reached when the integer does not fit 64 bits: 9223372036854775808 becomes a double of about
    // 9.22e18, losing precision rather than failing.
    return std::strtod(text.c_str(), nullptr);
  }
  // Integers were handled above, so what matches here has a point or an exponent: "1e3" becomes
  // the double 1000.0, not an integer.
  if (RE2::FullMatch(text, kFloat)) return std::strtod(text.c_str(), nullptr);
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf")
    return std::numeric_limits<double>::infinity();
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF")
    return -std::numeric_limits<double>::infinity();
  if (text == ".nan" || text == ".NaN" || text == ".NAN")
    return std::numeric_limits<double>::quiet_NaN();
  // Any other plain word stays text, for example yes or 1.2.3.
  return text;
}

json ToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      return ScalarValue(node);
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& child : node) out.push_back(ToJson(child));
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      // Keys of any kind are written as their text.
      for (const auto& kv : node) {
        // A key that is itself a list or mapping is written as YAML text. Keys with the same text
        // collapse and the later value wins: 1 and "1" both become "1".
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
        out[key] = ToJson(kv.second);
      }
      return out;
    }
  }
  return nullptr;
}

std::string Text(const YAML::Node& map, const char* key) {
  YAML::Node n = map[key];
  // The order matters: a missing key yields an invalid node, and asking that node for its type
  // would throw.
  if (!n || n.IsNull()) return "";
  if (!n.IsScalar()) throw YAML::Exception(n.Mark(), fmt::format("{} must be a text", key));
  // Returns the raw text without the typing of ScalarValue, so a name written as 42 is "42".
  return n.Scalar();
}

SeedConfig Decode(const YAML::Node& root) {
  SeedConfig config;
  // An empty file decodes to an empty config; Validate then refuses it for having no collection.
  if (!root || root.IsNull()) return config;
  if (!root.IsMap()) throw YAML::Exception(root.Mark(), "the seed file must be a mapping");
  config.description = Text(root, "description");
  config.default_password_hash = Text(root, "default_password_hash");
  YAML::Node collections = root["collections"];
  if (!collections || collections.IsNull()) return config;
  if (!collections.IsSequence())
    throw YAML::Exception(collections.Mark(), "collections must be a list");
  for (const auto& entry : collections) {
    if (!entry.IsMap()) throw YAML::Exception(entry.Mark(), "a collection entry must be a mapping");
    CollectionConfig c;
    c.name = Text(entry, "name");
    c.select = Text(entry, "select");
    c.insert = Text(entry, "insert");
    c.update = Text(entry, "update");
    YAML::Node items = entry["items"];
    if (items && !items.IsNull()) {
      if (!items.IsSequence()) throw YAML::Exception(items.Mark(), "items must be a list");
      // Items of any kind are accepted here; Validate refuses those that are not mappings and can
      // name their index and collection.
      for (const auto& item : items) c.items.push_back(ToJson(item));
    }
    config.collections.push_back(std::move(c));
  }
  return config;
}

bool IsRef(const json& v) {
  // The type test guards `get_ref`, which throws on a value that is not a string.
  return v.is_string() && v.get_ref<const std::string&>().starts_with(kRefPrefix);
}

// Works in two passes. The first gathers the ids and outgoing references of all collections, so
// that a reference may point to a collection further down the file. After the cycle check, the
// second pass goes through the file in order and returns the first fault. A cycle is therefore
// reported before, say, a missing name.
base::Status Validate(const SeedConfig& config) {
  if (config.collections.empty()) return base::Fail("at least one collection is required");
  // Item ids and referenced collections per collection name.
  std::map<std::string, std::set<std::string>> ids;
  std::map<std::string, std::vector<std::string>> refs;
  std::vector<std::string> order;
  for (const auto& c : config.collections) {
    // The maps sort by name, so `order` records first appearance and makes the cycle search follow
    // the file. Collections that share a name pool their ids and references.
    if (!ids.contains(c.name)) order.push_back(c.name);
    auto& own_ids = ids[c.name];
    auto& own_refs = refs[c.name];
    for (const auto& item : c.items) {
      // Malformed items and references are only skipped in this pass; the second one reports them.
      if (!item.is_object()) continue;
      if (auto it = item.find("id"); it != item.end() && it->is_string())
        own_ids.insert(it->get<std::string>());
      for (const auto& [key, value] : item.items()) {
        if (!IsRef(value)) continue;
        auto parts = internal::SplitToken(value.get<std::string>());
        if (parts.size() != 3) continue;
        if (std::find(own_refs.begin(), own_refs.end(), parts[1]) == own_refs.end())
          own_refs.push_back(parts[1]);
      }
    }
  }
  // Cycles, depth first.
  std::set<std::string> visited, on_path;
  // A `std::function`, because the lambda has to call itself by name.
  std::function<base::Status(const std::string&)> walk =
      [&](const std::string& name) -> base::Status {
    visited.insert(name);
    on_path.insert(name);
    for (const std::string& target : refs[name]) {
      // The graph links collections, not items. If an item of A refers to B and an unrelated item
      // of B refers to A, that is a cycle, and so is an item that refers to its own collection.
      if (on_path.contains(target))
        return base::Failf("circular reference detected: {} -> {}", name, target);
      // An unknown collection is not walked; the second pass reports it with the field that names
      // it.
      if (!visited.contains(target) && refs.contains(target)) {
        if (auto st = walk(target); !st) return st;
      }
    }
    // Leaving the path while staying visited lets two collections share a target: with A to B, A
    // to C, B to D and C to D, the second arrival at D is no cycle.
    on_path.erase(name);
    return base::Ok();
  };
  for (const auto& name : order) {
    if (visited.contains(name)) continue;
    if (auto st = walk(name); !st) return st;
  }
  for (size_t ci = 0; ci < config.collections.size(); ++ci) {
    const CollectionConfig& c = config.collections[ci];
    if (c.name.empty()) return base::Failf("collection {} has no name", ci);
    if (c.select.empty()) return base::Failf("collection {} has no select statement", c.name);
    if (c.insert.empty() && c.update.empty())
      return base::Failf("collection {} has no insert or update statement", c.name);
    if (c.items.empty()) return base::Failf("collection {} has no items", c.name);
    for (size_t ii = 0; ii < c.items.size(); ++ii) {
      const json& item = c.items[ii];
      if (!item.is_object())
        return base::Failf("item {} in collection {} is not a map", ii, c.name);
      // Any kind of id passes, but only text ids were gathered, so an item with the unquoted id 7
      // cannot be the target of a reference.
      if (!item.contains("id"))
        return base::Failf("item {} in collection {} has no id field", ii, c.name);
      for (const auto& [key, value] : item.items()) {
        if (!IsRef(value)) continue;
        const std::string& text = value.get_ref<const std::string&>();
        auto parts = internal::SplitToken(text);
        if (parts.size() != 3)
          return base::Failf("invalid reference format in {}.{}: {}", c.name, key, text);
        auto target = ids.find(parts[1]);
        if (target == ids.end())
          return base::Failf("reference to non-existent collection in {}.{}: {}", c.name, key,
                             text);
        if (!target->second.contains(parts[2]))
          return base::Failf("reference to non-existent item in {}.{}: {}::{}", c.name, key,
                             parts[1], parts[2]);
      }
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<SeedConfig> LoadSeedConfig(const std::filesystem::path& path,
                                        const SeedOptions& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Fail(
        base::Wrap("failed to read config file",
                   base::Error(fmt::format("open {}: {}", path.string(), std::strerror(errno)))));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    return base::Fail(base::Wrap("failed to read config file",
                                 base::Error(fmt::format("read {}: I/O error", path.string()))));
  }
  const base::Clock& clock = options.clock ? *options.clock : base::Clock::Real();
  // Replaced in the raw text before parsing, so the token works anywhere in the file, statements
  // included, and every occurrence gets the same instant.
  std::string text =
      base::ReplaceAll(buf.str(), internal::kTimestampToken, base::FormatTimestamp(clock.Now()));
  SeedConfig config;
  // Covers both the parser and Decode, whose exceptions carry the position in the file.
  try {
    config = Decode(YAML::Load(text));
  } catch (const std::exception& e) {
    return base::Fail(base::Wrap("failed to parse YAML", base::Error(e.what())));
  }
  if (auto st = Validate(config); !st) return base::Fail(st.error());
  return config;
}

// Indexes all ids before changing anything, so references may point forward or backward. Only the
// direct fields of an item are looked at, not values nested deeper. The lookups are checked again
// here, so a config that skipped Validate fails instead of keeping a broken link. After a failure
// the items already handled stay changed, so the caller must not go on with the config.
base::Status ResolveReferences(SeedConfig& config) {
  std::map<std::string, std::map<std::string, json>> index;
  for (const auto& c : config.collections) {
    for (const auto& item : c.items) {
      if (!item.is_object()) continue;
      auto it = item.find("id");
      if (it != item.end() && it->is_string()) index[c.name][it->get<std::string>()] = *it;
    }
  }
  for (auto& c : config.collections) {
    for (auto& item : c.items) {
      if (!item.is_object()) continue;
      for (auto& [key, value] : item.items()) {
        if (!IsRef(value)) continue;
        std::string token = value.get<std::string>();
        auto parts = internal::SplitToken(token);
        if (parts.size() != 3) return base::Failf("invalid reference format: {}", token);
        auto coll = index.find(parts[1]);
        if (coll == index.end()) return base::Failf("referenced collection not found: {}", token);
        auto target = coll->second.find(parts[2]);
        if (target == coll->second.end()) return base::Failf("referenced id not found: {}", token);
        // Writes through the iterator's reference into the item itself. Only the value changes,
        // not the set of keys, so the loop stays valid.
        value = target->second;
      }
    }
  }
  return base::Ok();
}

}  // namespace tallowfen::seed
