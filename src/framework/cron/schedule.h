// Five-field cron expressions and their fire times in a time zone.
//
// Fields: minute 0-59, hour 0-23, day of month 1-31, month 1-12 (or jan..dec), day of week 0-6
// with 0 for Sunday (or sun..sat); names are case-insensitive. Each field is a comma list of
// "*", "*/n", "n", "a-b" and "a-b/n", with a step n from 1 to the field's maximum. A minute
// matches when all five fields match (day of month AND day of week). The macros "@yearly",
// "@annually", "@monthly", "@weekly", "@daily", "@midnight" and "@hourly" are lower case only.
//
// Fire times follow the wall clock of the zone: a wall time that a spring-forward skips does
// not fire that day, and a wall time that an autumn fall-back repeats fires once, at its first
// occurrence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace date {
class time_zone;
}

namespace tallowfen::framework::cron {

// The zone of an IANA name such as "Europe/Berlin", or "UTC". Fails with
// "unknown time zone NAME".
base::Result<const date::time_zone*> LocateZone(std::string_view name);
// The UTC zone.
const date::time_zone* UtcZone();

class Schedule {
 public:
  // Errors read "invalid cron expression: ..." and name the field and the reason.
  static base::Result<Schedule> Parse(std::string_view expression);

  // True when `minute` (any time within it) is a fire time in `zone`.
  bool IsDue(base::Time minute, const date::time_zone* zone) const;

  // The first fire time strictly after `after` in `zone`, or nothing when the expression does
  // not fire within the next hundred years (such as "0 0 30 2 *").
  std::optional<base::Time> Next(base::Time after, const date::time_zone* zone) const;

  const std::string& Expression() const { return expression_; }

 private:
  struct WallTime;
  bool MatchesDate(const WallTime& w) const;

  std::string expression_;
  uint64_t minutes_ = 0;  // bits 0-59
  uint32_t hours_ = 0;    // bits 0-23
  uint32_t days_ = 0;     // bits 1-31
  uint16_t months_ = 0;   // bits 1-12
  uint8_t weekdays_ = 0;  // bits 0-6, Sunday 0
};

}  // namespace tallowfen::framework::cron
