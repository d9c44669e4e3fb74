/*
 * Splits an absolute URL into lower-cased scheme and host, port, path and query with libcurl's URL
 * parser, refusing text with inner whitespace before parsing.
 */
#include "mcp/url.h"

#include <memory>

#include <curl/curl.h>

#include "base/strings.h"

namespace tallowfen::mcp {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A part that is absent and one that fails to read both give an empty string. curl allocates the
// text, so it is copied and then released with curl_free.
std::string Part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

std::string UrlParts::Origin() const {
  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  return out;
}

base::Result<UrlParts> ParseUrl(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return base::Fail("invalid URL");
  std::string text(base::TrimSpace(url));
  if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos)
    return base::Fail("invalid URL");
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return base::Fail("invalid URL");
  UrlParts p;
  p.scheme = base::AsciiLower(Part(u.get(), CURLUPART_SCHEME));
  p.host = base::AsciiLower(Part(u.get(), CURLUPART_HOST));
  p.port = Part(u.get(), CURLUPART_PORT);
  p.path = Part(u.get(), CURLUPART_PATH);
  p.query = Part(u.get(), CURLUPART_QUERY);
  if (p.scheme.empty() || p.host.empty()) return base::Fail("invalid URL");
  // libcurl reports "/" when no path was given, so a URL with a bare final slash and one without
  // it come out the same.
  if (p.path == "/") p.path.clear();
  return p;
}

}  // namespace tallowfen::mcp
