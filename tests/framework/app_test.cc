/*
 * Drives the application object end to end: flag parsing, bootstrap, lifecycle hooks, the command
 * line, the HTTP server, and the services that follow the settings. Each test builds its own App
 * on a temporary data directory, binds hooks or registers commands, and then calls Bootstrap or
 * Execute. Tests that need live requests run the serve command on a second thread, wait for the
 * listening address and fetch over loopback. Settings are changed on the running app, and the next
 * request or call must show the new behaviour. A serving thread has to be told to stop before it
 * is joined, because Execute returns only when the server ends.
 */
#include "framework/app.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "framework/backup/backup.h"
#include "framework/cron/cron.h"
#include "framework/logstore/logstore.h"
#include "framework/mail/mail.h"
#include "framework/settings/settings.h"
#include "testing/temp_dir.h"
#include "testing/wire_client.h"

namespace tallowfen::framework {
namespace {

using http::testing::Fetch;

using tallowfen::testing::TempDir;

// GoogleTest builds a new fixture for each test, so neither files nor captured output carry over.
// The App is a local of the test body and is destroyed before these members, which keeps the raw
// out and in pointers valid for its whole life.
class AppTest : public ::testing::Test {
 protected:
  AppOptions Options() {
    AppOptions o;
    // Nothing here creates the "data" subdirectory; bootstrap has to do that.
    o.data_dir = dir_.path() / "data";
    // Port 0 lets the system pick a free port, so tests don't collide; the real one is read back
    // from the listening address.
    o.default_http = "127.0.0.1:0";
    o.out = &out_;
    o.in = &in_;
    return o;
  }
  TempDir dir_;
  std::ostringstream out_;
  std::istringstream in_;
};

TEST_F(AppTest, ParseFlagsReadsOnlyTheArgumentsBeforeTheCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;  // expected data dir ("" = the default)
    bool dev;
  } cases[] = {
      {{"--dir", "/tmp/x1", "serve"}, "/tmp/x1", false},
      {{"--dir=/tmp/x2", "migrate", "up"}, "/tmp/x2", false},
      {{"--dev", "--dir", "/tmp/x3"}, "/tmp/x3", true},
      {{"serve", "--dir", "/tmp/x4"}, "", false},  // after the command: left to Execute
      {{}, "", false},
  };
  // A new App for every case keeps a flag set by one from leaking into the next.
  for (const Case& c : cases) {
    App app(Options());
    auto st = app.ParseFlags(c.args);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(app.DataDir(), c.dir.empty() ? dir_.path() / "data" : std::filesystem::path(c.dir));
    EXPECT_EQ(app.IsDev(), c.dev);
  }
  App app(Options());
  auto help = app.ParseFlags({"--help", "serve"});
  ASSERT_FALSE(help);
  EXPECT_TRUE(base::Is(help.error(), ErrHelpRequested()));
  auto bad = app.ParseFlags({"--nope"});
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so this checks for a prefix.
  EXPECT_EQ(bad.error().Text().rfind("parse flags: ", 0), 0u) << bad.error().Text();
}

TEST_F(AppTest, HelpIsReportedAndListsTheCommands) {
  App app(Options());
  app.AddCommand("seed", "Seeds the database", [] { return base::Ok(); });
  auto st = app.Execute({"--help"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrHelpRequested()));
  for (const char* name : {"serve", "superuser", "seed", "--dir", "--dev", "--encryptionEnv"}) {
    EXPECT_NE(out_.str().find(name), std::string::npos) << name;
  }
  // The migrate command exists only after AddMigrateCommand, which this test doesn't call.
  EXPECT_EQ(out_.str().find("migrate"), std::string::npos);
}

TEST_F(AppTest, BootstrapHandlersSeeTheResultOfNext) {
  App app(Options());
  std::vector<std::string> order;
  app.OnBootstrap().Bind([&](BootstrapEvent& e, const store::Next& next) {
    // Calling next() first runs the rest of the chain, including the framework's own step, so the
    // code after it sees the outcome. IsBootstrapped is already true on success.
    auto st = next();
    order.push_back(e.app->IsBootstrapped() ? "after:ready" : "after:failed");
    return st;
  });
  ASSERT_TRUE(app.Bootstrap());
  EXPECT_TRUE(std::filesystem::exists(app.DataDir() / "data.db"));
  EXPECT_TRUE(app.Store().FindCollection("_superusers"));
  // A data directory that is a file fails the framework's step; the handler sees it.
  std::filesystem::path file = dir_.path() / "plain";
  { std::ofstream(file) << "x"; }
  // The App was ready a moment ago; the failed second bootstrap must leave it not bootstrapped
  // instead of keeping the earlier state.
  app.SetDataDir(file);
  EXPECT_FALSE(app.Bootstrap());
  EXPECT_EQ(order, (std::vector<std::string>{"after:ready", "after:failed"}));
  EXPECT_FALSE(app.IsBootstrapped());
}

TEST_F(AppTest, RecordHooksFollowTheStoreAcrossBootstraps) {
  App app(Options());
  int created = 0;
  // Bound once, before any store exists, and limited to the "users" collection by the tag list.
  app.OnRecordAfterCreateSuccess().Bind(
      [&](store::RecordEvent&, const store::Next& next) {
        ++created;
        return next();
      },
      {"users"});
  // The second round bootstraps again on the same data directory, so the address differs: u0, then
  // u1. The count must be 1, then 2; a hook lost with the first store would leave it at 1, and one
  // attached twice would make it 3.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(app.Bootstrap());
    auto r = app.Store().NewRecord("users");
    r->Set("email", "u" + std::to_string(round) + "@example.com");
    r->SetPassword("password123");
    ASSERT_TRUE(app.Store().Save(*r));
    EXPECT_EQ(created, round + 1);
  }
}

