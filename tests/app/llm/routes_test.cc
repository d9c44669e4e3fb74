// The provider test route and the provider record hooks on a served framework::App (temporary
// data directory, every migration, a free loopback port), with providers pointed at the fake
// OpenAI-compatible server.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <thread>

#include "app/hooks_llm_providers.h"
#include "app/llm/provider_route_checks.h"
#include "app/llm_factory.h"
#include "app/llm_routes.h"
#include "app/log_capture.h"
#include "app/registry.h"
#include "errors/app_error.h"
#include "fakes/openai_fake.h"
#include "framework/app.h"
#include "framework/security/sealed_json.h"
#include "llm/openai/openai.h"
#include "llm/store_fixture.h"
#include "llm/usage_tracker.h"
#include "migrations/migrations.h"
#include "testing/wire_client.h"

namespace tallowfen::app {
namespace {

using framework::http::testing::Fetch;
using llm::testing::AccountIds;
using nlohmann::json;
namespace store = framework::store;

// Drives the provider routes and record hooks over HTTP against an application served on its own
// thread within the test process. InProcessEnv starts it and offers two ways in: requests carrying
// a user's token go over the wire, while server-side changes go through a records fixture on the
// same store. LlmRoutesTest creates a new environment for each test, so records and log lines do
// not carry over, and hands it to the shared checks or uses it directly. The embedding width test
// needs no server and works on a store it opens itself.
constexpr std::string_view kApiPrefix = "/api/tallowfen/v1";
// This value and the header value below are unusual strings, so a plain text search of logs,
// stored rows and replies finds them only where they really leaked.
constexpr const char* kKey = "sk-route-secret-4711";
constexpr const char* kHeaderValue = "hdr-secret-0815";
// The server key, through the variable the app is told to read it from.
constexpr const char* kKeyEnv = "TALLOWFEN_ROUTES_TEST_ENCRYPTION_KEY";
constexpr const char* kServerKey = "routes-test-server-key";

// The account check of the authorization service, as far as the route needs it.
class FixtureAuthorizer : public auth::ResourceAuthorizer {
 public:
  explicit FixtureAuthorizer(framework::store::StoreSource store) : store_(std::move(store)) {}
  // The order decides which error a caller sees: an unusable caller first, then an unknown id,
  // then a foreign account. The shared checks see the last two as 404 and 403.
  base::Status AssertLLMProviderAccessible(const base::Context&, const auth::CallerInfo* caller,
                                           std::string_view id) const override {
    if (!caller || caller->account_id.empty() || id.empty())
      return base::Fail(
          errors::NewAppError("invalid_caller", "Valid caller context with account is required"));
    // The store is asked for on each call instead of being kept, because this object is created
    // before the application serves.
    auto r = store_()->FindRecordById("llm_providers", id);
    if (!r)
      return base::Fail(errors::NewAppError("resource_not_found", "Resource not found", r.error()));
    if (r->GetString("account") != caller->account_id)
      return base::Fail(errors::NewAppError("resource_access_denied", "Access denied"));
    return base::Ok();
  }
  // This override and the five after it refuse every call, so a route that came to depend on one
  // would fail its test instead of passing unchecked.
  base::Status AssertAgentAccessible(const base::Context&, const auth::CallerInfo*,
                                     std::string_view) const override {
    return base::Fail("not used");
  }
  base::Status AssertBelongsToAccount(const base::Context&, const auth::CallerInfo*,
                                      std::string_view, std::string_view) const override {
    return base::Fail("not used");
  }
  base::Status AssertDocumentAccessible(const base::Context&, const auth::CallerInfo*,
                                        std::string_view) const override {
    return base::Fail("not used");
  }
  base::Status AssertMCPServerAccessible(const base::Context&, const auth::CallerInfo*,
                                         std::string_view) const override {
    return base::Fail("not used");
  }
  base::Status AssertWorkflowAccessible(const base::Context&, const auth::CallerInfo*,
                                        std::string_view) const override {
    return base::Fail("not used");
  }
  base::Status AssertWorkspaceAccessible(const base::Context&, const auth::CallerInfo*,
                                         std::string_view) const override {
    return base::Fail("not used");
  }

