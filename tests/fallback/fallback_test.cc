#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

namespace tallowfen::fallback {
namespace {

using namespace std::chrono_literals;

// A loopback port that either listens (accepting and dropping connections) or is bound without
// listening, so that connections to it are refused and no one else can take it.
class Port {
 public:
  explicit Port(bool v6 = false) : v6_(v6) { ok_ = Bind(0); }
  ~Port() {
    Refuse();
    CloseFd();
  }

  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string Addr() const {
    return v6_ ? fmt::format("[::1]:{}", port_) : fmt::format("127.0.0.1:{}", port_);
  }

  void Listen() {
    ASSERT_EQ(::listen(fd_, 64), 0);
    accepting_ = std::make_unique<base::TaskGroup>();
    int fd = fd_;
    accepting_->Go("accept", [fd](const base::Context& ctx) {
      while (!ctx.Done()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          int c = ::accept(fd, nullptr, nullptr);
          if (c >= 0) ::close(c);
        }
      }
    });
  }

  // Back to refusing connections, on the same port.
  void Refuse() {
    if (!accepting_) return;
    accepting_.reset();
    CloseFd();
    ASSERT_TRUE(Bind(port_));
  }

 private:
  bool Bind(int port) {
    fd_ = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6_) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return false;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    port_ = ntohs(v6_ ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return true;
  }
  void CloseFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool v6_;
  bool ok_ = false;
  int fd_ = -1;
  int port_ = 0;
  std::unique_ptr<base::TaskGroup> accepting_;
};

// Polls `pred` until it holds or `limit` passes.
template <class Pred>
bool Eventually(Pred pred, base::Duration limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The TCP checker, counting its checks.
class CountingChecker : public HealthChecker {
 public:
  base::Status Check(const base::Context& ctx, std::string_view address) const override {
    base::Status st = tcp_->Check(ctx, address);
    ++checks;
    return st;
  }
  mutable std::atomic<int> checks{0};

 private:
  std::shared_ptr<HealthChecker> tcp_ = NewTCPHealthChecker(2s);
};

struct Client {
  std::string name;
};

struct Factories {
  std::atomic<int> primary_calls{0};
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

std::string Selected(ServiceProvider<Client>& pool) {
  auto r = pool.GetService();
  return r ? (*r)->name : "error: " + r.error().Text();
}

std::vector<nlohmann::json> LinesWith(const log::CaptureWriter& cap, std::string_view message) {
  std::vector<nlohmann::json> out;
  for (const std::string& line : cap.Lines()) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("message", "") == message) out.push_back(j);
  }
  return out;
}

TEST(TcpHealthCheckerTest, AddressForms) {
  Port up;
  Port down;
  ASSERT_TRUE(up.ok() && down.ok());
  up.Listen();
  const std::string p = std::to_string(up.port());
  const std::string q = std::to_string(down.port());
  struct Case {
    std::string address;
    std::string error;  // empty: healthy
  };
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
  Port up(/*v6=*/true);
  if (!up.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  up.Listen();
  auto checker = NewTCPHealthChecker(2s);
  for (std::string address : {up.Addr(), "http://" + up.Addr() + "/", "https://" + up.Addr()}) {
    base::Status st = checker->Check(base::Context::Background(), address);
    EXPECT_TRUE(st) << address << ": " << st.error().Text();
  }
  up.Refuse();
  base::Status st = checker->Check(base::Context::Background(), up.Addr());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), fmt::format("TCP connection to {0} failed: dial tcp {0}: connect: "
                                           "connection refused",
                                           up.Addr()));
}

TEST(TcpHealthCheckerTest, EndedContext) {
  Port up;
  ASSERT_TRUE(up.ok());
  up.Listen();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Status st = NewTCPHealthChecker(2s)->Check(ctx, up.Addr());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled())) << st.error().Text();
}

class PoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<log::CaptureWriter> cap_ = std::make_shared<log::CaptureWriter>();
  log::Logger logger_ = log::ProcessLogger().Output(cap_);
  std::shared_ptr<CountingChecker> checker_ = std::make_shared<CountingChecker>();
  Factories f_;
};

TEST_F(PoolTest, PrimaryUntilTheFirstPass) {
  Port primary;  // refusing
  Port fallback;
  fallback.Listen();
  auto pool = NewFallbackProvider<Client>(f_.Primary(), {f_.Fallback("fb")})
                  .WithURLs(primary.Addr(), {fallback.Addr()})
                  .WithHealthChecker(checker_)
                  .WithCheckInterval(1h)
                  .WithLogger(logger_)
                  .Build();
  EXPECT_EQ(Selected(*pool), "primary");
  auto r = pool->OnErrorService(base::Error("dial tcp: connect: connection refused"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->name, "primary");
  EXPECT_EQ(checker_->checks.load(), 0);
}

TEST_F(PoolTest, FailsOverAfterAPassAndReturnsToThePrimary) {
  Port primary;  // refusing
  Port first;    // refusing
  Port second;
  second.Listen();
  auto pool =
      NewFallbackProvider<Client>(f_.Primary(), {f_.Fallback("first"), f_.Fallback("second")})
          .WithURLs("http://" + primary.Addr(), {first.Addr(), second.Addr() + "/"})
          .WithHealthChecker(checker_)
          .WithStrategy(NewNonRetryableErrorStrategy(1))
          .WithCheckInterval(5ms)
          .WithLogger(logger_)
          .Build();
  ASSERT_TRUE(Eventually([&] { return Selected(*pool) == "second"; }));
  // Two more passes (three checks each) change nothing and log nothing more.
  int seen = checker_->checks.load();
  ASSERT_TRUE(Eventually([&] { return checker_->checks.load() >= seen + 7; }));
  EXPECT_EQ(Selected(*pool), "second");
  auto switched = LinesWith(*cap_, "Switched to fallback service");
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0]["level"], "info");
  EXPECT_EQ(switched[0]["primary_url"], "http://" + primary.Addr());
  EXPECT_EQ(switched[0]["fallback_urls"], (nlohmann::json{first.Addr(), second.Addr() + "/"}));
  EXPECT_EQ(f_.fallback_calls[1]->load(), 1);  // made once, then reused
  EXPECT_EQ(f_.fallback_calls[0]->load(), 0);  // never healthy

  primary.Listen();
  ASSERT_TRUE(Eventually([&] { return Selected(*pool) == "primary"; }));
  EXPECT_EQ(LinesWith(*cap_, "Switched to primary service").size(), 1u);

  primary.Refuse();
  ASSERT_TRUE(Eventually([&] { return Selected(*pool) == "second"; }));
  EXPECT_EQ(f_.fallback_calls[1]->load(), 1);
  EXPECT_EQ(LinesWith(*cap_, "Switched to fallback service").size(), 2u);
}

