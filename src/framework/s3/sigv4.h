// AWS Signature Version 4 for request headers.
//
// The canonical request is built from the method, the canonical path (the escaped path as sent;
// escaped once more for every service but S3), the query sorted by name and value with strict
// escaping, the signed headers (lower-cased names, trimmed values with inner runs of blanks
// collapsed) and the hex SHA-256 of the payload.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tallowfen::framework::httpclient {
struct Request;
}

namespace tallowfen::framework::s3 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;  // never logged
  std::string session_token;      // never logged; empty for long-term keys
  std::optional<base::Time> expires;
  std::string source;  // where they came from ("static", "environment", ...), for logs

  bool HasKeys() const { return !access_key_id.empty() && !secret_access_key.empty(); }
};

struct SigningParams {
  std::string region;
  std::string service;  // the signing name: "bedrock", "sts", "s3"
  base::Time time;
  // S3 rules: the path is not escaped a second time and x-amz-content-sha256 is sent.
  bool s3 = false;
};

inline constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
inline constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The parts of one signature, for tests and for logs that show which headers were signed.
struct SigningDetails {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;  // hex
  std::string signed_headers;
  std::string authorization;  // the Authorization header value
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The pieces of an absolute URL that signing needs.
struct UrlParts {
  std::string scheme;  // "https"
  std::string host;    // with ":port" unless the port is the scheme's default
  std::string path;    // as written (escaped); "/" when empty
  std::string query;   // after "?", without the fragment
};
base::Result<UrlParts> SplitUrl(std::string_view url);

// RFC 3986 escaping as AWS wants it: every byte but A-Z a-z 0-9 - _ . ~ as %XX (upper-case
// hex); "/" is kept when `keep_slash`.
std::string UriEncode(std::string_view text, bool keep_slash = false);
// "%XX" sequences decoded; "+" stays "+".
std::string UriDecode(std::string_view text);

// "20150830T123600Z" and "20150830".
std::string AmzDate(base::Time t);
std::string AmzShortDate(base::Time t);

// The canonical path of an escaped path ("/" for an empty one).
std::string CanonicalPath(std::string_view raw_path, bool s3);
// The canonical query of a raw query (without "?").
std::string CanonicalQuery(std::string_view raw_query);

// The signature of a request given by its parts. `headers` are the headers to sign, with their
// values as sent (the host among them); the payload hash is hex SHA-256 of the body.
SigningDetails ComputeSignature(std::string_view method, std::string_view raw_path,
                                std::string_view raw_query, const HeaderList& headers,
                                std::string_view payload_hash, const Credentials& credentials,
                                const SigningParams& params);

// Signs an outgoing request in place: sets X-Amz-Date, X-Amz-Security-Token (with a session
// token), x-amz-content-sha256 (S3) and Authorization. Signs the host (from the URL), and
// Content-Type, Content-MD5, Range and every x-amz-* header the request carries.
base::Result<SigningDetails> SignRequest(framework::httpclient::Request& request,
                                         const Credentials& credentials,
                                         const SigningParams& params);

// The fields of an Authorization header.
struct ParsedAuthorization {
  std::string access_key_id;
  std::string date;  // "20150830"
  std::string region;
  std::string service;
  std::vector<std::string> signed_headers;
  std::string signature;
};
base::Result<ParsedAuthorization> ParseAuthorization(std::string_view header);

// Checks a received request against the secret of its access key: recomputes the signature
// from the request as it arrived. Used by the fakes of AWS services.
struct ReceivedRequest {
  std::string method;
  std::string raw_path;
  std::string raw_query;
  HeaderList headers;  // as received; names compare case-insensitively
  std::string body;
};
base::Status VerifySignature(const ReceivedRequest& request, std::string_view secret_access_key,
                             bool s3);

}  // namespace tallowfen::framework::s3
