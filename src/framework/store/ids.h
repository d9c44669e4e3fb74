// Random identifiers and passwords of the record store.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tallowfen::framework::store {

// A record id: 15 characters of [a-z0-9] from the system's cryptographic random source.
base::Result<std::string> NewRecordId();

// Generates a text from a pattern made of literal characters and character classes with an
// optional count: "[a-z0-9]{15}", "ab[0-9]{4}". Anything else is an error.
base::Result<std::string> GenerateFromPattern(std::string_view pattern);

// bcrypt hashes (cost 10 or more) and their check.
base::Result<std::string> HashPassword(std::string_view plain, int cost = 10);
bool CheckPassword(std::string_view plain, std::string_view hash);

}  // namespace tallowfen::framework::store