 private:
  framework::store::StoreSource store_;
};

class InProcessEnv : public testing::ServerEnv {
 public:
  // Migrations, hooks and the route binding are registered before the serving thread starts. The
  // records fixture is bound last, once the server is listening and its store can be used.
  InProcessEnv() : app_(Options()) {
    migrations::Register(app_.Migrations());
    framework::App* app = &app_;
    // Looks the store up at the moment of use. Taking the pointer here would fix it before Serve
    // has run.
    framework::store::StoreSource source = [app] { return app->StorePtr(); };
    llm::Config config;
    config.provider = "openai";
    // The null second argument means there is no service from a configuration file, so services
    // come from provider records only. The key is passed as a callback and read from the
    // application when it is needed.
    layer_ = BuildLLMLayer(source, nullptr, config, 0, DefaultProviderConstructors(),
                           [app] { return app->EncryptionKey(); });
    auto st = RegisterLLMLayer(registry_, layer_);
    EXPECT_TRUE(st) << st.error().Text();
    // Takes the registry that was filled just above, so the layer has to be registered first.
    SetupLLMProviderHooks(app_, registry_);
    LLMRouteDeps deps{source, layer_.factory, layer_.fetcher, layer_.resolver,
                      std::make_shared<FixtureAuthorizer>(source)};
    // The dependencies are captured by value because the handler runs after this constructor's
    // locals are gone. The router is reached through the serve event, and next() lets the
    // remaining handlers run.
    app_.OnServe().Bind([deps](framework::ServeEvent& e, const store::Next& next) {
      SetupLLMRoutes(*e.router, kApiPrefix, deps);
      return next();
    });
    // Serve blocks until the application is terminated, hence the thread. Port 0 lets the system
    // choose a free port.
    serve_ = std::thread([this] { result_ = app_.Serve("127.0.0.1:0"); });
    auto addr = app_.WaitListening(std::chrono::seconds(20));
    EXPECT_TRUE(addr) << "not listening";
    if (addr) port_ = static_cast<uint16_t>(std::stoi(addr->substr(addr->rfind(':') + 1)));
    records_.Bind(app_.StorePtr());
  }
  ~InProcessEnv() override {
    // Has to come before the join, since Serve returns only once the application stops. The join
    // in turn has to happen before the members are destroyed: a thread that is still joinable
    // would end the process.
    app_.Terminate();
    serve_.join();
  }

  testing::EnvAccount NewAccount(const std::string& email, const std::string& password) override {
    AccountIds ids = records_.NewAccount(email, password);
    return {ids.account, ids.user};
  }
  using ServerEnv::NewProvider;
  // Written through the fixture, not the record API, so a configuration the API answers with 400
  // can still be stored. The tests of missing settings at build time rely on this.
  std::string NewProvider(const std::string& account, const json& config, const std::string& name,
                          const std::string& type) override {
    return records_.NewProvider(account, type, config, false, name);
  }
  void UpdateProvider(const std::string& id, const json& fields) override {
    records_.Update("llm_providers", id, fields);
  }
  void DeleteProvider(const std::string& id) override { records_.Delete("llm_providers", id); }
  // Whole entries are dumped, so a search covers everything an entry holds and not just its
  // message.
  std::vector<std::string> LogLines() const override {
    std::vector<std::string> out;
    for (const json& e : logs_.Entries()) out.push_back(e.dump());
    return out;
  }
  testing::EnvReply Request(std::string_view method, const std::string& path, const json& body,
                            const std::string& token) override {
    // Header lines are passed on as raw text, so each one has to bring its own line ending.
    std::string headers = token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
    if (!body.is_null()) headers += "Content-Type: application/json\r\n";
    auto r = Fetch(port_, std::string(method), path, body.is_null() ? "" : body.dump(), headers);
    EXPECT_TRUE(r) << method << " " << path;
    // A failed exchange leaves status 0, which no expected status matches.
    if (!r) return {};
    // Parsing without exceptions turns a body that is not JSON into a discarded value.
    return {r->status, json::parse(r->body, nullptr, false)};
  }

