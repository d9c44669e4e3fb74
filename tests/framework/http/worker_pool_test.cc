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

// Past the eager workers a job waits for a busy worker, unless the busy ones are blocked: then
// workers are added so that waiting jobs never wait for a blocked handler.
TEST(WorkerPoolTest, QueuesPastTheEagerWorkersUntilTheyBlock) {
  struct Case {
    std::chrono::microseconds stall_time;
    size_t running;  // jobs that end up running at once out of 5
  };
  for (const Case& c : {Case{std::chrono::hours(1), 2}, Case{std::chrono::milliseconds(5), 5}}) {
    SCOPED_TRACE(c.stall_time.count());
    WorkerPoolOptions options;
    options.max_workers = 8;
    options.eager_workers = 2;
    options.stall_time = c.stall_time;
    WorkerPool pool(options);
    testing::Gate gate;
    std::atomic<int> done{0};
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        gate.Wait(base::Context::Background());
        ++done;
      }));
    }
    ASSERT_TRUE(testing::WaitFor([&] { return gate.waiting() == int(c.running); }));
    EXPECT_EQ(pool.Workers(), c.running);
    EXPECT_EQ(pool.Queued(), 5 - c.running);
    gate.Open();
    ASSERT_TRUE(testing::WaitFor([&] { return done == 5; }));
    // A job submitted now goes to one of the idle workers.
    ASSERT_TRUE(testing::WaitFor([&] { return pool.Idle() == c.running; }));
    ASSERT_TRUE(pool.Submit([&] { ++done; }));
    ASSERT_TRUE(testing::WaitFor([&] { return done == 6; }));
    EXPECT_EQ(pool.Workers(), c.running);
  }
}

// A worker that ran out of jobs polls for the next one for a while: a job submitted then goes to
// it, and a second job submitted meanwhile does not wait behind the first.
TEST(WorkerPoolTest, ASpinningWorkerTakesOneJobAndOthersStillRun) {
  WorkerPoolOptions options;
  options.max_workers = 4;
  options.eager_workers = 2;
  options.stall_time = std::chrono::hours(1);
  options.spin_time = std::chrono::seconds(5);
  WorkerPool pool(options);
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.Submit([&] { ++done; }));
  ASSERT_TRUE(testing::WaitFor([&] { return done == 1 && pool.Idle() == 1; }));
  EXPECT_EQ(pool.Workers(), 1u);
  testing::Gate gate;
  ASSERT_TRUE(pool.Submit([&] {
    gate.Wait(base::Context::Background());
    ++done;
  }));
  ASSERT_TRUE(pool.Submit([&] { ++done; }));
  EXPECT_TRUE(testing::WaitFor([&] { return done == 2 && gate.waiting() == 1; }));
  gate.Open();
  ASSERT_TRUE(testing::WaitFor([&] { return done == 3; }));
  pool.Close();  // spinning workers leave too
  EXPECT_EQ(pool.Workers(), 0u);
}

}  // namespace
}  // namespace tallowfen::framework::http
