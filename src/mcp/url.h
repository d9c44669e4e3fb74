// URLs as the MCP client and its OAuth flow read them (parsed by libcurl's URL API).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tallowfen::mcp {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 in brackets
  std::string port;    // empty when none was given
  std::string path;    // "" or starting with "/"
  std::string query;   // without "?"
  // scheme "://" host [":" port]
  std::string Origin() const;
};

// Absolute URLs only; fails with "invalid URL".
base::Result<UrlParts> ParseUrl(std::string_view url);

}  // namespace tallowfen::mcp