  llm::testing::Records& records() { return records_; }
  store::Store& store() { return *app_.StorePtr(); }
  const LLMLayer& layer() const { return layer_; }

 private:
  // Runs while app_ is being initialized, when only logs_ and dir_ exist. It must not touch
  // members declared after app_, and dir_ has to stay declared before it.
  framework::AppOptions Options() {
    framework::AppOptions o;
    // Set before the application is constructed. The options carry the name of the variable, not
    // the key itself.
    setenv(kKeyEnv, kServerKey, 1);
    o.encryption_env = kKeyEnv;
    o.data_dir = dir_.path() / "data";
    o.default_http = "127.0.0.1:0";
    return o;
  }

  testing::LogCapture logs_;  // first: it sees the whole life of the app
  llm::testing::TempDir dir_;
  // Declared before the layer and the records so that it is destroyed after them; the layer's
  // callbacks hold a pointer to it.
  framework::App app_;
  ServiceRegistryImpl registry_;
  LLMLayer layer_;
  llm::testing::Records records_;
  std::thread serve_;
  base::Status result_ = base::Ok();
  uint16_t port_ = 0;
};

class LlmRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { env_ = std::make_unique<InProcessEnv>(); }
  // Stops the server while fake_ still exists, since a request in progress could otherwise reach a
  // fake that is already gone.
  void TearDown() override { env_.reset(); }

