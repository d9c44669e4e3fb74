// MCP servers on the real binary: records made through the record API start, restart and stop
// sessions against the fake MCP server, the routes test a server and connect one over OAuth
// against the fake authorization server, and no credential reaches a reply or the log.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/harness.h"
#include "fakes/mcp_fake.h"
#include "fakes/oauth_fake.h"
#include "framework/http/url.h"

namespace tallowfen::e2e {
namespace {

using fakes::MCPFake;
using fakes::MCPFakeTool;
using nlohmann::json;

constexpr const char* kHeaderSecret = "hdr-e2e-mcp-secret-5772";
constexpr const char* kClientSecret = "client-e2e-mcp-secret-6931";

std::string Param(const std::string& url, std::string_view name) {
  auto q = framework::http::ParseQuery(url.substr(url.find('?') + 1));
  return q ? framework::http::FindValue(*q, name).value_or("<absent>") : "<bad>";
}

// Log entries with this message (and, when given, this server name).
size_t CountLogs(const Server& server, std::string_view message,
                 std::string_view server_name = "") {
  size_t n = 0;
  for (const json& e : LogEntries(server.Stderr())) {
    if (e.value("message", "") != message) continue;
    if (!server_name.empty() && e.value("mcp_server", e.value("server", "")) != server_name)
      continue;
    ++n;
  }
  return n;
}

class MCPServersE2E : public ::testing::Test {
 protected:
  MCPServersE2E() : server_(Options()) {}
  ServerOptions Options() {
    ServerOptions o;
    o.config.importer_url = convert_.url();
    o.config.log_level = "trace";
    return o;
  }
  void SetUp() override {
    ASSERT_TRUE(convert_.ok());
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
    user_ = InitializeFirstUser(server_, "ann@example.com", "ann-password-123");
    ASSERT_FALSE(user_.token.empty()) << user_.record.dump();
    account_ = user_.record.value("account", "");
    ASSERT_FALSE(account_.empty());
  }
  HttpReply Api(std::string_view method, const std::string& path, const json& body = nullptr) {
    if (body.is_null()) return Http(method, server_.Url(path), user_.Auth());
    return HttpJson(method, server_.Url(path), body, user_.Auth());
  }
  json CreateServer(json fields) {
    fields["account"] = account_;
    HttpReply r = Api("POST", "/api/collections/mcp_servers/records", fields);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json();
  }
  // Waits for a log entry (the record hooks run before the reply, the log line may trail).
  bool WaitLog(std::string_view message, size_t count, std::string_view name = "") {
    for (int i = 0; i < 100; ++i) {
      if (CountLogs(server_, message, name) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  Standin convert_;
  Server server_;
  Session user_;
  std::string account_;
};

TEST_F(MCPServersE2E, SessionsFollowTheRecords) {
  MCPFake first, second;
  first.SetTools({{"echo", "Echoes", {{"type", "object"}}}});
  first.RequireAuthorization(std::string("Bearer ") + kHeaderSecret);
  second.SetTools({{"echo", "Echoes", {{"type", "object"}}}, {"more", "", {{"type", "object"}}}});
  json created = CreateServer({{"name", "docs"},
                               {"url", first.url()},
                               {"enabled", true},
                               {"auth_type", "headers"},
                               {"headers", {{"Authorization", kHeaderSecret}}}});
  const std::string id = created.value("id", "");
  EXPECT_EQ(created["headers"]["Authorization"], "********");
  // The fake saw the handshake and the list with the credential.
  EXPECT_EQ(first.Count("initialize"), 1u);
  EXPECT_EQ(first.Count("tools/list"), 1u);
  for (const auto& r : first.Requests()) {
    if (r.rpc_method == "initialize") {
      EXPECT_EQ(r.authorization, std::string("Bearer ") + kHeaderSecret);
    }
  }
  EXPECT_TRUE(WaitLog("MCP session initialized", 1, "docs"));
  EXPECT_TRUE(WaitLog("MCP tool registered", 1, "docs"));

  // A new URL ends the old session and starts one on the new server.
  ASSERT_EQ(
      Api("PATCH", "/api/collections/mcp_servers/records/" + id, {{"url", second.url()}}).status,
      200);
  EXPECT_EQ(first.CountHttp("DELETE"), 1u);
  EXPECT_EQ(second.Count("initialize"), 1u);
  EXPECT_TRUE(WaitLog("MCP tools deregistered", 1, "docs"));

  // Disabling removes its tools; enabling and deleting do it again.
  ASSERT_EQ(Api("PATCH", "/api/collections/mcp_servers/records/" + id, {{"enabled", false}}).status,
            200);
  EXPECT_EQ(second.CountHttp("DELETE"), 1u);
  EXPECT_TRUE(WaitLog("MCP tools deregistered", 2, "docs"));
  ASSERT_EQ(Api("PATCH", "/api/collections/mcp_servers/records/" + id, {{"enabled", true}}).status,
            200);
  EXPECT_EQ(second.Count("initialize"), 2u);
  ASSERT_EQ(Api("DELETE", "/api/collections/mcp_servers/records/" + id).status, 204);
  EXPECT_EQ(second.CountHttp("DELETE"), 2u);
  EXPECT_TRUE(WaitLog("MCP tools deregistered", 3, "docs"));

  // The test route lists sorted tools and calls none.
  std::string tested = CreateServer({{"name", "tested"}, {"url", second.url()}}).value("id", "");
  HttpReply test = Api("POST", "/api/tallowfen/v1/mcp-servers/" + tested + "/test");
  ASSERT_EQ(test.status, 200) << test.body;
  EXPECT_EQ(test.Json()["tools"][0]["name"], "echo");
  EXPECT_EQ(test.Json()["tools"][1]["name"], "more");
  EXPECT_EQ(first.Count("tools/call") + second.Count("tools/call"), 0u);

  // A duplicate name is refused.
  HttpReply dup = Api("POST", "/api/collections/mcp_servers/records",
                      {{"name", "tested"}, {"url", second.url()}, {"account", account_}});
  EXPECT_EQ(dup.status, 400);

  EXPECT_EQ(server_.Stderr().find(kHeaderSecret), std::string::npos);
  EXPECT_EQ(server_.Stdout().find(kHeaderSecret), std::string::npos);
}

TEST_F(MCPServersE2E, OAuthConnectionFlow) {
  fakes::OAuthFake as("e2e-client", kClientSecret);
  MCPFake mcp;
  mcp.SetTools({{"echo", "", {{"type", "object"}}}});
  mcp.SetProtectedResourceMetadata(
      {{"resource", mcp.url()}, {"authorization_servers", {as.url()}}});
  json created = CreateServer({{"name", "secure"},
                               {"url", mcp.url()},
                               {"enabled", true},
                               {"auth_type", "oauth"},
                               {"oauth_client_id", "e2e-client"},
                               {"oauth_client_secret", kClientSecret}});
  const std::string id = created.value("id", "");
  EXPECT_FALSE(created.contains("oauth_client_secret"));
  EXPECT_EQ(mcp.Count("initialize"), 0u);  // deferred until connected

  // The application's URL of the harness's configuration: the only origin the start accepts.
  const std::string origin = "http://127.0.0.1:8090";
  HttpReply start =
      Api("POST", "/api/tallowfen/v1/mcp-servers/" + id + "/oauth/start", {{"ui_origin", origin}});
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string auth_url = start.Json().value("auth_url", "");
  EXPECT_EQ(Param(auth_url, "code_challenge_method"), "S256");
  EXPECT_EQ(Param(auth_url, "redirect_uri"),
            origin + "/api/tallowfen/v1/mcp-servers/oauth/callback");
  HttpReply at_as = Http("GET", auth_url);
  ASSERT_EQ(at_as.status, 302);
  // The browser comes back to the application's address; the test's server listens elsewhere.
  const std::string location = at_as.Header("location");
  const std::string callback = server_.Url(location.substr(location.find("/api/")));
  HttpReply back = Http("GET", callback);
  ASSERT_EQ(back.status, 302) << back.body;
  EXPECT_EQ(back.Header("location"), origin + "/kw/settings/mcp/" + id + "?oauth=success");
  EXPECT_EQ(mcp.Count("initialize"), 1u);  // connected: the session started with the token

  HttpReply status = Api("GET", "/api/tallowfen/v1/mcp-servers/" + id + "/oauth/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.Json()["connected"], true);
  EXPECT_EQ(Api("POST", "/api/tallowfen/v1/mcp-servers/" + id + "/oauth/disconnect").status, 204);
  status = Api("GET", "/api/tallowfen/v1/mcp-servers/" + id + "/oauth/status");
  EXPECT_EQ(status.Json()["connected"], false);

  HttpReply replay = Http("GET", callback);
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(replay.Json().value("message", ""), "Invalid or expired OAuth state.");

  HttpReply view = Api("GET", "/api/collections/mcp_servers/records/" + id);
  EXPECT_EQ(view.body.find(kClientSecret), std::string::npos);
  EXPECT_EQ(view.body.find(as.LastAccessToken()), std::string::npos);
  EXPECT_EQ(server_.Stderr().find(kClientSecret), std::string::npos);
  EXPECT_EQ(server_.Stderr().find(as.LastAccessToken()), std::string::npos);
}

}  // namespace
}  // namespace tallowfen::e2e
