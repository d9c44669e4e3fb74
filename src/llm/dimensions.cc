/*
 * Checks that an embedding model can deliver the configured vector width. CheckEmbeddingDimensions
 * asks a built-in registry first and calls the probe only for models the registry does not know,
 * comparing the length of the returned vector. Lookups try exact keys before lower-cased patterns,
 * and the registry does not change after it is built.
 */
#include "llm/dimensions.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "errors/app_error.h"
#include "log/log.h"

namespace tallowfen::llm {
namespace {

struct Entry {
  // A full model id or a pattern with '*'. The view points at a string literal, so it stays valid
  // for the whole run.
  std::string_view key;
  std::vector<int> widths;
};

// Built on the first call and then shared, so the returned reference stays valid. Entries are
// tried in order and the first match wins.
const std::vector<Entry>& Registry() {
  static const std::vector<Entry> r = {
      {"amazon.titan-embed-text-v2", {256, 512, 1024}},
      {"amazon.titan-embed-text-v2:0", {256, 512, 1024}},
      {"amazon.titan-embed-text-v1", {1536}},
      {"amazon.titan-embed-text-v1:0", {1536}},
      {"amazon.nova-*-embeddings-*", {3072, 1024, 384, 256}},
      {"embeddinggemma", {768}},
      {"embeddinggemma:latest", {768}},
  };
  return r;
}

}  // namespace

// Each '*' stands for any run of characters, even none. For "amazon.nova-*-embeddings-*", the name
// "amazon.nova-2-embeddings-v1" passes the prefix, "-embeddings-" is found at 13, and the final
// '*' accepts the rest.
bool MatchDimensionPattern(std::string_view name, std::string_view pattern) {
  if (pattern.find('*') == std::string_view::npos) return name == pattern;
  std::vector<std::string_view> parts = base::Split(pattern, "*");
  if (!parts.front().empty() && !name.starts_with(parts.front())) return false;
  if (parts.size() > 1 && !parts.back().empty() && !name.ends_with(parts.back())) return false;
  size_t pos = parts.front().size();
  // The last part is searched again from pos, so the ending checked above cannot overlap earlier
  // parts: "a*a" does not match "a".
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    size_t found = name.find(parts[i], pos);
    if (found == std::string_view::npos) return false;
    pos = found + parts[i].size();
  }
  return true;
}

// nullopt means an unknown model, not one without widths.
std::optional<std::vector<int>> GetSupportedDimensions(std::string_view model) {
  if (model.empty()) return std::nullopt;
  for (const Entry& e : Registry()) {
    if (e.key == model) return e.widths;
  }
  std::string lower = base::ToLower(model);
  // Keys without '*' are compared here too, so "Amazon.Titan-Embed-Text-V1" misses the exact pass
  // but still gives 1536.
  for (const Entry& e : Registry()) {
    if (MatchDimensionPattern(lower, base::ToLower(e.key))) return e.widths;
  }
  return std::nullopt;
}

// False for an unknown model as well as for a width that is not listed.
bool IsDimensionSupported(std::string_view model, int width) {
  auto widths = GetSupportedDimensions(model);
  return widths && std::find(widths->begin(), widths->end(), width) != widths->end();
}

std::string FormatSupportedDimensions(const std::vector<int>& widths) {
  if (widths.empty()) return "none";
  std::vector<std::string> parts;
  for (int w : widths) parts.push_back(std::to_string(w));
  return base::Join(parts, ", ");
}

base::Status CheckEmbeddingDimensions(const base::Context& ctx, const std::string& model, int width,
                                      const EmbeddingProbe& probe, const DimensionCheckLogs& logs) {
  // The registry's answer is final: a known model with an unlisted width fails without a probe.
  if (auto widths = GetSupportedDimensions(model)) {
    if (std::find(widths->begin(), widths->end(), width) != widths->end()) {
      log::Info().Str("model", model).Int("dimensions", width).Msg(logs.registry_ok);
      return base::Ok();
    }
    return base::Fail(errors::NewAppError(
        "unsupported_dimensions",
        fmt::format("model {} does not support {} dimensions. Supported dimensions: {}", model,
                    width, FormatSupportedDimensions(*widths))));
  }
  if (!logs.probe_warning.empty()) log::Warn().Str("model", model).Msg(logs.probe_warning);
  // An error or an empty vector says nothing about the width, so both give "validation_failed";
  // "unsupported_dimensions" is kept for a real mismatch.
  auto vector = probe(ctx, model);
  if (!vector) {
    return base::Fail(errors::NewAppError("validation_failed",
                                          fmt::format("failed to probe embedding model {}", model),
                                          vector.error()));
  }
  if (vector->empty())
    return base::Fail(
        errors::NewAppError("validation_failed", "empty embedding in probe response"));
  const int n = static_cast<int>(vector->size());
  if (n == width) {
    log::Info().Str("model", model).Int("dimensions", width).Msg(logs.probe_ok);
    return base::Ok();
  }
  return base::Fail(errors::NewAppError(
      "unsupported_dimensions",
      fmt::format("model {} returned {} dimensions, but configured dimensions is {}. Please "
                  "update VQ_VECTOR_DIMENSIONS to {} or add this model to the registry",
                  model, n, width, n)));
}

}  // namespace tallowfen::llm
