// Tool name rules: validity, registry ids of MCP tools, and the repair of names models produce.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tallowfen::tools {

// Non-empty and made only of ASCII letters, digits, "_" and "-".
bool IsValidToolName(std::string_view name);
// Invalid input ("name", "tool name %q must match pattern [a-zA-Z0-9_-]+") when not valid.
base::Status ValidateToolName(std::string_view name);
// remote + "__" + server record id, or the remote name alone without a record id.
base::Result<std::string> MCPToolRegistryNameValidated(std::string_view remote_name,
                                                       std::string_view server_record_id);

struct SanitizedToolName {
  std::string name;  // empty: no repair possible
  bool changed = false;
  std::string original;
};

// Repairs a tool name. With known names a repair lands only on a known name: one equal to the
// valid prefix (or the cleaned name), or the only known name sharing a prefix relation with it
// when that shared prefix has at least 3 characters; anything else gives an empty name so that
// the call fails as an unknown tool. Without known names the valid prefix, else the cleaned name
// (valid characters kept, blanks as "_"), is returned.
SanitizedToolName SanitizeToolName(std::string_view name,
                                   const std::vector<std::string>& known_names);

}  // namespace tallowfen::tools
