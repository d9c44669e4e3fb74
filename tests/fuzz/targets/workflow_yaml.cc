// The YAML reader of workflow definitions, with its budgets, and the definition decoder over
// it. Every document that reads into a value is written out as JSON (which YAML reads as flow
// style) and reads back as the same value. Small budgets for a third of the inputs make the
// limits reachable.
#include <cmath>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz.h"
#include "workflow/decode.h"
#include "workflow/yaml_document.h"

namespace tallowfen::fuzz::workflow_yaml_target {
namespace {

// NaN and infinities have no JSON form.
bool AllFinite(const nlohmann::json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (!AllFinite(item)) return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace tallowfen::fuzz::workflow_yaml_target

TALLOWFEN_FUZZ_TARGET(workflow_yaml) {
  using namespace tallowfen;
  using namespace tallowfen::workflow;
  fuzz::Input in(data);
  uint8_t mode = in.Byte();
  std::string_view text = in.Rest();
  yaml::Limits limits;
  if (mode % 3 == 0) {
    limits = {.max_depth = 8, .max_aliases = 8, .max_nodes = 200, .max_expanded_nodes = 200};
  }
  (void)DecodeDefinition(text, limits);
  auto stream = yaml::Stream::Parse(text, limits);
  if (!stream) return;
  for (const yaml::Node* doc : stream->Documents()) {
    yaml::Budget budget(limits);
    auto value = yaml::ToValue(*doc, budget);
    if (!value || !fuzz::workflow_yaml_target::AllFinite(*value)) continue;
    if (doc->kind == yaml::Kind::kMapping) {
      yaml::Budget fields_budget(limits);
      (void)yaml::MappingFields(*doc, fields_budget);
    }
    std::string written = value->dump();
    auto again = yaml::Stream::Parse(written);
    FUZZ_CHECK(again.has_value(), "value written as {} does not parse: {}",
               fuzz::Printable(written), again.error().Text());
    FUZZ_CHECK(again->Documents().size() == 1, "value written as {} is not one document",
               fuzz::Printable(written));
    yaml::Budget again_budget(yaml::Limits{});
    auto reread = yaml::ToValue(*again->Documents()[0], again_budget);
    FUZZ_CHECK(reread && *reread == *value, "value written as {} reads back as {}",
               fuzz::Printable(written),
               reread ? fuzz::Printable(reread->dump()) : reread.error().Text());
  }
}
