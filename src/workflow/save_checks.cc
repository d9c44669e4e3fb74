#include "workflow/save_checks.h"

#include <memory>

#include "base/strings.h"

namespace tallowfen::workflow {
namespace {

// The stored definitions as they will stand once `self` is saved: its id and its (new) name
// resolve to `self`, and the name it had before resolves to nothing. So a rename that closes a
// cycle of sub-workflow references, with definitions that name it by its new name, is seen
// before it is stored.
class SavedSoonLoader final : public WorkflowDefinitionLoader {
 public:
  SavedSoonLoader(const WorkflowDefinitionLoader& stored, const WorkflowDefinition& self)
      : stored_(stored), self_(std::make_shared<const WorkflowDefinition>(self)) {}

  base::Result<std::shared_ptr<const WorkflowDefinition>> LoadDefinition(
      const base::Context& ctx, std::string_view id) const override {
    if (id == self_->id) return self_;
    return stored_.LoadDefinition(ctx, id);
  }

  base::Result<std::shared_ptr<const WorkflowDefinition>> ResolveDefinition(
      const base::Context& ctx, std::string_view account_id, std::string_view workflow_id,
      std::string_view workflow_name) const override {
    std::string_view id = base::TrimSpace(workflow_id);
    std::string_view name = base::TrimSpace(workflow_name);
    bool is_self = id.empty() ? (!name.empty() && name == self_->name) : id == self_->id;
    if (is_self && base::TrimSpace(account_id) == self_->account_id) {
      if (!self_->enabled) {
        return base::Fail(ToError(SubworkflowDisabledError{self_->id, self_->name}));
      }
      return self_;
    }
    auto found = stored_.ResolveDefinition(ctx, account_id, workflow_id, workflow_name);
    if (found && id.empty() && (*found)->id == self_->id) {
      // The stored record still carries the name it is about to lose.
      return base::Fail(ToError(SubworkflowNotFoundError{"", std::string(name)}));
    }
    return found;
  }

 private:
  const WorkflowDefinitionLoader& stored_;
  std::shared_ptr<const WorkflowDefinition> self_;
};

}  // namespace

ValidationErrors ValidateDefinitionForSave(const base::Context& ctx,
                                           const WorkflowDefinition& definition,
                                           const WorkflowResourceValidator* resource_validator,
                                           const WorkflowDefinitionLoader* definition_loader) {
  ValidationErrors out;
  if (resource_validator != nullptr) out = resource_validator->ValidateDefinition(ctx, definition);
  if (definition_loader != nullptr && !definition.id.empty()) {
    SavedSoonLoader soon(*definition_loader, definition);
    out.Append(ValidateSubworkflowReferences(ctx, &definition, &soon));
  } else {
    out.Append(ValidateSubworkflowReferences(ctx, &definition, definition_loader));
  }
  return out;
}

}  // namespace tallowfen::workflow
