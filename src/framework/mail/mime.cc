/*
 * Turns a message into the header and body text that goes over the wire. BuildMime drives it: it
 * validates first, then writes the headers through FormatAddress and EncodeHeaderText, then one
 * body part or two alternatives through MakePart and AppendPart. Validation has to come first
 * because addresses and some header values are joined into the output as they are, and a line
 * break in one would start a new header. The helpers work on views of the caller's text and return
 * new strings; the only state kept between calls is the random generator of each thread.
 */
#include "framework/mail/mime.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <random>

namespace tallowfen::framework::mail {
namespace {

// Line limit of both body encodings. It is a multiple of 4, so a base64 line holds whole groups:
// 76 characters carry 57 bytes.
constexpr size_t kMaxLine = 76;

// Tabs and line breaks count as not printable, and empty text passes.
bool IsAsciiPrintable(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 32 || c > 126) return false;
  }
  return true;
}

// The length 3 is given because the view would otherwise end at the NUL and not search for it.
bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// A plain addr-spec: printable ASCII without blanks, brackets, quotes and list separators;
// one "@" with text on both sides.
bool IsValidAddress(std::string_view a) {
  // Bytes from 127 up are refused below, so an address with non-ASCII letters is invalid here.
  if (a.empty() || a.size() > 254) return false;
  for (unsigned char c : a) {
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("<>()[]\\,;:\"").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  size_t at = a.rfind('@');
  // The first and the last "@" being the same one proves that there is exactly one.
  return at != std::string_view::npos && at > 0 && at + 1 < a.size() && a.find('@') == at;
}

// A colon would end the name early, and a blank or control character would break the header line.
bool IsHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= 32 || c >= 127 || c == ':') return false;
  }
  return true;
}

