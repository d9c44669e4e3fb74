// workspace_tool: one workspace with its parent, breadcrumb and children (info), the documents of
// a workspace (list), workspaces found by name (find), and an idempotent create under an
// optional parent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/tool.h"
#include "workspace/service.h"

namespace tallowfen::tools::workspace {

// Declares a tool that offers four workspace actions behind a single Execute. Execute validates
// the call and passes the caller's account ID to one private method per action. Three of these use
// the query provider and the fourth uses the creator, so a tool with one of the two can still
// serve part of its actions. The notification builders are separate from that path and work from
// the request or the finished result alone.
inline constexpr std::string_view kWorkspaceToolName = "workspace_tool";

// The tool's map of one workspace: "workspace_id", "name", "description", "path", "parent_id",
// "parent_name", "workspace_path" (crumbs) and "sub_workspaces".
nlohmann::json WorkspaceInfoPayload(const ::tallowfen::workspace::WorkspaceInfo& info);

// Immutable after construction and thread-safe. Either view may be absent.
class WorkspaceTool final : public Tool,
                            public AccountAccessPolicy,
                            public ToolNotificationBuilder {
 public:
  // Null pointers are accepted without complaint; Execute reports the lack when an action needs
  // the absent one.
  WorkspaceTool(std::shared_ptr<::tallowfen::workspace::WorkspaceQueryProvider> provider,
                std::shared_ptr<::tallowfen::workspace::WorkspaceCreator> creator)
      : provider_(std::move(provider)), creator_(std::move(creator)) {}

  std::string Description() const override;
  // A null caller or an empty account ID is answered with a result, not dereferenced or failed.
  base::Result<ToolResult> Execute(const base::Context& ctx, const nlohmann::json& arguments,
                                   const auth::CallerInfo* caller,
                                   const std::vector<Reference>& references) const override;
  std::string ID() const override { return std::string(kWorkspaceToolName); }
  nlohmann::json InputSchema() const override;
  std::string Name() const override { return std::string(kWorkspaceToolName); }
  std::string Namespace() const override { return std::string(kNamespaceUser); }
  std::string Package() const override { return "workspace"; }
  std::string Title() const override { return "Workspace Tool"; }

  CallerRequirement RequiredCaller() const override { return CallerRequirement::kAccount; }
  std::vector<ResourceBinding> ResourceBindings() const override;

  // Returns an empty string when the action is missing or unknown.
  std::string BuildPreExecutionNotification(
      const ToolCallNotificationRequest& request) const override;
  // Depends on the payload keys action, found_count and name that the Execute methods write.
  std::string BuildPostExecutionNotification(
      const ToolResult& result, const ToolCallNotificationRequest& request) const override;

 private:
  using Result = base::Result<ToolResult>;
  // The four methods below rely on Execute having checked the account and the matching pointer;
  // they test neither again.
  Result ExecuteInfo(const base::Context& ctx, const nlohmann::json& arguments,
                     const std::string& account_id) const;
  Result ExecuteList(const base::Context& ctx, const nlohmann::json& arguments,
                     const std::string& account_id) const;
  Result ExecuteFind(const base::Context& ctx, const nlohmann::json& arguments,
                     const std::string& account_id) const;
  Result ExecuteCreate(const base::Context& ctx, const nlohmann::json& arguments,
                       const std::string& account_id) const;

  // Shared ownership keeps both services alive as long as the tool. The pointers are set once, in
  // the constructor.
  std::shared_ptr<::tallowfen::workspace::WorkspaceQueryProvider> provider_;
  std::shared_ptr<::tallowfen::workspace::WorkspaceCreator> creator_;
};

std::shared_ptr<WorkspaceTool> NewWorkspaceTool(
    std::shared_ptr<::tallowfen::workspace::WorkspaceQueryProvider> provider,
    std::shared_ptr<::tallowfen::workspace::WorkspaceCreator> creator);

}  // namespace tallowfen::tools::workspace
