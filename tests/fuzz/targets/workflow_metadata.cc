// Metadata injection on save: the input is a name line, a description line and the definition
// text. When the rewrite succeeds, the result is YAML whose top-level mapping begins with the
// trimmed name (and the trimmed description when there is one) and keeps every other top-level
// key with the same value as before.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "fuzz/fuzz.h"
#include "workflow/schema_loader.h"
#include "workflow/yaml_document.h"

namespace tallowfen::fuzz::workflow_metadata_target {
namespace {

using namespace tallowfen::workflow;

// The top-level mapping of the first document as keys and values, or nothing.
std::optional<std::vector<std::pair<std::string, nlohmann::json>>> TopLevel(std::string_view text) {
  auto stream = yaml::Stream::Parse(text);
  if (!stream || stream->Documents().empty()) return std::nullopt;
  const yaml::Node* root = stream->Documents()[0];
  if (root->kind != yaml::Kind::kMapping) return std::nullopt;
  yaml::Budget budget(stream->limits());
  auto fields = yaml::MappingFields(*root, budget);
  if (!fields) return std::nullopt;
  std::vector<std::pair<std::string, nlohmann::json>> out;
  for (const auto& [key, node] : *fields) {
    auto value = yaml::ToValue(*node, budget);
    if (!value) return std::nullopt;
    out.emplace_back(key, *value);
  }
  return out;
}

}  // namespace
}  // namespace tallowfen::fuzz::workflow_metadata_target

TALLOWFEN_FUZZ_TARGET(workflow_metadata) {
  using namespace tallowfen;
  using tallowfen::fuzz::workflow_metadata_target::TopLevel;
  fuzz::Input in(data);
  std::string_view name = in.Until('\n');
  std::string_view description = in.Until('\n');
  std::string_view text = in.Rest();
  auto result = workflow::InjectDefinitionMetadataIntoYAML(text, name, description);
  if (!result) return;
  std::string trimmed_name(base::TrimSpace(name));
  std::string trimmed_description(base::TrimSpace(description));
  auto stream = workflow::yaml::Stream::Parse(*result);
  FUZZ_CHECK(stream && !stream->Documents().empty() &&
                 stream->Documents()[0]->kind == workflow::yaml::Kind::kMapping,
             "the rewritten text {} is no YAML mapping", fuzz::Printable(*result));
  const auto& entries = stream->Documents()[0]->entries;
  auto scalar = [](const workflow::yaml::Node* node) {
    auto value = workflow::yaml::ScalarValue(*node);
    return node->IsScalar() && value ? *value : nlohmann::json();
  };
  FUZZ_CHECK(!entries.empty() && entries[0].key->value == "name" &&
                 scalar(entries[0].value) == trimmed_name,
             "the rewritten text {} does not begin with the name", fuzz::Printable(*result));
  size_t first_other = 1;
  if (!trimmed_description.empty()) {
    FUZZ_CHECK(entries.size() > 1 && entries[1].key->value == "description",
               "the rewritten text {} lacks the description", fuzz::Printable(*result));
    first_other = 2;
  }
  // The other keys, compared where both texts read as mappings of scalar keys.
  auto before = TopLevel(text);
  auto after = TopLevel(*result);
  FUZZ_CHECK(!before || after, "the rewritten text {} no longer reads as a mapping",
             fuzz::Printable(*result));
  if (!before) return;
  std::vector<std::pair<std::string, nlohmann::json>> kept;
  for (const auto& entry : *before) {
    if (entry.first != "name" && entry.first != "description") kept.push_back(entry);
  }
  std::vector<std::pair<std::string, nlohmann::json>> others(after->begin() + first_other,
                                                             after->end());
  FUZZ_CHECK(others == kept, "the rewrite of {} changes other keys: {}", fuzz::Printable(text),
             fuzz::Printable(*result));
}
