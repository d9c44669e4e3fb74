// How a route answers the failure of the service behind it: a table from application error codes
// (or, for services that fail with error values or typed payloads, those) to HTTP statuses and
// answer texts, one per route, with the same defaults in every route family.
//
//   const errors::StatusTable kStopFailure(
//       {{{"chat_not_found", "invalid_chat_id"}, 400, "Invalid chat ID"},
//        {{"session_not_found"}, 404, "Session not found"}},
//       "Failed to stop session");
//   errors::StatusAnswer answer = kStopFailure.Answer(err);
//   return http::NewApiError(answer.status, answer.text, nullptr, err);
//
// The defaults: an application error whose code has no row, and an error that carries no
// application error at all (a failed read of the record store, say), are answered 500 with the
// table's failure text. A route family whose answers differ from that says so in its table's
// options, in one place.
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

// Where a table reads the code: the first application error along the chain of the error
// (CodeOf), or the error itself only (OwnCodeOf).
enum class CodeSource { kChain, kOwn };

// One row: any of `codes`, answered with `status` and `text` (empty: the application error's own
// message). A row with a `message` matches only an error whose message is exactly that. A row
// with an `error` matches that error value itself or any error wrapping it (base::Is), and a row
// with a `payload` reader an error whose reader answers a text (empty `text`: that one), whether
// or not they carry an application error; the codes of those rows are not read.
struct StatusRow {
  std::vector<std::string_view> codes;
  int status = 500;
  std::string_view text;
  std::string_view message;
  const base::Error* error = nullptr;
  std::optional<std::string> (*payload)(const base::Error&) = nullptr;
};

// The reader of a payload row: the Text() of the first payload of type T along the chain of
// `err`, or none.
//   {.status = 404, .payload = &errors::PayloadText<ExecutionNotFoundError>}
template <class T>
std::optional<std::string> PayloadText(const base::Error& err) {
  if (const T* p = base::As<T>(err)) return std::string(p->Text());
  return std::nullopt;
}

struct StatusAnswer {
  int status = 500;
  std::string text;
  bool operator==(const StatusAnswer&) const = default;
};

class StatusTable {
 public:
  struct Options {
    CodeSource source = CodeSource::kChain;
    // The answer to an application error whose code has no row: by default 500 with the failure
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

  // The answer of the first row that matches `err`, else the default answer.
  StatusAnswer Answer(const base::Error& err) const;

 private:
  std::vector<StatusRow> rows_;
  std::string failure_;
  Options options_;
};

}  // namespace tallowfen::errors
