/*
 * Turns HTTP requests about packs into calls on the pack service and turns the service's results
 * into JSON or zip replies. Most handlers first look up the caller and pass its error on
 * untouched, then read their input, call the service with the caller's account id and send a
 * failure through WritePackError. Input that cannot be decoded is answered before the service is
 * reached. The uploading handlers share ReadUpload, and the archive replies share WriteArchive.
 * SetupPackRoutes binds the handlers to paths, and the handlers keep no state between requests
 * beyond the dependencies they were built with.
 */
#include "pack/routes.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "errors/status_table.h"
#include "framework/auth/auth.h"
#include "framework/http/api_error.h"
#include "framework/http/event.h"
#include "framework/http/router.h"
#include "framework/store/store.h"
#include "log/log.h"
#include "metadata/metadata.h"
#include "pack/errors.h"

namespace tallowfen::pack {

namespace http = framework::http;
namespace store = framework::store;

namespace {

// Room for the multipart framing around the largest upload.
constexpr size_t kUploadBodyLimit = kMaxUploadBytes + (1 << 20);

base::Error InvalidBody() { return http::NewBadRequestError("invalid body"); }

// Returns a copy of the first file under the form field, holding no more than kMaxUploadBytes
// bytes. An unreadable form and a field without a file both end as kCodeUploadInvalid, with the
// specific cause wrapped inside.
base::Result<std::string> ReadUpload(http::Event& e, std::string_view field) {
  auto invalid = [](base::Error cause) {
    return base::Fail(PackError(kCodeUploadInvalid, "invalid file upload", std::move(cause)));
  };
  auto form = e.Multipart();
  if (!form) return invalid(form.error());
  auto it = (*form)->files.find(std::string(field));
  if (it == (*form)->files.end() || it->second.empty())
    return invalid(base::Error(fmt::format("no file in form field {}", field)));
  std::string_view bytes = it->second.front().bytes();
  return std::string(bytes.substr(0, kMaxUploadBytes));
}

// A missing field and a field sent empty both give an empty string, so callers cannot tell them
// apart. When a field is sent several times, the first value counts.
std::string FormValue(const http::MultipartForm& form, const std::string& name) {
  auto it = form.values.find(name);
  if (it == form.values.end() || it->second.empty()) return {};
  return it->second.front();
}

// Blank parts are dropped after trimming, while order and duplicates are kept: "a, ,b,a" gives
// "a", "b", "a".
std::vector<std::string> SplitTags(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (std::string_view part : base::Split(text, ",")) {
    std::string_view tag = base::TrimSpace(part);
    if (!tag.empty()) out.emplace_back(tag);
  }
  return out;
}

base::Status WriteArchive(http::Event& e, ArchiveFile file) {
  // The file name goes between the quotes unescaped, so it has to come from ArchiveFileName, which
  // sanitises the slug first.
  e.response().headers().Set("Content-Disposition",
                             fmt::format("attachment; filename=\"{}\"", file.file_name));
  return e.Blob(200, "application/zip", std::move(file.bytes));
}

}  // namespace

std::string AttributionFromUser(const store::Record* user, std::string_view prefix) {
  if (user == nullptr) return std::string(prefix);
  // The outer trim is what makes half-filled names work: an empty first name with last name "Reed"
  // formats as " Reed" and becomes "Reed", while two empty names format as a single blank, trim to
  // nothing and fall through to the e-mail. The resulting view points into `full`, which must stay
  // alive until the return.
  std::string full = fmt::format("{} {}", base::TrimSpace(user->GetString("firstName")),
                                 base::TrimSpace(user->GetString("lastName")));
  std::string_view name = base::TrimSpace(full);
  if (!name.empty()) return fmt::format("{} {}", prefix, name);
  std::string email(base::TrimSpace(user->GetString("email")));
  if (!email.empty()) return fmt::format("{} {}", prefix, email);
  return std::string(prefix);
}

base::Error WritePackError(const base::Error& err) {
  // Every pack error is the client's to mend: a code without a row is answered 400 with the
  // error's message; an error that is no pack error takes the default.
  static const errors::StatusTable table(
      {
          {{kCodePackNotFound, kCodePackNoFile, kCodeCompositionItemNotFound}, 404, ""},
          {{kCodeCompositionItemForbidden}, 403, ""},
      },
      "pack operation failed", {.unmapped_status = 400});
  return table.Reply(err);
}

base::Status PackRoutes::HandlePreviewComposition(http::Event& e) const {
  auto caller = deps_.caller(e);
  if (!caller) return base::Fail(caller.error());
  std::vector<CompositionItem> items;
  auto body = e.BodyData();
  if (!body) return base::Fail(InvalidBody());
  try {
    // Searching a JSON array for a key finds nothing instead of throwing, so without this check a
    // body such as [] would pass for a composition without items.
    if (!(*body)->is_object()) return base::Fail(InvalidBody());
    // A missing or null "items" leaves the list empty and still reaches the service. A value of
    // the wrong type throws during the conversion and is answered as an invalid body.
    if (auto it = (*body)->find("items"); it != (*body)->end() && !it->is_null())
      items = it->get<std::vector<CompositionItem>>();
  } catch (const std::exception&) {
    return base::Fail(InvalidBody());
  }
  auto response = deps_.service->PreviewComposition(e.context(), caller->account_id, items);
  if (!response) return base::Fail(WritePackError(response.error()));
  return e.JSON(200, ToJson(*response));
}

base::Status PackRoutes::HandleExport(http::Event& e) const {
  auto caller = deps_.caller(e);
  if (!caller) return base::Fail(caller.error());
  // The version and edition come from the dependencies, not from the request; the service writes
  // them into the manifest as the exporter.
  auto file = deps_.service->Export(e.context(), e.request().PathValue("id"), caller->account_id,
                                    deps_.app_version, deps_.edition);
  if (!file) return base::Fail(WritePackError(file.error()));
  return WriteArchive(e, std::move(*file));
}

base::Status PackRoutes::HandleDownload(http::Event& e) const {
  auto caller = deps_.caller(e);
  if (!caller) return base::Fail(caller.error());
  auto file = deps_.service->DownloadStoredArchive(e.context(), e.request().PathValue("id"),
                                                   caller->account_id);
  if (!file) return base::Fail(WritePackError(file.error()));
  return WriteArchive(e, std::move(*file));
}

// Works on the uploaded bytes alone and needs no account, so there is no caller lookup here. The
// service returns a report and not an error, which means that findings about the archive are
// answered with status 200.
base::Status PackRoutes::HandleValidate(http::Event& e) const {
  auto bytes = ReadUpload(e, "file");
  if (!bytes) return base::Fail(WritePackError(bytes.error()));
  return e.JSON(200, ToJson(deps_.service->ValidateArchiveBytes(*bytes)));
}

// Never fails the import: without a signed-in user, a store or a matching user record the
// attribution is the bare "Imported".
std::string PackRoutes::ImportAttribution(http::Event& e) const {
  const store::Record* auth = framework::auth::AuthRecord(e);
  store::Store* s = deps_.store ? deps_.store() : nullptr;
  if (auth == nullptr || s == nullptr) return "Imported";
  auto user = s->FindRecordById("users", auth->Id());
  if (!user) return "Imported";
  return AttributionFromUser(&*user, "Imported by");
}

base::Status PackRoutes::HandleImport(http::Event& e) const {
  auto caller = deps_.caller(e);
  if (!caller) return base::Fail(caller.error());
  // The form is needed here for the text fields, and ReadUpload asks the event for it again to get
  // the file. A form that cannot be parsed is therefore answered as a bad request at this point,
  // while a missing file is answered as a pack error.
  auto form = e.Multipart();
  if (!form)
    return base::Fail(http::NewBadRequestError("invalid multipart form", nullptr, form.error()));
  auto bytes = ReadUpload(e, "file");
  if (!bytes) return base::Fail(WritePackError(bytes.error()));
  ImportLibraryRequest request;
  request.title = FormValue(**form, "title");
  request.short_description = FormValue(**form, "short_description");
  request.long_description = FormValue(**form, "long_description");
  request.category = FormValue(**form, "category");
  request.author_name = FormValue(**form, "author_name");
  request.tags = SplitTags(FormValue(**form, "tags"));
  auto id = deps_.service->ImportLibrary(e.context(), caller->account_id, *bytes, request,
                                         ImportAttribution(e));
  if (!id) return base::Fail(WritePackError(id.error()));
  return e.JSON(200, nlohmann::json{{"pack_id", *id}});
}

base::Status PackRoutes::HandlePreviewInstall(http::Event& e) const {
  auto caller = deps_.caller(e);
  if (!caller) return base::Fail(caller.error());
  auto report =
      deps_.service->PreviewInstall(e.context(), e.request().PathValue("id"), caller->account_id);
  if (!report) return base::Fail(WritePackError(report.error()));
  return e.JSON(200, ToJson(*report));
}

base::Status PackRoutes::HandleInstall(http::Event& e) const {
  auto caller = deps_.caller(e);
  if (!caller) return base::Fail(caller.error());
  InstallRequest request;
  auto body = e.BodyData();
  if (!body) return base::Fail(InvalidBody());
  try {
    // Unlike the composition preview, this has no check for an object first; what the conversion
    // rejects by throwing becomes an invalid body.
    request = (*body)->get<InstallRequest>();
  } catch (const std::exception&) {
    return base::Fail(InvalidBody());
  }
  caller = deps_.caller(e);
  if (!caller) return base::Fail(caller.error());
  base::Context ctx = e.context();
  // The provenance is attached to a local copy of the context, which is the one handed to Install.
  // A caller without a user id installs under the request's own context.
  if (!caller->user_id.empty()) ctx = metadata::WithCreateProvenance(ctx, "user", caller->user_id);
  auto response =
      deps_.service->Install(ctx, e.request().PathValue("id"), caller->account_id, request);
  if (!response) return base::Fail(WritePackError(response.error()));
  return e.JSON(200, ToJson(*response));
}

// Each handler captures the shared pointer by value, so the PackRoutes object lives as long as a
// registered handler does. A new route needs its own Use(require()), because the guard is attached
// route by route and not to the group.
void SetupPackRoutes(http::RouterGroup& router, std::string_view base_path,
                     std::shared_ptr<const PackRoutes> routes) {
  std::string prefix = std::string(base_path) + "/packs";
  auto require = [] { return framework::auth::RequireAuth(); };
  router
      .POST(prefix + "/preview-composition",
            [routes](http::Event& e) { return routes->HandlePreviewComposition(e); })
      .Use(require());
  router.POST(prefix + "/{id}/export", [routes](http::Event& e) { return routes->HandleExport(e); })
      .Use(require());
  router
      .GET(prefix + "/{id}/download",
           [routes](http::Event& e) { return routes->HandleDownload(e); })
      .Use(require());
  // Uploading routes need a limit of their own: 110,100,480 bytes for the file plus 1,048,576 for
  // the framing makes 111,149,056, so a file of the largest size still gets through.
  router.POST(prefix + "/validate", [routes](http::Event& e) { return routes->HandleValidate(e); })
      .Use(require())
      .SetBodyLimit(kUploadBodyLimit);
  router.POST(prefix + "/import", [routes](http::Event& e) { return routes->HandleImport(e); })
      .Use(require())
      .SetBodyLimit(kUploadBodyLimit);
  router
      .GET(prefix + "/{id}/preview-install",
           [routes](http::Event& e) { return routes->HandlePreviewInstall(e); })
      .Use(require());
  router
      .POST(prefix + "/{id}/install", [routes](http::Event& e) { return routes->HandleInstall(e); })
      .Use(require());
  log::Info().Msg("Pack API endpoints registered");
}

}  // namespace tallowfen::pack
