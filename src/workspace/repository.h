// The workspace repository: every read of `vq_workspaces` made for the workspace service and the
// scope resolver, and the creation of workspace records.
//
// Values are always bound as query parameters; name matches of "contains" and "begins_with"
// match the given characters literally ("%", "_" and "\" only match themselves), and the subtree
// prefix built from a stored path is escaped the same way. Listings of children are confined to
// the account of the parent, and breadcrumbs to the account of the workspace, so a record that
// names a parent of another account never shows up under it.
//
// Failures of a query or save are "workspace repository: <cause>" with the cause kept
// reachable (the framework's "no rows" among them).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "workspace/types.h"

namespace tallowfen::framework {
class App;
}

namespace tallowfen::workspace {

// A workspace record as the repository returns it.
struct Workspace {
  std::string id;
  std::string account_id;
  std::string name;
  std::string description;
  std::string parent_id;  // empty for a root
  std::string path;       // "/root/.../id/", empty until the record hooks set it
};

// A workspace with the name of its parent (empty without a parent, or when the parent is of
// another account).
struct WorkspaceInfoBase {
  Workspace workspace;
  std::string parent_name;
};

// Thread-safe: implementations hold no mutable state of their own.
class WorkspaceRepository {
 public:
  virtual ~WorkspaceRepository() = default;

  // Direct children of the workspace within its account.
  virtual base::Result<int64_t> CountDirectChildren(const base::Context& ctx,
                                                    std::string_view workspace_id) = 0;
  // Stores a new record (account, name, description and parent when not empty) and writes its
  // id into `workspace.id`. The path is set by the record hooks.
  virtual base::Status Create(const base::Context& ctx, Workspace& workspace) = 0;
  // Whether GetByID finds it. Never fails.
  virtual base::Result<bool> ExistsInAccount(const base::Context& ctx, std::string_view account_id,
                                             std::string_view workspace_id) = 0;
  // Workspaces of the account by name (optionally below one parent), most recently updated
  // first; limit 10 when <= 0, at most 50.
  virtual base::Result<std::vector<Workspace>> Find(const base::Context& ctx,
                                                    std::string_view account_id,
                                                    const WorkspaceFindRequest& request) = 0;
  // Exact name anywhere in the account's tree.
  virtual base::Result<std::vector<Workspace>> FindByName(const base::Context& ctx,
                                                          std::string_view account_id,
                                                          std::string_view name, int limit) = 0;
  // Exact name under `parent_id` (the root level when empty); at most 2.
  virtual base::Result<std::vector<Workspace>> FindByNameAndParent(const base::Context& ctx,
                                                                   std::string_view account_id,
                                                                   std::string_view name,
                                                                   std::string_view parent_id) = 0;
  // nullopt for empty ids, an unreadable record or one of another account. Never fails.
  virtual std::optional<Workspace> GetByID(const base::Context& ctx, std::string_view account_id,
                                           std::string_view workspace_id) = 0;
  // The workspace whatever its account.
  virtual base::Result<Workspace> GetByIDUnscoped(const base::Context& ctx,
                                                  std::string_view workspace_id) = 0;
  // The account's workspaces among `ids`, in no particular order; empty inputs give none.
  virtual base::Result<std::vector<Workspace>> GetByIDsInAccount(
      const base::Context& ctx, std::string_view account_id,
      const std::vector<std::string>& ids) = 0;
  virtual base::Result<std::vector<Workspace>> GetByIDsUnscoped(
      const base::Context& ctx, const std::vector<std::string>& ids) = 0;
  // nullopt (and no error) when the workspace is not the account's.
  virtual base::Result<std::optional<WorkspaceInfoBase>> GetInfoBase(
      const base::Context& ctx, std::string_view account_id, std::string_view workspace_id) = 0;
  // The summary without totals; no such workspace is an error.
  virtual base::Result<WorkspaceSummary> GetSummaryBase(const base::Context& ctx,
                                                        std::string_view workspace_id) = 0;
  // Children within the parent's account, newest created first, without totals.
  virtual base::Result<std::vector<WorkspaceSummary>> ListChildSummariesBase(
      const base::Context& ctx, std::string_view parent_id) = 0;
  // Children of the account's workspace, newest created first.
  virtual base::Result<std::vector<Workspace>> ListChildren(const base::Context& ctx,
                                                            std::string_view account_id,
                                                            std::string_view parent_id) = 0;
  virtual base::Result<std::vector<std::string>> ListIDsByAccount(const base::Context& ctx,
                                                                  std::string_view account_id) = 0;
  // The workspace and every workspace of the account whose stored path begins with `path`.
  virtual base::Result<std::vector<std::string>> ListIDsInSubtree(const base::Context& ctx,
                                                                  std::string_view account_id,
                                                                  std::string_view workspace_id,
                                                                  std::string_view path) = 0;
  // The account's root workspaces, newest created first, without totals.
  virtual base::Result<std::vector<WorkspaceSummary>> ListRootSummariesBase(
      const base::Context& ctx, std::string_view account_id) = 0;
};

// The repository over the framework's record store (read when each call runs, so it may be made
// before the framework is bootstrapped). Fails with "workspace repository: app is required"
// without an application.
base::Result<std::shared_ptr<WorkspaceRepository>> NewWorkspaceRepository(framework::App* app);

}  // namespace tallowfen::workspace
