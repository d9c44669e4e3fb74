/*
 * Runs the background service manager against fake services that write each start and stop into
 * one shared journal. A test registers fakes as lifecycle or polling services through the fixture,
 * scripts failures by setting fields on them, then starts and stops the manager. It judges the
 * result by the order in the journal, the running state, the returned error and the captured log.
 * The last tests look at the deadline that a fake saw in its stop context, to check the shut-down
 * budget.
 */
#include "app/background.h"

#include <gtest/gtest.h>

#include <mutex>

#include "log_capture.h"

namespace tallowfen::app {
namespace {

using namespace std::chrono_literals;

// Records every call, in order, across all services of a test.
struct Journal {
  // Guards calls; Fixture::Calls takes it too and hands out a copy.
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(s));
  }
};

// Succeeds at once unless a field says otherwise. The fields are read when Start or Stop runs, so
// a test can change them after registration, and even between two starts.
class FakeService : public ServiceLifecycleManager {
 public:
  FakeService(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}

  base::Status Start(const base::Context& ctx) override {
    // Written before any scripted failure, so a start that fails or throws still shows in the
    // journal.
    journal_.Add("start " + name_);
    if (start_throws_) throw std::runtime_error("start threw");
    if (start_error_) return base::Fail(*start_error_);
    return base::Ok();
  }
  base::Status Stop(const base::Context& ctx) override {
    journal_.Add("stop " + name_);
    // Kept so that tests can compare the deadlines that different services were given.
    stop_deadline_ = ctx.Deadline();
    if (stop_waits_for_ctx_) {
      std::mutex mu;
      std::condition_variable cv;
      std::unique_lock<std::mutex> lock(mu);
      // The predicate is never true, so only the end of the context ends this wait. Set the flag
      // only when the stop context has a deadline or gets cancelled, or Stop blocks for good.
      ctx.Wait(lock, cv, [] { return false; });
      if (std::optional<base::Error> err = ctx.Err()) return base::Fail(*err);
    }
    if (stop_error_) return base::Fail(*stop_error_);
    return base::Ok();
  }

  std::optional<base::Error> start_error_;
  bool start_throws_ = false;
  std::optional<base::Error> stop_error_;
  bool stop_waits_for_ctx_ = false;
  // Has no value until Stop has run.
  std::optional<base::SteadyTime> stop_deadline_;

 private:
  std::string name_;
  // Not owned: the journal must outlive the service.
  Journal& journal_;
};

struct Fixture {
  // Declared first and so destroyed last, since the fakes held by the members below refer to it.
  Journal journal;
  BackgroundServiceManagerImpl manager;
  std::map<std::string, std::shared_ptr<FakeService>> services;

  // Returns the fake so that the test can script it. Polling uses the same class, so the kind of a
  // service is decided only by which register call it went through.
  std::shared_ptr<FakeService> Lifecycle(const std::string& name) {
    auto s = std::make_shared<FakeService>(name, journal);
    EXPECT_TRUE(manager.RegisterLifecycleService(name, s));
    return services[name] = s;
  }
  std::shared_ptr<FakeService> Polling(const std::string& name) {
    auto s = std::make_shared<FakeService>(name, journal);
    EXPECT_TRUE(manager.RegisterPollingService(name, s));
    return services[name] = s;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(journal.mu);
    return journal.calls;
  }
};

// Lifecycle names sort after the polling ones here, so order by kind is what the tests see.
TEST(BackgroundManagerTest, StartsLifecycleFirstStopsPollingFirst) {
  // Created before the fixture registers anything, because the registration events are checked
  // below.
  testing::LogCapture logs;
  Fixture f;
  f.Polling("a_polling");
  f.Lifecycle("z_pipeline");
  f.Polling("b_polling");
  f.Lifecycle("y_mcp");

  // Lifecycle services come first, then polling ones, each group sorted by name: y_mcp leads
  // although it was registered last.
  EXPECT_EQ(f.manager.ListBackgroundServices(),
            (std::vector<ServiceName>{"y_mcp", "z_pipeline", "a_polling", "b_polling"}));
  EXPECT_FALSE(f.manager.IsServiceRunning("y_mcp"));

  ASSERT_TRUE(f.manager.StartBackgroundServices(base::Context::Background()));
  ASSERT_TRUE(f.manager.StartBackgroundServices(base::Context::Background()));  // starts nothing
  for (const char* name : {"y_mcp", "z_pipeline", "a_polling", "b_polling"}) {
    EXPECT_TRUE(f.manager.IsServiceRunning(name)) << name;
  }
  EXPECT_FALSE(f.manager.IsServiceRunning("unknown"));

  ASSERT_TRUE(f.manager.StopBackgroundServices(base::Context::Background()));
  ASSERT_TRUE(f.manager.StopBackgroundServices(base::Context::Background()));  // stops nothing
  // The stop order is not the start order reversed. The two kinds swap places, but within each
  // kind the names still run upwards. The second start and the second stop add no entries.
  EXPECT_EQ(f.Calls(), (std::vector<std::string>{
                           "start y_mcp", "start z_pipeline", "start a_polling", "start b_polling",
                           "stop a_polling", "stop b_polling", "stop y_mcp", "stop z_pipeline"}));
  EXPECT_FALSE(f.manager.IsServiceRunning("y_mcp"));

  std::vector<std::string> events = logs.ServiceEvents();
  // Each event is the log message and the service name joined by a bar. Registrations appear in
  // the order of the calls, starts in the manager's own order.
  std::vector<std::string> want_prefix = {
      "Polling service registered|a_polling", "Lifecycle service registered|z_pipeline",
      "Polling service registered|b_polling", "Lifecycle service registered|y_mcp",
      "Starting background service|y_mcp",    "Background service started|y_mcp"};
  // Without this check the iterator range below could run past the end of events.
  ASSERT_GE(events.size(), want_prefix.size());
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + want_prefix.size()),
            want_prefix);
  EXPECT_EQ(events.back(), "Background service stopped|z_pipeline");
}

