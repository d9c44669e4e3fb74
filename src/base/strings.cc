/*
 * Decodes, checks and writes UTF-8, and builds trimming, splitting, quoting and case mapping on
 * top of that. DecodeRune is the base: the walks step by the size it reports, which is at least 1
 * while text is left, so they end even on malformed input. Beyond ASCII, ToLower and IsPrint
 * search range tables from unicode_tables. TrimSpace, ValidPrefix and Split return views into the
 * caller's text, which must outlive them.
 */
#include "base/strings.h"

#include <algorithm>
#include <cstdint>

#include "base/unicode_tables.h"

namespace tallowfen::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, highest first and with leading zeros: 0x1B with 4 digits
// starts at shift 12 and gives 001b. Bits above those digits are dropped.
void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0xF]);
  }
}

bool InRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

}  // namespace

// ---- UTF-8 ------------------------------------------------------------------------------------

DecodedRune DecodeRune(std::string_view text) {
  if (text.empty()) return DecodedRune{kReplacementChar, 0, false};
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // One byte, not the whole broken sequence, so that a walk tries again at the next byte and a
  // good character behind a stray lead byte is kept.
  const DecodedRune invalid{kReplacementChar, 1, false};
  const unsigned char b0 = b[0];
  if (b0 < 0x80) return DecodedRune{b0, 1, true};
  // C0 and C1 could start only overlong forms, so they fall through to the invalid result, as lone
  // continuation bytes do. For C3 A9 the bits are 3 << 6 | 0x29, which is U+00E9.
  if (InRange(b0, 0xC2, 0xDF)) {
    if (n < 2 || !InRange(b[1], 0x80, 0xBF)) return invalid;
    return DecodedRune{(char32_t(b0 & 0x1F) << 6) | (b[1] & 0x3F), 2, true};
  }
  if (InRange(b0, 0xE0, 0xEF)) {
    unsigned char lo = 0x80, hi = 0xBF;
    // After E0, a second byte below A0 would encode a value under 0x800, which has a shorter form.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
    if (n < 3 || !InRange(b[1], lo, hi) || !InRange(b[2], 0x80, 0xBF)) return invalid;
    return DecodedRune{(char32_t(b0 & 0x0F) << 12) | (char32_t(b[1] & 0x3F) << 6) | (b[2] & 0x3F),
                       3, true};
  }
  if (InRange(b0, 0xF0, 0xF4)) {
    unsigned char lo = 0x80, hi = 0xBF;
    // After F0, a second byte below 90 would encode a value under 0x10000, again an overlong form.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    if (n < 4 || !InRange(b[1], lo, hi) || !InRange(b[2], 0x80, 0xBF) ||
        !InRange(b[3], 0x80, 0xBF)) {
      return invalid;
    }
    return DecodedRune{(char32_t(b0 & 0x07) << 18) | (char32_t(b[1] & 0x3F) << 12) |
                           (char32_t(b[2] & 0x3F) << 6) | (b[3] & 0x3F),
                       4, true};
  }
  return invalid;
}

