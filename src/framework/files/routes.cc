/*
 * Serves stored record files over HTTP and issues the file tokens that can stand in for a sign-in
 * when fetching them. A download finds the record and the field that holds the requested name,
 * settles who is asking, checks the collection's view rule, and only then reads the storage. The
 * content is loaded whole and handed to the event with its headers and an entity tag. Both
 * handlers work from one constant copy of the dependencies, whose pointers must all be set.
 */
#include "framework/files/routes.h"

#include <nlohmann/json.hpp>

#include "framework/auth/auth.h"
#include "framework/http/api_error.h"
#include "framework/http/event.h"

namespace tallowfen::framework::files {

namespace {

constexpr std::string_view kProtectedMessage =
    "Insufficient permissions to access the file resource.";

// The file field of `record` that holds the stored name `filename`, or nullptr.
const store::Field* FieldHolding(const store::Record& record, std::string_view filename) {
  // The name has to appear in one of the record's current values, so a stored file that no field
  // refers to is not found. A value may be a single string or an array of them; null and other
  // kinds match nothing.
  for (const auto& f : record.collection().fields) {
    if (f.type != store::FieldType::kFile) continue;
    const auto& v = record.Get(f.name);
    if (v.is_string() && v.get_ref<const std::string&>() == filename) return &f;
    if (v.is_array()) {
      for (const auto& e : v) {
        if (e.is_string() && e.get_ref<const std::string&>() == filename) return &f;
      }
    }
  }
  return nullptr;
}

base::Status Download(const FilesDeps& deps, http::Event& e) {
  const http::Request& req = e.request();
  auto collection = deps.store->FindCollection(req.PathValue("collection"));
  if (!collection) return base::Fail(http::NewNotFoundError({}, nullptr, collection.error()));
  auto record = deps.store->FindRecordById((*collection)->id, req.PathValue("id"));
  if (!record) return base::Fail(http::NewNotFoundError({}, nullptr, record.error()));
  std::string filename = req.PathValue("filename");
  const store::Field* field = FieldHolding(*record, filename);
  if (!field) return base::Fail(http::NewNotFoundError());

  // The caller: a file token's record, else the request's identity.
  std::optional<store::Record> token_record;
  // A token that does not resolve is no error in itself: the caller falls back to the request's
  // identity, and only a protected field then refuses.
  if (std::string token = req.Query("token"); !token.empty()) {
    auto r = deps.tokens->FindRecordByToken(*deps.store, token, auth::TokenType::kFile);
    if (r) token_record = std::move(*r);
  }
  if (field->protected_files && !token_record)
    return base::Fail(http::NewForbiddenError(kProtectedMessage));

  // The access value keeps pointers to this object and to the query below, so both must live until
  // CheckRule has returned.
  nlohmann::json auth_json;
  store::Access access;
  if (token_record) {
    // Hidden fields are included because this JSON is only input to the rule check and does not go
    // into the response.
    auth_json = token_record->ToJson(/*include_hidden=*/true);
    access.superuser = token_record->CollectionName() == auth::kSuperusersCollection;
    access.request.auth = &auth_json;
  } else {
    access = auth::AccessFor(e);
  }
  nlohmann::json query = nlohmann::json::object();
  // The first value met for a name is kept: a=1 followed by a=2 leaves "1".
  for (const auto& [k, v] : req.query()) {
    if (!query.contains(k)) query[k] = v;
  }
  access.request.query = &query;
  access.request.method = "GET";
  if (auto st =
          deps.store->CheckRule((*collection)->id, record->Id(), store::RuleOp::kView, access);
      !st) {
    // Hidden and missing records look the same.
    if (base::Is(st.error(), store::ErrRuleRefused()) ||
        base::Is(st.error(), store::ErrSuperusersOnly()) ||
        base::Is(st.error(), base::ErrNotFound()))
      return base::Fail(http::NewNotFoundError({}, nullptr, st.error()));
    // Other failures pass through unchanged, so they are not mistaken for a missing record.
    return base::Fail(st.error());
  }

  std::string key = record->BaseFilesPath() + "/" + filename;
  auto attrs = deps.filesystem->Attributes(e.context(), key);
  if (!attrs) return base::Fail(http::NewNotFoundError({}, nullptr, attrs.error()));
  auto bytes = deps.filesystem->Get(e.context(), key);
  if (!bytes) return base::Fail(http::NewNotFoundError({}, nullptr, bytes.error()));
  auto content = std::make_shared<const std::string>(std::move(*bytes));

  auto& h = e.response().headers();
  h.Set("Content-Type", DetectMimeType(*content, filename));
  h.Set("Content-Disposition",
        http::ContentDisposition(req.Query("download") == "1" ? "attachment" : "inline", filename));
  // Uploaded content is never run as a page of this site.
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Security-Policy",
        "default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'; sandbox");
  // Access to these files depends on the caller's token, so neither shared nor browser caches may
  // keep a copy.
  if (field->protected_files) h.Set("Cache-Control", "private, no-store");
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(attrs->mod_time.time_since_epoch())
                .count();
  // Size and modification time in hex: 4096 bytes changed 255 ns after the epoch give "1000-ff".
  // This must come before the content is moved away below.
  std::string etag = fmt::format("{:x}-{:x}", content->size(), ns);
  return e.ServeContent(filename, attrs->mod_time, std::move(content), etag);
}

}  // namespace

void RegisterRoutes(http::RouterGroup& router, FilesDeps deps) {
  // The handlers share ownership of this copy, so it lasts as long as either of them; the objects
  // it points to are only borrowed.
  auto d = std::make_shared<const FilesDeps>(deps);
  router
      .POST("/api/files/token",
            [d](http::Event& e) -> base::Status {
              const store::Record* r = auth::AuthRecord(e);
              if (!r) return base::Fail(http::NewUnauthorizedError(http::kUnauthorizedMessage));
              auto token = d->tokens->NewFileToken(*r);
              if (!token)
                return base::Fail(http::NewBadRequestError("Failed to generate the file token.",
                                                           nullptr, token.error()));
              return e.JSON(200, nlohmann::json{{"token", *token}});
            })
      .Use(auth::RequireAuth());
  router.GET("/api/files/{collection}/{id}/{filename}",
             [d](http::Event& e) { return Download(*d, e); });
}

}  // namespace tallowfen::framework::files