TEST(BackgroundManagerTest, StopBeforeStartStopsNothing) {
  Fixture f;
  f.Lifecycle("pipeline");
  ASSERT_TRUE(f.manager.StopBackgroundServices(base::Context::Background()));
  EXPECT_TRUE(f.Calls().empty());
}

TEST(BackgroundManagerTest, FirstStartFailureEndsTheStart) {
  Fixture f;
  f.Lifecycle("mcp");
  f.Lifecycle("pipeline");
  // Sorts after both lifecycle services and before b_polling, so the failure falls in the middle
  // of the start.
  f.Polling("a_polling")->start_error_ = base::Error("service already running");
  f.Polling("b_polling");

  base::Status st = f.manager.StartBackgroundServices(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to start service a_polling: service already running");
  // The error carries a typed payload, so callers can get the service name and the bare cause
  // without parsing the text.
  const ServiceStartupError* payload = base::As<ServiceStartupError>(st.error());
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->service_name, "a_polling");
  EXPECT_EQ(payload->err.Text(), "service already running");

  // Services that were already started are not rolled back, and b_polling after the failure is
  // never tried.
  EXPECT_TRUE(f.manager.IsServiceRunning("mcp"));
  EXPECT_TRUE(f.manager.IsServiceRunning("pipeline"));
  EXPECT_FALSE(f.manager.IsServiceRunning("a_polling"));
  EXPECT_FALSE(f.manager.IsServiceRunning("b_polling"));
  EXPECT_EQ(f.Calls(),
            (std::vector<std::string>{"start mcp", "start pipeline", "start a_polling"}));

  // A later start retries only what is not running.
  f.services["a_polling"]->start_error_.reset();
  ASSERT_TRUE(f.manager.StartBackgroundServices(base::Context::Background()));
  EXPECT_TRUE(f.manager.IsServiceRunning("b_polling"));
  // Three calls from the first start plus a_polling and b_polling now make five; mcp and pipeline
  // are not started again.
  EXPECT_EQ(f.Calls().size(), 5u);
}

