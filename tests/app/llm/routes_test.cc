// The provider test route and the provider record hooks on a served framework::App (temporary
// data directory, every migration, a free loopback port), with providers pointed at the fake
// OpenAI-compatible server.
#include <gtest/gtest.h>

#include <thread>

#include "app/hooks_llm_providers.h"
#include "app/llm_factory.h"
#include "app/llm_routes.h"
#include "app/log_capture.h"
#include "app/registry.h"
#include "errors/app_error.h"
#include "fakes/openai_fake.h"
#include "framework/app.h"
#include "framework/http/wire_client.h"
#include "llm/openai/openai.h"
#include "llm/store_fixture.h"
#include "llm/usage_tracker.h"
#include "migrations/migrations.h"

namespace tallowfen::app {
namespace {

using framework::http::testing::Fetch;
using llm::testing::AccountIds;
using nlohmann::json;
namespace store = framework::store;

constexpr std::string_view kApiPrefix = "/api/tallowfen/v1";
constexpr const char* kKey = "sk-route-secret-4711";
constexpr const char* kHeaderValue = "hdr-secret-0815";

// The account check of the authorization service, as far as the route needs it.
class FixtureAuthorizer : public tools::ResourceAuthorizer {
 public:
  explicit FixtureAuthorizer(llm::StoreSource store) : store_(std::move(store)) {}
  base::Status AssertLLMProviderAccessible(const base::Context&, const tools::CallerInfo* caller,
                                           std::string_view id) const override {
    if (!caller || caller->account_id.empty() || id.empty())
      return base::Fail(
          errors::NewAppError("invalid_caller", "Valid caller context with account is required"));
    auto r = store_()->FindRecordById("llm_providers", id);
    if (!r)
      return base::Fail(errors::NewAppError("resource_not_found", "Resource not found", r.error()));
    if (r->GetString("account") != caller->account_id)
      return base::Fail(errors::NewAppError("resource_access_denied", "Access denied"));
    return base::Ok();
  }
  base::Status AssertAgentAccessible(const base::Context&, const tools::CallerInfo*,
                                     std::string_view) const override {
    return base::Fail("not used");
  }
  base::Status AssertBelongsToAccount(const base::Context&, const tools::CallerInfo*,
                                      std::string_view, std::string_view) const override {
    return base::Fail("not used");
  }
  base::Status AssertDocumentAccessible(const base::Context&, const tools::CallerInfo*,
                                        std::string_view) const override {
    return base::Fail("not used");
  }
  base::Status AssertMCPServerAccessible(const base::Context&, const tools::CallerInfo*,
                                         std::string_view) const override {
    return base::Fail("not used");
  }
  base::Status AssertWorkflowAccessible(const base::Context&, const tools::CallerInfo*,
                                        std::string_view) const override {
    return base::Fail("not used");
  }
  base::Status AssertWorkspaceAccessible(const base::Context&, const tools::CallerInfo*,
                                         std::string_view) const override {
    return base::Fail("not used");
  }

 private:
  llm::StoreSource store_;
};

// What the route tests need of a running server. Implemented here over an in-process App; an
// implementation over the real binary creates the records through the record API as a
// superuser and counts the log lines on the process's output.
class ServerEnv {
 public:
  virtual ~ServerEnv() = default;
  virtual uint16_t port() const = 0;
  virtual AccountIds NewAccount(const std::string& email, const std::string& password) = 0;
  virtual std::string NewProvider(const std::string& account, const json& config,
                                  const std::string& name) = 0;
  virtual void UpdateProvider(const std::string& id, const json& fields) = 0;
  virtual void DeleteProvider(const std::string& id) = 0;
  // Lines of the server's log holding `message` so far.
  virtual int CountLog(std::string_view message) const = 0;
  // Every line of the server's log so far.
  virtual std::vector<std::string> LogLines() const = 0;
};

class InProcessEnv : public ServerEnv {
 public:
  InProcessEnv() : app_(Options()) {
    migrations::Register(app_.Migrations());
    framework::App* app = &app_;
    llm::StoreSource source = [app] { return app->StorePtr(); };
    llm::Config config;
    config.provider = "openai";
    layer_ = BuildLLMLayer(source, nullptr, config, 0);
    auto st = RegisterLLMLayer(registry_, layer_);
    EXPECT_TRUE(st) << st.error().Text();
    SetupLLMProviderHooks(app_, registry_);
    LLMRouteDeps deps{source, layer_.factory, layer_.fetcher, layer_.resolver,
                      std::make_shared<FixtureAuthorizer>(source)};
    app_.OnServe().Bind([deps](framework::ServeEvent& e, const store::Next& next) {
      SetupLLMRoutes(*e.router, kApiPrefix, deps);
      return next();
    });
    serve_ = std::thread([this] { result_ = app_.Serve("127.0.0.1:0"); });
    auto addr = app_.WaitListening(std::chrono::seconds(20));
    EXPECT_TRUE(addr) << "not listening";
    if (addr) port_ = static_cast<uint16_t>(std::stoi(addr->substr(addr->rfind(':') + 1)));
    records_.Bind(app_.StorePtr());
  }
  ~InProcessEnv() override {
    app_.Terminate();
    serve_.join();
  }

