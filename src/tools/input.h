// Readers of a tool call's argument object. Every failure is invalid input with the key as field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tallowfen::tools {

// Arguments that are not an object count as no argument map at all.
base::Status ValidateToolInput(const nlohmann::json& arguments,
                               const std::vector<std::string>& required);
base::Result<std::string> GetStringFromInput(const nlohmann::json& arguments, std::string_view key);
base::Result<std::vector<std::string>> GetStringSliceFromInput(const nlohmann::json& arguments,
                                                               std::string_view key);
base::Result<int64_t> GetIntFromInput(const nlohmann::json& arguments, std::string_view key);
std::vector<std::string> TrimToolIDs(const std::vector<std::string>& ids);

}  // namespace tallowfen::tools