TEST_F(AppTest, TerminateRunsByPriorityThenResets) {
  App app(Options());
  ASSERT_TRUE(app.Bootstrap());
  std::vector<int> order;
  auto bind = [&](int priority, bool fail) {
    // priority and fail are captured by value because the handler outlives this call to bind;
    // order is shared by reference.
    app.OnTerminate().Bind({[&, priority, fail](TerminateEvent& e, const store::Next& next) {
                              order.push_back(priority);
                              // Handlers run before the reset, so they can still use the store.
                              EXPECT_TRUE(e.app->IsBootstrapped());
                              // Returning without next() ends the chain, so handlers of higher
                              // priority numbers don't run.
                              if (fail) return base::Status(base::Fail("boom"));
                              return next();
                            },
                            {},
                            priority,
                            ""});
  };
  // Bound in the reverse of the expected order, so {-5000, 10} can come only from sorting by
  // priority, lowest first.
  bind(10, false);
  bind(-5000, false);
  app.Terminate();
  EXPECT_EQ(order, (std::vector<int>{-5000, 10}));
  EXPECT_FALSE(app.IsBootstrapped());
  // A failing handler is logged, never thrown back.
  ASSERT_TRUE(app.Bootstrap());
  // The two earlier handlers are still bound, but -6000 runs first and stops the chain, so order
  // holds just that one entry.
  bind(-6000, true);
  order.clear();
  app.Terminate();
  EXPECT_EQ(order, (std::vector<int>{-6000}));
}

