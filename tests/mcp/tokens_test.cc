// The token repository over the server record and the usability check, on a fake clock.
#include <gtest/gtest.h>

#include "mcp/records.h"
#include "mcp/tokens.h"
#include "world.h"

namespace tallowfen::mcp {
namespace {

using nlohmann::json;

// Takes one server record through its token states in order, from no token to one that cannot be
// refreshed. All steps share the record and the clock, so each depends on those before it.
TEST(TokenServiceTest, UsabilityFollowsTheClock) {
  // Declared before the World, which keeps a pointer to it, so that it is destroyed after it.
  base::FakeClock clock;
  testing::World w(&clock);
  auto server = w.app().Put("mcp_servers", {{"name", "o"},
                                            {"url", "http://127.0.0.1:1"},
                                            {"account", w.account()},
                                            {"auth_type", "oauth"},
                                            {"oauth_client_id", "c"},
                                            {"oauth_client_secret", "s"}});
  const std::string id = server.Id();
  auto& tokens = *w.tokens();
  EXPECT_EQ(tokens.CheckUsable(base::Context::Background(), id).reason, kReasonNotConnected);
  auto status = tokens.ConnectionStatus(base::Context::Background(), id);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->connected);
  EXPECT_FALSE(status->expired);
  EXPECT_EQ(status->oauth_connected_at, "");

  McpOAuthToken t;
  t.access_token = "at-1";
  t.refresh_token = "rt-1";
  t.scope = "tools";
  t.expires_at = clock.Now() + std::chrono::minutes(10);
  // A lifetime in seconds; saving turns it into a point in time, so 3600 must come back as now
  // plus one hour.
  t.refresh_token_expires_in = 3600;
  ASSERT_TRUE(tokens.SaveToken(base::Context::Background(), id, t));
  auto stored = tokens.GetToken(base::Context::Background(), id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refresh_token_expires_at, clock.Now() + std::chrono::hours(1));
  // The stored object has exactly the keys that are set (read opened).
  auto record = w.store().FindRecordById("mcp_servers", id);
  auto opened = OpenTokenField(*record, testing::kKey);
  ASSERT_TRUE(opened);
  std::vector<std::string> keys;
  for (auto it = opened->begin(); it != opened->end(); ++it) keys.push_back(it.key());
  // An exact comparison: a member saved although it is unset would fail it. The names are in
  // alphabetical order, as nlohmann::json iterates them.
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "expires_at", "refresh_token",
                                            "refresh_token_expires_at", "refresh_token_expires_in",
                                            "scope"}));
  EXPECT_TRUE(tokens.CheckUsable(base::Context::Background(), id).usable);

  // An expired access token with a refresh token is still usable (it is refreshed) until the
  // refresh token expires; a refresh without a new refresh token keeps the old one.
  clock.Advance(std::chrono::minutes(30));
  // The access token ran out 20 minutes ago, the refresh token has 30 minutes left.
  EXPECT_TRUE(tokens.CheckUsable(base::Context::Background(), id).usable);
  McpOAuthToken refreshed;
  refreshed.access_token = "at-2";
  refreshed.expires_at = clock.Now() + std::chrono::minutes(10);
  ASSERT_TRUE(tokens.SaveToken(base::Context::Background(), id, refreshed));
  stored = tokens.GetToken(base::Context::Background(), id);
  EXPECT_EQ(stored->refresh_token, "rt-1");
  EXPECT_EQ(stored->scope, "tools");
  clock.Advance(std::chrono::hours(2));
  // Two and a half hours after the first save: the second access token ended at 40 minutes and the
  // kept refresh token at one hour.
  EXPECT_EQ(tokens.CheckUsable(base::Context::Background(), id).reason,
            kReasonAuthorizationExpired);
  status = tokens.ConnectionStatus(base::Context::Background(), id);
  // A stored token still counts as connected after it has expired.
  EXPECT_TRUE(status->connected);
  EXPECT_TRUE(status->expired);

  McpOAuthToken short_lived;
  short_lived.access_token = "at-3";
  short_lived.expires_at = clock.Now() + std::chrono::minutes(1);
  // Without the disconnect the save would carry over the old refresh token, and the reason below
  // would be the expired authorization again.
  ASSERT_TRUE(tokens.Disconnect(base::Context::Background(), id));
  ASSERT_TRUE(tokens.SaveToken(base::Context::Background(), id, short_lived));
  clock.Advance(std::chrono::minutes(2));
  EXPECT_EQ(tokens.CheckUsable(base::Context::Background(), id).reason, kReasonTokenExpired);
  // A token without an access token is refused.
  EXPECT_FALSE(tokens.SaveToken(base::Context::Background(), id, McpOAuthToken{}));
}

}  // namespace
}  // namespace tallowfen::mcp
