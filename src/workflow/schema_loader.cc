/*
 * Turns workflow YAML into a checked definition, or into a list of findings with the path of each
 * problem. Decoding comes first, then defaults are filled in, then hand-written checks and the
 * compiled JSON schema run over the result. The semantic checks come last and only on a definition
 * whose structure the schema accepts. The schema is compiled once, when the loader is created, and
 * reused for each definition.
 */
#include "workflow/schema_loader.h"

#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "log/log.h"
#include "workflow/decode.h"
#include "workflow/definition_schema.h"

namespace tallowfen::workflow {
namespace {

const std::set<std::string>& ValueTypes() {
  static const std::set<std::string> kTypes = {"string", "number", "boolean", "object", "array"};
  return kTypes;
}

// Changes the definition in place so the later checks see the defaults: a step config that is no
// object becomes {}, and an input without a value source becomes "provided". Null entries are
// skipped.
void Normalize(WorkflowDefinition& d) {
  for (auto& s : d.steps) {
    if (!s) continue;
    if (!s->config.is_object()) s->config = Value::object();
    for (auto& in : s->inputs) {
      if (in && in->value_source.empty()) in->value_source = "provided";
    }
  }
}

}  // namespace

base::Result<std::shared_ptr<SchemaLoader>> SchemaLoader::Create() {
  auto schema = jsonschema::Schema::Compile(DefinitionSchemaDocument());
  if (!schema) return base::Fail(schema.error());
  return std::shared_ptr<SchemaLoader>(new SchemaLoader(std::move(*schema)));
}

std::shared_ptr<SchemaLoader> NewSchemaLoader() {
  auto loader = SchemaLoader::Create();
  if (!loader) {
    log::Fatal().Msgf("failed to generate schema: {}", loader.error().Text());
    return nullptr;
  }
  return *loader;
}

std::expected<WorkflowDefinition, ValidationErrors> SchemaLoader::LoadWorkflow(
    std::string_view text) const {
  auto definition = DecodeDefinition(text);
  if (!definition) {
    ValidationErrors errors;
    // A parse failure is reported as a finding too, so callers handle one kind of error.
    errors.Add("root", fmt::format("failed to parse YAML: {}", definition.error().Text()));
    return std::unexpected(std::move(errors));
  }
  ValidationErrors errors = ValidateWorkflow(*definition);
  if (errors.HasErrors()) return std::unexpected(std::move(errors));
  // The definition returned includes the defaults filled in during validation.
  return std::move(*definition);
}

// Collects findings without stopping at the first. Null entries and blank names are passed over
// here. Paths count from zero: the second input of the first step is steps[0].inputs[1].
ValidationErrors SchemaLoader::OwnChecks(const WorkflowDefinition& d) const {
  ValidationErrors out;
  auto not_identifier = [](const std::string& name) { return !IsIdentifier(name); };
  for (size_t i = 0; i < d.workflow_inputs.size(); ++i) {
    const auto& in = d.workflow_inputs[i];
    if (in && !in->name.empty() && not_identifier(in->name)) {
      out.Add(fmt::format("workflow_inputs[{}].name", i),
              fmt::format("workflow input name {} {}", base::Quote(in->name), kIdentifierPhrase));
    }
  }
  for (size_t i = 0; i < d.workflow_outputs.size(); ++i) {
    const auto& o = d.workflow_outputs[i];
    if (o && !o->name.empty() && not_identifier(o->name)) {
      out.Add(fmt::format("workflow_outputs[{}].name", i),
              fmt::format("workflow output name {} {}", base::Quote(o->name), kIdentifierPhrase));
    }
  }
  for (size_t i = 0; i < d.steps.size(); ++i) {
    const auto& s = d.steps[i];
    if (!s) continue;
    for (size_t j = 0; j < s->inputs.size(); ++j) {
      const auto& in = s->inputs[j];
      if (!in || in->name.empty()) continue;
      std::string b = fmt::format("steps[{}].inputs[{}]", i, j);
      if (not_identifier(in->name)) {
        out.Add(b + ".name",
                fmt::format("step input name {} {}", base::Quote(in->name), kIdentifierPhrase));
      }
      if (!in->validation) continue;
      const ValidationRule& r = *in->validation;
      // Compared only when both bounds are set. Equal bounds pass: min 5 with max 5 is fine, min 5
      // with max 3 is reported.
      if (r.min && r.max && *r.max < *r.min) {
        out.Add(b, fmt::format("min constraint ({}) cannot be greater than max constraint ({})",
                               FormatNumber(*r.min), FormatNumber(*r.max)));
      }
      if (r.min_length && r.max_length && *r.max_length < *r.min_length) {
        out.Add(b,
                fmt::format(
                    "min_length constraint ({}) cannot be greater than max_length constraint ({})",
                    *r.min_length, *r.max_length));
      }
      if (!r.pattern.empty()) {
        // The pattern is compiled only to learn whether it is valid. RE2's own error logging is
        // off because the message goes into the finding.
        RE2::Options options;
        options.set_log_errors(false);
        RE2 re(r.pattern, options);
        if (!re.ok()) out.Add(b + ".pattern", fmt::format("invalid regex pattern: {}", re.error()));
      }
    }
    for (size_t j = 0; j < s->outputs.size(); ++j) {
      const auto& o = s->outputs[j];
      if (!o || o->name.empty()) continue;
      std::string b = fmt::format("steps[{}].outputs[{}]", i, j);
      if (not_identifier(o->name)) {
        out.Add(b + ".name",
                fmt::format("step output name {} {}", base::Quote(o->name), kIdentifierPhrase));
      }
      // An empty type is not in the set, so it is reported as well; the same holds for the format
      // below.
      if (!ValueTypes().contains(o->type)) {
        out.Add(b + ".type",
                fmt::format("invalid output type {}, must be one of: string, number, boolean, "
                            "object, array",
                            base::Quote(o->type)));
      }
      static const std::set<std::string> kFormats = {"json", "csv", "text", "bytes"};
      if (!kFormats.contains(o->format)) {
        out.Add(b + ".format",
                fmt::format("invalid output format {}, must be one of: json, csv, text, bytes",
                            base::Quote(o->format)));
      }
    }
  }
  return out;
}

// Takes a non-const reference because it fills in defaults, which must happen before the schema
// instance is built from the definition.
ValidationErrors SchemaLoader::ValidateWorkflow(WorkflowDefinition& definition) const {
  Normalize(definition);
  log::Trace().Str("workflow_id", definition.id).Msg("Validating workflow");
  ValidationErrors out = OwnChecks(definition);
  std::vector<jsonschema::Finding> structural =
      schema_.Validate(DefinitionSchemaInstance(definition));
  // Findings from the hand-written checks do not stop the semantic ones; only structural findings
  // do. A badly named input in a well-formed definition is therefore reported together with any
  // semantic problems.
  if (structural.empty()) {
    out.Append(semantic_.Validate(definition));
    return out;
  }
  nlohmann::json detailed = nlohmann::json::object();
  for (jsonschema::Finding& f : structural) {
    // Copied for the log before the next line moves both strings away. Two findings at one path
    // leave only the later message in the log object.
    detailed[f.path] = f.message;
    out.Add(std::move(f.path), std::move(f.message));
  }
  log::Error()
      .Str("workflow_id", definition.id)
      .Any("detailedErrors", detailed)
      .Msg("Workflow schema validation failed");
  return out;
}

}  // namespace tallowfen::workflow
