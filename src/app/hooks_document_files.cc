/*
 * Makes a document record for each new file record that has a workspace and an account, and adds
 * what is known about its origin. The create request handler wraps the rest of the chain: it
 * checks the workspace first, lets `next()` save the file and the after-create handler make the
 * document, then finds that document by its file id to note the creator. Failing to note the
 * creator is logged and tolerated, while failing to create the document or store its file dates is
 * returned as an error.
 */
#include "app/hooks_document_files.h"

#include <memory>

#include "app/hooks_documents_common.h"
#include "framework/app.h"
#include "log/log.h"
#include "metadata/metadata.h"

namespace tallowfen::app {

namespace store = framework::store;
using document_hooks::Bg;
using document_hooks::Bind;
using document_hooks::CheckSameAccount;
using document_hooks::CreatorFromRequest;
using document_hooks::kDocuments;
using document_hooks::kFiles;
using document_hooks::kWorkspaces;
using framework::api::RecordRequestEvent;
namespace {

class DocumentFileHooks {
 public:
  explicit DocumentFileHooks(const metadata::MetadataRepository& metadata) : metadata_(metadata) {}

  base::Status OnDocumentFileCreateRequest(RecordRequestEvent& e, const store::Next& next) {
    if (auto st = CheckSameAccount(*e.store, *e.record, "workspace_id", kWorkspaces); !st)
      return st;
    // The file's id and its document are needed below, so the rest of the handler waits until the
    // save has succeeded.
    if (auto st = next(); !st) return st;
    std::string creator = CreatorFromRequest(e);
    if (creator.empty()) return base::Ok();
    std::string file_id = e.record->Id();
    // Sorted by newest first and limited to one, so if several documents share the file the latest
    // gets the creator.
    auto docs = e.store->FindRecordsByFilter(kDocuments, "document_file_id = {:file}", "-created",
                                             1, 0, {{"file", file_id}});
    if (!docs) {
      log::Warn()
          .Err(docs.error())
          .Str("document_file_id", file_id)
          .Msg("Failed to find document for file upload provenance");
      // The upload itself has succeeded by now, so missing provenance does not turn the reply into
      // an error.
      return base::Ok();
    }
    if (docs->empty()) return base::Ok();
    std::string doc_id = docs->front().Id();
    if (auto st = metadata_.SetDocumentProvenance(Bg(), doc_id, "user", creator); !st) {
      log::Warn()
          .Err(st.error())
          .Str("document_id", doc_id)
          .Msg("Failed to upsert document creator provenance from file upload");
    }
    return base::Ok();
  }

  base::Status OnDocumentFileUpdateRequest(RecordRequestEvent& e, const store::Next& next) {
    // An update can point the file at another workspace, so it passes the same check as a create.
    if (auto st = CheckSameAccount(*e.store, *e.record, "workspace_id", kWorkspaces); !st)
      return st;
    return next();
  }

  base::Status OnDocumentFileAfterCreate(store::RecordEvent& e, const store::Next& next) {
    const store::Record& file = *e.record;
    std::string file_id = file.Id();
    std::string workspace_id = file.GetString("workspace_id");
    std::string account = file.GetString("account");
    std::string filename = file.GetString("original_filename");
    auto created = file.GetDateTime("file_created");
    auto updated = file.GetDateTime("file_updated");
    // A document takes both values from its file, so without either of them none is made. The file
    // stays and the chain goes on.
    if (workspace_id.empty() || account.empty()) {
      log::Warn()
          .Str("document_file_id", file_id)
          .Msg("Missing workspace_id or account for document_file, skipping document creation");
      return next();
    }
    auto collection = e.store->FindCollection(kDocuments);
    if (!collection) {
      log::Error()
          .Err(collection.error())
          .Str("document_file_id", file_id)
          .Msg("Failed to find documents collection");
      return base::Fail(collection.error());
    }
    store::Record doc(*collection);
    doc.Set("document_file_id", file_id);
    doc.Set("workspace_id", workspace_id);
    doc.Set("account", account);
    // Name and path both start out as the original file name.
    doc.Set("name", filename);
    doc.Set("path", filename);
    doc.Set("status", "pending");
    if (auto st = e.store->Save(doc); !st) {
      log::Error()
          .Err(st.error())
          .Str("document_file_id", file_id)
          .Msg("Failed to create document from document_file");
      return st;
    }
    log::Info()
        .Str("document_file_id", file_id)
        .Str("document_id", doc.Id())
        .Msg("Created document from document_file");
    // One known date is enough: the call gets both values, and the one the file lacks is passed on
    // as unset.
    if (created || updated) {
      if (auto st = metadata_.SetDocumentFileTimestamps(Bg(), doc.Id(), created, updated); !st) {
        log::Error()
            .Err(st.error())
            .Str("document_id", doc.Id())
            .Msg("Failed to create file timestamp metadata");
        return st;
      }
      log::Info().Str("document_id", doc.Id()).Msg("Created file timestamp metadata entries");
    }
    return next();
  }

 private:
  const metadata::MetadataRepository& metadata_;
};

}  // namespace

// One object serves all three bindings, and `kFiles` restricts them to file records.
void RegisterDocumentFileHooks(framework::App& app, const metadata::MetadataRepository& metadata) {
  auto h = std::make_shared<DocumentFileHooks>(metadata);
  Bind(app.OnRecordCreateRequest(), h, kFiles, &DocumentFileHooks::OnDocumentFileCreateRequest);
  Bind(app.OnRecordUpdateRequest(), h, kFiles, &DocumentFileHooks::OnDocumentFileUpdateRequest);
  Bind(app.OnRecordAfterCreateSuccess(), h, kFiles, &DocumentFileHooks::OnDocumentFileAfterCreate);
}

}  // namespace tallowfen::app
