// Shared by the console's route files.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "framework/admin/console.h"
#include "framework/http/event.h"

namespace tallowfen::framework::admin::internal {

using Deps = std::shared_ptr<const ConsoleDeps>;

// The component from its getter, or the 503 error when there is none right now.
base::Result<store::Store*> StoreOf(const ConsoleDeps& d);
base::Result<settings::Manager*> SettingsOf(const ConsoleDeps& d);
base::Result<std::shared_ptr<logstore::LogStore>> LogsOf(const ConsoleDeps& d);

struct Paging {
  int64_t page = 1;
  int64_t per_page = 30;
};
// page and perPage from the query (defaults for missing or broken values; perPage at most
// `max_per_page`).
Paging PagingOf(const http::Request& req, int64_t max_per_page);
// {"page", "perPage", "totalItems", "totalPages", "items"}.
nlohmann::ordered_json ListReply(const Paging& p, int64_t total, nlohmann::json items);

// A 400 whose data names one field: {"<field>": {"code", "message"}}.
base::Error FieldError(std::string_view message, std::string_view field, std::string_view code,
                       std::string_view field_message);

base::Status ListCollections(const ConsoleDeps& d, http::Event& e);
base::Status ViewCollection(const ConsoleDeps& d, http::Event& e);

base::Status ViewSettings(const ConsoleDeps& d, http::Event& e);
base::Status UpdateSettings(const ConsoleDeps& d, http::Event& e);
base::Status SendTestEmail(const ConsoleDeps& d, http::Event& e);

base::Status ListBackupFiles(const ConsoleDeps& d, http::Event& e);
base::Status BackupSchedule(const ConsoleDeps& d, http::Event& e);
base::Status CreateBackupNow(const ConsoleDeps& d, http::Event& e);
base::Status DownloadBackup(const ConsoleDeps& d, http::Event& e);
base::Status DeleteBackup(const ConsoleDeps& d, http::Event& e);

base::Status ListLogs(const ConsoleDeps& d, http::Event& e);
base::Status LogStats(const ConsoleDeps& d, http::Event& e);
base::Status ViewLog(const ConsoleDeps& d, http::Event& e);

}  // namespace tallowfen::framework::admin::internal
