#include "mcp/records.h"

#include "base/json.h"
#include "framework/security/encrypt.h"
#include "framework/security/sealed_json.h"
#include "framework/store/record.h"

namespace tallowfen::mcp {

namespace security = framework::security;
using nlohmann::json;

namespace {

void KeepStrings(const json& object, std::map<std::string, std::string>& out) {
  if (!object.is_object()) return;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == kSealedHeadersKey) continue;
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
}

}  // namespace

bool HeadersSealed(const json& stored) {
  if (!stored.is_object()) return false;
  auto it = stored.find(std::string(kSealedHeadersKey));
  return it != stored.end() && it->is_string();
}

base::Result<std::map<std::string, std::string>> OpenHeaders(const json& stored,
                                                             std::string_view key) {
  std::map<std::string, std::string> out;
  json value = stored;
  if (value.is_string()) {
    // A JSON text of the object (as some writers store it).
    auto parsed = base::ParseJson(value.get<std::string>());
    value = parsed ? *parsed : json();
  }
  if (!HeadersSealed(value)) {
    KeepStrings(value, out);
    return out;
  }
  if (key.empty()) return base::Fail("headers are sealed and no encryption key is configured");
  auto plain = security::DecryptText(value[std::string(kSealedHeadersKey)].get<std::string>(), key);
  if (!plain) return base::Fail(base::Wrap("failed to open the sealed headers", plain.error()));
  auto decoded = base::ParseJson(*plain);
  if (!decoded) return base::Fail(base::Wrap("sealed headers are not JSON", decoded.error()));
  KeepStrings(*decoded, out);
  return out;
}

base::Result<json> SealHeaders(const std::map<std::string, std::string>& headers,
                               std::string_view key) {
  json clear = json::object();
  for (const auto& [name, value] : headers) clear[name] = value;
  if (key.empty() || headers.empty()) return clear;
  auto sealed = security::EncryptToText(base::DumpJson(clear), key);
  if (!sealed) return base::Fail(base::Wrap("failed to seal the headers", sealed.error()));
  json out = json::object();
  for (const auto& [name, value] : headers)
    out[name] = value.empty() ? std::string() : std::string(kMaskedHeaderValue);
  out[std::string(kSealedHeadersKey)] = std::move(*sealed);
  return out;
}

bool SecretSealed(std::string_view stored) {
  if (stored.empty() || stored.front() != '{') return false;
  auto parsed = base::ParseJson(stored);
  return parsed && security::IsSealed(*parsed);
}

base::Result<std::string> OpenSecret(std::string_view stored, std::string_view key) {
  if (!SecretSealed(stored)) return std::string(stored);
  auto opened = security::Open(*base::ParseJson(stored), key);
  if (!opened) return base::Fail(opened.error());
  if (!opened->is_string()) return base::Fail("the sealed client secret is not a text");
  return opened->get<std::string>();
}

base::Result<json> OpenTokenField(const framework::store::Record& record, std::string_view key) {
  return security::Open(record.Get("oauth_token"), key);
}

base::Status SealServerRecord(framework::store::Record& record, std::string_view key) {
  if (key.empty()) return base::Ok();
  const json& token = record.Get("oauth_token");
  if (!token.is_null() && !security::IsSealed(token)) {
    auto sealed = security::Seal(token, key);
    if (!sealed) return base::Fail(sealed.error());
    record.Set("oauth_token", std::move(*sealed));
  }
  std::string secret = record.GetString("oauth_client_secret");
  if (!secret.empty() && !SecretSealed(secret)) {
    auto sealed = security::Seal(json(secret), key);
    if (!sealed) return base::Fail(sealed.error());
    record.Set("oauth_client_secret", base::DumpJson(*sealed));
  }
  const json& headers = record.Get("headers");
  if (!headers.is_null() && !HeadersSealed(headers)) {
    auto clear = OpenHeaders(headers, key);
    if (!clear) return base::Fail(clear.error());
    if (!clear->empty()) {
      auto sealed = SealHeaders(*clear, key);
      if (!sealed) return base::Fail(sealed.error());
      record.Set("headers", std::move(*sealed));
    }
  }
  return base::Ok();
}

}  // namespace tallowfen::mcp
