// Reading definition text into a WorkflowDefinition, key by key.
#pragma once

#include <string_view>

#include "base/error.h"
#include "workflow/definition.h"
#include "workflow/yaml_document.h"

namespace tallowfen::workflow {

// Decodes the first YAML document of `text` (an empty text or a null document gives an empty
// definition). Unknown keys are ignored; a value of the wrong type for its key fails, as does
// text that is not YAML or breaks the reader's budgets. Errors read "yaml: line N: ...".
base::Result<WorkflowDefinition> DecodeDefinition(std::string_view text,
                                                  const yaml::Limits& limits = {});

}  // namespace tallowfen::workflow
