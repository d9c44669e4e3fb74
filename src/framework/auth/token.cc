#include "framework/auth/token.h"

#include <chrono>

#include <nlohmann/json.hpp>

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
  }
  return 0;
}

bool CarriesEmail(TokenType type) {
  return type == TokenType::kVerification || type == TokenType::kPasswordReset;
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

}  // namespace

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
  data += ':';
  data += token_key;
  return security::HmacSha256(secret_, data);
}

base::Result<std::string> TokenService::NewToken(const store::Record& record,
                                                 TokenType type) const {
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

base::Result<store::Record> TokenService::FindRecordByToken(store::Store& store,
                                                            std::string_view token,
                                                            TokenType type) const {
  if (secret_.empty()) return base::Fail(Invalid("no server secret is configured"));
  if (token.empty()) return base::Fail(Invalid("empty token"));
  auto unverified = security::DecodeJwtUnverified(token);
  if (!unverified) return base::Fail(Invalid(unverified.error()));
  const nlohmann::json& c = *unverified;
  auto text = [&](const char* key) -> std::string {
    auto it = c.find(key);
    return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string id = text("id"), collection_id = text("collectionId");
  if (id.empty() || collection_id.empty()) return base::Fail(Invalid("missing claims"));
  if (text("type") != TokenTypeName(type)) return base::Fail(Invalid("wrong token type"));

  auto collection = store.FindCollection(collection_id);
  if (!collection) return base::Fail(Invalid(collection.error()));
  if (!(*collection)->IsAuth() || (*collection)->id != collection_id)
    return base::Fail(Invalid("not an auth collection"));
  auto record = store.FindRecordById((*collection)->id, id);
  if (!record) return base::Fail(Invalid(record.error()));
  std::string token_key = record->TokenKey();
  if (token_key.empty()) return base::Fail(Invalid("the record has no token key"));

  auto claims = security::VerifyJwt(token, SigningKey(type, token_key), clock_);
  if (!claims) return base::Fail(Invalid(claims.error()));
  // The verified claims must agree with what selected the key.
  auto vt = claims->find("type");
  auto vid = claims->find("id");
  if (vt == claims->end() || *vt != TokenTypeName(type) || vid == claims->end() || *vid != id)
    return base::Fail(Invalid("claims do not match"));
  if (CarriesEmail(type)) {
    auto email = claims->find("email");
    if (email == claims->end() || !email->is_string() ||
        !EqualsAsciiIgnoreCase(email->get<std::string>(), record->Email()) ||
        record->Email().empty())
      return base::Fail(Invalid("the e-mail changed"));
  }
  return record;
}

}  // namespace tallowfen::framework::auth
