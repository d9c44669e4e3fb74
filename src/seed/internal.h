// Shared by the seed loader and the seeder.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "seed/seed.h"

namespace tallowfen::seed::internal {

inline constexpr std::string_view kRefPrefix = "__ref::";
inline constexpr std::string_view kSecretPrefix = "__::secrets::";
inline constexpr std::string_view kEnvPrefix = "__::env::";
inline constexpr std::string_view kTimestampToken = "__::currentTimestamp::__";
inline constexpr std::string_view kTokenKeyToken = "__::tokenKey::__";

// Splits at every "::".
std::vector<std::string> SplitToken(std::string_view value);

// "YYYY/MM/DD HH:MM:SS <line>\n" on the progress stream.
void Progress(const SeedOptions& options, std::string_view line);

}  // namespace tallowfen::seed::internal
