/*
 * Reduces error chains to stable codes and texts fit to publish. One path searches the lower-cased
 * texts of a provider's failure for known substrings and builds an application error from the
 * first group that matches. The other collects the application-error codes along a chain, picks a
 * semantic type by priority, and turns it into a short code with a fixed sentence. Both are driven
 * by constant tables whose order decides the outcome when several entries fit.
 */
#include "errors/user_facing.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

namespace tallowfen::errors {
namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which bytes above 0x7f may be as plain char.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Lowers the patterns but not the text, so the caller must pass text already in lower case. An
// empty pattern would match any text, so unused slots must be cut off first.
bool MatchesAny(std::string_view text, std::span<const std::string_view> patterns) {
  for (std::string_view p : patterns) {
    if (text.find(Lower(p)) != std::string_view::npos) return true;
  }
  return false;
}

// Sets which message the new error gets and whether the provider's error stays as its cause:
// kDefaultMessageWithCause and kConnection keep it, kFixedMessage and kUnavailable drop it.
enum class Outcome { kDefaultMessageWithCause, kFixedMessage, kConnection, kUnavailable };

// Patterns must fill the slots from the front, since the first empty one ends the list.
struct UpstreamGroup {
  std::array<std::string_view, 7> patterns;  // unused slots are empty
  std::string_view code;
  Outcome outcome;
};

// Tested in this order; the first group with a matching pattern decides.
constexpr std::array<UpstreamGroup, 7> kUpstreamGroups = {{
    {{"budget_exceeded", "budget has been exceeded", "budget exceeded"},
     "insufficient_quota",
     Outcome::kDefaultMessageWithCause},
    {{"429", "rate_limit", "rate limit exceeded", "throttlingexception"},
     "rate_limit_exceeded",
     Outcome::kDefaultMessageWithCause},
    {{"401", "403", "unauthorized", "forbidden", "invalid api key", "authentication",
      "accessdeniedexception"},
     "unauthorized",
     Outcome::kFixedMessage},
    {{"400 bad request", "bad request", "invalid model", "invalid request", "validationexception",
      "validation error"},
     "invalid_request",
     Outcome::kDefaultMessageWithCause},
    {{"connection refused", "no such host", "dial tcp", "connection reset"},
     "connection_failed",
     Outcome::kConnection},
    {{"timeout", "deadline exceeded", "i/o timeout", "context deadline exceeded"},
     "timeout",
     Outcome::kDefaultMessageWithCause},
    {{"503", "502", "504", "serviceunavailableexception", "internalserverexception"},
     "service_unavailable",
     Outcome::kUnavailable},
}};

// Application-error codes in priority order, with their semantic types.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kCodeTypes = {{
    {"insufficient_quota", "INSUFFICIENT_QUOTA"},
    {"resource_exhausted", "INSUFFICIENT_QUOTA"},
    {"rate_limit_exceeded", "RATE_LIMIT"},
    {"service_unavailable", "UNAVAILABLE"},
    {"connection_failed", "UNAVAILABLE"},
    {"timeout", "UNAVAILABLE"},
    {"invalid_request", "INVALID_REQUEST"},
    {"resource_access_denied", "ACCESS_DENIED"},
    {"workspace_access_denied", "ACCESS_DENIED"},
    {"resource_not_found", "NOT_FOUND"},
    {"document_not_found", "NOT_FOUND"},
    {"workspace_not_found", "NOT_FOUND"},
    {"tool_execution_failed", "TOOL_FAILED"},
    {"stream_failed", "STREAM_FAILED"},
    {"processing_failed", "STREAM_FAILED"},
    {"operation_failed", "STREAM_FAILED"},
}};

// A type without an entry, such as "UNKNOWN", gets kGenericMessage.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kMessages = {{
    {"NOT_FOUND", "That resource could not be found."},
    {"RATE_LIMIT", "Too many requests. Please wait a moment and try again."},
    {"TOOL_FAILED", "A tool failed to run. Please try again."},
    {"UNAVAILABLE", "AI service is temporarily unavailable. Please try again."},
    {"ACCESS_DENIED", "You don't have access to that resource."},
    {"STREAM_FAILED", "Something went wrong while generating a response. Please try again."},
    {"INVALID_REQUEST",
     "The AI request was rejected. Check your model settings or contact your administrator."},
    {"INSUFFICIENT_QUOTA",
     "You've reached your AI usage limit. Try again later or contact your administrator."},
}};

