/*
 * Reads timestamp text from left to right with a cursor and builds one UTC time point from it;
 * formatting is handed to base. The date may stand alone. Otherwise the time of day, the fraction
 * and the zone offset are applied in turn to the same running value, and whatever is left over
 * makes the input invalid.
 */
#include "framework/db/timestamp.h"

#include <chrono>

namespace tallowfen::framework::db {

std::string FormatTimestamp(base::Time t) { return base::FormatTimestamp(t); }

namespace {

struct Cursor {
  std::string_view s;
  size_t i = 0;
  // Reads exactly count digits. On failure neither the cursor nor out changes.
  bool Digits(size_t count, int& out) {
    if (i + count > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < count; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += count;
    return true;
  }
  bool Char(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool AtEnd() const { return i == s.size(); }
  char Peek() const { return i < s.size() ? s[i] : '\0'; }
};

}  // namespace

base::Result<base::Time> ParseTimestamp(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return base::Failf("invalid timestamp \"{}\"", text); };
  Cursor c{text};
  int y, mo, d;
  if (!c.Digits(4, y) || !c.Char('-') || !c.Digits(2, mo) || !c.Char('-') || !c.Digits(2, d)) {
    return bad();
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Catches days the calendar lacks, such as 2023-02-29.
  if (!ymd.ok()) return bad();
  sys_time<nanoseconds> t = sys_days(ymd);
  if (c.AtEnd()) return base::Time(duration_cast<base::Time::duration>(t.time_since_epoch()));
  if (!c.Char(' ') && !c.Char('T') && !c.Char('t')) return bad();
  int h, mi, sec;
  if (!c.Digits(2, h) || !c.Char(':') || !c.Digits(2, mi) || !c.Char(':') || !c.Digits(2, sec)) {
    return bad();
  }
  // Second 60 is let through for leap seconds; 23:59:60 becomes 00:00:00 of the next day.
  if (h > 23 || mi > 59 || sec > 60) return bad();
  t += hours(h) + minutes(mi) + seconds(sec);
  if (c.Char('.')) {
    int64_t frac = 0;
    int digits = 0;
    while (c.Peek() >= '0' && c.Peek() <= '9') {
      // Digits past the ninth are consumed but dropped, which truncates to nanoseconds and keeps
      // frac from overflowing.
      if (digits < 9) {
        frac = frac * 10 + (c.Peek() - '0');
        ++digits;
      }
      ++c.i;
    }
    if (digits == 0) return bad();
    // Scales to nanoseconds: ".5" gives frac 5 with one digit, and eight multiplications make it
    // 500000000.
    for (int k = digits; k < 9; ++k) frac *= 10;
    t += nanoseconds(frac);
  }
  auto offset = [&](bool colon) -> bool {
    char sign = c.Peek();
    if (sign != '+' && sign != '-') return false;
    ++c.i;
    int oh, om;
    if (!c.Digits(2, oh)) return false;
    if (colon) {
      if (!c.Char(':')) return false;
    }
    if (!c.Digits(2, om)) return false;
    auto off = hours(oh) + minutes(om);
    // Local time is UTC plus the offset, so the offset is taken away: 12:00:00+02:00 becomes
    // 10:00:00 UTC.
    t = sign == '+' ? t - off : t + off;
    return true;
  };
  // Text that ends here without a zone matches no branch and is taken as UTC.
  if (c.Char('Z') || c.Char('z')) {
    // UTC.
  } else if (c.Peek() == '+' || c.Peek() == '-') {
    if (!offset(true)) return bad();
  } else if (c.Char(' ')) {
    // " +0000 UTC": an offset without colon, then a zone name that is not interpreted.
    if (!offset(false)) return bad();
    // The zone name may be missing. It ends at the next blank, so a second word after it fails the
    // check below.
    if (c.Char(' ')) {
      while (!c.AtEnd() && c.Peek() != ' ') ++c.i;
    }
  }
  if (!c.AtEnd()) return bad();
  return base::Time(duration_cast<base::Time::duration>(t.time_since_epoch()));
}

}  // namespace tallowfen::framework::db
