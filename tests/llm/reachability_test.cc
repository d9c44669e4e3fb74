// The model server's reachability as users and the log see it: cached probes, refreshed in the
// background when old, one warning per outage, and the sentences that name the server.
#include "llm/reachability.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/httpclient/describe.h"
#include "framework/httpclient/httpclient.h"
#include "log/log.h"
#include "testing/wait.h"

namespace tallowfen::llm {
namespace {

namespace httpclient = framework::httpclient;

base::Error RefusedConnection() {
  return base::Error::WithPayload(
      "Get \"http://127.0.0.1:1\": dial tcp 127.0.0.1:1: connection refused",
      httpclient::TransportError{httpclient::TransportError::Kind::kConnectionRefused});
}

// Waits until the monitor's status is known and `want`.
bool WaitForReachability(ModelServerMonitor& m, bool want) {
  return tallowfen::testing::WaitFor([&] { return m.Status().reachable == want; });
}

TEST(ModelServerMonitorTest, CachesProbesAndWarnsOncePerOutage) {
  auto writer = std::make_shared<log::CaptureWriter>();
  const log::Logger previous = log::ProcessLogger();
  log::SetProcessLogger(previous.Output(writer));
  base::FakeClock clock;
  std::atomic<bool> up{false};
  std::atomic<int> probes{0};
  // The first ask starts the first probe; it ends only after Start, which then has none to add.
  std::atomic<bool> started{false};
  ModelServerMonitor m(
      "http://user:pw@127.0.0.1:1/v1?key=secret",
      [&](const base::Context& ctx) -> base::Status {
        while (!started && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++probes;
        if (up) return base::Ok();
        return base::Fail(RefusedConnection());
      },
      &clock, std::chrono::seconds(30));
  EXPECT_FALSE(m.Status().reachable.has_value());  // not known before the first probe
  m.Start();
  started = true;
  ASSERT_TRUE(WaitForReachability(m, false));
  ModelServerStatus down = m.Status();
  EXPECT_EQ(down.url, "http://127.0.0.1:1/v1");
  EXPECT_EQ(down.message,
            "The model server at http://127.0.0.1:1/v1 does not answer (connection refused); "
            "check llm.url in the configuration or start the server.");
  // Asked again and again within the age: no new probe.
  const int after_first = probes.load();
  for (int i = 0; i < 20; ++i) (void)m.Status();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(probes.load(), after_first);
  // Old enough: the next ask starts one, still silent, and no second warning.
  clock.Advance(std::chrono::seconds(31));
  (void)m.Status();
  EXPECT_TRUE(tallowfen::testing::WaitFor([&] { return probes.load() != after_first; }));
  EXPECT_EQ(probes.load(), after_first + 1);
  // Back: reachable, no message; the next outage warns again.
  up = true;
  clock.Advance(std::chrono::seconds(31));
  ASSERT_TRUE(WaitForReachability(m, true));
  EXPECT_EQ(m.Status().message, "");
  up = false;
  EXPECT_EQ(m.Refresh(base::Context::Background()).reachable, false);
  m.Close();
  log::SetProcessLogger(previous);

  int warnings = 0;
  for (const std::string& line : writer->Lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("pw@"), std::string::npos) << line;
    if (line.find("does not answer") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 2);
}

// An answer is as old as the probe that asked: one that comes back after the clock has moved past
// the age is already old, so the next ask probes again instead of keeping the answer as fresh.
TEST(ModelServerMonitorTest, AnAnswerIsDatedWhenItsProbeBegan) {
  base::FakeClock clock;
  std::atomic<bool> up{true};
  std::atomic<bool> hold{false};
  std::atomic<int> probes{0};
  ModelServerMonitor m(
      "http://127.0.0.1:1",
      [&](const base::Context& ctx) -> base::Status {
        ++probes;
        const bool answer = up;
        while (hold && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (answer) return base::Ok();
        return base::Fail(RefusedConnection());
      },
      &clock, std::chrono::seconds(30));
  m.Start();
  ASSERT_TRUE(WaitForReachability(m, true));
  // A probe that sees the server down is held while the clock passes the age.
  up = false;
  hold = true;
  clock.Advance(std::chrono::seconds(31));
  (void)m.Status();
  ASSERT_TRUE(tallowfen::testing::WaitFor([&] { return probes.load() == 2; }));
  up = true;
  clock.Advance(std::chrono::seconds(31));
  hold = false;
  ASSERT_TRUE(WaitForReachability(m, false));
  // Its answer is 31 s old: the next asks probe again and find the server back.
  EXPECT_TRUE(WaitForReachability(m, true));
  m.Close();
}

TEST(ModelServerMonitorTest, TheFirstResultCanBeAwaitedAfterItsWarning) {
  auto writer = std::make_shared<log::CaptureWriter>();
  const log::Logger previous = log::ProcessLogger();
  log::SetProcessLogger(previous.Output(writer));
  std::atomic<bool> release{false};
  ModelServerMonitor m("http://127.0.0.1:1", [&](const base::Context& ctx) -> base::Status {
    while (!release && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return base::Fail(RefusedConnection());
  });
  auto bg = base::Context::Background();
  EXPECT_FALSE(m.WaitForFirstResult(bg, std::chrono::milliseconds(60)));  // not started
  m.Start();
  EXPECT_FALSE(m.WaitForFirstResult(bg, std::chrono::milliseconds(60)));  // still probing
  release = true;
  EXPECT_TRUE(m.WaitForFirstResult(bg, std::chrono::seconds(30)));
  // By then the warning is written.
  bool warned = false;
  for (const std::string& line : writer->Lines())
    warned = warned || line.find("does not answer") != std::string::npos;
  EXPECT_TRUE(warned);
  m.Close();
  log::SetProcessLogger(previous);
  // Nothing to check: no wait at all.
  ModelServerMonitor none("http://127.0.0.1:1", nullptr);
  EXPECT_FALSE(none.WaitForFirstResult(bg, std::chrono::seconds(10)));
}

TEST(ModelServerMonitorTest, NamesTheEmbeddingServerOnlyForItsOwnFailures) {
  ModelServerMonitor m("http://127.0.0.1:11434", nullptr);
  EXPECT_FALSE(m.Status().reachable.has_value());  // no probe: never known
  auto refused = m.EmbeddingUnavailableMessage(
      base::Wrap("embedding_failed: failed to generate", RefusedConnection()));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused,
            "The embedding model server at http://127.0.0.1:11434 does not answer (connection "
            "refused); check llm.url or start it.");
  auto status = m.EmbeddingUnavailableMessage(base::Error::WithPayload(
      "/api/embed: status 404: model not found", httpclient::StatusFailure{404}));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status,
            "The embedding model server at http://127.0.0.1:11434 answered with an error (HTTP "
            "404); check llm.embedding_model and the server's log.");
  EXPECT_FALSE(m.EmbeddingUnavailableMessage(base::Error("vector table missing")));
}

TEST(FailureDescriptionTest, AddressesAndCauses) {
  for (const char* url :
       {"http://127.0.0.1:11434", "https://api.example.com/v1", "HTTP://LOCALHOST:8080/x?y=1"})
    EXPECT_TRUE(httpclient::IsHttpUrl(url)) << url;
  for (const char* url : {"", "not a url", "localhost:11434", "ftp://h/x", "http://", "http:///x",
                          "http://exa mple.com", "file:///etc/passwd"})
    EXPECT_FALSE(httpclient::IsHttpUrl(url)) << url;
  for (const char* url : {"http://localhost:1234/v1", "http://127.0.0.1:1", "http://127.1.2.3",
                          "http://[::1]:8000/v1", "https://api.localhost"})
    EXPECT_TRUE(httpclient::IsLoopbackUrl(url)) << url;
  for (const char* url :
       {"http://10.0.0.5:8000", "https://api.openai.com/v1", "http://127.0.0.1.evil.example",
        "http://localhost.evil.example", "ftp://127.0.0.1"})
    EXPECT_FALSE(httpclient::IsLoopbackUrl(url)) << url;
  EXPECT_EQ(
      *httpclient::FailureSentence("the provider", "http://u:p@h:1/v1?k=s", RefusedConnection()),
      "the provider at http://h:1/v1 refused the connection; check the address and that "
      "the server is running.");
  EXPECT_FALSE(httpclient::FailureSentence("the provider", "http://h", base::Error("odd")));
}

}  // namespace
}  // namespace tallowfen::llm
