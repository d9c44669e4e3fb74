// Reprocess operations, their tracker's periodic task, and the runner of reprocess tasks.
#include "workspace/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/log_capture.h"
#include "testing/wait.h"
#include "workspace/errors.h"
#include "workspace/runner.h"

namespace tallowfen::workspace {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class TrackerTest : public ::testing::Test {
 protected:
  // Builds the tracker on first use and hands out the same one afterwards. It gets the fixture's
  // fake clock, so time in these tests passes only through clock_.Advance.
  ReprocessTrackerImpl& Tracker() {
    if (!tracker_) {
      ReprocessTrackerOptions o;
      o.clock = &clock_;
      tracker_ = NewReprocessTracker(o);
    }
    return *tracker_;
  }
  base::Context ctx_ = base::Context::Background();
  // Declared before tracker_ and so destroyed after it: the tracker is given a plain pointer to
  // this clock.
  base::FakeClock clock_;
  std::shared_ptr<ReprocessTrackerImpl> tracker_;
};

// Walks one workspace through running, failed, replaced and completed, and checks that a second
// workspace is not held back by the first.
TEST_F(TrackerTest, OneRunningOperationPerWorkspace) {
  ReprocessTrackerImpl& t = Tracker();
  EXPECT_EQ(t.GetOperation("w1"), nullptr);
  auto first = t.StartOperation("w1");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->Status(), kReprocessInProgress);
  // The refusal must leave the first operation in place, which the pointer comparison below
  // checks.
  auto second = t.StartOperation("w1");
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrReprocessInProgress()));
  EXPECT_EQ(t.GetOperation("w1"), *first);
  EXPECT_TRUE(t.StartOperation("w2"));

  // A failed operation gets its completion time and may be replaced.
  clock_.Advance(seconds(5));
  ASSERT_TRUE(t.UpdateOperation("w1", kReprocessFailed, base::Error("boom")));
  auto failed = (*first)->Snapshot();
  EXPECT_EQ(failed.status, kReprocessFailed);
  ASSERT_TRUE(failed.completed_at);
  // An exact comparison works because the fake clock has not moved since the update.
  EXPECT_EQ(*failed.completed_at, clock_.Now());
  EXPECT_EQ(failed.error->Text(), "boom");
  auto third = t.StartOperation("w1");
  ASSERT_TRUE(third);
  // The replacement has to be a new object: the first handle still stands for the failed run.
  EXPECT_NE(*third, *first);
  EXPECT_EQ((*third)->Status(), kReprocessInProgress);

  // The two counts differ, so swapping them on the way to the snapshot would show.
  ASSERT_TRUE(t.CompleteOperation("w1", 4, 3));
  auto done = (*third)->Snapshot();
  EXPECT_EQ(done.status, kReprocessCompleted);
  EXPECT_EQ(done.documents_count, 4);
  EXPECT_EQ(done.queued_count, 3);

  // Both ways of ending an operation must refuse a workspace that never had one, and with the same
  // error.
  for (const base::Status& st : {t.UpdateOperation("none", kReprocessFailed, std::nullopt),
                                 t.CompleteOperation("none", 1, 1)}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrInvalidReprocessRequest()));
  }
}

// Covers both finished states next to a running operation, whose age alone must not get it
// removed.
TEST_F(TrackerTest, FinishedOperationsAreKeptForAnHour) {
  ReprocessTrackerImpl& t = Tracker();
  ASSERT_TRUE(t.StartOperation("done"));
  ASSERT_TRUE(t.StartOperation("failed"));
  ASSERT_TRUE(t.StartOperation("running"));
  ASSERT_TRUE(t.CompleteOperation("done", 1, 1));
  ASSERT_TRUE(t.UpdateOperation("failed", kReprocessFailed, base::Error("x")));
  clock_.Advance(minutes(59));
  t.RunCycle(ctx_);
  EXPECT_NE(t.GetOperation("done"), nullptr);
  EXPECT_NE(t.GetOperation("failed"), nullptr);
  // 59 minutes plus 1 minute and 1 second puts the finished operations one second past the hour.
  clock_.Advance(minutes(1) + seconds(1));
  t.RunCycle(ctx_);
  EXPECT_EQ(t.GetOperation("done"), nullptr);
  EXPECT_EQ(t.GetOperation("failed"), nullptr);
  EXPECT_NE(t.GetOperation("running"), nullptr);
}

