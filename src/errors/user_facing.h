// Classification of upstream (language-model provider) failures, and the short user-facing
// codes and fixed sentences that streaming paths publish instead of internal messages.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "errors/app_error.h"

namespace tallowfen::errors {

// Maps a provider failure to an application error with a stable code, by plain substrings of
// the lower-cased texts of the whole chain (a provider's failure arrives as its reply's words,
// which are all there is to read). No error: {default code, default message}.
AppError ClassifyUpstreamError(std::string_view provider, std::string_view default_code,
                               std::string_view default_message,
                               const std::optional<base::Error>& err);

struct UserFacingError {
  std::string code;     // "S_" + scope + "_E_" + type, e.g. "S_SRCH_E_NOT_FOUND"
  std::string message;  // a fixed sentence; never the internal message
  std::string request_id;

  friend bool operator==(const UserFacingError&, const UserFacingError&) = default;
};

// Scope: "SRCH" (search answer stream) or "ORCH" (agent chat orchestrator), chosen by callers.
UserFacingError UserFacingErrorFrom(const std::optional<base::Error>& err, std::string_view scope,
                                    std::string request_id);
UserFacingError UserFacingErrorWithType(std::string_view scope, std::string_view type,
                                        std::string request_id);
std::string BuildUserFacingCode(std::string_view scope, std::string_view type);

// The semantic type of an error: "UNKNOWN" without an error; else the type of the
// highest-priority application-error code found along the chain; else "STREAM_FAILED".
std::string SemanticErrorType(const std::optional<base::Error>& err);
// The fixed sentence of a semantic type (the generic one for unknown types).
std::string_view UserFacingMessage(std::string_view type);
// The non-empty codes of the application errors along the chain, outermost first.
std::vector<std::string> CollectAppErrorCodes(const base::Error& err);
// The lower-cased texts of every error of the chain, outermost first, joined by blanks.
std::string CombinedErrorText(const base::Error& err);

}  // namespace tallowfen::errors
