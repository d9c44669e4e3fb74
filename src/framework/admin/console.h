// The administration console: a single-page application served at "/_/" for superusers, and the
// routes it needs besides the record, auth and file APIs. Every route below answers 401 unless a
// superuser (a record of "_superusers") asks; errors use the framework's error reply.
//
//   GET    /api/collections                 collections as a list reply (page, perPage)
//   GET    /api/collections/{collection}    one collection (by name or id)
//   GET    /api/settings                    the stored settings, secrets masked
//   PATCH  /api/settings                    changes groups; a secret that is absent or still
//                                           masked keeps its stored value
//   POST   /api/settings/test/email         {"email"}: a test mail over the SMTP settings -> 204
//   GET    /api/backups                     the archives, newest first
//   GET    /api/backups/schedule            {"cron", "maxKeep", "next", "s3", "running"}
//   POST   /api/backups                     {"name"} (optional): a backup now -> the archive
//   GET    /api/backups/{name}              the archive (a superuser's file token in ?token=
//                                           stands in for the header, for plain links)
//   DELETE /api/backups/{name}              -> 204
//   GET    /api/logs                        list reply (page, perPage, level, since, until, text)
//   GET    /api/logs/stats                  {"items": [{"hour", "total", "requests", "errors"}]}
//   GET    /api/logs/{id}                   one entry with all its data
//
// The pages themselves ("/_/..." and "/_") are public: they hold no data of their own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "framework/http/router.h"

namespace tallowfen::framework {
namespace store {
class Store;
}
namespace settings {
class Manager;
}
namespace logstore {
class LogStore;
}
namespace auth {
class TokenService;
}
namespace mail {
class Mailer;
}
namespace cron {
class Cron;
}
namespace http {
class FileSet;
}
}  // namespace tallowfen::framework

namespace tallowfen::framework::admin {

// What the console's routes work on. The getters are asked per request, so the routes follow the
// current components when the application bootstraps again; a getter answering nullptr makes the
// route answer 503.
struct ConsoleDeps {
  std::function<store::Store*()> store;
  std::function<settings::Manager*()> settings;
  std::function<std::shared_ptr<logstore::LogStore>()> logs;
  std::function<const auth::TokenService*()> tokens;
  // Sends the test mail; lives as long as the routes.
  mail::Mailer* mailer = nullptr;
  // The scheduler of the backups (its time zone and running state); may be nullptr.
  cron::Cron* cron = nullptr;
  std::filesystem::path data_dir;
  const base::Clock* clock = nullptr;  // default: the real clock
  // The pages; default: the embedded console (ConsoleFiles()).
  std::shared_ptr<const http::FileSet> files;
};

// Registers the console's pages and routes on `router` (absolute paths). The router must run the
// auth loading middleware (auth::LoadAuth) first.
void RegisterRoutes(http::RouterGroup& router, ConsoleDeps deps);

struct RouteInfo {
  std::string method;
  std::string pattern;
};
// The API routes RegisterRoutes adds (not the pages), for checks that cover each of them.
const std::vector<RouteInfo>& ApiRoutes();

}  // namespace tallowfen::framework::admin