TEST_F(PoolTest, FactoryFailures) {
  Port primary;  // refusing
  Port fallback;
  fallback.Listen();
  auto pool = NewFallbackProvider<Client>(f_.Primary(), {f_.Fallback("fb", /*fail=*/true)})
                  .WithURLs(primary.Addr(), {fallback.Addr()})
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
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["url"], fallback.Addr());
  EXPECT_EQ(failed[0]["error"], "fb client broken");
  int calls = f_.fallback_calls[0]->load();
  (void)pool->GetService();
  EXPECT_EQ(f_.fallback_calls[0]->load(), calls + 1);  // a failed creation is retried

  // The primary's factory failing is reported as "all services are unhealthy" too.
  auto broken = NewFallbackProvider<Client>(f_.Primary(/*fail=*/true), {f_.Fallback("x")})
                    .WithURLs(primary.Addr(), {fallback.Addr()})
                    .WithCheckInterval(1h)
                    .WithLogger(logger_)
                    .Build();
  auto r = broken->GetService();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "all services are unhealthy");
  auto primary_failed = LinesWith(*cap_, "Failed to create primary service");
  ASSERT_EQ(primary_failed.size(), 1u);
  EXPECT_EQ(primary_failed[0]["url"], primary.Addr());
  EXPECT_EQ(primary_failed[0]["error"], "primary client broken");
}

TEST_F(PoolTest, CloseTwiceThenRefusesSelections) {
  Port primary;
  primary.Listen();
  auto pool = NewFallbackProvider<Client>(f_.Primary(), {})
                  .WithURLs(primary.Addr(), {})
                  .WithHealthChecker(checker_)
                  .WithCheckInterval(5ms)
                  .WithLogger(logger_)
                  .Build();
  ASSERT_TRUE(Eventually([&] { return checker_->checks.load() >= 1; }));
  EXPECT_TRUE(pool->Close());
  EXPECT_TRUE(pool->Close());
  EXPECT_EQ(LinesWith(*cap_, "Fallback provider closed").size(), 1u);
  auto r = pool->GetService();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrProviderClosed()));
  EXPECT_EQ(r.error().Text(), "provider is closed");
  int checks = checker_->checks.load();
  pool.reset();  // the monitor has ended: nothing runs on a destroyed pool
  EXPECT_EQ(checker_->checks.load(), checks);
}

TEST_F(PoolTest, OneClientPerAddressUnderConcurrentSelections) {
  Port primary;
  auto pool = NewFallbackProvider<Client>(f_.Primary(), {})
                  .WithURLs(primary.Addr(), {})
                  .WithCheckInterval(1h)
                  .WithLogger(logger_)
                  .Build();
  std::mutex mu;
  std::set<Client*> seen;
  {
    base::TaskGroup group;
    for (int t = 0; t < 8; ++t) {
      group.Go("select", [&](const base::Context&) {
        for (int i = 0; i < 200; ++i) {
          auto r = pool->GetService();
          ASSERT_TRUE(r);
          std::lock_guard<std::mutex> g(mu);
          seen.insert(r->get());
        }
      });
    }
  }
  EXPECT_EQ(f_.primary_calls.load(), 1);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(PoolTest, ZeroIntervalChecksEveryThirtySeconds) {
  Port primary;
  primary.Listen();
  base::FakeClock clock;
  auto pool = NewFallbackProvider<Client>(f_.Primary(), {})
                  .WithURLs(primary.Addr(), {})
                  .WithHealthChecker(checker_)
                  .WithCheckInterval(0s)
                  .WithClock(clock)
                  .WithLogger(logger_)
                  .Build();
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_EQ(checker_->checks.load(), 0);
  clock.Advance(29s);
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return checker_->checks.load() >= 1; }));
  ASSERT_TRUE(clock.AwaitSleepers(1));  // back asleep after exactly one pass
  EXPECT_EQ(checker_->checks.load(), 1);
  clock.Advance(30s);
  ASSERT_TRUE(Eventually([&] { return checker_->checks.load() >= 2; }));
  EXPECT_TRUE(pool->Close());
}

}  // namespace
}  // namespace tallowfen::fallback