TEST_F(AppTest, SuperuserCommandManagesSuperusers) {
  App app(Options());
  auto find = [&](const std::string& email) {
    return app.Store().FindAuthRecordByEmail("_superusers", email);
  };
  // No Bootstrap call comes first: the command itself has to open the store that find reads
  // afterwards.
  ASSERT_TRUE(app.Execute({"superuser", "create", "root@example.com", "firstpass123"}));
  EXPECT_TRUE(find("root@example.com")->ValidatePassword("firstpass123"));
  // create refuses an address that exists and update refuses one that doesn't; upsert, below,
  // accepts the existing one.
  EXPECT_FALSE(app.Execute({"superuser", "create", "root@example.com", "firstpass123"}));
  EXPECT_FALSE(app.Execute({"superuser", "update", "nobody@example.com", "x1234567890"}));

  // With no password argument the command reads it from the input stream, and the line break is
  // not part of the password.
  in_.str("frominput123\n");
  ASSERT_TRUE(app.Execute({"superuser", "upsert", "root@example.com"}));
  EXPECT_TRUE(find("root@example.com")->ValidatePassword("frominput123"));
  // str() replaces the text but not the stream state, so clear() drops any end-of-file or failure
  // bits an earlier read left. The next command then meets input that is merely empty.
  in_.clear();
  in_.str("");
  EXPECT_FALSE(app.Execute({"superuser", "update", "root@example.com"}));  // no password

  ASSERT_TRUE(app.Execute({"superuser", "delete", "root@example.com"}));
  EXPECT_FALSE(find("root@example.com"));
  EXPECT_FALSE(app.Execute({"superuser"}));  // a sub-command is required
}

TEST_F(AppTest, MigrateAppliesAndRevertsTheAppMigrations) {
  App app(Options());
  app.AddMigrateCommand();
  // The first callback applies the migration and the second undoes it, so whether the collection
  // exists tells which ran last.
  app.Migrations().Register(
      "1600000000_app_test_things",
      [](store::Store& tx) { return tx.SaveCollectionJson(R"({"name":"app_test_things"})"); },
      [](store::Store& tx) { return tx.DeleteCollection("app_test_things"); });
  ASSERT_TRUE(app.Bootstrap());
  EXPECT_FALSE(app.Store().FindCollection("app_test_things"));  // bootstrap does not apply them
  ASSERT_TRUE(app.Execute({"migrate", "up"}));
  EXPECT_TRUE(app.Store().FindCollection("app_test_things"));
  ASSERT_TRUE(app.Execute({"migrate", "down", "1"}));
  EXPECT_FALSE(app.Store().FindCollection("app_test_things"));
  EXPECT_NE(out_.str().find("Reverted 1600000000_app_test_things"), std::string::npos);
}

