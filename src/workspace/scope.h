// The search scope: which workspaces a search may look into.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tallowfen::workspace {

class WorkspaceRepository;

// Thread-safe.
class WorkspaceScopeResolver {
 public:
  virtual ~WorkspaceScopeResolver() = default;
  // Each requested workspace of the account with all its descendants, every id once in the
  // order first met (empty ids are skipped); every workspace of the account when none is
  // requested. An id of no workspace fails with "find workspace <id>: <cause>", one of another
  // account with "workspace <id> does not belong to account"; an empty account id with
  // "account ID is required".
  virtual base::Result<std::vector<std::string>> ResolveWorkspaceIDs(
      const base::Context& ctx, std::string_view account_id,
      const std::vector<std::string>& requested_ids) = 0;
};

// The resolver over the repository.
std::shared_ptr<WorkspaceScopeResolver> NewWorkspaceScopeResolver(
    std::shared_ptr<WorkspaceRepository> repository);

}  // namespace tallowfen::workspace
