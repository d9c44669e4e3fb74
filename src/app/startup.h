// Pieces of the process start that need no running application: scanning the command line for
// the sub-command, the operator hints printed after a failed start, and the exit report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tallowfen::app {

// The edition this build is; logged as "edition" and handed to the pack routes.
using Edition = std::string;
inline constexpr std::string_view kEditionPersonal = "personal";

// `args` is the whole command line, program name first. The scan starts after the program
// name: "--" ends it (the next argument, if any, is the sub-command); an empty argument or one
// not starting with "-" is the sub-command; a flag without "=" swallows a following argument
// that is empty or does not start with "-" as its value.
std::string FirstPositionalSubcommand(const std::vector<std::string>& args);
// The index of that sub-command in `args`, or -1.
int SubcommandArgIndex(const std::vector<std::string>& args);

// "<context>: <cause>"; nothing for no error.
std::optional<base::Error> WrapServeError(std::string_view context,
                                          const std::optional<base::Error>& err);

// The hint lines for a failed start, by the error's text (and the importer's unreachable error
// anywhere in its chain). Several groups can match; none for no error.
std::vector<std::string> StartupHints(const std::optional<base::Error>& err);

// Printed after the hints when both log destinations of the configuration are off.
std::string LoggingDestinationHint();

// The lines of the exit report: "<label>: <error>", then "  → <hint>" per hint.
std::string FormatExitReport(std::string_view label, const base::Error& err,
                             const std::vector<std::string>& hints);

}  // namespace tallowfen::app
