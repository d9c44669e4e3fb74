/*
 * Issues and checks the signed tokens of auth records, so that changing one record's token key
 * ends that record's tokens alone. The signing key is derived from the server secret, the token
 * type and the record's token key. Issuing goes through Sign, which turns the record into claims
 * and signs them. Checking goes through Find, which tries the cache of accepted tokens first and
 * otherwise parses the token, loads its record, derives the key and verifies the signature. Both
 * caches, derived keys and accepted tokens, share one mutex, which is not held during store
 * lookups or HMAC work.
 */
#include "framework/auth/token.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "framework/db/database.h"
#include "framework/security/crypto.h"
#include "framework/security/jwt.h"

namespace tallowfen::framework::auth {

namespace {

int64_t DurationOf(const store::AuthOptions& o, TokenType type) {
  switch (type) {
    case TokenType::kAuth:
      return o.auth_token_duration;
    case TokenType::kVerification:
      return o.verification_token_duration;
    case TokenType::kPasswordReset:
      return o.password_reset_token_duration;
    case TokenType::kFile:
      return o.file_token_duration;
    case TokenType::kEmailChange:
      return o.email_change_token_duration;
  }
  // A value outside the enum yields 0, which Sign refuses as an unset duration.
  return 0;
}

// Tokens of these types are bound to the address the record had at issue: Sign writes it as a
// claim, and both checking paths compare it with the record's current one. An auth or file token
// survives a change of address.
bool CarriesEmail(TokenType type) {
  return type == TokenType::kVerification || type == TokenType::kPasswordReset ||
         type == TokenType::kEmailChange;
}

bool EqualsAsciiIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "invalid or expired token: <why>", with the sentinel reachable.
base::Error Invalid(std::string_view why) {
  return base::Error(ErrInvalidToken().Text() + ": " + std::string(why), ErrInvalidToken());
}
base::Error Invalid(const base::Error& cause) { return Invalid(cause.Text()); }

// A lookup of the token's record that failed: a refused token, unless the storage failed (that
// error is the caller's to report, the token may well be good).
base::Error LookupFailure(const base::Error& err) {
  if (db::IsStorageFailure(err)) return base::Wrap("auth: loading the token's record", err);
  return Invalid(err);
}

}  // namespace

// These names are part of both the "type" claim and the signing key, so changing one invalidates
// the tokens of that type already issued.
std::string_view TokenTypeName(TokenType type) {
  switch (type) {
    case TokenType::kAuth:
      return "auth";
    case TokenType::kVerification:
      return "verification";
    case TokenType::kPasswordReset:
      return "passwordReset";
    case TokenType::kFile:
      return "file";
    case TokenType::kEmailChange:
      return "emailChange";
  }
  return "";
}

const base::Error& ErrInvalidToken() {
  static const base::Error e("invalid or expired token");
  return e;
}

TokenService::TokenService(std::string secret, const base::Clock& clock)
    : secret_(std::move(secret)), clock_(clock) {}

std::string TokenService::SigningKey(TokenType type, std::string_view token_key) const {
  // A separate key per type and record: HMAC(secret, type ":" tokenKey).
  std::string data(TokenTypeName(type));
  // No type name contains a colon, so the first one ends the type and two different pairs of type
  // and token key can't give the same data.
  data += ':';
  data += token_key;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = keys_.find(data); it != keys_.end()) return it->second;
  }
  // Computed without the lock. Two threads may derive the same key at once, which is harmless: the
  // results are equal and emplace keeps the first.
  std::string key = security::HmacSha256(secret_, data);
  std::lock_guard<std::mutex> g(mu_);
  // Dropping everything bounds the memory and costs only time, since any key can be derived again.
  if (keys_.size() >= kCacheCapacity) keys_.clear();
  keys_.emplace(std::move(data), key);
  return key;
}

