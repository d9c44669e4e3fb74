/*
 * Wraps a code, a message and an optional cause as an AppError inside a base::Error, and reads the
 * first AppError back out of a chain.
 */
#include "pack/errors.h"

namespace tallowfen::pack {

base::Error PackError(std::string_view code, std::string message,
                      std::optional<base::Error> cause) {
  return errors::NewAppError(std::string(code), std::move(message), std::move(cause)).ToError();
}

const errors::AppError* FirstAppError(const base::Error& err) {
  return base::As<errors::AppError>(err);
}

std::string PackErrorMessage(const base::Error& err) {
  const errors::AppError* app = FirstAppError(err);
  return app != nullptr ? app->message : "operation failed";
}

}  // namespace tallowfen::pack
