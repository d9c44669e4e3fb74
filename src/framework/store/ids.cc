/*
 * Draws random ids and pattern-shaped texts from the security helpers, and makes and checks bcrypt
 * hashes through the system's crypt library. GenerateFromPattern walks its pattern once, turning
 * each item into an alphabet and a count and drawing that many characters. HashPassword builds a
 * salted setting for the crypt call; CheckPassword passes the stored hash back as that setting, so
 * salt and cost come from the hash itself. Nothing is shared between calls: each hash works in its
 * own buffer.
 */
#include "framework/store/ids.h"

#include <crypt.h>

#include <cstring>
#include <memory>
#include <vector>

#include "framework/security/random.h"

namespace tallowfen::framework::store {

base::Result<std::string> NewRecordId() { return security::RandomId(); }

base::Result<std::string> GenerateFromPattern(std::string_view p) {
  std::string out;
  size_t i = 0;
  auto bad = [&] { return base::Failf("unsupported autogenerate pattern \"{}\"", p); };
  while (i < p.size()) {
    std::string alphabet;
    if (p[i] == '[') {
      size_t j = i + 1;
      while (j < p.size() && p[j] != ']') {
        // A '-' makes a range only when a character other than ']' follows it: "[a-z0-9]" adds 26
        // letters and then 10 digits, while "[a-]" holds just 'a' and '-'. A reversed range adds
        // nothing.
        if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
          for (int c = p[j]; c <= p[j + 2]; ++c) alphabet.push_back(static_cast<char>(c));
          j += 3;
        } else {
          alphabet.push_back(p[j]);
          ++j;
        }
      }
      if (j >= p.size() || alphabet.empty()) return bad();
      i = j + 1;
    } else if (std::strchr("(){}*+?|.^$\\", p[i])) {
      return bad();
    } else {
      // A literal is an alphabet of one character, so the draw below can only repeat it: "a{3}"
      // gives "aaa".
      alphabet.push_back(p[i]);
      ++i;
    }
    size_t count = 1;
    if (i < p.size() && p[i] == '{') {
      size_t end = p.find('}', i);
      if (end == std::string_view::npos || end == i + 1) return bad();
      count = 0;
      for (size_t k = i + 1; k < end; ++k) {
        if (p[k] < '0' || p[k] > '9') return bad();
        count = count * 10 + static_cast<size_t>(p[k] - '0');
      }
      if (count > 1000) return bad();
      i = end + 1;
    }
    auto part = security::RandomString(count, alphabet);
    if (!part) return base::Fail(part.error());
    out += *part;
  }
  if (out.empty()) return bad();
  return out;
}

base::Result<std::string> HashPassword(std::string_view plain, int cost) {
  auto rnd = security::RandomBytes(16);
  if (!rnd) return base::Fail(rnd.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), rnd->data(),
                        static_cast<int>(rnd->size()), setting, sizeof(setting))) {
    return base::Fail("failed to make a bcrypt salt");
  }
  std::string pw(plain);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* h = crypt_r(pw.c_str(), setting, data.get());
  // crypt can report a failure as a text starting with '*' instead of null; without the second
  // test that text would be returned as a hash.
  if (!h || h[0] == '*') return base::Fail("failed to hash the password");
  return std::string(h);
}

bool CheckPassword(std::string_view plain, std::string_view hash) {
  if (hash.empty()) return false;
  std::string pw(plain), hs(hash);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* h = crypt_r(pw.c_str(), hs.c_str(), data.get());
  if (!h || h[0] == '*') return false;
  size_t n = std::strlen(h);
  if (n != hs.size()) return false;
  // Constant-time comparison.
  unsigned char diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(h[i] ^ hs[i]);
  return diff == 0;
}

}  // namespace tallowfen::framework::store
