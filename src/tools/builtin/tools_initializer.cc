/*
 * Builds the four built-in tools from three shared services and hands them to a registry. The
 * factory at the end stores the services in the implementation class, and registration then passes
 * each tool the views of them it needs, stopping at the first refusal.
 */
#include "tools/builtin/tools_initializer.h"

#include "document/document.h"
#include "log/log.h"
#include "search/service.h"
#include "tools/edit/document_tool.h"
#include "tools/metadata/metadata_tool.h"
#include "tools/registry.h"
#include "tools/search/search_tool.h"
#include "tools/workspace/workspace_tool.h"
#include "workspace/service.h"

namespace tallowfen::tools::builtin {

namespace {

namespace doc = ::tallowfen::document;
namespace srch = ::tallowfen::search;
namespace ws = ::tallowfen::workspace;

// Its members are set once in the constructor and only copied afterwards.
class ToolsInitializerImpl final : public ToolsInitializer {
 public:
  ToolsInitializerImpl(std::shared_ptr<srch::SearchService> search,
                       std::shared_ptr<doc::DocumentService> documents,
                       std::shared_ptr<ws::WorkspaceService> workspaces)
      : search_(std::move(search)),
        documents_(std::move(documents)),
        workspaces_(std::move(workspaces)) {}

  // Builds new tools on each call and keeps no record of earlier calls, so a second call offers
  // the registry the same names again.
  base::Status RegisterTools(ToolRegistry& registry) const override {
    // Gives up the tool to the registry. Logging happens here, so the call sites only pass the
    // status on.
    auto registered = [&](std::shared_ptr<Tool> tool, std::string_view name) -> base::Status {
      if (auto st = registry.RegisterTool(std::move(tool)); !st) {
        log::Warn().Err(st.error()).Msgf("Failed to register {}", name);
        return st;
      }
      return base::Ok();
    };
    // The views of an absent service are absent.
    if (auto st = registered(search::NewSearchTool(search_, documents_, workspaces_),
                             search::kSearchToolName);
        !st)
      return st;

    // One document service fills four roles here, so edits, lookups and metadata writes all reach
    // the same object.
    edit::DocumentToolDeps d;
    d.editor = documents_;
    d.metadata_provider = documents_;
    d.finder = documents_;
    d.metadata_writer = documents_;
    d.workspace_provider = workspaces_;
    if (auto st = registered(edit::NewDocumentTool(std::move(d)), edit::kDocumentToolName); !st)
      return st;

    if (auto st = registered(workspace::NewWorkspaceTool(workspaces_, workspaces_),
                             workspace::kWorkspaceToolName);
        !st)
      return st;

    // Reading, writing and deleting are separate roles, again filled by the same two services.
    metadata::MetadataToolDeps m;
    m.doc_reader = documents_;
    m.doc_writer = documents_;
    m.doc_deleter = documents_;
    m.doc_finder = documents_;
    m.ws_reader = workspaces_;
    m.ws_writer = workspaces_;
    m.ws_deleter = workspaces_;
    m.workspace_provider = workspaces_;
    // The last status is the result of the whole registration; a tool added after this one needs
    // the same early return as those above.
    return registered(metadata::NewMetadataTool(std::move(m)), metadata::kMetadataToolName);
  }

 private:
  std::shared_ptr<srch::SearchService> search_;
  std::shared_ptr<doc::DocumentService> documents_;
  std::shared_ptr<ws::WorkspaceService> workspaces_;
};

}  // namespace

// Callers get only the interface, as the implementation is local to this file.
std::unique_ptr<ToolsInitializer> NewToolsInitializer(
    std::shared_ptr<srch::SearchService> search, std::shared_ptr<doc::DocumentService> documents,
    std::shared_ptr<ws::WorkspaceService> workspaces) {
  return std::make_unique<ToolsInitializerImpl>(std::move(search), std::move(documents),
                                                std::move(workspaces));
}

}  // namespace tallowfen::tools::builtin
