// Injectable time: the real clock, and a fake one that tests advance by hand.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace tallowfen::base {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Sleeps for `d` of this clock's time; false when `ctx` ended first.
  virtual bool Sleep(const Context& ctx, Duration d) const = 0;

  // The process's real clock.
  static const Clock& Real();
};

class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1'700'000'000)));
  Time Now() const override;
  bool Sleep(const Context& ctx, Duration d) const override;

  void Advance(Duration d);
  void Set(Time t);
  // Blocks until at least `n` sleepers wait (or `timeout` of real time passes); for tests that
  // must advance only after the code under test went to sleep.
  bool AwaitSleepers(int n, Duration timeout = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Time now_;
  mutable int sleepers_ = 0;
};

// Ticks every `interval` of `clock`'s time, starting one interval after construction.
class Ticker {
 public:
  Ticker(const Clock& clock, Duration interval);
  // Waits for the next tick; false when `ctx` ended first.
  bool Next(const Context& ctx);
  void Reset(Duration interval);

 private:
  const Clock& clock_;
  Duration interval_;
  Time next_;
};

// "YYYY-MM-DD HH:MM:SS.mmmZ" in UTC, the stored form of timestamps.
std::string FormatTimestamp(Time t);
// The same text in a buffer of its own size, for a caller that copies it where it goes.
std::array<char, 24> FormatTimestampChars(Time t);

}  // namespace tallowfen::base
