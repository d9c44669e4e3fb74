// Application errors: a machine-readable code, a message for people, optional details and the
// underlying cause. They travel as the payload of a base::Error, so that
// base::As<errors::AppError>(err) finds the first one through any number of wrappers.
//
//   return base::Fail(errors::ErrInvalidRequest("query must not be empty"));
//   errors::AppError e = errors::NewAppError("resource_not_found", "workspace not found");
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

AppError NewAppError(std::string code, std::string message,
                     std::optional<base::Error> cause = std::nullopt);
AppError ErrInvalidRequest(std::string message);  // "invalid_request"
AppError ErrForbidden(std::string message);       // "forbidden"
AppError ErrUnauthorized(std::string message);    // "unauthorized"
// "connection_failed", "connection to <service> failed", with the cause.
AppError ErrConnectionFailed(std::string_view service, base::Error cause);
// "service_unavailable", "<service> service unavailable: <message>".
AppError ErrServiceUnavailable(std::string_view service, std::string_view message);

// The error itself as an application error, without looking at its causes (nullptr when it is
// not one). base::As<AppError> finds the first one along the chain.
const AppError* As(const base::Error& err);

}  // namespace tallowfen::errors
