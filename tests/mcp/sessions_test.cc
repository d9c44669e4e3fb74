// Sessions follow the records: start on create, restart on a material change, stop on disable
// and delete; bridged tools reach the live session of their server id.
#include <gtest/gtest.h>

#include "fakes/mcp_fake.h"
#include "world.h"

namespace tallowfen::mcp {
namespace {

using fakes::MCPFake;
using fakes::MCPFakeTool;
using nlohmann::json;
using testing::World;

// These tests check that sessions and bridged tools keep in step with the server records. A record
// is created, changed or deleted, and the test then looks at the tool registry, the session
// manager and the requests that the fakes counted. In those counts an "initialize" marks a session
// being started and a DELETE one being ended. Tools run through the registry or through the
// manager, and since each fake echoes a text of its own, the result tells which server answered.
MCPFakeTool Echo(const std::string& text) {
  // The fourth part is where the bridged tool gets its title, and the last is the reply to a call.
  // The schema carries additionalProperties so that a test can see it filtered out.
  return {"echo",
          "Echoes",
          {{"type", "object"}, {"additionalProperties", false}},
          {{"title", "Echo"}},
          {{"content", {{{"type", "text"}, {"text", text}}}}}};
}

std::string RecordPath(const std::string& id) {
  return "/api/collections/mcp_servers/records/" + id;
}

// Runs the registry's tool as an agent would.
base::Result<tools::ToolResult> RunTool(World& w, const std::string& id) {
  auto tool = w.tools()->GetTool(id);
  // An unknown tool id gives an error of its own, so a test can tell a missing tool from a tool
  // that ran and failed.
  if (!tool) return base::Fail(tool.error());
  auth::CallerInfo caller = w.Caller();
  return (*tool)->Execute(base::Context::Background(), json::object(), &caller, {});
}

TEST(SessionsTest, ServersOfOneNameKeepTheirOwnSessionToolsAndCredentials) {
  World w;
  MCPFake a, b;
  a.SetTools({Echo("from a")});
  b.SetTools({Echo("from b")});
  // The header name is in lower case and the value is bare, yet the fake must see "Bearer key-a":
  // the name is matched without regard to case and the prefix is added.
  std::string ida = w.CreateServer({{"name", "docs"},
                                    {"url", a.url()},
                                    {"enabled", true},
                                    {"auth_type", "headers"},
                                    {"headers", {{"authorization", "key-a"}}}})["id"];
  // Another account may use the same name; the second record of this one is refused, so it is
  // stored directly, as server code may do.
  auto second = w.app().Put("mcp_servers", {{"name", "docs"},
                                            {"url", b.url()},
                                            {"enabled", true},
                                            {"account", w.account()},
                                            {"auth_type", "headers"},
                                            {"headers", {{"X-Key", "key-b"}}}});
  const std::string idb = second.Id();
  // The ids are not known beforehand and may sort either way, so min and max build the expected
  // order.
  EXPECT_EQ(w.ToolIds(), (std::vector<std::string>{"echo__" + std::min(ida, idb),
                                                   "echo__" + std::max(ida, idb)}));
  ASSERT_NE(w.manager()->GetSession(ida), nullptr);
  ASSERT_NE(w.manager()->GetSession(idb), nullptr);

  auto ra = RunTool(w, "echo__" + ida);
  auto rb = RunTool(w, "echo__" + idb);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->text, "from a");
  EXPECT_EQ(rb->text, "from b");
  // Each fake saw only its own credentials, the authorization in bearer form.
  for (const auto& r : a.Requests()) {
    // The check covers the POST requests, which carry the protocol messages, and leaves other
    // methods out.
    if (r.http_method == "POST") {
      EXPECT_EQ(r.authorization, "Bearer key-a");
    }
  }
  // key-b travels in X-Key, so an authorization seen here would have come from the other server of
  // the same name.
  for (const auto& r : b.Requests()) EXPECT_EQ(r.authorization, "");
  // The bridged tool: namespace "mcp", the record id as package, the filtered schema.
  auto tool = w.tools()->GetTool("echo__" + ida);
  EXPECT_EQ((*tool)->Package(), ida);
  EXPECT_EQ((*tool)->Title(), "Echo");
  EXPECT_EQ((*tool)->InputSchema(), (json{{"type", "object"}}));

