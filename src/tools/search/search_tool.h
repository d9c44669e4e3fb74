// search_tool: one semantic (vector) search over the chunks of the open document, the current
// workspace, a list of documents or a list of workspaces, with the named documents and
// workspaces checked for existence first.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "document/document.h"
#include "search/service.h"
#include "tools/tool.h"
#include "workspace/service.h"

namespace tallowfen::tools::search {

inline constexpr std::string_view kSearchToolName = "search_tool";

// What the scope of a call resolved to: the workspaces to search and the "doc_id" filter (a
// text, a list of texts, or null for none).
struct ResolvedScope {
  std::vector<std::string> workspace_ids;
  nlohmann::json doc_filter;
};

// Resolves `scope` from the arguments and the chat references. A failure is the
// "invalid_tool_input" error to hand to the model; an unknown scope resolves to nullopt.
base::Result<std::optional<ResolvedScope>> ResolveScope(std::string_view scope,
                                                        const nlohmann::json& arguments,
                                                        const std::vector<Reference>& references);

// The effective hit limit and score threshold of the arguments, or the invalid-input error.
struct SearchParameters {
  std::string query;
  int64_t limit = 3;
  float score_threshold = 0.1f;
};
base::Result<SearchParameters> ExtractSearchInput(const nlohmann::json& arguments);

// Immutable after construction and thread-safe.
class SearchTool final : public Tool, public AccountAccessPolicy, public ToolNotificationBuilder {
 public:
  SearchTool(std::shared_ptr<::tallowfen::search::BasicSearchExecutor> executor,
             std::shared_ptr<document::DocumentProvider> documents,
             std::shared_ptr<::tallowfen::workspace::WorkspaceSummaryProvider> workspaces);

  std::string Description() const override;
  base::Result<ToolResult> Execute(const base::Context& ctx, const nlohmann::json& arguments,
                                   const auth::CallerInfo* caller,
                                   const std::vector<Reference>& references) const override;
  std::string ID() const override { return std::string(kSearchToolName); }
  nlohmann::json InputSchema() const override;
  std::string Name() const override { return std::string(kSearchToolName); }
  std::string Namespace() const override { return std::string(kNamespaceUser); }
  std::string Package() const override { return "search"; }
  std::string Title() const override { return "Search Tool"; }

  CallerRequirement RequiredCaller() const override { return CallerRequirement::kAccount; }
  std::vector<ResourceBinding> ResourceBindings() const override;

  std::string BuildPreExecutionNotification(
      const ToolCallNotificationRequest& request) const override;
  std::string BuildPostExecutionNotification(
      const ToolResult& result, const ToolCallNotificationRequest& request) const override;

 private:
  // A correctable result when a named record is missing (or denied); nullopt to go ahead.
  std::optional<ToolResult> ValidateDocumentsExist(const base::Context& ctx,
                                                   const auth::CallerInfo* caller,
                                                   const std::vector<std::string>& ids) const;
  std::optional<ToolResult> ValidateWorkspacesExist(const base::Context& ctx,
                                                    const auth::CallerInfo* caller,
                                                    const std::vector<std::string>& ids) const;

  std::shared_ptr<::tallowfen::search::BasicSearchExecutor> executor_;
  std::shared_ptr<document::DocumentProvider> documents_;
  std::shared_ptr<::tallowfen::workspace::WorkspaceSummaryProvider> workspaces_;
};

// Without a document or workspace provider: the fatal log entries "DocumentService is required
// for SearchTool" and "WorkspaceService is required for SearchTool".
std::shared_ptr<SearchTool> NewSearchTool(
    std::shared_ptr<::tallowfen::search::BasicSearchExecutor> executor,
    std::shared_ptr<document::DocumentProvider> documents,
    std::shared_ptr<::tallowfen::workspace::WorkspaceSummaryProvider> workspaces);

}  // namespace tallowfen::tools::search