  std::unique_ptr<InProcessEnv> env_;
  fakes::OpenAIFake fake_{kKey};
};

// This environment does not override SuperuserToken, so the administrator step of the shared check
// is skipped here.
TEST_F(LlmRoutesTest, TestRouteAnswersWithTheModelsAndChecksTheCaller) {
  testing::CheckTestRouteAnswersAndChecksTheCaller(*env_, fake_, kKey, kHeaderValue);
}

TEST_F(LlmRoutesTest, AConfigChangeRebuildsTheServiceAndARenameDoesNot) {
  // Accepts the same key as fake_, so a failure after the move cannot come from a rejected
  // credential.
  fakes::OpenAIFake other(kKey);
  testing::CheckConfigChangeRebuildsTheService(*env_, fake_, other, kKey);
}

TEST_F(LlmRoutesTest, AnUpdateKeepsTheStoredSettingsItDoesNotReplace) {
  // Would accept the stored key, so the 502 expected after the move shows that the key was not
  // sent along.
  fakes::OpenAIFake other(kKey);
  testing::CheckUpdateKeepsTheStoredSettings(*env_, fake_, other, kKey, kHeaderValue);
}

TEST_F(LlmRoutesTest, ConfigIsSealedAtRestWhoeverSavesIt) {
  AccountIds a = env_->records().NewAccount("seal@example.com");
  const json config = testing::ProviderConfigFor(fake_, kKey, kHeaderValue);
  // Reads the column with plain SQL and so sees the text as it is stored, where fetched() goes
  // through the fetcher and sees the opened settings.
  auto raw = [&](const std::string& id) {
    auto row =
        env_->store().QueryOne("SELECT config FROM llm_providers WHERE id = {:id}", {{"id", id}});
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Text("config") : "";
  };
  auto fetched = [&](const std::string& id) {
    auto p = env_->layer().fetcher->GetProvider(base::Context::Background(), id, a.account);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? p->config : json();
  };
  // The sealed form is itself JSON, so the text is parsed before it is checked. The two searches
  // make sure that no readable copy of either secret sits beside the sealed value.
  auto expect_sealed = [&](const std::string& id) {
    std::string text = raw(id);
    EXPECT_TRUE(framework::security::IsSealed(json::parse(text))) << text;
    EXPECT_EQ(text.find(kKey), std::string::npos);
    EXPECT_EQ(text.find(kHeaderValue), std::string::npos);
  };

  // Created by server code (no validation), then renamed and re-configured (validating saves).
  const std::string id = env_->NewProvider(a.account, config, "sealed");
  expect_sealed(id);
  EXPECT_EQ(fetched(id), config);
  // The update does not mention config, yet saves the record again. Equality afterwards shows that
  // the sealed value was neither lost nor sealed a second time.
  env_->UpdateProvider(id, {{"name", "renamed"}});
  expect_sealed(id);
  EXPECT_EQ(fetched(id), config);
  json changed = config;
  changed["api_key"] = "sk-rotated-9";
  env_->UpdateProvider(id, {{"config", changed}});
  expect_sealed(id);
  // expect_sealed looks only for the first key, so the rotated one needs a search of its own.
  EXPECT_EQ(raw(id).find("sk-rotated-9"), std::string::npos);
  EXPECT_EQ(fetched(id), changed);

  // A row written in clear (seed files, older databases) still reads, and is sealed by the
  // next save.
  ASSERT_TRUE(env_->store().Exec("UPDATE llm_providers SET config = {:c} WHERE id = {:id}",
                                 {{"c", config.dump()}, {"id", id}}));
  // The fetcher passes a value that is not sealed through as it stands.
  EXPECT_EQ(fetched(id), config);
  env_->UpdateProvider(id, {{"name", "again"}});
  expect_sealed(id);
  EXPECT_EQ(fetched(id), config);
}

// Bedrock's credentials follow the same rule as a key: a request that moves the provider (its
// endpoint or region) keeps none of them unless it gives them again; other changes keep them.
TEST_F(LlmRoutesTest, BedrockCredentialsStayOnlyWhereTheyWereSent) {
  AccountIds a = env_->records().NewAccount("aws@example.com", "pass-aws-123");
  const std::string token = env_->Login("aws@example.com", "pass-aws-123");
  const json config = {{"region", "eu-west-1"},
                       {"endpoint", "https://bedrock.eu-west-1.amazonaws.com"},
                       {"access_key_id", "AKIAE2EKEEP"},
                       {"secret_access_key", "aws-secret-e2e-77"}};
  testing::EnvReply created = env_->Request(
      "POST", "/api/collections/llm_providers/records",
      {{"name", "aws"}, {"account", a.account}, {"provider_type", "bedrock"}, {"config", config}},
      token);
  ASSERT_EQ(created.status, 200) << created.body.dump();
  const std::string id = created.body.value("id", "");
  auto patch = [&](const json& body) {
    testing::EnvReply r =
        env_->Request("PATCH", "/api/collections/llm_providers/records/" + id, body, token);
    // Dropping credentials is not an error for this type: each update in this test has to save,
    // and the stored record shows what was kept.
    EXPECT_EQ(r.status, 200) << body.dump() << r.body.dump();
  };
  auto stored = [&] {
    auto p = env_->layer().fetcher->GetProvider(base::Context::Background(), id, a.account);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? p->config : json();
  };
  // Differs from the stored region only in case and surrounding spaces, so it does not count as a
  // move and both credentials stay. The value is still stored as typed, which the region check
  // after the next update shows.
  patch({{"config", {{"enable_debug_logging", true}, {"region", " EU-WEST-1 "}}}});
  EXPECT_EQ(stored().value("secret_access_key", ""), "aws-secret-e2e-77");
  EXPECT_EQ(stored().value("access_key_id", ""), "AKIAE2EKEEP");

  // The region stays as it was, so the changed endpoint alone is enough to drop both credentials.
  patch({{"config", {{"endpoint", "http://127.0.0.1:9"}}}});
  EXPECT_FALSE(stored().contains("secret_access_key")) << stored().dump();
  EXPECT_FALSE(stored().contains("access_key_id")) << stored().dump();
  EXPECT_EQ(stored().value("region", ""), " EU-WEST-1 ");

  // A move that brings its own credentials keeps the ones it brings.
  patch({{"config",
          {{"region", "us-east-1"},
           {"access_key_id", "AKIANEW"},
           {"secret_access_key", "aws-secret-new"}}}});
  EXPECT_EQ(stored().value("secret_access_key", ""), "aws-secret-new");
  // Moves again but gives only the id, with the value already stored. The secret is dropped all
  // the same, because a stored credential does not survive just because its partner was repeated.
  patch({{"config", {{"region", "eu-central-1"}, {"access_key_id", "AKIANEW"}}}});
  EXPECT_FALSE(stored().contains("secret_access_key")) << stored().dump();
  EXPECT_EQ(stored().value("access_key_id", ""), "AKIANEW");
}

// A provider is refused on save where its address or key cannot work, and a test that fails
// names the cause in the user's terms: a missing key, a refused connection, refused credentials.
TEST_F(LlmRoutesTest, SavesAndTestsNameWhatIsWrongWithTheConfiguration) {
  AccountIds a = env_->records().NewAccount("cfg@example.com", "pass-cfg-123");
  const std::string token = env_->Login("cfg@example.com", "pass-cfg-123");
  // Goes through the record API as the signed-in user, so the validation runs, unlike with the
  // environment's NewProvider.
  auto create = [&](const std::string& type, const json& config) {
    return env_->Request(
        "POST", "/api/collections/llm_providers/records",
        {{"name", "p"}, {"account", a.account}, {"provider_type", type}, {"config", config}},
        token);
  };
  struct Refusal {
    std::string type;
    json config;
    std::string code;
  };
  // Text that is no URL and a scheme other than http or https are invalid. A missing address, and
  // a missing key for a server that is not on this machine, are required values. The last row
  // shows that a key of one space counts as missing.
  for (const Refusal& c :
       {Refusal{"openai", {{"url", "not a url"}, {"api_key", kKey}}, "validation_invalid_url"},
        Refusal{"ollama", {{"url", "ftp://127.0.0.1:11434"}}, "validation_invalid_url"},
        Refusal{"openai", {{"api_key", kKey}}, "validation_required"},
        Refusal{"openai", {{"url", "https://api.example.com/v1"}}, "validation_required"},
        Refusal{"quillmere",
                {{"url", "https://proxy.example.com/v1"}, {"api_key", " "}},
                "validation_required"}}) {
    testing::EnvReply r = create(c.type, c.config);
    EXPECT_EQ(r.status, 400) << c.config.dump() << r.body.dump();
    EXPECT_EQ(r.body["data"]["config"]["code"], c.code) << c.config.dump() << r.body.dump();
  }
  // A refused create must leave no record behind.
  EXPECT_EQ(*env_->store().CountRecords("llm_providers"), 0);

  // A server on this machine may take no key: saved, then tested against a fake that wants one.
  fake_.SetModels({"m1"}, 10);
  testing::EnvReply local = create("openai", {{"url", fake_.base_url()}, {"max_retries", 0}});
  ASSERT_EQ(local.status, 200) << local.body.dump();
  const std::string id = local.body.value("id", "");
  // A URL without a host is refused on update too. The test call that follows still reaches the
  // fake, so the record kept its old address.
  EXPECT_EQ(env_->Request("PATCH", "/api/collections/llm_providers/records/" + id,
                          {{"config", {{"url", "http://"}}}}, token)
                .status,
            400);
  testing::EnvReply keyless = env_->TestProvider(id, token);
  // The fake's own refusal is a 401, but the route reports a failing provider as 502, so the
  // caller does not take it for a problem with their own sign-in.
  EXPECT_EQ(keyless.status, 502);
  EXPECT_EQ(keyless.body["message"],
            "Failed to test provider connection: the provider at " + fake_.base_url() +
                " refused the credentials (HTTP 401); check the API key or headers.");
  EXPECT_EQ(fake_.Requests().back().authorization, "");

  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused
  // at once and no timeout is involved.
  testing::EnvReply gone = env_->TestProvider(
      env_->NewProvider(a.account,
                        {{"url", "http://127.0.0.1:1/v1"}, {"api_key", kKey}, {"max_retries", 0}},
                        "gone"),
      token);
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body["message"],
            "Failed to test provider connection: the provider at http://127.0.0.1:1/v1 refused "
            "the connection; check the address and that the server is running.");