  // Removing one leaves the other.
  EXPECT_EQ(w.Call("DELETE", RecordPath(ida)).status, 204);
  EXPECT_EQ(w.ToolIds(), (std::vector<std::string>{"echo__" + idb}));
  EXPECT_EQ(w.manager()->GetSession(ida), nullptr);
  // The session is also ended at the server, once, and not merely dropped on our side.
  EXPECT_EQ(a.CountHttp("DELETE"), 1u);
}

TEST(SessionsTest, UrlChangeRestartsDisableAndDeleteRemove) {
  World w;
  MCPFake first, second;
  first.SetTools({Echo("one")});
  second.SetTools({Echo("two")});
  std::string id =
      w.CreateServer({{"name", "docs"}, {"url", first.url()}, {"enabled", true}})["id"];
  // One start means one handshake and one listing of the tools; the counts below are read against
  // these.
  EXPECT_EQ(first.Count("initialize"), 1u);
  EXPECT_EQ(first.Count("tools/list"), 1u);

  // An unchanged save restarts nothing.
  ASSERT_EQ(w.Call("PATCH", RecordPath(id), {{"enabled", true}}).status, 200);
  // A restart would need a second handshake, so a count that stays at 1 shows that the session was
  // kept.
  EXPECT_EQ(first.Count("initialize"), 1u);

  ASSERT_EQ(w.Call("PATCH", RecordPath(id), {{"url", second.url()}}).status, 200);
  // The old session is ended at the first address and a new one opened at the second. The tool id
  // is built from the record id and stays the same, so the same id now answers "two".
  EXPECT_EQ(first.CountHttp("DELETE"), 1u);
  EXPECT_EQ(second.Count("initialize"), 1u);
  auto r = RunTool(w, "echo__" + id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "two");

  ASSERT_EQ(w.Call("PATCH", RecordPath(id), {{"enabled", false}}).status, 200);
  EXPECT_TRUE(w.ToolIds().empty());
  EXPECT_EQ(w.manager()->GetSession(id), nullptr);
  ASSERT_EQ(w.Call("PATCH", RecordPath(id), {{"enabled", true}}).status, 200);
  EXPECT_EQ(w.ToolIds().size(), 1u);
  ASSERT_EQ(w.Call("DELETE", RecordPath(id)).status, 204);
  EXPECT_TRUE(w.ToolIds().empty());
}

TEST(SessionsTest, ReplacedSessionIsStoppedAndToolsUseTheNewOne) {
  World w;
  MCPFake first, second;
  first.SetTools({Echo("old")});
  second.SetTools({Echo("new")});
  std::string id =
      w.CreateServer({{"name", "docs"}, {"url", first.url()}, {"enabled", true}})["id"];
  auto config = w.provider()->GetServerByID(base::Context::Background(), id);
  // The new address is not saved to the record, so the switch below comes from AddSession and not
  // from an update hook.
  config->base_url = second.url();
  auto replacement = w.manager()->MakeSession(*config);
  // The new session is started before it is handed over. Should the start fail, the test stops
  // here with the old session still in place.
  ASSERT_TRUE(replacement->Start(base::Context::Background(), *config));
  w.manager()->AddSession(base::Context::Background(), id, replacement);
  // AddSession itself ends the session it displaces; the test does not stop the old one.
  EXPECT_EQ(first.CountHttp("DELETE"), 1u);
  size_t calls_before = first.Count("tools/call");
  // The test does not register the tool again, so the answer "new" shows that it finds its session
  // by server id when it is run.
  auto r = RunTool(w, "echo__" + id);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->text, "new");
  EXPECT_EQ(first.Count("tools/call"), calls_before);

  // A tool whose server has no session fails without touching any client.
  w.manager()->RemoveSession(base::Context::Background(), id);
  // Taking the session away leaves the tool registered, so the lookup in RunTool succeeds and the
  // error comes from running it.
  auto gone = RunTool(w, "echo__" + id);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().Text().find("mcp session not started"), std::string::npos);
}

