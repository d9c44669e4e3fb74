/*
 * Turns the workspace ids a search asks for into the flat list of ids it may read. With none asked
 * for, the repository lists the whole account; otherwise each id is looked up, checked against the
 * account and expanded to its subtree. The first failure ends the call, so no partial scope is
 * returned.
 */
#include "workspace/scope.h"

#include <set>

#include <fmt/format.h>

#include "workspace/repository.h"

namespace tallowfen::workspace {
namespace {

class WorkspaceScopeResolverImpl : public WorkspaceScopeResolver {
 public:
  explicit WorkspaceScopeResolverImpl(std::shared_ptr<WorkspaceRepository> repo)
      : repo_(std::move(repo)) {}

  base::Result<std::vector<std::string>> ResolveWorkspaceIDs(
      const base::Context& ctx, std::string_view account_id,
      const std::vector<std::string>& requested_ids) override {
    if (account_id.empty()) return base::Fail("account ID is required");
    if (requested_ids.empty()) return repo_->ListIDsByAccount(ctx, account_id);
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const std::string& id : requested_ids) {
      // A request of only empty ids gives an empty list, not the whole account.
      if (id.empty()) continue;
      auto expanded = ExpandWorkspaceSubtree(ctx, account_id, id);
      if (!expanded) return base::Fail(expanded.error());
      for (std::string& e : *expanded) {
        // For {a, b} with b under a, the expansion of b adds nothing.
        if (seen.insert(e).second) out.push_back(std::move(e));
      }
    }
    return out;
  }

 private:
  base::Result<std::vector<std::string>> ExpandWorkspaceSubtree(const base::Context& ctx,
                                                                std::string_view account_id,
                                                                const std::string& id) {
    // Read without the account, so that another account's workspace gets its own error below.
    auto ws = repo_->GetByIDUnscoped(ctx, id);
    if (!ws) return base::Fail(base::Wrapf(ws.error(), "find workspace {}", id));
    if (ws->account_id != account_id)
      return base::Failf("workspace {} does not belong to account", id);
    if (ws->path.empty()) return std::vector<std::string>{id};
    return repo_->ListIDsInSubtree(ctx, account_id, id, ws->path);
  }

  std::shared_ptr<WorkspaceRepository> repo_;
};

}  // namespace

std::shared_ptr<WorkspaceScopeResolver> NewWorkspaceScopeResolver(
    std::shared_ptr<WorkspaceRepository> repository) {
  return std::make_shared<WorkspaceScopeResolverImpl>(std::move(repository));
}

}  // namespace tallowfen::workspace
