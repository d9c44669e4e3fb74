// The first run: install address and banner, settings synchronisation, the setup-key check and
// initialisation on a real record store.
#include "app/edition.h"

#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.h"
#include "config/config.h"
#include "framework/settings/settings.h"
#include "framework/store/store.h"

namespace tallowfen::app {
namespace {

using testing::Call;
using testing::Reply;

TEST(SetupKeyTest, InstallAddressForListenAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "http://127.0.0.1:8383/install"},
      {"0.0.0.0:9000", "http://127.0.0.1:9000/install"},
      {":9000", "http://127.0.0.1:9000/install"},
      {"[::]:9000", "http://127.0.0.1:9000/install"},
      {"192.168.1.5:80", "http://192.168.1.5:80/install"},
      {"[::1]:8090", "http://[::1]:8090/install"},
      {"localhost", "http://localhost/install"},
      {"http://example.org", "http://example.org/install"},
  };
  for (const auto& [listen, want] : cases) EXPECT_EQ(SetupListenInitURL(listen), want) << listen;
}

TEST(SetupKeyTest, KeyAndBanner) {
  auto key = GenerateSetupKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  // A fixed key would pass the length and alphabet checks above, so a second call has to give
  // another value.
  EXPECT_NE(*GenerateSetupKey(), *key);

  // Gives the width of each banner line. The step past end relies on every line, the last
  // included, ending in a newline.
  auto widths = [](const std::string& banner) {
    std::vector<size_t> w;  // in characters: box glyphs are 3 bytes each
    size_t start = 0;
    while (start < banner.size()) {
      size_t end = banner.find('\n', start);
      std::string line = banner.substr(start, end - start);
      size_t chars = 0;
      // UTF-8 continuation bytes have 10 as their top bits and are skipped, so a glyph counts
      // once: ║ is E2 95 91, and only E2 adds to chars.
      for (unsigned char c : line) chars += (c & 0xC0) != 0x80;
      w.push_back(chars);
      start = end + 1;
    }
    return w;
  };
  std::string narrow = SetupKeyBanner(*key, "http://127.0.0.1:8383/install");
  // Parentheses make seven copies of 58; braces would make a list of the two numbers 7 and 58.
  EXPECT_EQ(widths(narrow), std::vector<size_t>(7, 58));
  EXPECT_NE(narrow.find("║  " + *key), std::string::npos);

  // A long listen address widens the box to its line plus 2.
  std::string url = SetupListenInitURL(std::string(50, 'h') + ".example:8383");
  std::vector<size_t> wide = widths(SetupKeyBanner(*key, url));
  // The prefix has 11 characters and the URL 7 + 50 + 13 + 8 = 78, so each line is 11 + 78 + 2 =
  // 91 wide. Byte sizes serve as character counts here because both strings are ASCII.
  EXPECT_EQ(wide, std::vector<size_t>(7, std::string("  2. Open: ").size() + url.size() + 2));
}

// One settings object goes through three calls, so each call starts from what the one before left
// behind.
TEST(SettingsSyncTest, ConfigurationFieldsReachTheSettings) {
  config::RuntimeConfig cfg;
  config::ApplyDefaults(cfg);
  config::ApplyEditionConfigDefaults(cfg);
  cfg.logging.level = "debug";
  cfg.trusted_proxy.headers = "X-Forwarded-For, X-Real-IP";
  cfg.smtp.host = "mail.example.org";
  framework::settings::Settings s;
  // Set to a value that "debug" does not give, so the -4 below shows that the stored minimum was
  // overwritten.
  s.logs.min_level = 8;
  // The header list is split without trimming, and " X-Real-IP" is no header name, but the
  // trusted-proxy group is not validated here.
  ASSERT_TRUE(ApplyConfigToSettings(s, cfg));
  EXPECT_EQ(s.meta.app_name, "Quillmere Personal");
  EXPECT_EQ(s.logs.min_level, -4);
  EXPECT_EQ(s.trusted_proxy.headers, (std::vector<std::string>{"X-Forwarded-For", " X-Real-IP"}));
  EXPECT_EQ(s.smtp.host, "mail.example.org");
  EXPECT_TRUE(s.smtp.tls);  // absent in the file: on by default
  EXPECT_EQ(s.backups.cron, "0 0 * * *");

  cfg.logging.level = "verbose";  // not a level: the stored minimum stays
  // Set again because the first call left -4 here; the check would otherwise not tell a kept value
  // from a repeated one.
  s.logs.min_level = 8;
  ASSERT_TRUE(ApplyConfigToSettings(s, cfg));
  EXPECT_EQ(s.logs.min_level, 8);

  cfg.app.url = "not a url";
  auto bad = ApplyConfigToSettings(s, cfg);
  ASSERT_FALSE(bad);
  // The typed payload tells callers which settings group failed without parsing the text.
  const auto* payload = base::As<BootstrapSettingsError>(bad.error());
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->settings_type, "meta");
  // Only the prefix is compared, as the rest is the validator's own wording.
  EXPECT_TRUE(bad.error().Text().starts_with("meta settings are invalid: ")) << bad.error().Text();
}

