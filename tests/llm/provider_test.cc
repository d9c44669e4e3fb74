// Provider records, resolution per workspace and account, fingerprints and the locator.
#include "llm/provider.h"

#include <gtest/gtest.h>

#include "errors/app_error.h"
#include "framework/security/sealed_json.h"
#include "llm/fake_service.h"
#include "llm/store_fixture.h"
#include "log/log.h"

namespace tallowfen::llm {
namespace {

namespace store = framework::store;
using nlohmann::json;

std::string Code(const base::Error& e) {
  const errors::AppError* app = base::As<errors::AppError>(e);
  return app ? app->code : "";
}

class ProviderTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    // Has to come first: the store and the record helper used below belong to the base fixture.
    StoreFixture::SetUp();
    log::SetGlobalLevel(log::Level::kDebug);
    log::SetProcessLogger(log::ProcessLogger().Output(lines_));
    store::Store* s = store_.get();
    // The function returns a plain pointer and owns nothing, so fetcher and resolver may be used
    // only while the fixture's store is alive.
    fetcher_ = std::make_shared<StoreProviderFetcher>([s] { return s; });
    Config config;
    // The last resort of the resolver in these tests. Its type is one that is not marked safe for
    // private data, which the resolution test relies on for its warning.
    config.provider = "openai";
    config.url = "https://llm.example.com/v1";
    config.api_key = "sk-system";
    config.model = "gpt-sys";
    config.embedding_model = "emb-sys";
    config.timeout = 60;
    resolver_ = std::make_shared<StoreProviderResolver>([s] { return s; }, config, fetcher_);
    a_ = records_.NewAccount("a@example.com");
    b_ = records_.NewAccount("b@example.com");
  }
  void TearDown() override { log::ResetForTesting(); }

  // Searches everything captured since the start of the test or the last Clear, so a hit does not
  // tell which step wrote the line.
  bool Logged(std::string_view message) const {
    for (const std::string& line : lines_->Lines())
      if (line.find(message) != std::string::npos) return true;
    return false;
  }
  // An empty provider id takes the default away again. The resolution test changes it between
  // calls and expects the very next call to follow.
  void SetAccountDefault(const testing::AccountIds& ids, const std::string& provider) {
    records_.Update("accounts", ids.account, {{"default_llm_provider", provider}});
  }

  std::shared_ptr<log::CaptureWriter> lines_ = std::make_shared<log::CaptureWriter>();
  std::shared_ptr<StoreProviderFetcher> fetcher_;
  std::shared_ptr<StoreProviderResolver> resolver_;
  testing::AccountIds a_, b_;
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(ProviderTest, FetcherReadsTheRecordOfTheCallersAccountOnly) {
  const std::string id = records_.Put(
      "llm_providers", {{"name", "Mine"},
                        {"account", a_.account},
                        {"provider_type", "openai"},
                        {"supports_embeddings", true},
                        {"config", {{"url", "http://x"}, {"api_key", "sk-1"}, {"timeout", 9}}},
                        {"default_agent_model", "gpt-a"}});
  auto p = fetcher_->GetProvider(ctx_, id, a_.account);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->id, id);
  EXPECT_EQ(p->name, "Mine");
  EXPECT_EQ(p->account, a_.account);
  EXPECT_EQ(p->provider_type, "openai");
  EXPECT_TRUE(p->supports_embeddings);
  // The record above does not set this field, and it then reads as false: a provider counts as
  // unsafe until it is marked otherwise.
  EXPECT_FALSE(p->safe_for_private_data);
  EXPECT_EQ(p->config, (json{{"url", "http://x"}, {"api_key", "sk-1"}, {"timeout", 9}}));
  EXPECT_EQ(p->default_agent_model, "gpt-a");
  EXPECT_NE(p->created, base::Time{});

