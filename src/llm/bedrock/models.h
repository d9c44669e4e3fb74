// Bedrock's models and inference profiles: the region's profile map read from the control plane,
// the profile id sent in place of a model id, and model summaries mapped to model information.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "llm/bedrock/api.h"
#include "llm/types.h"

namespace tallowfen::llm::bedrock {

// Base model id ("anthropic.claude-x", or a lower-cased Nova profile name) -> profile id.
using ProfileMap = std::map<std::string, std::string>;
// Reads every page of the region's inference profiles.
base::Result<ProfileMap> BuildInferenceProfileMap(const base::Context& ctx,
                                                  BedrockControlPlaneAPI& control);
// The profile id to send for `model`, or "" to send the id unchanged.
std::string GetInferenceProfileID(const std::optional<ProfileMap>& map, std::string_view model);
// "us.anthropic.x" -> "anthropic.x"; "" when the id has no region prefix.
std::string ExtractBaseModelIDFromProfile(std::string_view profile_id);

std::string DetermineModelType(const nlohmann::json& summary);
int DetermineEmbeddingDimensions(std::string_view model_id);
ModelInfo GetDefaultModel(std::string_view model_id);
ModelInfo MapFoundationModelToModelInfo(const nlohmann::json& summary);

}  // namespace tallowfen::llm::bedrock
