#include "framework/app.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <sstream>
#include <thread>

#include "framework/http/wire_client.h"

namespace tallowfen::framework {
namespace {

using http::testing::Fetch;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tf_app_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class AppTest : public ::testing::Test {
 protected:
  AppOptions Options() {
    AppOptions o;
    o.data_dir = dir_.path() / "data";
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
  EXPECT_EQ(out_.str().find("migrate"), std::string::npos);
}

TEST_F(AppTest, BootstrapHandlersSeeTheResultOfNext) {
  App app(Options());
  std::vector<std::string> order;
  app.OnBootstrap().Bind([&](BootstrapEvent& e, const store::Next& next) {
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
  app.SetDataDir(file);
  EXPECT_FALSE(app.Bootstrap());
  EXPECT_EQ(order, (std::vector<std::string>{"after:ready", "after:failed"}));
  EXPECT_FALSE(app.IsBootstrapped());
}

TEST_F(AppTest, RecordHooksFollowTheStoreAcrossBootstraps) {
  App app(Options());
  int created = 0;
  app.OnRecordAfterCreateSuccess().Bind(
      [&](store::RecordEvent&, const store::Next& next) {
        ++created;
        return next();
      },
      {"users"});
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
    app.OnTerminate().Bind({[&, priority, fail](TerminateEvent& e, const store::Next& next) {
                              order.push_back(priority);
                              EXPECT_TRUE(e.app->IsBootstrapped());
                              if (fail) return base::Status(base::Fail("boom"));
                              return next();
                            },
                            {},
                            priority,
                            ""});
  };
  bind(10, false);
  bind(-5000, false);
  app.Terminate();
  EXPECT_EQ(order, (std::vector<int>{-5000, 10}));
  EXPECT_FALSE(app.IsBootstrapped());
  // A failing handler is logged, never thrown back.
  ASSERT_TRUE(app.Bootstrap());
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
  ASSERT_TRUE(app.Execute({"superuser", "create", "root@example.com", "firstpass123"}));
  EXPECT_TRUE(find("root@example.com")->ValidatePassword("firstpass123"));
  EXPECT_FALSE(app.Execute({"superuser", "create", "root@example.com", "firstpass123"}));
  EXPECT_FALSE(app.Execute({"superuser", "update", "nobody@example.com", "x1234567890"}));

  in_.str("frominput123\n");
  ASSERT_TRUE(app.Execute({"superuser", "upsert", "root@example.com"}));
  EXPECT_TRUE(find("root@example.com")->ValidatePassword("frominput123"));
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
  app.OnServe().Bind([&](ServeEvent& e, const store::Next& next) {
    ++serves;
    e.router->GET("/custom", [](http::Event& ev) { return ev.String(200, "mine"); });
    return next();
  });
  ASSERT_TRUE(app.Bootstrap());
  for (int round = 0; round < 2; ++round) {
    base::Status result = base::Fail("not run");
    std::thread serve([&] { result = app.Execute({"serve"}); });
    auto addr = app.WaitListening(std::chrono::seconds(10));
    if (!addr) {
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
  auto st = app.Execute({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "routes failed");
  EXPECT_EQ(app.Server(), nullptr);

  App busy(Options());
  busy.SetServeHttp("256.0.0.1:1");
  EXPECT_FALSE(busy.Execute({"serve"}));
}

}  // namespace
}  // namespace tallowfen::framework
