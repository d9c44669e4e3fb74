#include "framework/cron/cron.h"
#include "testing/wait.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tallowfen::framework::cron {
namespace {

using namespace std::chrono_literals;

// 2024-01-01 10:00:30 UTC.
const base::Time kStart = base::Time(std::chrono::seconds(1704103230));

class Counter {
 public:
  void Inc() {
    std::lock_guard<std::mutex> g(mu_);
    ++n_;
    cv_.notify_all();
  }
  int Get() const {
    std::lock_guard<std::mutex> g(mu_);
    return n_;
  }
  bool WaitFor(int target) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return n_ >= target; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A gate that jobs wait at until it opens or their context ends.
class Gate {
 public:
  void Wait(const base::Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    ctx.Wait(lock, cv_, [&] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

bool Eventually(const std::function<bool()>& pred) {
  return tallowfen::testing::WaitFor(pred, 5s, std::chrono::microseconds(100));
}

// Drives a started scheduler minute by minute; a job that runs every minute shows when each
// check has happened.
class CronTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cron_.Add("heartbeat", "* * * * *", [this](const base::Context&) { beats_.Inc(); })
                    .has_value());
  }
  void StartAndAwait() {
    cron_.Start();
    ASSERT_TRUE(clock_.AwaitSleepers(1));
  }
  // Advances to the next whole minute and waits until its check is done, the runs of the
  // heartbeat and of `settle` have ended (so that the next minute does not skip them) and the
  // ticker sleeps again.
  void Tick(std::initializer_list<const char*> settle = {}) {
    base::Time now = clock_.Now();
    clock_.Advance(std::chrono::floor<std::chrono::minutes>(now) + 1min - now);
    ASSERT_TRUE(beats_.WaitFor(++minutes_));
    ASSERT_TRUE(Eventually([&] {
      if (cron_.IsRunning("heartbeat")) return false;
      for (const char* id : settle) {
        if (cron_.IsRunning(id)) return false;
      }
      return true;
    }));
    ASSERT_TRUE(clock_.AwaitSleepers(1));
  }

  base::FakeClock clock_{kStart};
  Cron cron_{clock_};
  Counter beats_;
  int minutes_ = 0;
};

TEST_F(CronTest, RunsDueJobsAtWholeMinutes) {
  Counter even;
  Counter replaced;
  Counter removed;
  ASSERT_TRUE(cron_.Add("even", "*/2 * * * *", [&](const base::Context&) { even.Inc(); }));
  ASSERT_TRUE(cron_.Add("job", "* * * * *", [&](const base::Context&) { replaced.Inc(); }));
  ASSERT_TRUE(cron_.Add("job", "0 0 1 1 *", [&](const base::Context&) { replaced.Inc(); }));
  ASSERT_TRUE(cron_.Add("gone", "* * * * *", [&](const base::Context&) { removed.Inc(); }));
  cron_.Remove("gone");
  cron_.Remove("never-added");
  EXPECT_EQ(cron_.Total(), 3u);
  EXPECT_EQ(cron_.JobIds(), (std::vector<std::string>{"even", "heartbeat", "job"}));

  EXPECT_FALSE(cron_.HasStarted());
  StartAndAwait();
  EXPECT_TRUE(cron_.HasStarted());
  // Nothing runs before the next whole minute.
  clock_.Advance(29s);
  EXPECT_EQ(beats_.Get(), 0);
  for (int i = 0; i < 4; ++i) Tick({"even"});  // 10:01 .. 10:04
  cron_.Close();

  EXPECT_EQ(beats_.Get(), 4);
  EXPECT_EQ(even.Get(), 2);      // 10:02 and 10:04
  EXPECT_EQ(replaced.Get(), 0);  // only the replacing yearly job remains
  EXPECT_EQ(removed.Get(), 0);
}

TEST_F(CronTest, RejectsBadExpressionsAndKeepsTheOldJob) {
  Counter runs;
  ASSERT_TRUE(cron_.Add("job", "* * * * *", [&](const base::Context&) { runs.Inc(); }));
  auto st = cron_.Add("job", "0 12 * *", [](const base::Context&) {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "failed to add new cron job: invalid cron expression: expected 5 fields, got 4");
  EXPECT_EQ(cron_.Total(), 2u);
  StartAndAwait();
  Tick();
  EXPECT_TRUE(runs.WaitFor(1));
}

TEST_F(CronTest, SkipsAMinuteWhileThePreviousRunIsInProgress) {
  Counter runs;
  Gate gate;
  ASSERT_TRUE(cron_.Add("slow", "* * * * *", [&](const base::Context& ctx) {
    runs.Inc();
    if (runs.Get() == 1) gate.Wait(ctx);
  }));
  StartAndAwait();
  Tick();  // 10:01: first run starts and blocks
  ASSERT_TRUE(runs.WaitFor(1));
  EXPECT_TRUE(cron_.IsRunning("slow"));
  Tick();  // 10:02: skipped
  EXPECT_EQ(runs.Get(), 1);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return !cron_.IsRunning("slow"); }));
  Tick();  // 10:03: runs again
  ASSERT_TRUE(runs.WaitFor(2));
  cron_.Close();
  EXPECT_EQ(runs.Get(), 2);
}