  // The same id that was just read successfully, now asked for by the other account. The refusal
  // has its own code, distinct from a record that does not exist.
  auto foreign = fetcher_->GetProvider(ctx_, id, b_.account);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(Code(foreign.error()), "provider_access_denied");
  EXPECT_TRUE(Logged("Provider belongs to different account"));

  auto missing = fetcher_->GetProvider(ctx_, "nosuchprovider1", a_.account);
  ASSERT_FALSE(missing);
  // The store's not-found error must stay recognisable through the fetcher, so callers can test
  // for it.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotFound()));

  // A config that is not an object reads as empty.
  const std::string odd = records_.NewProvider(a_.account, "ollama", json::array({1, 2}));
  auto empty = fetcher_->GetProvider(ctx_, odd, a_.account);
  ASSERT_TRUE(empty);
  // An unusable config does not fail the read. The caller gets an empty object, and the log line
  // is the sign that something was dropped.
  EXPECT_EQ(empty->config, json::object());
  EXPECT_TRUE(Logged("Failed to unmarshal provider config, using empty config"));
}

TEST_F(ProviderTest, SealedConfigOpensOnlyWithTheServerKey) {
  const json config = {{"url", "http://x"}, {"api_key", "sk-sealed-77"}};
  auto sealed = framework::security::Seal(config, "server key");
  ASSERT_TRUE(sealed);
  const std::string id = records_.NewProvider(a_.account, "openai", *sealed);
  // The same settings stored unsealed, to show that the key source matters for sealed records
  // alone.
  const std::string clear = records_.NewProvider(a_.account, "openai", config);
  store::Store* s = store_.get();
  struct Case {
    const char* name;
    EncryptionKeySource key;
    json want_sealed;  // what the sealed row reads as
  } cases[] = {
      {"right key", [] { return std::string("server key"); }, config},
      {"wrong key", [] { return std::string("other key"); }, json::object()},
      {"no key source", nullptr, json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the warning from the wrong key would still be there in the last row, and its
    // check would pass whatever that row did.
    lines_->Clear();
    // The key source is given at construction, so each row needs a fetcher of its own. The
    // fixture's fetcher has none.
    StoreProviderFetcher fetcher([s] { return s; }, c.key);
    auto p = fetcher.GetProvider(ctx_, id, a_.account);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->config, c.want_sealed);
    // Only the config is lost when it cannot be opened; the rest of the record, such as the name,
    // is still read.
    EXPECT_EQ(p->name, "provider");
    // The warning is expected exactly where the config comes back empty, so the row with the right
    // key also checks that nothing is logged.
    EXPECT_EQ(Logged("Failed to open sealed provider config, using empty config"),
              c.want_sealed.empty());
    for (const std::string& line : lines_->Lines())
      EXPECT_EQ(line.find("sk-sealed-77"), std::string::npos) << line;
    // A config stored in clear reads the same whatever the key.
    auto in_clear = fetcher.GetProvider(ctx_, clear, a_.account);
    ASSERT_TRUE(in_clear);
    EXPECT_EQ(in_clear->config, config);
  }
}

