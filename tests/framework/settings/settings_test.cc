/*
 * Checks how settings are stored, validated and published by running a Manager on an in-memory
 * database. The storage tests save a filled Settings and then open a second Manager on the same
 * database, so that what comes back has passed through storage. Reading the raw row shows whether
 * the text was encrypted, which depends on a key taken from an environment variable. Settings are
 * compared through their JSON form. A refused save must leave both the current settings and the
 * listeners alone.
 */
#include "framework/settings/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "framework/db/database.h"

namespace tallowfen::framework::settings {
namespace {

using nlohmann::json;

constexpr const char* kEnv = "TALLOWFEN_TEST_SETTINGS_KEY";

class SettingsTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so a key left by the shell or another test could
  // change the outcome; it is cleared before and after each test.
  void SetUp() override {
    ::unsetenv(kEnv);
    db_ = db::Database::Open(":memory:").value();
  }
  void TearDown() override { ::unsetenv(kEnv); }

  // Reads the row directly, past the Manager and its decryption. A Manager has to have been opened
  // on the database first, as that is what stores the row.
  std::string StoredValue() {
    return db_->QueryOne("SELECT value FROM _params WHERE id = 'settings'").value().Text(0);
  }
  // Fills the groups with values that pass validation. The three secrets all contain hunter2, so
  // one search of a text finds any that leaked.
  static Settings WithSecrets() {
    Settings s;
    s.meta.app_name = "Team wiki";
    s.meta.app_url = "https://wiki.example.org";
    s.smtp.enabled = true;
    s.smtp.host = "mail.example.org";
    s.smtp.port = 465;
    s.smtp.username = "mailer";
    s.smtp.password = "smtp-hunter2";
    s.smtp.auth_method = "LOGIN";
    s.smtp.tls = true;
    s.logs.max_days = 7;
    s.logs.min_level = -4;
    s.trusted_proxy.headers = {"X-Forwarded-For"};
    s.rate_limits.enabled = true;
    s.rate_limits.rules = {{"POST /api/login", 5, 60, "@guest"}, {"*:upload", 10, 1, ""}};
    s.rate_limits.excluded = {"10.0.0.0/8", "::1"};
    s.backups.cron = "0 3 * * *";
    s.backups.cron_max_keep = 4;
    s.s3 = {true, "https://s3.example.org", "files", "eu-west-1", "AKIA", "s3-hunter2", true};
    s.backups.s3 = {true, "https://s3.example.org", "bk", "", "AKIB", "bk-hunter2", false};
    return s;
  }

  std::unique_ptr<db::Database> db_;
};

TEST_F(SettingsTest, RoundTripInClear) {
  auto m = Manager::Open(*db_).value();
  EXPECT_FALSE(m->Encrypted());
  EXPECT_EQ(m->Get().ToJson(), Settings{}.ToJson());  // defaults stored on first open
  ASSERT_TRUE(m->Save(WithSecrets()));
  auto again = Manager::Open(*db_).value();
  EXPECT_EQ(again->Get().ToJson(), WithSecrets().ToJson());
  EXPECT_NE(StoredValue().find("smtp-hunter2"), std::string::npos);
}

TEST_F(SettingsTest, EncryptedStorageHoldsNoSecretInClear) {
  ::setenv(kEnv, "a key that is not 32 bytes long", 1);
  // The option carries the name of the variable, not the key. The key has 31 characters, so a
  // length other than 32 has to work.
  auto m = Manager::Open(*db_, {kEnv}).value();
  ASSERT_TRUE(m->Encrypted());
  ASSERT_TRUE(m->Save(WithSecrets()));
  std::string stored = StoredValue();
  // The list holds a host name and the JSON key appName besides secrets, so encrypting only the
  // secret fields would not pass.
  for (const char* clear : {"hunter2", "smtp", "mail.example.org", "AKIA", "appName"}) {
    EXPECT_EQ(stored.find(clear), std::string::npos) << clear;
  }
  auto again = Manager::Open(*db_, {kEnv}).value();
  EXPECT_EQ(again->Get().ToJson(), WithSecrets().ToJson());

  ::setenv(kEnv, "another key", 1);
  // Both this opening and the one without a key must fail with an error naming the cause. Falling
  // back to defaults would hide settings that are still stored.
  auto wrong = Manager::Open(*db_, {kEnv});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().Text().find("wrong encryption key"), std::string::npos);
  ::unsetenv(kEnv);
  auto none = Manager::Open(*db_, {kEnv});
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().Text().find("no encryption key is set"), std::string::npos);
}