bool IsAtext(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v =
        (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One or two bytes are left over and padded to a full group: "M" gives "TQ==", "Ma" gives
  // "TWE=".
  if (i < in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Splits UTF-8 text into pieces of at most `max` bytes without cutting a code point.
std::vector<std::string_view> SplitUtf8(std::string_view s, size_t max) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t n = std::min(max, s.size());
    if (n < s.size()) {
      // s[back] would be the first byte of the next piece, so the cut moves back while that is a
      // continuation byte. With max 39, 38 ASCII bytes and then a two-byte character, s[39] is a
      // continuation byte and the piece ends at 38.
      size_t back = n;
      while (back > 0 && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
      // If every byte back to the start is a continuation byte (not valid UTF-8), the piece is cut
      // at `max`, so the loop still advances.
      if (back > 0) n = back;
    }
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

// RFC 2047 B-encoded words, each at most 64 characters, joined by folding white space.
std::string EncodedWords(std::string_view s) {
  std::string out;
  // 39 bytes make 13 groups or 52 characters; with 10 in front and 2 behind, the word is 64 long.
  // Readers drop the blank between adjacent encoded words, so folding adds nothing to the text.
  for (std::string_view piece : SplitUtf8(s, 39)) {
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(piece) + "?=";
  }
  return out;
}

// Gives two digits per byte, so 16 bytes make 32 characters. Each thread has its own generator, so
// no lock is needed.
std::string RandomHex(size_t bytes) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<uint8_t>(rng());
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Text with any line ends, as lines without them.
std::vector<std::string_view> Lines(std::string_view body) {
  std::vector<std::string_view> out;
  while (true) {
    // A text ending in a line feed yields a last empty line: "a\r\n" gives "a" and "".
    // EncodeQuotedPrintable relies on this to keep the final line break. A carriage return without
    // a line feed stays in its line.
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return out;
}

// One body with its content headers; `body` is already in the form that `encoding` names.
struct Part {
  std::string content_type;
  std::string encoding;
  std::string body;
};

Part MakePart(std::string_view content_type, std::string_view body) {
  size_t non_ascii = 0;
  // Base64 is taken when more than a third of the bytes are non-ASCII: 4 of 10 gives 12 > 10,
  // while 3 of 10 gives 9 and stays quoted-printable. An empty body is quoted-printable.
  for (unsigned char c : body) non_ascii += (c >= 128) ? 1 : 0;
  // Mostly non-Latin text is shorter in base64.
  if (non_ascii * 3 > body.size()) {
    return {std::string(content_type), "base64", EncodeBase64Lines(body)};
  }
  return {std::string(content_type), "quoted-printable", EncodeQuotedPrintable(body)};
}

// The blank line written here ends the headers, so a single-part message must have all its other
// headers written before this call.
void AppendPart(std::string& out, const Part& p) {
  out += "Content-Type: " + p.content_type + "\r\n";
  out += "Content-Transfer-Encoding: " + p.encoding + "\r\n\r\n";
  out += p.body;
}

std::string DomainOf(std::string_view address) {
  size_t at = address.rfind('@');
  return at == std::string_view::npos ? "localhost" : std::string(address.substr(at + 1));
}

}  // namespace

// Stops at the first problem. The error texts name the field but do not repeat the address or
// value.
base::Status ValidateMessage(const Message& m) {
  auto check_address = [](const Address& a, std::string_view field) -> base::Status {
    if (HasLineBreakOrNul(a.name) || HasLineBreakOrNul(a.address))
      return base::Failf("mail: line break in the {} header", field);
    if (!IsValidAddress(a.address)) return base::Failf("mail: invalid {} address", field);
    return base::Ok();
  };
  if (auto st = check_address(m.from, "From"); !st) return st;
  if (m.to.empty()) return base::Fail("mail: no recipient");
  for (const Address& a : m.to) {
    if (auto st = check_address(a, "To"); !st) return st;
  }
  if (HasLineBreakOrNul(m.subject)) return base::Fail("mail: line break in the Subject header");
  // BuildMime writes most of these itself, and a second copy would contradict the first. Date and
  // Message-ID are not listed because BuildMime lets the message replace them.
  static constexpr std::array<std::string_view, 8> kReserved = {
      "From",    "To",           "Cc",           "Bcc",
      "Subject", "MIME-Version", "Content-Type", "Content-Transfer-Encoding"};
  for (const auto& [name, value] : m.headers) {
    if (!IsHeaderName(name)) return base::Fail("mail: invalid header name");
    if (HasLineBreakOrNul(value)) return base::Failf("mail: line break in the {} header", name);
    for (std::string_view r : kReserved) {
      if (EqualFold(name, r)) return base::Failf("mail: the {} header is set by the mailer", r);
    }
  }
  return base::Ok();
}

// Encodes line by line: the text's own line ends become CRLF, and a longer line is broken with "="
// at its end, which a decoder removes again. Breaks fall between tokens, so an "=XX" is never cut.
std::string EncodeQuotedPrintable(std::string_view body) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::vector<std::string_view> lines = Lines(body);
  for (size_t li = 0; li < lines.size(); ++li) {
    std::string_view line = lines[li];
    size_t col = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      auto c = static_cast<unsigned char>(line[i]);
      bool last = i + 1 == line.size();
      std::string token;
      // A blank at the end of a line is written as "=20" (a tab as "=09"), since mail servers may
      // strip trailing white space.
      if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
        token.assign(1, static_cast<char>(c));
      } else {
        token = {'=', kHex[c >> 4], kHex[c & 15]};
      }
      // Keep room for the soft break "=" unless this token ends the line.
      size_t limit = last ? kMaxLine : kMaxLine - 1;
      // 76 plain characters fit on one line, as the last one may use column 76. With 77, the 76th
      // is not the last and would pass 75, so the line ends after 75 characters plus "=".
      if (col + token.size() > limit) {
        out += "=\r\n";
        col = 0;
      }
      out += token;
      col += token.size();
    }
    // The last line gets no CRLF, so the result may end without one; BuildMime adds it where
    // needed.
    if (li + 1 < lines.size()) out += "\r\n";
  }
  return out;
}

std::string EncodeBase64Lines(std::string_view body) {
  std::string encoded = Base64(body);
  std::string out;
  // Each line ends in CRLF, the last one too; an empty body gives an empty result.
  for (size_t i = 0; i < encoded.size(); i += kMaxLine) {
    out += encoded.substr(i, kMaxLine);
    out += "\r\n";
  }
  return out;
}

std::string EncodeHeaderText(std::string_view value, size_t name_length) {
  // Text that merely looks like an encoded word is encoded too, so it reads back as written.
  bool plain = IsAsciiPrintable(value) && value.find("=?") == std::string_view::npos;
  if (!plain) return EncodedWords(value);
  // Fold at blanks to keep lines near 78 characters; a single word longer than a line stays
  // whole unless it would pass the hard limit of 998.
  std::string out;
  // The header's name shares the first line, so counting starts behind it.
  size_t col = name_length;
  size_t start = 0;
  while (start <= value.size()) {
    // Searching from start + 1 skips the blank at `start`, so each word after the first carries
    // its leading blank. When a fold goes in front of it, that blank is the white space that marks
    // a continuation line.
    size_t sp = value.find(' ', start + 1);
    std::string_view word = value.substr(start, sp == std::string_view::npos ? sp : sp - start);
    if (word.size() > 900) return EncodedWords(value);
    // For "Subject: " and a first word of 60 the column is 69; a next word of 11 with its blank
    // would reach 80, so it moves to a new line. There is no fold before the first word.
    if (col + word.size() > 78 && !out.empty() && word.front() == ' ') {
      out += "\r\n";
      col = 0;
    }
    out += word;
    col += word.size();
    if (sp == std::string_view::npos) break;
    start = sp;
  }
  return out;
}

// Writes the name in one of three forms: encoded words when not printable ASCII, bare when made of
// plain words, otherwise quoted. "J. Smith" is quoted because of the dot. The address is written
// unchecked, so validate it first.
std::string FormatAddress(const Address& a) {
  if (a.name.empty()) return a.address;
  std::string name;
  if (!IsAsciiPrintable(a.name)) {
    name = EncodedWords(a.name);
  } else if (std::all_of(a.name.begin(), a.name.end(),
                         [](char c) { return IsAtext(c) || c == ' '; }) &&
             a.name.find("=?") == std::string::npos && a.name.front() != ' ' &&
             a.name.back() != ' ') {
    name = a.name;
  } else {
    name = "\"";
    for (char c : a.name) {
      // Within quotes these two characters would end the string or escape the next one.
      if (c == '"' || c == '\\') name += '\\';
      name += c;
    }
    name += "\"";
  }
  return name + " <" + a.address + ">";
}

std::string FormatDate(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Own English names keep the result independent of the process locale; gmtime_r gives UTC, which
  // makes the fixed "+0000" right.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

base::Result<std::string> BuildMime(const Message& m, const MimeOptions& options) {
  if (auto st = ValidateMessage(m); !st) return base::Fail(st.error());

  std::string date = FormatDate(options.date.value_or(std::chrono::system_clock::now()));
  std::string message_id = options.message_id.empty()
                               ? "<" + RandomHex(16) + "@" + DomainOf(m.from.address) + ">"
                               : options.message_id;
  std::vector<std::pair<std::string, std::string>> extra;
  // Both names are matched in any case and taken out of the extra fields, so each header appears
  // once; if the message holds one twice, the later value wins.
  for (const auto& [name, value] : m.headers) {
    if (EqualFold(name, "Date")) {
      date = value;
    } else if (EqualFold(name, "Message-ID")) {
      message_id = value;
    } else {
      extra.emplace_back(name, value);
    }
  }

  std::string out;
  out += "From: " + FormatAddress(m.from) + "\r\n";
  out += "To: ";
  size_t col = 4;
  for (size_t i = 0; i < m.to.size(); ++i) {
    std::string a = FormatAddress(m.to[i]);
    if (i > 0) {
      out += ",";
      // The 2 stands for the comma and blank. At column 70 an address of 12 would reach 84, so it
      // goes on a new line, where the leading blank makes the column 1.
      if (col + 2 + a.size() > 78) {
        out += "\r\n ";
        col = 1;
      } else {
        out += " ";
        col += 2;
      }
    }
    out += a;
    col += a.size();
  }
  out += "\r\n";
  out += "Subject: " + EncodeHeaderText(m.subject, 9) + "\r\n";
  out += "Date: " + date + "\r\n";
  out += "Message-ID: " + message_id + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  for (const auto& [name, value] : extra) {
    out += name + ": " + EncodeHeaderText(value, name.size() + 2) + "\r\n";
  }

  const bool has_text = !m.text.empty();
  const bool has_html = !m.html.empty();
  if (has_text && has_html) {
    // The generated boundary cannot occur in a body: "=_" appears in neither encoding, as a
    // literal "=" becomes "=3D".
    std::string boundary = options.boundary.empty() ? "=_" + RandomHex(16) : options.boundary;
    out += "Content-Type: multipart/alternative;\r\n boundary=\"" + boundary + "\"\r\n\r\n";
    // Plain text goes first because readers take the last alternative they can show.
    for (const Part& p : {MakePart("text/plain; charset=UTF-8", m.text),
                          MakePart("text/html; charset=UTF-8", m.html)}) {
      out += "--" + boundary + "\r\n";
      AppendPart(out, p);
      // A quoted-printable body may end without CRLF, and the boundary must start on its own line.
      if (!out.ends_with("\r\n")) out += "\r\n";
    }
    out += "--" + boundary + "--\r\n";
  } else {
    // A message with neither body is sent as an empty plain text part.
    AppendPart(out, has_html ? MakePart("text/html; charset=UTF-8", m.html)
                             : MakePart("text/plain; charset=UTF-8", m.text));
    if (!out.ends_with("\r\n")) out += "\r\n";
  }
  return out;
}

}  // namespace tallowfen::framework::mail
