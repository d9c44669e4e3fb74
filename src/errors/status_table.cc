#include "errors/status_table.h"

#include <algorithm>

namespace tallowfen::errors {

std::string CodeOf(const base::Error& err) {
  const AppError* app = base::As<AppError>(err);
  return app ? app->code : std::string();
}

std::string OwnCodeOf(const base::Error& err) {
  const AppError* app = As(err);
  return app ? app->code : std::string();
}

StatusTable::StatusTable(std::initializer_list<StatusRow> rows, std::string_view failure,
                         Options options)
    : rows_(rows), failure_(failure), options_(options) {}

StatusAnswer StatusTable::Answer(const base::Error& err) const {
  const AppError* app = options_.source == CodeSource::kChain ? base::As<AppError>(err) : As(err);
  for (const StatusRow& row : rows_) {
    if (row.error != nullptr) {
      if (!base::Is(err, *row.error)) continue;
      if (!row.text.empty()) return {row.status, std::string(row.text)};
      return {row.status, app ? app->message : row.error->Text()};
    }
    if (row.payload != nullptr) {
      std::optional<std::string> own = row.payload(err);
      if (!own) continue;
      return {row.status, row.text.empty() ? std::move(*own) : std::string(row.text)};
    }
    if (app == nullptr) continue;
    if (std::find(row.codes.begin(), row.codes.end(), app->code) == row.codes.end()) continue;
    if (!row.message.empty() && app->message != row.message) continue;
    return {row.status, row.text.empty() ? app->message : std::string(row.text)};
  }
  if (app == nullptr) {
    if (options_.no_code_status != 0)
      return {options_.no_code_status, std::string(options_.no_code_text)};
    return {500, failure_};
  }
  if (options_.unmapped_status != 0) return {options_.unmapped_status, app->message};
  return {500, failure_};
}

}  // namespace tallowfen::errors
