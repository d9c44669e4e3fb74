/*
 * Builds the AppErrors of search and reads the caller's account id from the context, failing with
 * the same kind of error when there is none.
 */
#include "search/errors.h"

#include <fmt/format.h>

#include "auth/caller.h"

namespace tallowfen::search {

base::Error SearchError(std::string_view code, std::string message) {
  return errors::NewAppError(std::string(code), std::move(message));
}

base::Error SearchError(std::string_view code, std::string message, const base::Error& cause) {
  return errors::NewAppError(std::string(code), std::move(message), cause);
}

base::Error ErrInvalidSearchType(std::string_view type) {
  return SearchError(kCodeInvalidSearchType, fmt::format("invalid search type: {}", type));
}

base::Result<std::string> AccountIDFromContext(const base::Context& ctx) {
  const auth::CallerInfo* caller = auth::CallerFromContext(ctx);
  // The null test must come first. Both cases fail alike, so a successful result is never an empty
  // id.
  if (caller == nullptr || caller->account_id.empty()) {
    return base::Fail(SearchError(kCodeInvalidRequest, "authenticated account is required"));
  }
  return caller->account_id;
}

}  // namespace tallowfen::search
