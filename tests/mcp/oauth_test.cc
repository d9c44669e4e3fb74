// The OAuth client against the fake authorization server, and the stored token.
#include "mcp/oauth.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/mcp_fake.h"
#include "fakes/oauth_fake.h"
#include "framework/http/url.h"
#include "mcp/tokens.h"

namespace tallowfen::mcp {
namespace {

using fakes::OAuthFake;
using fakes::OAuthMetadataMode;
namespace http = framework::http;

// A token store in memory.
class MemoryStore : public OAuthTokenStore {
 public:
  // An empty store answers with an error that carries ErrNoValidToken, not with an empty token, so
  // a caller must test the result before using it.
  base::Result<McpOAuthToken> GetToken(const base::Context&) override {
    std::lock_guard<std::mutex> g(mu);
    if (!token) return base::Fail(base::Error("none", ErrNoValidToken()));
    return *token;
  }
  base::Status SaveToken(const base::Context&, const McpOAuthToken& t) override {
    std::lock_guard<std::mutex> g(mu);
    // The new token goes in first and the stored one second: a reply without a refresh token then
    // keeps the old one, which the refresh test below relies on.
    token = MergeTokens(t, token);
    ++saves;
    return base::Ok();
  }
  // Guards `token` and `saves` inside the two methods. The tests also touch `token` directly
  // without it, which holds because they do so while no other thread runs.
  std::mutex mu;
  std::optional<McpOAuthToken> token;
  int saves = 0;
};

// Without a '?' the position is npos, and npos + 1 wraps to 0, so the whole text is parsed as the
// query. A text that does not parse yields an empty set, and each lookup then reports "<absent>".
http::QueryValues QueryOf(const std::string& url) {
  auto q = http::ParseQuery(url.substr(url.find('?') + 1));
  return q ? *q : http::QueryValues();
}
std::string QueryParam(const http::QueryValues& q, std::string_view name) {
  return http::FindValue(q, name).value_or("<absent>");
}

// One row of the discovery table: how the two fakes are set up, and in `source` the label that the
// found metadata must carry.
struct DiscoveryCase {
  const char* name;
  bool resource_metadata;  // the MCP server names the authorization server
  OAuthMetadataMode mode;
  const char* issuer_path;
  const char* source;
};

class DiscoveryTest : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(DiscoveryTest, FindsTheEndpoints) {
  const DiscoveryCase& c = GetParam();
  OAuthFake as("client-1", "secret-1");
  as.SetMetadataMode(c.mode);
  as.SetIssuerPath(c.issuer_path);
  fakes::MCPFake mcp;
  if (c.resource_metadata)
    mcp.SetProtectedResourceMetadata(
        {{"resource", mcp.url()}, {"authorization_servers", {as.issuer()}}});
  // Without resource metadata the MCP server's own origin is the authorization server.
  std::string base = c.resource_metadata ? mcp.url() : as.url() + "/mcp";
  framework::httpclient::Client http;
  // Discovery is given nothing but the base address. In the rows without resource metadata that is
  // the authorization server's address plus "/mcp", and the endpoints below are still expected
  // without that path.
  auto meta = DiscoverAuthorizationServer(base::Context::Background(), http, base);
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_EQ(meta->source, c.source);
  // The endpoints do not follow the issuer path: the "/tenant" row expects /authorize and /token
  // directly under the server's address, like the others.
  EXPECT_EQ(meta->authorization_endpoint, as.url() + "/authorize");
  EXPECT_EQ(meta->token_endpoint, as.url() + "/token");
}

// The lambda makes each row's name part of the test name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Chain, DiscoveryTest,
    ::testing::Values(DiscoveryCase{"resource_then_oauth", true, OAuthMetadataMode::kOAuth, "",
                                    "oauth-authorization-server"},
                      DiscoveryCase{"resource_then_openid_with_path", true,
                                    OAuthMetadataMode::kOpenID, "/tenant", "openid-configuration"},
                      DiscoveryCase{"oauth_on_origin", false, OAuthMetadataMode::kOAuth, "",
                                    "oauth-authorization-server"},
                      DiscoveryCase{"defaults", false, OAuthMetadataMode::kNone, "", "defaults"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The issuer's path goes behind the well-known part: an issuer ending in "/tenant" is asked for at
// "/.well-known/oauth-authorization-server/tenant". The fake offers only the OpenID form, so the
// second request succeeds and the search ends there.
TEST(DiscoveryOrderTest, PathInsertedUrlsComeFirst) {
  OAuthFake as("c", "s");
  as.SetMetadataMode(OAuthMetadataMode::kOpenID);
  as.SetIssuerPath("/tenant");
  fakes::MCPFake mcp;
  mcp.SetProtectedResourceMetadata({{"authorization_servers", {as.issuer()}}});
  framework::httpclient::Client http;
  ASSERT_TRUE(DiscoverAuthorizationServer(base::Context::Background(), http, mcp.url()));
  std::vector<std::string> expected = {"/.well-known/oauth-authorization-server/tenant",
                                       "/.well-known/openid-configuration/tenant"};
  // The whole list is compared, so an extra request or another order fails as well.
  EXPECT_EQ(as.Gets(), expected);
}

// Handler, store and fake server share one setup: the tests drive the handler, then look into the
// store for what was saved and into the fake for what was sent.
class FlowTest : public ::testing::Test {
 protected:
  // The fake and the configuration must hold the same client id and secret. The '/' and ':' in the
  // secret make its escaping matter, since a colon also separates id and secret in HTTP Basic.
  FlowTest() : as_("client-1", "s3cret/with:chars") {
    config_.client_id = "client-1";
    config_.client_secret = "s3cret/with:chars";
    config_.scopes = {"tools", "offline_access"};
    config_.redirect_uri = "http://ui.example/api/tallowfen/v1/mcp-servers/oauth/callback";
    // Pointing the base address at the authorization server itself lets the handler discover its
    // endpoints without a fake MCP server.
    config_.base_url = as_.url() + "/mcp";
    store_ = std::make_shared<MemoryStore>();
    handler_ = std::make_shared<OAuthHandler>(config_, store_, nullptr, &clock_);
  }

  // The browser's round trip: the authorization URL answers with a redirect carrying the code.
  std::string Authorize(const std::string& verifier, const std::string& state) {
    // Only the challenge goes into the URL. The caller keeps the verifier and has to pass the same
    // one to ExchangeCode later.
    auto url =
        handler_->AuthorizationURL(base::Context::Background(), state, PkceChallengeS256(verifier));
    EXPECT_TRUE(url);
    framework::httpclient::Client http;
    auto reply = http.Do(base::Context::Background(), {.url = *url});
    EXPECT_TRUE(reply);
    // The redirect is inspected, not followed, because the code and the state are in its Location
    // header.
    EXPECT_EQ(reply->status, 302);
    auto q = QueryOf(reply->headers.Get("Location").value_or(""));
    EXPECT_EQ(QueryParam(q, "state"), state);
    return QueryParam(q, "code");
  }

  // Declared before the handler, which keeps a pointer to it: members are destroyed in reverse
  // order, so the clock outlives the handler.
  base::FakeClock clock_;
  OAuthFake as_;
  OAuthClientConfig config_;
  std::shared_ptr<MemoryStore> store_;
  std::shared_ptr<OAuthHandler> handler_;
};

TEST_F(FlowTest, AuthorizationUrlCarriesPkceAndTheClientsParameters) {
  auto verifier = NewCodeVerifier();
  auto state = NewOAuthState();
  ASSERT_TRUE(verifier && state);
  EXPECT_EQ(verifier->size(), 64u);
  // Each base64url character holds 6 bits, so 256 bits need 43 characters (256 / 6 = 42.7, rounded
  // up) without padding.
  EXPECT_GE(state->size(), 43u);  // 256 bits in base64url
  auto url =
      handler_->AuthorizationURL(base::Context::Background(), *state, PkceChallengeS256(*verifier));
  ASSERT_TRUE(url);
  auto q = QueryOf(*url);
  EXPECT_EQ(QueryParam(q, "response_type"), "code");
  EXPECT_EQ(QueryParam(q, "client_id"), "client-1");
  EXPECT_EQ(QueryParam(q, "redirect_uri"), config_.redirect_uri);
  EXPECT_EQ(QueryParam(q, "state"), *state);
  EXPECT_EQ(QueryParam(q, "code_challenge_method"), "S256");
  EXPECT_EQ(QueryParam(q, "code_challenge"), PkceChallengeS256(*verifier));
  EXPECT_EQ(QueryParam(q, "scope"), "tools offline_access");
  // The token is requested for the MCP server's address, path included, not for the authorization
  // server.
  EXPECT_EQ(QueryParam(q, "resource"), config_.base_url);
}

// The golden value is `openssl dgst -sha256 -binary | base64` in the URL alphabet, unpadded.
TEST(PkceTest, ChallengeIsUnpaddedBase64UrlOfSha256) {
  // The URL test above computes both sides with this function and would not notice a wrong digest;
  // a fixed pair does. The 32 bytes give 43 characters once the '=' is dropped, and this value
  // holds both '-' and '_', where plain base64 has '+' and '/'.
  EXPECT_EQ(PkceChallengeS256("dBjftJeZ4CVP-mJ92K9S5ePtObJJqCIBQ3wABb2dQwU"),
            "IvopdjwdTx1BK_05xQULSig0fePjiqdjQvXTo--oYfo");
}

// Each attempt fetches its own code, so the second exchange does not depend on what the refused
// one did to the first code.
TEST_F(FlowTest, CodeExchangeIsVerifiedByPkce) {
  std::string verifier = *NewCodeVerifier();
  std::string code = Authorize(verifier, "st-1");
  // The wrong verifier is refused and stores nothing.
  EXPECT_FALSE(handler_->ExchangeCode(base::Context::Background(), code, *NewCodeVerifier()));
  EXPECT_FALSE(store_->token.has_value());
  code = Authorize(verifier, "st-2");
  ASSERT_TRUE(handler_->ExchangeCode(base::Context::Background(), code, verifier));
  ASSERT_TRUE(store_->token.has_value());
  EXPECT_EQ(store_->token->access_token, as_.LastAccessToken());
  EXPECT_FALSE(store_->token->refresh_token.empty());
  // The lifetime in seconds is stored as a point in time. Exact equality works because the fake
  // clock moves only when a test advances it.
  EXPECT_EQ(store_->token->expires_at, clock_.Now() + std::chrono::seconds(3600));
  // The secret went in HTTP Basic (the server lists it), escaped.
  auto last = as_.TokenRequests().back();
  EXPECT_TRUE(last.authorization.starts_with("Basic "));
  // nullopt means the form has no such field at all, so the secret travels in the header alone.
  EXPECT_EQ(http::FindValue(last.form, "client_secret"), std::nullopt);
}

TEST_F(FlowTest, ExpiredTokensAreRefreshedOnceAndKeepTheirRefreshToken) {
  std::string verifier = *NewCodeVerifier();
  ASSERT_TRUE(
      handler_->ExchangeCode(base::Context::Background(), Authorize(verifier, "s"), verifier));
  const std::string refresh = store_->token->refresh_token;
  const std::string first = store_->token->access_token;
  OAuthTokenSource source(handler_, nullptr, &clock_);
  // The token is still within its 3600 seconds, so the source hands out the stored one unchanged.
  auto same = source.AccessToken(base::Context::Background());
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, first);

  // Two hours is one hour past the expiry, so all six threads find an expired token at about the
  // same time. One of them may refresh; the others must end up with its result.
  clock_.Advance(std::chrono::hours(2));
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes its own element and nothing reallocates, so the
  // results need no lock.
  std::vector<std::string> got(6);
  for (int i = 0; i < 6; ++i)
    threads.emplace_back(
        [&, i] { got[i] = source.AccessToken(base::Context::Background()).value_or(""); });
  for (auto& t : threads) t.join();
  size_t refreshes = 0;
  // The comparison adds 1 or 0. The first code exchange is in the same list and does not count.
  for (const auto& r : as_.TokenRequests()) refreshes += r.grant_type == "refresh_token";
  EXPECT_EQ(refreshes, 1u);
  for (const std::string& g : got) EXPECT_EQ(g, as_.LastAccessToken());
  EXPECT_NE(store_->token->access_token, first);
  EXPECT_EQ(store_->token->refresh_token, refresh);  // the server sent none; ours is kept

  // A refused token is renewed once; without a refresh token it is an auth failure.
  auto renewed = source.Renew(base::Context::Background(), store_->token->access_token);
  ASSERT_TRUE(renewed);
  // Edited in the store itself, because the source must notice there that nothing is left to renew
  // with.
  store_->token->refresh_token.clear();
  auto refused = source.Renew(base::Context::Background(), *renewed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsAuthFailure(refused.error()));
}

// A token without a refresh token counts as valid until it expires, in its last 30 s too: the
// call that the usability check let through uses it instead of reporting an authentication
// failure (which would clear it).
TEST_F(FlowTest, ATokenWithoutRefreshTokenServesUntilItExpires) {
  McpOAuthToken t;
  t.access_token = "only-access";
  t.token_type = "Bearer";
  // 20 seconds lies inside the last 30, the span in which a token that has a refresh token would
  // be due for renewal.
  t.expires_at = clock_.Now() + std::chrono::seconds(20);
  store_->token = t;
  OAuthTokenSource source(handler_, nullptr, &clock_);
  EXPECT_FALSE(t.NeedsReauthorization(clock_.Now()));
  auto got = source.AccessToken(base::Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "only-access");

  // 21 seconds pass the 20 that were left, so the token is expired by one second.
  clock_.Advance(std::chrono::seconds(21));
  auto expired = source.AccessToken(base::Context::Background());
  ASSERT_FALSE(expired);
  EXPECT_TRUE(IsAuthFailure(expired.error()));
  EXPECT_TRUE(t.NeedsReauthorization(clock_.Now()));
  // Neither call reached the token endpoint: without a refresh token there is nothing to send, and
  // the failure is decided locally.
  EXPECT_TRUE(as_.TokenRequests().empty());
}

// Only the token endpoint's refusal of the grant is an authentication failure; an outage of the
// authorization server fails the call and keeps the stored token for the next one.
TEST_F(FlowTest, AnOutageOfTheTokenEndpointIsNoAuthenticationFailure) {
  std::string verifier = *NewCodeVerifier();
  ASSERT_TRUE(
      handler_->ExchangeCode(base::Context::Background(), Authorize(verifier, "s"), verifier));
  // A copy, not a reference, so that changes to the store show up in the comparisons below.
  const McpOAuthToken stored = *store_->token;
  OAuthTokenSource source(handler_, nullptr, &clock_);
  clock_.Advance(std::chrono::hours(2));

  struct Case {
    int status;
    const char* error;
    bool auth_failure;
  };
  // The status class alone does not decide: 429 is a 4xx and still counts as an outage, while 400
  // and 401 come with an OAuth error code that refuses the grant or the client.
  for (const Case& c : {Case{503, "", false}, Case{502, "", false}, Case{429, "", false},
                        Case{500, "server_error", false}, Case{400, "invalid_grant", true},
                        Case{401, "invalid_client", true}}) {
    SCOPED_TRACE(c.status);
    // Each case queues one failure and the next call uses it up, so no case disturbs the following
    // one and the call after the loop succeeds.
    as_.FailNextRefreshes(c.status, 1, c.error);
    auto got = source.AccessToken(base::Context::Background());
    ASSERT_FALSE(got);
    EXPECT_EQ(IsAuthFailure(got.error()), c.auth_failure) << got.error().Text();
    EXPECT_EQ(base::Is(got.error(), ErrAuthServerUnavailable()), !c.auth_failure);
    // Even a refused grant leaves the stored token alone: the source reports the failure and does
    // not clear the store itself.
    EXPECT_EQ(store_->token->access_token, stored.access_token);
    EXPECT_EQ(store_->token->refresh_token, stored.refresh_token);
  }
  // The outage is over: the same refresh token works.
  auto fresh = source.AccessToken(base::Context::Background());
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(*fresh, as_.LastAccessToken());

  // An authorization server that does not answer at all is an outage too.
  OAuthClientConfig gone = config_;
  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails.
  gone.base_url = "http://127.0.0.1:1/mcp";
  auto offline = std::make_shared<OAuthHandler>(gone, store_, nullptr, &clock_);
  OAuthTokenSource offline_source(offline, nullptr, &clock_);
  // The token refreshed above is still valid. Without this step the source would return it from
  // the store and never contact the server.
  clock_.Advance(std::chrono::hours(2));
  auto down = offline_source.AccessToken(base::Context::Background());
  ASSERT_FALSE(down);
  EXPECT_FALSE(IsAuthFailure(down.error())) << down.error().Text();
}

TEST(TokenTest, StoredFormAndUsability) {
  base::FakeClock clock;
  McpOAuthToken t;
  t.access_token = "a";
  t.token_type = "Bearer";
  t.expires_at = clock.Now() + std::chrono::minutes(5);
  nlohmann::json stored = TokenToStored(t);
  // The refresh token and its expiry are unset here and have no key in the stored form, not even
  // an empty one.
  EXPECT_EQ(stored, (nlohmann::json{{"access_token", "a"},
                                    {"token_type", "Bearer"},
                                    {"expires_at", FormatRfc3339(t.expires_at)}}));
  auto back = TokenFromStored(stored, clock.Now());
  // Two levels: the result fails on broken input, and the optional inside is empty when the input
  // is readable but holds no token. The next two expectations show one of each.
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->expires_at, t.expires_at);
  EXPECT_FALSE(TokenFromStored(nlohmann::json{{"access_token", ""}}, clock.Now())->has_value());
  EXPECT_FALSE(TokenFromStored(nlohmann::json("not json"), clock.Now()));

  // Re-authorisation: an expired access token without refresh token; a refresh token whose own
  // expiry passed; a refresh token of unknown expiry never.
  EXPECT_FALSE(t.NeedsReauthorization(clock.Now()));
  EXPECT_TRUE(t.NeedsReauthorization(clock.Now() + std::chrono::minutes(6)));
  t.refresh_token = "r";
  // 100 hours is far beyond the five minutes of the access token, which no longer matters once a
  // refresh token is there.
  EXPECT_FALSE(t.NeedsReauthorization(clock.Now() + std::chrono::hours(100)));
  t.refresh_token_expires_at = clock.Now() + std::chrono::hours(1);
  EXPECT_TRUE(t.NeedsReauthorization(clock.Now() + std::chrono::hours(2)));

  // Times: the stored form, offsets and broken texts.
  auto parsed = ParseRfc3339("2026-01-02T03:04:05.123Z");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(FormatRfc3339(*parsed), "2026-01-02T03:04:05.123Z");
  // 05:04:05 at two hours ahead of UTC is 03:04:05Z, so both texts name the same instant.
  EXPECT_EQ(ParseRfc3339("2026-01-02T05:04:05+02:00"), ParseRfc3339("2026-01-02T03:04:05Z"));
  // Month 13 is refused and does not roll over into the next year.
  EXPECT_FALSE(ParseRfc3339("2026-13-02T03:04:05Z"));
  EXPECT_FALSE(ParseRfc3339("yesterday"));

  McpOAuthToken fresh;
  fresh.access_token = "b";
  // `fresh` has only an access token. The merge takes that from it and fills the empty refresh
  // token and type from the older `t`.
  McpOAuthToken merged = MergeTokens(fresh, t);
  EXPECT_EQ(merged.refresh_token, "r");
  EXPECT_EQ(merged.token_type, "Bearer");
  EXPECT_EQ(merged.access_token, "b");
}

}  // namespace
}  // namespace tallowfen::mcp
