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
  auto before = TopLevel(text);
  auto after = TopLevel(*result);
  FUZZ_CHECK(after.has_value(), "the rewritten text {} has no top-level mapping",
             fuzz::Printable(*result));
  std::string trimmed_name(base::TrimSpace(name));
  std::string trimmed_description(base::TrimSpace(description));
  FUZZ_CHECK(!after->empty() && (*after)[0].first == "name" && (*after)[0].second == trimmed_name,
             "the rewritten text {} does not begin with the name", fuzz::Printable(*result));
  size_t first_other = 1;
  if (!trimmed_description.empty()) {
    FUZZ_CHECK(after->size() > 1 && (*after)[1].first == "description",
               "the rewritten text {} lacks the description", fuzz::Printable(*result));
    first_other = 2;
  }
  if (!before) return;  // a text the reader refuses as a mapping but the rewrite took
  std::vector<std::pair<std::string, nlohmann::json>> kept;
  for (const auto& entry : *before) {
    if (entry.first != "name" && entry.first != "description") kept.push_back(entry);
  }
  std::vector<std::pair<std::string, nlohmann::json>> others(after->begin() + first_other,
                                                             after->end());
  FUZZ_CHECK(others == kept, "the rewrite of {} changes other keys: {}", fuzz::Printable(text),
             fuzz::Printable(*result));
}
