/*
 * Tests the TCP health checker and the fallback provider against real loopback ports that can be
 * switched between listening and refusing. The pool's monitor checks addresses in the background,
 * so tests poll for its effects through selections, check counts and captured log lines. A
 * one-hour interval keeps the monitor from making a pass during a test, a five-millisecond one
 * makes passes come quickly, and a fake clock tests the default interval without waiting. Counting
 * factories show when clients are created and when they are reused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "fallback/health.h"
#include "fallback/provider.h"
#include "log/log.h"
#include "testing/loopback.h"
#include "testing/wait.h"

namespace tallowfen::fallback {
namespace {

using namespace std::chrono_literals;

// A loopback port refuses connections until it listens (then it accepts and drops them).
using tallowfen::testing::LoopbackPort;

// Polls `pred` until it holds or `limit` passes.
bool Eventually(const std::function<bool()>& pred, base::Duration limit = 30s) {
  return tallowfen::testing::WaitFor(pred, limit, 1ms);
}

// The TCP checker, counting its checks.
class CountingChecker : public HealthChecker {
 public:
  base::Status Check(const base::Context& ctx, std::string_view address) const override {
    base::Status st = tcp_->Check(ctx, address);
    // Counted after the real check returns, healthy or not, so a count that a test sees stands for
    // finished checks.
    ++checks;
    return st;
  }
  // Mutable because Check is const, atomic because the monitor increments it while the test thread
  // reads it.
  mutable std::atomic<int> checks{0};

 private:
  std::shared_ptr<HealthChecker> tcp_ = NewTCPHealthChecker(2s);
};

// The pooled service; its name tells which factory made it.
struct Client {
  std::string name;
};

// Makes client factories that count their calls, failed ones included. The returned lambdas point
// into this object, so it must outlive the pools that hold them; the fixture keeps it as a member
// while the pools are locals of the tests.
struct Factories {
  std::atomic<int> primary_calls{0};
  // Indexed by the order of Fallback calls. Each counter has its own allocation because an atomic
  // cannot be moved and the lambdas keep references that must survive growth of the vector.
  std::vector<std::unique_ptr<std::atomic<int>>> fallback_calls;

  ServiceFactory<Client> Primary(bool fail = false) {
    return [this, fail]() -> base::Result<std::shared_ptr<Client>> {
      ++primary_calls;
      if (fail) return base::Fail("primary client broken");
      return std::make_shared<Client>(Client{"primary"});
    };
  }
  ServiceFactory<Client> Fallback(std::string name, bool fail = false) {
    auto& calls = *fallback_calls.emplace_back(std::make_unique<std::atomic<int>>(0));
    return [&calls, name, fail]() -> base::Result<std::shared_ptr<Client>> {
      ++calls;
      if (fail) return base::Failf("{} client broken", name);
      return std::make_shared<Client>(Client{name});
    };
  }
};

// Makes a real selection, so it can create a client as a side effect. An error becomes text, which
// fails a name comparison with a readable message.
std::string Selected(ServiceProvider<Client>& pool) {
  auto r = pool.GetService();
  return r ? (*r)->name : "error: " + r.error().Text();
}

std::vector<nlohmann::json> LinesWith(const log::CaptureWriter& cap, std::string_view message) {
  std::vector<nlohmann::json> out;
  for (const std::string& line : cap.Lines()) {
    // Parses without exceptions: a malformed line becomes a discarded value and is skipped by the
    // object test.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("message", "") == message) out.push_back(j);
  }
  return out;
}

TEST(TcpHealthCheckerTest, AddressForms) {
  LoopbackPort up;
  LoopbackPort down;
  ASSERT_TRUE(up.ok() && down.ok());
  ASSERT_TRUE(up.Listen(/*accept_and_close=*/true));
  const std::string p = std::to_string(up.port());
  // This port is held but never listens, so connecting to it is refused.
  const std::string q = std::to_string(down.port());
  struct Case {
    std::string address;
    std::string error;  // empty: healthy
  };
  // The first five addresses are healthy: scheme, path and query do not affect the connection, and
  // "https" needs no TLS because the port just accepts and closes. The parse errors quote the
  // address as given, whereas the last case parses and then fails to connect.
  const std::vector<Case> cases = {
      {"127.0.0.1:" + p, ""},
      {"http://127.0.0.1:" + p, ""},
      {"https://localhost:" + p + "/", ""},
      {"http://127.0.0.1:" + p + "/v1/convert?async=1", ""},
      {"127.0.0.1:" + p + "?probe", ""},
      {"http://127.0.0.1",
       "failed to parse URL http://127.0.0.1: invalid URL format, expected host:port"},
      {"http://127.0.0.1/health",
       "failed to parse URL http://127.0.0.1/health: invalid URL format, expected host:port"},
      {"::1:" + p, "failed to parse URL ::1:" + p + ": invalid URL format, expected host:port"},
      {":" + p, "failed to parse URL :" + p + ": host cannot be empty"},
      {"127.0.0.1:", "failed to parse URL 127.0.0.1:: port cannot be empty"},
      {"[::1]", "failed to parse URL [::1]: invalid URL format, expected host:port"},
      {"127.0.0.1:" + q, "TCP connection to 127.0.0.1:" + q + " failed: dial tcp 127.0.0.1:" + q +
                             ": connect: connection refused"},
  };
  auto checker = NewTCPHealthChecker(2s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    base::Status st = checker->Check(base::Context::Background(), c.address);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

TEST(TcpHealthCheckerTest, BracketedIpv6) {
  LoopbackPort up(/*ipv6=*/true);
  if (!up.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(up.Listen(/*accept_and_close=*/true));
  auto checker = NewTCPHealthChecker(2s);
  for (std::string address :
       {up.Address(), "http://" + up.Address() + "/", "https://" + up.Address()}) {
    base::Status st = checker->Check(base::Context::Background(), address);
    EXPECT_TRUE(st) << address << ": " << st.error().Text();
  }
  // The same address was healthy a moment ago, so the failure below comes from the connection and
  // not from parsing the brackets.
  ASSERT_TRUE(up.Refuse());
  base::Status st = checker->Check(base::Context::Background(), up.Address());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), fmt::format("TCP connection to {0} failed: dial tcp {0}: connect: "
                                           "connection refused",
                                           up.Address()));
}