  uint16_t port() const override { return port_; }
  AccountIds NewAccount(const std::string& email, const std::string& password) override {
    return records_.NewAccount(email, password);
  }
  std::string NewProvider(const std::string& account, const json& config,
                          const std::string& name) override {
    return records_.NewProvider(account, "openai", config, false, name);
  }
  void UpdateProvider(const std::string& id, const json& fields) override {
    records_.Update("llm_providers", id, fields);
  }
  void DeleteProvider(const std::string& id) override { records_.Delete("llm_providers", id); }
  int CountLog(std::string_view message) const override {
    int n = 0;
    for (const std::string& line : LogLines())
      if (line.find(message) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> LogLines() const override {
    std::vector<std::string> out;
    for (const json& e : logs_.Entries()) out.push_back(e.dump());
    return out;
  }

  llm::testing::Records& records() { return records_; }
  const LLMLayer& layer() const { return layer_; }

 private:
  framework::AppOptions Options() {
    framework::AppOptions o;
    o.data_dir = dir_.path() / "data";
    o.default_http = "127.0.0.1:0";
    return o;
  }

  testing::LogCapture logs_;  // first: it sees the whole life of the app
  llm::testing::TempDir dir_;
  framework::App app_;
  ServiceRegistryImpl registry_;
  LLMLayer layer_;
  llm::testing::Records records_;
  std::thread serve_;
  base::Status result_ = base::Ok();
  uint16_t port_ = 0;
};

struct Reply {
  int status = 0;
  json body;
};

class LlmRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { env_ = std::make_unique<InProcessEnv>(); }
  void TearDown() override { env_.reset(); }

  std::string Login(const std::string& email, const std::string& password) {
    json body{{"identity", email}, {"password", password}};
    auto r = Fetch(env_->port(), "POST", "/api/collections/users/auth-with-password", body.dump(),
                   "Content-Type: application/json\r\n");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
    return r ? json::parse(r->body).value("token", "") : "";
  }
  Reply TestProvider(const std::string& id, const std::string& token) {
    std::string headers = token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
    auto r = Fetch(env_->port(), "POST", std::string(kApiPrefix) + "/llm-providers/" + id + "/test",
                   "", headers);
    EXPECT_TRUE(r);
    if (!r) return {};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  json ConfigFor(const fakes::OpenAIFake& fake) {
    return {{"url", fake.base_url()},
            {"api_key", kKey},
            {"timeout", 10},
            {"max_retries", 0},
            {"headers", {{"X-Org", kHeaderValue}}}};
  }

  std::unique_ptr<InProcessEnv> env_;
  fakes::OpenAIFake fake_{kKey};
};

TEST_F(LlmRoutesTest, TestRouteAnswersWithTheModelsAndChecksTheCaller) {
  fake_.SetModels({"zeta-chat", "alpha-embed", "mid-chat"}, 2);
  AccountIds a = env_->NewAccount("a@example.com", "pass-a-123456");
  AccountIds b = env_->NewAccount("b@example.com", "pass-b-123456");
  const std::string mine = env_->NewProvider(a.account, ConfigFor(fake_), "Mine");
  const std::string theirs = env_->NewProvider(b.account, ConfigFor(fake_), "Theirs");
  const std::string token = Login("a@example.com", "pass-a-123456");

  Reply ok = TestProvider(mine, token);
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body["success"], true);
  EXPECT_EQ(ok.body["message"], "Provider connection successful");
  ASSERT_EQ(ok.body["models"].size(), 3u);
  EXPECT_EQ(ok.body["models"][0]["id"], "alpha-embed");
  EXPECT_EQ(ok.body["models"][2]["id"], "zeta-chat");
  EXPECT_EQ(fake_.Requests().back().authorization, std::string("Bearer ") + kKey);

  struct Case {
    std::string id;
    std::string token;
    int status;
    std::string message;
  } refusals[] = {
      {theirs, token, 403, "Access denied."},
      {"nosuchprovider1", token, 404, "Provider not found."},
      {mine, "", 401, ""},
  };
  for (const Case& c : refusals) {
    Reply r = TestProvider(c.id, c.token);
    EXPECT_EQ(r.status, c.status) << c.id << " " << r.body.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(r.body["message"], c.message);
    }
  }

