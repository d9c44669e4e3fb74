// API errors: a status, a sentence for the client and optional data, carried inside base::Error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tallowfen::framework::http {

// The payload of an error that chose its reply. The reply body is
// {"data": {...}, "message": "Sentence.", "status": N}.
struct ApiError {
  int status = 400;
  std::string message;  // as given; NormalizeMessage runs when the reply is made
  nlohmann::json data;  // null means {}

  nlohmann::json ToJson() const;
};

// Trims the text, upper-cases its first letter and appends "." unless it ends in ".", "!" or "?".
std::string NormalizeMessage(std::string_view message);

// Default sentences of the helpers (used when their message is empty) and of errors that did not
// choose a reply.
inline constexpr std::string_view kBadRequestMessage =
    "Something went wrong while processing your request.";
inline constexpr std::string_view kNotFoundMessage = "The requested resource wasn't found.";
inline constexpr std::string_view kUnauthorizedMessage =
    "The request requires valid record authorization token.";
inline constexpr std::string_view kForbiddenMessage =
    "You are not allowed to perform this request.";
inline constexpr std::string_view kTooManyRequestsMessage = "Too many requests.";
inline constexpr std::string_view kInternalErrorMessage =
    "Something went wrong while processing your request.";

// An error carrying ApiError. The error's own text is the message, followed by ": cause" when a
// cause is given; the cause stays reachable (base::Is) and goes to the log, never to the client.
base::Error NewApiError(int status, std::string_view message, nlohmann::json data = nullptr,
                        const std::optional<base::Error>& cause = std::nullopt);
base::Error NewBadRequestError(std::string_view message = {}, nlohmann::json data = nullptr,
                               const std::optional<base::Error>& cause = std::nullopt);
base::Error NewNotFoundError(std::string_view message = {}, nlohmann::json data = nullptr,
                             const std::optional<base::Error>& cause = std::nullopt);
base::Error NewUnauthorizedError(std::string_view message = {}, nlohmann::json data = nullptr,
                                 const std::optional<base::Error>& cause = std::nullopt);
base::Error NewForbiddenError(std::string_view message = {}, nlohmann::json data = nullptr,
                              const std::optional<base::Error>& cause = std::nullopt);
base::Error NewTooManyRequestsError(std::string_view message = {}, nlohmann::json data = nullptr,
                                    const std::optional<base::Error>& cause = std::nullopt);
base::Error NewInternalServerError(std::string_view message = {}, nlohmann::json data = nullptr,
                                   const std::optional<base::Error>& cause = std::nullopt);

// The reply for any handler error: its ApiError (the first along the chain), else 404 with
// kNotFoundMessage when base::ErrNotFound() is in the chain, else 400 with kBadRequestMessage.
// The message comes back normalized and the data as an object.
ApiError ToApiError(const base::Error& err);

}  // namespace tallowfen::framework::http