// Storage and backups are switched on separately, each by its own bucket. Without an endpoint the
// address is derived from the region: eu-west-1 gives s3.eu-west-1.amazonaws.com, while us-east-1
// gives the host without a region.
TEST(SettingsSyncTest, S3StorageAndBackups) {
  // The rows fill these fields by position, so their order must match. Fields a row leaves out are
  // empty, which is why the error rows stop after the message.
  struct Case {
    std::string endpoint, region, bucket, backup_bucket;
    std::string error;  // "" for success
    std::string storage_endpoint, backup_endpoint;
  };
  const Case cases[] = {
      {"", "", "files", "",
       "S3 storage settings are invalid: s3.endpoint is required when s3.bucket is set"},
      {"", "", "", "backups",
       "S3 backups settings are invalid: s3.endpoint is required when s3.backup.bucket is set"},
      {"", "eu-west-1", "", "backups", "", "", "https://s3.eu-west-1.amazonaws.com"},
      {"", "us-east-1", "files", "", "", "https://s3.amazonaws.com", ""},
      {"https://minio.local", "", "files", "backups", "", "https://minio.local",
       "https://minio.local"},
      // No bucket: the stored settings stay as they were.
      {"", "", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    // Configuration and settings are new for each row, so nothing enabled by one row reaches the
    // next.
    config::RuntimeConfig cfg;
    cfg.s3.endpoint = c.endpoint;
    cfg.s3.region = c.region;
    cfg.s3.bucket = c.bucket;
    cfg.s3.backup.bucket = c.backup_bucket;
    framework::settings::Settings s;
    auto st = ConfigureS3Settings(s, cfg);
    if (!c.error.empty()) {
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(s.s3.enabled, !c.bucket.empty());
    EXPECT_EQ(s.s3.endpoint, c.storage_endpoint);
    EXPECT_EQ(s.backups.s3.enabled, !c.backup_bucket.empty());
    EXPECT_EQ(s.backups.s3.endpoint, c.backup_endpoint);
  }
  // The backup group takes its own endpoint and falls back to the storage's keys and region.
  config::RuntimeConfig cfg;
  // The storage bucket stays empty, so the fallback to the storage's region and keys works even
  // when storage itself is off.
  cfg.s3.region = "eu-west-1";
  cfg.s3.access_key = "k";
  cfg.s3.secret = "s";
  cfg.s3.backup.bucket = "bk";
  cfg.s3.backup.endpoint = "http://backup:9000";
  framework::settings::Settings s;
  ASSERT_TRUE(ConfigureS3Settings(s, cfg));
  // The explicit endpoint wins over the one that the region would give.
  EXPECT_EQ(s.backups.s3.endpoint, "http://backup:9000");
  EXPECT_EQ(s.backups.s3.region, "eu-west-1");
  EXPECT_EQ(s.backups.s3.access_key, "k");
  EXPECT_EQ(s.backups.s3.secret, "s");
}

// Every test gets its own data directory, application and first run with a known setup key, so no
// state passes between tests.
class FirstRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testing::BootstrappedApp(dir_.path());
    // FirstRun is built on the application, so the application must exist first.
    first_run_ = std::make_unique<FirstRun>(*app_);
    first_run_->SetSetupKey("0123456789abcdef0123456789abcdef");
  }
  Reply Status(std::string key) {
    framework::http::Headers h;
    // An empty key leaves the header out instead of sending it empty, which is how the tests reach
    // "Setup key required."
    if (!key.empty()) h.Set("X-Setup-Key", key);
    return Call([&](auto& e) { return first_run_->HandleInitStatus(e); }, "GET",
                std::string(kInitStatusPath), h);
  }
  // Sends the valid key unless told otherwise; pass "" to send none. The body is serialised JSON,
  // so tests of malformed bodies make their own call.
  Reply Initialize(const nlohmann::json& body,
                   std::string key = "0123456789abcdef0123456789abcdef") {
    framework::http::Headers h;
    if (!key.empty()) h.Set("X-Setup-Key", key);
    return Call([&](auto& e) { return first_run_->HandleInitialize(e); }, "POST",
                std::string(kInitializePath), h, body.dump());
  }
  // The result is dereferenced without a check, so the collection's table must exist; a test that
  // drops a table must not count it.
  int64_t Count(std::string_view collection) { return *app_->Store().CountRecords(collection); }

  // Members are destroyed in reverse order: the first run goes before the application it uses, and
  // the application before its data directory.
  testing::TempDataDir dir_;
  std::unique_ptr<framework::App> app_;
  std::unique_ptr<FirstRun> first_run_;
};

