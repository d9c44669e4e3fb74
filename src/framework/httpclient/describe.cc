/*
 * Words a failed call for the person who configured the address, and answers questions about such
 * addresses. FailureClause and FailureReason examine an error in the same order (HTTP status,
 * denied destination, transport kind, deadline), one giving advice and the other a short label,
 * and FailureSentence builds on the clause. SchemeAndHost decides what counts as an absolute URL
 * for IsHttpUrl, IsLoopbackUrl and UrlDestination. Nothing here opens a connection or keeps state.
 */
#include "framework/httpclient/describe.h"

#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/strings.h"
#include "framework/httpclient/httpclient.h"

namespace tallowfen::framework::httpclient {

namespace {

constexpr std::string_view kCheckRunning = "check the address and that the server is running";

// Each clause starts with a verb, as FailureSentence puts the subject and the URL before it.
// Single codes are tested before the range: 503 is a server error, while 400 or 302 reaches the
// last line and is only named.
std::string StatusClause(int status) {
  if (status == 401 || status == 403)
    return fmt::format("refused the credentials (HTTP {}); check the API key or headers", status);
  if (status == 404) return "answered HTTP 404 (not found); check the path in the address";
  if (status == 429) return "is limiting requests (HTTP 429); try again later";
  if (status >= 500)
    return fmt::format("answered with a server error (HTTP {}); check the server's log", status);
  return fmt::format("answered with HTTP status {}", status);
}

struct DescribeUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The lower-case scheme and host of an absolute URL, or nullopt.
std::optional<std::pair<std::string, std::string>> SchemeAndHost(std::string_view url) {
  const std::string_view text = base::TrimSpace(url);
  if (text.empty()) return std::nullopt;
  // Unsigned, so that bytes of UTF-8 text (0x80 and up) don't compare as negative and count as
  // control characters. Surrounding space is already trimmed; a space inside rejects the URL.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  // An authority after the scheme ("http:///x" is no address, although libcurl reads one).
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep + 3 >= text.size() || text[sep + 3] == '/')
    return std::nullopt;
  std::unique_ptr<CURLU, DescribeUrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string s(text);
  // Without flags libcurl accepts only schemes it supports, so others give nullopt.
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart p) {
    char* out = nullptr;
    std::string value;
    if (curl_url_get(u.get(), p, &out, 0) == CURLUE_OK && out) value = out;
    // `out` is still null if the part is missing, which curl_free accepts.
    curl_free(out);
    return base::AsciiLower(value);
  };
  std::string scheme = part(CURLUPART_SCHEME), host = part(CURLUPART_HOST);
  if (scheme.empty() || host.empty()) return std::nullopt;
  return std::make_pair(std::move(scheme), std::move(host));
}

}  // namespace

// Returns nullopt for an error it doesn't recognize, leaving the wording to the caller.
std::optional<std::string> FailureClause(const base::Error& err) {
  if (const StatusFailure* status = base::As<StatusFailure>(err))
    return StatusClause(status->status);
  if (base::Is(err, ErrDestinationDenied()))
    return std::string("is an address this server is not allowed to call");
  if (const TransportError* t = base::As<TransportError>(err)) {
    using Kind = TransportError::Kind;
    switch (t->kind) {
      case Kind::kConnectionRefused:
        return fmt::format("refused the connection; {}", kCheckRunning);
      case Kind::kTimeout:
        return fmt::format("did not answer in time; {}", kCheckRunning);
      case Kind::kNoSuchHost:
        return std::string("could not be found (no such host); check the host name in the address");
      case Kind::kNetworkUnreachable:
      case Kind::kHostUnreachable:
        return std::string("cannot be reached from this machine; check the address");
      case Kind::kConnectionReset:
      case Kind::kBrokenPipe:
      case Kind::kEof:
        return std::string(
            "closed the connection without an answer; check the address and its scheme (http or "
            "https)");
      case Kind::kTls:
        return std::string(
            "failed the TLS handshake; check the address's scheme (http or https) and the "
            "server's certificate");
      case Kind::kOther:
        // Leaves the switch rather than the function, so an error of this kind can still match the
        // deadline below.
        break;
    }
  }
  if (base::Is(err, base::ErrDeadlineExceeded()))
    return fmt::format("did not answer in time; {}", kCheckRunning);
  return std::nullopt;
}

// Keep the cases in step with FailureClause: a new kind needs a text in both, or one of them
// returns nullopt for it. A status becomes, for example, "HTTP 503".
std::optional<std::string> FailureReason(const base::Error& err) {
  if (const StatusFailure* status = base::As<StatusFailure>(err))
    return fmt::format("HTTP {}", status->status);
  if (base::Is(err, ErrDestinationDenied())) return std::string("address not allowed");
  if (const TransportError* t = base::As<TransportError>(err)) {
    using Kind = TransportError::Kind;
    switch (t->kind) {
      case Kind::kConnectionRefused:
        return std::string("connection refused");
      case Kind::kTimeout:
        return std::string("timed out");
      case Kind::kNoSuchHost:
        return std::string("no such host");
      case Kind::kNetworkUnreachable:
      case Kind::kHostUnreachable:
        return std::string("network unreachable");
      case Kind::kConnectionReset:
      case Kind::kBrokenPipe:
      case Kind::kEof:
        return std::string("connection closed");
      case Kind::kTls:
        return std::string("TLS handshake failed");
      case Kind::kOther:
        break;
    }
  }
  if (base::Is(err, base::ErrDeadlineExceeded())) return std::string("timed out");
  return std::nullopt;
}

// For a refused connection this gives the subject, "at", the URL as RedactUrl returns it, and
// "refused the connection; check the address and that the server is running."
std::optional<std::string> FailureSentence(std::string_view subject, std::string_view url,
                                           const base::Error& err) {
  auto clause = FailureClause(err);
  if (!clause) return std::nullopt;
  return fmt::format("{} at {} {}.", subject, RedactUrl(url), *clause);
}

bool IsHttpUrl(std::string_view url) {
  auto parts = SchemeAndHost(url);
  return parts && (parts->first == "http" || parts->first == "https");
}

// Judges the host as written and resolves no name, so another name that leads to this machine
// gives false.
bool IsLoopbackUrl(std::string_view url) {
  auto parts = SchemeAndHost(url);
  if (!parts || (parts->first != "http" && parts->first != "https")) return false;
  std::string_view host = parts->second;
  // The dot in the suffix matters: "app.localhost" matches, "mylocalhost" doesn't.
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 written as four decimal numbers.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

std::string UrlDestination(std::string_view url) {
  const std::string text(base::TrimSpace(url));
  if (!SchemeAndHost(text)) return text;
  std::unique_ptr<CURLU, DescribeUrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return text;
  auto part = [&](CURLUPart p, unsigned flags) {
    char* out = nullptr;
    std::string value;
    if (curl_url_get(u.get(), p, &out, flags) == CURLUE_OK && out) value = out;
    curl_free(out);
    return value;
  };
  std::string path = part(CURLUPART_PATH, 0);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return base::AsciiLower(part(CURLUPART_SCHEME, 0)) + "://" +
         base::AsciiLower(part(CURLUPART_HOST, 0)) + ":" +
         part(CURLUPART_PORT, CURLU_DEFAULT_PORT) + path;
}

}  // namespace tallowfen::framework::httpclient
