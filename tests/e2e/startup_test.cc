// The process as an operator meets it: missing configuration, help, start failures with their
// exit codes and hints, and a graceful stop on SIGTERM.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "testing/loopback.h"
#include "testing/wait.h"

namespace tallowfen::e2e {
namespace {

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
  }
  // A run in an empty directory, with no configuration found through the environment.
  RunResult RunBare(std::vector<std::string> args) {
    Process::Options p;
    p.cwd = dir_.path();
    p.args = std::move(args);
    p.env = {{"VQ_CONFIG_FILE", ""}, {"HOME", dir_.path().string()}};
    return RunOnce(std::move(p));
  }
  TempDir dir_;
};

TEST_F(StartupTest, NoConfigurationIsAConfigurationError) {
  RunResult r = RunBare({"--dir", (dir_.path() / "data").string()});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(r.err.starts_with("configuration error: config file not found: config.yaml\n"))
      << r.err;
  // Nothing was initialised: no data directory.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data"));
}

TEST_F(StartupTest, HelpListsCommandsWithoutMigrate) {
  RunResult r = RunBare({"--help"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const char* command : {"seed", "superuser", "serve"})
    EXPECT_NE(r.out.find(command), std::string::npos) << command << "\n" << r.out;
  EXPECT_EQ(r.out.find("migrate"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("configuration error"), std::string::npos) << r.err;
}

TEST_F(StartupTest, PortInUseFailsToStartWithExitCode3) {
  Standin convert;
  ASSERT_TRUE(convert.ok());
  // Hold a listening socket on a loopback port.
  testing::LoopbackPort taken;
  ASSERT_TRUE(taken.Listen());
  int port = taken.port();

  ServerOptions o;
  o.config.importer_url = convert.url();
  o.config.listen_address = "127.0.0.1:" + std::to_string(port);
  o.config.log_level = "trace";
  Server server(o);
  EXPECT_FALSE(server.Start());
  EXPECT_EQ(server.process()->Wait(), 3);
  std::string err = server.Stderr();
  EXPECT_NE(err.find("\nstart failed: serve failed: "), std::string::npos) << err;
  // The terminate handlers do not run on this path, but the shut-down does.
  EXPECT_FALSE(HasLogMessage(err, "Termination event triggered"));
  EXPECT_TRUE(HasLogMessage(err, "Shutdown complete")) << err;
  // The address is taken before any background work starts.
  EXPECT_FALSE(HasLogMessage(err, "Starting background services...")) << err;
}

// A second server on the data directory of a running one stops before it opens the database:
// it names the directory and the holder, ends as a failed start, and leaves the first server's
// state as it was (its setup key, which a second start-up would have replaced, still works).
// A one-off command still runs beside the server.
TEST_F(StartupTest, ASecondServerOnAHeldDataDirectoryStopsBeforeItsStartUp) {
  Standin convert;
  ASSERT_TRUE(convert.ok());
  Server server(ServerOptions{.config = {.importer_url = convert.url()}});
  ASSERT_TRUE(server.Start()) << server.Stderr();
  ASSERT_TRUE(tallowfen::testing::WaitFor([&] { return server.SetupKeys().size() == 1; },
                                          std::chrono::seconds(30), std::chrono::milliseconds(50)));

  RunResult second = server.RunCommand({"serve"});
  EXPECT_EQ(second.exit_code, 3) << second.err;
  const std::string message = "the data directory " + server.DataDir().string() +
                              " is in use by another tallowfen process (pid " +
                              std::to_string(server.process()->pid()) +
                              "); stop it or use another --dir";
  EXPECT_NE(second.err.find("start failed: " + message), std::string::npos) << second.err;
  for (const char* step : {"Initializing filesystem...", "Starting background services...",
                           "Server started", "Applied migration"})
    EXPECT_FALSE(HasLogMessage(second.err, step)) << step << "\n" << second.err;
  EXPECT_TRUE(server.process()->Running());

  Session owner = InitializeFirstUser(server, "ada@example.com", "password123");
  EXPECT_FALSE(owner.token.empty()) << owner.record.dump();
  // The one-off commands that may run beside a server still do.
  EXPECT_EQ(
      server.RunCommand({"superuser", "create", "root@example.com", "root-pass-123456"}).exit_code,
      0);
  EXPECT_EQ(server.Stop(), 0) << server.Stderr();

  // Once the first has stopped, the directory serves again.
  ASSERT_TRUE(server.Start()) << server.Stderr();
  EXPECT_EQ(Http("GET", server.Url("/api/health")).status, 200);
  EXPECT_EQ(server.Stop(), 0);
}

// A required service that cannot be built stops the initialisation: exit code 2, with the
// service named (the construction is made to fail with the test switch of the factory). The
// switch reaches a service of every layer; a service of phase 2 stops the serve hook instead
// (a failed start), and a name that is no service stops the initialisation.
TEST_F(StartupTest, AServiceThatCannotBeBuiltStopsTheInitialisationWithExitCode2) {
  Standin convert;
  ASSERT_TRUE(convert.ok());
  struct Case {
    std::string service;
    int exit_code;
    std::string report;
  };
  const std::string init = "\ninitialize failed: ";
  const std::string phase_one = init + "failed to initialize services: failed to create services: ";
  const Case cases[] = {
      {"llm_service_locator", 2,
       phase_one + "failed to create service llm: failed to register service llm_service_locator: "
                   "the construction of llm_service_locator was made to fail"},
      {"search", 2,
       phase_one + "failed to create service search: the construction of search was made to fail"},
      {"tool_registry", 2,
       phase_one +
           "failed to create service tool_registry: the construction of tool_registry was made "
           "to fail"},
      {"mcp_registry", 2,
       phase_one +
           "failed to create service mcp: the construction of mcp_registry was made to fail"},
      {"workflow_step_runner", 3,
       "\nstart failed: serve failed: filesystem-dependent services: failed to create service "
       "workflow_trigger_handler: failed to register service workflow_step_runner: the "
       "construction of workflow_step_runner was made to fail"},
      {"no_such_service", 2,
       init + "TALLOWFEN_TEST_FAIL_CONSTRUCTION names no service: \"no_such_service\""},
  };
  for (const Case& c : cases) {
    ServerOptions o;
    o.config.importer_url = convert.url();
    o.env = {{"TALLOWFEN_TEST_FAIL_CONSTRUCTION", c.service}};
    Server server(o);
    EXPECT_FALSE(server.Start()) << c.service;
    EXPECT_EQ(server.process()->Wait(), c.exit_code) << c.service;
    std::string err = server.Stderr();
    EXPECT_NE(err.find(c.report), std::string::npos) << c.service << "\n" << err;
    // Nothing was served.
    EXPECT_FALSE(HasLogMessage(err, "Workspace API endpoints registered")) << c.service;
  }
}

TEST_F(StartupTest, UnreachableConversionServiceFailsWithHints) {
  std::string url;
  {
    Standin gone;
    ASSERT_TRUE(gone.ok());
    url = gone.url();
  }  // stopped: its port refuses connections now
  ServerOptions o;
  o.config.importer_url = url;
  o.config.stderr_output = false;  // also shows the logging-destination hint
  Server server(o);
  EXPECT_FALSE(server.Start());
  EXPECT_EQ(server.process()->Wait(), 3);
  std::string err = server.Stderr();
  EXPECT_NE(err.find("start failed: serve failed: filesystem-dependent services: failed to create "
                     "service pipeline: docling importer unreachable: " +
                     url + "\n"),
            std::string::npos)
      << err;
  for (const char* hint :
       {"  → Start Docling-serve before running tallowfen serve (Personal edition requires it).\n",
        "  → See README.md, section \"Running locally\"",
        "  → Confirm importer.url in your config matches the Docling port (default "
        "http://localhost:8491).\n",
        "  → Check nothing else is bound to that port and Docling logs for startup errors.\n",
        "  → logging.stderr_output and logging.framework_forward are both off"})
    EXPECT_NE(err.find(hint), std::string::npos) << hint << "\n" << err;
}

TEST_F(StartupTest, SigtermWhileServingStopsGracefully) {
  Standin convert;
  ASSERT_TRUE(convert.ok());
  Server server(ServerOptions{.config = {.importer_url = convert.url(), .log_level = "trace"}});
  ASSERT_TRUE(server.Start()) << server.Stderr();
  EXPECT_EQ(Http("GET", server.Url("/api/health")).status, 200);
  EXPECT_EQ(server.Stop(), 0) << server.Stderr();
  std::string err = server.Stderr();
  for (const char* message :
       {"Shutdown signal received", "Termination event triggered", "Shutdown complete"})
    EXPECT_TRUE(HasLogMessage(err, message)) << message << "\n" << err;
  EXPECT_EQ(err.find("start failed"), std::string::npos) << err;
}

// A superuser command run beside the serving process: the server notices the other process's
// write, so a changed password or a deleted superuser ends the tokens signed in before.
TEST_F(StartupTest, SuperuserCommandsBesideTheServerEndOldTokens) {
  Standin convert;
  ASSERT_TRUE(convert.ok());
  Server server(ServerOptions{.config = {.importer_url = convert.url()}});
  for (const char* email : {"root@example.com", "other@example.com"}) {
    ASSERT_EQ(server.RunCommand({"superuser", "create", email, "root-pass-123456"}).exit_code, 0);
  }
  ASSERT_TRUE(server.Start()) << server.Stderr();
  auto sign_in = [&](const std::string& email, const std::string& password) {
    HttpReply r = HttpJson("POST", server.Url("/api/collections/_superusers/auth-with-password"),
                           {{"identity", email}, {"password", password}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("token", "");
  };
  auto collections = [&](const std::string& token) {
    return Http("GET", server.Url("/api/collections"), {{"Authorization", token}}).status;
  };
  std::string root = sign_in("root@example.com", "root-pass-123456");
  std::string other = sign_in("other@example.com", "root-pass-123456");
  for (int i = 0; i < 3; ++i) {  // the signed-in record read once, then from the server's copy
    ASSERT_EQ(collections(root), 200);
    ASSERT_EQ(collections(other), 200);
  }

  ASSERT_EQ(
      server.RunCommand({"superuser", "update", "root@example.com", "new-pass-123456"}).exit_code,
      0);
  ASSERT_EQ(server.RunCommand({"superuser", "delete", "other@example.com"}).exit_code, 0);
  EXPECT_TRUE(tallowfen::testing::WaitFor(
      [&] { return collections(root) != 200 && collections(other) != 200; },
      std::chrono::seconds(30), std::chrono::milliseconds(100)));
  EXPECT_EQ(collections(sign_in("root@example.com", "new-pass-123456")), 200);
}

TEST_F(StartupTest, UnknownApiPathAndFrontEndCatchAll) {
  Standin convert;
  ASSERT_TRUE(convert.ok());
  Server server(ServerOptions{.config = {.importer_url = convert.url()}});
  ASSERT_TRUE(server.Start()) << server.Stderr();
  HttpReply api = Http("GET", server.Url("/api/no-such-route"));
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.Json().value("message", ""), "API route not found.") << api.body;
  HttpReply missing = Http("GET", server.Url("/no-such-page-anywhere"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Json().value("message", ""), "File not found.") << missing.body;
  // A protocol-relative target is never produced from the request path.
  HttpReply docs = Http("GET", server.Url("/docs/"));
  EXPECT_EQ(docs.status, 301);
  EXPECT_EQ(docs.Header("Location"), "/docs/index");
}

TEST_F(StartupTest, SeedCommandsRunAfterBootstrap) {
  WriteFile(dir_.path() / "config.yaml", ConfigYaml({.importer_url = "http://127.0.0.1:1"}));
  auto run = [&](std::vector<std::string> args, std::string input = {}) {
    Process::Options p;
    p.cwd = dir_.path();
    p.args = {"--config", (dir_.path() / "config.yaml").string(), "--dir",
              (dir_.path() / "data").string()};
    p.args.insert(p.args.end(), args.begin(), args.end());
    p.stdin_text = std::move(input);
    return RunOnce(std::move(p));
  };
  RunResult bad = run({"seed", "--seed-config", "embedded:../config.yaml"});
  EXPECT_EQ(bad.exit_code, 1) << bad.err;
  EXPECT_TRUE(HasLogMessage(bad.err, "Failed to resolve seed config path")) << bad.err;
  EXPECT_NE(bad.err.find("invalid embedded seed filename \\\"../config.yaml\\\""),
            std::string::npos)
      << bad.err;

  RunResult hash = run({"seed", "password-hash", "-"}, "s3cret-pass\n");
  EXPECT_EQ(hash.exit_code, 0) << hash.err;
  // The hash line is the last line of standard output.
  std::string out = hash.out;
  ASSERT_TRUE(out.ends_with("\n")) << out;
  out.pop_back();
  std::string line = out.substr(out.rfind('\n') + 1);
  EXPECT_TRUE(line.starts_with("$2b$10$")) << line;
  EXPECT_EQ(line.size() - line.find('|') - 1, 32u) << line;
}

}  // namespace
}  // namespace tallowfen::e2e
