/*
 * Maps object operations on one bucket to signed HTTP requests and reads the replies back into
 * S3Object values. The constructor settles two things for the client's lifetime: where credentials
 * come from and whether the bucket goes in the path or the host name. Each operation then has
 * Request build the address, sends it through the shared ServiceClient, which signs and retries,
 * and translates the result, with missing objects turned into ErrNoSuchKey. Listing repeats this
 * page by page, and the date parsers turn header and XML times into clock values.
 */
#include "framework/s3/s3.h"

#include <cctype>
#include <ctime>

#include "base/strings.h"
#include "framework/s3/xml.h"

namespace tallowfen::framework::s3 {
namespace {

namespace hc = framework::httpclient;

// A bucket without keys and without a provider from above.
class NoCredentials : public CredentialsProvider {
 public:
  // Takes the place of a missing provider, so the constructor need not fail and the caller gets
  // this message on the first call.
  base::Result<Credentials> Retrieve(const base::Context&) override {
    return base::Fail("no credentials: the access key and secret are empty");
  }
};

// Decides whether a bucket name can be put in front of the host. A port is cut first, so
// "localhost:9000" is compared as "localhost"; a name made only of digits and dots counts as an
// IPv4 address, and a leading '[' marks an IPv6 literal, whose colons are not port separators.
bool IsIpOrLocal(std::string_view host) {
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && host.front() != '[')
    host = host.substr(0, colon);
  if (host == "localhost" || host.front() == '[') return true;
  for (char c : host)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  return true;
}

// The result matches ErrNoSuchKey and, through it, base::ErrNotFound. The service's own error
// survives only as text at the end of the message.
base::Error NotFound(std::string_view key, const base::Error& cause) {
  return base::Error(fmt::format("{}: {}: {}", ErrNoSuchKey().Text(), key, cause.Text()),
                     ErrNoSuchKey());
}

// Any 404 counts, whatever its code. This matters for HEAD, whose replies have no body to name the
// code.
bool IsNotFound(const base::Error& err) {
  const ServiceError* se = base::As<ServiceError>(err);
  return se && (se->status == 404 || se->code == "NoSuchKey" || se->code == "NotFound");
}

// Headers that are absent or do not parse leave the defaults in place: size 0, an unset time and
// empty strings.
S3Object ObjectFromHeaders(std::string_view key, const hc::Response& r) {
  S3Object o;
  o.key = std::string(key);
  if (auto len = r.headers.Get("Content-Length")) o.size = std::strtoll(len->c_str(), nullptr, 10);
  if (auto lm = r.headers.Get("Last-Modified")) {
    if (auto t = ParseHttpDate(*lm)) o.last_modified = *t;
  }
  o.content_type = r.headers.Get("Content-Type").value_or("");
  o.etag = r.headers.Get("ETag").value_or("");
  return o;
}

}  // namespace

const base::Error& ErrNoSuchKey() {
  static const base::Error e("no such key", base::ErrNotFound());
  return e;
}

std::string S3Endpoint(std::string_view region) {
  if (region.empty()) return "";
  if (region == "us-east-1") return "https://s3.amazonaws.com";
  return fmt::format("https://s3.{}.amazonaws.com", region);
}

namespace {

// The seconds of a broken-down UTC time as a clock value; nullopt for a time the clock cannot
// hold (it counts nanoseconds: years before 1678 or after 2261 do not fit).
std::optional<base::Time> FromUtc(std::tm& tm) {
  std::time_t secs = timegm(&tm);
  if (secs == std::time_t(-1)) return std::nullopt;
  // One second is held back from the clock's limit because ParseIsoTime adds a fraction of up to
  // 0.999999999 s afterwards. With nanoseconds in 64 bits the limit is about 9223372036.85 s and
  // the largest value let through is 9223372035 s, so the sum still fits.
  constexpr auto kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(base::Time::duration::max()).count() - 1;
  if (secs > kMaxSeconds || secs < -kMaxSeconds) return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs);
}

}  // namespace

std::optional<base::Time> ParseHttpDate(std::string_view text) {
  std::tm tm{};
  // strptime needs a terminated string, which a string_view does not promise.
  std::string s(text);
  if (!strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) return std::nullopt;
  return FromUtc(tm);
}