TEST_F(ProviderTest, ResolutionGoesWorkspaceThenAccountThenConfiguration) {
  const std::string safe = records_.NewProvider(a_.account, "ollama", json::object(), true, "safe");
  const std::string unsafe =
      records_.NewProvider(a_.account, "openai", json::object(), false, "unsafe");
  const std::string foreign = records_.NewProvider(b_.account, "ollama", json::object(), true);

  // Neither workspace nor account names a provider: the configuration file's.
  auto sys = resolver_->ResolveProvider(ctx_, "", a_.account);
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->id, "system-default");
  // The default record is not stored for anyone, yet it carries the id of the account that asked.
  EXPECT_EQ(sys->account, a_.account);
  EXPECT_EQ(sys->name, "System Default (openai)");

  // Set before the table, because the rows count on the safe provider as the account's default.
  SetAccountDefault(a_, safe);
  // The rows separate two outcomes. A workspace provider that cannot be read gives way to the
  // account's default, but one that is readable and unsafe for a private workspace ends the search
  // with an error, even when the account's default would do.
  struct Case {
    const char* name;
    std::string workspace;  // "" = none given
    std::string want_id;    // "" = the error below
    std::string want_code;
  } cases[] = {
      {"account default without workspace", "", safe, ""},
      {"workspace provider wins", records_.NewWorkspace(a_.account, unsafe, false), unsafe, ""},
      {"workspace without provider uses the account's", records_.NewWorkspace(a_.account, "", true),
       safe, ""},
      {"private workspace refuses an unsafe provider even with a safe account default",
       records_.NewWorkspace(a_.account, unsafe, true), "", "provider_privacy_mismatch"},
      {"a foreign workspace provider falls back to the account's",
       records_.NewWorkspace(a_.account, foreign, false), safe, ""},
      {"an unknown workspace falls back to the account's", "nosuchworkspce", safe, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = resolver_->ResolveProvider(ctx_, c.workspace, a_.account);
    if (c.want_id.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(Code(p.error()), c.want_code);
    } else {
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_EQ(p->id, c.want_id);
    }
  }
  EXPECT_TRUE(Logged("Failed to fetch workspace, falling back to system default"));
  EXPECT_TRUE(Logged("Failed to fetch provider from workspace, falling back to system default"));

  // An unknown workspace does not make the data private: an unsafe account default is used.
  SetAccountDefault(a_, unsafe);
  auto p = resolver_->ResolveProvider(ctx_, "nosuchworkspce", a_.account);
  ASSERT_TRUE(p);
  // Compare with the refusal below: the provider is the same, but there the workspace is known to
  // be private.
  EXPECT_EQ(p->id, unsafe);
  // A private workspace with the account's unsafe default is refused.
  auto refused =
      resolver_->ResolveProvider(ctx_, records_.NewWorkspace(a_.account, "", true), a_.account);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Code(refused.error()), "provider_privacy_mismatch");

  // The configuration file's provider serves private data with a warning when it is not safe.
  SetAccountDefault(a_, "");
  auto fallback =
      resolver_->ResolveProvider(ctx_, records_.NewWorkspace(a_.account, "", true), a_.account);
  ASSERT_TRUE(fallback);
  // The privacy rule that refuses an account's provider does not refuse this one. Only the warning
  // checked next tells that private data goes to a provider not marked as safe.
  EXPECT_EQ(fallback->id, "system-default");
  EXPECT_TRUE(Logged("system default provider is not marked as safe, using anyway"));
  // An unknown account falls through to the configuration file's as well.
  auto unknown = resolver_->ResolveProvider(ctx_, "", "nosuchaccount00");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->id, "system-default");
}

