// Application errors: a machine-readable code, a message for people, optional details and the
// underlying cause. They travel as the payload of a base::Error, so that
// base::As<errors::AppError>(err) finds the first one through any number of wrappers.
//
//   return base::Fail(errors::ErrInvalidRequest("query must not be empty"));
//   errors::AppError e = errors::NewAppError(base::ErrorKind::kNotFound, "resource_not_found",
//                                            "workspace not found");
//   e.details = id;
//   return base::Fail(e);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tallowfen::errors {

struct AppError {
  std::string code;     // lower snake case, e.g. "invalid_request"
  std::string message;  // for people
  std::string details;  // optional
  std::optional<base::Error> cause;
  // What kind of failure it is; the error value carries it (base::KindOf). kUnset lets the
  // cause's kind show through.
  base::ErrorKind kind = base::ErrorKind::kUnset;

  // "code: message (cause)", or "code: message" without a cause.
  std::string Text() const;
  // {"code", "message", "details"}; "details" only when not empty; the cause never.
  nlohmann::ordered_json ToJson() const;

  // The error value carrying this application error; its text is Text() and its cause (when
  // there is one) stays reachable through Cause(), base::Is and base::As.
  base::Error ToError() const;
  // Lets an AppError be returned where a base::Error is expected (base::Fail(app_error)).
  operator base::Error() const { return ToError(); }  // NOLINT(google-explicit-constructor)
};

void to_json(nlohmann::json& j, const AppError& e);
void to_json(nlohmann::ordered_json& j, const AppError& e);

AppError NewAppError(base::ErrorKind kind, std::string code, std::string message,
                     std::optional<base::Error> cause = std::nullopt);
// The same, for the packages' own constructors that take a code: the kind is the one the code
// names by this system's conventions (KindOfCode).
AppError NewAppError(std::string code, std::string message,
                     std::optional<base::Error> cause = std::nullopt);

// The kind a code names by this system's conventions for codes: "…_not_found" is kNotFound,
// "invalid_…" and "…_required" kInvalid, "…_access_denied" and "forbidden" kRefused,
// "unauthorized" kUnauthenticated, "…_limit_reached" kLimit, an outside service's failure
// ("connection_failed", "timeout", "rate_limit_exceeded", …) kUnavailable; any other code is
// kInternal, except a "…_failed" code with a cause, which leaves the kind to the cause.
base::ErrorKind KindOfCode(std::string_view code, bool has_cause);

// An error whose text is exactly `text` (no code in front), carrying the application error
// {code, text} of the kind given: for fixed values that callers also recognise by identity.
base::Error NewCodedError(base::ErrorKind kind, std::string code, std::string text);

AppError ErrInvalidRequest(std::string message);  // "invalid_request", kInvalid
AppError ErrForbidden(std::string message);       // "forbidden", kRefused
AppError ErrUnauthorized(std::string message);    // "unauthorized", kUnauthenticated
// "connection_failed", "connection to <service> failed", with the cause; kUnavailable.
AppError ErrConnectionFailed(std::string_view service, base::Error cause);
// "service_unavailable", "<service> service unavailable: <message>"; kUnavailable.
AppError ErrServiceUnavailable(std::string_view service, std::string_view message);
// "invalid_config", kInvalid: a provider's settings lack `key` ("api_key", "url", "region"; empty
// when no one key is at fault), named in the details so that callers need not read the message.
AppError ErrInvalidConfig(std::string_view key, std::string message);
// One of this server's own caps is reached (answered 429 by every route, StatusTable's
// LimitRow): kLimit, with the code and the message given.
AppError ErrLimitReached(std::string code, std::string message);

// The error itself as an application error, without looking at its causes (nullptr when it is
// not one). base::As<AppError> finds the first one along the chain.
const AppError* As(const base::Error& err);

}  // namespace tallowfen::errors
