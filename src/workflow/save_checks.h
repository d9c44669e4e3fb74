// The checks a parsed definition must pass before it is stored for its account, shared by the
// record hooks of definitions, the validate route and pack installation.
#pragma once

#include "base/context.h"
#include "workflow/definition.h"
#include "workflow/definition_loader.h"
#include "workflow/resource_validator.h"

namespace tallowfen::workflow {

// The resource check (every id under a known key belongs to `definition.account_id`), followed by
// the sub-workflow reference check (targets exist in the account, are enabled, are not the
// definition itself and lead back to it by no path). Set the definition's account, and its id
// and the name it is saved under when it is stored already, before calling: the references are
// then resolved as they will stand after the save (a rename can close a cycle through
// definitions that name it by its new name). An absent collaborator skips its check.
ValidationErrors ValidateDefinitionForSave(const base::Context& ctx,
                                           const WorkflowDefinition& definition,
                                           const WorkflowResourceValidator* resource_validator,
                                           const WorkflowDefinitionLoader* definition_loader);

}  // namespace tallowfen::workflow
