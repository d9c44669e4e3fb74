#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "testing/wait.h"

namespace tallowfen::base {
namespace {

// A wait that starts on a context that has already ended returns at once (it used to deadlock:
// the cancel callback, run at registration, took the lock the waiter held).
TEST(ContextWaitTest, EndedContextReturnsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Channel<int> ch;
  Result<int> r = ch.Receive(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
  FakeClock clock;
  EXPECT_FALSE(clock.Sleep(ctx, std::chrono::hours(1)));
}

// A cancellation callback that waits for a lock runs while the context holds no lock of its own:
// the holder of that lock can meanwhile take back another registration (it used to wait for the
// callback, which waited for it).
TEST(ContextCancelTest, CallbacksRunWithoutTheContextsLocks) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex held;
  std::atomic<bool> first_entered{false};
  std::atomic<bool> second_ran{false};
  CancelRegistration first = ctx.OnCancel([&] {
    first_entered = true;
    std::lock_guard<std::mutex> g(held);
  });
  CancelRegistration second = ctx.OnCancel([&] { second_ran = true; });

  std::unique_lock<std::mutex> lock(held);
  std::thread canceller([cancel = cancel] { cancel(); });
  ASSERT_TRUE(tallowfen::testing::WaitFor([&] { return first_entered.load(); }));
  std::atomic<bool> reset_done{false};
  std::thread resetter([&] {
    second.Reset();
    EXPECT_TRUE(ctx.Done());
    reset_done = true;
  });
  bool done_while_held =
      tallowfen::testing::WaitFor([&] { return reset_done.load(); }, std::chrono::seconds(30));
  lock.unlock();
  resetter.join();
  canceller.join();
  EXPECT_TRUE(done_while_held) << "taking a registration back waited for an unrelated callback";
  EXPECT_FALSE(second_ran) << "a registration taken back still ran";
}

// Taking back a registration whose callback is running waits until the callback has returned.
TEST(ContextCancelTest, ResetWaitsForItsRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> entered{false}, release{false}, finished{false};
  CancelRegistration reg = ctx.OnCancel([&] {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  ASSERT_TRUE(tallowfen::testing::WaitFor([&] { return entered.load(); }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
  });
  reg.Reset();
  EXPECT_TRUE(finished);
  releaser.join();
  canceller.join();
}

}  // namespace
}  // namespace tallowfen::base
