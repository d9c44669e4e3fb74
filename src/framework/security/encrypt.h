// Authenticated encryption with AES-256-GCM.
//
// Sealed form: a 12-byte random nonce, the ciphertext, then the 16-byte tag. The text form is
// the sealed form in standard base64.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tallowfen::framework::security {

inline constexpr size_t kEncryptionKeyBytes = 32;

// The AES-256 key for `key`: the key itself when it has exactly 32 bytes, else its SHA-256
// digest. Refuses an empty key.
base::Result<std::string> DeriveEncryptionKey(std::string_view key);

// Encrypts `plaintext` under `key` (see DeriveEncryptionKey).
base::Result<std::string> Encrypt(std::string_view plaintext, std::string_view key);
// Opens a sealed value; fails on a wrong key and on any change to nonce, ciphertext or tag.
base::Result<std::string> Decrypt(std::string_view sealed, std::string_view key);

// The same over the base64 text form.
base::Result<std::string> EncryptToText(std::string_view plaintext, std::string_view key);
base::Result<std::string> DecryptText(std::string_view text, std::string_view key);

}  // namespace tallowfen::framework::security
