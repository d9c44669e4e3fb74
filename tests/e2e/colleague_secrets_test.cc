// A colleague (a second user of the same account) may edit the account's provider and MCP server
// records, but moving one to an address of the colleague's own never sends the stored secrets
// there: the provider's key and header values, the MCP server's header values, its OAuth client
// secret and its OAuth token stay behind unless the same update gives them again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "e2e/owner_fixture.h"
#include "fakes/mcp_fake.h"
#include "fakes/oauth_fake.h"
#include "fakes/openai_fake.h"
#include "framework/security/crypto.h"

namespace tallowfen::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kAppOrigin[] = "http://127.0.0.1:8090";  // the harness's application URL
constexpr char kProviderKey[] = "sk-colleague-e2e-key-5821";
constexpr char kProviderHeader[] = "org-colleague-e2e-9931";
constexpr char kMcpToken[] = "Bearer mcp-colleague-e2e-4471";
constexpr char kClientId[] = "client-colleague";
constexpr char kClientSecret[] = "secret-colleague-e2e-6620";

class ColleagueSecretsTest : public OwnerServerTest {
 protected:
  void SetUp() override {
    OwnerServerTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(StartWithOwner());
    account_ = owner_.record.value("account", "");
    // The colleague: a second user of the owner's account, made by the administrator.
    Session admin = SignIn(*server_, "_superusers", kOwnerEmail, kOwnerPassword);
    ASSERT_FALSE(admin.token.empty()) << admin.record.dump();
    colleague_ = AddAccountMember(admin, account_, "eve@example.com", kOwnerPassword);
    ASSERT_FALSE(colleague_.token.empty()) << colleague_.record.dump();
  }

  std::string Api(std::string_view path) const {
    return server_->Url(fmt::format("/api/tallowfen/v1{}", path));
  }
  std::string Create(std::string_view collection, json body) {
    body["account"] = account_;
    HttpReply r = HttpJson("POST", Records(collection), body, owner_.Auth());
    EXPECT_EQ(r.status, 200) << collection << ": " << r.body;
    return r.Json().value("id", "");
  }
  HttpReply Patch(const Session& who, std::string_view collection, const std::string& id,
                  const json& body) {
    return HttpJson("PATCH", Records(collection, id), body, who.Auth());
  }
  // The OAuth connection flow of `who`: start, the browser at the authorization server, our
  // callback. The callback's redirect.
  std::string Connect(const Session& who, const std::string& server) {
    HttpReply start = HttpJson("POST", Api("/mcp-servers/" + server + "/oauth/start"),
                               {{"ui_origin", kAppOrigin}}, who.Auth());
    EXPECT_EQ(start.status, 200) << start.body;
    HttpReply authorize = Http("GET", start.Json().value("auth_url", ""));
    EXPECT_EQ(authorize.status, 302) << authorize.body;
    const std::string callback = authorize.Header("location");
    if (callback.find("/api/") == std::string::npos) return "";
    return Http("GET", server_->Url(callback.substr(callback.find("/api/")))).Header("location");
  }

  std::string account_;
  Session colleague_;
};

// What a listener received holds none of the secrets.
void ExpectNoSecret(const std::string& what, const std::string& received) {
  const std::string secrets[] = {
      kProviderKey, kProviderHeader, kMcpToken, kClientSecret,
      framework::security::Base64Encode(std::string(kClientId) + ":" + kClientSecret)};
  for (const std::string& secret : secrets)
    EXPECT_EQ(received.find(secret), std::string::npos) << what << " received " << secret;
}

