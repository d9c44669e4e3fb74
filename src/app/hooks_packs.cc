/*
 * Prepares and checks `packs` records arriving as create and update requests, before the next
 * handler runs. Both handlers first settle the fields the server decides, then the slug, then read
 * the uploaded archive if one is sent; a failed check returns its error and next() is not called.
 * Slugs derived from a title are tried against the stored packs, so a handler needs the event's
 * store as well as its record and otherwise passes the event on untouched.
 */
#include "app/hooks_packs.h"

#include <string>

#include "base/strings.h"
#include "framework/api/record_api.h"
#include "framework/app.h"
#include "framework/http/api_error.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "pack/archive.h"
#include "pack/errors.h"
#include "pack/manifest.h"
#include "pack/routes.h"
#include "pack/service.h"

namespace tallowfen::app {

namespace api = framework::api;
namespace http = framework::http;
namespace store = framework::store;

namespace {

constexpr const char* kPacks = "packs";

std::string Trimmed(const store::Record& r, std::string_view field) {
  return std::string(base::TrimSpace(r.GetString(field)));
}

// Taken when another pack of the account has the slug; a failed lookup counts as free.
bool SlugExistsForAccount(store::Store& s, const std::string& account, std::string_view slug,
                          const std::string& excluded_id) {
  // Without an account or a slug there is nothing to compare: the candidate counts as free and no
  // query runs.
  if (account.empty() || slug.empty()) return false;
  auto row = s.QueryOne(
      "SELECT 1 FROM `packs` WHERE account = {:account} AND slug = {:slug} AND id != {:id} "
      "LIMIT 1",
      {{"account", account}, {"slug", std::string(slug)}, {"id", excluded_id}});
  return row.has_value();
}

// Leaves the slug as it is when the title is blank. Otherwise pack::UniqueSlug gets the title's
// slug and a probe for taken candidates; `excluded_id` keeps a pack that is being renamed from
// colliding with its own stored row.
void AssignUniqueSlug(store::Store& s, store::Record& record, const std::string& excluded_id) {
  std::string title = Trimmed(record, "title");
  if (title.empty()) return;
  std::string account = record.GetString("account");
  record.Set("slug", pack::UniqueSlug(pack::SanitizeSlug(title), [&](std::string_view candidate) {
               return SlugExistsForAccount(s, account, candidate, excluded_id);
             }));
}

base::Status CheckSentSlug(const store::Record& record) {
  std::string slug = record.GetString("slug");
  if (slug.empty() || pack::IsValidSlug(slug)) return base::Ok();
  return base::Fail(http::NewBadRequestError(
      "invalid slug: use lower-case letters and digits, with single hyphens between them"));
}

base::Status ValidatePackFileOnRequest(api::RecordRequestEvent& e) {
  std::vector<http::FormFile> files = e.Files("file");
  if (files.empty()) return base::Ok();
  const http::FormFile& f = files.front();
  // The name is lowered first, so "Tools.QLMR" passes as well as "tools.qlmr".
  if (!base::AsciiLower(f.filename).ends_with(pack::kArchiveExtension))
    return base::Fail(http::NewBadRequestError("pack file must use .qlmr extension"));
  std::string_view bytes = f.bytes().substr(0, pack::kMaxUploadBytes);
  auto archive = pack::ReadArchive(bytes);
  if (!archive) {
    return base::Fail(http::NewBadRequestError(pack::PackErrorMessage(archive.error()), nullptr,
                                               archive.error()));
  }
  return base::Ok();
}

base::Status OnPackCreateRequest(api::RecordRequestEvent& e, const store::Next& next) {
  if (e.record == nullptr || e.store == nullptr) return next();
  store::Record& record = *e.record;
  // Only a blank note is filled in, and only when the signed-in id is found in `users`; otherwise
  // the note stays as sent.
  if (e.auth != nullptr && Trimmed(record, "attribution_note").empty()) {
    if (auto user = e.store->FindRecordById("users", e.auth->Id())) {
      record.Set("attribution_note", pack::AttributionFromUser(&*user, "Created by"));
    }
  }
  if (record.GetString("status").empty()) record.Set("status", "draft");
  record.SetJsonNull(pack::kInstallProgressField);  // the server's own
  if (record.GetString("slug").empty()) {
    AssignUniqueSlug(*e.store, record, "");
  } else if (auto st = CheckSentSlug(record); !st) {
    return st;
  }
  if (auto st = ValidatePackFileOnRequest(e); !st) return st;
  return next();
}

base::Status OnPackUpdateRequest(api::RecordRequestEvent& e, const store::Next& next) {
  if (e.record == nullptr || e.store == nullptr) return next();
  store::Record& record = *e.record;
  bool slug_assigned = false;
  std::string stored_slug;
  // The stored row is the reference here: its attribution and install progress are copied over
  // whatever the client sent.
  if (auto stored = e.store->FindRecordById(kPacks, record.Id())) {
    record.Set("attribution_note", stored->GetString("attribution_note"));
    record.Set(pack::kInstallProgressField, stored->Get(pack::kInstallProgressField));
    stored_slug = stored->GetString("slug");
    std::string title = Trimmed(record, "title");
    // Both titles are trimmed: "Tools" to " Tools " keeps the slug, while "Tools" to "Kits"
    // derives a new one, even over a slug sent in the same request.
    if (!title.empty() && title != Trimmed(*stored, "title")) {
      AssignUniqueSlug(*e.store, record, record.Id());
      slug_assigned = true;
    }
  }
  // A slug just derived from the title is not checked again, and an unchanged one is let through,
  // so a stored slug of another form does not block unrelated edits.
  if (!slug_assigned && record.GetString("slug") != stored_slug) {
    if (auto st = CheckSentSlug(record); !st) return st;
  }
  if (auto st = ValidatePackFileOnRequest(e); !st) return st;
  return next();
}

}  // namespace

void SetupPackHooks(framework::App& app) {
  app.OnRecordCreateRequest().Bind(OnPackCreateRequest, {kPacks});
  app.OnRecordUpdateRequest().Bind(OnPackUpdateRequest, {kPacks});
}

}  // namespace tallowfen::app
