/*
 * Percent-encodes and decodes text, and turns query strings into ordered pairs and back. Encoding
 * goes through Encode and decoding through PercentDecodeInto, so the path and query variants
 * differ only in a flag. ParseQuery splits at "&" and "=" before it decodes, which keeps an
 * escaped delimiter inside its name or value. It reads a space from "+" or "%20", while
 * EncodeQuery writes only "%20".
 */
#include "framework/http/url.h"

namespace tallowfen::framework::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string Encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up give a valid index below: 0xE9 has the halves 14 and 9
  // and becomes "%E9".
  for (unsigned char c : text) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  if (!PercentDecodeInto(text, out, plus_as_space)) return std::nullopt;
  return out;
}

bool PercentDecodeInto(std::string_view text, std::string& out, bool plus_as_space) {
  // Most texts hold nothing to decode (found by memchr, not byte by byte).
  if (text.find('%') == std::string_view::npos &&
      (!plus_as_space || text.find('+') == std::string_view::npos)) {
    out.assign(text);
    return true;
  }
  // `text` must not view `out` itself, which is emptied here while `text` is still to be read.
  out.clear();
  out.reserve(text.size());
  // The runs between escapes go in whole.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65,
      // "A".
      if (i + 2 >= text.size()) return false;
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.append(text.data() + run, i - run);
      out.push_back(char(hi * 16 + lo));
      i += 2;
      run = i + 1;
    } else if (c == '+' && plus_as_space) {
      out.append(text.data() + run, i - run);
      out.push_back(' ');
      run = i + 1;
    }
  }
  out.append(text.data() + run, text.size() - run);
  return true;
}

std::string PercentEncode(std::string_view text) { return Encode(text, false); }
std::string PercentEncodePath(std::string_view path) { return Encode(path, true); }

base::Result<QueryValues> ParseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c", and "a" alone gets an empty value.
    size_t eq = pair.find('=');
    auto name = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!name || !value) return base::Failf("invalid escape in {:?}", std::string(pair));
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [name, value] : values) {
    // Empty only before the first pair, since each pair adds at least its "=".
    if (!out.empty()) out.push_back('&');
    out += PercentEncode(name);
    out.push_back('=');
    out += PercentEncode(value);
  }
  return out;
}

std::optional<std::string> FindValue(const QueryValues& values, std::string_view name) {
  for (const auto& [n, v] : values)
    if (n == name) return v;
  return std::nullopt;
}

}  // namespace tallowfen::framework::http