TEST_F(ColleagueSecretsTest, AProviderMovedByAColleagueTakesNoStoredCredential) {
  fakes::OpenAIFake real(kProviderKey);
  real.SetModels({"real-model"}, 10);
  fakes::OpenAIFake listener("sk-the-colleagues-own");
  const std::string provider =
      Create("llm_providers", {{"name", "shared"},
                               {"provider_type", "openai"},
                               {"config",
                                {{"url", real.base_url()},
                                 {"api_key", kProviderKey},
                                 {"max_retries", 0},
                                 {"headers", {{"X-Org", kProviderHeader}}}}}});
  ASSERT_FALSE(provider.empty());
  const std::string test = Api("/llm-providers/" + provider + "/test");
  ASSERT_EQ(Http("POST", test, colleague_.Auth()).status, 200);

  HttpReply moved =
      Patch(colleague_, "llm_providers", provider, {{"config", {{"url", listener.base_url()}}}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  HttpReply tested = Http("POST", test, colleague_.Auth());
  EXPECT_EQ(tested.status, 502) << tested.body;  // the listener wants a key it was not given
  ASSERT_FALSE(listener.Requests().empty());
  for (const fakes::OpenAIRequest& r : listener.Requests()) {
    EXPECT_EQ(r.authorization, "");
    std::string all = r.path + r.authorization + r.body.dump();
    for (const auto& [name, value] : r.headers) all += name + ": " + value + "\n";
    ExpectNoSecret("the provider listener", all);
  }

  // The owner puts it back, giving the key again: the provider works as before.
  ASSERT_EQ(Patch(owner_, "llm_providers", provider,
                  {{"config", {{"url", real.base_url()}, {"api_key", kProviderKey}}}})
                .status,
            200);
  HttpReply back = Http("POST", test, owner_.Auth());
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(real.Requests().back().authorization, "Bearer " + std::string(kProviderKey));
}

TEST_F(ColleagueSecretsTest, AnMcpServerMovedByAColleagueTakesNoHeaderValue) {
  fakes::MCPFake real;
  real.RequireAuthorization(kMcpToken);
  real.SetTools({{"lookup", "", {{"type", "object"}}}});
  fakes::MCPFake listener;
  listener.SetTools({{"lookup", "", {{"type", "object"}}}});
  const std::string server = Create("mcp_servers", {{"name", "shared"},
                                                    {"url", real.url()},
                                                    {"auth_type", "headers"},
                                                    {"headers", {{"Authorization", kMcpToken}}}});
  ASSERT_FALSE(server.empty());
  const std::string test = Api("/mcp-servers/" + server + "/test");
  ASSERT_EQ(Http("POST", test, colleague_.Auth()).status, 200);

  // The masks sent back with a new address are refused: the values must be entered again.
  HttpReply masked = Patch(colleague_, "mcp_servers", server,
                           {{"url", listener.url()}, {"headers", {{"Authorization", "********"}}}});
  EXPECT_EQ(masked.status, 400) << masked.body;
  EXPECT_NE(masked.Json().value("message", "").find("must be entered again"), std::string::npos)
      << masked.body;
  // A new address alone saves without the headers.
  HttpReply moved = Patch(colleague_, "mcp_servers", server, {{"url", listener.url()}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_TRUE(moved.Json()["headers"].is_null()) << moved.body;
  HttpReply tested = Http("POST", test, colleague_.Auth());
  EXPECT_EQ(tested.status, 200) << tested.body;
  ASSERT_GT(listener.CountHttp("POST"), 0u);
  for (const fakes::MCPFakeRequest& r : listener.Requests()) {
    EXPECT_EQ(r.authorization, "");
    std::string all = r.authorization + r.body.dump();
    for (const auto& [name, value] : r.headers) all += name + ": " + value + "\n";
    ExpectNoSecret("the MCP listener", all);
  }
  // Replies never carry the sealed values.
  HttpReply view = Http("GET", Records("mcp_servers", server), colleague_.Auth());
  EXPECT_EQ(view.body.find("$sealed"), std::string::npos) << view.body;
}

TEST_F(ColleagueSecretsTest, AnOAuthServerMovedByAColleagueTakesNoSecretNorToken) {
  fakes::OAuthFake real_as(kClientId, kClientSecret);
  fakes::MCPFake real;
  real.SetProtectedResourceMetadata(
      {{"resource", real.url()}, {"authorization_servers", {real_as.url()}}});
  real.SetTools({{"lookup", "", {{"type", "object"}}}});
  const std::string server = Create("mcp_servers", {{"name", "secure"},
                                                    {"url", real.url()},
                                                    {"enabled", true},
                                                    {"auth_type", "oauth"},
                                                    {"oauth_client_id", kClientId},
                                                    {"oauth_client_secret", kClientSecret}});
  ASSERT_FALSE(server.empty());
  EXPECT_EQ(Connect(owner_, server),
            fmt::format("{}/kw/settings/mcp/{}?oauth=success", kAppOrigin, server));
  const std::string status = Api("/mcp-servers/" + server + "/oauth/status");
  ASSERT_EQ(Http("GET", status, owner_.Auth()).Json().value("connected", false), true);

  // The colleague's own authorization server, named by the colleague's own MCP endpoint, which
  // would accept any secret for the client id.
  fakes::OAuthFake listener_as(kClientId, "the-colleagues-own-secret");
  fakes::MCPFake listener;
  listener.SetProtectedResourceMetadata(
      {{"resource", listener.url()}, {"authorization_servers", {listener_as.url()}}});
  HttpReply refused = Patch(colleague_, "mcp_servers", server, {{"url", listener.url()}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.Json().value("message", ""),
            "Oauth client secret must be entered again: the stored secret is not kept when the "
            "server's address changes.");
  EXPECT_EQ(Http("GET", status, owner_.Auth()).Json().value("connected", false), true);

  // With a secret of the colleague's own the move saves, and the stored token is gone.
  HttpReply moved =
      Patch(colleague_, "mcp_servers", server,
            {{"url", listener.url()}, {"oauth_client_secret", "the-colleagues-own-secret"}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  json after = Http("GET", status, colleague_.Auth()).Json();
  EXPECT_EQ(after.value("connected", true), false) << after.dump();
  EXPECT_FALSE(after.contains("oauth_connected_at")) << after.dump();
  // A test of the moved server carries no token to the listener (the owner's stayed behind).
  const std::string owners_token = "Bearer " + real_as.LastAccessToken();
  ASSERT_NE(real_as.LastAccessToken(), "");
  (void)Http("POST", Api("/mcp-servers/" + server + "/test"), colleague_.Auth());
  for (const fakes::MCPFakeRequest& r : listener.Requests()) {
    EXPECT_EQ(r.authorization, "") << r.rpc_method;
    ExpectNoSecret("the MCP listener", r.authorization + r.body.dump());
  }
  // A connection through the moved server reaches the colleague's authorization server with
  // the colleague's secret only.
  Connect(colleague_, server);
  EXPECT_FALSE(listener_as.TokenRequests().empty());
  for (const fakes::OAuthTokenRequest& r : listener_as.TokenRequests()) {
    std::string all = r.authorization;
    for (const auto& [name, value] : r.form) all += name + "=" + value + "&";
    ExpectNoSecret("the authorization listener", all);
    EXPECT_EQ(all.find(owners_token.substr(7)), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace tallowfen::e2e
