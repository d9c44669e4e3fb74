/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP interface. Both directions
 * derive the cipher key in the same way and depend on the same layout, so a change to either must
 * be made on both sides and makes values sealed earlier unreadable. Encrypt fills one buffer laid
 * out as nonce, ciphertext and tag; Decrypt slices it back and releases plaintext only after the
 * tag has been verified. The text functions add a base64 layer around these two.
 */
#include "framework/security/encrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "framework/security/crypto.h"
#include "framework/security/random.h"

namespace tallowfen::framework::security {
namespace {

// Sizes of the nonce and tag at the two ends of a sealed value, so 5 bytes of plaintext seal to 12
// + 5 + 16 = 33.
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;

// Lets unique_ptr release the cipher context on the early error returns as well.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
// Writable counterpart of the overload above. The pointer goes stale once the string is resized.
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

base::Result<std::string> DeriveEncryptionKey(std::string_view key) {
  if (key.empty()) return base::Fail("encryption key is empty");
  // The length alone decides: 32 bytes are used as they are, whereas a key written as 64 hex
  // digits is hashed as text, not decoded.
  if (key.size() == kEncryptionKeyBytes) return std::string(key);
  return Sha256(key);
}

base::Result<std::string> Encrypt(std::string_view plaintext, std::string_view key) {
  auto k = DeriveEncryptionKey(key);
  if (!k) return base::Fail(base::Wrap("failed to encrypt", k.error()));
  // EVP takes lengths as int, so the whole sealed size must fit in one.
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - kNonceBytes - kTagBytes) {
    return base::Fail("failed to encrypt: plaintext too large");
  }
  // Drawn anew for each call, because repeating a nonce under the same key breaks GCM's secrecy
  // and its authentication. It is stored in front since Decrypt needs it.
  auto nonce = RandomBytes(kNonceBytes);
  if (!nonce) return base::Fail(base::Wrap("failed to encrypt", nonce.error()));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out = *nonce;
  out.resize(kNonceBytes + plaintext.size() + kTagBytes);
  // Taken after the resize, which may move the buffer.
  unsigned char* body = Bytes(out) + kNonceBytes;
  int len = 0;
  int total = 0;
  // The order matters: choose the cipher, set the nonce length, and only then supply key and
  // nonce, which are read at the configured length.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(*k), Bytes(*nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, Bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1) {
    return base::Fail("failed to encrypt: cipher error");
  }
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), body + total, &len) != 1) {
    return base::Fail("failed to encrypt: cipher error");
  }
  total += len;
  // The tag exists only after the final step, and goes straight behind the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, body + total) != 1) {
    return base::Fail("failed to encrypt: cipher error");
  }
  out.resize(kNonceBytes + total + kTagBytes);
  return out;
}

base::Result<std::string> Decrypt(std::string_view sealed, std::string_view key) {
  auto k = DeriveEncryptionKey(key);
  if (!k) return base::Fail(base::Wrap("failed to decrypt", k.error()));
  // Exactly 28 bytes is valid and opens to an empty plaintext.
  if (sealed.size() < static_cast<size_t>(kNonceBytes + kTagBytes)) {
    return base::Fail("failed to decrypt: data too short");
  }
  if (sealed.size() > static_cast<size_t>(INT_MAX)) {
    return base::Fail("failed to decrypt: data too large");
  }
  std::string_view nonce = sealed.substr(0, kNonceBytes);
  std::string_view body = sealed.substr(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
  // Copied because the control call takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagBytes));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(body.size(), '\0');
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(*k), Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), Bytes(out), &len, Bytes(body), static_cast<int>(body.size())) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1) {
    return base::Fail("failed to decrypt: cipher error");
  }
  int total = len;
  // The final step compares the tag set above with the computed one, so until it succeeds the
  // bytes in `out` are unverified.
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + total, &len) != 1) {
    // Nothing of an unauthenticated plaintext leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail("failed to decrypt: message authentication failed");
  }
  out.resize(total + len);
  return out;
}

base::Result<std::string> EncryptToText(std::string_view plaintext, std::string_view key) {
  auto sealed = Encrypt(plaintext, key);
  // Encrypt has already put its context on the error, so it passes through unchanged.
  if (!sealed) return base::Fail(sealed.error());
  return Base64Encode(*sealed);
}

base::Result<std::string> DecryptText(std::string_view text, std::string_view key) {
  auto sealed = Base64Decode(text);
  if (!sealed) return base::Fail(base::Wrap("failed to decrypt", sealed.error()));
  return Decrypt(*sealed, key);
}

}  // namespace tallowfen::framework::security
