/*
 * Gives the hooks of documents, files and workspaces their stateless helpers: finding who made a
 * request, refusing references across accounts and removing chunk vectors. Failures come back as a
 * status, so the calling hook decides whether the save or deletion goes on.
 */
#include "app/hooks_documents_common.h"

#include <nlohmann/json.hpp>

#include "framework/auth/auth.h"
#include "framework/http/api_error.h"
#include "log/log.h"

namespace tallowfen::app::document_hooks {

namespace store = framework::store;
using framework::api::RecordRequestEvent;

// The event's own auth record wins; the one attached to the HTTP request is read only when the
// first is missing or has an empty id.
std::string CreatorFromRequest(const RecordRequestEvent& e) {
  if (e.auth && !e.auth->Id().empty()) return e.auth->Id();
  if (e.http) {
    if (const store::Record* r = framework::auth::AuthRecord(*e.http); r && !r->Id().empty())
      return r->Id();
  }
  return "";
}

base::Status CheckSameAccount(store::Store& s, const store::Record& record, std::string_view field,
                              std::string_view target) {
  std::string ref = record.GetString(field);
  std::string account = record.GetString("account");
  // Without a reference or an owning account there is nothing to compare, so the record passes.
  if (ref.empty() || account.empty()) return base::Ok();
  auto other = s.FindRecordById(target, ref);
  if (!other) return base::Ok();
  if (other->GetString("account") == account) return base::Ok();
  log::Warn()
      .Str("collection", record.CollectionName())
      .Str("field", std::string(field))
      .Str("reference", ref)
      .Msg("Refused a reference to a record of another account");
  // The error is keyed by the field's name: a refused "workspace_id" yields {"workspace_id":
  // {"code": ..., "message": ...}}.
  nlohmann::json data = {{std::string(field),
                          {{"code", "validation_invalid_account"},
                           {"message", "The referenced record belongs to another account."}}}};
  return base::Fail(framework::http::NewBadRequestError(
      "The referenced record belongs to another account.", std::move(data)));
}

base::Status DeleteChunkVectors(vector::VectorService& vectors, const std::string& account,
                                std::string_view key, const std::string& value) {
  vector::DeleteRequest req;
  req.vector_kind = "chunk";
  req.filter = {{std::string(key), value}};
  req.wait = true;
  if (auto r = vectors.Delete(Bg(), account, req); !r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace tallowfen::app::document_hooks
