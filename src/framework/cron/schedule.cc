/*
 * Turns a five-field cron text into one bit mask per field, then answers from the masks whether a
 * minute is due and which due minute comes next. Parse expands a macro, splits the text and gives
 * each field to ParseField, which reads single numbers and names through ParseValue. IsDue and
 * Next convert an instant to a WallTime in the zone and test its parts against the masks. Both use
 * FirstInstant to reject the second pass of a repeated wall time.
 */
#include "framework/cron/schedule.h"

#include <array>
#include <cctype>
#include <stdexcept>
#include <vector>

#include <date/date.h>
#include <date/tz.h>

namespace tallowfen::framework::cron {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;

// Both limits are inclusive. They are also what "*" expands to, and max caps the step. No max may
// exceed 63, since each value becomes a bit position in a 64-bit mask.
struct FieldSpec {
  const char* name;
  int min;
  int max;
  // Names for the values min, min+1, ... (nullptr when the field takes numbers only).
  const std::array<const char*, 12>* names;
};

constexpr std::array<const char*, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                     "jul", "aug", "sep", "oct", "nov", "dec"};
// The empty entries only fill the shared array size; ParseValue stops at index max - min, which is
// 6 here.
constexpr std::array<const char*, 12> kWeekdayNames = {"sun", "mon", "tue", "wed", "thu", "fri",
                                                       "sat", "",    "",    "",    "",    ""};

// The order is that of the fields in the text, and Parse relies on it when it copies bits[0] to
// bits[4] into the members.
constexpr FieldSpec kFields[5] = {
    {"minute", 0, 59, nullptr},
    {"hour", 0, 23, nullptr},
    {"day of month", 1, 31, nullptr},
    {"month", 1, 12, &kMonthNames},
    {"day of week", 0, 6, &kWeekdayNames},
};

struct Macro {
  std::string_view name;
  std::string_view expansion;
};
constexpr Macro kMacros[] = {
    {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
    {"@hourly", "0 * * * *"},
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The returned views point into the text behind `s`, which must outlive them. Runs of whitespace
// produce no empty fields.
std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

base::Error FieldError(const FieldSpec& f, std::string_view text, std::string_view reason) {
  return base::Error(
      fmt::format("invalid cron expression: {} field \"{}\": {}", f.name, text, reason));
}

// A number or, in fields that have them, a name. Out-of-range values are refused.
base::Result<int> ParseValue(const FieldSpec& f, std::string_view field, std::string_view v) {
  if (v.empty()) return base::Fail(FieldError(f, field, "missing value"));
  if (std::isdigit(static_cast<unsigned char>(v[0]))) {
    int n = 0;
    for (char c : v) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return base::Fail(FieldError(f, field, fmt::format("\"{}\" is not a number", v)));
      }
      if (n > 1000) break;  // far out of range already; avoid overflow
      n = n * 10 + (c - '0');
    }
    if (n < f.min || n > f.max) {
      return base::Fail(
          FieldError(f, field, fmt::format("{} is out of range {}-{}", v, f.min, f.max)));
    }
    return n;
  }
  if (f.names != nullptr && v.size() == 3) {
    std::string lower;
    for (char c : v)
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // The index is an offset from min: "mar" is at index 2 and gives month 3, while "tue" is at
    // index 2 and gives weekday 2.
    for (int i = 0; i <= f.max - f.min; ++i) {
      if (lower == (*f.names)[i]) return f.min + i;
    }
  }
  return base::Fail(FieldError(f, field, fmt::format("\"{}\" is not a valid value", v)));
}

