/*
 * Converts the credentials of a server record between clear and encrypted form, with the key
 * passed in on each call and nothing kept between calls. On the write side SealServerRecord seals
 * the token, then the client secret, then the headers, testing each for its sealed form first so
 * that a repeated save does not encrypt ciphertext again. On the read side OpenServerHeaders and
 * OpenSecret also take values that are still clear, so a reader need not know which form a record
 * holds.
 */
#include "mcp/records.h"

#include "base/json.h"
#include "framework/security/encrypt.h"
#include "framework/security/sealed_json.h"
#include "framework/store/record.h"

namespace tallowfen::mcp {

namespace security = framework::security;
using nlohmann::json;

namespace {

// Adds to `out`, replacing a name already there. Anything but an object adds nothing, so an unset
// field reads as no headers; {"A":"x","B":3} adds only A.
void KeepStrings(const json& object, std::map<std::string, std::string>& out) {
  if (!object.is_object()) return;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // The ciphertext is a string too and would otherwise come out as a header of that name.
    if (it.key() == kSealedHeadersKey) continue;
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
}

// What the record API shows of clear headers: each name, with a mask for a value that is set.
json MaskedHeaders(const std::map<std::string, std::string>& clear) {
  // Starts as an object so that no headers give {} and not null; HeadersMasked compares this value
  // with `headers`.
  json masked = json::object();
  for (const auto& [name, value] : clear)
    masked[name] = value.empty() ? std::string() : std::string(kMaskedHeaderValue);
  return masked;
}

// Whether `headers` is exactly the masked form of what `headers_sealed` holds (a save that did
// not touch the headers). Sealed values that cannot be opened are kept as long as `headers`
// holds nothing but masks.
bool HeadersMasked(const json& headers, const json& sealed, std::string_view key) {
  // A `headers` set to null is no masked form, so SealRecordHeaders goes on and clears the sealed
  // values.
  if (!headers.is_object() || !security::IsSealed(sealed)) return false;
  auto opened = security::Open(sealed, key);
  if (!opened) {
    // Without the opened values the names cannot be compared, so only the shape counts:
    // {"A":"********","B":""} passes, while a single clear value makes it new input.
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      if (!it.value().is_string()) return false;
      const std::string& v = it.value().get_ref<const std::string&>();
      if (!v.empty() && v != kMaskedHeaderValue) return false;
    }
    return true;
  }
  std::map<std::string, std::string> clear;
  KeepStrings(*opened, clear);
  // Names count as well as masks: for sealed {"A":"x"} only {"A":"********"} is equal.
  return headers == MaskedHeaders(clear);
}

// The masked `headers` and the sealed `headers_sealed` of a record whose `headers` holds clear
// values, a sealed part of its own (moved out) or nothing.
base::Status SealRecordHeaders(framework::store::Record& record, std::string_view key) {
  // A copy, because the sealed part may be erased from it before it is written back.
  json headers = record.Get("headers");
  const json& sealed = record.Get(kSealedHeadersField);
  if (HeadersSealed(headers)) {
    // The earlier form, the sealed part inside `headers`, moved out (kept where the collection
    // has no field for it).
    if (record.Set(kSealedHeadersField, json{{std::string(kSealedHeadersKey),
                                              headers[std::string(kSealedHeadersKey)]}})) {
      // Erased only after Set has taken the field, so that the ciphertext is at all times in at
      // least one of the two places.
      headers.erase(std::string(kSealedHeadersKey));
      record.Set("headers", std::move(headers));
    }
    return base::Ok();
  }
  // Must come before OpenHeaders, which would read the masks as clear values and have "********"
  // sealed over the real ones.
  if (HeadersMasked(headers, sealed, key)) return base::Ok();
  auto clear = OpenHeaders(headers, key);
  if (!clear) return base::Fail(clear.error());
  // With no headers left the old sealed values must go too, since OpenServerHeaders prefers them
  // to `headers` and would bring the removed headers back.
  if (clear->empty()) {
    if (!sealed.is_null()) record.Set(kSealedHeadersField, json());
    return base::Ok();
  }
  json clear_object = json::object();
  for (const auto& [name, value] : *clear) clear_object[name] = value;
  json masked = MaskedHeaders(*clear);
  auto sealed_values = security::Seal(clear_object, key);
  if (!sealed_values)
    return base::Fail(base::Wrap("failed to seal the headers", sealed_values.error()));
  if (!record.Set(kSealedHeadersField, *sealed_values)) {
    // The field was refused, so the ciphertext travels inside `headers`, the form that
    // HeadersSealed recognises and OpenHeaders reads.
    masked[std::string(kSealedHeadersKey)] = (*sealed_values)[std::string(kSealedHeadersKey)];
  }
  // The clear values are overwritten last: a failure to seal returns above with `headers`
  // unchanged.
  record.Set("headers", std::move(masked));
  return base::Ok();
}

}  // namespace