  // Stored by server code without a key (an older record): the build names the missing key.
  testing::EnvReply unkeyed = env_->TestProvider(
      env_->NewProvider(a.account, {{"url", "https://api.example.com/v1"}}, "unkeyed"), token);
  // 400 and not 502, because the service could not be built and no provider was contacted.
  EXPECT_EQ(unkeyed.status, 400);
  // The field is the single key "config.api_key", whereas a refusal on save is reported under
  // "config".
  EXPECT_EQ(unkeyed.body["data"]["config.api_key"]["code"], "validation_invalid_config")
      << unkeyed.body.dump();
  EXPECT_EQ(unkeyed.body["message"],
            "Failed to create LLM service: the provider has no API key; enter it in its settings "
            "(a stored key is not kept when the provider's address or type changes; only a "
            "server on this machine may go without one).");
  // The setting at fault is named where the error is made, for the other keys too.
  const struct {
    nlohmann::json config;
    std::string type, field, reason;
  } missing[] = {
      {{{"api_key", kKey}},
       "openai",
       "config.url",
       "the provider has no valid URL; add the server's http or https address in its settings."},
      {nlohmann::json::object(), "bedrock", "config.region",
       "the provider has no AWS region; add one in its settings."},
  };
  // The first row has a key but no address, the second no region. Both are stored through the
  // fixture, since the record API refuses at least the first.
  for (const auto& m : missing) {
    SCOPED_TRACE(m.field);
    testing::EnvReply reply = env_->TestProvider(
        env_->NewProvider(a.account, m.config, "missing " + m.type, m.type), token);
    EXPECT_EQ(reply.status, 400) << reply.body.dump();
    EXPECT_EQ(reply.body["data"][m.field]["code"], "validation_invalid_config")
        << reply.body.dump();
    EXPECT_EQ(reply.body["message"], "Failed to create LLM service: " + m.reason);
  }
  // Covers the failed builds and calls above, whose error texts could have carried the key into
  // the log.
  for (const std::string& line : env_->LogLines()) EXPECT_EQ(line.find(kKey), std::string::npos);
}

