/*
 * Draws random bytes from OpenSSL and turns them into strings, ids and hexadecimal text. Fill is
 * the only function that calls the generator, and its failure is passed up through every caller,
 * so no partly filled value is returned.
 */
#include "framework/security/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <climits>

#include "framework/security/crypto.h"

namespace tallowfen::framework::security {
namespace {

base::Status Fill(unsigned char* out, size_t n) {
  while (n > 0) {
    // RAND_bytes takes an int length, so larger requests are split into chunks of at most INT_MAX.
    int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) {
      unsigned long code = ERR_get_error();
      ERR_clear_error();
      return base::Failf("random source failed (openssl error {:#x})", code);
    }
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (auto st = Fill(reinterpret_cast<unsigned char*>(out.data()), n); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<std::string> RandomString(size_t length, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) {
    return base::Failf("random string alphabet must hold 1 to 256 characters, got {}",
                       alphabet.size());
  }
  const unsigned k = static_cast<unsigned>(alphabet.size());
  // Bytes at or above `limit` would favour the first characters; they are drawn again.
  const unsigned limit = 256 - (256 % k);
  std::string out;
  out.reserve(length);
  std::array<unsigned char, 64> pool{};
  while (out.size() < length) {
    if (auto st = Fill(pool.data(), pool.size()); !st) return base::Fail(st.error());
    for (unsigned char b : pool) {
      // With 36 characters the limit is 256 - 4 = 252: bytes 252 to 255 are skipped and each
      // character keeps exactly 7 byte values. With 256 characters nothing is skipped.
      if (b >= limit) continue;
      out.push_back(alphabet[b % k]);
      if (out.size() == length) break;
    }
  }
  return out;
}

base::Result<std::string> RandomId() { return RandomString(15, kAlphabetLowerDigits); }

base::Result<std::string> RandomHex(size_t num_bytes) {
  auto bytes = RandomBytes(num_bytes);
  if (!bytes) return base::Fail(bytes.error());
  return HexEncode(*bytes);
}

}  // namespace tallowfen::framework::security
