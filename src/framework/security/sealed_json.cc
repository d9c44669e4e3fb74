/*
 * Wraps a JSON value as encrypted text in a one-member object and unwraps it again. Both
 * directions ask IsSealed first, so sealing twice adds no second layer and unsealed values pass
 * through Open.
 */
#include "framework/security/sealed_json.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "framework/security/encrypt.h"

namespace tallowfen::framework::security {

using nlohmann::json;

// Exactly one member is required; an object with further keys beside the sealed one counts as
// ordinary data.
bool IsSealed(const json& value) {
  return value.is_object() && value.size() == 1 && value.contains(kSealedKey) &&
         value.find(kSealedKey)->is_string();
}

base::Result<json> Seal(const json& value, std::string_view key) {
  if (key.empty() || IsSealed(value)) return value;
  auto text = EncryptToText(base::DumpJson(value), key);
  if (!text) return base::Fail(base::Wrap("failed to seal the value", text.error()));
  json out = json::object();
  out[std::string(kSealedKey)] = std::move(*text);
  return out;
}

base::Result<json> Open(const json& value, std::string_view key) {
  if (!IsSealed(value)) return value;
  if (key.empty()) return base::Fail("the value is sealed and no encryption key is configured");
  // get_ref needs a string member, which IsSealed has established.
  auto plain = DecryptText(value.find(kSealedKey)->get_ref<const std::string&>(), key);
  if (!plain) return base::Fail(base::Wrap("failed to open the sealed value", plain.error()));
  auto decoded = base::ParseJson(*plain);
  if (!decoded) return base::Fail(base::Wrap("the sealed value is not JSON", decoded.error()));
  return std::move(*decoded);
}

}  // namespace tallowfen::framework::security
