#include "workflow/save_checks.h"

namespace tallowfen::workflow {

ValidationErrors ValidateDefinitionForSave(const base::Context& ctx,
                                           const WorkflowDefinition& definition,
                                           const WorkflowResourceValidator* resource_validator,
                                           const WorkflowDefinitionLoader* definition_loader) {
  ValidationErrors out;
  if (resource_validator != nullptr) out = resource_validator->ValidateDefinition(ctx, definition);
  out.Append(ValidateSubworkflowReferences(ctx, &definition, definition_loader));
  return out;
}

}  // namespace tallowfen::workflow