TEST(TcpHealthCheckerTest, EndedContext) {
  LoopbackPort up;
  ASSERT_TRUE(up.ok());
  ASSERT_TRUE(up.Listen(/*accept_and_close=*/true));
  // Canceled before the check starts, with a port that would accept. The failure can therefore
  // come only from the context, and it must remain recognizable as a cancellation.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Status st = NewTCPHealthChecker(2s)->Check(ctx, up.Address());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled())) << st.error().Text();
}

class PoolTest : public ::testing::Test {
 protected:
  // Declared before logger_, whose initializer uses it; members are initialized in declaration
  // order.
  std::shared_ptr<log::CaptureWriter> cap_ = std::make_shared<log::CaptureWriter>();
  log::Logger logger_ = log::ProcessLogger().Output(cap_);
  std::shared_ptr<CountingChecker> checker_ = std::make_shared<CountingChecker>();
  Factories f_;
};

TEST_F(PoolTest, PrimaryUntilTheFirstPass) {
  LoopbackPort primary;  // refusing
  LoopbackPort fallback;
  ASSERT_TRUE(fallback.Listen(/*accept_and_close=*/true));
  auto pool = NewFallbackProvider<Client>(f_.Primary(), {f_.Fallback("fb")})
                  .WithURLs(primary.Address(), {fallback.Address()})
                  .WithHealthChecker(checker_)
                  .WithCheckInterval(1h)
                  .WithLogger(logger_)
                  .Build();
  EXPECT_EQ(Selected(*pool), "primary");
  // A reported error does not move the pool to the fallback here, although that port is listening:
  // before the first pass the pool still selects the primary.
  auto r = pool->OnErrorService(base::Error("dial tcp: connect: connection refused"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->name, "primary");
  // Neither selecting nor reporting an error triggers a check of its own.
  EXPECT_EQ(checker_->checks.load(), 0);
}

TEST_F(PoolTest, FailsOverAfterAPassAndReturnsToThePrimary) {
  LoopbackPort primary;  // refusing
  LoopbackPort first;    // refusing
  LoopbackPort second;
  ASSERT_TRUE(second.Listen(/*accept_and_close=*/true));
  auto pool =
      NewFallbackProvider<Client>(f_.Primary(), {f_.Fallback("first"), f_.Fallback("second")})
          .WithURLs("http://" + primary.Address(), {first.Address(), second.Address() + "/"})
          .WithHealthChecker(checker_)
          .WithStrategy(NewNonRetryableErrorStrategy(1))
          .WithCheckInterval(5ms)
          .WithLogger(logger_)
          .Build();
  ASSERT_TRUE(Eventually([&] { return Selected(*pool) == "second"; }));
  // Two more passes (three checks each) change nothing and log nothing more.
  int seen = checker_->checks.load();
  // Six checks make two passes over three addresses. Counting from the end of a pass, the seventh
  // belongs to a later one, so both passes before it have finished.
  ASSERT_TRUE(Eventually([&] { return checker_->checks.load() >= seen + 7; }));
  EXPECT_EQ(Selected(*pool), "second");
  auto switched = LinesWith(*cap_, "Switched to fallback service");
  // The switch is logged when the selection changes, not on each pass that confirms it.
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0]["level"], "info");
  // The log keeps the URLs as configured, including the scheme here and the trailing slash below,
  // although the checker ignores both when it connects.
  EXPECT_EQ(switched[0]["primary_url"], "http://" + primary.Address());
  EXPECT_EQ(switched[0]["fallback_urls"],
            (nlohmann::json{first.Address(), second.Address() + "/"}));
  EXPECT_EQ(f_.fallback_calls[1]->load(), 1);  // made once, then reused
  EXPECT_EQ(f_.fallback_calls[0]->load(), 0);  // never healthy

  ASSERT_TRUE(primary.Listen(/*accept_and_close=*/true));
  // A recovered primary is preferred again even though the second fallback is still healthy.
  ASSERT_TRUE(Eventually([&] { return Selected(*pool) == "primary"; }));
  EXPECT_EQ(LinesWith(*cap_, "Switched to primary service").size(), 1u);

  ASSERT_TRUE(primary.Refuse());
  ASSERT_TRUE(Eventually([&] { return Selected(*pool) == "second"; }));
  // The fallback's client outlives the time spent on the primary: the second failover adds a log
  // line but no factory call.
  EXPECT_EQ(f_.fallback_calls[1]->load(), 1);
  EXPECT_EQ(LinesWith(*cap_, "Switched to fallback service").size(), 2u);
}

