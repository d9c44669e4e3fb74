// A JSON Schema evaluator for the keywords the definition schema uses: type, required,
// properties, items (one schema for every entry), enum, minLength, maxLength, pattern (RE2,
// unanchored), minimum, maximum, minItems, maxItems and uniqueItems. Unknown properties are
// allowed. A schema with any other keyword does not compile.
//
// Every failing keyword at every failing place becomes one finding. Its path is the place as
// "/" and a property name or list position per level from the top, then "/" and the keyword
// ("/Steps/0/Kind/enum"); a keyword failing at the top has the bare keyword as its path
// ("required"). A failing place also makes the "properties" or "items" keyword of each parent
// fail, naming the property or position. Lengths count characters (code points).
//
// A compiled Schema is immutable and may be used from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tallowfen::workflow::jsonschema {

struct Finding {
  std::string path;
  std::string message;
  bool operator==(const Finding&) const = default;
};

class Schema {
 public:
  // Fails for keywords outside the supported set, bad keyword values and patterns RE2 refuses.
  static base::Result<Schema> Compile(const nlohmann::json& schema);

  // The findings for `instance`, sorted by path; empty when it is valid.
  std::vector<Finding> Validate(const nlohmann::json& instance) const;

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
};

// The JSON type name of a value: "null", "boolean", "integer" (also a float without fraction),
// "number", "string", "array" or "object".
std::string TypeName(const nlohmann::json& value);

}  // namespace tallowfen::workflow::jsonschema
