/*
 * Supplies real and hand-driven time, a ticker built on either, and the UTC text of timestamps.
 * FakeClock sleepers and AwaitSleepers share one mutex and condition variable: going to sleep
 * wakes the watchers, and moving the time wakes the sleepers. Ticker keeps only its next due time
 * and does its waiting through the clock, so it works unchanged with fake time.
 */
#include "base/clock.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace tallowfen::base {
namespace {

class RealClock : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
  bool Sleep(const Context& ctx, Duration d) const override { return ctx.SleepFor(d); }
};

}  // namespace

const Clock& Clock::Real() {
  static const RealClock clock;
  return clock;
}

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() const {
  std::lock_guard<std::mutex> g(mu_);
  return now_;
}

// The wake-up time is fixed once, in fake time, so several small advances add up. Raising
// sleepers_ under the lock before waiting lets AwaitSleepers see this sleeper; ctx.Wait releases
// the lock while waiting, so Advance can get in.
bool FakeClock::Sleep(const Context& ctx, Duration d) const {
  std::unique_lock<std::mutex> lock(mu_);
  Time until = now_ + d;
  ++sleepers_;
  cv_.notify_all();
  bool reached = ctx.Wait(lock, cv_, [&] { return now_ >= until; });
  --sleepers_;
  // A context that has ended gives false even when the time was reached as well.
  return reached && !ctx.Done();
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard<std::mutex> g(mu_);
    now_ += std::chrono::duration_cast<Time::duration>(d);
  }
  cv_.notify_all();
}

void FakeClock::Set(Time t) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Time may also be set backwards; sleepers then wait until it reaches their original target
    // again.
    now_ = t;
  }
  cv_.notify_all();
}

bool FakeClock::AwaitSleepers(int n, Duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

Ticker::Ticker(const Clock& clock, Duration interval)
    : clock_(clock), interval_(interval), next_(clock.Now() + interval) {}

bool Ticker::Next(const Context& ctx) {
  Time now = clock_.Now();
  // With an interval of 10 s, next_ at 100 s and now at 125 s, 25 / 10 + 1 = 3 intervals are
  // added, so next_ becomes 130 s and stays on the original grid. The interval must not be zero,
  // as it is the divisor.
  if (next_ <= now) {
    // A tick is due: deliver it now and drop any further missed ones.
    next_ += interval_ * ((now - next_) / interval_ + 1);
    return !ctx.Done();
  }
  bool ok = clock_.Sleep(ctx, next_ - now);
  // Counting from the planned tick rather than from the wake-up time keeps delays from
  // accumulating.
  next_ += interval_;
  return ok;
}

void Ticker::Reset(Duration interval) {
  interval_ = interval;
  next_ = clock_.Now() + interval;
}

namespace {

// The proleptic Gregorian date of a count of days since 1970-01-01 (H. Hinnant's algorithm).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Shifts day 0 to 0000-03-01, so that a leap day falls at the end of a counted year. Day 0 of
  // the epoch gives era 4, yoe 369 and doy 306, hence mp 10 and 1970-01-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the previous March, so they need
  // one year more.
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// Pads with zeros and keeps just the lowest digits: 7 at width 3 becomes "007".
void PutDigits(char* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

std::array<char, 24> FormatTimestampChars(Time t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // The cast truncates toward zero, so times before 1970 must be stepped down: -0.5 s becomes
  // second -1 with 500 ms, keeping ms within 0 to 999.
  if (secs > t) secs -= std::chrono::seconds(1);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  const int64_t since_epoch = secs.time_since_epoch().count();
  // Each thread keeps the text of the last second it wrote: timestamps come many a second.
  thread_local int64_t last_second = INT64_MIN;
  thread_local std::array<char, 24> last_text;
  if (since_epoch == last_second) {
    std::array<char, 24> out = last_text;
    PutDigits(&out[20], static_cast<unsigned>(ms), 3);
    return out;
  }
  int64_t days = since_epoch / 86400;
  int64_t in_day = since_epoch % 86400;
  // Second -1 gives day 0 and -1 at first, corrected here to day -1 and 86399, which is 1969-12-31
  // 23:59:59.
  if (in_day < 0) {
    in_day += 86400;
    --days;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  // "YYYY-MM-DD HH:MM:SS.mmmZ", written digit by digit: this runs for every stored record and
  // log entry. (A system clock time lies within the years 1677 to 2262.)
  std::array<char, 24> out;
  std::memcpy(out.data(), "0000-00-00 00:00:00.000Z", out.size());
  PutDigits(&out[0], static_cast<unsigned>(year), 4);
  PutDigits(&out[5], month, 2);
  PutDigits(&out[8], day, 2);
  PutDigits(&out[11], static_cast<unsigned>(in_day / 3600), 2);
  PutDigits(&out[14], static_cast<unsigned>(in_day / 60 % 60), 2);
  PutDigits(&out[17], static_cast<unsigned>(in_day % 60), 2);
  // Saved before the milliseconds are written; a later hit overwrites all three digits anyway.
  last_second = since_epoch;
  last_text = out;
  PutDigits(&out[20], static_cast<unsigned>(ms), 3);
  return out;
}

std::string FormatTimestamp(Time t) {
  const std::array<char, 24> text = FormatTimestampChars(t);
  return std::string(text.data(), text.size());
}

}  // namespace tallowfen::base