constexpr std::string_view kGenericMessage = "Something went wrong. Please try again.";

}  // namespace

// The blank between texts keeps the end of one and the start of the next from forming a number
// together, as "40" and "1" would form "401".
std::string CombinedErrorText(const base::Error& err) {
  std::string out;
  for (std::optional<base::Error> e = err; e; e = e->Cause()) {
    if (!out.empty()) out += ' ';
    out += Lower(e->Text());
  }
  return out;
}

// Group order settles texts that fit several groups: "403 rate limit exceeded" becomes
// rate_limit_exceeded, because that group is tested before the one holding "403". A text that fits
// no group keeps the default code and message, with the error as cause.
AppError ClassifyUpstreamError(std::string_view provider, std::string_view default_code,
                               std::string_view default_message,
                               const std::optional<base::Error>& err) {
  if (!err) return NewAppError(std::string(default_code), std::string(default_message));
  const std::string text = CombinedErrorText(*err);
  for (const UpstreamGroup& group : kUpstreamGroups) {
    std::span<const std::string_view> patterns(group.patterns);
    // The budget group uses three slots, so three patterns are tested; the credentials group fills
    // all seven, and the search then returns the end.
    auto used = std::find(patterns.begin(), patterns.end(), std::string_view());
    if (!MatchesAny(text, patterns.first(static_cast<size_t>(used - patterns.begin())))) continue;
    std::string code(group.code);
    switch (group.outcome) {
      case Outcome::kDefaultMessageWithCause:
        return NewAppError(std::move(code), std::string(default_message), *err);
      case Outcome::kFixedMessage:
        return NewAppError(std::move(code), "upstream API rejected credentials");
      case Outcome::kConnection:
        return NewAppError(std::move(code), fmt::format("connection to {} failed", provider), *err);
      case Outcome::kUnavailable:
        return NewAppError(std::move(code),
                           fmt::format("{} service unavailable: {}", provider, default_message));
    }
  }
  return NewAppError(std::string(default_code), std::string(default_message), *err);
}

// Tests each link by itself. Searching onward from every link would count a deep application error
// once for each wrapper above it.
std::vector<std::string> CollectAppErrorCodes(const base::Error& err) {
  std::vector<std::string> codes;
  for (std::optional<base::Error> e = err; e; e = e->Cause()) {
    if (const AppError* app = As(*e); app && !app->code.empty()) codes.push_back(app->code);
  }
  return codes;
}

// Priority beats depth, because the outer loop runs over the table: "stream_failed" wrapping
// "rate_limit_exceeded" gives RATE_LIMIT. Codes missing from the table are passed over.
std::string SemanticErrorType(const std::optional<base::Error>& err) {
  if (!err) return "UNKNOWN";
  const std::vector<std::string> codes = CollectAppErrorCodes(*err);
  for (const auto& [code, type] : kCodeTypes) {
    if (std::find(codes.begin(), codes.end(), code) != codes.end()) return std::string(type);
  }
  return "STREAM_FAILED";
}

// The view returned points at a string literal, so it stays valid whatever happens to the
// argument.
std::string_view UserFacingMessage(std::string_view type) {
  for (const auto& [name, message] : kMessages) {
    if (name == type) return message;
  }
  return kGenericMessage;
}

std::string BuildUserFacingCode(std::string_view scope, std::string_view type) {
  return fmt::format("S_{}_E_{}", scope, type);
}

// The type goes into the code unchecked: "ORCH" with "UNKNOWN" gives "S_ORCH_E_UNKNOWN" and the
// generic sentence.
UserFacingError UserFacingErrorWithType(std::string_view scope, std::string_view type,
                                        std::string request_id) {
  return UserFacingError{BuildUserFacingCode(scope, type), std::string(UserFacingMessage(type)),
                         std::move(request_id)};
}

UserFacingError UserFacingErrorFrom(const std::optional<base::Error>& err, std::string_view scope,
                                    std::string request_id) {
  return UserFacingErrorWithType(scope, SemanticErrorType(err), std::move(request_id));
}

}  // namespace tallowfen::errors