// The manager must catch the exception and use its text as the cause, in the same form as for a
// returned error.
TEST(BackgroundManagerTest, ThrowingStartIsAStartupError) {
  Fixture f;
  f.Lifecycle("mcp")->start_throws_ = true;
  base::Status st = f.manager.StartBackgroundServices(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to start service mcp: start threw");
  EXPECT_FALSE(f.manager.IsServiceRunning("mcp"));
}

TEST(BackgroundManagerTest, FailedStopIsLoggedAndTheRestStillStop) {
  Fixture f;
  f.Lifecycle("pipeline")->stop_error_ = base::Error("orchestrator is not running");
  f.Polling("chunking_polling")->stop_error_ = base::Error("stuck");
  f.Polling("embedding_polling");
  ASSERT_TRUE(f.manager.StartBackgroundServices(base::Context::Background()));

  // Created after the start, so only events of the stop are captured.
  testing::LogCapture logs;
  // Failed stops do not reach the caller: the result is still success and the log is the only
  // trace. A service whose stop failed also counts as no longer running.
  EXPECT_TRUE(f.manager.StopBackgroundServices(base::Context::Background()));
  for (const char* name : {"pipeline", "chunking_polling", "embedding_polling"}) {
    EXPECT_FALSE(f.manager.IsServiceRunning(name)) << name;
  }

  std::vector<std::string> failed;
  for (const nlohmann::json& e : logs.Entries()) {
    if (e["message"] == "Failed to stop service") {
      EXPECT_EQ(e["level"], "error");
      failed.push_back(e["service"].get<std::string>() + ": " + e["error"].get<std::string>());
    }
  }
  EXPECT_EQ(failed, (std::vector<std::string>{
                        "chunking_polling: failed to stop service chunking_polling: stuck",
                        "pipeline: failed to stop service pipeline: orchestrator is not running"}));
  std::vector<std::string> events = logs.ServiceEvents();
  // Even after a failed stop the very next event reports the same service as stopped.
  auto failed_at = std::find(events.begin(), events.end(), "Failed to stop service|pipeline");
  ASSERT_NE(failed_at, events.end());
  ASSERT_NE(failed_at + 1, events.end());
  EXPECT_EQ(*(failed_at + 1), "Background service stopped|pipeline");
}

TEST(BackgroundManagerTest, RegistrationErrors) {
  Fixture f;
  f.Lifecycle("pipeline");
  f.Polling("embedding_polling");
  struct Case {
    base::Status st;
    std::string want;
  };
  // The register calls run here, in order, while the array is filled; the loop only looks at their
  // results.
  const Case cases[] = {
      {f.manager.RegisterLifecycleService("pipeline",
                                          std::make_shared<FakeService>("x", f.journal)),
       "failed to register service pipeline: lifecycle service pipeline is already registered"},
      {f.manager.RegisterPollingService("embedding_polling",
                                        std::make_shared<FakeService>("x", f.journal)),
       "failed to register service embedding_polling: polling service embedding_polling is "
       "already registered"},
      {f.manager.RegisterLifecycleService("mcp", nullptr),
       "failed to register service mcp: service cannot be nil"},
      {f.manager.RegisterPollingService("runner", nullptr),
       "failed to register service runner: service cannot be nil"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.st) << c.want;
    EXPECT_EQ(c.st.error().Text(), c.want);
    ASSERT_NE(base::As<ServiceRegistrationError>(c.st.error()), nullptr);
  }
  // The refused calls leave the registry as it was: no duplicates, and neither mcp nor runner was
  // added.
  EXPECT_EQ(f.manager.ListBackgroundServices(),
            (std::vector<ServiceName>{"pipeline", "embedding_polling"}));
}

// Shut-down gives all stops one shared deadline; a stop that waits for it does not hold up the
// others beyond it.
TEST(BackgroundManagerTest, StopRunsWithinTheBudget) {
  Fixture f;
  auto slow = f.Polling("slow_polling");
  // As a polling service it is stopped before pipeline and uses up the whole budget, yet pipeline
  // must still get its Stop call.
  slow->stop_waits_for_ctx_ = true;
  auto lifecycle = f.Lifecycle("pipeline");
  ASSERT_TRUE(f.manager.StartBackgroundServices(base::Context::Background()));

  testing::LogCapture logs;
  auto begin = std::chrono::steady_clock::now();
  StopBackgroundServicesWithin(f.manager, base::Context::Background(), 50ms);
  auto took = std::chrono::steady_clock::now() - begin;
  // The lower bound shows that the slow stop really waited for the deadline.
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 25s);  // not the default budget of 30 s

  ASSERT_TRUE(slow->stop_deadline_ && lifecycle->stop_deadline_);
  EXPECT_EQ(*slow->stop_deadline_, *lifecycle->stop_deadline_);  // one context for all
  EXPECT_FALSE(f.manager.IsServiceRunning("slow_polling"));
  EXPECT_FALSE(f.manager.IsServiceRunning("pipeline"));
  bool logged = false;
  for (const nlohmann::json& e : logs.Entries()) {
    if (e["message"] == "Failed to stop service" && e["service"] == "slow_polling") {
      logged = true;
      // The fake returns the context's own error, so the logged cause names the expired deadline.
      EXPECT_EQ(e["error"], "failed to stop service slow_polling: context deadline exceeded");
    }
  }
  EXPECT_TRUE(logged);
}

TEST(BackgroundManagerTest, DefaultBudgetIsThirtySeconds) {
  Fixture f;
  auto s = f.Lifecycle("pipeline");
  ASSERT_TRUE(f.manager.StartBackgroundServices(base::Context::Background()));
  auto before = std::chrono::steady_clock::now();
  StopBackgroundServicesWithin(f.manager, base::Context::Background());
  ASSERT_TRUE(s->stop_deadline_);
  // The deadline is set somewhere between the two clock readings, so it must lie between 30 s
  // after the first and 30 s after the second. The fake stops at once, so the test does not wait.
  EXPECT_GE(*s->stop_deadline_, before + 30s);
  EXPECT_LE(*s->stop_deadline_, std::chrono::steady_clock::now() + 30s);
}

}  // namespace
}  // namespace tallowfen::app
