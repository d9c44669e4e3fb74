/*
 * Builds and checks HS256 tokens of the form header.payload.signature, each part in base64url.
 * Split is the one place that takes a token apart; ParseJwt and DecodeJwtUnverified expose its
 * result without any check of signature or times. VerifyJwt runs Split and then VerifyParsedJwt,
 * which tests algorithm, signature, exp and nbf in that order, so a time error is reported only
 * for a token whose signature matched.
 */
#include "framework/security/jwt.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "framework/security/crypto.h"

namespace tallowfen::framework::security {
namespace {

base::Error Malformed(std::string_view reason) {
  return base::Error(fmt::format("{}: {}", ErrTokenMalformed().Text(), reason),
                     ErrTokenMalformed());
}

// Bad base64url gives one message; text that does not parse and JSON that is not an object share
// the other. `what` only names the part in the message.
base::Result<nlohmann::json> DecodeSegment(std::string_view segment, std::string_view what) {
  auto raw = Base64UrlDecode(segment);
  if (!raw) return base::Fail(Malformed(fmt::format("could not decode {}", what)));
  auto value = base::ParseJson(*raw);
  if (!value || !value->is_object()) {
    return base::Fail(Malformed(fmt::format("{} is not a JSON object", what)));
  }
  return std::move(*value);
}

// For "a.b.c" the dots are at 1 and 3: the header is "a", the claims "b", the signature "c" and
// signing_input "a.b". A missing or extra dot is refused before anything is decoded.
base::Result<ParsedJwt> Split(std::string_view token) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return base::Fail(Malformed("token contains no dots"));
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return base::Fail(Malformed("token must have three parts"));
  }
  ParsedJwt parts;
  // Kept as the original characters because the signature covers those; dumping the decoded JSON
  // again could change spacing or key order and so the HMAC.
  parts.signing_input = token.substr(0, second);
  auto header = DecodeSegment(token.substr(0, first), "header");
  if (!header) return base::Fail(header.error());
  auto claims = DecodeSegment(token.substr(first + 1, second - first - 1), "claims");
  if (!claims) return base::Fail(claims.error());
  auto signature = Base64UrlDecode(token.substr(second + 1));
  if (!signature) return base::Fail(Malformed("could not decode signature"));
  parts.header = std::move(*header);
  parts.claims = std::move(*claims);
  parts.signature = std::move(*signature);
  return parts;
}

int64_t UnixSeconds(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

const base::Error& ErrTokenMalformed() {
  static const base::Error e("token is malformed");
  return e;
}
const base::Error& ErrTokenAlgorithm() {
  static const base::Error e("token signing method is not HS256");
  return e;
}
const base::Error& ErrTokenSignatureInvalid() {
  static const base::Error e("token signature is invalid");
  return e;
}
const base::Error& ErrTokenExpired() {
  static const base::Error e("token has expired");
  return e;
}
const base::Error& ErrTokenNotValidYet() {
  static const base::Error e("token is not valid yet");
  return e;
}

base::Result<std::string> SignJwt(const nlohmann::json& claims, std::string_view secret,
                                  base::Duration ttl, const base::Clock& clock) {
  if (!claims.is_object()) return base::Fail("failed to sign token: claims must be an object");
  if (secret.empty()) return base::Fail("failed to sign token: empty signing secret");
  // The cast drops fractions, so 1500 ms signs for 1 second and 999 ms becomes 0 and is refused.
  auto ttl_seconds = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  if (ttl_seconds <= 0) return base::Fail("failed to sign token: duration must be positive");
  nlohmann::json body = claims;
  // Overwrites any "exp" the caller put in the claims.
  body["exp"] = UnixSeconds(clock.Now()) + ttl_seconds;
  static const std::string kHeader = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  std::string token = kHeader;
  token.push_back('.');
  token += Base64UrlEncode(base::DumpJson(body));
  // Must run before the second dot is appended: the HMAC covers header, dot and payload only.
  std::string signature = HmacSha256(secret, token);
  token.push_back('.');
  token += Base64UrlEncode(signature);
  return token;
}

base::Result<nlohmann::json> DecodeJwtUnverified(std::string_view token) {
  auto parts = Split(token);
  if (!parts) return base::Fail(parts.error());
  return std::move(parts->claims);
}

base::Result<ParsedJwt> ParseJwt(std::string_view token) { return Split(token); }

base::Status VerifyParsedJwt(const ParsedJwt& parsed, std::string_view secret,
                             const base::Clock& clock) {
  // The match is exact, so "none" or "hs256" fails here before any HMAC is computed.
  auto alg = base::StringField(parsed.header, "alg");
  if (!alg || *alg != "HS256") return base::Fail(ErrTokenAlgorithm());
  // An empty secret would make every token forgeable by anyone.
  if (secret.empty()) return base::Fail(ErrTokenSignatureInvalid());
  if (!ConstantTimeEqual(HmacSha256(secret, parsed.signing_input), parsed.signature)) {
    return base::Fail(ErrTokenSignatureInvalid());
  }
  // A double, since JSON numbers may carry a fraction.
  const double now = static_cast<double>(UnixSeconds(clock.Now()));
  auto exp = base::NumberField(parsed.claims, "exp");
  // A NaN must be stopped here, because now >= NaN is false and would count as not expired.
  if (!exp || !std::isfinite(*exp)) return base::Fail(Malformed("missing or invalid exp claim"));
  // The expiry second itself is too late: with exp 1000 the token passes at 999 and fails at 1000.
  if (now >= *exp) return base::Fail(ErrTokenExpired());
  // Optional, unlike exp. With nbf 1000 the token passes from 1000 on, with no leeway for clock
  // differences.
  if (const nlohmann::json* nbf = base::FindField(parsed.claims, "nbf")) {
    if (!nbf->is_number()) return base::Fail(Malformed("invalid nbf claim"));
    if (now < nbf->get<double>()) return base::Fail(ErrTokenNotValidYet());
  }
  return base::Ok();
}

base::Result<nlohmann::json> VerifyJwt(std::string_view token, std::string_view secret,
                                       const base::Clock& clock) {
  auto parts = Split(token);
  if (!parts) return base::Fail(parts.error());
  if (auto st = VerifyParsedJwt(*parts, secret, clock); !st) return base::Fail(st.error());
  return std::move(parts->claims);
}

}  // namespace tallowfen::framework::security
