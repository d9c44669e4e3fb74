// The personal edition's first run against the real binary: the setup key on the console, the
// two setup routes, and sign-in of the first user afterwards.
#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace tallowfen::e2e {
namespace {

constexpr std::string_view kStatus = "/api/tallowfen/v1/system/init-status";
constexpr std::string_view kInitialize = "/api/tallowfen/v1/system/initialize";

TEST(FirstRunTest, SetupKeyGuardsInitializationOnce) {
  if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
  Standin convert;
  ASSERT_TRUE(convert.ok());
  Server server(ServerOptions{.config = {.importer_url = convert.url()}});
  ASSERT_TRUE(server.Start()) << server.Stderr();

  std::vector<std::string> keys = server.SetupKeys();
  ASSERT_EQ(keys.size(), 1u) << server.Stdout();
  const std::string key = keys[0];
  EXPECT_EQ(key.size(), 32u);
  // The address of the port the server took (the configuration asks for any free one).
  EXPECT_NE(server.Stdout().find("Open: " + server.Url("/install") + " "), std::string::npos)
      << server.Stdout();

  HttpReply no_key = Http("GET", server.Url(kStatus));
  EXPECT_EQ(no_key.status, 401);
  EXPECT_EQ(no_key.Json().value("message", ""), "Setup key required.");
  HttpReply wrong = Http("GET", server.Url(kStatus), {{"X-Setup-Key", std::string(32, '0')}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.Json().value("message", ""), "Invalid setup key.");
  HttpReply status = Http("GET", server.Url(kStatus), {{"X-Setup-Key", key}});
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.Json(), nlohmann::json({{"initialized", false}}));

  const std::vector<std::pair<std::string, std::string>> with_key = {{"X-Setup-Key", key}};
  HttpReply short_pw = HttpJson("POST", server.Url(kInitialize),
                                {{"email", "ada@example.com"}, {"password", "1234567"}}, with_key);
  EXPECT_EQ(short_pw.status, 400);
  EXPECT_EQ(short_pw.Json().value("message", ""), "Password must be at least 8 characters.");

  HttpReply ok = HttpJson("POST", server.Url(kInitialize),
                          {{"email", "ada@example.com"}, {"password", "12345678"}}, with_key);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"success":true,"message":"System initialized successfully"})");

  // Afterwards: no key needed, initialised, and a second initialisation is refused.
  HttpReply after = Http("GET", server.Url(kStatus));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.Json(), nlohmann::json({{"initialized", true}}));
  HttpReply again = HttpJson("POST", server.Url(kInitialize),
                             {{"email", "eve@example.com"}, {"password", "12345678"}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.Json().value("message", ""), "System is already initialized.");

  // The administrator's user signs in, verified, with the account made for it.
  HttpReply login = HttpJson("POST", server.Url("/api/collections/users/auth-with-password"),
                             {{"identity", "ada@example.com"}, {"password", "12345678"}});
  ASSERT_EQ(login.status, 200) << login.body;
  nlohmann::json auth = login.Json();
  EXPECT_FALSE(auth.value("token", "").empty());
  EXPECT_TRUE(auth["record"].value("verified", false)) << login.body;
  std::string account = auth["record"].value("account", "");
  ASSERT_FALSE(account.empty()) << login.body;
  HttpReply acc = Http("GET", server.Url("/api/collections/accounts/records/" + account),
                       {{"Authorization", auth["token"].get<std::string>()}});
  EXPECT_EQ(acc.status, 200) << acc.body;
  EXPECT_EQ(acc.Json().value("name", ""), "ada's account");

  EXPECT_EQ(server.Stop(), 0);
}

TEST(FirstRunTest, NoSetupKeyOnceInitialized) {
  if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
  Standin convert;
  ASSERT_TRUE(convert.ok());
  Server server(ServerOptions{.config = {.importer_url = convert.url()}});
  ASSERT_TRUE(server.Start()) << server.Stderr();
  std::vector<std::string> keys = server.SetupKeys();
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_EQ(
      HttpJson("POST", server.Url(kInitialize),
               {{"email", "ada@example.com"}, {"password", "12345678"}}, {{"X-Setup-Key", keys[0]}})
          .status,
      200);
  ASSERT_EQ(server.Stop(), 0);
  // A second start on the same data directory prints no key.
  ASSERT_TRUE(server.Start()) << server.Stderr();
  EXPECT_TRUE(server.SetupKeys().empty()) << server.Stdout();
  EXPECT_EQ(server.Stop(), 0);
}

// The banner is the last thing a first start shows: the start-up log is complete before it.
// One-off commands issue no key (it could not be used: their process does not serve).
TEST(FirstRunTest, BannerFollowsTheStartUpLogAndOnlyServingShowsIt) {
  if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
  Standin convert;
  ASSERT_TRUE(convert.ok());
  TempDir dir;
  WriteFile(dir.path() / "config.yaml", ConfigYaml({.importer_url = convert.url()}));
  auto options = [&](std::vector<std::string> command) {
    Process::Options p;
    p.cwd = dir.path();
    p.env = {{"VQ_CONFIG_FILE", ""}};
    p.args = {"--config", (dir.path() / "config.yaml").string(), "--dir",
              (dir.path() / "data").string()};
    p.args.insert(p.args.end(), command.begin(), command.end());
    return p;
  };
  for (std::vector<std::string> command : {std::vector<std::string>{"superuser", "--help"},
                                           {"migrate", "up"},
                                           {"seed", "password-hash", "s3cret-pass"}}) {
    RunResult r = RunOnce(options(command));
    EXPECT_EQ(r.exit_code, 0) << command[0] << "\n" << r.err;
    EXPECT_EQ(r.out.find("SETUP KEY"), std::string::npos) << command[0] << "\n" << r.out;
  }

  Process serve(options({"serve"}));
  ASSERT_TRUE(serve.WaitForOutput("SETUP KEY", false)) << serve.Stderr();
  // Seen as soon as the banner appeared: the server had logged its start already.
  EXPECT_TRUE(HasLogMessage(serve.Stderr(), "Server started")) << serve.Stderr();
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(), 0);
}

// The verification mail of the new user cannot be sent (nothing listens on the SMTP port): the
// first run fails as a whole, stores nothing, and can be run again.
TEST(FirstRunTest, AFailedMailLeavesNothingBehind) {
  if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
  Standin convert;
  ASSERT_TRUE(convert.ok());
  ServerOptions options{.config = {.importer_url = convert.url()}};
  options.config.extra_yaml = SmtpYaml(FreePort()) + R"(features:
  auto_send_verification_email: true
)";
  Server server(std::move(options));
  ASSERT_TRUE(server.Start()) << server.Stderr();
  std::vector<std::string> keys = server.SetupKeys();
  ASSERT_EQ(keys.size(), 1u) << server.Stdout();
  const std::vector<std::pair<std::string, std::string>> with_key = {{"X-Setup-Key", keys[0]}};

  HttpReply failed = HttpJson("POST", server.Url(kInitialize),
                              {{"email", "ada@example.com"}, {"password", "12345678"}}, with_key);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(failed.body.find("System initialized successfully"), std::string::npos);
  HttpReply status = Http("GET", server.Url(kStatus), with_key);
  EXPECT_EQ(status.Json(), nlohmann::json({{"initialized", false}})) << status.body;
  HttpReply login = HttpJson("POST", server.Url("/api/collections/users/auth-with-password"),
                             {{"identity", "ada@example.com"}, {"password", "12345678"}});
  EXPECT_EQ(login.status, 400) << login.body;
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace tallowfen::e2e
