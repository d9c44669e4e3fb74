/*
 * Checks which source supplies AWS credentials and how long assumed-role credentials are reused.
 * The first test writes shared files into a temporary home and reads them through an environment
 * built from a map, either by the default chain or by a named profile. The second signs requests
 * to a local fake with static base keys and gets the keys of a role back. Its clock is set by the
 * test, so the renewal near expiry can be reached without waiting.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "aws/credentials.h"
#include "aws/sts.h"
#include "fakes/aws_fake.h"
#include "framework/s3/client.h"
#include "framework/s3/s3.h"
#include "testing/temp_dir.h"

namespace tallowfen::aws {
namespace {

using framework::s3::ClientConfig;
using framework::s3::ParseIsoTime;
using framework::s3::ServiceClient;

// A home directory with the shared AWS files in its ".aws" folder.
class TempHome {
 public:
  // The ".aws" folder is created up front, since Write puts each file inside it.
  TempHome() { std::filesystem::create_directories(dir_.path() / ".aws"); }
  void Write(const std::string& name, const std::string& text) { dir_.Write(".aws/" + name, text); }
  std::string path() const { return dir_.path().string(); }

 private:
  tallowfen::testing::TempDir dir_{"tf_aws_home"};
};

// The two sections differ in the blanks around "=", and the first line is a comment, so the parser
// has to accept both spellings and skip the comment.
constexpr const char* kCredentialsFile = R"(# shared credentials
[default]
aws_access_key_id = AKIDDEFAULT
aws_secret_access_key = secret-default

[work]
aws_access_key_id=AKIDWORK
aws_secret_access_key=secret-work
aws_session_token = token-work
)";

// In this file a named profile has a heading with the word "profile" before its name, unlike in
// the credentials file. The extra blanks before cfgonly must not become part of the name, and
// noKeys has a region but nothing to sign with.
constexpr const char* kConfigFile = R"([default]
region = us-east-1
[profile   cfgonly]
aws_access_key_id = AKIDCFG
aws_secret_access_key = secret-cfg
[profile noKeys]
region = eu-west-1
)";

TEST(CredentialsTest, SourcesOfTheChain) {
  TempHome home;
  home.Write("credentials", kCredentialsFile);
  home.Write("config", kConfigFile);
  // A row with an empty profile goes through the whole chain, and a row with a name reads only the
  // shared files. An access key without its secret does not count as a source: that row sets
  // AKIDENV alone and still ends at AKIDDEFAULT.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string profile;  // empty: the default chain
    const char* key;      // nullptr: fails
    const char* token;
  } cases[] = {
      {"environment first",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}},
       "",
       "AKIDENV",
       ""},
      {"environment with session token",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"},
        {"AWS_SECRET_ACCESS_KEY", "s"},
        {"AWS_SESSION_TOKEN", "tok"}},
       "",
       "AKIDENV",
       "tok"},
      {"half environment falls through to the default profile",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}},
       "",
       "AKIDDEFAULT",
       ""},
      {"AWS_PROFILE selects a profile", {{"AWS_PROFILE", "work"}}, "", "AKIDWORK", "token-work"},
      {"named profile in the credentials file", {}, "work", "AKIDWORK", "token-work"},
      {"named profile in the config file", {}, "cfgonly", "AKIDCFG", ""},
      {"profile without keys", {}, "noKeys", nullptr, ""},
      {"unknown profile", {}, "nope", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    // HOME points at the temporary folder, so the files written above are the ones the provider
    // finds.
    env["HOME"] = home.path();
    Environment e = Environment::Of(env);
    auto provider =
        c.profile.empty() ? DefaultCredentialChain(e) : SharedFilesCredentials(e, c.profile);
    auto got = provider->Retrieve(base::Context::Background());
    if (!c.key) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->access_key_id, c.key);
    EXPECT_EQ(got->session_token, c.token);
  }

  // A profile found in neither file is a configuration failure; secrets never show in errors.
  auto missing = LoadSharedProfile(Environment::Of({{"HOME", home.path()}}), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "failed to get shared config profile, nope");
  auto none = DefaultCredentialChain(Environment::Of({{"HOME", "/nonexistent"}}))
                  ->Retrieve(base::Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text().find("secret"), std::string::npos);
}

TEST(CredentialsTest, AssumeRoleUsesBaseKeysOnlyForSts) {
  fakes::BedrockFake fake;
  fake.SetAssumedRole("ASIAROLE", "role-secret", "role-token");
  ClientConfig sts;
  sts.endpoint = fake.url();
  sts.region = "us-east-1";
  sts.signing_name = "sts";
  sts.service_label = "STS";
  sts.credentials = StaticCredentials(fakes::kTestAccessKey, fakes::kTestSecret);
  // The provider keeps a pointer to the clock, so the clock is declared first and outlives it.
  base::FakeClock clock;
  auto provider =
      AssumeRoleCredentials(std::make_shared<ServiceClient>(sts),
                            {"arn:aws:iam::123:role/x", "tallowfen-bedrock-session"}, &clock);
  // The second round must be answered from the cache: both return the role's keys, while the fake
  // sees a single request, signed with the base keys.
  for (int i = 0; i < 2; ++i) {
    auto got = provider->Retrieve(base::Context::Background());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->access_key_id, "ASIAROLE");
    EXPECT_EQ(got->session_token, "role-token");
    ASSERT_TRUE(got->expires);
  }
  auto calls = fake.RequestsTo("/");
  ASSERT_EQ(calls.size(), 1u) << "cached until shortly before expiry";
  EXPECT_EQ(calls[0].auth_error, "");
  EXPECT_EQ(calls[0].access_key, fakes::kTestAccessKey);
  EXPECT_EQ(calls[0].service, "sts");
  EXPECT_NE(calls[0].body.find("RoleSessionName=tallowfen-bedrock-session"), std::string::npos);
  // The body is form-encoded, so each ':' of the role name appears as %3A and the '/' as %2F.
  EXPECT_NE(calls[0].body.find("RoleArn=arn%3Aaws%3Aiam%3A%3A123%3Arole%2Fx"), std::string::npos);

  // Near the expiry the role is assumed again.
  clock.Set(*ParseIsoTime("2098-12-31T23:59:30Z"));
  ASSERT_TRUE(provider->Retrieve(base::Context::Background()));
  EXPECT_EQ(fake.RequestsTo("/").size(), 2u);
  // The fraction of a second must survive parsing: .359 gives the last three digits of the
  // millisecond count.
  EXPECT_EQ(ParseIsoTime("2011-07-15T23:28:33.359Z").value().time_since_epoch(),
            std::chrono::milliseconds(1310772513359));
}

}  // namespace
}  // namespace tallowfen::aws