// Sets the bits of one field; `bits` holds bit v for every value v that matches.
base::Status ParseField(const FieldSpec& f, std::string_view field, uint64_t* bits) {
  *bits = 0;
  size_t pos = 0;
  while (true) {
    size_t comma = field.find(',', pos);
    std::string_view item =
        field.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // Also catches a trailing comma: for "1," the second item starts at the end of the field and
    // is empty.
    if (item.empty()) return base::Fail(FieldError(f, field, "empty list item"));

    std::string_view range = item;
    std::optional<std::string_view> step_text;
    if (size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      step_text = item.substr(slash + 1);
    }
    int lo = f.min;
    int hi = f.max;
    bool is_range = true;
    if (range != "*") {
      size_t dash = range.find('-');
      auto a = ParseValue(f, field, range.substr(0, dash));
      if (!a) return base::Fail(a.error());
      lo = hi = *a;
      if (dash == std::string_view::npos) {
        is_range = false;
      } else {
        auto b = ParseValue(f, field, range.substr(dash + 1));
        if (!b) return base::Fail(b.error());
        hi = *b;
        // Ranges do not wrap around: "fri-mon" reads as 5 to 1 and fails.
        if (hi < lo) {
          return base::Fail(FieldError(f, field, fmt::format("range {} is reversed", range)));
        }
      }
    }
    int step = 1;
    if (step_text) {
      if (!is_range) {
        return base::Fail(FieldError(f, field, "a step needs \"*\" or a range before it"));
      }
      // At most three digits keeps std::stoi within int. Anything else becomes step 0, which the
      // check below refuses.
      bool digits = !step_text->empty() && step_text->size() <= 3;
      for (char c : *step_text) digits = digits && std::isdigit(static_cast<unsigned char>(c));
      step = digits ? std::stoi(std::string(*step_text)) : 0;
      if (step < 1 || step > f.max) {
        return base::Fail(FieldError(
            f, field, fmt::format("step \"{}\" must be a number from 1 to {}", *step_text, f.max)));
      }
    }
    // Steps count from the low end: "10-30/15" sets bits 10 and 25. Items are OR-ed together, so
    // overlapping ones do no harm.
    for (int v = lo; v <= hi; v += step) *bits |= uint64_t{1} << v;

    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return base::Ok();
}

bool Has(uint64_t bits, unsigned v) { return (bits >> v) & 1; }

// The earliest instant at which the zone's wall clock shows `lt`; for a wall time inside a
// spring-forward gap, the instant the gap ends.
date::sys_seconds FirstInstant(const date::time_zone* zone, date::local_seconds lt) {
  date::local_info info = zone->get_info(lt);
  switch (info.result) {
    case date::local_info::nonexistent:
      return info.first.end;
    case date::local_info::ambiguous:
    case date::local_info::unique:
    default:
      // For an ambiguous time, `first` holds the offset in force before the change. In Berlin's
      // autumn change, 02:30 is taken at +2h, giving 00:30 UTC and not 01:30 UTC.
      return date::sys_seconds(lt.time_since_epoch() - info.first.offset);
  }
}

}  // namespace

struct Schedule::WallTime {
  date::local_seconds local;
  date::local_days day;
  date::year_month_day ymd;
  unsigned weekday;
  int hour;
  int minute;

  static WallTime At(const date::time_zone* zone, date::sys_seconds t) {
    WallTime w;
    w.local = zone->to_local(t);
    w.day = date::floor<days>(w.local);
    w.ymd = date::year_month_day(w.day);
    w.weekday = date::weekday(w.day).c_encoding();
    // Minutes since wall-clock midnight, so 13:45 is 825, which splits into hour 13 and minute 45.
    auto in_day = std::chrono::duration_cast<minutes>(w.local - w.day).count();
    w.hour = static_cast<int>(in_day / 60);
    w.minute = static_cast<int>(in_day % 60);
    return w;
  }
};

base::Result<const date::time_zone*> LocateZone(std::string_view name) {
  // The date library reports an unknown name by throwing; the exception becomes a failed result
  // here.
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return base::Failf("unknown time zone {}", name);
  }
}

const date::time_zone* UtcZone() {
  static const date::time_zone* zone = date::locate_zone("UTC");
  return zone;
}

