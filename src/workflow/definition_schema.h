// The structural schema of a WorkflowDefinition: a JSON Schema generated from the declared
// constraints of the definition's records, and the form of a definition that it checks.
#pragma once

#include <nlohmann/json.hpp>

#include "workflow/definition.h"

namespace tallowfen::workflow {

// The JSON Schema document. Its properties carry the records' field names ("Version", "Steps",
// "Kind", ...), not the YAML keys; unknown properties are not restricted.
nlohmann::json DefinitionSchemaDocument();

// The definition as the schema sees it: field names as keys; empty texts, absent optional
// records, absent optional numbers and null values are left out (a required one is then
// reported missing); lists, booleans and the other numbers are always present; null list entries
// stay null.
nlohmann::json DefinitionSchemaInstance(const WorkflowDefinition& definition);

}  // namespace tallowfen::workflow
