// Record hooks of `vq_workspaces`: workspace paths follow the tree (the server computes them, a
// client's path is ignored), a workspace's files and vectors go before it does, and its parent
// must belong to its own account and lie outside its own subtree.
#pragma once

namespace tallowfen::framework {
class App;
}
namespace tallowfen::metadata {
class MetadataRepository;
}
namespace tallowfen::vector {
class VectorService;
}

namespace tallowfen::app {

// Binds the hooks on `app`. `metadata` (and `vectors`, when given) must outlive the app.
void RegisterWorkspaceHooks(framework::App& app, const metadata::MetadataRepository& metadata,
                            vector::VectorService* vectors);

}  // namespace tallowfen::app
