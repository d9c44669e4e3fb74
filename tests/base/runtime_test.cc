/*
 * Tests the building blocks for concurrency and time: errors with causes, contexts, channels, task
 * groups, tickers, slot limits and timestamp text. Blocked calls are ended by cancellation, a
 * deadline or a fake clock, and the checks that depend on real time have generous limits, so a
 * slow machine does not fail them. Results written by other threads are read through atomics, or
 * after a join that orders the write before the read.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/slots.h"
#include "base/task.h"
#include "testing/wait.h"

namespace tallowfen::base {
namespace {

using namespace std::chrono_literals;

// Hands out one static object, because Is compares identity and a fresh Error on each call would
// not match.
const Error& ErrSentinel() {
  static const Error e("sentinel");
  return e;
}
struct Code {
  std::string code;
};

TEST(ErrorTest, WrapKeepsChainAndText) {
  Error inner = Wrap("reading row", ErrSentinel());
  Error outer = Wrap("failed to create task", inner);
  EXPECT_EQ(outer.Text(), "failed to create task: reading row: sentinel");
  EXPECT_TRUE(Is(outer, ErrSentinel()));
  EXPECT_FALSE(Is(outer, Error("sentinel")));  // same text, different error
  Error coded = Error::WithPayload("bad input", Code{"invalid_request"}, ErrSentinel());
  Error wrapped = Wrap("outer", coded);
  // As searches the chain by payload type: it goes through the wrapping to the Code, and gives
  // null for int, which no link carries.
  ASSERT_NE(As<Code>(wrapped), nullptr);
  EXPECT_EQ(As<Code>(wrapped)->code, "invalid_request");
  EXPECT_TRUE(Is(wrapped, ErrSentinel()));
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

TEST(ContextTest, CancelReachesDescendantsAndValuesChain) {
  static const ContextKey<std::string> kKey("request_id");
  static const ContextKey<std::string> kOther("request_id");
  auto [parent, cancel] = WithCancel(Context::Background());
  Context valued = parent.WithValue(kKey, std::string("abc"));
  auto [child, child_cancel] = WithCancel(valued);
  ASSERT_NE(child.Value(kKey), nullptr);
  EXPECT_EQ(*child.Value(kKey), "abc");
  EXPECT_EQ(child.Value(kOther), nullptr);  // keys compare by identity
  std::atomic<bool> fired{false};
  auto reg = child.OnCancel([&] { fired = true; });
  EXPECT_FALSE(child.Done());
  cancel();
  // Read with no wait, so the callback must have run before cancel() returned.
  EXPECT_TRUE(fired);
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled()));
  EXPECT_FALSE(Context::Background().Done());
}

// A long-lived parent of many short-lived children (a server and its requests) still cancels
// every child alive, wherever it came among those already gone.
TEST(ContextTest, CancelReachesTheLiveChildrenAmongManyGoneOnes) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::vector<Context> live;
  for (int i = 0; i < 1000; ++i) {
    auto [child, child_cancel] = WithCancel(parent);
    // Keeps the multiples of 97 from 0 to 970 and the last child, 12 in all. Even ones are also
    // cancelled by themselves, which leaves 97, 291, 485, 679, 873 and 999 to be reached by the
    // parent's cancel.
    if (i % 97 == 0 || i == 999) live.push_back(child);
    if (i % 2 == 0) child_cancel();
  }
  cancel();
  for (const Context& c : live) EXPECT_TRUE(c.Done());
}

TEST(ContextTest, DeadlineEndsWaitsAndFiresCallbacks) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnCancel([&] { fired = true; });
  auto start = std::chrono::steady_clock::now();
  // The 30 ms deadline has to cut this sleep short; false says the context ended first. The 60 s
  // limit below is still only half the sleep.
  EXPECT_FALSE(ctx.SleepFor(120s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(tallowfen::testing::WaitFor([&] { return fired.load(); }, 30s, 1ms));
  // A child cannot outlive its parent's deadline.
  auto [child, c2] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
}

TEST(ChannelTest, SingleSlotCloseAndCancel) {
  Channel<int> ch;
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  std::thread sender([&] { EXPECT_TRUE(ch.Send(Context::Background(), 3)); });
  EXPECT_EQ(*ch.Receive(Context::Background()), 1);
  EXPECT_EQ(*ch.Receive(Context::Background()), 3);
  sender.join();
  // The channel is empty here, so the receive can end only by the deadline, and its error is the
  // context's own.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto r = ch.Receive(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded()));
  ch.TrySend(4);
  ch.Close();
  EXPECT_EQ(*ch.Receive(Context::Background()), 4);  // a held value survives closing
  EXPECT_TRUE(Is(ch.Receive(Context::Background()).error(), ErrChannelClosed()));
  EXPECT_TRUE(Is(ch.Send(Context::Background(), 5).error(), ErrChannelClosed()));
}

TEST(TaskGroupTest, CloseCancelsAndJoinsAndSurvivesThrow) {
  std::atomic<int> finished{0};
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      group.Go("sleeper", [&](const Context& ctx) {
        // The sleepers finish early only because Close cancels their context. Reading 4 right
        // after Close shows that it also waits for them.
        ctx.SleepFor(1h);
        ++finished;
      });
    }
    // The exception must stop inside the group: one that left a std::thread function would call
    // std::terminate and end the whole binary.
    group.Go("thrower", [](const Context&) { throw std::runtime_error("boom"); });
    group.Close();
    EXPECT_EQ(finished, 4);
    EXPECT_FALSE(group.Go("late", [](const Context&) {}));
  }
}

TEST(TaskGroupTest, ThreadCarriesTheTaskName) {
  // A name the kernel cannot keep whole is cut to its first 15 characters, not refused.
  for (std::string name : {std::string("http-worker"), std::string("realtime-heartbeats")}) {
    TaskGroup group;
    // Needs no lock: the task writes it, and the test reads it only after Close has joined the
    // thread.
    std::string seen;
    group.Go(name, [&](const Context&) {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen = buf;
    });
    group.Close();
    EXPECT_EQ(seen, name.substr(0, 15));
  }
}

TEST(TickerTest, FakeClockDrivesTicks) {
  FakeClock clock;
  Ticker ticker(clock, 30s);
  std::atomic<int> ticks{0};
  TaskGroup group;
  group.Go("ticker", [&](const Context& ctx) {
    while (ticker.Next(ctx)) ++ticks;
  });
  for (int i = 1; i <= 3; ++i) {
    // Waits until the ticker is asleep before moving time, so that each step of 30 s wakes it for
    // exactly one tick.
    ASSERT_TRUE(clock.AwaitSleepers(1));
    clock.Advance(30s);
    tallowfen::testing::WaitFor([&] { return ticks >= i; }, 30s, 1ms);
    EXPECT_EQ(ticks, i);
  }
  group.Close();
}

TEST(SlotLimiterTest, PerKeyAndTotalCapsAndPlacesComeBack) {
  // At most 2 places per key and 3 in all. Two for a and one for b fill the total, so c is refused
  // although it holds none of its own.
  SlotLimiter limiter({2, 3});
  SlotLimiter::Refusal why = SlotLimiter::Refusal::kNone;
  SlotLimiter::Slot a1 = limiter.TryAcquire("a", &why);
  SlotLimiter::Slot a2 = limiter.TryAcquire("a", &why);
  ASSERT_TRUE(a1.held() && a2.held());
  EXPECT_FALSE(limiter.TryAcquire("a", &why).held());
  EXPECT_EQ(why, SlotLimiter::Refusal::kPerKey);
  SlotLimiter::Slot b1 = limiter.TryAcquire("b", &why);
  ASSERT_TRUE(b1.held());
  EXPECT_FALSE(limiter.TryAcquire("c", &why).held());
  EXPECT_EQ(why, SlotLimiter::Refusal::kTotal);
  EXPECT_EQ(limiter.InUse(), 3u);
  EXPECT_EQ(limiter.InUse("a"), 2u);

  // A moved slot is given back once, by its new holder.
  SlotLimiter::Slot moved = std::move(a1);
  EXPECT_FALSE(a1.held());
  // Releasing an emptied slot does nothing, so the count stays at 3; likewise the second release
  // of moved must not take a's count from 1 to 0.
  a1.Release();
  EXPECT_EQ(limiter.InUse(), 3u);
  moved.Release();
  moved.Release();
  EXPECT_EQ(limiter.InUse("a"), 1u);
  SlotLimiter::Slot c1 = limiter.TryAcquire("c", &why);
  EXPECT_TRUE(c1.held());
  EXPECT_EQ(why, SlotLimiter::Refusal::kNone);
  { SlotLimiter::Slot scoped = std::move(b1); }
  EXPECT_EQ(limiter.InUse("b"), 0u);
  EXPECT_EQ(limiter.InUse(), 2u);

  // Concurrent takers never hold more than the caps.
  SlotLimiter shared({4, 6});
  std::atomic<int> peak{0}, now{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        SlotLimiter::Slot s = shared.TryAcquire(t % 2 ? "x" : "y");
        if (!s.held()) continue;
        // Counted after the place is taken and uncounted before it is given back, so now is at
        // most the number of places held, and a peak over 6 would prove the total was exceeded.
        int n = ++now;
        int p = peak.load();
        // On failure compare_exchange_weak loads the current peak into p, so the loop ends once
        // the peak is at least n.
        while (n > p && !peak.compare_exchange_weak(p, n)) {
        }
        EXPECT_LE(shared.InUse(t % 2 ? "x" : "y"), 4u);
        --now;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(peak.load(), 6);
  EXPECT_EQ(shared.InUse(), 0u);
}

TEST(SlotLimiterTest, AGroupsShareIsCheckedWithTheKeysAndTheTotal) {
  using R = SlotLimiter::Refusal;
  // Two places per user, three per account, five in all.
  SlotLimiter limiter({.per_key = 2, .total = 5, .per_group = 3});
  // Played in order against one limiter. a1 is refused at its own 2; a2's first place makes A's 3,
  // so a2 and a3 are then refused for the group; two for b1 make 5, so b2 meets the total while B
  // holds only 2 of its 3.
  const struct {
    const char* key;
    const char* group;
    R refusal;
  } steps[] = {
      {"a1", "A", R::kNone},     {"a1", "A", R::kNone},     {"a1", "A", R::kPerKey},
      {"a2", "A", R::kNone},     {"a2", "A", R::kPerGroup},  // A holds its three
      {"a3", "A", R::kPerGroup}, {"b1", "B", R::kNone},     {"b1", "B", R::kNone},
      {"b2", "B", R::kTotal},  // five in all
      {"s", "", R::kTotal},    // no group: only the key and the total count
  };
  std::vector<SlotLimiter::Slot> held;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.key) + "@" + step.group);
    R why = R::kNone;
    SlotLimiter::Slot slot = limiter.TryAcquire(step.key, step.group, &why);
    EXPECT_EQ(why, step.refusal);
    EXPECT_EQ(slot.held(), step.refusal == R::kNone);
    // Keeps the place: a slot destroyed at the end of this round would give it back, and the later
    // steps would start from lower counts.
    if (slot.held()) held.push_back(std::move(slot));
  }
  EXPECT_EQ(limiter.InUseByGroup("A"), 3u);
  EXPECT_EQ(limiter.InUseByGroup("B"), 2u);
  // A place given back is the group's again, once, whoever of it takes it.
  held[0].Release();
  held[0].Release();
  EXPECT_EQ(limiter.InUseByGroup("A"), 2u);
  R why = R::kNone;
  SlotLimiter::Slot again = limiter.TryAcquire("a3", "A", &why);
  EXPECT_TRUE(again.held()) << static_cast<int>(why);
  // a3 holds one of its two, but A is back at 3. The total is full as well, 3 + 2 = 5, so this
  // also fixes which reason is given when both apply: the group.
  EXPECT_FALSE(limiter.TryAcquire("a3", "A", &why).held());
  EXPECT_EQ(why, R::kPerGroup);
  held.clear();
  again.Release();
  EXPECT_EQ(limiter.InUse(), 0u);
  EXPECT_EQ(limiter.InUseByGroup("A"), 0u);
  SlotLimiter::Slot ungrouped = limiter.TryAcquire("s", "", &why);
  EXPECT_TRUE(ungrouped.held());

  // Users of one account racing for its last places never hold more than its share.
  SlotLimiter shared({.per_key = 3, .total = 0, .per_group = 4});
  std::atomic<int> peak{0}, now{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string user = "u" + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        SlotLimiter::Slot s = shared.TryAcquire(user, "A", nullptr);
        if (!s.held()) continue;
        int n = ++now;
        int p = peak.load();
        while (n > p && !peak.compare_exchange_weak(p, n)) {
        }
        --now;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(peak.load(), 4);
  EXPECT_EQ(shared.InUseByGroup("A"), 0u);
}

TEST(ClockTest, TimestampFormat) {
  Time t = std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + 3h + 4min + 5s + 67ms;
  EXPECT_EQ(FormatTimestamp(t), "2026-01-02 03:04:05.067Z");
  using std::chrono::sys_days;
  using std::chrono::year;
  // Times before 1970 round down, not toward zero: one nanosecond before the epoch prints .999 of
  // the previous second. The dates lie around leap days: 2000 and 2024 have a 29 February, while
  // 1700, 1900 and 2100 have none.
  const struct {
    Time at;
    const char* text;
  } cases[] = {
      {Time{}, "1970-01-01 00:00:00.000Z"},
      {Time{} - 1ms, "1969-12-31 23:59:59.999Z"},
      {Time{} - 1ns, "1969-12-31 23:59:59.999Z"},
      {sys_days(year(2024) / 2 / 29) + 23h + 59min + 59s + 999ms, "2024-02-29 23:59:59.999Z"},
      {sys_days(year(2100) / 3 / 1), "2100-03-01 00:00:00.000Z"},
      {sys_days(year(2000) / 12 / 31) + 12h, "2000-12-31 12:00:00.000Z"},
      {sys_days(year(1900) / 2 / 28) + 1s, "1900-02-28 00:00:01.000Z"},
      {sys_days(year(1700) / 3 / 1) + 59s, "1700-03-01 00:00:59.000Z"},
      {sys_days(year(2261) / 12 / 31) + 23h + 59min + 59s + 999ms, "2261-12-31 23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimestamp(c.at), c.text);
  // Every day of four centuries, at a time of day that moves with it, as the C library has it.
  Time day = sys_days(year(1700) / 1 / 1);
  // 146097 is 400 * 365 + 97, the days in 400 Gregorian years, so this runs from 1700-01-01 to
  // 2099-12-31.
  for (int i = 0; i < 146097; ++i, day += 24h) {
    // 7919 shares no factor with 86400, so the steps reach every second of a day. The largest
    // product, 146096 * 7919 = 1156934224, still fits in a 32-bit int.
    Time at = day + std::chrono::seconds((i * 7919) % 86400) + std::chrono::milliseconds(i % 1000);
    // floor matters before 1970: rounding toward zero would give the following second, and the
    // expected text would be one second late.
    std::time_t tt =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char want[96];
    std::snprintf(want, sizeof want, "%04d-%02d-%02d %02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, i % 1000);
    ASSERT_EQ(FormatTimestamp(at), want) << i;
  }
}

// Times within one second, then an earlier second and the first one again, each with its own
// milliseconds (a thread keeps the text of the last second it wrote).
TEST(ClockTest, TimestampsOfOneSecondKeepTheirMilliseconds) {
  const Time second = std::chrono::sys_days(std::chrono::year(2026) / 12 / 31) + 23h + 59min + 59s;
  // The order matters: second + 1000ms moves into the next year, second - 1ms goes back, and the
  // last two return to the first second, so text kept from the wrong second or with old
  // milliseconds would show.
  const struct {
    Time at;
    const char* text;
  } cases[] = {
      {second + 1ms, "2026-12-31 23:59:59.001Z"},   {second + 500ms, "2026-12-31 23:59:59.500Z"},
      {second + 999ms, "2026-12-31 23:59:59.999Z"}, {second + 1000ms, "2027-01-01 00:00:00.000Z"},
      {second - 1ms, "2026-12-31 23:59:58.999Z"},   {second, "2026-12-31 23:59:59.000Z"},
      {second + 42ms, "2026-12-31 23:59:59.042Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimestamp(c.at), c.text);
}

}  // namespace
}  // namespace tallowfen::base