TEST_F(AppTest, ServeRunsTheHookListensAndStopsOnTerminate) {
  App app(Options());
  int serves = 0;
  // The handler adds its route and then calls next(), so the route is in place once the server
  // listens. It runs again for every serve, hence the count of two at the end.
  app.OnServe().Bind([&](ServeEvent& e, const store::Next& next) {
    ++serves;
    e.router->GET("/custom", [](http::Event& ev) { return ev.String(200, "mine"); });
    return next();
  });
  ASSERT_TRUE(app.Bootstrap());
  // Terminate leaves the App not bootstrapped, so in the second round Execute must bootstrap by
  // itself.
  for (int round = 0; round < 2; ++round) {
    // Starts as a failure, so a run that never stores a result can't pass.
    base::Status result = base::Fail("not run");
    std::thread serve([&] { result = app.Execute({"serve"}); });
    auto addr = app.WaitListening(std::chrono::seconds(10));
    if (!addr) {
      // Destroying a joinable std::thread ends the process, and result may be read only once the
      // thread has finished writing it.
      serve.join();
      FAIL() << (result ? "no error" : result.error().Text());
    }
    uint16_t port = static_cast<uint16_t>(std::stoi(addr->substr(addr->rfind(':') + 1)));
    auto health = Fetch(port, "GET", "/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(Fetch(port, "GET", "/custom")->body, "mine");
    app.Terminate();
    serve.join();
    EXPECT_TRUE(result) << result.error().Text();
    EXPECT_FALSE(app.IsBootstrapped());
  }
  EXPECT_EQ(serves, 2);
}

TEST_F(AppTest, ServeHookErrorIsTheServeResult) {
  App app(Options());
  app.OnServe().Bind(
      [](ServeEvent&, const store::Next&) -> base::Status { return base::Fail("routes failed"); });
  // An empty command line serves by default, which is how the hook is reached.
  auto st = app.Execute({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "routes failed");
  EXPECT_EQ(app.Server(), nullptr);

  App busy(Options());
  // 256 is out of range for an IPv4 octet, so listening on this address fails.
  busy.SetServeHttp("256.0.0.1:1");
  EXPECT_FALSE(busy.Execute({"serve"}));
}

// Serves `app` on a thread until the end of the scope.
class Serving {
 public:
  explicit Serving(App& app) : app_(app) {
    // The thread starts in the constructor body, after all members are initialised, so its write
    // to result_ can't be overwritten by the initialiser.
    thread_ = std::thread([this] { result_ = app_.Execute({"serve"}); });
    auto addr = app_.WaitListening(std::chrono::seconds(10));
    // Without an address the port stays 0, which the tests check before they send requests.
    if (addr) port_ = static_cast<uint16_t>(std::stoi(addr->substr(addr->rfind(':') + 1)));
  }
  ~Serving() {
    // The stop must come before the join, since the thread is inside Execute until the server
    // ends. Declare a Serving after its App, so that it is destroyed first.
    app_.StopServer();
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  App& app_;
  std::thread thread_;
  base::Status result_ = base::Ok();
  uint16_t port_ = 0;
};

// Wraps a change that can't fail, so an error returned from here comes from Update itself, not
// from the callback.
base::Status Configure(App& app, const std::function<void(settings::Settings&)>& change) {
  return app.Settings().Update([&](settings::Settings& s) {
    change(s);
    return base::Ok();
  });
}

// A handler may block for minutes (an approval wait): other requests go on meanwhile, whether
// rate limiting is on or off.
TEST_F(AppTest, BlockedHandlerDoesNotHoldUpOtherRequests) {
  App app(Options());
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, entered = false;
  app.OnServe().Bind([&](ServeEvent& e, const store::Next& next) {
    e.router->GET("/block", [&](http::Event& ev) {
      std::unique_lock<std::mutex> l(mu);
      entered = true;
      cv.notify_all();
      // Waiting gives up mu, which lets the test see entered. The predicate covers spurious
      // wakeups and a release set before the wait; the time limit lets the handler end even if no
      // release comes.
      cv.wait_for(l, std::chrono::seconds(20), [&] { return release; });
      return ev.String(200, "released");
    });
    return next();
  });
  ASSERT_TRUE(app.Bootstrap());
  Serving serving(app);
  ASSERT_NE(serving.port(), 0);
  for (bool limits : {false, true}) {
    ASSERT_TRUE(Configure(app, [&](settings::Settings& s) { s.rate_limits.enabled = limits; }));
    {
      std::lock_guard<std::mutex> l(mu);
      // Without this reset the second round would find both flags still true: the handler wouldn't
      // block, and the test wouldn't wait for it to be entered.
      release = entered = false;
    }
    std::thread blocked([&] { Fetch(serving.port(), "GET", "/block"); });
    {
      std::unique_lock<std::mutex> l(mu);
      // The health request must not start until the other one is known to be inside its handler.
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return entered; }));
    }
    auto start = std::chrono::steady_clock::now();
    auto health = Fetch(serving.port(), "GET", "/api/health");
    auto took = std::chrono::steady_clock::now() - start;
    {
      std::lock_guard<std::mutex> l(mu);
      release = true;
    }
    cv.notify_all();
    blocked.join();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_LT(took, std::chrono::seconds(30)) << "rate limits " << limits;
  }
}

// The public health route tells every client the application's name and whether mail is sent,
// as the stored settings say at the time of the request.
TEST_F(AppTest, HealthCarriesTheAppNameAndWhetherMailIsOn) {
  App app(Options());
  ASSERT_TRUE(app.Bootstrap());
  ASSERT_TRUE(Configure(app, [](settings::Settings& s) { s.meta.app_name = "Fenwick KB"; }));
  Serving serving(app);
  ASSERT_NE(serving.port(), 0);
  auto health = [&] {
    auto r = Fetch(serving.port(), "GET", "/api/health");
    // An ASSERT can't be used here, because it returns void and this lambda returns a value.
    EXPECT_TRUE(r && r->status == 200);
    // Parsing with exceptions off yields a discarded value for malformed JSON, so the comparison
    // fails instead of throwing.
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  };
  EXPECT_EQ(health(),
            (nlohmann::json{{"status", 200},
                            {"message", "API is healthy."},
                            {"data", {{"appName", "Fenwick KB"}, {"mailEnabled", false}}}}));
  // Changed while the server runs; no restart is needed for the health route to report it.
  ASSERT_TRUE(Configure(app, [](settings::Settings& s) {
    s.smtp.enabled = true;
    s.smtp.host = "127.0.0.1";
    s.smtp.port = 2525;
  }));
  EXPECT_EQ(health()["data"]["mailEnabled"], true);
}