void AppendRune(std::string& out, char32_t rune) {
  if (rune > kMaxRune || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kReplacementChar;
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    // U+20AC comes through here as E2 82 AC: the top 4 bits, then 6, then 6.
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

bool ValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(text.substr(i));
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

std::string_view ValidPrefix(std::string_view text, size_t max_bytes) {
  if (max_bytes >= text.size()) return text;
  // A multi-byte sequence that crosses the cut starts at most three bytes before it.
  for (size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
    const size_t start = max_bytes - back;
    const auto lead = static_cast<unsigned char>(text[start]);
    if ((lead & 0xC0) == 0x80) continue;  // continuation byte: look further back
    DecodedRune d = DecodeRune(text.substr(start));
    // The sequence begins before the cut and ends behind it, so the cut moves back to its start.
    // Cutting the 3 bytes of "aé" at 2 finds the lead byte at 1; 1 + 2 is more than 2, and "a" is
    // returned.
    if (d.valid && start + d.size > max_bytes) return text.substr(0, start);
    // The nearest byte that is not a continuation byte decides, since no valid sequence can run
    // across it from further back.
    break;
  }
  return text.substr(0, max_bytes);
}

size_t RuneCount(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : DecodeRune(text.substr(i)).size;
  }
  return count;
}

std::string SanitizeUtf8(std::string_view text) {
  if (ValidUtf8(text)) return std::string(text);
  std::string out;
  // Each invalid byte grows from 1 to 3 bytes, so this is a starting size and the string may still
  // grow.
  out.reserve(text.size() + 8);
  for (const RuneAt& r : Runes(text)) {
    if (r.valid) {
      out.append(text.substr(r.offset, r.size));
    } else {
      AppendRune(out, kReplacementChar);
    }
  }
  return out;
}

// ---- Case and classes ---------------------------------------------------------------------------

char32_t ToLower(char32_t rune) {
  if (rune < 0x80) return (rune >= 'A' && rune <= 'Z') ? rune + 32 : rune;
  // The search finds the first range whose lo is above the rune, which makes the range before it
  // the one candidate. This needs the table sorted by lo, without overlaps.
  auto ranges = unicode_tables::LowerRanges();
  auto it =
      std::upper_bound(ranges.begin(), ranges.end(), rune,
                       [](char32_t r, const unicode_tables::CaseRange& cr) { return r < cr.lo; });
  if (it == ranges.begin()) return rune;
  --it;
  // The stride picks the members of a range: with lo 0x100 and stride 2, 0x102 is mapped, while
  // 0x101 leaves a remainder of 1 and is returned as it is.
  if (rune > it->hi || (rune - it->lo) % it->stride != 0) return rune;
  // Widened to a signed type because a lower-case form may lie below the rune it belongs to.
  return static_cast<char32_t>(static_cast<int64_t>(rune) + it->delta);
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const RuneAt& r : Runes(text)) {
    // Both tests are needed, since an invalid byte has size 1 too; that one goes on to AppendRune
    // as U+FFFD. A valid one-byte rune is ASCII and stays so when lowered.
    if (r.size == 1 && r.valid) {
      out.push_back(static_cast<char>(ToLower(r.rune)));
    } else {
      AppendRune(out, ToLower(r.rune));
    }
  }
  return out;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool IsPrint(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  auto ranges = unicode_tables::PrintRanges();
  auto it =
      std::upper_bound(ranges.begin(), ranges.end(), rune,
                       [](char32_t r, const unicode_tables::RuneRange& rr) { return r < rr.lo; });
  if (it == ranges.begin()) return false;
  --it;
  return rune <= it->hi;
}

bool IsSpace(char32_t rune) {
  switch (rune) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

// ---- Quoting --------------------------------------------------------------------------------

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const RuneAt& r : Runes(text)) {
    if (!r.valid) {
      out.append("\\x");
      // The byte is taken from the text, because r.rune holds just U+FFFD for it.
      AppendHex(out, static_cast<unsigned char>(text[r.offset]), 2);
      continue;
    }
    const char32_t c = r.rune;
    // Inside this switch, continue moves on to the next character, while the break of the default
    // case leads to the printable check below.
    switch (c) {
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '\a':
        out.append("\\a");
        continue;
      case '\b':
        out.append("\\b");
        continue;
      case '\f':
        out.append("\\f");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\v':
        out.append("\\v");
        continue;
      default:
        break;
    }
    if (IsPrint(c)) {
      out.append(text.substr(r.offset, r.size));
    } else if (c < 0x20 || c == 0x7F) {
      out.append("\\x");
      AppendHex(out, c, 2);
    } else if (c < 0x10000) {
      out.append("\\u");
      AppendHex(out, c, 4);
    } else {
      out.append("\\U");
      AppendHex(out, c, 8);
    }
  }
  out.push_back('"');
  return out;
}

// ---- Trimming, splitting, joining ------------------------------------------------------------

std::string_view TrimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    DecodedRune d = DecodeRune(text.substr(start));
    if (!d.valid || !IsSpace(d.rune)) break;
    start += d.size;
  }
  size_t end = text.size();
  while (end > start) {
    // Find the start of the last code point before `end`.
    size_t begin = end - 1;
    // UTF-8 decodes forwards only, so this steps back over at most three continuation bytes to a
    // possible lead byte, and not past `start`, where the front trim ended.
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    DecodedRune d = DecodeRune(text.substr(begin, end - begin));
    // The decoded size must reach `end` exactly. With a space followed by a stray byte 80, the
    // step back lands on the space, which decodes to 1 byte of 2, so nothing is trimmed.
    if (!d.valid || d.size != end - begin || !IsSpace(d.rune)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  // Handled apart because find would match an empty separator at `start` again and again without
  // moving on. An empty text gives no pieces here.
  if (sep.empty()) {
    for (const RuneAt& r : Runes(text)) parts.push_back(text.substr(r.offset, r.size));
    return parts;
  }
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      // The rest behind the last separator, empty when the text ends with one: "a,b," split on ","
      // gives "a", "b" and "".
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + sep.size();
  }
}

namespace {
template <class Parts>
std::string JoinParts(const Parts& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}
}  // namespace

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return JoinParts(parts, sep);
}
std::string Join(const std::vector<std::string_view>& parts, std::string_view sep) {
  return JoinParts(parts, sep);
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would match at `start` each time, and the loop would not end.
  if (from.empty()) return std::string(text);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(text.substr(start, pos - start));
    out.append(to);
    // Goes on behind the match in the source text, so inserted text is not searched again: "a" to
    // "aa" turns "aba" into "aabaa".
    start = pos + from.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace tallowfen::base
