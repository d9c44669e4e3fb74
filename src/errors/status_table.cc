/*
 * Turns the error of a failed service call into an HTTP status and text. A table is tried in two
 * passes, rows with codes first and rows with a kind second, and then its defaults apply. The
 * reply wraps the chosen answer as an API error and keeps the original error as its cause. The
 * table's source option sets whether both passes read the whole chain or the outermost error
 * alone.
 */
#include "errors/status_table.h"

#include <algorithm>

#include "framework/http/api_error.h"

namespace tallowfen::errors {

std::string CodeOf(const base::Error& err) {
  const AppError* app = base::As<AppError>(err);
  return app ? app->code : std::string();
}

std::string OwnCodeOf(const base::Error& err) {
  const AppError* app = As(err);
  return app ? app->code : std::string();
}

StatusRow LimitRow() { return {.status = 429, .kind = base::ErrorKind::kLimit}; }

base::Error LimitReply(const base::Error& limit) {
  static const StatusTable table({LimitRow()}, "Too many requests");
  return table.Reply(limit);
}

namespace {

// The error along the chain (or the error itself) that carries the kind it is answered by.
std::optional<base::Error> KindCarrier(const base::Error& err, CodeSource source) {
  if (source == CodeSource::kOwn) {
    if (err.Kind() != base::ErrorKind::kUnset) return err;
    return std::nullopt;
  }
  // Outermost first, so a wrapper with a kind of its own hides the kind of its cause.
  for (std::optional<base::Error> e = err; e; e = e->Cause()) {
    if (e->Kind() != base::ErrorKind::kUnset) return e;
  }
  return std::nullopt;
}

}  // namespace

StatusTable::StatusTable(std::initializer_list<StatusRow> rows, std::string_view failure,
                         Options options)
    : rows_(rows), failure_(failure), options_(options) {}

StatusAnswer StatusTable::Answer(const base::Error& err) const {
  const AppError* app = options_.source == CodeSource::kChain ? base::As<AppError>(err) : As(err);
  if (app != nullptr) {
    for (const StatusRow& row : rows_) {
      // A row without codes cannot match here, because the search of an empty list ends at once;
      // it waits for the second pass.
      if (std::find(row.codes.begin(), row.codes.end(), app->code) == row.codes.end()) continue;
      return {row.status, row.text.empty() ? app->message : std::string(row.text)};
    }
  }
  if (std::optional<base::Error> carrier = KindCarrier(err, options_.source)) {
    for (const StatusRow& row : rows_) {
      if (!row.codes.empty() || row.kind != carrier->Kind()) continue;
      if (!row.text.empty()) return {row.status, std::string(row.text)};
      // Reads the carrier itself and not its causes, so the text belongs to the same error as the
      // kind that matched.
      const AppError* own = As(*carrier);
      return {row.status, own ? own->message : carrier->Text()};
    }
  }
  if (app == nullptr) {
    if (options_.no_code_status != 0)
      return {options_.no_code_status, std::string(options_.no_code_text)};
    return {500, failure_};
  }
  if (options_.unmapped_status != 0) return {options_.unmapped_status, app->message};
  return {500, failure_};
}

base::Error StatusAnswer::ToApiError(const std::optional<base::Error>& cause) const {
  return framework::http::NewApiError(status, text, nullptr, cause);
}

base::Error StatusTable::Reply(const base::Error& err) const { return Answer(err).ToApiError(err); }

}  // namespace tallowfen::errors
