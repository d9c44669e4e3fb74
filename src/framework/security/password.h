// Password hashing with bcrypt.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tallowfen::framework::security {

inline constexpr int kDefaultBcryptCost = 10;
inline constexpr int kMinBcryptCost = 10;
inline constexpr int kMaxBcryptCost = 31;
// bcrypt reads at most this many bytes of a password.
inline constexpr size_t kMaxPasswordBytes = 72;

// A "$2b$" bcrypt hash of `password` with a fresh random salt. Fails for a cost outside
// 10..31, for a password longer than 72 bytes (bcrypt would silently ignore the rest) and for a
// password that contains a NUL byte.
base::Result<std::string> HashPassword(std::string_view password, int cost = kDefaultBcryptCost);

// True when `password` matches the bcrypt `hash` ("$2a$", "$2b$" or "$2y$"). Anything that is
// not such a hash, and any password HashPassword would refuse, gives false.
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace tallowfen::framework::security
