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
namespace tallowfen::tools {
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
    std::shared_ptr<const tools::ResourceAuthorizer> authorizer);

// The Document view of a `vq_documents` record.
Document DocumentFromRecord(const framework::store::Record& record);

// For the update-execute hook of `vq_documents`: when the save changes `last_processed`, it takes
// the save's own `updated` time, so that a document is never seen as edited after its
// processing ended.
void AlignLastProcessed(framework::store::Record& record);

}  // namespace tallowfen::document
