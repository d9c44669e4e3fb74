// The MCP client against the fake server in each of its reply modes.
#include "mcp/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/mcp_fake.h"
#include "testing/wait.h"

namespace tallowfen::mcp {
namespace {

using fakes::MCPFake;
using fakes::MCPFakeTool;
using fakes::MCPReplyMode;
using nlohmann::json;

// The three tools cover the three shapes of a reply: plain text, an error flagged inside the
// result, and structured data with empty content. The order matters, as a test expects "echo"
// first.
std::vector<MCPFakeTool> SampleTools() {
  MCPFakeTool echo{"echo",
                   "Echoes",
                   {{"type", "object"}},
                   nullptr,
                   {{"content", {{{"type", "text"}, {"text", "hello"}}}}}};
  MCPFakeTool broken{"broken",
                     "Fails",
                     {{"type", "object"}},
                     nullptr,
                     {{"content", {{{"type", "text"}, {"text", "it broke"}}}}, {"isError", true}}};
  MCPFakeTool structured{"stats",
                         "Numbers",
                         {{"type", "object"}},
                         nullptr,
                         {{"content", json::array()}, {"structuredContent", {{"count", 3}}}}};
  return {echo, broken, structured};
}

// The Content-Type is there to clash with the one the protocol needs; a test checks that it does
// not get through. X-Api-Key clashes with nothing and must arrive with every request checked.
TransportOptions Options(const MCPFake& fake) {
  TransportOptions o;
  o.url = fake.url();
  o.headers = {{"X-Api-Key", "k-123"}, {"Content-Type", "text/plain"}};
  o.timeout = std::chrono::seconds(5);
  return o;
}

// The name is used as the test's suffix, so it must be unique and made of letters, digits and
// underscores.
struct ModeCase {
  const char* name;
  MCPReplyMode mode;
  bool stateless;
};

class ClientModeTest : public ::testing::TestWithParam<ModeCase> {};

// One whole conversation per mode: initialise, list, call (text, error, structured), close.
TEST_P(ClientModeTest, InitializesListsCallsAndCloses) {
  MCPFake fake;
  // The mode is set before the client initialises, so the handshake has to cope with it too.
  fake.SetMode(GetParam().mode);
  fake.SetStateless(GetParam().stateless);
  fake.SetTools(SampleTools());
  Client client(Options(fake));
  ASSERT_TRUE(client.Initialize(base::Context::Background()));
  EXPECT_EQ(client.NegotiatedProtocolVersion(), "2025-11-25");
  // A stateless server hands out no session, so the id is empty in exactly that case.
  EXPECT_EQ(client.SessionId().empty(), GetParam().stateless);

  auto tools = client.ListTools(base::Context::Background());
  ASSERT_TRUE(tools) << tools.error().Text();
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[0].name, "echo");

  auto echo = client.CallTool(base::Context::Background(), "echo", json::object());
  ASSERT_TRUE(echo) << echo.error().Text();
  ASSERT_EQ(echo->content.size(), 1u);
  EXPECT_EQ(echo->content[0].text, "hello");
  EXPECT_FALSE(echo->is_error);
  // A tool that fails is still an answered call: the result is there and carries the error flag.
  // An unknown tool, in contrast, gives a failed call.
  auto broken = client.CallTool(base::Context::Background(), "broken", json::object());
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->is_error);
  auto stats = client.CallTool(base::Context::Background(), "stats", json::object());
  ASSERT_TRUE(stats);
  EXPECT_TRUE(stats->has_structured_content);
  EXPECT_EQ(stats->structured_content["count"], 3);
  ASSERT_TRUE(client.Close(base::Context::Background()));