base::Result<Schedule> Schedule::Parse(std::string_view expression) {
  std::string_view text = Trim(expression);
  Schedule s;
  // Stored before macro expansion, so Expression() returns "@daily" and not the five fields.
  s.expression_ = std::string(text);
  if (!text.empty() && text.front() == '@') {
    const Macro* found = nullptr;
    for (const Macro& m : kMacros) {
      if (m.name == text) found = &m;
    }
    if (found == nullptr) return base::Failf("invalid cron expression: unknown macro \"{}\"", text);
    text = found->expansion;
  }
  std::vector<std::string_view> fields = SplitFields(text);
  if (fields.size() != 5) {
    return base::Failf("invalid cron expression: expected 5 fields, got {}", fields.size());
  }
  uint64_t bits[5];
  for (int i = 0; i < 5; ++i) {
    if (auto st = ParseField(kFields[i], fields[i], &bits[i]); !st) return base::Fail(st.error());
  }
  s.minutes_ = bits[0];
  // The narrowing casts lose nothing, because ParseField sets no bit above the field's max: 23,
  // 31, 12 and 6.
  s.hours_ = static_cast<uint32_t>(bits[1]);
  s.days_ = static_cast<uint32_t>(bits[2]);
  s.months_ = static_cast<uint16_t>(bits[3]);
  s.weekdays_ = static_cast<uint8_t>(bits[4]);
  return s;
}

bool Schedule::MatchesDate(const WallTime& w) const {
  return Has(months_, static_cast<unsigned>(w.ymd.month())) &&
         Has(days_, static_cast<unsigned>(w.ymd.day())) && Has(weekdays_, w.weekday);
}

bool Schedule::IsDue(base::Time minute, const date::time_zone* zone) const {
  auto t = date::floor<minutes>(date::floor<std::chrono::seconds>(minute));
  // A wall time inside a spring-forward gap needs no check of its own, since converting a real
  // instant never yields one.
  WallTime w = WallTime::At(zone, t);
  if (!MatchesDate(w) || !Has(hours_, w.hour) || !Has(minutes_, w.minute)) return false;
  // A repeated wall time fires at its first occurrence only.
  return FirstInstant(zone, w.local) == t;
}

// Walks from coarse to fine: month, date, hour, minute. Each jump lands at the start of a later
// unit and restarts the loop, because it may have crossed into another day or month. Starting at
// the next whole minute makes the result strictly later: 10:07:00 and 10:07:42 both begin at
// 10:08.
std::optional<base::Time> Schedule::Next(base::Time after, const date::time_zone* zone) const {
  date::sys_seconds t = date::floor<minutes>(date::floor<std::chrono::seconds>(after)) + minutes(1);
  // The bound ends the search for dates that never occur, such as 30 February.
  const date::sys_seconds end = t + days(366 * 100);
  // Moves to the first instant of the wall time `lt`, always forward by at least a minute.
  auto jump = [&](date::local_seconds lt) {
    date::sys_seconds c = FirstInstant(zone, lt);
    // During the second pass of a repeated hour, the target's first instant can lie in the past.
    // At the second 02:10, a jump to 02:30 finds the first 02:30, 40 minutes earlier, so the
    // search moves to 02:11 instead.
    t = c > t ? c : t + minutes(1);
  };
  while (t < end) {
    WallTime w = WallTime::At(zone, t);
    if (!Has(months_, static_cast<unsigned>(w.ymd.month()))) {
      auto first = w.ymd.year() / w.ymd.month() / 1;
      // Adding a month to the first of the month always gives a real date, and December carries
      // into January of the next year.
      jump(date::local_seconds(date::local_days(first + date::months(1))));
      continue;
    }
    if (!MatchesDate(w)) {
      jump(date::local_seconds(w.day + days(1)));
      continue;
    }
    if (!Has(hours_, w.hour)) {
      // At hour 23 this adds 24 hours and reaches the next day's midnight, where month and date
      // are tested again.
      jump(date::local_seconds(w.day + hours(w.hour + 1)));
      continue;
    }
    if (!Has(minutes_, w.minute)) {
      // When no later minute matches, m ends at 60 and the jump goes to minute 0 of the next hour.
      int m = w.minute + 1;
      while (m < 60 && !Has(minutes_, m)) ++m;
      jump(date::local_seconds(w.day + hours(w.hour) + minutes(m)));
      continue;
    }
    if (FirstInstant(zone, w.local) != t) {
      t += minutes(1);  // the second pass of a repeated wall time
      continue;
    }
    return base::Time(t);
  }
  return std::nullopt;
}

}  // namespace tallowfen::framework::cron