TEST_F(TrackerTest, ProgressChecksReachEveryRunningOperation) {
  ReprocessTrackerImpl& t = Tracker();
  ASSERT_TRUE(t.StartOperation("bad"));
  ASSERT_TRUE(t.StartOperation("good"));
  ASSERT_TRUE(t.StartOperation("finished"));
  // Finished before the callback is set, so its name must be absent from the checked list below.
  ASSERT_TRUE(t.CompleteOperation("finished", 0, 0));
  // Without a check nothing completes.
  t.RunCycle(ctx_);
  EXPECT_EQ(t.GetOperation("good")->Status(), kReprocessInProgress);

  std::vector<std::string> checked;
  // The callback completes "good" from inside RunCycle, so the tracker has to allow calls back
  // into itself while it is checking. The explicit base::Status gives both returns the same type,
  // which the lambda's deduced return type requires.
  t.SetProgressCheckerCallback([&](const base::Context&, const ReprocessOperationPtr& op) {
    checked.push_back(op->WorkspaceID());
    if (op->WorkspaceID() == "bad") return base::Status(base::Fail("database is locked"));
    return t.CompleteOperation(op->WorkspaceID(), 0, 0);
  });
  app::testing::LogCapture logs;
  t.RunCycle(ctx_);
  // The order matters too: "bad" fails first, so "good" appearing after it proves that one failed
  // check does not end the cycle.
  EXPECT_EQ(checked, (std::vector<std::string>{"bad", "good"}));
  EXPECT_EQ(t.GetOperation("good")->Status(), kReprocessCompleted);
  EXPECT_EQ(t.GetOperation("bad")->Status(), kReprocessInProgress);
  // Looks for one matching entry among whatever else was logged, with the message and the
  // workspace in the same entry.
  bool warned = false;
  for (const auto& e : logs.Entries())
    warned |= e.value("message", "") == "Failed to check reprocess progress" &&
              e.value("workspace_id", "") == "bad";
  EXPECT_TRUE(warned);
}

// A long reprocess whose documents keep moving on runs to its end however long it takes; one
// whose documents have not moved on for the limit fails and no longer blocks the workspace.
TEST_F(TrackerTest, OnlyAnOperationWithoutProgressForTheLimitFails) {
  ReprocessTrackerImpl& t = Tracker();
  ASSERT_TRUE(t.StartOperation("moving"));
  ASSERT_TRUE(t.StartOperation("stuck"));
  // Captured by reference and raised before each cycle, so "moving" has a new text at every check.
  int step = 0;
  t.SetProgressCheckerCallback([&](const base::Context&, const ReprocessOperationPtr& op) {
    // "moving" reports another document state at every check, "stuck" always the same one.
    op->NoteProgress(op->WorkspaceID() == "moving" ? std::to_string(step) : "3 pending",
                     clock_.Now());
    return base::Status(base::Ok());
  });
  // "stuck" first shows its state at the check of hour 1, and the limit counts from there. After
  // hour 11 it has stood still for 10 hours.
  for (int hour = 1; hour <= 11; ++hour) {
    ++step;
    clock_.Advance(std::chrono::hours(1));
    t.RunCycle(ctx_);
  }
  EXPECT_EQ(t.GetOperation("stuck")->Status(), kReprocessInProgress);
  // 12 hours after the start, and 11 after the last change "stuck" ever showed.
  ++step;
  // The extra second makes the next check fall past the 12-hour limit instead of exactly on it.
  clock_.Advance(std::chrono::hours(1) + seconds(1));
  t.RunCycle(ctx_);
  EXPECT_EQ(t.GetOperation("stuck")->Status(), kReprocessInProgress);
  ++step;
  // Now 13 hours and 1 second after the start, which is 12 hours and 1 second after the last
  // change of "stuck".
  clock_.Advance(std::chrono::hours(1));
  t.RunCycle(ctx_);
  auto s = t.GetOperation("stuck")->Snapshot();
  EXPECT_EQ(s.status, kReprocessFailed);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->Text(), "no document of the reprocess has moved on for 12 hours");
  // The failed operation can be replaced at once, unlike the one still running for "moving" at the
  // end of the test.
  EXPECT_TRUE(t.StartOperation("stuck"));
  for (int hour = 0; hour < 3; ++hour) {
    ++step;
    clock_.Advance(std::chrono::hours(1));
    t.RunCycle(ctx_);
  }
  // 16 hours on, still moving: still running.
  EXPECT_EQ(t.GetOperation("moving")->Status(), kReprocessInProgress);
  EXPECT_FALSE(t.StartOperation("moving"));
}

