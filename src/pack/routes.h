// The pack routes under the API base path, each behind the framework's require-auth guard:
//
//   POST /packs/preview-composition  {"items": [...]}          -> PreviewCompositionResponse
//   POST /packs/{id}/export                                     -> the archive (application/zip)
//   GET  /packs/{id}/download                                   -> the stored archive
//   POST /packs/validate             multipart "file"           -> ValidateArchiveResponse
//   POST /packs/import               multipart "file" + fields  -> {"pack_id"}
//   GET  /packs/{id}/preview-install                            -> ValidateArchiveResponse
//   POST /packs/{id}/install         InstallRequest             -> InstallResponse
//
// Pack errors are answered by WritePackError; the caller lookup's errors go to the framework
// unchanged. Archive replies carry "Content-Disposition: attachment; filename="<slug>.qlmr"",
// the slug sanitised so that the header cannot be broken by a stored value.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/caller.h"
#include "base/error.h"
#include "pack/service.h"

namespace tallowfen::framework::http {
class Event;
class RouterGroup;
}  // namespace tallowfen::framework::http
namespace tallowfen::framework::store {
class Record;
class Store;
}  // namespace tallowfen::framework::store

namespace tallowfen::pack {

// Largest multipart form and largest uploaded file read.
inline constexpr size_t kMaxUploadBytes = 110'100'480;

// The caller of a request (the authorization service's caller extraction).
using CallerExtractor =
    std::function<base::Result<auth::CallerInfo>(framework::http::Event& event)>;

struct PackRouteDeps {
  std::shared_ptr<PackService> service;
  CallerExtractor caller;
  // The current record store (for the signed-in user's name in import attributions).
  std::function<framework::store::Store*()> store;
  std::string app_version;
  std::string edition;
};

// "<prefix> <first name> <last name>" (trimmed), else "<prefix> <e-mail>", else the prefix
// alone; the prefix alone without a user.
std::string AttributionFromUser(const framework::store::Record* user, std::string_view prefix);

// The reply of a pack failure: the first AppError's code decides the status ("pack_not_found",
// "pack_no_file" and "composition_item_not_found" 404, "composition_item_forbidden" 403, any
// other code 400) and its message is the reply's sentence; without an AppError, 500 "pack
// operation failed".
base::Error WritePackError(const base::Error& err);

// Thread-safe: holds only thread-safe collaborators.
class PackRoutes {
 public:
  explicit PackRoutes(PackRouteDeps deps) : deps_(std::move(deps)) {}

  base::Status HandlePreviewComposition(framework::http::Event& e) const;
  base::Status HandleExport(framework::http::Event& e) const;
  base::Status HandleDownload(framework::http::Event& e) const;
  base::Status HandleValidate(framework::http::Event& e) const;
  base::Status HandleImport(framework::http::Event& e) const;
  base::Status HandlePreviewInstall(framework::http::Event& e) const;
  base::Status HandleInstall(framework::http::Event& e) const;

 private:
  std::string ImportAttribution(framework::http::Event& e) const;
  PackRouteDeps deps_;
};

// Registers the routes at `base_path` + "/packs/..." on `router` and logs "Pack API endpoints
// registered".
void SetupPackRoutes(framework::http::RouterGroup& router, std::string_view base_path,
                     std::shared_ptr<const PackRoutes> routes);

}  // namespace tallowfen::pack
