#include "framework/httpclient/destinations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/httpclient/httpclient.h"
#include "testing/loopback_server.h"

namespace tallowfen::framework::httpclient {
namespace {

TEST(DestinationPolicyTest, DefaultListDeniesMetadataAndLinkLocalButNotLocalServers) {
  auto policy = DestinationPolicy::Parse(DefaultDeniedDestinations());
  ASSERT_TRUE(policy) << policy.error().Text();
  struct Case {
    const char* ip;
    bool denied;
  };
  for (const Case& c : std::vector<Case>{
           {"169.254.169.254", true},
           {"169.254.0.1", true},
           {"::ffff:169.254.169.254", true},
           {"fe80::1", true},
           {"fd00:ec2::254", true},
           {"100.100.100.200", true},
           {"127.0.0.1", false},
           {"::1", false},
           {"10.1.2.3", false},
           {"192.168.1.10", false},
           {"8.8.8.8", false},
       }) {
    EXPECT_EQ(policy->Denied(c.ip), c.denied) << c.ip;
  }
}

TEST(DestinationPolicyTest, BadEntriesAreRefused) {
  for (const char* entry : {"nonsense", "10.0.0.0/33", "fe80::/129", "1.2.3.4/x"}) {
    EXPECT_FALSE(DestinationPolicy::Parse({entry})) << entry;
  }
}

TEST(DestinationPolicyTest, CallsToADeniedAddressAreNotMade) {
  testing::LoopbackServer server([](const testing::RawRequest&, testing::ServerConn& conn) {
    conn.Write(tallowfen::testing::HttpReply(200, "reached"));
  });
  auto previous = DeniedDestinations();
  auto loopback = DestinationPolicy::Parse({"127.0.0.0/8"});
  ASSERT_TRUE(loopback);
  SetDeniedDestinations(std::make_shared<const DestinationPolicy>(std::move(*loopback)));
  Request req;
  req.url = server.Url("/v1/models");
  auto denied = Do(base::Context::Background(), req);
  SetDeniedDestinations(previous);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(base::Is(denied.error(), ErrDestinationDenied())) << denied.error().Text();
  EXPECT_TRUE(server.requests().empty());
  // With the list back, the same call goes through.
  auto allowed = Do(base::Context::Background(), req);
  ASSERT_TRUE(allowed) << allowed.error().Text();
  EXPECT_EQ(allowed->body, "reached");
}

}  // namespace
}  // namespace tallowfen::framework::httpclient
