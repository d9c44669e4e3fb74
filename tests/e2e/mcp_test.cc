// MCP servers on the real binary: an OAuth connection that survives an outage of its
// authorization server, a delete that does not hold the database while it ends the session, and
// the OAuth start that accepts only the application's own origin.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "e2e/owner_fixture.h"
#include "fakes/mcp_fake.h"
#include "fakes/oauth_fake.h"
#include "framework/httpclient/httpclient.h"

namespace tallowfen::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The application URL of the harness's configuration.
constexpr char kAppOrigin[] = "http://127.0.0.1:8090";

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

class McpE2ETest : public OwnerServerTest {
 protected:
  void SetUp() override {
    OwnerServerTest::SetUp();
    if (IsSkipped()) return;
    ServerOptions o;
    o.config.extra_yaml = "workflow:\n  step_runner_polling_interval_seconds: 1\n";
    StartWithOwner(o);
    account_ = owner_.record.value("account", "");
  }

  std::string Api(std::string_view path) const {
    return server_->Url(fmt::format("/api/tallowfen/v1{}", path));
  }
  std::string Create(std::string_view collection, json body) {
    HttpReply r = HttpJson("POST", Records(collection), body, owner_.Auth());
    EXPECT_EQ(r.status, 200) << collection << ": " << r.body;
    return r.Json().value("id", "");
  }
  HttpReply StartOAuth(const std::string& server, const std::string& origin,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto auth = owner_.Auth();
    headers.insert(headers.end(), auth.begin(), auth.end());
    return HttpJson("POST", Api("/mcp-servers/" + server + "/oauth/start"), {{"ui_origin", origin}},
                    headers);
  }
  json OAuthStatus(const std::string& server) {
    return Http("GET", Api("/mcp-servers/" + server + "/oauth/status"), owner_.Auth()).Json();
  }
  // The whole connection flow: start, the browser at the authorization server, our callback.
  void Connect(const std::string& server) {
    HttpReply start = StartOAuth(server, kAppOrigin);
    ASSERT_EQ(start.status, 200) << start.body;
    HttpReply authorize = Http("GET", start.Json().value("auth_url", ""));
    ASSERT_EQ(authorize.status, 302) << authorize.body;
    std::string callback = authorize.Header("location");
    // The redirect names the application's address; the test's server listens elsewhere.
    HttpReply done = Http("GET", server_->Url(callback.substr(callback.find("/api/"))));
    ASSERT_EQ(done.status, 302) << done.body;
    EXPECT_EQ(done.Header("location"),
              fmt::format("{}/kw/settings/mcp/{}?oauth=success", kAppOrigin, server));
  }
  std::string Workflow(const std::string& server, const std::string& tool) {
    std::string yaml = fmt::format(
        "version: 1.0.0\nscope: account\nenabled: true\n"
        "trigger: {{kind: manual, contexts: [manual]}}\nerror_handling: {{mode: fail}}\n"
        "steps:\n  - {{name: call, kind: mcp_tool, on_error: fail, config: {{mcp_server_id: {}, "
        "mcp_tool_name: {}}}}}\n",
        server, tool);
    return Create("wf_workflow_definitions",
                  {{"name", "Remote " + tool}, {"account", account_}, {"yaml", yaml}});
  }
  // Runs the workflow to its end; its final state.
  std::string Run(const std::string& workflow) {
    HttpReply r = HttpJson("POST", Api("/workflows/" + workflow + "/trigger"),
                           {{"inputs", json::object()}}, owner_.Auth());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string exec = r.Json().value("id", "");
    std::string state;
    Eventually([&] {
      state = Http("GET", Records("wf_workflow_executions", exec), owner_.Auth())
                  .Json()
                  .value("state", "");
      return state == "success" || state == "failed" || state == "cancelled";
    });
    return state;
  }

  std::string account_;
};

// The authorization server answers 503 to one refresh: that call fails, the stored token stays,
// the server stays connected, and the next call refreshes and succeeds.
TEST_F(McpE2ETest, AnOutageOfTheAuthorizationServerKeepsTheConnection) {
  fakes::OAuthFake as("client-e2e", "secret-e2e");
  as.SetExpiresIn(1);  // every call finds its access token about to expire and refreshes it
  fakes::MCPFake mcp;
  mcp.SetProtectedResourceMetadata({{"authorization_servers", {as.url()}}});
  fakes::MCPFakeTool lookup;
  lookup.name = "lookup";
  lookup.result = {{"content", {{{"type", "text"}, {"text", "found"}}}}};
  mcp.SetTools({lookup});
  std::string server = Create("mcp_servers", {{"name", "secure"},
                                              {"url", mcp.url()},
                                              {"enabled", true},
                                              {"auth_type", "oauth"},
                                              {"oauth_client_id", "client-e2e"},
                                              {"oauth_client_secret", "secret-e2e"},
                                              {"account", account_}});
  ASSERT_NO_FATAL_FAILURE(Connect(server));
  ASSERT_EQ(OAuthStatus(server).value("connected", false), true);
  std::string workflow = Workflow(server, "lookup");
  ASSERT_EQ(Run(workflow), "success") << server_->Stderr();

  auto refreshes = [&](int status) {
    int n = 0;
    for (const auto& r : as.TokenRequests())
      n += r.grant_type == "refresh_token" && r.status == status;
    return n;
  };
  const size_t calls = mcp.Count("tools/call");
  as.FailNextRefreshes(503, 1);
  EXPECT_EQ(Run(workflow), "failed");
  EXPECT_EQ(refreshes(503), 1);
  EXPECT_EQ(mcp.Count("tools/call"), calls);  // nothing went out without a fresh token
  json status = OAuthStatus(server);
  EXPECT_EQ(status.value("connected", false), true) << status.dump();

  EXPECT_EQ(Run(workflow), "success") << server_->Stderr();
  EXPECT_EQ(mcp.Count("tools/call"), calls + 1);
  EXPECT_FALSE(HasLogMessage(server_->Stderr(), "Failed to mark MCP OAuth reauth required"));

  // A refusal of the refresh token itself does end the connection.
  as.FailNextRefreshes(400, 1, "invalid_grant");
  EXPECT_EQ(Run(workflow), "failed");
  EXPECT_TRUE(Eventually([&] { return OAuthStatus(server).value("connected", true) == false; }));
}