TEST_F(AppTest, RateLimitsFollowTheSettingsAndKeyOnTheTrustedClientAddress) {
  base::FakeClock clock;
  AppOptions options = Options();
  // Time moves only through Advance, so no tokens come back between requests however slow the
  // machine is. The clock is declared before the App and so outlives it.
  options.clock = &clock;
  App app(options);
  ASSERT_TRUE(app.Bootstrap());
  ASSERT_TRUE(Configure(app, [](settings::Settings& s) {
    s.rate_limits.enabled = true;
    // Two requests per 10 seconds for this path.
    s.rate_limits.rules = {{"/api/health", 2, 10, ""}};
  }));
  Serving serving(app);
  ASSERT_NE(serving.port(), 0);
  auto get = [&](const std::string& forwarded = {}) {
    std::string headers = forwarded.empty() ? "" : "X-Forwarded-For: " + forwarded + "\r\n";
    auto r = Fetch(serving.port(), "GET", "/api/health", "", headers);
    return r ? *r : http::testing::WireResponse{};
  };

  EXPECT_EQ(get().status, 200);
  EXPECT_EQ(get().status, 200);
  auto refused = get();
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers.Get("Retry-After"), "5");  // one of two tokens back per 10 s
  EXPECT_NE(refused.body.find("\"status\":429"), std::string::npos) << refused.body;
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(get().status, 200);
  // Forwarding headers are not trusted unless the settings name them: one client.
  EXPECT_EQ(get("10.0.0.1").status, 200);
  EXPECT_EQ(get("10.0.0.2").status, 429);

  // Trusted: the rightmost address of the list, or the leftmost when asked for.
  ASSERT_TRUE(
      Configure(app, [](settings::Settings& s) { s.trusted_proxy.headers = {"X-Forwarded-For"}; }));
  struct Case {
    bool leftmost;
    std::vector<std::pair<std::string, int>> requests;
  } cases[] = {
      {false,
       {{"9.9.9.9, 10.0.0.1", 200},
        {"8.8.8.8, 10.0.0.1", 200},
        {"7.7.7.7,10.0.0.1", 429},
        {"9.9.9.9, 10.0.0.2", 200},
        {"not-an-ip", 200}}},
      {true,
       {{"7.7.7.7, 10.0.0.1", 200},
        {"7.7.7.7, 10.0.0.2", 200},
        {"7.7.7.7, 10.0.0.3", 429},
        {"6.6.6.6, 10.0.0.3", 200}}},
  };
  for (const Case& c : cases) {
    // Every change starts the buckets afresh.
    ASSERT_TRUE(Configure(
        app, [&](settings::Settings& s) { s.trusted_proxy.use_leftmost_ip = c.leftmost; }));
    for (const auto& [forwarded, status] : c.requests) {
      EXPECT_EQ(get(forwarded).status, status) << c.leftmost << " " << forwarded;
    }
  }

  // Action tags: sign-ins of one collection.
  ASSERT_TRUE(Configure(app, [](settings::Settings& s) {
    // With no trusted header, requests are again counted by the connection's own address.
    s.trusted_proxy.headers.clear();
    // This replaces the health rule, so the plain get below is no longer limited.
    s.rate_limits.rules = {{"users:auth", 1, 10, ""}};
  }));
  // The credentials are wrong on purpose: 400 means the limiter let the attempt through, 429 that
  // it stopped it. Failed sign-ins use up the budget too, and "_superusers" isn't covered by the
  // "users:auth" rule.
  auto sign_in = [&](std::string_view collection) {
    std::string target = "/api/collections/" + std::string(collection) + "/auth-with-password";
    auto r = Fetch(serving.port(), "POST", target, R"({"identity":"x@example.com","password":"x"})",
                   "Content-Type: application/json\r\n");
    return r ? r->status : 0;
  };
  EXPECT_EQ(sign_in("users"), 400);
  EXPECT_EQ(sign_in("users"), 429);
  EXPECT_EQ(sign_in("_superusers"), 400);
  EXPECT_EQ(get().status, 200);

  // Excluded ranges and switching the limits off.
  ASSERT_TRUE(Configure(app, [](settings::Settings& s) {
    s.trusted_proxy.headers.clear();
    s.rate_limits.excluded = {"127.0.0.0/8"};
  }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get().status, 200);
  ASSERT_TRUE(Configure(app, [](settings::Settings& s) {
    s.rate_limits.excluded.clear();
    s.rate_limits.enabled = false;
  }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get().status, 200);
}

TEST_F(AppTest, SmtpSettingsChooseTheMailer) {
  App app(Options());
  ASSERT_TRUE(app.Bootstrap());
  mail::Message message;
  message.to = {{"", "someone@example.com"}};
  message.subject = "hi";
  message.text = "hello";
  EXPECT_TRUE(app.Mailer().Send(base::Context::Background(), message));  // mail off

  // A port nobody listens on: the SMTP mailer made from the settings reports it.
  int port = 0;
  {
    // Binding to port 0 and stopping again yields a port number that was just free, so a
    // connection to it should be refused.
    http::Server probe{http::ServerOptions{}};
    http::Router router;
    ASSERT_TRUE(probe.Start(router, "127.0.0.1:0"));
    std::string addr = probe.address();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    probe.Stop(std::chrono::milliseconds(0));
  }
  ASSERT_TRUE(Configure(app, [&](settings::Settings& s) {
    s.smtp.enabled = true;
    s.smtp.host = "127.0.0.1";
    s.smtp.port = port;
  }));
  // The mailer is fetched from the App again after each settings change, not held across it.
  auto sent = app.Mailer().Send(base::Context::Background(), message);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().Text().find("smtp: "), std::string::npos) << sent.error().Text();
  EXPECT_NE(sent.error().Text().find(std::to_string(port)), std::string::npos);

  ASSERT_TRUE(Configure(app, [](settings::Settings& s) { s.smtp.enabled = false; }));
  EXPECT_TRUE(app.Mailer().Send(base::Context::Background(), message));
}