// The start-up width check of the configuration file's service: a model the width table does not
// know is probed once, a mismatch stops, and the probe writes no usage record.
TEST(EmbeddingCheckTest, AnUnknownModelIsProbedOnceAndAMismatchStops) {
  fakes::OpenAIFake fake(kKey);
  // The fake returns vectors of 1024 numbers while the check below asks for 768.
  fake.SetEmbeddingWidth(1024);
  llm::testing::TempDir dir;
  auto db = framework::db::Database::OpenDataDir(dir.path());
  ASSERT_TRUE(db);
  auto s = store::Store::Open(**db);
  ASSERT_TRUE(s);
  store::MigrationList list;
  // The schema has to be in place before the end of the test can count rows in llm_usage.
  migrations::Register(list);
  ASSERT_TRUE(store::MigrationRunner(**s, list).Up());
  store::Store* raw = s->get();

  llm::Config config;
  config.provider = "openai";
  config.url = fake.base_url();
  config.api_key = kKey;
  config.embedding_model = "house-embedder-v9";
  config.timeout = 10;
  auto inner = llm::openai::NewOpenAIService(config);
  ASSERT_TRUE(inner);
  // The layer takes over the service. The source hands out a raw pointer, which stays valid
  // because the store is declared earlier and so outlives the layer.
  LLMLayer layer = BuildLLMLayer([raw] { return raw; }, std::move(*inner), config, 768);
  auto st = layer.default_service->ValidateEmbeddingDimensions(base::Context::Background(), 768);
  ASSERT_FALSE(st);
  // The error has to name the width that was found, so that an operator can correct the setting.
  EXPECT_NE(st.error().Text().find("1024"), std::string::npos) << st.error().Text();
  EXPECT_EQ(fake.CountRequests("/v1/embeddings"), 1u);
  EXPECT_EQ(*raw->CountRecords("llm_usage"), 0);

  // The same layer is asked again. The earlier mismatch is not remembered: a second request goes
  // out, and the matching width passes.
  fake.SetEmbeddingWidth(768);
  EXPECT_TRUE(layer.default_service->ValidateEmbeddingDimensions(base::Context::Background(), 768));
  EXPECT_EQ(fake.CountRequests("/v1/embeddings"), 2u);
}

