// Cron expressions of scheduled triggers, as users write them, and their normalisation before
// the framework's cron parser sees them: month and weekday names become numbers and a lone
// Sunday written as 7 becomes 0.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tallowfen::workflow {

// Never fails: what cannot be normalised comes back (trimmed) for the parser to refuse. Macros
// ("@daily") are returned unchanged; only their lower-case forms are known.
std::string NormalizeWorkflowCronExpression(std::string_view expression);

// Normalises and parses the expression with the framework's cron parser. Errors are the
// parser's, without its own "invalid cron expression: " prefix.
base::Status CheckWorkflowCronExpression(std::string_view expression);

}  // namespace tallowfen::workflow