// Runs the real background task, but on the fake clock, so the 30-second interval costs no real
// time.
TEST_F(TrackerTest, PeriodicTaskWakesEveryIntervalAndStopJoinsIt) {
  ReprocessTrackerImpl& t = Tracker();
  ASSERT_TRUE(t.StartOperation("w"));
  std::atomic<int> checks{0};
  t.SetProgressCheckerCallback([&](const base::Context&, const ReprocessOperationPtr&) {
    ++checks;
    return base::Status(base::Ok());
  });
  ASSERT_TRUE(t.Start(ctx_));
  ASSERT_TRUE(t.Start(ctx_));  // a second start does nothing
  // Waits until the task sleeps on the clock. Time advanced before that would not count towards
  // its sleep, and the check might never come.
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  clock_.Advance(seconds(30));
  EXPECT_TRUE(tallowfen::testing::WaitFor([&] { return checks.load() != 0; }));
  // One operation and one interval make exactly one check. A second task left by the repeated
  // Start could push the count higher.
  EXPECT_EQ(checks.load(), 1);
  // The callback refers to the local counter, which is gone before the fixture's tracker, so the
  // task must be joined before the test returns.
  ASSERT_TRUE(t.Stop(ctx_));
  EXPECT_FALSE(t.IsRunning());
  clock_.Advance(seconds(30));
  // Gives a task that had survived Stop real time to wake and count once more.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(checks.load(), 1);
}

TEST(ReprocessRunnerTest, StopCancelsAndJoinsRunningTasks) {
  ReprocessRunner runner;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> started{false};
  // The ten-hour budget is far longer than the one-hour sleep, so an early end of that sleep can
  // only come from Stop.
  ASSERT_TRUE(runner.Go("long", std::chrono::hours(10), [&](const base::Context& ctx) {
    started = true;
    if (!ctx.SleepFor(std::chrono::hours(1))) cancelled = true;
  }));
  // Without this wait Stop could come before the body has reached its sleep.
  ASSERT_TRUE(tallowfen::testing::WaitFor([&] { return started.load(); }));
  ASSERT_TRUE(runner.Stop(base::Context::Background()));
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(runner.Running(), 0u);
  // A stopped runner refuses work until Start opens it again, which the next lines check.
  EXPECT_FALSE(runner.Go("late", seconds(1), [](const base::Context&) {}));
  ASSERT_TRUE(runner.Start(base::Context::Background()));
  std::atomic<bool> ran{false};
  // The body never looks at its context, so it must have run by the time Stop has joined it, even
  // if Stop cancels it first.
  ASSERT_TRUE(runner.Go("again", seconds(1), [&](const base::Context&) { ran = true; }));
  ASSERT_TRUE(runner.Stop(base::Context::Background()));
  EXPECT_TRUE(ran);
}

// The counterpart of the test above: nobody calls Stop while the task runs, and its own 20 ms
// budget has to end the sleep.
TEST(ReprocessRunnerTest, ATaskEndsWithItsBudget) {
  ReprocessRunner runner;
  std::atomic<bool> deadline{false};
  ASSERT_TRUE(runner.Go("short", std::chrono::milliseconds(20), [&](const base::Context& ctx) {
    ctx.SleepFor(std::chrono::seconds(10));
    // The error tells an expired budget apart from a cancellation, which would cut the sleep short
    // just the same.
    auto err = ctx.Err();
    deadline = err && base::Is(*err, base::ErrDeadlineExceeded());
  }));
  // The flag is read only once no task is counted as running, when the body has had its chance to
  // set it.
  EXPECT_TRUE(tallowfen::testing::WaitFor([&] { return runner.Running() == 0; }));
  EXPECT_TRUE(deadline);
}

}  // namespace
}  // namespace tallowfen::workspace
