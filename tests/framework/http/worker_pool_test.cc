#include <gtest/gtest.h>

#include "framework/http/worker_pool.h"
#include "test_util.h"

namespace tallowfen::framework::http {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, GrowsToTheCapThenQueuesAndShrinksWhenIdle) {
  WorkerPool pool(4, 50ms);
  testing::Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      gate.Wait(base::Context::Background());
      ++done;
    }));
  }
  ASSERT_TRUE(testing::WaitFor([&] { return gate.waiting() == 4; }));
  EXPECT_EQ(pool.Workers(), 4u);
  EXPECT_EQ(pool.Queued(), 2u);
  gate.Open();
  ASSERT_TRUE(testing::WaitFor([&] { return done == 6; }));
  ASSERT_TRUE(testing::WaitFor([&] { return pool.Workers() == 0; }));  // idle workers leave
  // It grows again on demand; a throwing job does not take the pool down.
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("job failed"); }));
  ASSERT_TRUE(pool.Submit([&] { ++done; }));
  ASSERT_TRUE(testing::WaitFor([&] { return done == 7; }));
  pool.Close();
  EXPECT_FALSE(pool.Submit([] {}));
}

}  // namespace
}  // namespace tallowfen::framework::http
