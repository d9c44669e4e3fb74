// The catalog of the built-in tools: titles and, for compound tools, the input property that
// selects a sub-action together with the values it can take. The agent editor builds tool
// policies from it, and the policy resolution uses it to know which tools are compound.
//
// Everything here is a pure function over constant data; safe for concurrent use.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallowfen::agent::toolcatalog {

// The input property that selects a sub-action: "action" or "scope".
using Axis = std::string;

inline constexpr std::string_view kAxisAction = "action";
inline constexpr std::string_view kAxisScope = "scope";

// The schema property name of an axis: the axis itself.
inline std::string_view SchemaFieldName(std::string_view axis) { return axis; }
// "actions" for "action", "scopes" for "scope", "options" for anything else.
std::string_view PolicyPluralLabel(std::string_view axis);
// "\n\nUser Policy: The following <label> are EXCLUDED and MUST NOT be used: a, b"; empty when
// the axis or the list is empty.
std::string PolicyExclusionSuffix(std::string_view axis, const std::vector<std::string>& excluded);

struct CatalogItem {
  std::string tool_name;
  std::string title;
  std::string description;  // only for tools without sub-actions
  Axis axis;                // empty for tools without sub-actions
  std::vector<std::string> values;
  std::map<std::string, std::string> value_descriptions;
  // One line on what the tool does, for people choosing a policy (every tool has one).
  std::string summary;
  // The sub-action values that change or delete data or send mail, in the order of `values`;
  // for a tool without sub-actions, `changes_data` says the same of the tool itself. An agent
  // editor starts these at "ask first".
  std::vector<std::string> changing_values;
  bool changes_data = false;
};
// Empty members are left out.
void to_json(nlohmann::ordered_json& j, const CatalogItem& item);

// The built-in catalog, as a new list on every call.
std::vector<CatalogItem> InternalCatalog();

// The catalog item of a tool name, or nullptr.
const CatalogItem* FindCatalogItem(std::string_view tool_name);

// The sub-action a call of a compound tool selects: the trimmed text of the argument named by
// the item's axis; empty for unknown tools, non-object arguments and non-text values.
std::string ExtractToolSubAction(std::string_view tool_name, const nlohmann::json& arguments);

}  // namespace tallowfen::agent::toolcatalog