TEST_F(SettingsTest, SettingsStoredInClearAreEncryptedOnceAKeyIsGiven) {
  ASSERT_TRUE(Manager::Open(*db_).value()->Save(WithSecrets()));
  ::setenv(kEnv, "k", 1);
  auto m = Manager::Open(*db_, {kEnv}).value();
  EXPECT_EQ(m->Get().ToJson(), WithSecrets().ToJson());
  // No save happens after the key is given, so opening alone must have rewritten the row.
  EXPECT_EQ(StoredValue().find("hunter2"), std::string::npos);
}

TEST_F(SettingsTest, InvalidGroupsAreRefusedWithTheirMessage) {
  auto m = Manager::Open(*db_).value();
  int calls = 0;
  m->OnChange([&](const Settings&, const Settings&) { ++calls; });
  struct Case {
    const char* name;
    // Applied to fresh defaults in each round, so no fault carries over from one case to the next.
    std::function<void(Settings&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"blank app name", [](Settings& s) { s.meta.app_name = ""; },
       "meta: appName: Cannot be blank."},
      {"bad url", [](Settings& s) { s.meta.app_url = "wiki.example.org"; },
       "meta: appURL: Must be a valid URL."},
      {"bad sender", [](Settings& s) { s.meta.sender_address = "not an address"; },
       "meta: senderAddress: Must be a valid email address."},
      {"smtp without host",
       [](Settings& s) {
         // Two faults in one group are reported together in a single message, joined by a
         // semicolon.
         s.smtp.enabled = true;
         s.smtp.host = "";
         s.smtp.port = 0;
       },
       "smtp: host: Cannot be blank.; port: Must be between 1 and 65535."},
      {"smtp auth", [](Settings& s) { s.smtp.auth_method = "CRAM-MD5"; },
       "smtp: authMethod: Must be PLAIN or LOGIN."},
      {"negative retention", [](Settings& s) { s.logs.max_days = -1; },
       "logs: maxDays: Must be between 0 and 100000."},
      {"proxy header", [](Settings& s) { s.trusted_proxy.headers = {"X Forwarded"}; },
       "trustedProxy: headers.0: Must be a header name."},
      {"rule without requests",
       [](Settings& s) {
         s.rate_limits.rules = {{"/api/", 0, 10, ""}};
       },
       "rateLimits: rules.0.maxRequests: Must be between 1 and 1000000000."},
      {"rule audience",
       [](Settings& s) {
         s.rate_limits.rules = {{"/api/", 1, 10, "@all"}};
       },
       "rateLimits: rules.0.audience: Must be empty, @guest or @auth."},
      {"duplicated rule",
       [](Settings& s) {
         // The limits differ, 1 and 2, yet the rules clash because label and audience form the
         // identity. The later rule, index 1, is the one named.
         s.rate_limits.rules = {{"/api/", 1, 10, ""}, {"/api/", 2, 10, ""}};
       },
       "rateLimits: rules.1.label: Duplicated label and audience."},
      {"excluded address", [](Settings& s) { s.rate_limits.excluded = {"10.0.0.0/33"}; },
       "rateLimits: excluded.0: Must be an IP address or CIDR range."},
      {"bad cron", [](Settings& s) { s.backups.cron = "61 * * * *"; },
       "backups: cron: invalid cron"},
      {"keep none",
       [](Settings& s) {
         s.backups.cron = "@daily";
         s.backups.cron_max_keep = 0;
       },
       "backups: cronMaxKeep: Must be between 1 and 10000."},
      {"backup s3 bucket",
       [](Settings& s) { s.backups.s3 = {true, "https://x.org", "", "", "", "", false}; },
       "backups: s3: bucket: Cannot be blank."},
      {"s3 endpoint", [](Settings& s) { s.s3 = {true, "", "b", "", "", "", false}; },
       "s3: endpoint: Cannot be blank."},
      {"s3 half credentials",
       [](Settings& s) { s.s3 = {true, "https://x.org", "b", "", "AK", "", false}; },
       "s3: secret: The access key and the secret go together."},
  };
  for (const auto& c : cases) {
    Settings s;
    c.change(s);
    auto st = m->Save(s);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().Text().starts_with(c.message)) << c.name << ": " << st.error().Text();
    EXPECT_TRUE(base::Is(st.error(), ErrInvalidSettings())) << c.name;
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(m->Get().ToJson(), Settings{}.ToJson());
  // Calls Validate on the group itself, without a Manager. The result is kept in a variable
  // because the errors pointer below refers to its error object.
  auto payload = [&] {
    Settings s;
    s.meta.app_name = "";
    s.meta.app_url = "ftp://x";
    return s.meta.Validate();
  }();
  const ValidationErrors* errors = base::As<ValidationErrors>(payload.error());
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(errors->fields.size(), 2u);
}