TEST_F(CronTest, StopLeavesRunsAloneAndCloseCancelsAndJoinsThem) {
  Counter started;
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> finished{false};
  Gate never;
  ASSERT_TRUE(cron_.Add("long", "* * * * *", [&](const base::Context& ctx) {
    started.Inc();
    never.Wait(ctx);
    saw_cancel = ctx.Done();
    finished = true;
  }));
  StartAndAwait();
  Tick();
  ASSERT_TRUE(started.WaitFor(1));

  cron_.Stop();  // returns while the run is blocked
  EXPECT_FALSE(cron_.HasStarted());
  EXPECT_TRUE(cron_.IsRunning("long"));
  EXPECT_FALSE(finished);
  // Stopped: minutes pass without checks.
  clock_.Advance(3min);

  // Started again, checks resume at the next whole minute.
  clock_.Advance(30s);
  StartAndAwait();
  Tick();
  EXPECT_EQ(beats_.Get(), 2);

  cron_.Close();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(saw_cancel);
  EXPECT_EQ(started.Get(), 1);
  cron_.Start();  // refused after Close
  EXPECT_FALSE(cron_.HasStarted());
}

TEST_F(CronTest, FollowsTheWallClockOfItsZone) {
  Counter runs;
  EXPECT_EQ(cron_.SetTimezone("Mars/Base").error().Text(), "unknown time zone Mars/Base");
  ASSERT_TRUE(cron_.SetTimezone("Asia/Tokyo"));  // UTC+9, no daylight saving
  // 10:00:30 UTC is 19:00:30 in Tokyo; the 19:02 job is due at 10:02 UTC.
  ASSERT_TRUE(cron_.Add("tokyo", "2 19 * * *", [&](const base::Context&) { runs.Inc(); }));
  StartAndAwait();
  Tick();
  EXPECT_EQ(runs.Get(), 0);
  Tick();
  EXPECT_TRUE(runs.WaitFor(1));
}

// An owner may drop a scheduler from inside one of its jobs (when the last job of a zone goes).
TEST(CronOwnershipTest, AJobMayDestroyItsOwnScheduler) {
  base::FakeClock clock(kStart);
  // Shared with the job, whose detached run may outlive this test's frame by a moment.
  struct State {
    std::mutex mu;
    std::unique_ptr<Cron> cron;
    Counter dropped;
  };
  auto state = std::make_shared<State>();
  state->cron = std::make_unique<Cron>(clock);
  ASSERT_TRUE(state->cron->Add("last", "* * * * *", [state](const base::Context&) {
    std::unique_ptr<Cron> self;
    {
      std::lock_guard<std::mutex> g(state->mu);
      self = std::move(state->cron);
    }
    self.reset();
    state->dropped.Inc();
  }));
  state->cron->Start();
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(30s);
  ASSERT_TRUE(state->dropped.WaitFor(1));
  std::lock_guard<std::mutex> g(state->mu);
  EXPECT_EQ(state->cron, nullptr);
}

}  // namespace
}  // namespace tallowfen::framework::cron
