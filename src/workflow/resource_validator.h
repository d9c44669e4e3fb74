// The resource check of a definition: every record id written under a known key (agent_id,
// document_ids, workspace_id, mcp_server_id, ...) must belong to the definition's account.
#pragma once

#include <memory>

#include "auth/caller.h"
#include "base/context.h"
#include "workflow/definition.h"

namespace tallowfen::workflow {

class WorkflowResourceValidator {
 public:
  virtual ~WorkflowResourceValidator() = default;
  // Findings (the authorizer's refusal at the id's place) for ids of other accounts or of no
  // record; none when `definition.account_id` is blank. Set the account before calling.
  virtual ValidationErrors ValidateDefinition(const base::Context& ctx,
                                              const WorkflowDefinition& definition) const = 0;
};

// Walks the parsed values of each workflow input's default, each step's configuration and each
// step's input definitions: a text or a list of texts (at any depth) under a known key is checked
// by the key's kind; ids written inside other texts as "key: id" are checked too. Placeholders
// ("<<ref>>") and ids found without a key are not checked. Each id is checked once per value
// walked. Thread-safe: holds only the thread-safe authorizer.
class ResourceValidator final : public WorkflowResourceValidator {
 public:
  explicit ResourceValidator(std::shared_ptr<const auth::ResourceAuthorizer> authorizer);
  ValidationErrors ValidateDefinition(const base::Context& ctx,
                                      const WorkflowDefinition& definition) const override;

 private:
  std::shared_ptr<const auth::ResourceAuthorizer> authorizer_;
};

// Without an authorizer the process ends with the fatal log entry "ResourceAuthorizer is
// required for WorkflowResourceValidator".
std::shared_ptr<ResourceValidator> NewWorkflowResourceValidator(
    std::shared_ptr<const auth::ResourceAuthorizer> authorizer);

}  // namespace tallowfen::workflow