// Answers for a token that passed the full check before, without parsing or verifying it again.
// That holds because the token text is identical and the record's token key is compared with the
// remembered one, so the signature would come out the same. A null result is no refusal: Find then
// runs the full check, which decides and gives the reason.
std::shared_ptr<const store::Record> TokenService::FindCached(store::Store& store,
                                                              std::string_view token,
                                                              TokenType type,
                                                              std::string* new_email) const {
  // Sharing ownership keeps the entry alive when another thread evicts it after the lock is
  // released.
  std::shared_ptr<const Verified> found;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = verified_.find(token);
    if (it == verified_.end() || it->second->type != type) return nullptr;
    found = it->second;
  }
  const Verified& v = *found;
  const double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());
  // The expiry second itself is already too late: with exp 1000, a token passes at 999 and fails
  // at 1000. With nbf 1000 it passes from 1000 on.
  if (now >= v.exp || (v.nbf && now < *v.nbf)) return nullptr;
  auto collection = store.FindCollection(v.collection_id);
  if (!collection || !(*collection)->IsAuth() || (*collection)->id != v.collection_id)
    return nullptr;
  auto record = store.FindRecordByIdShared(v.collection_id, v.id);
  // A changed token key or a deleted record: the full check gives the refusal.
  if (!record) return nullptr;
  // The stored key is compared where the record holds it; a key that is not a text is left to
  // the full check.
  const nlohmann::json& key = (*record)->Get("tokenKey");
  if (!key.is_string() || key.get_ref<const std::string&>().empty() ||
      key.get_ref<const std::string&>() != v.token_key)
    return nullptr;
  // The address can change while the token key stays the same, so it is compared on every use.
  if (CarriesEmail(type) &&
      ((*record)->Email().empty() || !EqualsAsciiIgnoreCase(v.email, (*record)->Email())))
    return nullptr;
  if (new_email) *new_email = v.new_email;
  return std::move(*record);
}

void TokenService::Remember(std::string_view token, Verified v) const {
  std::lock_guard<std::mutex> g(mu_);
  v.seq = ++seq_;
  // When full, about the newer half stays. With a capacity of 1000 and seq_ at 1001, keep_from is
  // 501, so entries 501 to 1000 remain and the new one joins them. Replaced tokens leave gaps in
  // the numbering, so fewer may remain.
  if (verified_.size() >= kCacheCapacity) {
    const uint64_t keep_from = seq_ - kCacheCapacity / 2;
    std::erase_if(verified_, [&](const auto& e) { return e.second->seq < keep_from; });
  }
  verified_.insert_or_assign(std::string(token), std::make_shared<const Verified>(std::move(v)));
}

base::Result<std::string> TokenService::NewToken(const store::Record& record,
                                                 TokenType type) const {
  if (type == TokenType::kEmailChange)
    return base::Fail("auth: an e-mail change token needs the new address");
  return Sign(record, type, {});
}

base::Result<std::string> TokenService::NewEmailChangeToken(const store::Record& record,
                                                            std::string_view new_email) const {
  if (new_email.empty()) return base::Fail("auth: an e-mail change token needs the new address");
  return Sign(record, TokenType::kEmailChange, new_email);
}

// Every token is issued through here. The record must be stored and have a token key, because
// checking loads it by id and derives the signing key from it again.
base::Result<std::string> TokenService::Sign(const store::Record& record, TokenType type,
                                             std::string_view new_email) const {
  if (secret_.empty()) return base::Fail("auth: no server secret is configured");
  if (!record.collection().IsAuth()) return base::Fail("auth: tokens are only for auth records");
  if (record.IsNew() || record.Id().empty()) return base::Fail("auth: the record is not stored");
  std::string token_key = record.TokenKey();
  if (token_key.empty()) return base::Fail("auth: the record has no token key");
  int64_t seconds = DurationOf(record.collection().auth, type);
  if (seconds <= 0)
    return base::Failf("auth: the {} token duration is not set", TokenTypeName(type));
  nlohmann::json claims = {
      {"id", record.Id()}, {"collectionId", record.collection().id}, {"type", TokenTypeName(type)}};
  if (CarriesEmail(type)) claims["email"] = record.Email();
  // The new address travels inside the signed claims, so it can't be altered without breaking the
  // signature.
  if (type == TokenType::kEmailChange) claims["newEmail"] = new_email;
  return security::SignJwt(claims, SigningKey(type, token_key), std::chrono::seconds(seconds),
                           clock_);
}

