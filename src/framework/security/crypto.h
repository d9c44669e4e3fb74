// Hashes, message authentication, constant-time comparison and text encodings of bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tallowfen::framework::security {

// SHA-256 digest (32 raw bytes) and its lower-case hexadecimal text.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// HMAC-SHA256 of `data` under `key` (32 raw bytes) and its lower-case hexadecimal text.
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// True when both texts are equal. The time taken depends on the lengths only, never on where
// the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

std::string HexEncode(std::string_view bytes);
// Accepts upper- and lower-case digits; fails on an odd length or a non-hex character.
base::Result<std::string> HexDecode(std::string_view text);

// Standard base64 with "=" padding (RFC 4648 section 4).
std::string Base64Encode(std::string_view bytes);
// Strict: padding required, no white space, no stray bits in the last character.
base::Result<std::string> Base64Decode(std::string_view text);

// URL-safe base64 without padding (RFC 4648 section 5), as used in JSON web tokens.
std::string Base64UrlEncode(std::string_view bytes);
// Accepts the text with or without "=" padding; otherwise as strict as Base64Decode.
base::Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace tallowfen::framework::security
