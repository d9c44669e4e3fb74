#include "errors/app_error.h"

#include <fmt/format.h>

namespace tallowfen::errors {

std::string AppError::Text() const {
  if (cause) return fmt::format("{}: {} ({})", code, message, cause->Text());
  return fmt::format("{}: {}", code, message);
}

nlohmann::ordered_json AppError::ToJson() const {
  nlohmann::ordered_json j;
  to_json(j, *this);
  return j;
}

base::Error AppError::ToError() const {
  if (cause) return base::Error::WithPayload(Text(), *this, *cause);
  return base::Error::WithPayload(Text(), *this);
}

namespace {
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

AppError NewAppError(std::string code, std::string message, std::optional<base::Error> cause) {
  return AppError{std::move(code), std::move(message), {}, std::move(cause)};
}

AppError ErrInvalidRequest(std::string message) {
  return NewAppError("invalid_request", std::move(message));
}

AppError ErrForbidden(std::string message) { return NewAppError("forbidden", std::move(message)); }

AppError ErrUnauthorized(std::string message) {
  return NewAppError("unauthorized", std::move(message));
}

AppError ErrConnectionFailed(std::string_view service, base::Error cause) {
  return NewAppError("connection_failed", fmt::format("connection to {} failed", service),
                     std::move(cause));
}

AppError ErrServiceUnavailable(std::string_view service, std::string_view message) {
  return NewAppError("service_unavailable",
                     fmt::format("{} service unavailable: {}", service, message));
}

const AppError* As(const base::Error& err) { return err.Payload<AppError>(); }

}  // namespace tallowfen::errors
