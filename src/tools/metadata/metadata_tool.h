// metadata_tool: the key/value metadata rows of one document or one workspace (add, view, list,
// remove), and documents found by a column or a metadata value (find).
//
// The keys the system maintains itself (the line count, the file times, the creator provenance
// and the extractor's keys) are refused for add and remove, so a model cannot overwrite or drop
// them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "document/document.h"
#include "tools/tool.h"
#include "workspace/service.h"

namespace tallowfen::tools::metadata {

inline constexpr std::string_view kMetadataToolName = "metadata_tool";

// The keys of the content extractor ("meta.extractor.content_converted_at", ...) begin so.
inline constexpr std::string_view kExtractorKeyPrefix = "meta.extractor.";

// True for a key that only the system writes: the line count, the file times, the creator
// provenance and the extractor's keys (compared without surrounding white space).
bool IsReservedMetadataKey(std::string_view key);

// Every view may be absent (the actions that need an absent one fail as correctable failures).
struct MetadataToolDeps {
  std::shared_ptr<document::DocumentMetadataReader> doc_reader;
  std::shared_ptr<document::DocumentMetadataWriter> doc_writer;
  std::shared_ptr<document::DocumentMetadataDeleter> doc_deleter;
  std::shared_ptr<document::DocumentFinder> doc_finder;
  std::shared_ptr<::tallowfen::workspace::WorkspaceMetadataReader> ws_reader;
  std::shared_ptr<::tallowfen::workspace::WorkspaceMetadataWriter> ws_writer;
  std::shared_ptr<::tallowfen::workspace::WorkspaceMetadataDeleter> ws_deleter;
  // Offers WorkspaceQueryProvider as well in the built system (used to check find's workspaces).
  std::shared_ptr<::tallowfen::workspace::WorkspaceSummaryProvider> workspace_provider;
};

// Immutable after construction and thread-safe.
class MetadataTool final : public Tool, public AccountAccessPolicy {
 public:
  explicit MetadataTool(MetadataToolDeps deps) : d_(std::move(deps)) {}

  std::string Description() const override;
  base::Result<ToolResult> Execute(const base::Context& ctx, const nlohmann::json& arguments,
                                   const auth::CallerInfo* caller,
                                   const std::vector<Reference>& references) const override;
  std::string ID() const override { return std::string(kMetadataToolName); }
  nlohmann::json InputSchema() const override;
  std::string Name() const override { return std::string(kMetadataToolName); }
  std::string Namespace() const override { return std::string(kNamespaceUser); }
  std::string Package() const override { return "metadata"; }
  std::string Title() const override { return "Metadata Tool"; }

  CallerRequirement RequiredCaller() const override { return CallerRequirement::kAccount; }
  std::vector<ResourceBinding> ResourceBindings() const override;

 private:
  using Result = base::Result<ToolResult>;
  struct Target;  // the resolved document or workspace

  Result ExecuteAdd(const base::Context& ctx, const nlohmann::json& arguments,
                    const auth::CallerInfo& caller, const std::string& scope,
                    const std::vector<Reference>& references) const;
  Result ExecuteView(const base::Context& ctx, const nlohmann::json& arguments,
                     const auth::CallerInfo& caller, const std::string& scope,
                     const std::vector<Reference>& references) const;
  Result ExecuteList(const base::Context& ctx, const nlohmann::json& arguments,
                     const auth::CallerInfo& caller, const std::string& scope,
                     const std::vector<Reference>& references) const;
  Result ExecuteRemove(const base::Context& ctx, const nlohmann::json& arguments,
                       const auth::CallerInfo& caller, const std::string& scope,
                       const std::vector<Reference>& references) const;
  Result ExecuteFind(const base::Context& ctx, const nlohmann::json& arguments,
                     const auth::CallerInfo& caller) const;

  MetadataToolDeps d_;
};

std::shared_ptr<MetadataTool> NewMetadataTool(MetadataToolDeps deps);

}  // namespace tallowfen::tools::metadata
