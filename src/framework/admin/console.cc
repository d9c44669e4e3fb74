/*
 * Registers the console's API and pages, and holds the helpers that the route handlers share.
 * RegisterRoutes moves the dependencies into one shared constant object, which each API route
 * keeps alive, and then walks a single route table, adding the superuser check wherever a handler
 * does not do its own. ApiRoutes is derived from the same table, so the two cannot drift apart. At
 * request time the getters are asked again through StoreOf, SettingsOf and LogsOf, which turn an
 * absent component into a 503. The page routes are not in the table and carry no superuser check.
 */
#include "framework/admin/console.h"

#include <algorithm>
#include <charconv>

#include "framework/admin/console_files.h"
#include "framework/admin/internal.h"
#include "framework/auth/auth.h"
#include "framework/http/api_error.h"
#include "framework/http/static.h"

namespace tallowfen::framework::admin {

namespace internal {

namespace {

base::Error Unavailable() {
  return http::NewApiError(503, "The server is not ready yet; try again shortly.");
}

// The whole text must be a number in range: "12" gives 12, while "", "12x", "+5" and a value too
// large for 64 bits give the fallback.
int64_t ParseInt(std::string_view text, int64_t fallback) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return fallback;
  return v;
}

}  // namespace

base::Result<store::Store*> StoreOf(const ConsoleDeps& d) {
  store::Store* s = d.store ? d.store() : nullptr;
  if (!s) return base::Fail(Unavailable());
  return s;
}

base::Result<settings::Manager*> SettingsOf(const ConsoleDeps& d) {
  settings::Manager* s = d.settings ? d.settings() : nullptr;
  if (!s) return base::Fail(Unavailable());
  return s;
}

// Hands out shared ownership, so the log store stays alive until the request is done even if the
// application replaces it meanwhile.
base::Result<std::shared_ptr<logstore::LogStore>> LogsOf(const ConsoleDeps& d) {
  std::shared_ptr<logstore::LogStore> s = d.logs ? d.logs() : nullptr;
  if (!s) return base::Fail(Unavailable());
  return s;
}

Paging PagingOf(const http::Request& req, int64_t max_per_page) {
  Paging p;
  // Zero and negative pages become 1. The upper bound keeps page * per_page far from overflow in
  // the callers: a billion pages of 500 are 5 * 10^11.
  p.page = std::clamp<int64_t>(ParseInt(req.Query("page"), 1), 1, 1'000'000'000);
  p.per_page = ParseInt(req.Query("perPage"), 30);
  // Runs before the cap, so with a cap of 500, perPage=0 gives 30 and perPage=900 gives 500.
  // ListReply divides by this value, so it must not be zero.
  if (p.per_page <= 0) p.per_page = 30;
  p.per_page = std::min(p.per_page, max_per_page);
  return p;
}

nlohmann::ordered_json ListReply(const Paging& p, int64_t total, nlohmann::json items) {
  nlohmann::ordered_json reply;
  reply["page"] = p.page;
  reply["perPage"] = p.per_page;
  reply["totalItems"] = total;
  // Rounds up: 61 items at 30 per page give 90 / 30 = 3 pages, and no items give 29 / 30 = 0.
  reply["totalPages"] = (total + p.per_page - 1) / p.per_page;
  reply["items"] = std::move(items);
  return reply;
}

base::Error FieldError(std::string_view message, std::string_view field, std::string_view code,
                       std::string_view field_message) {
  return http::NewBadRequestError(
      message,
      nlohmann::json{{std::string(field),
                      {{"code", std::string(code)}, {"message", std::string(field_message)}}}});
}

}  // namespace internal

namespace {

using Handler = base::Status (*)(const ConsoleDeps&, http::Event&);

struct ApiRoute {
  const char* method;
  const char* pattern;
  Handler handler;
  // The handler checks the caller itself (it also takes a file token).
  bool own_auth = false;
};

// The one list behind both RegisterRoutes and ApiRoutes. A new route gets the superuser check
// unless its last field is true, and then its handler must check the caller.
const std::vector<ApiRoute>& Table() {
  static const std::vector<ApiRoute> kRoutes = {
      {"GET", "/api/collections", internal::ListCollections},
      {"GET", "/api/collections/{collection}", internal::ViewCollection},
      {"GET", "/api/settings", internal::ViewSettings},
      {"PATCH", "/api/settings", internal::UpdateSettings},
      {"POST", "/api/settings/test/email", internal::SendTestEmail},
      {"GET", "/api/backups", internal::ListBackupFiles},
      {"GET", "/api/backups/schedule", internal::BackupSchedule},
      {"POST", "/api/backups", internal::CreateBackupNow},
      {"GET", "/api/backups/{name}", internal::DownloadBackup, true},
      {"DELETE", "/api/backups/{name}", internal::DeleteBackup},
      {"GET", "/api/logs", internal::ListLogs},
      {"GET", "/api/logs/stats", internal::LogStats},
      {"GET", "/api/logs/{id}", internal::ViewLog},
  };
  return kRoutes;
}

// The pages: never framed by another site; the hashed assets cached for good, the rest
// revalidated.
http::Handler Pages(std::shared_ptr<const http::FileSet> files) {
  http::StaticOptions options;
  // Must match the wildcard name in the "/_/{path...}" route.
  options.path_value = "path";
  options.index_fallback = true;
  http::Handler serve = http::StaticHandler(std::move(files), options);
  return [serve](http::Event& e) -> base::Status {
    auto& h = e.response().headers();
    h.Set("X-Frame-Options", "DENY");
    h.Set("Content-Security-Policy", "frame-ancestors 'none'");
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Referrer-Policy", "same-origin");
    if (e.request().PathValue("path").starts_with("assets/")) {
      // 31536000 seconds are 365 days. This holds only for files whose name changes with their
      // content; index.html must stay out of this folder, or browsers would keep an old one.
      h.Set("Cache-Control", "public, max-age=31536000, immutable");
    } else {
      h.Set("Cache-Control", "no-cache");
    }
    return serve(e);
  };
}

}  // namespace

void RegisterRoutes(http::RouterGroup& router, ConsoleDeps deps) {
  // Has to happen before the dependencies become constant in the next step.
  if (!deps.files) deps.files = ConsoleFiles();
  auto d = std::make_shared<const ConsoleDeps>(std::move(deps));
  for (const ApiRoute& r : Table()) {
    Handler h = r.handler;
    // The lambda holds its own reference to the dependencies, so they live as long as the route
    // does.
    http::Route& route =
        router.Add(r.method, r.pattern, [d, h](http::Event& e) { return h(*d, e); });
    if (!r.own_auth) route.Use(auth::RequireSuperuser());
  }
  // Without the final slash a browser would resolve relative links against the site root.
  router.GET("/_", [](http::Event& e) { return e.Redirect(301, "/_/"); });
  router.GET("/_/{path...}", Pages(d->files));
}

const std::vector<RouteInfo>& ApiRoutes() {
  static const std::vector<RouteInfo> kInfo = [] {
    std::vector<RouteInfo> out;
    for (const ApiRoute& r : Table()) out.push_back({r.method, r.pattern});
    return out;
  }();
  return kInfo;
}

}  // namespace tallowfen::framework::admin
