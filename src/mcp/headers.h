// The HTTP headers an MCP server record may carry: checks, the canonical form and the
// normalisation of the authorization value.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallowfen::mcp {

// Headers the transport sets itself, which a record may not override: Content-Type, Accept,
// Content-Length, Host, Connection, Transfer-Encoding, Mcp-Session-Id, MCP-Protocol-Version and
// Last-Event-ID (any case).
bool IsProtocolHeader(std::string_view name);

// An HTTP token (RFC 9110): one or more of the visible ASCII characters except separators.
bool IsHeaderToken(std::string_view name);

// "x-api-KEY" -> "X-Api-Key": the first letter and every letter after "-" upper case, all
// other letters lower case.
std::string CanonicalHeaderName(std::string_view name);

// Refuses a name that is not a token ("invalid header name %q"), a value with CR, LF or NUL
// ("invalid value for header %q") and a protocol header ("header %q cannot be overridden").
base::Status ValidateHeader(std::string_view name, std::string_view value);

// Canonical names; an "Authorization" value that does not start with "bearer " or "basic " (any
// case) gets "Bearer " in front. Protocol headers are dropped.
std::map<std::string, std::string> NormalizeHeaders(const std::map<std::string, std::string>& in);

}  // namespace tallowfen::mcp
