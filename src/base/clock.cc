#include "base/clock.h"

#include <ctime>

#include <fmt/format.h>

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

bool FakeClock::Sleep(const Context& ctx, Duration d) const {
  std::unique_lock<std::mutex> lock(mu_);
  Time until = now_ + d;
  ++sleepers_;
  cv_.notify_all();
  bool reached = ctx.Wait(lock, cv_, [&] { return now_ >= until; });
  --sleepers_;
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
  if (next_ <= now) {
    // A tick is due: deliver it now and drop any further missed ones.
    next_ += interval_ * ((now - next_) / interval_ + 1);
    return !ctx.Done();
  }
  bool ok = clock_.Sleep(ctx, next_ - now);
  next_ += interval_;
  return ok;
}

void Ticker::Reset(Duration interval) {
  interval_ = interval;
  next_ = clock_.Now() + interval;
}

std::string FormatTimestamp(Time t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  if (secs > t) secs -= std::chrono::seconds(1);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

}  // namespace tallowfen::base
