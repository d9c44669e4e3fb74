// Construction of the document service over the record store.
#pragma once

#include <memory>

#include "document/document.h"

namespace tallowfen::framework {
class App;
}
namespace tallowfen::metadata {
class MetadataRepository;
}
namespace tallowfen::auth {
class ResourceAuthorizer;
}

namespace tallowfen::framework::store {
class Record;
}

namespace tallowfen::document {

// The service over the framework's record store (read when called, so it may be built before
// the framework is bootstrapped), the metadata repository and the resource authorizer. A
// missing authorizer is a fatal start-up error. The result is stateless and thread-safe.
std::shared_ptr<DocumentService> NewDocumentService(
    framework::App& app, std::shared_ptr<const metadata::MetadataRepository> metadata,
    std::shared_ptr<const auth::ResourceAuthorizer> authorizer);

// The Document view of a `vq_documents` record.
Document DocumentFromRecord(const framework::store::Record& record);

// For the update-execute hook of `vq_documents`: when the save changes `last_processed`, it takes
// the save's own `updated` time, so that a document is never seen as edited after its
// processing ended.
void AlignLastProcessed(framework::store::Record& record);

// Sets the record's status; "failed" keeps `failure` (an internal one when it is empty), any
// other status clears the processing failure. "processed" and "failed" also set
// `last_processed` to `now`. The record is not saved.
void SetProcessingStatus(framework::store::Record& record, std::string_view status,
                         const ProcessingFailure* failure, base::Time now);

// The sentence of a failure whose cause is not known.
ProcessingFailure InternalProcessingFailure();

}  // namespace tallowfen::document
