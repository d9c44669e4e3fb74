/*
 * Finds the inference profile to send in place of a model id and turns model data into ModelInfo.
 * BuildInferenceProfileMap reads the control plane's pages into a map, which GetInferenceProfileID
 * then searches without further calls; both rely on the same test for a region prefix, so keys
 * lack the prefix and prefixed ids are not mapped again. The ModelInfo functions are separate from
 * this: they derive type and dimensions from a summary's fields or from words in the id.
 */
#include "llm/bedrock/models.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "base/strings.h"

namespace tallowfen::llm::bedrock {
namespace {

using nlohmann::json;

// Reported for each model alike, as neither function that fills ModelInfo reads a limit from its
// input.
constexpr int kModelMaxTokens = 50000;
constexpr std::string_view kRegionPrefixes[] = {"eu", "us", "ap", "ca", "sa", "af"};
constexpr std::string_view kProviderPrefixes[] = {"amazon.", "anthropic.", "ai21.", "cohere.",
                                                  "meta."};

bool HasPart(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool IsRegionPrefixed(std::string_view id) {
  std::vector<std::string_view> parts = base::Split(id, ".");
  // Three parts are needed so that a region is followed by provider and model: "us.anthropic.x"
  // passes, while "amazon.nova-micro-v1:0" has two and fails.
  if (parts.size() < 3) return false;
  std::string first = base::AsciiLower(parts[0]);
  return std::find(std::begin(kRegionPrefixes), std::end(kRegionPrefixes), first) !=
         std::end(kRegionPrefixes);
}

bool IsKnownProvider(std::string_view id) {
  std::string lower = base::AsciiLower(id);
  for (std::string_view p : kProviderPrefixes)
    if (lower.starts_with(p)) return true;
  return false;
}

// The comparison is exact, case included; a missing key or a value that is not a list counts as
// absent.
bool ListHas(const json& summary, std::string_view key, std::string_view value) {
  const json* list = base::FindField(summary, key);
  if (!list || !list->is_array()) return false;
  for (const json& v : *list)
    if (v.is_string() && v.get<std::string>() == value) return true;
  return false;
}

}  // namespace

// An error on any page fails the whole call, so a partly filled map is not returned.
base::Result<ProfileMap> BuildInferenceProfileMap(const base::Context& ctx,
                                                  BedrockControlPlaneAPI& control) {
  ProfileMap map;
  std::string token;
  // Every page: a region lists more profiles than fit in one.
  for (int page = 0; page < 1000; ++page) {
    auto reply = control.ListInferenceProfiles(ctx, token);
    if (!reply) return base::Fail(reply.error());
    if (const json* list = base::FindField(*reply, "inferenceProfileSummaries");
        list && list->is_array()) {
      for (const json& p : *list) {
        std::string id = base::StringFieldOr(p, "inferenceProfileId", "");
        std::string name = base::StringFieldOr(p, "inferenceProfileName", "");
        if (id.empty() || name.empty()) continue;
        // Profiles that differ only in region share a key, and the later one wins: after
        // "us.anthropic.x" and "eu.anthropic.x", "anthropic.x" leads to the latter.
        if (std::string b = ExtractBaseModelIDFromProfile(id); !b.empty()) map[b] = id;
        std::string lower = base::AsciiLower(name);
        // Nova profiles can also be found by name; the key is lower-cased, but lookups do not
        // lower-case the model they are given.
        if (HasPart(lower, "nova")) map[lower] = id;
      }
    }
    std::string next = base::StringFieldOr(*reply, "nextToken", "");
    // A repeated token would fetch the same page again, so it ends the loop just as an empty one
    // does.
    if (next.empty() || next == token) break;
    token = std::move(next);
  }
  return map;
}

std::string ExtractBaseModelIDFromProfile(std::string_view profile_id) {
  size_t first = profile_id.find('.');
  if (first == std::string_view::npos) return "";
  size_t second = profile_id.find('.', first + 1);
  if (second == std::string_view::npos) return "";
  if (!IsRegionPrefixed(profile_id)) return "";
  // Cuts at the first dot only, so later dots survive: "us.meta.a.b" gives "meta.a.b".
  return std::string(profile_id.substr(first + 1));
}

std::string GetInferenceProfileID(const std::optional<ProfileMap>& map, std::string_view model) {
  if (!map || map->empty()) return "";
  // The id already names a regional profile and is sent as it is.
  if (IsRegionPrefixed(model)) return "";
  auto find = [&](std::string_view key) -> std::string {
    auto it = map->find(std::string(key));
    return it == map->end() ? "" : it->second;
  };
  // Versioned ids of known providers get two tries, first whole and then without the provider.
  // With the profile "us.amazon.nova-micro-v1:0" in the map, "amazon.nova-micro-v1:0" hits on the
  // first. Other ids, embedding models among them, get the one exact lookup at the end.
  if (HasPart(model, ":") && !HasPart(base::AsciiLower(model), "embed") && IsKnownProvider(model)) {
    if (std::string hit = find(model); !hit.empty()) return hit;
    for (std::string_view prefix : kProviderPrefixes) {
      if (model.starts_with(prefix)) {
        if (std::string hit = find(model.substr(prefix.size())); !hit.empty()) return hit;
      }
    }
    return "";
  }
  return find(model);
}

std::string DetermineModelType(const json& s) {
  bool text = false, image = false, embedding = false;
  for (const char* key : {"inputModalities", "outputModalities"}) {
    text = text || ListHas(s, key, "TEXT");
    image = image || ListHas(s, key, "IMAGE");
    embedding = embedding || ListHas(s, key, "EMBEDDING");
  }
  bool on_demand = ListHas(s, "inferenceTypesSupported", "ON_DEMAND") ||
                   base::BoolField(s, "responseStreamingSupported").value_or(false);
  if (embedding && !on_demand) return std::string(kModelTypeEmbedding);
  // IMAGE alone is not enough; without text or on-demand use the model is listed as chat.
  if (image && (text || on_demand)) return "multimodal";
  return std::string(kModelTypeChat);
}

// Order matters: Nova embeddings are settled first, then whatever is not a Titan embedding gets
// 768. Among Titan ids "v2" decides, so "amazon.titan-embed-text-v1" gives 1536.
int DetermineEmbeddingDimensions(std::string_view model_id) {
  std::string lower = base::AsciiLower(model_id);
  if (HasPart(lower, "nova") && HasPart(lower, "embed")) return 1024;
  if (!(HasPart(lower, "titan") && HasPart(lower, "embed"))) return 768;
  return HasPart(lower, "v2") ? 1024 : 1536;
}

// Works from the id alone. Only is_embedding depends on its wording; type, limit and dimensions
// are fixed, and the times are those of the call.
ModelInfo GetDefaultModel(std::string_view model_id) {
  ModelInfo m;
  m.id = m.name = std::string(model_id);
  m.type = std::string(kModelTypeChat);
  m.max_tokens = kModelMaxTokens;
  m.dimensions = 768;
  m.is_embedding = HasPart(base::AsciiLower(model_id), "embed");
  m.created_at = m.updated_at = base::Clock::Real().Now();
  return m;
}

ModelInfo MapFoundationModelToModelInfo(const json& s) {
  ModelInfo m;
  m.id = base::StringFieldOr(s, "modelId", "");
  m.name = base::StringFieldOr(s, "modelName", "");
  if (m.name.empty()) m.name = m.id;
  m.type = DetermineModelType(s);
  m.max_tokens = kModelMaxTokens;
  m.dimensions = m.type == kModelTypeEmbedding ? DetermineEmbeddingDimensions(m.id) : 0;
  // Read from the output modalities alone, independently of the type chosen above.
  m.is_embedding = ListHas(s, "outputModalities", "EMBEDDING");
  m.created_at = m.updated_at = base::Clock::Real().Now();
  return m;
}

}  // namespace tallowfen::llm::bedrock
