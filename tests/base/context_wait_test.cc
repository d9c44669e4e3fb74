#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"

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

}  // namespace
}  // namespace tallowfen::base
