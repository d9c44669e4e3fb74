/*
 * Renders the pieces of a log line: quoted text, keys, numbers, durations and times. The Append
 * functions only add to the end of the caller's string, and AppendKey decides on the comma from
 * the last byte already there, so calls must follow the order of the line. ASCII escapes are
 * shared with the JSON helpers, while UTF-8 is checked here one sequence at a time.
 */
#include "base/log/format.h"

#include <cmath>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "base/json.h"

namespace tallowfen::log::internal {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at `i` (lead byte >= 0x80), or 0 when it is invalid.
size_t SequenceLength(std::string_view s, size_t i) {
  // Reading past the end gives 0, which is no continuation byte, so a sequence cut off by the end
  // of the text counts as invalid.
  auto at = [&](size_t k) -> unsigned char { return i + k < s.size() ? s[i + k] : 0; };
  unsigned char c = at(0);
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return Continuation(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte has a narrower range in two cases: below 0xA0 after 0xE0 would be overlong,
    // above 0x9F after 0xED would be a surrogate.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && Continuation(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // Likewise, below 0x90 after 0xF0 would be overlong, and above 0x8F after 0xF4 would pass
    // U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && Continuation(at(2)) && Continuation(at(3)) ? 4 : 0;
  }
  return 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size()) {
      unsigned char c = text[run];
      if (c >= 0x80 || base::NeedsJsonEscape(c)) break;
      ++run;
    }
    out.append(text.substr(i, run - i));
    i = run;
    if (i >= text.size()) break;
    unsigned char c = text[i];
    if (c >= 0x80) {
      size_t n = SequenceLength(text, i);
      if (n == 0) {
        out += kReplacement;
        // Consumes a single byte, so the cut-off sequence E2 82 followed by "A" gives two
        // replacement characters and then the "A".
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    base::AppendJsonEscape(out, c);
    ++i;
  }
  out += '"';
}

void AppendKey(std::string& out, std::string_view key) {
  // An empty buffer gets no comma either. Testing the last byte works because no complete JSON
  // value ends in '{'.
  if (!out.empty() && out.back() != '{') out += ',';
  AppendJsonString(out, key);
  out += ':';
}

void AppendFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "\"NaN\"";
  } else if (std::isinf(value)) {
    out += value > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

void AppendFloat32(std::string& out, float value) {
  if (std::isnan(value) || std::isinf(value)) {
    AppendFloat(out, value);
  } else {
    // Formats the float itself: 0.1f reads 0.1, where the widened double would read
    // 0.10000000149011612.
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

void AppendDuration(std::string& out, base::Duration value) {
  AppendFloat(out, std::chrono::duration<double, std::milli>(value).count());
}

std::string FormatTime(base::Time t) {
  // Rounds down rather than toward zero, so the milliseconds stay non-negative before 1970: -0.5 s
  // becomes second -1 plus 500 ms.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string HexText(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

}  // namespace tallowfen::log::internal
