// Our client against the official MCP SDK's streamable HTTP server (server.mjs under Node):
// initialise, list, call, an error result, and the end of the session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "mcp/bridge.h"
#include "mcp/client.h"

// POSIX leaves this declaration to the program; passing it on gives node the environment of the
// test.
extern char** environ;

namespace tallowfen::mcp {
namespace {

using nlohmann::json;

// Searches PATH by hand because posix_spawn, unlike posix_spawnp, wants a path and does no search.
// The first executable match wins; with PATH unset or no match the result is empty and the test is
// skipped.
std::string FindNode() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::filesystem::path candidate = std::filesystem::path(dir) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// A file that cannot be opened reads as empty text, so polling may start before there is output.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `node server.mjs`, its standard output in a file.
class NodeServer {
 public:
  NodeServer(const std::string& node, const std::filesystem::path& dir) {
    char tmpl[] = "/tmp/tf_mcp_interop_XXXXXX";
    out_ = std::filesystem::path(mkdtemp(tmpl)) / "stdout";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Takes effect in the child: descriptor 1 goes to the file, 2 to a second one beside it.
    // Files, unlike a pipe, need no reader to keep the child from blocking, and can be read again
    // from the start.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (out_.string() + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string script = (dir / "server.mjs").string();
    // posix_spawn wants non-const pointers and a null at the end; the strings must live until it
    // returns.
    std::vector<char*> argv = {const_cast<char*>(node.c_str()), const_cast<char*>(script.c_str()),
                               nullptr};
    if (posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~NodeServer() {
    // The check matters for -1, which kill would take as every process it may signal. Waiting
    // after the kill reaps the child before its directory is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::filesystem::remove_all(out_.parent_path());
  }
  // Waits (at most `timeout`) until the output holds `needle`.
  bool WaitFor(const std::string& needle, std::chrono::seconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    // Reads the whole output each time, so text printed before the call counts as well.
    while (std::chrono::steady_clock::now() < until) {
      if (Stdout().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string Stdout() const { return ReadAll(out_); }
  std::string Stderr() const { return ReadAll(out_.string() + ".err"); }
  int Port() const {
    std::string out = Stdout();
    size_t at = out.find("LISTENING ");
    // Ten is the length of "LISTENING " with its space: from "LISTENING 4123" atoi reads 4123.
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 10);
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

TEST(InteropTest, OfficialSdkServer) {
  const std::string node = FindNode();
  // A missing Node skips the test, while a missing SDK below fails it.
  if (node.empty()) GTEST_SKIP() << "node is not installed: the MCP interop test needs Node.js";
  const std::filesystem::path dir = TALLOWFEN_MCP_INTEROP_DIR;
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "run scripts/setup: it installs the pinned MCP SDK into " << dir;
  // Declared before the client, so the server still runs when the client is destroyed.
  NodeServer server(node, dir);
  ASSERT_TRUE(server.WaitFor("LISTENING", std::chrono::seconds(30))) << server.Stderr();

  TransportOptions options;
  options.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/mcp";
  options.timeout = std::chrono::seconds(10);
  Client client(options);
  ASSERT_TRUE(client.Initialize(base::Context::Background())) << server.Stderr();
  EXPECT_FALSE(client.SessionId().empty());
  EXPECT_FALSE(client.NegotiatedProtocolVersion().empty());
  EXPECT_EQ(client.ServerInfo().value("name", ""), "tallowfen-interop");

  auto tools = client.ListTools(base::Context::Background());
  ASSERT_TRUE(tools) << tools.error().Text();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].name, "add");
  RemoteToolInfo add = DescribeTool((*tools)[0]);
  EXPECT_EQ(add.input_schema["type"], "object");
  EXPECT_TRUE(add.input_schema["properties"].contains("a"));

  auto sum = client.CallTool(base::Context::Background(), "add", {{"a", 2}, {"b", 40}});
  ASSERT_TRUE(sum) << sum.error().Text();
  tools::ToolResult r = CallToolResultToToolResult(*sum);
  EXPECT_TRUE(r.succeeded);
  EXPECT_EQ(r.text, "42");

  auto failed = client.CallTool(base::Context::Background(), "fail", json::object());
  // In MCP a tool's own failure is a normal reply marked as an error, so the call succeeds and the
  // converted result shows the failure.
  ASSERT_TRUE(failed) << failed.error().Text();
  r = CallToolResultToToolResult(*failed);
  EXPECT_FALSE(r.succeeded);
  EXPECT_EQ(r.error, "failure on purpose");

  EXPECT_TRUE(client.Ping(base::Context::Background()));
  // Copied before Close, so that the line the server prints can be matched to this very session.
  const std::string session = client.SessionId();
  ASSERT_TRUE(client.Close(base::Context::Background()));
  EXPECT_TRUE(server.WaitFor("SESSION_CLOSED " + session, std::chrono::seconds(30)))
      << server.Stdout() << server.Stderr();
}

}  // namespace
}  // namespace tallowfen::mcp