TEST(SystemDefaultProviderTest, FollowsTheConfiguredType) {
  const base::Time now = base::Time(std::chrono::seconds(1'700'000'000));
  Config c;
  c.url = "http://ollama:11434";
  c.fallback_urls = {"http://backup:11434"};
  c.model = "qwen3:4b";
  c.embedding_model = "nomic";
  c.timeout = 120;
  c.max_retries = 2;
  c.health_check_interval = 15;
  ProviderConfig p = SystemDefaultProvider(c, "acc1", now);
  // No provider type was set in the configuration, and it then counts as ollama.
  EXPECT_EQ(p.provider_type, "ollama");
  EXPECT_EQ(p.name, "System Default (ollama)");
  EXPECT_TRUE(p.safe_for_private_data);
  EXPECT_TRUE(p.supports_embeddings);
  // Compared as a whole, so a setting that does not belong to this type would fail the test as
  // surely as a missing one.
  EXPECT_EQ(p.config, (json{{"url", "http://ollama:11434"},
                            {"fallback_urls", {"http://backup:11434"}},
                            {"timeout", 120},
                            {"max_retries", 2},
                            {"health_check_interval", 15}}));
  // No title model is configured, so this type gets a small one of its own. The bedrock record
  // below falls back to the chat model instead, and a configured title model is used as given in
  // the openai one.
  EXPECT_EQ(p.default_chat_title_model, "qwen3:0.6b");
  EXPECT_EQ(p.default_agent_model, "qwen3:4b");
  EXPECT_EQ(p.default_embedding_model, "nomic");
  EXPECT_EQ(p.created, now);

  c.provider = "bedrock";
  // The same configuration object is reused, so the url from the first part is still set. That is
  // what gives the later check for a missing url its meaning.
  c.aws = AWSConfig{"eu-west-1", "", "AKIA", "secret", "", "arn:role", true};
  p = SystemDefaultProvider(c, "acc1", now);
  EXPECT_FALSE(p.safe_for_private_data);
  EXPECT_EQ(p.default_chat_title_model, "qwen3:4b");
  EXPECT_EQ(p.config["region"], "eu-west-1");
  EXPECT_EQ(p.config["enable_debug_logging"], true);
  EXPECT_FALSE(p.config.contains("url"));

  c.provider = "openai";
  c.api_key = "sk-x";
  c.chat_title_generator_model = "title-m";
  c.headers = {{"X-Org", "o"}};
  p = SystemDefaultProvider(c, "acc1", now);
  EXPECT_EQ(p.config["api_key"], "sk-x");
  EXPECT_EQ(p.config["headers"], (json{{"X-Org", "o"}}));
  EXPECT_EQ(p.default_chat_title_model, "title-m");
}

// The fingerprint covers the type, the config and the agent and embedding models. Name, safety
// mark and title model are outside it, so editing those leaves it unchanged.
TEST(FingerprintTest, ChangesWithTheServiceSettingsOnly) {
  ProviderConfig base;
  base.id = "p1";
  base.name = "One";
  base.provider_type = "openai";
  base.config = {{"url", "http://a"}, {"api_key", "k"}, {"headers", {{"B", "2"}, {"A", "1"}}}};
  base.default_agent_model = "m";
  const std::string fp = ProviderConfigFingerprint(base);
  EXPECT_EQ(fp.size(), 64u);

  ProviderConfig same = base;
  same.name = "Renamed";
  same.safe_for_private_data = true;
  same.default_chat_title_model = "t";
  // The same settings written in another key order. The JSON library keeps object keys sorted by
  // default, so both spellings hold the same value and must give the same fingerprint.
  same.config =
      json::parse(R"({"headers": {"A": "1", "B": "2"}, "api_key": "k", "url": "http://a"})");
  EXPECT_EQ(ProviderConfigFingerprint(same), fp);

  // Copies the base record, applies one edit and returns the new fingerprint, so each comparison
  // below differs from the base in a single setting.
  auto changed = [&](auto edit) {
    ProviderConfig p = base;
    edit(p);
    return ProviderConfigFingerprint(p);
  };
  EXPECT_NE(changed([](ProviderConfig& p) { p.provider_type = "quillmere"; }), fp);
  EXPECT_NE(changed([](ProviderConfig& p) { p.config["url"] = "http://b"; }), fp);
  EXPECT_NE(changed([](ProviderConfig& p) { p.config["timeout"] = 5; }), fp);
  EXPECT_NE(changed([](ProviderConfig& p) { p.config["timeout"] = "5"; }), fp);
  // Clearing a model counts as a change just like setting one.
  EXPECT_NE(changed([](ProviderConfig& p) { p.default_agent_model = ""; }), fp);
  EXPECT_NE(changed([](ProviderConfig& p) { p.default_embedding_model = "e"; }), fp);
  EXPECT_NE(changed([](ProviderConfig& p) { p.config = json::object(); }), fp);
}

TEST(IntFromProviderConfigValueTest, Conversions) {
  // Numbers lose their fraction towards zero, so -3.9 gives -3 and not -4. Text is read as leading
  // blanks, an optional sign and then digits up to the first other character: "  42abc" gives 42,
  // "-" gives nothing. Twenty nines do not fit in 64 bits and give no value instead of the largest
  // one. Zero is a real value, distinct from none.
  struct Case {
    json value;
    std::optional<int64_t> want;
  } cases[] = {
      {120, 120},
      {120.7, 120},
      {-3.9, -3},
      {"120", 120},
      {"  42abc", 42},
      {"+7", 7},
      {"-8", -8},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {json::array(), std::nullopt},
      {"99999999999999999999", std::nullopt},
      {0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IntFromProviderConfigValue(c.value), c.want) << c.value.dump();
}

// ---- Locator ---------------------------------------------------------------------------------

class ScriptedResolver : public ProviderResolver {
 public:
  // Both methods return this whatever ids they are given. The test replaces it between calls to
  // play a success, a coded error or a plain error.
  base::Result<ProviderConfig> result = ProviderConfig{};
  base::Result<ProviderConfig> GetProvider(const base::Context&, std::string_view,
                                           std::string_view) override {
    return result;
  }
  base::Result<ProviderConfig> ResolveProvider(const base::Context&, std::string_view,
                                               std::string_view) override {
    return result;
  }
};

class ScriptedFactory : public LLMServiceFactory {
 public:
  // Starts as a failure, so a test that forgets to set it gets an error and not a null service.
  base::Result<std::shared_ptr<LLMService>> result = base::Fail("unset");
  // Keeps the id of the last provider asked for, which shows that the resolver's record reached
  // the factory.
  std::string asked_for;
  base::Result<std::shared_ptr<LLMService>> GetService(const base::Context&,
                                                       const ProviderConfig& p) override {
    asked_for = p.id;
    return result;
  }
  void InvalidateProvider(std::string_view) override {}
};

TEST(LocatorTest, ResolvesThenAsksTheFactoryAndClassifiesFailures) {
  auto resolver = std::make_shared<ScriptedResolver>();
  auto factory = std::make_shared<ScriptedFactory>();
  auto fallback = std::make_shared<testing::FakeService>("default");
  LLMServiceLocatorImpl locator(resolver, factory, fallback);
  const base::Context ctx = base::Context::Background();

  ProviderConfig p;
  p.id = "prov1";
  resolver->result = p;
  auto chosen = std::make_shared<testing::FakeService>("chosen");
  factory->result = std::shared_ptr<LLMService>(chosen);
  auto svc = locator.GetLLMService(ctx, "ws1", "acc1");
  ASSERT_TRUE(svc);
  // Compares addresses: the locator has to return the factory's own object, and not the default
  // service it was also given.
  EXPECT_EQ(svc->get(), chosen.get());
  EXPECT_EQ(factory->asked_for, "prov1");

  factory->result = base::Fail("no such type");
  auto build_failed = locator.GetLLMService(ctx, "ws1", "acc1");
  ASSERT_FALSE(build_failed);
  // A factory failure is reported under the locator's code and is not covered up with the default
  // service. The next check wants the original cause to stay in the text.
  EXPECT_EQ(Code(build_failed.error()), "failed_to_get_service");
  EXPECT_NE(build_failed.error().Text().find("no such type"), std::string::npos);

  resolver->result = base::Fail(errors::NewAppError("provider_privacy_mismatch", "private"));
  // An error that already has an application code passes through with that code, so callers can
  // still tell a privacy refusal. The plain error after it has none and gets the locator's general
  // code.
  EXPECT_EQ(Code(locator.GetLLMService(ctx, "ws1", "acc1").error()), "provider_privacy_mismatch");
  resolver->result = base::Fail("store closed");
  EXPECT_EQ(Code(locator.GetLLMService(ctx, "ws1", "acc1").error()), "failed_to_resolve_provider");

  // Embeddings always come from the configuration file's service.
  EXPECT_EQ(locator.GetEmbeddingService(ctx, "acc1").get(), fallback.get());
}

}  // namespace
}  // namespace tallowfen::llm
