// How a route answers the failure of the service behind it: a table from application error codes
// and error kinds to HTTP statuses and answer texts, one per route, with the same defaults in
// every route family.
//
//   const errors::StatusTable kStopFailure(
//       {{{"chat_not_found", "invalid_chat_id"}, 400, "Invalid chat ID"},
//        {{"session_not_found"}, 404, "Session not found"},
//        errors::LimitRow()},
//       "Failed to stop session");
//   return kStopFailure.Reply(err);  // the API error of Answer(err), `err` its cause
//
// A row matches by code (the error's application-error code is one of the row's) or, without
// codes, by kind (base::KindOf); a code row that matches wins over every kind row. The defaults:
// an error that matches no row is answered 500 with the table's failure text. A route family
// whose answers differ from that says so in its table's options, in one place.
//
// Immutable once built; safe for concurrent use.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "errors/app_error.h"

namespace tallowfen::errors {

// The code of the first application error along the chain of `err`, or "" without one.
std::string CodeOf(const base::Error& err);
// The code of `err` itself when it is an application error (its causes are not read), or "".
std::string OwnCodeOf(const base::Error& err);

// Where a table reads the code and the kind: along the chain of the error (CodeOf, base::KindOf),
// or of the error itself only (OwnCodeOf, Error::Kind).
enum class CodeSource { kChain, kOwn };

// One row: any of `codes` or, for a row without codes, an error of `kind`; answered with `status`
// and `text` (empty: the application error's own message, or without one the text of the error
// that carries the kind).
struct StatusRow {
  std::vector<std::string_view> codes;
  int status = 500;
  std::string_view text;
  base::ErrorKind kind = base::ErrorKind::kUnset;
};

// The one answer to a cap of this server that is reached (errors::ErrLimitReached): 429 with the
// error's own message. Every table whose routes can meet a cap holds it.
StatusRow LimitRow();
// The reply to a cap that is reached, for a route that answers it before any service runs: the
// API error of LimitRow's answer to `limit` (an ErrLimitReached).
base::Error LimitReply(const base::Error& limit);

struct StatusAnswer {
  int status = 500;
  std::string text;
  bool operator==(const StatusAnswer&) const = default;
  // The API error of this answer; `cause` (when given) goes to the log, never to the client.
  base::Error ToApiError(const std::optional<base::Error>& cause = std::nullopt) const;
};

class StatusTable {
 public:
  struct Options {
    CodeSource source = CodeSource::kChain;
    // The answer to an application error that matches no row: by default 500 with the failure
    // text; `unmapped_status` set (not 0) answers with that status and the error's own message.
    int unmapped_status = 0;
    // The answer to an error that carries no application error and matches no row: by default
    // 500 with the failure text; `no_code_status` set (not 0) answers with that status and
    // `no_code_text`.
    int no_code_status = 0;
    std::string_view no_code_text;
  };

  StatusTable(std::initializer_list<StatusRow> rows, std::string_view failure)
      : StatusTable(rows, failure, Options{}) {}
  StatusTable(std::initializer_list<StatusRow> rows, std::string_view failure, Options options);

  // The answer of the first code row that matches `err`, else of the first kind row that does,
  // else the default answer.
  StatusAnswer Answer(const base::Error& err) const;
  // The route's reply: the API error of Answer(err), keeping `err` as its cause for the log.
  base::Error Reply(const base::Error& err) const;

 private:
  std::vector<StatusRow> rows_;
  std::string failure_;
  Options options_;
};

}  // namespace tallowfen::errors
