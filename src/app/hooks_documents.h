// Record hooks of `vq_document_files`, `vq_documents` and `vq_workspaces`: an uploaded file
// becomes a "pending" document; provenance, file dates and line counts go to the document
// metadata; workspace paths follow the tree (the server computes them, a client's path is
// ignored); files, vectors and stage results go before their records do; a moved document's
// chunk rows follow it in the same save, and the time a document's processing ended is the time
// of that save.
//
// References across accounts are refused by the request hooks: a document's document_file_id and
// workspace_id, a file's workspace_id and a workspace's parent must belong to the record's own
// account. A workspace cannot be moved under itself or one of its descendants.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallowfen::framework {
class App;
}
namespace tallowfen::metadata {
class MetadataRepository;
}
namespace tallowfen::vector {
class VectorService;
}
namespace tallowfen::pipeline {
class RunningTasks;
}

namespace tallowfen::app {

// Binds the hooks on `app`. `metadata` (and `vectors`, when given) must outlive the app; without
// a vector store the hooks log a warning and go on. With `running`, the deletion of a document
// stops the stage work that runs on its tasks once the deletion has committed.
void RegisterDocumentHooks(framework::App& app, const metadata::MetadataRepository& metadata,
                           vector::VectorService* vectors,
                           std::shared_ptr<pipeline::RunningTasks> running = nullptr);

// The bytes of the uploaded file of a document. Fails with files::ErrFileNotExist() when the
// document has no file, and refuses a file record of another account than the document's.
base::Result<std::string> ReadDocumentFile(framework::App& app, std::string_view document_id);

// Lines of a text: line feeds plus one ("" has none).
int64_t CountLines(std::string_view text);

}  // namespace tallowfen::app
