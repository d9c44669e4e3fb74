// Why a call to another server failed, in words a user can act on, without secrets: for replies
// and status pages that name the cause of a failure ("the server at http://127.0.0.1:11434
// refused the connection; check the address and that the server is running").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallowfen::framework::httpclient {

// The payload of an error made from a reply with a failing HTTP status, so that callers up the
// chain can tell "the server answered 401" from a transport failure (base::As<StatusFailure>).
struct StatusFailure {
  int status = 0;
};

// The clause that says what went wrong and what to check, such as "refused the connection;
// check the address and that the server is running", or nullopt when `err` carries neither a
// transport failure, a deadline nor a StatusFailure.
std::optional<std::string> FailureClause(const base::Error& err);

// A few words for the same: "connection refused", "no such host", "timed out", "TLS handshake
// failed", "connection closed", "network unreachable", "address not allowed" or "HTTP 503".
std::optional<std::string> FailureReason(const base::Error& err);

// "<subject> at <url> <clause>." with the URL redacted (RedactUrl); `subject` such as "the MCP
// server". Nullopt where FailureClause is.
std::optional<std::string> FailureSentence(std::string_view subject, std::string_view url,
                                           const base::Error& err);

// Whether `url` is an absolute http or https URL with a host (and nothing that is no URL:
// blanks, control characters).
bool IsHttpUrl(std::string_view url);
// Whether the host of the http(s) URL is this machine: "localhost" (and names under it),
// 127.0.0.0/8 or ::1.
bool IsLoopbackUrl(std::string_view url);

// Where a request to `url` goes: "scheme://host:port/path", the scheme and host in lower case,
// the port spelled out (the scheme's default when the URL gives none) and the path without a
// final "/"; user information, query and fragment are left out. Blanks around the URL do not
// count; text that is no URL is returned trimmed. Two URLs send to the same place exactly when
// their destinations are equal.
std::string UrlDestination(std::string_view url);

}  // namespace tallowfen::framework::httpclient