// Ending the session of a deleted server is a request to that server; the database's one
// writer is not held for it, so the record API's other writes are answered meanwhile.
TEST_F(McpE2ETest, DeletingAServerWithASlowEndpointHoldsNoOtherWrite) {
  fakes::MCPFake mcp;
  mcp.SetTools({{"lookup", "", {{"type", "object"}}}});
  std::string server =
      Create("mcp_servers",
             {{"name", "slow"}, {"url", mcp.url()}, {"enabled", true}, {"account", account_}});
  ASSERT_TRUE(Eventually([&] { return mcp.Count("tools/list") >= 1; }));
  mcp.HoldDeletes(true);
  HttpReply deleted;
  std::thread remover(
      [&] { deleted = Http("DELETE", Records("mcp_servers", server), owner_.Auth()); });
  // A failed assertion below still lets the delete end and joins it.
  struct Joined {
    fakes::MCPFake& mcp;
    std::thread& t;
    ~Joined() {
      mcp.HoldDeletes(false);
      if (t.joinable()) t.join();
    }
  } joined{mcp, remover};
  ASSERT_TRUE(Eventually([&] { return mcp.WaitingDeletes() == 1; }, 30s));

  // The session's end is in flight (it gives up after 5 s); a write must not wait for it.
  framework::httpclient::Request req;
  req.method = "POST";
  req.url = Records("vq_workspaces");
  for (const auto& [k, v] : owner_.Auth()) req.headers.Set(k, v);
  req.headers.Set("Content-Type", "application/json");
  req.body = json{{"name", "Meanwhile"}, {"account", account_}}.dump();
  req.timeout = 3s;
  auto write = framework::httpclient::Do(base::Context::Background(), req);
  ASSERT_TRUE(write) << write.error().Text();
  EXPECT_EQ(write->status, 200) << write->body;
  EXPECT_EQ(mcp.WaitingDeletes(), 1u);  // still held: the write did not wait for it
  // The delete is committed already.
  EXPECT_EQ(Http("GET", Records("mcp_servers", server), owner_.Auth()).status, 404);

  mcp.HoldDeletes(false);
  remover.join();
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_EQ(mcp.CountHttp("DELETE"), 1u);
}

// The callback sends the browser to the origin the start was given: only the application's own
// is accepted, compared normalised, whatever Host the client sends.
TEST_F(McpE2ETest, OAuthStartAcceptsOnlyTheApplicationsOrigin) {
  fakes::OAuthFake as("client-e2e", "secret-e2e");
  fakes::MCPFake mcp;
  mcp.SetProtectedResourceMetadata({{"authorization_servers", {as.url()}}});
  std::string server = Create("mcp_servers", {{"name", "secure"},
                                              {"url", mcp.url()},
                                              {"auth_type", "oauth"},
                                              {"oauth_client_id", "client-e2e"},
                                              {"oauth_client_secret", "secret-e2e"},
                                              {"account", account_}});
  struct Case {
    std::string origin;
    std::string host;  // sent as the Host header when set
  };
  for (const Case& c :
       {Case{"http://evil.example", "evil.example"}, Case{"https://evil.example", "evil.example"},
        Case{server_->Url(""), ""},  // where the request went, not app.url
        Case{std::string(kAppOrigin) + "/#/settings", ""}, Case{std::string(kAppOrigin) + "#x", ""},
        Case{std::string(kAppOrigin) + "/./", ""}, Case{std::string(kAppOrigin) + "/../x", ""},
        Case{"http://evil.example@127.0.0.1:8090", ""},
        Case{"http://127.0.0.1:8090@evil.example", ""}, Case{"http://127.0.0.1:8091", ""}}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.host.empty()) headers.emplace_back("Host", c.host);
    HttpReply r = StartOAuth(server, c.origin, headers);
    EXPECT_EQ(r.status, 400) << c.origin << " " << r.body;
    EXPECT_EQ(r.Json().value("message", ""), "Invalid ui_origin.") << c.origin;
  }
  HttpReply ok = StartOAuth(server, "HTTP://127.0.0.1:8090/", {{"Host", "evil.example"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Json().value("redirect_uri", ""),
            std::string(kAppOrigin) + "/api/tallowfen/v1/mcp-servers/oauth/callback");
}

}  // namespace
}  // namespace tallowfen::e2e
