/*
 * Computes AWS Signature Version 4 for outgoing requests and checks it on received ones. Both
 * directions meet in ComputeSignature, which brings method, path, query and headers into one
 * canonical text, hashes it together with time and scope, and signs that with a key derived from
 * the secret. SignRequest first adds the headers that must be covered and then stores the result
 * in Authorization; VerifySignature takes that header apart, rebuilds the same input and compares.
 * The encoding and URL helpers have to be exact to the byte, since any difference between the two
 * sides gives another signature. No state is kept between calls.
 */
#include "framework/s3/sigv4.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/strings.h"
#include "framework/httpclient/httpclient.h"
#include "framework/security/crypto.h"

namespace tallowfen::framework::s3 {
namespace {

namespace security = framework::security;

// The characters that SigV4 leaves unescaped. Explicit ranges keep the answer independent of the C
// locale, which isalnum would not.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::tm UtcTm(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

// Trimmed, with inner runs of blanks collapsed to one.
std::string CanonicalHeaderValue(std::string_view v) {
  std::string out;
  // A blank is only remembered here and written when the next visible character comes, so a run of
  // spaces and tabs between "a" and "b" yields "a b".
  bool blank = false;
  for (char c : base::TrimSpace(v)) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Expects a name already in lower case. Other headers are sent unsigned, so a proxy may alter them
// without breaking the signature; "host" is not listed because SignRequest adds it from the URL.
bool ShouldSign(std::string_view lower_name) {
  return lower_name == "content-type" || lower_name == "content-md5" || lower_name == "range" ||
         lower_name.starts_with("x-amz-");
}

// Each step keys the next with its raw digest, not with hex text, and the order of date, region
// and service is fixed by the scheme. The resulting key is therefore good for one day, region and
// service only.
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  std::string k = security::HmacSha256("AWS4" + std::string(secret), date);
  k = security::HmacSha256(k, region);
  k = security::HmacSha256(k, service);
  return security::HmacSha256(k, "aws4_request");
}

}  // namespace

// Splits without decoding, because the path and query must reach the canonical form as they were
// sent. The fragment and any user information are dropped, the query loses its "?", and an empty
// path becomes "/".
base::Result<UrlParts> SplitUrl(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return base::Failf("not an absolute URL");
  UrlParts out;
  out.scheme = base::AsciiLower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  if (authority.empty()) return base::Failf("URL without a host");
  // Drop the scheme's default port, as HTTP clients do in the Host header.
  std::string_view port;
  size_t colon = authority.rfind(':');
  // A ']' after the last colon means that the colon belongs to an IPv6 literal and not to a port:
  // "[::1]" has no port, "[::1]:9000" has one.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    port = authority.substr(colon + 1);
    // The signed host must equal the Host header that goes out. For https, "host:443" becomes
    // "host" while "host:8443" stays as it is.
    if ((out.scheme == "https" && port == "443") || (out.scheme == "http" && port == "80"))
      authority = authority.substr(0, colon);
  }
  out.host = base::AsciiLower(authority);
  size_t q = rest.find('?');
  out.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(rest.substr(q + 1));
  if (out.path.empty()) out.path = "/";
  return out;
}

