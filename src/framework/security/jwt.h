// JSON web tokens signed with HMAC-SHA256 (HS256).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace tallowfen::framework::security {

// Failures of VerifyJwt, recognisable with base::Is through any wrapping. A malformed token's
// error adds the reason ("token is malformed: ...").
const base::Error& ErrTokenMalformed();         // "token is malformed"
const base::Error& ErrTokenAlgorithm();         // "token signing method is not HS256"
const base::Error& ErrTokenSignatureInvalid();  // "token signature is invalid"
const base::Error& ErrTokenExpired();           // "token has expired"
const base::Error& ErrTokenNotValidYet();       // "token is not valid yet"

// Signs `claims` (a JSON object) with `secret`, setting "exp" to the clock's time plus `ttl`
// in whole seconds. Fails for claims that are not an object, an empty secret or a ttl that is
// not positive.
base::Result<std::string> SignJwt(const nlohmann::json& claims, std::string_view secret,
                                  base::Duration ttl, const base::Clock& clock);

// Checks the token's form, that its header names "HS256" exactly, its signature under `secret`,
// that it carries a numeric "exp" that has not passed and, when present, that "nbf" has come.
// Returns the claims.
base::Result<nlohmann::json> VerifyJwt(std::string_view token, std::string_view secret,
                                       const base::Clock& clock);

// A token split and decoded once, for callers that must read its claims to find the key
// before verifying it (VerifyParsedJwt) without decoding it twice.
struct ParsedJwt {
  std::string_view signing_input;  // "header.payload", a view into the token
  nlohmann::json header;
  nlohmann::json claims;
  std::string signature;  // raw bytes
};
// Fails with ErrTokenMalformed() (and the reason) like VerifyJwt does.
base::Result<ParsedJwt> ParseJwt(std::string_view token);
// VerifyJwt's checks on a parsed token (whose text must still be alive); returns nothing, the
// claims are `parsed.claims`.
base::Status VerifyParsedJwt(const ParsedJwt& parsed, std::string_view secret,
                             const base::Clock& clock);

// The claims of a well-formed token WITHOUT checking its signature or times: only for finding
// which key to verify the token with. Never trust the result before VerifyJwt accepted it.
base::Result<nlohmann::json> DecodeJwtUnverified(std::string_view token);

}  // namespace tallowfen::framework::security