TEST_F(PoolTest, FactoryFailures) {
  LoopbackPort primary;  // refusing
  LoopbackPort fallback;
  ASSERT_TRUE(fallback.Listen(/*accept_and_close=*/true));
  auto pool = NewFallbackProvider<Client>(f_.Primary(), {f_.Fallback("fb", /*fail=*/true)})
                  .WithURLs(primary.Address(), {fallback.Address()})
                  .WithHealthChecker(checker_)
                  .WithCheckInterval(5ms)
                  .WithLogger(logger_)
                  .Build();
  // Once the fallback is the only healthy address, its failing factory leaves nothing.
  ASSERT_TRUE(Eventually([&] {
    auto r = pool->GetService();
    return !r && base::Is(r.error(), ErrAllServicesUnhealthy());
  }));
  auto failed = LinesWith(*cap_, "Failed to create fallback service");
  // The number of lines is open, since each polled selection that tries the factory can add one.
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["url"], fallback.Address());
  EXPECT_EQ(failed[0]["error"], "fb client broken");
  // Read after the polling has stopped, so the single selection that follows accounts for the
  // whole increase.
  int calls = f_.fallback_calls[0]->load();
  (void)pool->GetService();
  EXPECT_EQ(f_.fallback_calls[0]->load(), calls + 1);  // a failed creation is retried

  // The primary's factory failing is reported as "all services are unhealthy" too.
  auto broken = NewFallbackProvider<Client>(f_.Primary(/*fail=*/true), {f_.Fallback("x")})
                    .WithURLs(primary.Address(), {fallback.Address()})
                    .WithCheckInterval(1h)
                    .WithLogger(logger_)
                    .Build();
  // With a one-hour interval no pass has run, so the pool still tries the primary. The caller gets
  // the general error, and the factory's own message appears in the log, once for this one
  // selection.
  auto r = broken->GetService();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "all services are unhealthy");
  auto primary_failed = LinesWith(*cap_, "Failed to create primary service");
  ASSERT_EQ(primary_failed.size(), 1u);
  EXPECT_EQ(primary_failed[0]["url"], primary.Address());
  EXPECT_EQ(primary_failed[0]["error"], "primary client broken");
}