std::string UriEncode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  // Works on bytes, so a UTF-8 character becomes several escapes. The unsigned type keeps bytes
  // above 127 from being formatted as negative numbers, and the hex digits must be upper case for
  // SigV4. A space becomes "%20", never "+".
  for (unsigned char c : text) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string UriDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape that is cut short or has bad digits is copied literally, so "100%" stays "100%". A
    // "+" is kept too and not read as a space.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string AmzDate(base::Time t) {
  std::tm tm = UtcTm(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string AmzShortDate(base::Time t) { return AmzDate(t).substr(0, 8); }

// Services other than S3 sign the escaped path escaped once more: "/a%20b" is signed as
// "/a%2520b". S3 signs it exactly as sent.
std::string CanonicalPath(std::string_view raw_path, bool s3) {
  if (raw_path.empty()) return "/";
  if (s3) return std::string(raw_path);
  return UriEncode(raw_path, /*keep_slash=*/true);
}

std::string CanonicalQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> params;
  if (!raw_query.empty()) {
    for (std::string_view part : base::Split(raw_query, "&")) {
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view k = part.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      // Decoding first brings differently escaped input to one form: "%2f", "%2F" and a bare "/"
      // all end as "%2F", and nothing is escaped twice.
      params.emplace_back(UriEncode(UriDecode(k)), UriEncode(UriDecode(v)));
    }
  }
  // Sorted after encoding, because the order is defined on the encoded text; equal names are
  // ordered by value. "b=2&a" ends as "a=&b=2", with the "=" added for the parameter that had
  // none.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

// Reads its input without changing it, and takes the list of headers as given: the caller decides
// what is signed. raw_path and raw_query must be in the form in which they travel.
SigningDetails ComputeSignature(std::string_view method, std::string_view raw_path,
                                std::string_view raw_query, const HeaderList& headers,
                                std::string_view payload_hash, const Credentials& credentials,
                                const SigningParams& params) {
  std::vector<std::pair<std::string, std::string>> canon;
  for (const auto& [name, value] : headers) {
    std::string lower = base::AsciiLower(name);
    std::string v = CanonicalHeaderValue(value);
    auto it =
        std::find_if(canon.begin(), canon.end(), [&](const auto& p) { return p.first == lower; });
    // Values of a repeated header keep the order in which they came, so that order is part of what
    // is signed.
    if (it != canon.end()) {
      it->second += "," + v;  // repeated fields join with commas
    } else {
      canon.emplace_back(std::move(lower), std::move(v));
    }
  }
  std::sort(canon.begin(), canon.end());
  std::string header_block, signed_headers;
  for (const auto& [name, value] : canon) {
    // Each header line ends with its own newline. Together with the newline in the format below
    // this leaves the empty line that the canonical request needs before the list of signed names.
    header_block += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers += name;
  }

  SigningDetails out;
  out.signed_headers = signed_headers;
  out.canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, CanonicalPath(raw_path, params.s3),
                  CanonicalQuery(raw_query), header_block, signed_headers, payload_hash);
  // The day in the scope and the full time in the string to sign come from the same params.time,
  // so they cannot disagree around midnight.
  const std::string date = AmzShortDate(params.time);
  const std::string scope =
      fmt::format("{}/{}/{}/aws4_request", date, params.region, params.service);
  out.string_to_sign = fmt::format("{}\n{}\n{}\n{}", kAlgorithm, AmzDate(params.time), scope,
                                   security::Sha256Hex(out.canonical_request));
  out.signature = security::HexEncode(security::HmacSha256(
      SigningKey(credentials.secret_access_key, date, params.region, params.service),
      out.string_to_sign));
  out.authorization = fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                                  credentials.access_key_id, scope, signed_headers, out.signature);
  return out;
}

// Changes the request in place and may be called again on the same one: headers from an earlier
// signing are replaced or removed first.
base::Result<SigningDetails> SignRequest(framework::httpclient::Request& request,
                                         const Credentials& credentials,
                                         const SigningParams& params) {
  if (!credentials.HasKeys()) return base::Fail("no AWS credentials to sign the request with");
  auto url = SplitUrl(request.url);
  if (!url) return base::Fail(base::Wrap("sign request", url.error()));
  request.headers.Remove("Authorization");
  request.headers.Set("X-Amz-Date", AmzDate(params.time));
  if (!credentials.session_token.empty()) {
    request.headers.Set("X-Amz-Security-Token", credentials.session_token);
  } else {
    // A token left from other credentials would be signed and sent with keys it does not belong
    // to.
    request.headers.Remove("X-Amz-Security-Token");
  }
  std::string payload_hash = security::Sha256Hex(request.body);
  // Set before the headers are gathered below, like the date and token above, so that ShouldSign
  // picks them up by their "x-amz-" prefix.
  if (params.s3) request.headers.Set("x-amz-content-sha256", payload_hash);

  HeaderList to_sign{{"host", url->host}};
  for (const auto& [name, value] : request.headers.fields()) {
    std::string lower = base::AsciiLower(name);
    // The host is already in the list from the URL; a second one would be joined to it with a
    // comma and spoil the signature.
    if (lower == "host") continue;
    if (ShouldSign(lower)) to_sign.emplace_back(lower, value);
  }
  SigningDetails d = ComputeSignature(request.method, url->path, url->query, to_sign, payload_hash,
                                      credentials, params);
  request.headers.Set("Authorization", d.authorization);
  return d;
}

