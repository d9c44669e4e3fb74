/*
 * Wraps OpenSSL's SHA-256 and HMAC and implements hex and base64 by hand, with raw bytes carried
 * in std::string. One encoder and one decoder serve both base64 variants: the public functions
 * choose the alphabet or table and settle the padding rules before the shared decoder runs.
 * Decoding failures come back as error results, so malformed text never yields partial output.
 */
#include "framework/security/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>

namespace tallowfen::framework::security {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// A character's position is its 6-bit value, so the order matters. The two alphabets differ only
// in the last two places, 62 and 63.
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and emits four 6-bit indexes. A tail of one byte gives two
// characters and a tail of two gives three, with the missing low bits zero. For "Ma" (77, 97) the
// indexes are 19, 22 and 4, giving "TWE", or "TWE=" with padding.
std::string Encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The cast to uint8_t comes first because a negative char would otherwise widen with its high
    // bits set and spoil the neighbouring bytes.
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) |
                 uint32_t(uint8_t(in[i + 2]));
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

using DecodeTable = std::array<int8_t, 256>;

// Inverts an alphabet at compile time: -1 marks a byte outside it, which lets the decoder reject
// bad input with a single sign test. '=' is outside both alphabets, so leftover padding is
// rejected too.
constexpr DecodeTable MakeTable(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = MakeTable(kStdAlphabet);
constexpr DecodeTable kUrlTable = MakeTable(kUrlAlphabet);

// Decodes unpadded base64 (the padding has been removed by the caller).
base::Result<std::string> Decode64(std::string_view in, const DecodeTable& table) {
  // One character left over carries 6 bits, too few for a byte. Remainders of 2 and 3 stand for
  // one and two bytes.
  if (in.size() % 4 == 1) return base::Fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(in.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    int8_t v = table[static_cast<uint8_t>(in[i])];
    if (v < 0) return base::Failf("illegal base64 data at input byte {}", i);
    // Old bits may shift out of the top of `acc` harmlessly, since at most 12 low bits are pending
    // at a time. For "TWE", 12 bits yield 'M' and leave 4, then 10 bits yield 'a' and leave 2.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Left-over bits must be zero, so that every byte string has exactly one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return base::Fail("illegal base64 data: non-zero trailing bits");
  }
  return out;
}

// Removes at most two '=' and reports how many. A third stays in the text and makes the decoder
// fail.
std::string_view StripPadding(std::string_view text, size_t* pad) {
  *pad = 0;
  while (!text.empty() && text.back() == '=' && *pad < 2) {
    text.remove_suffix(1);
    ++*pad;
  }
  return text;
}

}  // namespace

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  // A zero-length key is passed as a valid pointer: OpenSSL refuses a null one.
  static const unsigned char kEmpty = 0;
  const unsigned char* k =
      key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  HMAC(EVP_sha256(), k, static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &len);
  // `len` is the digest length that HMAC reports.
  out.resize(len);
  return out;
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  return HexEncode(HmacSha256(key, data));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty views may hold null pointers, so they are settled before the memory comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 15]);
  }
  return out;
}

base::Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return base::Fail("invalid hex text: odd length");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    // Names the first bad digit of the pair: "4g" reports byte 1.
    if (hi < 0 || lo < 0) return base::Failf("invalid hex text at byte {}", hi < 0 ? i : i + 1);
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return Encode64(bytes, kStdAlphabet, true); }

base::Result<std::string> Base64Decode(std::string_view text) {
  // Empty text passes this and decodes to an empty string.
  if (text.size() % 4 != 0) return base::Fail("illegal base64 data: bad length");
  size_t pad = 0;
  std::string_view body = StripPadding(text, &pad);
  if (pad > 0 && body.size() % 4 + pad != 4) return base::Fail("illegal base64 data: bad padding");
  return Decode64(body, kStdTable);
}

std::string Base64UrlEncode(std::string_view bytes) { return Encode64(bytes, kUrlAlphabet, false); }

base::Result<std::string> Base64UrlDecode(std::string_view text) {
  size_t pad = 0;
  std::string_view body = StripPadding(text, &pad);
  // Padding is optional here, but when present it must complete a group of four: "TWE" and "TWE="
  // are accepted, "TWE==" is refused.
  if (pad > 0 && (text.size() % 4 != 0 || body.size() % 4 + pad != 4)) {
    return base::Fail("illegal base64 data: bad padding");
  }
  return Decode64(body, kUrlTable);
}

}  // namespace tallowfen::framework::security