// Looks only at the shape, a string under the sealed key; true does not mean that the key at hand
// can open it.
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
    // A text that is no JSON becomes null and so reads as no headers, not as a failure.
    value = parsed ? *parsed : json();
  }
  if (!HeadersSealed(value)) {
    KeepStrings(value, out);
    return out;
  }
  // Fails instead of falling back to the visible values, which are masks and would pass for real
  // header values.
  if (key.empty()) return base::Fail("headers are sealed and no encryption key is configured");
  auto plain = security::DecryptText(value[std::string(kSealedHeadersKey)].get<std::string>(), key);
  if (!plain) return base::Fail(base::Wrap("failed to open the sealed headers", plain.error()));
  auto decoded = base::ParseJson(*plain);
  if (!decoded) return base::Fail(base::Wrap("sealed headers are not JSON", decoded.error()));
  KeepStrings(*decoded, out);
  return out;
}

base::Result<std::map<std::string, std::string>> OpenServerHeaders(
    const framework::store::Record& record, std::string_view key) {
  const json& sealed = record.Get(kSealedHeadersField);
  // The sealed field wins because `headers` beside it holds only masks.
  if (!security::IsSealed(sealed)) return OpenHeaders(record.Get("headers"), key);
  auto opened = security::Open(sealed, key);
  if (!opened) return base::Fail(base::Wrap("failed to open the sealed headers", opened.error()));
  std::map<std::string, std::string> out;
  KeepStrings(*opened, out);
  return out;
}

base::Result<json> SealHeaders(const std::map<std::string, std::string>& headers,
                               std::string_view key) {
  json clear = json::object();
  for (const auto& [name, value] : headers) clear[name] = value;
  // No ciphertext is made for an empty map; the result is then a plain {}.
  if (key.empty() || headers.empty()) return clear;
  auto sealed = security::EncryptToText(base::DumpJson(clear), key);
  if (!sealed) return base::Fail(base::Wrap("failed to seal the headers", sealed.error()));
  json out = json::object();
  for (const auto& [name, value] : headers)
    out[name] = value.empty() ? std::string() : std::string(kMaskedHeaderValue);
  // Set last, so the ciphertext holds its key even if a header has the same name. {"A":"x","B":""}
  // becomes A masked, B empty, and the sealed text of both.
  out[std::string(kSealedHeadersKey)] = std::move(*sealed);
  return out;
}

bool SecretSealed(std::string_view stored) {
  // Turns away most plain secrets without parsing. A clear secret that happens to start with "{"
  // is still told apart by the parse below.
  if (stored.empty() || stored.front() != '{') return false;
  auto parsed = base::ParseJson(stored);
  return parsed && security::IsSealed(*parsed);
}

base::Result<std::string> OpenSecret(std::string_view stored, std::string_view key) {
  if (!SecretSealed(stored)) return std::string(stored);
  // The parse result is used unchecked because SecretSealed has just parsed the same text.
  auto opened = security::Open(*base::ParseJson(stored), key);
  if (!opened) return base::Fail(opened.error());
  if (!opened->is_string()) return base::Fail("the sealed client secret is not a text");
  return opened->get<std::string>();
}

base::Result<json> OpenTokenField(const framework::store::Record& record, std::string_view key) {
  return security::Open(record.Get("oauth_token"), key);
}

base::Status SealServerRecord(framework::store::Record& record, std::string_view key) {
  // Without a key the record stays as it is, clear values included, and the save goes on.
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
    // The token may already be sealed in the record at this point; a later run finds it sealed and
    // skips it.
    if (!sealed) return base::Fail(sealed.error());
    record.Set("oauth_client_secret", base::DumpJson(*sealed));
  }
  return SealRecordHeaders(record, key);
}

}  // namespace tallowfen::mcp
