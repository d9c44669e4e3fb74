// Content sniffing after the WHATWG MIME Sniffing Standard (the subset that identifies the
// formats a document upload may hold).
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "extractor/extractor.h"

namespace tallowfen::extractor {
namespace {

// Later bytes have no say in the result: a zero byte at offset 600 still leaves a text file
// "text/plain".
constexpr size_t kSniffLen = 512;

// A fixed set rather than std::isspace, which also takes 0x0B; here that byte counts as binary.
bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Bytes that never occur in text.
bool IsBinary(unsigned char c) {
  // The gaps are the white space bytes 0x09, 0x0A, 0x0C and 0x0D, and the escape character 0x1B.
  // Bytes from 0x80 up pass too, so UTF-8 text is not taken for binary.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Data shorter than the prefix gives a shorter substr and so compares unequal; no length check is
// needed first.
bool HasPrefix(std::string_view data, std::string_view prefix) {
  return data.substr(0, prefix.size()) == prefix;
}

// An HTML signature: after leading white space, `tag` (ASCII case-insensitive) followed by a
// space or ">".
bool MatchesHtml(std::string_view data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  data = data.substr(i);
  // The extra byte is the one after the tag: data that ends right behind "<html" does not match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    unsigned char a = static_cast<unsigned char>(data[k]);
    unsigned char b = static_cast<unsigned char>(tag[k]);
    // Only the data is folded, so `tag` must be given in upper case.
    if (std::toupper(a) != b) return false;
  }
  // The terminator keeps short tags from matching longer ones: "<br>" fails against "<B" because
  // "r" follows, then matches "<BR".
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

// "RIFF" <4 bytes> `kind`.
bool IsRiff(std::string_view data, std::string_view kind) {
  // The size test must come first, since substr throws when its start lies past the end. The four
  // length bytes at offsets 4 to 7 are not looked at.
  return data.size() >= 8 + kind.size() && HasPrefix(data, "RIFF") &&
         data.substr(8, kind.size()) == kind;
}

// Recognises the leading "ftyp" box: a big-endian size, the type, the major brand, the minor
// version, then compatible brands of four bytes each.
bool IsMp4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8) |
                 static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
  // The box must lie wholly inside the sniffed bytes, which also keeps the reads in the loop below
  // in bounds.
  if (data.size() < box || box % 4 != 0 || box < 12) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // A size of 24 visits offsets 8, 16 and 20. Three letters are compared, so "mp41" and "mp42"
  // both count, as major or as compatible brand.
  for (size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

// The first match wins: markup, then byte signatures, and last the scan for binary bytes.
std::string SniffContentType(std::string_view content) {
  std::string_view data = content.substr(0, std::min(content.size(), kSniffLen));

  static constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                                 "<HTML",
                                                                 "<HEAD",
                                                                 "<SCRIPT",
                                                                 "<IFRAME",
                                                                 "<H1",
                                                                 "<DIV",
                                                                 "<FONT",
                                                                 "<TABLE",
                                                                 "<A",
                                                                 "<STYLE",
                                                                 "<TITLE",
                                                                 "<B",
                                                                 "<BODY",
                                                                 "<BR",
                                                                 "<P",
                                                                 "<!--"};
  for (std::string_view tag : kHtmlTags)
    if (MatchesHtml(data, tag)) return "text/html; charset=utf-8";
  {
    // As with HTML, leading white space is skipped, but this comparison is case-sensitive.
    size_t i = 0;
    while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
    if (HasPrefix(data.substr(i), "<?xml")) return "text/xml; charset=utf-8";
  }
  if (HasPrefix(data, "%PDF-")) return "application/pdf";
  if (HasPrefix(data, "%!PS-Adobe-")) return "application/postscript";
  // Byte order marks must be tested before the binary scan: UTF-16 text holds zero bytes for its
  // ASCII characters and would end as "application/octet-stream".
  if (HasPrefix(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (HasPrefix(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (HasPrefix(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes in the length. Without it the literal would end at its
  // first zero, here leaving an empty prefix that matches everything.
  if (HasPrefix(data, "\x00\x00\x01\x00"sv) || HasPrefix(data, "\x00\x00\x02\x00"sv))
    return "image/x-icon";
  if (HasPrefix(data, "BM")) return "image/bmp";
  if (HasPrefix(data, "GIF87a") || HasPrefix(data, "GIF89a")) return "image/gif";
  if (IsRiff(data, "WEBPVP")) return "image/webp";
  if (HasPrefix(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (HasPrefix(data, "\xFF\xD8\xFF")) return "image/jpeg";

  if (data.size() >= 12 && HasPrefix(data, "FORM") && data.substr(8, 4) == "AIFF")
    return "audio/aiff";
  if (HasPrefix(data, "ID3")) return "audio/mpeg";
  if (HasPrefix(data, "OggS\x00"sv)) return "application/ogg";
  if (HasPrefix(data, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (IsRiff(data, "AVI ")) return "video/avi";
  if (IsRiff(data, "WAVE")) return "audio/wave";
  if (IsMp4(data)) return "video/mp4";
  // This is the EBML header, which other Matroska files share, so they are reported as WebM too.
  if (HasPrefix(data, "\x1A\x45\xDF\xA3")) return "video/webm";

  if (HasPrefix(data, "wOFF")) return "font/woff";
  if (HasPrefix(data, "wOF2")) return "font/woff2";
  if (HasPrefix(data, "OTTO")) return "font/otf";
  if (HasPrefix(data, "\x00\x01\x00\x00"sv)) return "font/ttf";

  if (HasPrefix(data, "\x1F\x8B\x08")) return "application/x-gzip";
  // Office formats such as .docx are ZIP containers and come out as "application/zip".
  if (HasPrefix(data, "PK\x03\x04")) return "application/zip";
  if (HasPrefix(data, "Rar!\x1A\x07\x00"sv) || HasPrefix(data, "Rar!\x1A\x07\x01\x00"sv))
    return "application/x-rar-compressed";
  if (HasPrefix(data, "\x00\x61\x73\x6D"sv)) return "application/wasm";

  // Reached when no signature matched; one binary byte decides. Empty content has none and is
  // reported as UTF-8 text.
  for (char c : data)
    if (IsBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace tallowfen::extractor
