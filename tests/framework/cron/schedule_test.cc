/*
 * Checks cron expressions through three calls: Parse turns the text into a schedule or an exact
 * error message, Next finds the following fire time in a zone, and IsDue tells whether an instant
 * matches. Instants are written in UTC while the expressions are read on the wall clock of the
 * zone, so the difference between a row's two sides shows the offset in force. Most of the care
 * goes to daylight saving, where a local time may be missing or occur twice. Each fire time that
 * Next returns is also put to IsDue, so the two cannot disagree on the cases listed.
 */
#include "framework/cron/schedule.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <date/date.h>
#include <date/tz.h>

namespace tallowfen::framework::cron {
namespace {

using namespace std::chrono_literals;

// "YYYY-MM-DD HH:MM[:SS]" in UTC.
base::Time Utc(const std::string& text) {
  // The seconds are optional: "2024-01-01 10:00" fills five fields and leaves s at 0. Fewer than
  // five means a mistyped test time and is reported.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  int n = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
  EXPECT_GE(n, 5) << text;
  return date::sys_days{date::year{y} / mo / d} + std::chrono::hours{h} + std::chrono::minutes{mi} +
         std::chrono::seconds{s};
}

// Turns both sides of a comparison into text, so a failure prints readable times and a missing
// result reads "never".
std::string Show(std::optional<base::Time> t) {
  return t ? base::FormatTimestamp(*t) : std::string("never");
}

TEST(ScheduleTest, NextFireTimes) {
  // One question to Next. The expression is read in `zone`, but both times are UTC: 09:00 in
  // Berlin in January is expected as 08:00.
  struct Case {
    const char* expr;
    const char* zone;
    const char* after;     // UTC
    const char* expected;  // UTC, or nullptr for never
  };
  // "5-10/2,30" stands for the minutes 5, 7, 9 and 30, so after 10:05 comes 10:07 and after 10:09
  // comes 10:30. In the autumn row for "0 * * * *", 00:00 UTC is 02:00 CEST; 01:00 UTC is 02:00
  // again, now CET, and is passed over, so the next run is 02:00 UTC, which is 03:00 CET.
  const Case kCases[] = {
      // Strictly after, at whole minutes.
      {"@hourly", "UTC", "2024-01-01 10:00", "2024-01-01 11:00"},
      {"*/15 * * * *", "UTC", "2024-05-05 10:07:10", "2024-05-05 10:15"},
      {"5-10/2,30 * * * *", "UTC", "2024-05-05 10:05", "2024-05-05 10:07"},
      {"5-10/2,30 * * * *", "UTC", "2024-05-05 10:09", "2024-05-05 10:30"},
      {"59 23 31 12 *", "UTC", "2024-12-31 23:58:30", "2024-12-31 23:59"},
      // Month ends and leap years.
      {"0 0 31 * *", "UTC", "2024-01-31 00:00", "2024-03-31 00:00"},
      {"0 0 29 2 *", "UTC", "2023-03-01 00:00", "2024-02-29 00:00"},
      {"0 0 29 2 *", "UTC", "2024-02-29 00:00", "2028-02-29 00:00"},
      {"0 0 30 2 *", "UTC", "2024-01-01 00:00", nullptr},
      {"@monthly", "UTC", "2024-12-15 08:00", "2025-01-01 00:00"},
      // Day of month and day of week must both match: Friday the 13th.
      {"0 0 13 * 5", "UTC", "2024-01-01 00:00", "2024-09-13 00:00"},
      {"@weekly", "UTC", "2024-01-01 00:00", "2024-01-07 00:00"},
      // Names, case-insensitive.
      {"30 9 * jan,JUL mon-fri", "UTC", "2024-01-31 10:00", "2024-07-01 09:30"},
      {"0 9 * * SUN", "UTC", "2024-01-01 00:00", "2024-01-07 09:00"},
      // Wall clock of the zone: 09:00 in Berlin winter is 08:00 UTC, in summer 07:00 UTC.
      {"0 9 * * *", "Europe/Berlin", "2024-01-10 12:00", "2024-01-11 08:00"},
      {"0 9 * * *", "Europe/Berlin", "2024-07-10 12:00", "2024-07-11 07:00"},
      // Spring forward in Berlin (2024-03-31 02:00 CET -> 03:00 CEST): 02:30 does not exist
      // that day.
      {"30 2 * * *", "Europe/Berlin", "2024-03-30 12:00", "2024-04-01 00:30"},
      {"0 3 * * *", "Europe/Berlin", "2024-03-30 12:00", "2024-03-31 01:00"},
      {"0 * * * *", "Europe/Berlin", "2024-03-31 00:00", "2024-03-31 01:00"},
      // Fall back in Berlin (2024-10-27 03:00 CEST -> 02:00 CET): 02:30 fires once, at its
      // first occurrence (00:30 UTC), not again at 01:30 UTC.
      {"30 2 * * *", "Europe/Berlin", "2024-10-26 12:00", "2024-10-27 00:30"},
      {"30 2 * * *", "Europe/Berlin", "2024-10-27 00:30", "2024-10-28 01:30"},
      {"0 * * * *", "Europe/Berlin", "2024-10-27 00:00", "2024-10-27 02:00"},
      {"*/20 * * * *", "Europe/Berlin", "2024-10-27 00:40", "2024-10-27 02:00"},
      // New York: midnight moves from UTC-4 to UTC-5 on 2024-11-03.
      {"@daily", "America/New_York", "2024-11-02 12:00", "2024-11-03 04:00"},
      {"@daily", "America/New_York", "2024-11-03 04:00", "2024-11-04 05:00"},
      // 2024-03-10 02:30 does not exist in New York; 2025-03-10 does (DST began on the 9th).
      {"30 2 10 3 *", "America/New_York", "2024-01-01 00:00", "2025-03-10 06:30"},
  };
  for (const Case& c : kCases) {
    // All rows fail at the same source line, so the trace tells which one it was.
    SCOPED_TRACE(std::string(c.expr) + " in " + c.zone + " after " + c.after);
    auto schedule = Schedule::Parse(c.expr);
    ASSERT_TRUE(schedule.has_value()) << schedule.error().Text();
    auto zone = LocateZone(c.zone);
    ASSERT_TRUE(zone.has_value());
    auto next = schedule->Next(Utc(c.after), *zone);
    // A null `expected` means that no run is ever found, as for 30 February. The search has to end
    // with an empty result there instead of going on for good.
    EXPECT_EQ(Show(next), c.expected ? Show(Utc(c.expected)) : "never");
    // There is nothing to cross-check when the schedule never fires.
    if (next) {
      EXPECT_TRUE(schedule->IsDue(*next, *zone));
    }
  }
}

TEST(ScheduleTest, IsDueFollowsTheWallClock) {
  const date::time_zone* berlin = LocateZone("Europe/Berlin").value();
  auto s = Schedule::Parse("30 2 * * *").value();
  // Seconds within the minute do not matter: 00:30:59 UTC is 02:30:59 CEST and still counts as
  // 02:30.
  EXPECT_TRUE(s.IsDue(Utc("2024-10-27 00:30:59"), berlin));  // first 02:30
  EXPECT_FALSE(s.IsDue(Utc("2024-10-27 01:30"), berlin));    // the repeated 02:30
  EXPECT_FALSE(s.IsDue(Utc("2024-10-27 02:30"), berlin));    // 03:30 CET
  // The same instant as the line before, but in UTC its wall clock reads 02:30, so only the zone
  // makes the difference.
  EXPECT_TRUE(s.IsDue(Utc("2024-10-27 02:30"), UtcZone()));
}

TEST(ScheduleTest, RejectsInvalidExpressions) {
  // Pairs of expression and full message, so a change of wording breaks the test. Sunday is 0
  // only, and 7 is refused even as the end of a range. Macros must be in lower case, although
  // month and day names need not be. "@every 5m" is reported as one unknown macro, not as two
  // fields. In "-1" the dash is read as a range without a start. 99999999999 does not fit in 32
  // bits, yet it is reported as out of range.
  const std::pair<const char*, const char*> kCases[] = {
      {"0/2 * * * *",
       "invalid cron expression: minute field \"0/2\": a step needs \"*\" or a range before it"},
      {"0 0 * * 5-7", "invalid cron expression: day of week field \"5-7\": 7 is out of range 0-6"},
      {"0 0 * * 7", "invalid cron expression: day of week field \"7\": 7 is out of range 0-6"},
      {"0 12 * *", "invalid cron expression: expected 5 fields, got 4"},
      {"* * * * * *", "invalid cron expression: expected 5 fields, got 6"},
      {"", "invalid cron expression: expected 5 fields, got 0"},
      {"@DAILY", "invalid cron expression: unknown macro \"@DAILY\""},
      {"@every 5m", "invalid cron expression: unknown macro \"@every 5m\""},
      {"60 * * * *", "invalid cron expression: minute field \"60\": 60 is out of range 0-59"},
      {"* 24 * * *", "invalid cron expression: hour field \"24\": 24 is out of range 0-23"},
      {"* * 0 * *", "invalid cron expression: day of month field \"0\": 0 is out of range 1-31"},
      {"* * * 1-13 *", "invalid cron expression: month field \"1-13\": 13 is out of range 1-12"},
      {"*/0 * * * *",
       "invalid cron expression: minute field \"*/0\": step \"0\" must be a number from 1 to 59"},
      {"*/60 * * * *",
       "invalid cron expression: minute field \"*/60\": step \"60\" must be a number from 1 to 59"},
      {"*/ * * * *",
       "invalid cron expression: minute field \"*/\": step \"\" must be a number from 1 to 59"},
      {"1,,2 * * * *", "invalid cron expression: minute field \"1,,2\": empty list item"},
      {"5, * * * *", "invalid cron expression: minute field \"5,\": empty list item"},
      {"5-3 * * * *", "invalid cron expression: minute field \"5-3\": range 5-3 is reversed"},
      {"x * * * *", "invalid cron expression: minute field \"x\": \"x\" is not a valid value"},
      {"-1 * * * *", "invalid cron expression: minute field \"-1\": missing value"},
      {"* * * * mon-", "invalid cron expression: day of week field \"mon-\": missing value"},
      {"* * * foo *", "invalid cron expression: month field \"foo\": \"foo\" is not a valid value"},
      {"mon * * * *",
       "invalid cron expression: minute field \"mon\": \"mon\" is not a valid value"},
      {"99999999999 * * * *",
       "invalid cron expression: minute field \"99999999999\": 99999999999 is out of range 0-59"},
  };
  for (const auto& [expr, message] : kCases) {
    auto s = Schedule::Parse(expr);
    // Ends the test at the first expression that is wrongly accepted, because there would be no
    // error to read below.
    ASSERT_FALSE(s.has_value()) << expr;
    EXPECT_EQ(s.error().Text(), message);
  }
  // Tabs and runs of spaces between fields are fine, as are the lower-case macros.
  EXPECT_TRUE(Schedule::Parse(" 0\t9  * *   1-5 ").has_value());
  // Only parsing is checked here; the fire times of "@monthly", "@weekly" and "@daily" are covered
  // by the table in NextFireTimes.
  for (const char* macro : {"@yearly", "@annually", "@monthly", "@weekly", "@daily", "@midnight"}) {
    EXPECT_TRUE(Schedule::Parse(macro).has_value()) << macro;
  }
}

TEST(ScheduleTest, LocatesZones) {
  EXPECT_TRUE(LocateZone("UTC").has_value());
  EXPECT_TRUE(LocateZone("Asia/Tokyo").has_value());
  // An unknown name comes back as an error that repeats the name, where the date library's own
  // locate_zone would throw.
  auto bad = LocateZone("Mars/Olympus_Mons");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unknown time zone Mars/Olympus_Mons");
}

}  // namespace
}  // namespace tallowfen::framework::cron
