// The known widths of embedding models, and the start-up check of the configured width.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tallowfen::llm {

// The widths the registry lists for a model (exact key, else a case-blind pattern match).
std::optional<std::vector<int>> GetSupportedDimensions(std::string_view model);
bool IsDimensionSupported(std::string_view model, int width);
// "none" for an empty list, else the widths joined with ", ".
std::string FormatSupportedDimensions(const std::vector<int>& widths);
// A pattern with "*" wildcards against a name.
bool MatchDimensionPattern(std::string_view name, std::string_view pattern);

// Embeds the probe text with the model; the first vector of the reply (empty when none).
using EmbeddingProbe =
    std::function<base::Result<std::vector<float>>(const base::Context& ctx, const std::string&)>;

struct DimensionCheckLogs {
  std::string_view registry_ok;    // info text when the registry lists the width
  std::string_view probe_warning;  // warning text before a probe; empty: none
  std::string_view probe_ok;       // info text when the probe agrees
};

// The check every provider's ValidateEmbeddingDimensions runs: the registry, else one probe.
base::Status CheckEmbeddingDimensions(const base::Context& ctx, const std::string& model, int width,
                                      const EmbeddingProbe& probe, const DimensionCheckLogs& logs);

}  // namespace tallowfen::llm
