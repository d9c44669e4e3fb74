// Random values from the operating system's secure source (through OpenSSL).
//
// Every function fails when the random source fails; none falls back to a guessable generator.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallowfen::framework::security {

inline constexpr std::string_view kAlphabetLowerDigits = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kAlphabetAlphanumeric =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// `n` random bytes.
base::Result<std::string> RandomBytes(size_t n);

// `length` characters, each drawn uniformly from `alphabet` (1 to 256 distinct bytes; rejection
// sampling keeps every character equally likely).
base::Result<std::string> RandomString(size_t length,
                                       std::string_view alphabet = kAlphabetAlphanumeric);

// A record id: 15 characters of [a-z0-9].
base::Result<std::string> RandomId();

// `num_bytes` random bytes as lower-case hexadecimal text (2 * num_bytes characters).
base::Result<std::string> RandomHex(size_t num_bytes);

}  // namespace tallowfen::framework::security