TEST_F(AppTest, LogStoreAndBackupScheduleFollowTheBootstrap) {
  App app(Options());
  ASSERT_TRUE(app.Bootstrap());
  ASSERT_TRUE(app.Logs());
  ASSERT_TRUE(Configure(app, [](settings::Settings& s) {
    s.logs.min_level = 4;
    s.backups.cron = "0 3 * * *";
  }));
  // The new level reaches the open log store without another bootstrap.
  EXPECT_EQ(app.Logs()->min_level(), 4);
  auto jobs = app.Cron().JobIds();
  EXPECT_NE(std::find(jobs.begin(), jobs.end(), backup::kCronJobId), jobs.end());

  // Level 8 is above the minimum of 4 set earlier, so the entry is kept.
  app.Logs()->Log(base::Context::Background(), 8, "kept at terminate", {});
  app.Terminate();  // flushes the pending entry and drops the backup job
  EXPECT_FALSE(app.Logs());
  EXPECT_EQ(app.Cron().Total(), 0u);
  // Opened only after Terminate has released the App's own log store, so the entry must come from
  // disk and not from a pending buffer.
  auto reopened = logstore::LogStore::OpenDataDir(app.DataDir());
  ASSERT_TRUE(reopened) << reopened.error().Text();
  auto entries = (*reopened)->List();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().message, "kept at terminate");
}

}  // namespace
}  // namespace tallowfen::framework
