/*
 * Undoes the encodings found in mail: base64, quoted-printable and encoded words in headers.
 * HeaderValue() returns a header still encoded, and DecodeHeaderText() turns such a value into
 * text by passing each encoded word to DecodeBase64().
 */
#include "testing/mime_decode.h"

#include <cctype>

namespace tallowfen::testing {

std::string DecodeBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    // Skips line breaks and also the "=" padding; the fewer than 8 bits left at the end are
    // dropped.
    if (v < 0) continue;
    // "TW" is 19 and 22, giving 12 bits with the value 1238; shifted right by the 4 spare bits
    // that is 77, "M". Older bits that overflow `acc` have already been written out.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string DecodeQuotedPrintable(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '=' && in.substr(i + 1, 2) == "\r\n") {
      i += 2;  // soft line break
    } else if (in[i] == '=' && i + 2 < in.size() &&
               std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      // "=3D" becomes the byte 0x3D, which is "=".
      out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += in[i];  // a lone "=" stays as it is
    }
  }
  return out;
}

std::string DecodeHeaderText(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    size_t start = in.find("=?UTF-8?B?");
    if (start == std::string_view::npos) {
      out += in;
      break;
    }
    std::string_view before = in.substr(0, start);
    // White space between two encoded words is folding only.
    if (before.find_first_not_of(" \r\n") != std::string_view::npos) out += before;
    // 10 is the length of "=?UTF-8?B?", so the search for the end starts at the encoded text.
    size_t end = in.find("?=", start + 10);
    out += DecodeBase64(in.substr(start + 10, end - start - 10));
    in.remove_prefix(end + 2);
  }
  return out;
}

std::string HeaderValue(std::string_view message, std::string_view name) {
  std::string_view head = message.substr(0, message.find("\r\n\r\n"));
  std::string needle = std::string(name) + ": ";
  // The name is matched with its exact case and only at the start of a line, so "To" does not
  // match inside "Reply-To".
  size_t pos = head.starts_with(needle) ? 0 : head.find("\r\n" + needle);
  if (pos == std::string_view::npos) return "";
  if (pos != 0) pos += 2;
  size_t start = pos + needle.size();
  size_t end = start;
  while (true) {
    end = head.find("\r\n", end);
    // A following line that starts with a space or tab continues the value; its line break stays
    // in the result.
    if (end == std::string_view::npos || (head[end + 2] != ' ' && head[end + 2] != '\t')) break;
    end += 2;
  }
  return std::string(head.substr(start, end == std::string_view::npos ? end : end - start));
}

}  // namespace tallowfen::testing
