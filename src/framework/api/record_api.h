// The record API: list, view, create, update and delete records of any collection over HTTP,
// governed by the collection's rules, with request hooks around the store's operation.
//
//   GET    /api/collections/{collection}/records          list (filter, sort, page, perPage,
//                                                          skipTotal, fields)
//   GET    /api/collections/{collection}/records/{id}     view (fields)
//   POST   /api/collections/{collection}/records          create (JSON or multipart)
//   PATCH  /api/collections/{collection}/records/{id}     update (JSON or multipart)
//   DELETE /api/collections/{collection}/records/{id}     delete (204)
//   GET    /api/health                                    {"status":200,"message":"API is
//   healthy.","data":{}}
//
// Rules: superusers (records of "_superusers") bypass every rule; a null rule answers 403 to
// everyone else; a record the list/view/update/delete rule hides answers 404; a create rule that
// does not hold answers 400. Hidden fields are never part of a reply.
//
// Request hooks (create, update, delete) run on the request's worker; the store's operation and
// the reply are the final step of the chain. A handler error becomes the error reply: an
// http::ApiError keeps its status and message; any other error gives the generic 400 (404 when
// it wraps base::ErrNotFound()), its text going only to the log.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "framework/http/body.h"
#include "framework/http/event.h"
#include "framework/http/router.h"
#include "framework/store/hook.h"
#include "framework/store/store.h"

namespace tallowfen::framework::api {

inline constexpr int64_t kDefaultPerPage = 30;
inline constexpr int64_t kMaxPerPage = 1000;
// Body limit of the create and update routes (multipart uploads included).
inline constexpr size_t kRecordBodyLimit = 110'100'480;

inline constexpr std::string_view kSuperusersCollection = "_superusers";

struct RecordRequestEvent {
  http::Event* http = nullptr;
  // Lookups and writes; inside a transaction it joins it.
  store::Store* store = nullptr;
  std::shared_ptr<const store::Collection> collection;
  // Create and update: the record already filled from the body (not yet stored). Delete: the
  // stored record.
  store::Record* record = nullptr;
  // The request body as sent, keys that are no fields included: the JSON object, or the text
  // values of a multipart form (one text, or a list for a repeated name). {} for delete.
  const nlohmann::json* body = nullptr;
  // Uploaded files by form field name (multipart only).
  const std::map<std::string, std::vector<http::FormFile>>* files = nullptr;
  // The signed-in record, nullptr for a guest.
  const store::Record* auth = nullptr;
  bool superuser = false;

  // The body map; never null for the events this API fires.
  const nlohmann::json& Body() const;
  // The files uploaded under `field` (none when there are none).
  std::vector<http::FormFile> Files(const std::string& field) const;
};

using RecordRequestHook = store::Hook<RecordRequestEvent>;

class RecordHooks {
 public:
  // Tags are collection names or ids.
  RecordRequestHook& OnRecordCreateRequest() { return create_; }
  RecordRequestHook& OnRecordUpdateRequest() { return update_; }
  RecordRequestHook& OnRecordDeleteRequest() { return delete_; }

 private:
  RecordRequestHook create_, update_, delete_;
};

// The signed-in record of a request (the auth middleware's result), null for a guest, and when
// the middleware made it, the record's form for rules (every field, hidden ones too, as
// ToJson(true) gives it), which stays valid for the request.
struct RequestAuth {
  std::shared_ptr<const store::Record> record;
  const nlohmann::json* rule_json = nullptr;
};
using AuthResolver = std::function<RequestAuth(http::Event&)>;
// Turns an uploaded file into a store file: a sanitized, unique stored name, the original name,
// size, MIME type and the content the file storage reads.
using UploadConverter = std::function<base::Result<store::File>(const http::FormFile&)>;

// Limits guesses of an auth record's old password (the check of a password change by the
// record itself), keyed "update-old-password:<collection>:<record id>". Unset parts limit
// nothing.
struct PasswordGuessLimit {
  // Would one more guess under the key be refused now? nullopt when it may go ahead, else how
  // long until it may (answered 429 with Retry-After); counts nothing.
  std::function<std::optional<std::chrono::seconds>(const std::string& key)> blocked;
  // Counts one wrong guess under the key.
  std::function<void(const std::string& key)> count;
};

struct RecordApiOptions {
  // Looked up per request, so that the API follows the current store (bootstrap may reopen it).
  std::function<store::Store*()> store;
  RecordHooks* hooks = nullptr;
  AuthResolver auth;       // unset: every request is a guest
  UploadConverter upload;  // unset: DefaultUploadConverter
  size_t body_limit = kRecordBodyLimit;
  // A list or view (a client's filter and sort) is stopped after this long and answered 400
  // "The filter is too expensive.".
  std::chrono::milliseconds query_budget{5000};
  PasswordGuessLimit old_password_guesses;
};

// Registers the record routes on `router` (paths are absolute: "/api/collections/...").
void BindRecordApi(http::RouterGroup& router, RecordApiOptions options);
// What the public health route tells every client about the installation.
struct HealthInfo {
  std::string app_name;
  bool mail_enabled = false;  // mails (verification, password reset) are sent
};
// GET /api/health: {"status": 200, "message": "API is healthy.", "data": {"appName",
// "mailEnabled"}} for anyone; `info` is read at each request (an unset one gives the defaults).
void BindHealthApi(http::RouterGroup& router, std::function<HealthInfo()> info = {});

// A request that failed because the storage did (db::IsStorageFailure anywhere in its error's
// chain) answers 500 with the generic message, whatever reply its handler chose; the error's
// text goes only to the log. Meant for the root router, inside the request log.
http::Middleware StorageFailures();

// The stored name of an upload: the original base name reduced to [a-z0-9_] (at most 100
// characters, "file" when nothing is left), "_", 10 random characters of [a-z0-9], and the
// original extension reduced the same way ("my Photo.JPG" -> "my_photo_k3j9x0a2bq.jpg").
base::Result<std::string> StoredFileName(std::string_view original);

// The file's content is a std::shared_ptr<const std::string> with the bytes (read it back with
// std::static_pointer_cast<const std::string>); the MIME type is the part's Content-Type, or
// the type by extension when the part sent application/octet-stream or none.
base::Result<store::File> DefaultUploadConverter(const http::FormFile& upload);

// Keeps only the comma-separated top-level keys of `fields` ("" or "*" keeps all).
nlohmann::ordered_json PickFields(const nlohmann::ordered_json& record, std::string_view fields);

}  // namespace tallowfen::framework::api
