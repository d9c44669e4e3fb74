// The schema loader: the one entry point through which definition text becomes a checked
// WorkflowDefinition. It parses the YAML, normalises absent lists, runs its own checks of names,
// output types and validation rules, the structural check against the definition schema and,
// only when that passes, the semantic check. Every problem is a finding; a definition is usable
// only when there are none.
//
// Also: InjectDefinitionMetadataIntoYAML, which rewrites definition text on save so that it
// begins with the record's name and description.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "base/error.h"
#include "workflow/definition.h"
#include "workflow/json_schema.h"
#include "workflow/semantic.h"

namespace tallowfen::workflow {

class WorkflowSchemaLoader {
 public:
  virtual ~WorkflowSchemaLoader() = default;
  // The definition when there is no finding, else the findings.
  virtual std::expected<WorkflowDefinition, ValidationErrors> LoadWorkflow(
      std::string_view text) const = 0;
  // Normalises `definition` in place and returns its findings (empty when valid). Pass only a
  // definition nobody else reads yet.
  virtual ValidationErrors ValidateWorkflow(WorkflowDefinition& definition) const = 0;
};

// Thread-safe: the compiled schema and patterns are read-only after construction.
class SchemaLoader final : public WorkflowSchemaLoader {
 public:
  // Fails only when the schema's own declarations are wrong.
  static base::Result<std::shared_ptr<SchemaLoader>> Create();

  std::expected<WorkflowDefinition, ValidationErrors> LoadWorkflow(
      std::string_view text) const override;
  ValidationErrors ValidateWorkflow(WorkflowDefinition& definition) const override;

 private:
  SchemaLoader(jsonschema::Schema schema) : schema_(std::move(schema)) {}
  ValidationErrors OwnChecks(const WorkflowDefinition& definition) const;

  jsonschema::Schema schema_;
  SemanticValidator semantic_;
};

// The loader; a schema that cannot be built ends the process with the fatal log entry
// "failed to generate schema: <cause>".
std::shared_ptr<SchemaLoader> NewSchemaLoader();

// Rewrites `text` so that its top-level mapping begins with the key "name" (the trimmed name,
// written as text) and, when the trimmed description is not empty, "description" (a literal
// block); earlier "name" and "description" keys are removed. The rest of the document is kept as
// written, comments included. Errors: "inject workflow metadata: name is required", "inject
// workflow metadata: expected document root" (no document or an empty one), "inject workflow
// metadata: expected mapping root", "inject workflow metadata: <parse error>".
base::Result<std::string> InjectDefinitionMetadataIntoYAML(std::string_view text,
                                                           std::string_view name,
                                                           std::string_view description);

}  // namespace tallowfen::workflow