base::Result<ParsedAuthorization> ParseAuthorization(std::string_view header) {
  constexpr std::string_view prefix = "AWS4-HMAC-SHA256 ";
  if (!header.starts_with(prefix)) return base::Fail("authorization: not AWS4-HMAC-SHA256");
  ParsedAuthorization out;
  bool credential = false, signed_headers = false, signature = false;
  // The fields may come in any order and unknown ones are skipped; the flags make sure at the end
  // that the three needed ones were there.
  for (std::string_view part : base::Split(header.substr(prefix.size()), ",")) {
    part = base::TrimSpace(part);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) return base::Fail("authorization: malformed field");
    std::string_view key = part.substr(0, eq), value = part.substr(eq + 1);
    if (key == "Credential") {
      std::vector<std::string_view> scope = base::Split(value, "/");
      // Five parts are expected: key id, date, region, service and the fixed ending. A key id with
      // a slash in it would give six and is refused.
      if (scope.size() != 5 || scope[4] != "aws4_request")
        return base::Fail("authorization: malformed credential scope");
      out.access_key_id = std::string(scope[0]);
      out.date = std::string(scope[1]);
      out.region = std::string(scope[2]);
      out.service = std::string(scope[3]);
      credential = true;
    } else if (key == "SignedHeaders") {
      for (std::string_view h : base::Split(value, ";")) out.signed_headers.emplace_back(h);
      signed_headers = !out.signed_headers.empty();
    } else if (key == "Signature") {
      out.signature = std::string(value);
      // SHA-256 gives 32 bytes, hence 64 hex digits. Only the length is checked here; wrong
      // characters simply fail the later comparison.
      signature = out.signature.size() == 64;
    }
  }
  if (!credential || !signed_headers || !signature)
    return base::Fail("authorization: missing Credential, SignedHeaders or Signature");
  return out;
}

// Rebuilds the signature from the received request and the known secret. The region, service and
// date are taken from the Authorization header itself, so a caller that expects particular ones
// has to compare them on its own. The s3 flag must match the one used for signing, as it also
// selects the form of the path.
base::Status VerifySignature(const ReceivedRequest& request, std::string_view secret_access_key,
                             bool s3) {
  auto find = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [n, v] : request.headers)
      if (base::AsciiLower(n) == name) return v;
    return std::nullopt;
  };
  auto auth_header = find("authorization");
  if (!auth_header) return base::Fail("missing Authorization header");
  auto parsed = ParseAuthorization(*auth_header);
  if (!parsed) return base::Fail(parsed.error());
  auto date = find("x-amz-date");
  // A time such as "20110715T232833Z" has 16 characters, and its first eight must be the scope's
  // date, because the signing key is derived from that day.
  if (!date || date->size() != 16 || date->substr(0, 8) != parsed->date)
    return base::Fail("X-Amz-Date missing or not matching the credential scope");
  if (std::find(parsed->signed_headers.begin(), parsed->signed_headers.end(), "host") ==
      parsed->signed_headers.end())
    return base::Fail("the host header is not signed");
  HeaderList signed_list;
  for (const std::string& name : parsed->signed_headers) {
    bool any = false;
    for (const auto& [n, v] : request.headers) {
      // Signed names are expected in lower case; "Host" in the list would match no header and be
      // reported as missing. A repeated header adds all its values, which ComputeSignature joins
      // as it did when signing.
      if (base::AsciiLower(n) == name) {
        signed_list.emplace_back(name, v);
        any = true;
      }
    }
    if (!any) return base::Failf("signed header {} is missing", name);
  }
  // Hashed from the body that arrived, so a changed body changes the signature even when s3 is
  // false and no hash header is looked at.
  std::string payload_hash = security::Sha256Hex(request.body);
  if (s3) {
    auto claimed = find("x-amz-content-sha256");
    if (!claimed) return base::Fail("missing x-amz-content-sha256");
    if (*claimed != payload_hash) return base::Fail("x-amz-content-sha256 does not match the body");
  }
  // The time of the request from X-Amz-Date.
  std::tm tm{};
  if (!strptime(date->c_str(), "%Y%m%dT%H%M%SZ", &tm)) return base::Fail("bad X-Amz-Date");
  // timegm reads the fields as UTC, so AmzDate turns this time back into the text that was signed.
  SigningParams params{parsed->region, parsed->service,
                       std::chrono::system_clock::from_time_t(timegm(&tm)), s3};
  // The token is left empty because ComputeSignature does not read it; a token that was sent
  // counts through the signed headers.
  Credentials creds{parsed->access_key_id, std::string(secret_access_key), "", std::nullopt, ""};
  SigningDetails d = ComputeSignature(request.method, request.raw_path, request.raw_query,
                                      signed_list, payload_hash, creds, params);
  // The comparison takes the same time wherever the first difference lies, so its duration does
  // not tell how much of a signature was right.
  if (!security::ConstantTimeEqual(d.signature, parsed->signature))
    return base::Fail("signature does not match");
  return base::Ok();
}

}  // namespace tallowfen::framework::s3
