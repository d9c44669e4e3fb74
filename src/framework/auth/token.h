// Record tokens: HS256 JSON web tokens for auth records.
//
// Every token carries {"id", "collectionId", "type", "exp"} (verification, password-reset and
// e-mail change tokens also the record's "email" when they were made; e-mail change tokens the
// "newEmail" they were sent to as well). It is signed with a key derived from the server
// secret, the token type and the record's `tokenKey`, so renewing the record's token key ends
// every token issued for it, and a token of one type never passes as another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

enum class TokenType { kAuth, kVerification, kPasswordReset, kFile, kEmailChange };

// "auth", "verification", "passwordReset", "file", "emailChange".
std::string_view TokenTypeName(TokenType type);

// Every refusal of a token (malformed, bad signature, expired, wrong type, unknown or changed
// record) wraps this error; the cause tells why (for the log only). A lookup that failed because
// the storage did is no refusal: that error comes back as it is (wrapped).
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
  // A token that lets the record's owner move it to `new_email` (an address proven by the
  // token reaching it).
  base::Result<std::string> NewEmailChangeToken(const store::Record& record,
                                                std::string_view new_email) const;

  // Loads the record the token names and checks the token against it: signature (with the
  // record's current token key), expiry, type, and for verification, password-reset and e-mail
  // change tokens that the record's e-mail is still the one it had when the token was made.
  // Every failure wraps ErrInvalidToken().
  base::Result<store::Record> FindRecordByToken(store::Store& store, std::string_view token,
                                                TokenType type) const;
  // The same, shared and read-only: while the record is unchanged, the store's one kept object
  // (see store::Store::FindRecordByIdShared).
  base::Result<std::shared_ptr<const store::Record>> FindSharedRecordByToken(store::Store& store,
                                                                             std::string_view token,
                                                                             TokenType type) const;

  // An e-mail change token's record (checked as FindRecordByToken does) and the new address.
  struct EmailChange {
    store::Record record;
    std::string new_email;
  };
  base::Result<EmailChange> FindEmailChange(store::Store& store, std::string_view token) const;

  const base::Clock& clock() const { return clock_; }

  // Remembered tokens and signing keys at most (each); beyond, the oldest half is forgotten.
  static constexpr size_t kCacheCapacity = 4096;

 private:
  struct Verified {
    TokenType type;
    std::string collection_id, id, token_key, email, new_email;
    double exp = 0;
    std::optional<double> nbf;
    uint64_t seq = 0;
  };

  std::string SigningKey(TokenType type, std::string_view token_key) const;
  // The record of a remembered token that still holds, or null for the full check.
  std::shared_ptr<const store::Record> FindCached(store::Store& store, std::string_view token,
                                                  TokenType type, std::string* new_email) const;
  base::Result<std::shared_ptr<const store::Record>> Find(store::Store& store,
                                                          std::string_view token, TokenType type,
                                                          std::string* new_email) const;
  base::Result<std::string> Sign(const store::Record& record, TokenType type,
                                 std::string_view new_email) const;
  void Remember(std::string_view token, Verified v) const;

  std::string secret_;
  const base::Clock& clock_;

  mutable std::mutex mu_;
  mutable uint64_t seq_ = 0;
  // Looked up by the token's text without a copy of it, hashed by its last characters alone:
  // those of its signature, which differ between the tokens the map holds (each one checked
  // before it is remembered); a lookup compares the whole text.
  struct TextHash {
    using is_transparent = void;
    static constexpr size_t kHashedTail = 32;
    size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(
          text.size() > kHashedTail ? text.substr(text.size() - kHashedTail) : text);
    }
  };
  mutable std::unordered_map<std::string, std::shared_ptr<const Verified>, TextHash,
                             std::equal_to<>>
      verified_;                                               // by token text
  mutable std::unordered_map<std::string, std::string> keys_;  // by type ":" tokenKey
};

}  // namespace tallowfen::framework::auth
