/*
 * Keeps header fields as a flat list in arrival order; a lookup walks it from the front and
 * compares names with ASCII case folded. Text entering through the constructor, Add or Set loses
 * its line breaks and NULs first, while AddVerbatim leaves that condition to its caller. The date
 * functions convert between the clock and one fixed 29-character form in UTC, with the English
 * names tabled here, so the locale plays no part.
 */
#include "framework/http/headers.h"

#include <algorithm>
#include <ctime>

namespace tallowfen::framework::http {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// (Characters above '\r' are told at the first comparison.)
inline bool IsBreak(char c) {
  // The cast makes bytes above 0x7F large; as negative chars they would pass the first test.
  return static_cast<unsigned char>(c) <= '\r' && (c == '\r' || c == '\n' || c == '\0');
}

// Header text never carries line breaks or NULs: they would split the field on the wire.
std::string Clean(std::string_view text) {
  // One look at each character (find_first_of would search the set for each by memchr).
  if (std::none_of(text.begin(), text.end(), [](char c) { return IsBreak(c); }))
    return std::string(text);
  std::string out;
  // Dropping characters only shortens the text, so one allocation is enough.
  out.reserve(text.size());
  for (char c : text)
    if (!IsBreak(c)) out.push_back(c);
  return out;
}

// Indexed by tm_wday (0 is Sunday) and, for the months, by tm_mon (0 is January), so the order
// counts.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

Headers::Headers(std::initializer_list<Field> fields) {
  for (const auto& [name, value] : fields) Add(name, value);
}

std::string_view Headers::Find(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (EqualsIgnoreCase(n, name)) return v;
  // An absent field looks the same as one with an empty value here; Has tells them apart.
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_)
    if (EqualsIgnoreCase(n, name)) out.push_back(v);
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (EqualsIgnoreCase(n, name)) return true;
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Every field of that name goes, and the new one is appended at the end, not put in the old
  // place.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Requests and replies carry a handful of fields: room for them at once, not by doubling.
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.emplace_back(Clean(name), Clean(value));
}

void Headers::AddVerbatim(std::string_view name, std::string_view value) {
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.emplace_back(name, value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

std::string FormatHttpDate(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<base::Time> ParseHttpDate(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT")
    return std::nullopt;
  // Gives -1 for anything but digits, which the range checks below refuse. The length test above
  // keeps the positions within the text.
  auto num = [&](size_t pos, size_t len) -> int {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  std::tm tm{};
  tm.tm_mday = num(5, 2);
  tm.tm_year = num(12, 4);
  tm.tm_hour = num(17, 2);
  tm.tm_min = num(20, 2);
  tm.tm_sec = num(23, 2);
  // Stays -1 when no month name matches, case included; "Nov" gives 10.
  tm.tm_mon = -1;
  for (int i = 0; i < 12; ++i)
    if (s.substr(8, 3) == kMonths[i]) tm.tm_mon = i;
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_year < 0 || tm.tm_hour < 0 || tm.tm_hour > 23 ||
      tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60 || tm.tm_mon < 0)
    return std::nullopt;
  // tm_year counts from 1900, so 1994 becomes 94. The test for a bad year has to come first, since
  // 1850 becomes a valid -50 here.
  tm.tm_year -= 1900;
  std::time_t secs = timegm(&tm);
  if (secs == std::time_t(-1)) return std::nullopt;
  // The clock counts nanoseconds: years before 1678 or after 2261 do not fit it.
  constexpr auto kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(base::Time::duration::max()).count();
  if (secs > kMaxSeconds || secs < -kMaxSeconds) return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs);
}

}  // namespace tallowfen::framework::http