  // A server without models answers, but the test is not a success.
  fakes::OpenAIFake empty(kKey);
  empty.SetModels({}, 10);
  const std::string bare = env_->NewProvider(a.account, ConfigFor(empty), "Bare");
  Reply none = TestProvider(bare, token);
  ASSERT_EQ(none.status, 200) << none.body.dump();
  EXPECT_EQ(none.body["success"], false);
  EXPECT_EQ(none.body["models"], json::array());
  EXPECT_EQ(none.body["message"], "No models available from provider");

  // A server that fails is a failed test.
  fake_.FailNext(500, 1);
  EXPECT_EQ(TestProvider(mine, token).status, 500);

  // Neither the key nor a header value reaches the log.
  for (const std::string& line : env_->LogLines()) {
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    EXPECT_EQ(line.find(kHeaderValue), std::string::npos) << line;
  }
}

TEST_F(LlmRoutesTest, AConfigChangeRebuildsTheServiceAndARenameDoesNot) {
  fake_.SetModels({"m1"}, 10);
  fakes::OpenAIFake other(kKey);
  other.SetModels({"m2"}, 10);
  AccountIds a = env_->NewAccount("a@example.com", "pass-a-123456");
  const std::string id = env_->NewProvider(a.account, ConfigFor(fake_), "Mine");
  const std::string token = Login("a@example.com", "pass-a-123456");
  constexpr std::string_view kBuilt = "Created and cached LLM service";

  ASSERT_EQ(TestProvider(id, token).status, 200);
  ASSERT_EQ(TestProvider(id, token).status, 200);
  EXPECT_EQ(env_->CountLog(kBuilt), 1);

  env_->UpdateProvider(id, {{"name", "Renamed"}});
  Reply renamed = TestProvider(id, token);
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.body["models"][0]["id"], "m1");
  EXPECT_EQ(env_->CountLog(kBuilt), 1);
  EXPECT_EQ(env_->CountLog("Invalidated LLM service cache entry"), 0);

  env_->UpdateProvider(id, {{"config", ConfigFor(other)}});
  EXPECT_EQ(env_->CountLog("Invalidated LLM service cache entry"), 1);
  Reply moved = TestProvider(id, token);
  ASSERT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body["models"][0]["id"], "m2");
  EXPECT_EQ(env_->CountLog(kBuilt), 2);

  env_->DeleteProvider(id);
  EXPECT_EQ(env_->CountLog("Invalidated LLM service cache entry"), 2);
  EXPECT_EQ(TestProvider(id, token).status, 404);
}

// The start-up width check of the configuration file's service: a model the width table does not
// know is probed once, a mismatch stops, and the probe writes no usage record.
TEST(EmbeddingCheckTest, AnUnknownModelIsProbedOnceAndAMismatchStops) {
  fakes::OpenAIFake fake(kKey);
  fake.SetEmbeddingWidth(1024);
  llm::testing::TempDir dir;
  auto db = framework::db::Database::OpenDataDir(dir.path());
  ASSERT_TRUE(db);
  auto s = store::Store::Open(**db);
  ASSERT_TRUE(s);
  store::MigrationList list;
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
  LLMLayer layer = BuildLLMLayer([raw] { return raw; }, std::move(*inner), config, 768);
  auto st = layer.default_service->ValidateEmbeddingDimensions(base::Context::Background(), 768);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("1024"), std::string::npos) << st.error().Text();
  EXPECT_EQ(fake.CountRequests("/v1/embeddings"), 1u);
  EXPECT_EQ(*raw->CountRecords("llm_usage"), 0);

  fake.SetEmbeddingWidth(768);
  EXPECT_TRUE(layer.default_service->ValidateEmbeddingDimensions(base::Context::Background(), 768));
  EXPECT_EQ(fake.CountRequests("/v1/embeddings"), 2u);
}

}  // namespace
}  // namespace tallowfen::app
