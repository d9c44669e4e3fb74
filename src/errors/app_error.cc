/*
 * Builds errors that carry a stable code and a message, and converts them to and from the general
 * base::Error. The kind is either given by the caller or derived from the code's wording by
 * KindOfCode, so the spelling of a code can decide how the error is classed. ToError and
 * NewCodedError attach the AppError as a payload, and As finds it again.
 */
#include "errors/app_error.h"

#include <fmt/format.h>

namespace tallowfen::errors {

// The cause is appended in brackets, as in "vector_storage_failed: vector storage failed for
// document d1 (disk full)". A cause that has its own cause nests in the same way. Details are not
// included.
std::string AppError::Text() const {
  if (cause) return fmt::format("{}: {} ({})", code, message, cause->Text());
  return fmt::format("{}: {}", code, message);
}

nlohmann::ordered_json AppError::ToJson() const {
  nlohmann::ordered_json j;
  to_json(j, *this);
  return j;
}

// The payload is a copy of this object, and the cause is also passed separately so that the base
// error has it as its own cause.
base::Error AppError::ToError() const {
  if (cause) return base::Error::WithPayload(Text(), *this, *cause, kind);
  return base::Error::WithPayload(Text(), *this, kind);
}

namespace {
// Shared by both JSON types so their fields cannot drift apart. Cause and kind are not written,
// and details appear only when not empty.
template <class Json>
void FillJson(Json& j, const AppError& e) {
  j = Json::object();
  j["code"] = e.code;
  j["message"] = e.message;
  if (!e.details.empty()) j["details"] = e.details;
}
}  // namespace

void to_json(nlohmann::json& j, const AppError& e) { FillJson(j, e); }
void to_json(nlohmann::ordered_json& j, const AppError& e) { FillJson(j, e); }

AppError NewAppError(base::ErrorKind kind, std::string code, std::string message,
                     std::optional<base::Error> cause) {
  return AppError{std::move(code), std::move(message), {}, std::move(cause), kind};
}

AppError NewAppError(std::string code, std::string message, std::optional<base::Error> cause) {
  // The kind must be worked out before the moves below, which empty the code and the cause.
  const base::ErrorKind kind = KindOfCode(code, cause.has_value());
  return NewAppError(kind, std::move(code), std::move(message), std::move(cause));
}

// The first matching rule wins, so the order matters: "authentication_required" would be kInvalid
// if the "_required" rule came first, and "connection_failed" with a cause would be kUnset without
// the list.
base::ErrorKind KindOfCode(std::string_view code, bool has_cause) {
  using base::ErrorKind;
  // Failures of the services outside this server, named by the codes that say so.
  static constexpr std::string_view kOutside[] = {
      "connection_failed",  "service_unavailable", "timeout",       "rate_limit_exceeded",
      "insufficient_quota", "resource_exhausted",  "provider_error"};
  for (std::string_view c : kOutside) {
    if (code == c) return ErrorKind::kUnavailable;
  }
  if (code == "unauthorized" || code == "authentication_required" || code == "unauthenticated")
    return ErrorKind::kUnauthenticated;
  if (code == "forbidden" || code.ends_with("_access_denied") || code.ends_with("_not_allowed"))
    return ErrorKind::kRefused;
  if (code == "not_found" || code.ends_with("_not_found")) return ErrorKind::kNotFound;
  if (code.ends_with("_limit_reached")) return ErrorKind::kLimit;
  if (code.starts_with("invalid_") || code.ends_with("_required") || code == "validation_failed")
    return ErrorKind::kInvalid;
  // With a cause the kind stays unset; without one, the same code falls through to kInternal.
  if (code.ends_with("_failed") && has_cause) return ErrorKind::kUnset;
  return ErrorKind::kInternal;
}

// Unlike ToError, the base error's text here is the plain text without the code in front. The text
// is copied into the AppError first and moved only afterwards.
base::Error NewCodedError(base::ErrorKind kind, std::string code, std::string text) {
  AppError app = NewAppError(kind, std::move(code), text);
  return base::Error::WithPayload(std::move(text), std::move(app), kind);
}

AppError ErrInvalidRequest(std::string message) {
  return NewAppError(base::ErrorKind::kInvalid, "invalid_request", std::move(message));
}

AppError ErrForbidden(std::string message) {
  return NewAppError(base::ErrorKind::kRefused, "forbidden", std::move(message));
}

AppError ErrUnauthorized(std::string message) {
  return NewAppError(base::ErrorKind::kUnauthenticated, "unauthorized", std::move(message));
}

AppError ErrConnectionFailed(std::string_view service, base::Error cause) {
  return NewAppError(base::ErrorKind::kUnavailable, "connection_failed",
                     fmt::format("connection to {} failed", service), std::move(cause));
}

AppError ErrServiceUnavailable(std::string_view service, std::string_view message) {
  return NewAppError(base::ErrorKind::kUnavailable, "service_unavailable",
                     fmt::format("{} service unavailable: {}", service, message));
}

AppError ErrInvalidConfig(std::string_view key, std::string message) {
  AppError e = NewAppError(base::ErrorKind::kInvalid, "invalid_config", std::move(message));
  // The key goes into details, so it shows in the JSON form but not in Text.
  e.details = std::string(key);
  return e;
}

// The kind is set directly, so the code need not end in "_limit_reached".
AppError ErrLimitReached(std::string code, std::string message) {
  return NewAppError(base::ErrorKind::kLimit, std::move(code), std::move(message));
}

const AppError* As(const base::Error& err) { return err.Payload<AppError>(); }

}  // namespace tallowfen::errors