base::Result<std::string> TokenService::NewAuthToken(const store::Record& record) const {
  return NewToken(record, TokenType::kAuth);
}
base::Result<std::string> TokenService::NewVerificationToken(const store::Record& record) const {
  return NewToken(record, TokenType::kVerification);
}
base::Result<std::string> TokenService::NewPasswordResetToken(const store::Record& record) const {
  return NewToken(record, TokenType::kPasswordReset);
}
base::Result<std::string> TokenService::NewFileToken(const store::Record& record) const {
  return NewToken(record, TokenType::kFile);
}

// Returns a copy the caller may change; FindSharedRecordByToken skips that copy and gives a
// read-only record.
base::Result<store::Record> TokenService::FindRecordByToken(store::Store& store,
                                                            std::string_view token,
                                                            TokenType type) const {
  auto record = Find(store, token, type, nullptr);
  if (!record) return base::Fail(record.error());
  return store::Record(**record);
}

base::Result<std::shared_ptr<const store::Record>> TokenService::FindSharedRecordByToken(
    store::Store& store, std::string_view token, TokenType type) const {
  return Find(store, token, type, nullptr);
}

base::Result<TokenService::EmailChange> TokenService::FindEmailChange(
    store::Store& store, std::string_view token) const {
  std::string new_email;
  auto record = Find(store, token, TokenType::kEmailChange, &new_email);
  if (!record) return base::Fail(record.error());
  return EmailChange{store::Record(**record), std::move(new_email)};
}

// The claims have to be read before the signature can be verified, because the key depends on the
// record they name. Until VerifyParsedJwt succeeds they serve only to find that record and to
// refuse early.
base::Result<std::shared_ptr<const store::Record>> TokenService::Find(
    store::Store& store, std::string_view token, TokenType type, std::string* new_email) const {
  if (secret_.empty()) return base::Fail(Invalid("no server secret is configured"));
  if (token.empty()) return base::Fail(Invalid("empty token"));
  if (auto cached = FindCached(store, token, type, new_email)) return cached;

  auto parsed = security::ParseJwt(token);
  if (!parsed) return base::Fail(Invalid(parsed.error()));
  const nlohmann::json& c = parsed->claims;
  // A missing claim and one that is not a string both read as empty, so the checks below refuse
  // them alike.
  auto text = [&](const char* key) -> std::string {
    auto it = c.find(key);
    return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string id = text("id"), collection_id = text("collectionId");
  if (id.empty() || collection_id.empty()) return base::Fail(Invalid("missing claims"));
  if (text("type") != TokenTypeName(type)) return base::Fail(Invalid("wrong token type"));

  auto collection = store.FindCollection(collection_id);
  if (!collection) return base::Fail(LookupFailure(collection.error()));
  // The claim must be the collection's exact id, not merely something the lookup accepts.
  if (!(*collection)->IsAuth() || (*collection)->id != collection_id)
    return base::Fail(Invalid("not an auth collection"));
  auto record = store.FindRecordById((*collection)->id, id);
  if (!record) return base::Fail(LookupFailure(record.error()));
  std::string token_key = record->TokenKey();
  if (token_key.empty()) return base::Fail(Invalid("the record has no token key"));

  if (auto st = security::VerifyParsedJwt(*parsed, SigningKey(type, token_key), clock_); !st)
    return base::Fail(Invalid(st.error()));
  std::string email;
  if (CarriesEmail(type)) {
    email = text("email");
    if (email.empty() || !EqualsAsciiIgnoreCase(email, record->Email()) || record->Email().empty())
      return base::Fail(Invalid("the e-mail changed"));
  }
  std::string to;
  if (type == TokenType::kEmailChange) {
    to = text("newEmail");
    if (to.empty()) return base::Fail(Invalid("missing claims"));
  }
  // Written only once every check has passed, so a refused token leaves the caller's string
  // untouched.
  if (new_email) *new_email = to;
  Verified v;
  v.type = type;
  v.collection_id = std::move(collection_id);
  v.id = std::move(id);
  v.token_key = std::move(token_key);
  v.email = std::move(email);
  v.new_email = std::move(to);
  v.exp = c.at("exp").get<double>();  // checked by VerifyParsedJwt
  if (auto nbf = c.find("nbf"); nbf != c.end()) v.nbf = nbf->get<double>();
  // Only accepted tokens are remembered; a refused one goes through the full check each time.
  Remember(token, std::move(v));
  return std::make_shared<const store::Record>(std::move(*record));
}

}  // namespace tallowfen::framework::auth
