/*
 * Hashes and checks passwords with bcrypt through libcrypt. HashPassword validates its input,
 * builds a setting string from random salt and cost, and runs Crypt on it; CheckPassword runs
 * Crypt again with the stored hash as the setting and compares the two texts.
 */
#include "framework/security/password.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "framework/security/crypto.h"
#include "framework/security/random.h"

namespace tallowfen::framework::security {
namespace {

// bcrypt takes a 128-bit salt, which becomes the 22 salt characters of the hash.
constexpr size_t kSaltBytes = 16;

// Checks length and fixed positions only: 7 + 22 + 31 = 60 characters. The length test comes
// first, so the indexing below stays in range.
bool IsBcryptHash(std::string_view hash) {
  // "$2b$10$" followed by 22 characters of salt and 31 of digest.
  if (hash.size() != 60) return false;
  if (hash.substr(0, 2) != "$2") return false;
  char variant = hash[2];
  if (variant != 'a' && variant != 'b' && variant != 'y') return false;
  return hash[3] == '$' && hash[6] == '$';
}

bool AcceptablePassword(std::string_view password) {
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

// crypt_r over NUL-terminated copies; empty when libcrypt reports failure.
std::string Crypt(std::string_view password, std::string_view setting) {
  // On the heap because crypt_data is a large structure.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string pw(password);
  std::string set(setting);
  const char* out = crypt_r(pw.c_str(), set.c_str(), data.get());
  std::string result;
  // Failure is a null pointer or a text starting with '*'.
  if (out != nullptr && out[0] != '*') result = out;
  // explicit_bzero is used since a plain memset before the memory is released may be optimised
  // away.
  explicit_bzero(data.get(), sizeof(crypt_data));
  explicit_bzero(pw.data(), pw.size());
  return result;
}

}  // namespace

base::Result<std::string> HashPassword(std::string_view password, int cost) {
  if (cost < kMinBcryptCost || cost > kMaxBcryptCost) {
    return base::Failf("bcrypt cost must be between {} and {}, got {}", kMinBcryptCost,
                       kMaxBcryptCost, cost);
  }
  if (password.size() > kMaxPasswordBytes) {
    return base::Failf("password length exceeds {} bytes", kMaxPasswordBytes);
  }
  if (password.find('\0') != std::string_view::npos) {
    return base::Fail("password must not contain NUL bytes");
  }
  auto salt = RandomBytes(kSaltBytes);
  if (!salt) return base::Fail(base::Wrap("failed to hash password", salt.error()));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The cost is a power of two: 10 means 1024 rounds, and each step up doubles the time.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), salt->data(),
                       static_cast<int>(salt->size()), setting, sizeof setting) == nullptr) {
    return base::Fail("failed to hash password: bcrypt salt generation failed");
  }
  std::string hash = Crypt(password, setting);
  if (hash.empty()) return base::Fail("failed to hash password: bcrypt failed");
  return hash;
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (!IsBcryptHash(hash) || !AcceptablePassword(password)) return false;
  // crypt_r reads variant, cost and salt from the front of the hash, so hashes made with another
  // cost still verify.
  std::string computed = Crypt(password, hash);
  if (computed.empty()) return false;
  return ConstantTimeEqual(computed, hash);
}

}  // namespace tallowfen::framework::security