// What the provider form shows of a stored provider: its address without user information,
// whether a key is stored (a provider saved without one says so), never the key; for the
// caller's own providers only.
TEST_F(LlmRoutesTest, SettingsRouteShowsTheStoredAddressAndWhetherAKeyIsStored) {
  AccountIds a = env_->records().NewAccount("form@example.com", "pass-form-123");
  // This account owns no provider; it is there to be refused as a signed-in stranger.
  env_->records().NewAccount("other@example.com", "pass-other-123");
  const std::string token = env_->Login("form@example.com", "pass-form-123");
  const std::string other = env_->Login("other@example.com", "pass-other-123");
  auto settings = [&](const std::string& id, const std::string& as) {
    return env_->Request("GET", std::string(kApiPrefix) + "/llm-providers/" + id + "/settings",
                         nullptr, as);
  };
  struct Case {
    std::string type;
    json config;
    json want;
  };
  // The first row loses the query as well as the user information. The ollama row shows an empty
  // address, not the default one used when building a service. has_api_key speaks of api_key only:
  // the bedrock row stores a secret_access_key and still reports false.
  for (const Case& c : {
           Case{"openai",
                {{"url", "https://user:pw@api.example.com/v1?x=1"}, {"api_key", kKey}},
                {{"url", "https://api.example.com/v1"}, {"has_api_key", true}, {"region", ""}}},
           Case{"openai",
                {{"url", "http://127.0.0.1:8000/v1"}},
                {{"url", "http://127.0.0.1:8000/v1"}, {"has_api_key", false}, {"region", ""}}},
           Case{"ollama", json::object(), {{"url", ""}, {"has_api_key", false}, {"region", ""}}},
           Case{"bedrock",
                {{"region", "eu-west-1"}, {"secret_access_key", kKey}},
                {{"url", ""}, {"has_api_key", false}, {"region", "eu-west-1"}}},
       }) {
    const std::string id = env_->NewProvider(a.account, c.config, "p", c.type);
    testing::EnvReply r = settings(id, token);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    // The whole body is compared, so a field added to the reply fails here even if it holds no
    // secret.
    EXPECT_EQ(r.body, c.want) << c.config.dump();
    EXPECT_EQ(r.body.dump().find(kKey), std::string::npos);
    // The same id answers 403 to another account and 401 without a token; the id that does not
    // exist, below, answers 404.
    EXPECT_EQ(settings(id, other).status, 403);
    EXPECT_EQ(settings(id, "").status, 401);
  }
  EXPECT_EQ(settings("nosuchprovider1", token).status, 404);
}

}  // namespace
}  // namespace tallowfen::app
