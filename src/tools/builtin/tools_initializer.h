// Registration of the built-in tools (search, document, workspace and metadata) in the tool
// registry, each built from the narrow views of the services it works with.
#pragma once

#include <memory>

#include "base/error.h"

namespace tallowfen::document {
class DocumentService;
}
namespace tallowfen::search {
class SearchService;
}
namespace tallowfen::workspace {
class WorkspaceService;
}
namespace tallowfen::tools {
class ToolRegistry;
}

namespace tallowfen::tools::builtin {

// Holds the three services and nothing else; thread-safe (RegisterTools is meant to run once,
// at start-up).
class ToolsInitializer {
 public:
  virtual ~ToolsInitializer() = default;
  // Registers search_tool, document_tool, workspace_tool and metadata_tool in that order. The
  // first refusal is logged ("Failed to register <tool>") and returned at once; tools registered
  // before it stay in the registry.
  virtual base::Status RegisterTools(ToolRegistry& registry) const = 0;
};

std::unique_ptr<ToolsInitializer> NewToolsInitializer(
    std::shared_ptr<::tallowfen::search::SearchService> search,
    std::shared_ptr<::tallowfen::document::DocumentService> documents,
    std::shared_ptr<::tallowfen::workspace::WorkspaceService> workspaces);

}  // namespace tallowfen::tools::builtin
