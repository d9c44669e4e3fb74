// Record hooks of `vq_document_files`: an uploaded file becomes a "pending" document, whose
// provenance and file dates go to the document metadata. A file's workspace_id must belong to
// the file's own account.
#pragma once

namespace tallowfen::framework {
class App;
}
namespace tallowfen::metadata {
class MetadataRepository;
}

namespace tallowfen::app {

// Binds the hooks on `app`; `metadata` must outlive the app.
void RegisterDocumentFileHooks(framework::App& app, const metadata::MetadataRepository& metadata);

}  // namespace tallowfen::app