std::optional<base::Time> ParseIsoTime(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  std::optional<base::Time> start = FromUtc(tm);
  if (!start) return std::nullopt;
  base::Time t = *start;
  if (*rest == '.') {
    ++rest;
    // The fraction is scaled by its number of digits: ".359" gives frac 359 and scale 1000, so 359
    // * 1000000 = 359000000 ns. Digits after the ninth are skipped but still consumed, so the
    // check for 'Z' below sees the right character.
    int64_t frac = 0, scale = 1;
    while (*rest >= '0' && *rest <= '9') {
      if (scale < 1'000'000'000) {
        frac = frac * 10 + (*rest - '0');
        scale *= 10;
      }
      ++rest;
    }
    t += std::chrono::duration_cast<base::Time::duration>(
        std::chrono::nanoseconds(frac * (1'000'000'000 / scale)));
  }
  // Only UTC is accepted. A numeric offset such as "+02:00" is refused rather than ignored, which
  // would shift the time.
  if (*rest != 'Z' && *rest != '\0') return std::nullopt;
  return t;
}

S3Client::S3Client(S3Options options) : options_(std::move(options)) {
  ClientConfig c;
  c.endpoint = options_.endpoint;
  c.region = options_.region.empty() ? "us-east-1" : options_.region;
  c.signing_name = "s3";
  c.service_label = "S3";
  c.s3 = true;
  c.credentials = options_.credentials;
  if (!c.credentials) {
    // One key alone is enough to take this branch. Half-filled options then fail with the error
    // for empty static credentials instead of silently using the default provider.
    if (!options_.access_key.empty() || !options_.secret.empty()) {
      c.credentials = StaticCredentials(options_.access_key, options_.secret);
    } else if (options_.default_credentials) {
      c.credentials = options_.default_credentials();
    }
    // Also covers a factory that returned null.
    if (!c.credentials) c.credentials = std::make_shared<NoCredentials>();
  }
  c.retry = options_.retry;
  c.sleeper = options_.sleeper;
  c.clock = options_.clock;
  c.timeout = options_.timeout;
  auto url = SplitUrl(options_.endpoint);
  // The test of url comes before its use, so an endpoint that does not parse falls back to path
  // style without being dereferenced. Dotted buckets stay in the path because a wildcard TLS
  // certificate covers a single label in front of the host.
  path_style_ = options_.force_path_style || !url || IsIpOrLocal(url->host) ||
                options_.bucket.find('.') != std::string::npos;
  if (!path_style_) virtual_endpoint_ = url->scheme + "://" + options_.bucket + "." + url->host;
  client_ = std::make_unique<ServiceClient>(std::move(c));
}

// The key is escaped here once, with its slashes kept: "a b/c" becomes "a%20b/c". CanonicalPath
// leaves S3 paths as they are, so the path that is signed is the path that is sent. An empty key
// addresses the bucket itself.
ServiceRequest S3Client::Request(std::string operation, std::string method,
                                 std::string_view key) const {
  ServiceRequest r;
  r.operation = std::move(operation);
  r.method = std::move(method);
  std::string escaped_key = UriEncode(key, /*keep_slash=*/true);
  if (path_style_) {
    r.path = "/" + UriEncode(options_.bucket) + (key.empty() ? "" : "/" + escaped_key);
  } else {
    r.endpoint = virtual_endpoint_;
    r.path = "/" + escaped_key;
  }
  return r;
}

base::Status S3Client::PutObject(const base::Context& ctx, std::string_view key, std::string body,
                                 std::string_view content_type) const {
  ServiceRequest r = Request("PutObject", "PUT", key);
  r.headers.Set("Content-Type",
                std::string(content_type.empty() ? "application/octet-stream" : content_type));
  r.body = std::move(body);
  auto resp = client_->Call(ctx, std::move(r));
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

base::Result<std::pair<S3Object, std::string>> S3Client::GetObject(const base::Context& ctx,
                                                                   std::string_view key) const {
  auto resp = client_->Call(ctx, Request("GetObject", "GET", key));
  if (!resp) {
    if (IsNotFound(resp.error())) return base::Fail(NotFound(key, resp.error()));
    return base::Fail(resp.error());
  }
  S3Object o = ObjectFromHeaders(key, *resp);
  // The bytes actually received set the size, in place of the Content-Length read above. The body
  // is moved out only after this.
  o.size = static_cast<int64_t>(resp->body.size());
  return std::make_pair(std::move(o), std::move(resp->body));
}

base::Result<S3Object> S3Client::HeadObject(const base::Context& ctx, std::string_view key) const {
  auto resp = client_->Call(ctx, Request("HeadObject", "HEAD", key));
  if (!resp) {
    if (IsNotFound(resp.error())) return base::Fail(NotFound(key, resp.error()));
    return base::Fail(resp.error());
  }
  return ObjectFromHeaders(key, *resp);
}

base::Status S3Client::DeleteObject(const base::Context& ctx, std::string_view key) const {
  auto resp = client_->Call(ctx, Request("DeleteObject", "DELETE", key));
  // A key that is already gone counts as deleted, so a retry after a lost reply does not fail.
  if (!resp && !IsNotFound(resp.error())) return base::Fail(resp.error());
  return base::Ok();
}

// Collects the pages in memory and returns them together; if one page fails, those already read
// are dropped and the error is returned.
base::Result<std::vector<S3Object>> S3Client::ListObjects(const base::Context& ctx,
                                                          std::string_view prefix) const {
  std::vector<S3Object> out;
  std::string token;
  for (int page = 0; page < 100000; ++page) {
    ServiceRequest r = Request("ListObjectsV2", "GET", "");
    if (path_style_) r.path = "/" + UriEncode(options_.bucket);
    r.query = "list-type=2";
    if (!prefix.empty()) r.query += "&prefix=" + UriEncode(prefix);
    // The token is opaque and may hold '/', '+' or '=', which would change the query if sent
    // unescaped.
    if (!token.empty()) r.query += "&continuation-token=" + UriEncode(token);
    auto resp = client_->Call(ctx, std::move(r));
    if (!resp) return base::Fail(resp.error());
    // The elements are read from resp->body, so resp has to stay alive and unchanged through the
    // loop.
    for (std::string_view c : xml::Elements(resp->body, "Contents")) {
      S3Object o;
      o.key = xml::Text(c, "Key").value_or("");
      o.size = std::strtoll(xml::Text(c, "Size").value_or("0").c_str(), nullptr, 10);
      if (auto lm = xml::Text(c, "LastModified")) {
        if (auto t = ParseIsoTime(*lm)) o.last_modified = *t;
      }
      o.etag = xml::Text(c, "ETag").value_or("");
      if (!o.key.empty()) out.push_back(std::move(o));
    }
    bool truncated = xml::Text(resp->body, "IsTruncated").value_or("false") == "true";
    token = xml::Text(resp->body, "NextContinuationToken").value_or("");
    // Both conditions are needed: a truncated page without a token would make the next request
    // start again from the first page and list its objects twice.
    if (!truncated || token.empty()) break;
  }
  return out;
}

}  // namespace tallowfen::framework::s3