TEST_F(PoolTest, CloseTwiceThenRefusesSelections) {
  LoopbackPort primary;
  ASSERT_TRUE(primary.Listen(/*accept_and_close=*/true));
  auto pool = NewFallbackProvider<Client>(f_.Primary(), {})
                  .WithURLs(primary.Address(), {})
                  .WithHealthChecker(checker_)
                  .WithCheckInterval(5ms)
                  .WithLogger(logger_)
                  .Build();
  // Waits for a completed check so that Close meets a monitor that is already at work.
  ASSERT_TRUE(Eventually([&] { return checker_->checks.load() >= 1; }));
  EXPECT_TRUE(pool->Close());
  // A second Close succeeds without doing the work again, which the single log line confirms.
  EXPECT_TRUE(pool->Close());
  EXPECT_EQ(LinesWith(*cap_, "Fallback provider closed").size(), 1u);
  auto r = pool->GetService();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrProviderClosed()));
  EXPECT_EQ(r.error().Text(), "provider is closed");
  // Read after Close has returned; with a five-millisecond interval, a monitor still running could
  // raise the count.
  int checks = checker_->checks.load();
  pool.reset();  // the monitor has ended: nothing runs on a destroyed pool
  EXPECT_EQ(checker_->checks.load(), checks);
}

TEST_F(PoolTest, OneClientPerAddressUnderConcurrentSelections) {
  LoopbackPort primary;
  // The primary may refuse connections here: no pass runs within the hour, so it stays selected.
  auto pool = NewFallbackProvider<Client>(f_.Primary(), {})
                  .WithURLs(primary.Address(), {})
                  .WithCheckInterval(1h)
                  .WithLogger(logger_)
                  .Build();
  std::mutex mu;
  std::set<Client*> seen;
  {
    // The inner scope ends the group before the assertions, which read seen without the mutex.
    base::TaskGroup group;
    for (int t = 0; t < 8; ++t) {
      group.Go("select", [&](const base::Context&) {
        for (int i = 0; i < 200; ++i) {
          auto r = pool->GetService();
          // A failure leaves just this lambda, so it ends one task's loop and not the test.
          ASSERT_TRUE(r);
          std::lock_guard<std::mutex> g(mu);
          seen.insert(r->get());
        }
      });
    }
  }
  // All 1600 selections share one factory call. The pointer set alone would not prove it, because
  // a client freed and made again could land at the same address.
  EXPECT_EQ(f_.primary_calls.load(), 1);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(PoolTest, ZeroIntervalChecksEveryThirtySeconds) {
  LoopbackPort primary;
  ASSERT_TRUE(primary.Listen(/*accept_and_close=*/true));
  // Declared before the pool, so it is still there when the pool is destroyed.
  base::FakeClock clock;
  auto pool = NewFallbackProvider<Client>(f_.Primary(), {})
                  .WithURLs(primary.Address(), {})
                  .WithHealthChecker(checker_)
                  .WithCheckInterval(0s)
                  .WithClock(clock)
                  .WithLogger(logger_)
                  .Build();
  // The monitor must be asleep before the clock moves, or its wait would start from the later
  // time. The zero count below shows that it sleeps first and checks afterwards.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_EQ(checker_->checks.load(), 0);
  clock.Advance(29s);
  // Together with the 29 seconds before it, this reaches the 30 seconds that an interval of zero
  // stands for.
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return checker_->checks.load() >= 1; }));
  ASSERT_TRUE(clock.AwaitSleepers(1));  // back asleep after exactly one pass
  EXPECT_EQ(checker_->checks.load(), 1);
  clock.Advance(30s);
  ASSERT_TRUE(Eventually([&] { return checker_->checks.load() >= 2; }));
  // The fake clock is not advanced again, so Close has to end the monitor without its interval
  // running out.
  EXPECT_TRUE(pool->Close());
}

}  // namespace
}  // namespace tallowfen::fallback
