// Stored definitions: the loader that reads a definition record (always through the full
// check of the schema loader), resolves the target of a sub-workflow or loop step by id or by
// name, and the check that a definition's sub-workflow references name existing, enabled
// definitions of its account without leading back to it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "framework/store/source.h"
#include "workflow/definition.h"
#include "workflow/schema_loader.h"

namespace tallowfen::framework::store {
class Store;
}

namespace tallowfen::workflow {

inline constexpr std::string_view kDefinitionsCollection = "wf_workflow_definitions";

class WorkflowDefinitionLoader {
 public:
  virtual ~WorkflowDefinitionLoader() = default;
  // The stored definition with `ID`, `AccountID`, `Name`, `Description` and `UpdatedAt` from
  // the record. No account check. Errors: "workflow definition loader: <store error>",
  // "workflow definition loader: workflow <id> has no yaml", WorkflowValidationError.
  virtual base::Result<std::shared_ptr<const WorkflowDefinition>> LoadDefinition(
      const base::Context& ctx, std::string_view id) const = 0;
  // An enabled definition by id (the name is then ignored), else by exact name within the
  // account. Errors: SubworkflowNotFoundError (also for an id of another account),
  // SubworkflowDisabledError, WorkflowValidationError, or "workflow definition loader: ..."
  // ("workflow_id or workflow_name is required", "ambiguous workflow name %q", store errors).
  virtual base::Result<std::shared_ptr<const WorkflowDefinition>> ResolveDefinition(
      const base::Context& ctx, std::string_view account_id, std::string_view workflow_id,
      std::string_view workflow_name) const = 0;
};

// Thread-safe: holds only its collaborators; every call reads the store afresh.
class DefinitionLoader final : public WorkflowDefinitionLoader {
 public:
  DefinitionLoader(framework::store::StoreSource store,
                   std::shared_ptr<const WorkflowSchemaLoader> schema_loader);

  base::Result<std::shared_ptr<const WorkflowDefinition>> LoadDefinition(
      const base::Context& ctx, std::string_view id) const override;
  base::Result<std::shared_ptr<const WorkflowDefinition>> ResolveDefinition(
      const base::Context& ctx, std::string_view account_id, std::string_view workflow_id,
      std::string_view workflow_name) const override;

 private:
  framework::store::StoreSource store_;
  std::shared_ptr<const WorkflowSchemaLoader> schema_loader_;
};

// Every sub-workflow and loop step must name a definition of `definition.account_id` that
// exists, is enabled, is not the definition itself and does not lead back to it (cycles among
// the stored definitions it reaches count too). Findings are at steps[i].config. With no
// definition or no loader there are none. Runs on every save of a definition and before a pack
// installs one, as well as in the validate route.
ValidationErrors ValidateSubworkflowReferences(const base::Context& ctx,
                                               const WorkflowDefinition* definition,
                                               const WorkflowDefinitionLoader* loader);

}  // namespace tallowfen::workflow
