// Record tokens: HS256 JSON web tokens for auth records.
//
// Every token carries {"id", "collectionId", "type", "exp"} (verification and password-reset
// tokens also the "email" they were sent to). It is signed with a key derived from the server
// secret, the token type and the record's `tokenKey`, so renewing the record's token key ends
// every token issued for it, and a token of one type never passes as another.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "framework/store/record.h"
#include "framework/store/store.h"

namespace tallowfen::framework::auth {

enum class TokenType { kAuth, kVerification, kPasswordReset, kFile };

// "auth", "verification", "passwordReset", "file".
std::string_view TokenTypeName(TokenType type);

// Every refusal of a token (malformed, bad signature, expired, wrong type, unknown or changed
// record) wraps this error; the cause tells why (for the log only).
const base::Error& ErrInvalidToken();  // "invalid or expired token"

class TokenService {
 public:
  // `secret` is the server's own secret (generated once and kept by the application); it must
  // not be empty.
  explicit TokenService(std::string secret, const base::Clock& clock = base::Clock::Real());

  // Tokens for an auth record, valid for the durations of its collection's auth options.
  base::Result<std::string> NewAuthToken(const store::Record& record) const;
  base::Result<std::string> NewVerificationToken(const store::Record& record) const;
  base::Result<std::string> NewPasswordResetToken(const store::Record& record) const;
  base::Result<std::string> NewFileToken(const store::Record& record) const;
  // Any of the above by type.
  base::Result<std::string> NewToken(const store::Record& record, TokenType type) const;

  // Loads the record the token names and checks the token against it: signature (with the
  // record's current token key), expiry, type, and for verification and password-reset tokens
  // that the record's e-mail is still the one the token was sent to. Every failure wraps
  // ErrInvalidToken().
  base::Result<store::Record> FindRecordByToken(store::Store& store, std::string_view token,
                                                TokenType type) const;

  const base::Clock& clock() const { return clock_; }

 private:
  std::string SigningKey(TokenType type, std::string_view token_key) const;

  std::string secret_;
  const base::Clock& clock_;
};

}  // namespace tallowfen::framework::auth
