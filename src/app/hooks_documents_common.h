// What the record hooks of documents, document files and workspaces share.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "framework/api/record_api.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "vector/service.h"

namespace tallowfen::app::document_hooks {

inline constexpr std::string_view kFiles = "vq_document_files";
inline constexpr std::string_view kDocuments = "vq_documents";
inline constexpr std::string_view kWorkspaces = "vq_workspaces";

inline base::Context Bg() { return base::Context::Background(); }

// The id of the signed-in record of the request that made the change, or "".
std::string CreatorFromRequest(const framework::api::RecordRequestEvent& e);

// Refuses a reference of `record.field` to a record of `target` owned by another account.
// A target that does not exist is left to the record's validation.
base::Status CheckSameAccount(framework::store::Store& s, const framework::store::Record& record,
                              std::string_view field, std::string_view target);

// Deletes the chunk vectors of `account` whose `key` ("doc_id", "ws_id") is `value`, and waits
// until they are gone.
base::Status DeleteChunkVectors(vector::VectorService& vectors, const std::string& account,
                                std::string_view key, const std::string& value);

// Binds `method` of the shared `hooks` object on `hook` for the collections `tags`.
template <class Hooks, class Hook, class Method>
void Bind(Hook& hook, const std::shared_ptr<Hooks>& hooks, std::string_view collection,
          Method method) {
  hook.Bind(
      [hooks, method](auto& e, const framework::store::Next& next) {
        return ((*hooks).*method)(e, next);
      },
      std::vector<std::string>{std::string(collection)});
}

}  // namespace tallowfen::app::document_hooks
