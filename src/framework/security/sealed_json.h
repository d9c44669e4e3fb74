// JSON values encrypted at rest: a sealed value is {"$sealed": "<base64 of the AES-GCM sealed
// JSON text>"} (see encrypt.h), so that it still fits a JSON column.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tallowfen::framework::security {

inline constexpr std::string_view kSealedKey = "$sealed";

// Whether `value` is in the sealed form.
bool IsSealed(const nlohmann::json& value);

// `value` sealed under `key`. With an empty key (no encryption configured) and for a value that
// is sealed already, `value` itself.
base::Result<nlohmann::json> Seal(const nlohmann::json& value, std::string_view key);

// The value a sealed value holds; a value that is not sealed is returned as it is. A sealed
// value fails with an empty or wrong key, or when it was altered.
base::Result<nlohmann::json> Open(const nlohmann::json& value, std::string_view key);

}  // namespace tallowfen::framework::security
