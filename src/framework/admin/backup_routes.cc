// The backups API over the archives of the data directory.
#include <fstream>

#include "framework/admin/internal.h"
#include "framework/auth/auth.h"
#include "framework/auth/token.h"
#include "framework/backup/backup.h"
#include "framework/cron/cron.h"
#include "framework/cron/schedule.h"
#include "framework/http/api_error.h"
#include "framework/settings/settings.h"
#include "framework/store/store.h"

namespace tallowfen::framework::admin::internal {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kSuperuserRequired =
    "The request requires valid superuser authorization token.";
// Bytes read and written per step of a download, so memory use does not grow with the archive. An
// archive of 600,000 bytes goes out as 262,144, 262,144 and 75,712.
constexpr size_t kChunk = 256 * 1024;

// The clock is optional in ConsoleDeps; a null pointer means the real one.
const base::Clock& ClockOf(const ConsoleDeps& d) {
  return d.clock ? *d.clock : base::Clock::Real();
}

nlohmann::ordered_json FileJson(const backup::BackupFile& f) {
  nlohmann::ordered_json out;
  out["name"] = f.name;
  out["size"] = f.size;
  out["modified"] = base::FormatTimestamp(f.modified);
  return out;
}

// The archive named by the path, or 404 (names that are no plain archive names included, so
// that a path never leaves the backups folder).
base::Result<backup::BackupFile> FindArchive(const ConsoleDeps& d, const http::Event& e) {
  std::string name = e.request().PathValue("name");
  if (!backup::IsValidBackupName(name)) return base::Fail(http::NewNotFoundError());
  auto all = backup::ListBackups(d.data_dir);
  // A listing that fails is a 500, kept apart from the 404 of a name that is not in it.
  if (!all) return base::Fail(http::NewInternalServerError({}, nullptr, all.error()));
  for (const auto& f : *all) {
    // Path and size come from the listing, never from a path put together out of the request, so a
    // well-formed name that is not listed ends in the 404 below.
    if (f.name == name) return f;
  }
  return base::Fail(http::NewNotFoundError());
}

// A superuser signed in, or a superuser's file token in ?token=.
base::Status RequireSuperuserOrFileToken(const ConsoleDeps& d, http::Event& e) {
  // The signed-in case needs neither the token service nor the store, so it is settled before they
  // are asked for.
  if (auth::IsSuperuser(e)) return base::Ok();
  std::string token = e.request().Query("token");
  // Either getter may be unset or answer nullptr. The token is then not looked at and the caller
  // gets the 401 below, not a 503.
  const auth::TokenService* tokens = d.tokens ? d.tokens() : nullptr;
  store::Store* s = d.store ? d.store() : nullptr;
  if (!token.empty() && tokens && s) {
    auto r = tokens->FindRecordByToken(*s, token, auth::TokenType::kFile);
    // A token that resolves is not enough: its record must belong to the superusers collection.
    // Records of other collections fall through to the 401.
    if (r && r->CollectionName() == auth::kSuperusersCollection) return base::Ok();
  }
  return base::Fail(http::NewUnauthorizedError(kSuperuserRequired));
}

}  // namespace

base::Status ListBackupFiles(const ConsoleDeps& d, http::Event& e) {
  auto all = backup::ListBackups(d.data_dir);
  if (!all) {
    return base::Fail(
        http::NewInternalServerError("Failed to list the backups.", nullptr, all.error()));
  }
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& f : *all) items.push_back(FileJson(f));
  return e.JSON(200, items);
}

// Reports the stored schedule together with the scheduler's live state. Missing settings end in a
// 503, while a missing scheduler only changes the zone and the running flag.
base::Status BackupSchedule(const ConsoleDeps& d, http::Event& e) {
  auto m = SettingsOf(d);
  if (!m) return base::Fail(m.error());
  // One copy serves the whole reply, so cron, maxKeep and s3 belong to the same state of the
  // settings.
  settings::Settings s = (*m)->Get();
  nlohmann::ordered_json out;
  out["cron"] = s.backups.cron;
  out["maxKeep"] = s.backups.cron_max_keep;
  // Stays empty when no schedule is set, when the expression does not parse or when it has no next
  // time. Setting it here also fixes its place in the ordered reply.
  out["next"] = "";
  if (!s.backups.cron.empty()) {
    if (auto schedule = cron::Schedule::Parse(s.backups.cron)) {
      // The next time is worked out in the scheduler's own zone, so that it matches when the job
      // fires; without a scheduler UTC is used.
      const date::time_zone* zone = d.cron ? d.cron->Timezone() : cron::UtcZone();
      if (auto next = schedule->Next(ClockOf(d).Now(), zone)) {
        out["next"] = base::FormatTimestamp(*next);
      }
    }
  }
  out["s3"] = s.backups.s3.enabled;
  out["running"] = d.cron ? d.cron->IsRunning(backup::kCronJobId) : false;
  return e.JSON(200, out);
}

