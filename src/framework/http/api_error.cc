/*
 * Builds errors that carry an HTTP status, a client message and JSON data, and turns other errors
 * into the same shape for a response. The constructors go through Make, which stores the ApiError
 * as the payload of a base::Error; ToApiError gets it back out and ToJson writes the response
 * body. A cause is added to the error's text but not to the client message. Messages are tidied on
 * the way out, not when the error is made.
 */
#include "framework/http/api_error.h"

namespace tallowfen::framework::http {
namespace {

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

base::Error Make(int status, std::string_view message, std::string_view fallback,
                 nlohmann::json data, const std::optional<base::Error>& cause) {
  ApiError api{status, std::string(message.empty() ? fallback : message), std::move(data)};
  // Copied here because `api` is moved into the payload below.
  std::string text = api.message;
  if (cause) {
    text = fmt::format("{}: {}", text, cause->Text());
    return base::Error::WithPayload(std::move(text), std::move(api), *cause);
  }
  return base::Error::WithPayload(std::move(text), std::move(api));
}

}  // namespace

// Trims, capitalises a first ASCII letter and closes the sentence: " missing field " becomes
// "Missing field.", while blank input gives an empty string. A second pass changes nothing, which
// matters because ToApiError and ToJson both apply it.
std::string NormalizeMessage(std::string_view message) {
  size_t b = 0, e = message.size();
  while (b < e && IsAsciiSpace(message[b])) ++b;
  while (e > b && IsAsciiSpace(message[e - 1])) --e;
  std::string out(message.substr(b, e - b));
  if (out.empty()) return out;
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = char(out[0] - 'a' + 'A');
  char last = out.back();
  if (last != '.' && last != '!' && last != '?') out.push_back('.');
  return out;
}

nlohmann::json ApiError::ToJson() const {
  nlohmann::json j = nlohmann::json::object();
  j["status"] = status;
  j["message"] = NormalizeMessage(message);
  j["data"] = data.is_null() ? nlohmann::json::object() : data;
  return j;
}

base::Error NewApiError(int status, std::string_view message, nlohmann::json data,
                        const std::optional<base::Error>& cause) {
  // There is no fallback text for a free status, so an empty message stays empty.
  return Make(status, message, {}, std::move(data), cause);
}
base::Error NewBadRequestError(std::string_view message, nlohmann::json data,
                               const std::optional<base::Error>& cause) {
  return Make(400, message, kBadRequestMessage, std::move(data), cause);
}
base::Error NewNotFoundError(std::string_view message, nlohmann::json data,
                             const std::optional<base::Error>& cause) {
  return Make(404, message, kNotFoundMessage, std::move(data), cause);
}
base::Error NewUnauthorizedError(std::string_view message, nlohmann::json data,
                                 const std::optional<base::Error>& cause) {
  return Make(401, message, kUnauthorizedMessage, std::move(data), cause);
}
base::Error NewForbiddenError(std::string_view message, nlohmann::json data,
                              const std::optional<base::Error>& cause) {
  return Make(403, message, kForbiddenMessage, std::move(data), cause);
}
base::Error NewTooManyRequestsError(std::string_view message, nlohmann::json data,
                                    const std::optional<base::Error>& cause) {
  return Make(429, message, kTooManyRequestsMessage, std::move(data), cause);
}
base::Error NewInternalServerError(std::string_view message, nlohmann::json data,
                                   const std::optional<base::Error>& cause) {
  return Make(500, message, kInternalErrorMessage, std::move(data), cause);
}

ApiError ToApiError(const base::Error& err) {
  ApiError out;
  // Tested first, so an error with its own ApiError keeps that status even if it also matches
  // ErrNotFound.
  if (const ApiError* api = base::As<ApiError>(err)) {
    out = *api;
  } else if (base::Is(err, base::ErrNotFound())) {
    out = ApiError{404, std::string(kNotFoundMessage), nullptr};
  } else {
    // Other errors become a plain 400, and their own text is not copied into the result.
    out = ApiError{400, std::string(kBadRequestMessage), nullptr};
  }
  out.message = NormalizeMessage(out.message);
  if (out.data.is_null()) out.data = nlohmann::json::object();
  return out;
}

}  // namespace tallowfen::framework::http