// A missing key and a wrong one give different messages. The third key is one character short, so
// a matching prefix is not enough.
TEST_F(FirstRunTest, SetupKeyCheck) {
  struct Case {
    std::string key;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"", 401, "Setup key required."},
      {"0123456789ABCDEF0123456789ABCDEF", 401, "Invalid setup key."},  // case-sensitive
      {"0123456789abcdef0123456789abcde", 401, "Invalid setup key."},
      {"0123456789abcdef0123456789abcdef", 200, ""},
  };
  for (const Case& c : cases) {
    Reply r = Status(c.key);
    EXPECT_EQ(r.status, c.status) << c.key;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body["message"], c.message) << c.key;
    }
  }
  EXPECT_EQ(Status("0123456789abcdef0123456789abcdef").body,
            nlohmann::json({{"initialized", false}}));

  // No key was generated: nothing matches, not even an empty-looking one.
  first_run_->SetSetupKey("");
  EXPECT_EQ(Status("x").body["message"], "Invalid setup key.");
}

// The valid key is sent with each body, so the 400 comes from the body check and not from the key.
// The rows go from wrong shape to missing field to a password of 7 characters, one below the
// minimum.
TEST_F(FirstRunTest, RequestChecksComeBeforeAnyWrite) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"[1,2]", "Invalid request body."},
      {R"({"email": 5, "password": "12345678"})", "Invalid request body."},
      {R"({"email": "a@example.com"})", "Email and password are required."},
      {R"({"email": "a@example.com", "password": "1234567"})",
       "Password must be at least 8 characters."},
  };
  for (const Case& c : cases) {
    Reply r = Call([&](auto& e) { return first_run_->HandleInitialize(e); }, "POST",
                   std::string(kInitializePath),
                   {{"X-Setup-Key", "0123456789abcdef0123456789abcdef"}}, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body["message"], c.message) << c.body;
  }
  EXPECT_EQ(Count("_superusers"), 0);
}

TEST_F(FirstRunTest, InitializeMakesAdminUserAndAccount) {
  Reply r = Initialize({{"email", "grace.hopper@example.com"}, {"password", "12345678"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // The raw text is compared because parsed JSON would hide a change in field order.
  EXPECT_EQ(r.raw, R"({"success":true,"message":"System initialized successfully"})");
  EXPECT_TRUE(HasAdmin(app_->Store()));
  auto user = app_->Store().FindAuthRecordByEmail("users", "grace.hopper@example.com");
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->Verified());
  EXPECT_TRUE(user->ValidatePassword("12345678"));
  // User and account refer to each other: the user's account field holds the account's id, and the
  // account's owner the user's.
  auto account = app_->Store().FindRecordById("accounts", user->GetString("account"));
  ASSERT_TRUE(account) << user->GetString("account");
  // The name is taken from the part of the address before the @.
  EXPECT_EQ(account->GetString("name"), "grace.hopper's account");
  EXPECT_EQ(account->GetString("owner"), user->Id());

  // Afterwards: no key needed, and a second run is refused.
  EXPECT_EQ(Status("").body, nlohmann::json({{"initialized", true}}));
  // No key is sent, so 400 instead of 401 shows that the initialised state is checked before the
  // key.
  Reply again = Initialize({{"email", "eve@example.com"}, {"password", "12345678"}}, "");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["message"], "System is already initialized.");
}

TEST_F(FirstRunTest, FailureInsideTheTransactionStoresNothing) {
  // The accounts table is gone: admin and user were written first and must roll back.
  ASSERT_TRUE(app_->Store().Exec("DROP TABLE `accounts`"));
  Reply r = Initialize({{"email", "ada@example.com"}, {"password", "12345678"}});
  EXPECT_EQ(r.status, 500);
  // The message names the step that failed, here the last of the three writes.
  EXPECT_EQ(r.body["message"], "Failed to create account.");
  EXPECT_EQ(Count("_superusers"), 0);
  EXPECT_EQ(Count("users"), 0);
  EXPECT_FALSE(HasAdmin(app_->Store()));
}

TEST_F(FirstRunTest, FailingHookAfterCommitTakesTheRecordsBack) {
  // This hook runs after the commit, when a rollback can no longer undo anything, so the records
  // have to be deleted. The "users" tag limits it to that collection.
  app_->OnRecordAfterCreateSuccess().Bind(
      [](framework::store::RecordEvent&, const framework::store::Next&) -> base::Status {
        return base::Fail("verification mail failed");
      },
      {"users"});
  Reply r = Initialize({{"email", "ada@example.com"}, {"password", "12345678"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Count("_superusers"), 0);
  EXPECT_EQ(Count("users"), 0);
  EXPECT_EQ(Count("accounts"), 0);
  // A retry may succeed once the cause is gone; the state is as before the first attempt.
  EXPECT_EQ(Status("").status, 401);
}

TEST_F(FirstRunTest, ConcurrentInitializationsMakeOneAdmin) {
  // Sized before the threads start, so each one writes its own element and no lock is needed.
  std::vector<int> statuses(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run. It also gives
    // each request its own address, so a duplicate email cannot be what refuses the losers.
    threads.emplace_back([&, i] {
      statuses[i] =
          Initialize({{"email", fmt::format("u{}@example.com", i)}, {"password", "12345678"}})
              .status;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  // The losers must get the orderly refusal; a 500 from colliding writes would fail here.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 3);
  EXPECT_EQ(Count("_superusers"), 1);
  EXPECT_EQ(Count("users"), 1);
}

}  // namespace
}  // namespace tallowfen::app