  // Every request after initialize carried the session and the version; our own headers went
  // with each, and none replaced a protocol header.
  for (const auto& r : fake.Requests()) {
    // The initialize request goes out before a session or version is agreed, and a request other
    // than POST, such as the closing DELETE, is not held to these checks.
    if (r.rpc_method == "initialize" || r.http_method != "POST") continue;
    // Answers to the server's pings during initialize precede the negotiated version.
    if (!r.rpc_method.empty()) {
      EXPECT_EQ(r.protocol_version, "2025-11-25") << r.rpc_method;
    }
    if (!GetParam().stateless) {
      // The client is closed by now, so this also relies on the session id staying readable after
      // Close.
      EXPECT_EQ(r.session_id, client.SessionId()) << r.rpc_method;
    }
    bool key = false;
    for (const auto& [n, v] : r.headers) {
      if (n == "X-Api-Key" && v == "k-123") key = true;
      if (n == "Content-Type") {
        EXPECT_EQ(v, "application/json");
      }
    }
    EXPECT_TRUE(key);
  }
  EXPECT_EQ(fake.Count("notifications/initialized"), 1u);
  // Closing ends the session with one DELETE; without a session there is nothing to end.
  EXPECT_EQ(fake.CountHttp("DELETE"), GetParam().stateless ? 0u : 1u);
  if (GetParam().mode == MCPReplyMode::kPingFirst) {
    EXPECT_GE(fake.AnsweredPings(), 4u);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientModeTest,
                         ::testing::Values(ModeCase{"json", MCPReplyMode::kJson, false},
                                           ModeCase{"sse", MCPReplyMode::kSse, false},
                                           ModeCase{"stateless", MCPReplyMode::kJson, true},
                                           ModeCase{"priming", MCPReplyMode::kPriming, false},
                                           ModeCase{"ping_first", MCPReplyMode::kPingFirst, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Seven tools in pages of three need three requests, 3 + 3 + 1.
TEST(ClientTest, FollowsPagesAndStopsAtRepeatedCursorsAndLimits) {
  MCPFake fake;
  std::vector<MCPFakeTool> many;
  for (int i = 0; i < 7; ++i) many.push_back({"t" + std::to_string(i), "", {{"type", "object"}}});
  fake.SetTools(many);
  fake.SetPageSize(3);
  Client client(Options(fake));
  ASSERT_TRUE(client.Initialize(base::Context::Background()));
  auto all = client.ListTools(base::Context::Background());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 7u);
  EXPECT_EQ(fake.Count("tools/list"), 3u);

  // A limit shortens the list and is not an error. Two pages of three give 6 tools, and a limit of
  // 4 cuts inside the second page.
  auto capped = client.ListTools(base::Context::Background(), {.max_pages = 2, .max_tools = 100});
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 6u);
  auto few = client.ListTools(base::Context::Background(), {.max_pages = 100, .max_tools = 4});
  ASSERT_TRUE(few);
  EXPECT_EQ(few->size(), 4u);

  // A server that always names the same cursor is read twice, not forever.
  fake.SetRepeatCursor(true);
  // The fake counts over its whole life, so only the difference belongs to this listing. The
  // second page brings the cursor already seen, which ends the loop.
  size_t before = fake.Count("tools/list");
  auto repeated = client.ListTools(base::Context::Background());
  ASSERT_TRUE(repeated);
  EXPECT_EQ(fake.Count("tools/list") - before, 2u);
}

TEST(ClientTest, InitializesAgainWhenTheServerForgotTheSession) {
  MCPFake fake;
  fake.SetTools(SampleTools());
  Client client(Options(fake));
  ASSERT_TRUE(client.Initialize(base::Context::Background()));
  std::string first = client.SessionId();
  fake.ExpireSessions();
  // The caller sees only a successful call. Behind it the client has met the lost session,
  // initialised a second time and got its answer under a new session id.
  auto r = client.CallTool(base::Context::Background(), "echo", json::object());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NE(client.SessionId(), first);
  EXPECT_EQ(fake.Count("initialize"), 2u);
}

TEST(ClientTest, ServerFailuresAndDeadlinesAreErrors) {
  MCPFake fake;
  fake.SetTools(SampleTools());
  fake.SetFailStatus(500);
  Client failing(Options(fake));
  auto st = failing.Initialize(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("500"), std::string::npos);

  fake.SetFailStatus(0);
  // The delay of 20 seconds applies to tool calls, so the client below can still initialise within
  // its 300 milliseconds.
  fake.SetCallDelay(std::chrono::seconds(20));
  TransportOptions o = Options(fake);
  o.timeout = std::chrono::milliseconds(300);
  Client slow(o);
  ASSERT_TRUE(slow.Initialize(base::Context::Background()));
  auto start = std::chrono::steady_clock::now();
  auto r = slow.CallTool(base::Context::Background(), "echo", json::object());
  EXPECT_FALSE(r);
  // The bound lies well above the timeout, to leave room for a slow machine, and well below the
  // delay, so a client that waited for the reply would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // The same client is still usable after a timeout. An unknown tool is an error of the protocol,
  // and its code, -32602 for invalid parameters in JSON-RPC, can be read from the error.
  auto unknown = slow.CallTool(base::Context::Background(), "nope", json::object());
  ASSERT_FALSE(unknown);
  const RpcError* rpc = base::As<RpcError>(unknown.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->code, -32602);
}

TEST(ClientTest, UnauthorizedIsAnAuthFailure) {
  MCPFake fake;
  fake.RequireAuthorization("Bearer right");
  TransportOptions o = Options(fake);
  o.headers = {{"Authorization", "Bearer wrong"}};
  Client client(o);
  auto st = client.Initialize(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsAuthFailure(st.error()));
}

// A hostile server answers each of our answers with a stream holding its next request: the
// client answers a bounded number of them, one after another, and the call still ends with the
// server's reply.
TEST(ClientTest, RequestsInsideAnswerStreamsAreBounded) {
  MCPFake fake;
  fake.SetTools(SampleTools());
  Client client(Options(fake));
  ASSERT_TRUE(client.Initialize(base::Context::Background()));
  // The mode changes only after the handshake, so the nested requests start with the tool call.
  fake.SetMode(MCPReplyMode::kPingStorm);
  auto r = client.CallTool(base::Context::Background(), "echo", json::object());
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->content.size(), 1u);
  EXPECT_EQ(r->content[0].text, "hello");
  EXPECT_GE(fake.StormAnswers(), 2u);  // answers inside answers were given
  EXPECT_LE(fake.StormAnswers(), 256u);
}

// Eight threads make five calls each, 40 in all, and both sides must count 40: no reply lost or
// mixed up, and no request sent twice. The short delay makes the calls overlap on the one client.
TEST(ClientTest, ConcurrentCallsOnOneClient) {
  MCPFake fake;
  fake.SetMode(MCPReplyMode::kSse);
  fake.SetTools(SampleTools());
  fake.SetCallDelay(std::chrono::milliseconds(20));
  Client client(Options(fake));
  ASSERT_TRUE(client.Initialize(base::Context::Background()));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto r = client.CallTool(base::Context::Background(), "echo", {{"i", j}});
        // Threads only count good replies; the total is judged after the joins, when no call is
        // still running.
        if (r && r->content.size() == 1 && r->content[0].text == "hello") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_EQ(fake.Count("tools/call"), 40u);
}

TEST(ClientTest, CloseEndsCallsInFlightAndRefusesNewOnes) {
  MCPFake fake;
  fake.SetTools(SampleTools());
  fake.SetCallDelay(std::chrono::seconds(20));
  TransportOptions long_calls = Options(fake);
  long_calls.timeout = std::chrono::seconds(60);  // only the close can end the call in time
  Client client(long_calls);
  ASSERT_TRUE(client.Initialize(base::Context::Background()));
  // Written by the other thread and read only after the join. An empty optional would mean that
  // the call never returned.
  std::optional<base::Result<CallToolResult>> result;
  std::thread caller([&] { result = client.CallTool(base::Context::Background(), "echo", {}); });
  // Close must find the call in flight, so the test waits until the server has counted it.
  EXPECT_TRUE(tallowfen::testing::WaitFor([&] { return fake.Count("tools/call") == 1; }));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.Close(base::Context::Background()));
  caller.join();
  // Ten seconds is less than both the server's delay of 20 and the client's timeout of 60, so an
  // earlier end can only come from the close.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  // A call made after the close fails with its own error, which lets callers tell a closed client
  // from a failing server.
  auto after = client.CallTool(base::Context::Background(), "echo", {});
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrClientClosed()));
}

}  // namespace
}  // namespace tallowfen::mcp