TEST(SessionsTest, SlowOrFailingServersNeverHoldASave) {
  World w;  // sessions start within 3 seconds
  MCPFake slow, broken;
  slow.SetTools({Echo("x")});
  // The delay is far above the start limit of 3 seconds, and the bound of 15 lies between them: a
  // save that waited for the server would exceed it, while a slow machine still has room.
  slow.SetInitializeDelay(std::chrono::seconds(20));
  broken.SetFailStatus(500);
  auto start = std::chrono::steady_clock::now();
  std::string id = w.CreateServer({{"name", "slow"}, {"url", slow.url()}, {"enabled", true}})["id"];
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(w.manager()->GetSession(id), nullptr);
  w.CreateServer({{"name", "broken"}, {"url", broken.url()}, {"enabled", true}});
  EXPECT_TRUE(w.ToolIds().empty());
  // The "sse" transport is never connected.
  w.CreateServer({{"name", "old"}, {"url", broken.url()}, {"enabled", true}, {"transport", "sse"}});
  // The one handshake belongs to the record "broken". The "sse" record has the same address, so an
  // attempt to connect it would raise the count to 2.
  EXPECT_EQ(broken.Count("initialize"), 1u);
}

TEST(SessionsTest, ManagerStartAndExecuteTool) {
  World w;
  MCPFake fake;
  // The dotted name tests that one unusable tool is left out without costing the server its other
  // tools.
  fake.SetTools({Echo("hi"), {"bad.name", "", {{"type", "object"}}}});
  // Stored directly, with no hooks to start them: the manager's start does.
  auto on = w.app().Put(
      "mcp_servers",
      {{"name", "on"}, {"url", fake.url()}, {"enabled", true}, {"account", w.account()}});
  auto off = w.app().Put(
      "mcp_servers",
      {{"name", "off"}, {"url", fake.url()}, {"enabled", false}, {"account", w.account()}});
  // Takes away any session and tools the save may already have made, so that what is found after
  // Start is the manager's own work.
  w.manager()->RemoveSession(base::Context::Background(), on.Id());
  (void)w.tools()->RemoveBy("mcp", on.Id());
  ASSERT_TRUE(w.manager()->Start(base::Context::Background()));
  EXPECT_EQ(w.ToolIds(), (std::vector<std::string>{"echo__" + on.Id()}));  // "bad.name" skipped

  auth::CallerInfo caller = w.Caller();
  auto ok = w.manager()->ExecuteTool(base::Context::Background(), &caller, on.Id(), "echo",
                                     json::object());
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->text, "hi");
  // The message gives the server's name and not its id, so the user can tell which one to enable.
  auto disabled =
      w.manager()->ExecuteTool(base::Context::Background(), &caller, off.Id(), "echo", {});
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().Text(), "mcp execute tool: server \"off\" is disabled");
  // The server is enabled and has just answered, so the foreign account is what causes the
  // refusal.
  auth::CallerInfo stranger{"other-account", "u", false};
  auto denied =
      w.manager()->ExecuteTool(base::Context::Background(), &stranger, on.Id(), "echo", {});
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Text().starts_with("mcp execute tool: "));

  auto oauth = w.app().Put("mcp_servers", {{"name", "o"},
                                           {"url", fake.url()},
                                           {"enabled", true},
                                           {"account", w.account()},
                                           {"auth_type", "oauth"},
                                           {"oauth_client_id", "c"},
                                           {"oauth_client_secret", "s"}});
  // Counted after the record is stored, so whatever the save did is not mixed in. The count must
  // then stay the same: without a token the call fails before the server is contacted.
  size_t inits = fake.Count("initialize");
  auto not_connected =
      w.manager()->ExecuteTool(base::Context::Background(), &caller, oauth.Id(), "echo", {});
  ASSERT_FALSE(not_connected);
  EXPECT_EQ(
      not_connected.error().Text(),
      "mcp execute tool: OAuth not connected \u2014 click Connect and complete authorization");
  EXPECT_EQ(fake.Count("initialize"), inits);
  ASSERT_TRUE(w.manager()->Stop(base::Context::Background()));
  // Stop drops the sessions as well, so a lookup by id finds none afterwards.
  EXPECT_EQ(w.manager()->GetSession(on.Id()), nullptr);
}

}  // namespace
}  // namespace tallowfen::mcp
