// document_tool: reads and edits the plain-text documents of the caller's account line by line
// (read, info, locate, find, insert, append, replace, delete, rename, create).
//
// Every edit of a document's text holds that document's lock (DocumentLockTable) from reading
// the text until the changed text and the status "pending" are written, so concurrent edits of
// one document run one after another and none is lost.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "document/document.h"
#include "tools/edit/lines.h"
#include "tools/edit/locks.h"
#include "tools/tool.h"
#include "workspace/service.h"

namespace tallowfen::tools::edit {

inline constexpr std::string_view kDocumentToolName = "document_tool";

// The service views the tool uses; any may be absent (the actions that need an absent one fail
// as correctable failures).
struct DocumentToolDeps {
  std::shared_ptr<document::DocumentEditor> editor;
  std::shared_ptr<document::DocumentMetadataProvider> metadata_provider;
  std::shared_ptr<document::DocumentFinder> finder;
  std::shared_ptr<document::DocumentMetadataWriter> metadata_writer;
  // Offers WorkspaceQueryProvider as well in the built system (used to check find's workspaces).
  std::shared_ptr<::tallowfen::workspace::WorkspaceSummaryProvider> workspace_provider;
  // Default: DocumentLockTable::Shared().
  std::shared_ptr<DocumentLockTable> locks;
};

// Immutable after construction and thread-safe: calls may run at the same time.
class DocumentTool final : public Tool, public AccountAccessPolicy, public ToolNotificationBuilder {
 public:
  explicit DocumentTool(DocumentToolDeps deps);

  std::string Description() const override;
  base::Result<ToolResult> Execute(const base::Context& ctx, const nlohmann::json& arguments,
                                   const auth::CallerInfo* caller,
                                   const std::vector<Reference>& references) const override;
  std::string ID() const override { return std::string(kDocumentToolName); }
  nlohmann::json InputSchema() const override;
  std::string Name() const override { return std::string(kDocumentToolName); }
  std::string Namespace() const override { return std::string(kNamespaceUser); }
  std::string Package() const override { return "edit"; }
  std::string Title() const override { return "Document Tool"; }

  CallerRequirement RequiredCaller() const override { return CallerRequirement::kAccount; }
  std::vector<ResourceBinding> ResourceBindings() const override;

  std::string BuildPreExecutionNotification(
      const ToolCallNotificationRequest& request) const override;
  std::string BuildPostExecutionNotification(
      const ToolResult& result, const ToolCallNotificationRequest& request) const override;

 private:
  using Result = base::Result<ToolResult>;

  Result ExecuteRead(const Lines& lines, int64_t from, int64_t to) const;
  Result ExecuteInfo(const base::Context& ctx, const auth::CallerInfo& caller,
                     const std::string& document_id) const;
  Result ExecuteLocate(const Lines& lines, const std::string& document_id,
                       const std::string& search) const;
  Result ExecuteFind(const base::Context& ctx, const nlohmann::json& arguments,
                     const auth::CallerInfo* caller) const;
  Result ExecuteInsert(const base::Context& ctx, const auth::CallerInfo& caller,
                       const std::string& document_id, const Lines& lines, int64_t from,
                       const std::string& content) const;
  Result ExecuteAppend(const base::Context& ctx, const auth::CallerInfo& caller,
                       const std::string& document_id, const Lines& lines,
                       const std::string& content) const;
  Result ExecuteReplace(const base::Context& ctx, const auth::CallerInfo& caller,
                        const std::string& document_id, const Lines& lines, int64_t from,
                        int64_t to, const std::string& content) const;
  Result ExecuteDelete(const base::Context& ctx, const auth::CallerInfo& caller,
                       const std::string& document_id, const Lines& lines, int64_t from,
                       int64_t to) const;
  Result ExecuteRename(const base::Context& ctx, const auth::CallerInfo& caller,
                       const std::string& document_id, const std::string& new_name) const;
  Result ExecuteCreate(const base::Context& ctx, const std::string& workspace_id,
                       const std::string& title, const std::string& initial_content,
                       const auth::CallerInfo* caller) const;
  // Writes the new lines and marks the document "pending"; the failure of the write is returned.
  base::Status Save(const base::Context& ctx, const auth::CallerInfo& caller,
                    const std::string& document_id, const Lines& lines) const;
  // The document's name for a title, or empty.
  std::string GetDocumentName(const auth::CallerInfo& caller, const std::string& document_id) const;

  DocumentToolDeps d_;
};

std::shared_ptr<DocumentTool> NewDocumentTool(DocumentToolDeps deps);

}  // namespace tallowfen::tools::edit