base::Status CreateBackupNow(const ConsoleDeps& d, http::Event& e) {
  auto body = e.BodyData();
  if (!body) return base::Fail(body.error());
  std::string name;
  // A body that is not an object, a missing "name" and a null "name" all leave the name empty, and
  // CreateBackup is then called with the empty name.
  if ((*body)->is_object()) {
    if (auto it = (*body)->find("name"); it != (*body)->end() && !it->is_null()) {
      if (!it->is_string()) {
        return base::Fail(FieldError("Invalid backup name.", "name", "validation_invalid_type",
                                     "Must be a text."));
      }
      name = *it;
    }
  }
  // Must run before the existence check below, which joins the name to the backups folder: only a
  // plain archive name may become part of a path.
  if (!name.empty() && !backup::IsValidBackupName(name)) {
    return base::Fail(
        FieldError("Invalid backup name.", "name", "validation_invalid_name",
                   "Use letters, digits, \"_\", \"-\" and \".\", and end the name in \".zip\"."));
  }
  // Checked here so that a taken name is reported on its field instead of as a general failure of
  // CreateBackup.
  if (!name.empty() && fs::exists(d.data_dir / backup::kBackupsDir / name)) {
    return base::Fail(FieldError("Invalid backup name.", "name", "validation_not_unique",
                                 "A backup with this name already exists."));
  }
  backup::Options options;
  options.data_dir = d.data_dir;
  options.clock = d.clock;
  auto made = backup::CreateBackup(options, name);
  if (!made) {
    return base::Fail(http::NewBadRequestError(
        "Failed to create the backup: " + made.error().Text(), nullptr, made.error()));
  }
  std::error_code ec;
  backup::BackupFile f;
  // The reply takes the name from the file that was made, as the requested one may be empty.
  f.name = made->filename().string();
  f.size = fs::file_size(*made, ec);
  f.modified = ClockOf(d).Now();
  return e.JSON(200, FileJson(f));
}

base::Status DownloadBackup(const ConsoleDeps& d, http::Event& e) {
  // The route table marks this route as doing its own check, so this call is the only gate. It
  // comes before the lookup so that a caller without rights gets a 401 whether or not the archive
  // exists.
  if (auto st = RequireSuperuserOrFileToken(d, e); !st) return st;
  auto f = FindArchive(d, e);
  if (!f) return base::Fail(f.error());
  std::ifstream in(f->path, std::ios::binary);
  // The archive can vanish between the listing and the open; that reads as not found too.
  if (!in) return base::Fail(http::NewNotFoundError());
  auto& h = e.response().headers();
  h.Set("Content-Type", "application/zip");
  h.Set("Content-Disposition", http::ContentDisposition("attachment", f->name));
  h.Set("Cache-Control", "private, no-store");
  http::StreamOptions options;
  // The length is announced up front, and the loop below counts down from the same number, so it
  // never writes more than was promised.
  options.content_length = f->size;
  auto stream = e.OpenStream(200, options);
  if (!stream) return base::Fail(stream.error());
  std::string buf(kChunk, '\0');
  uint64_t left = f->size;
  while (left > 0 && in) {
    in.read(buf.data(), static_cast<std::streamsize>(std::min<uint64_t>(kChunk, left)));
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    // A failed write, such as when the client has gone, ends the loop early. The reply has already
    // begun by then, so the handler still returns Ok instead of an error reply.
    if (!(*stream)->Write((*stream)->context(), std::string_view(buf.data(), n))) break;
    left -= static_cast<uint64_t>(n);
  }
  // Archives never change once written, and one deleted meanwhile stays readable while open.
  (*stream)->Close();
  return base::Ok();
}

base::Status DeleteBackup(const ConsoleDeps& d, http::Event& e) {
  auto f = FindArchive(d, e);
  if (!f) return base::Fail(f.error());
  std::error_code ec;
  // fs::remove sets no error for a file that is already gone, so an archive deleted by someone
  // else after the lookup still gives a 204.
  fs::remove(f->path, ec);
  if (ec) {
    return base::Fail(http::NewBadRequestError("Failed to delete the backup.", nullptr,
                                               base::Error(ec.message())));
  }
  return e.NoContent(204);
}

}  // namespace tallowfen::framework::admin::internal
