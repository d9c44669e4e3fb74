// Record tokens: HS256 JSON web tokens for auth records.
//
// Every token carries {"id", "collectionId", "type", "exp"} (verification and password-reset
// tokens also the "email" they were sent to). It is signed with a key derived from the server
// secret, the token type and the record's `tokenKey`, so renewing the record's token key ends
// every token issued for it, and a token of one type never passes as another.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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

// Thread-safe. Tokens that passed a full check are remembered (by their exact text) with the
// token key they were signed under, so checking one again costs a record lookup and a compare:
// a changed token key, a deleted record or a passed expiry sends it through the full check,
// which refuses it.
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

  // Remembered tokens and signing keys at most (each); beyond, the oldest half is forgotten.
  static constexpr size_t kCacheCapacity = 4096;

 private:
  struct Verified {
    TokenType type;
    std::string collection_id, id, token_key, email;
    double exp = 0;
    std::optional<double> nbf;
    uint64_t seq = 0;
  };

  std::string SigningKey(TokenType type, std::string_view token_key) const;
  // The record of a remembered token that still holds, or nullopt for the full check.
  std::optional<store::Record> FindCached(store::Store& store, std::string_view token,
                                          TokenType type) const;
  void Remember(std::string_view token, Verified v) const;

  std::string secret_;
  const base::Clock& clock_;

  mutable std::mutex mu_;
  mutable uint64_t seq_ = 0;
  mutable std::unordered_map<std::string, Verified> verified_;  // by token text
  mutable std::unordered_map<std::string, std::string> keys_;  // by type ":" tokenKey
};

}  // namespace tallowfen::framework::auth
