/*
 * Checks and rewrites the headers a server record may carry. ValidateHeader refuses bad input with
 * a message, while NormalizeHeaders drops protocol headers silently and rewrites the rest without
 * checking them.
 */
#include "mcp/headers.h"

#include <array>

#include <fmt/format.h>

#include "base/strings.h"

namespace tallowfen::mcp {

namespace {

// Entries must be lower case, because IsProtocolHeader compares them with a lowered name.
constexpr std::array<std::string_view, 9> kProtocolHeaders = {
    "content-type",      "accept",         "content-length",       "host",         "connection",
    "transfer-encoding", "mcp-session-id", "mcp-protocol-version", "last-event-id"};

}  // namespace

bool IsProtocolHeader(std::string_view name) {
  std::string lower = base::AsciiLower(base::TrimSpace(name));
  for (std::string_view p : kProtocolHeaders) {
    if (lower == p) return true;
  }
  return false;
}

bool IsHeaderToken(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Refuses blanks, control characters and bytes from 127 up, so no non-ASCII letter passes.
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(ch) != std::string_view::npos) return false;
  }
  return true;
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Only "-" starts a new word, and any other character ends the start: "2fa-key" becomes
    // "2fa-Key".
    upper = c == '-';
  }
  return out;
}

base::Status ValidateHeader(std::string_view name, std::string_view value) {
  if (!IsHeaderToken(name))
    return base::Fail(fmt::format("invalid header name {}", base::Quote(name)));
  for (char c : value) {
    // CR or LF would end the header line and let the value start another one. An empty value
    // passes.
    if (c == '\r' || c == '\n' || c == '\0')
      return base::Fail(fmt::format("invalid value for header {}", base::Quote(name)));
  }
  if (IsProtocolHeader(name))
    return base::Fail(fmt::format("header {} cannot be overridden", base::Quote(name)));
  return base::Ok();
}

std::map<std::string, std::string> NormalizeHeaders(const std::map<std::string, std::string>& in) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : in) {
    if (IsProtocolHeader(name)) continue;
    std::string canonical = CanonicalHeaderName(name);
    std::string v = value;
    // "abc" becomes "Bearer abc", while "Basic abc" stays as it is. An empty value is left empty.
    if (canonical == "Authorization" && !v.empty()) {
      std::string lower = base::AsciiLower(v);
      if (!lower.starts_with("bearer ") && !lower.starts_with("basic ")) v = "Bearer " + v;
    }
    // Names that differ only in case collapse into one. The input is sorted by bytes, so with
    // "X-Key" and "x-key" the value of "x-key" wins.
    out[canonical] = std::move(v);
  }
  return out;
}

}  // namespace tallowfen::mcp