TEST_F(SettingsTest, ListenersSeeEachChangeAndCanBeRemoved) {
  auto m = Manager::Open(*db_).value();
  std::vector<std::pair<int, int>> seen;
  int id = m->OnChange([&](const Settings& now, const Settings& before) {
    seen.emplace_back(before.logs.max_days, now.logs.max_days);
  });
  ASSERT_TRUE(m->Update([](Settings& s) {
    s.logs.max_days = 9;
    return base::Ok();
  }));
  EXPECT_FALSE(m->Update([](Settings&) -> base::Status { return base::Fail("no"); }));
  m->RemoveListener(id);
  ASSERT_TRUE(m->Update([](Settings& s) {
    s.logs.max_days = 10;
    return base::Ok();
  }));
  // Only the first update shows, from the default 3 to 9. The failed one and the one made after
  // RemoveListener add nothing.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{3, 9}}));
  EXPECT_EQ(m->Get().logs.max_days, 10);
}

TEST_F(SettingsTest, PublicViewMasksSecrets) {
  auto m = Manager::Open(*db_).value();
  ASSERT_TRUE(m->Save(WithSecrets()));
  json pub = m->PublicJson();
  EXPECT_EQ(pub["smtp"]["password"], kMask);
  EXPECT_EQ(pub["s3"]["secret"], kMask);
  EXPECT_EQ(pub["backups"]["s3"]["secret"], kMask);
  EXPECT_EQ(pub.dump().find("hunter2"), std::string::npos);
  EXPECT_EQ(Settings{}.PublicJson()["smtp"]["password"], "");  // unset stays visibly unset
}

TEST(SettingsJson, MissingKeysKeepDefaultsAndWrongTypesAreRefused) {
  // A null group, like smtp here, does not count as a wrong type.
  auto s = Settings::FromJson(json{{"logs", {{"maxDays", 30}}}, {"smtp", nullptr}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->logs.max_days, 30);
  EXPECT_EQ(s->meta.app_name, Settings{}.meta.app_name);
  // Both faults are collected into one message, each with its dotted path; the 0 in
  // rateLimits.rules.0.label is the index in the array.
  auto bad = Settings::FromJson(
      json{{"logs", {{"maxDays", "thirty"}}}, {"rateLimits", {{"rules", {{{"label", 3}}}}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "settings: logs.maxDays: must be an integer; rateLimits.rules.0.label: must be a text");
  EXPECT_FALSE(Settings::FromJson(json::array()));
  EXPECT_EQ(Settings::FromJson(Settings{}.ToJson())->ToJson(), Settings{}.ToJson());
}

}  // namespace
}  // namespace tallowfen::framework::settings
