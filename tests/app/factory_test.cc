// Service construction: the default LLM service, the edition's vector check, the order and
// slots of phase 1, and phase 2 with the conversion-service check.
#include "app/factory.h"
#include "auth/caller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "app_fixture.h"
#include "config/config.h"
#include "importer/provider.h"
#include "llm/service.h"
#include "llm/types.h"
#include "mention/mention.h"
#include "realtime/realtime.h"
#include "search/service.h"
#include "testing/test_server.h"
#include "testing/wait.h"
#include "vector/service.h"
#include "workspace/runner.h"
#include "workspace/service.h"

namespace tallowfen::app {
namespace {

// Makes a new configuration per call, which a test may change before handing it to a factory. No
// test starts a server at the LLM address, and phase 1 still succeeds, so constructing the service
// needs no answer from the provider.
std::shared_ptr<config::Config> BaseConfig() {
  auto c = std::make_shared<config::Config>();
  c->llm.provider = "ollama";
  c->llm.embedding_provider = "ollama";
  c->llm.url = "http://127.0.0.1:1";
  c->llm.api_key = "secret-key";
  c->llm.embedding_model = "embeddinggemma:latest";
  c->vector.provider = "sqlite-vec";
  c->vector.vector_dimensions = 768;
  return c;
}

// Holds one factory with its own registry and background manager. The factory is declared last
// because its constructor takes the other two; it is therefore also destroyed first. The
// application is not owned and may be null in tests that end by the vector step or only build
// provider configurations.
struct Fixture {
  explicit Fixture(std::shared_ptr<config::Config> config, framework::App* app = nullptr)
      : registry(std::make_shared<ServiceRegistryImpl>()),
        factory(registry, background, app, std::move(config)) {}
  std::shared_ptr<ServiceRegistryImpl> registry;
  BackgroundServiceManagerImpl background;
  ServiceFactory factory;
};

TEST(ServiceFactoryTest, PhaseOneRegistersTheDefaultLLMService) {
  testing::TempDataDir dir;
  auto app = testing::BootstrappedApp(dir.path(), false);
  Fixture f(BaseConfig(), app.get());
  ASSERT_TRUE(f.factory.CreateAllServices());
  auto llm = GetTypedService<llm::LLMService>(*f.registry, "llm");
  ASSERT_TRUE(llm) << llm.error().Text();
  // One key can be asked for through several interfaces: the object under "llm" must serve as LLM
  // service and as embedding generator. The vector and search keys below are checked in the same
  // way.
  EXPECT_TRUE(GetTypedService<llm::EmbeddingGenerator>(*f.registry, "llm"));
  EXPECT_TRUE(
      GetTypedService<realtime::RealtimePublisher>(*f.registry, "search_realtime_publisher"));
  for (const char* key :
       {"provider_fetcher", "provider_resolver", "llm_service_factory", "llm_service_locator",
        "metadata_repository", "auth", "resource_authorizer", "tool_registry", "document",
        "chunk_fetcher", "mcp_manager", "mcp", "mcp_reconciler", "mcp_oauth_token_repository",
        "mcp_oauth_token_service", "mcp_registry"})
    EXPECT_TRUE(f.registry->IsServiceRegistered(key)) << key;
  EXPECT_TRUE(GetTypedService<auth::ResourceAuthorizer>(*f.registry, "resource_authorizer"));
  EXPECT_TRUE(GetTypedService<vector::VectorService>(*f.registry, "vector"));
  EXPECT_TRUE(GetTypedService<vector::VectorSearcher>(*f.registry, "vector"));
  EXPECT_TRUE(GetTypedService<search::SearchService>(*f.registry, "search"));
  EXPECT_TRUE(GetTypedService<search::BasicSearchExecutor>(*f.registry, "search"));
  EXPECT_TRUE(GetTypedService<mention::MentionSearcher>(*f.registry, "mention"));
  for (const char* key : {"agent", "agent_chat_manager", "agent_provider"})
    EXPECT_TRUE(f.registry->IsServiceRegistered(key)) << key;
  // The agent's session manager, the search answer streamer and the MCP manager are lifecycle
  // services, so that shut-down ends their work; none is started yet.
  std::vector<ServiceName> background = f.background.ListBackgroundServices();
  // Sorted so that the comparison does not depend on the order in which the manager lists its
  // services.
  std::sort(background.begin(), background.end());
  EXPECT_EQ(background,
            (std::vector<ServiceName>{"agent_session_manager", "mcp", "search_answer_streamer"}));
  EXPECT_FALSE(f.background.IsServiceRunning("mcp"));

  // A second run fails at the first step, with the registry's error inside the step's.
  auto again = f.factory.CreateAllServices();
  ASSERT_FALSE(again);
  const auto* creation = base::As<ServiceCreationError>(again.error());
  // Stops the test before the pointer is used if the error holds no ServiceCreationError.
  ASSERT_NE(creation, nullptr);
  EXPECT_EQ(creation->service_name, "llm");
  EXPECT_NE(again.error().Text().find("service llm is already registered"), std::string::npos)
      << again.error().Text();
}

// The bedrock rows fail because BaseConfig sets no AWS region. In the last two rows the chat
// provider is fine, so the error can only come from the embedding one.
TEST(ServiceFactoryTest, ProviderFailuresEndTheLLMStep) {
  struct Case {
    std::string provider, embedding_provider, want;
  };
  const Case cases[] = {
      // The OpenAI-compatible service needs a key (unless it is on this machine).
      {"openai", "openai", "api_key is required for openai provider"},
      {"bedrock", "bedrock", "AWS region is required for Bedrock provider"},
      // Split providers: the embedding one is built first and its failure ends the step.
      {"ollama", "bedrock", "AWS region is required for Bedrock provider"},
      {"ollama", "openai", "api_key is required for openai provider"},
  };
  for (const Case& c : cases) {
    auto cfg = BaseConfig();
    cfg->llm.provider = c.provider;
    cfg->llm.embedding_provider = c.embedding_provider;
    // The key is cleared and the URL moved off this machine, since a local address would be exempt
    // from the key rule and the row would not fail.
    if (c.provider == "openai" || c.embedding_provider == "openai") {
      cfg->llm.api_key.clear();
      cfg->llm.url = "https://api.example.com/v1";
    }
    // No application is passed, as construction ends in the first step.
    Fixture f(cfg);
    auto st = f.factory.CreateAllServices();
    ASSERT_FALSE(st) << c.provider;
    // The prefix appears twice because the step wraps an error that already names the service.
    EXPECT_TRUE(
        st.error().Text().starts_with("failed to create service llm: failed to create "
                                      "service llm: "))
        << st.error().Text();
    EXPECT_NE(st.error().Text().find(c.want), std::string::npos) << st.error().Text();
    // A failed step must leave its slot empty, so that no later lookup finds a service that was
    // not built.
    EXPECT_FALSE(f.registry->IsServiceRegistered("llm"));
  }
}

TEST(ServiceFactoryTest, ProviderConfigPerProvider) {
  auto cfg = BaseConfig();
  cfg->llm.model = "m";
  cfg->llm.timeout = std::chrono::seconds(300);
  cfg->llm.health_check_interval = std::chrono::seconds(30);
  cfg->llm.chat_title_generator_model = "title";
  // The two regions differ so that the results show which one was used: the second argument of
  // BuildProviderConfig picks llm.aws for false and embedding_llm_aws for true.
  cfg->llm.aws = config::AwsConfig{.region = "eu-west-1"};
  cfg->embedding_llm_aws = config::AwsConfig{.region = "us-east-2"};
  Fixture f(cfg);
  llm::Config chat = f.factory.BuildProviderConfig("ollama", false);
  EXPECT_EQ(chat.api_key, "secret-key");
  EXPECT_EQ(chat.provider, "ollama");
  // The durations arrive as plain numbers of seconds, so 300 s becomes 300.
  EXPECT_EQ(chat.timeout, 300);
  EXPECT_EQ(chat.health_check_interval, 30);
  EXPECT_EQ(chat.vector_dimensions, 768);
  EXPECT_TRUE(chat.chat_title_generator_model.empty());  // reaches the agent directly
  llm::Config bedrock = f.factory.BuildProviderConfig("bedrock", false);
  // The configured key is not passed on for bedrock, although the same configuration gave it to
  // ollama above.
  EXPECT_TRUE(bedrock.api_key.empty());
  ASSERT_TRUE(bedrock.aws);
  EXPECT_EQ(bedrock.aws->region, "eu-west-1");
  llm::Config bedrock_embedding = f.factory.BuildProviderConfig("bedrock", true);
  ASSERT_TRUE(bedrock_embedding.aws);
  EXPECT_EQ(bedrock_embedding.aws->region, "us-east-2");
}

// The edition accepts sqlite-vec only. The refusal comes in the vector step, after the LLM step
// has registered its service, and what was registered before stays in the registry.
TEST(ServiceFactoryTest, EditionRefusesOtherVectorStores) {
  auto cfg = BaseConfig();
  cfg->vector.provider = "qdrant";
  Fixture f(cfg);
  auto st = f.factory.CreateAllServices();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "failed to create service vector: failed to create service vector: unsupported vector "
            "provider \"qdrant\" for Personal edition (use sqlite-vec)");
  // Step 1 had run.
  EXPECT_TRUE(f.registry->IsServiceRegistered("llm"));
}

TEST(ServiceFactoryTest, PhaseTwoNeedsFileStorageAndTheConversionService) {
  testing::TempDataDir dir;
  auto app = testing::BootstrappedApp(dir.path(), false);

  // A conversion service that answers.
  framework::http::Router router;
  // The router has no routes, so the conversion check is satisfied by a server that offers no
  // particular endpoint.
  framework::http::TestServer convert(router);
  ASSERT_TRUE(convert.ok());
  auto cfg = BaseConfig();
  cfg->importer.url = convert.url();
  {
    Fixture f(cfg, app.get());
    ASSERT_TRUE(f.factory.CreateAllServices());
    // Called too early on purpose. The same factory carries on below, so this refusal must leave
    // it usable: once the filesystem exists, the same call succeeds.
    auto early = f.factory.CreateFilesystemDependentServices();
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().Text(),
              "filesystem must be initialized before creating filesystem-dependent services");
    ASSERT_TRUE(f.factory.InitializeFilesystem());
    ASSERT_NE(f.factory.Filesystem(), nullptr);
    EXPECT_TRUE(f.factory.CreateFilesystemDependentServices());
    // The pipeline: its orchestrator a lifecycle service, its stages polling services.
    for (const char* key : {"task_repository", "stage_result_cache", "pipeline",
                            "content_extraction_polling", "chunking_polling"})
      EXPECT_TRUE(f.registry->IsServiceRegistered(key)) << key;
    // Being in the registry is not enough: these must also be known to the background manager,
    // which is what starts and stops them.
    auto names = f.background.ListBackgroundServices();
    for (const char* name : {"pipeline", "content_extraction_polling", "chunking_polling"})
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    EXPECT_TRUE(f.factory.Close());
    // Close gives up the filesystem, so a caller must not keep using a pointer obtained before it.
    EXPECT_EQ(f.factory.Filesystem(), nullptr);
  }

  std::string url = convert.url();
  // From here on nothing answers at this address, which turns the working configuration into the
  // failing one.
  convert.Stop();
  cfg->importer.url = url;
  // Without this a fallback address could answer in place of the stopped server and phase 2 might
  // succeed.
  cfg->importer.fallback_urls.clear();
  // A new fixture is needed because a registry refuses a key it already holds, so phase 1 cannot
  // run twice on the old one.
  Fixture f(cfg, app.get());
  ASSERT_TRUE(f.factory.CreateAllServices());
  ASSERT_TRUE(f.factory.InitializeFilesystem());
  auto st = f.factory.CreateFilesystemDependentServices();
  ASSERT_FALSE(st);
  const auto* creation = base::As<ServiceCreationError>(st.error());
  ASSERT_NE(creation, nullptr);
  EXPECT_EQ(creation->service_name, "pipeline");
  // Both errors are found in the same chain: the outer one names the step, the inner one gives the
  // cause.
  EXPECT_NE(base::As<importer::UnreachableError>(st.error()), nullptr) << st.error().Text();
}

// The workspace service and its two background parts: the reprocess tracker and the runner of
// reprocess tasks are lifecycle services, so shut-down cancels and joins a reprocess in flight
// before the services it uses go away.
TEST(ServiceFactoryTest, WorkspaceBackgroundWorkStopsWithTheBackgroundServices) {
  testing::TempDataDir dir;
  auto app = testing::BootstrappedApp(dir.path());
  framework::http::Router router;
  framework::http::TestServer convert(router);
  ASSERT_TRUE(convert.ok());
  auto cfg = BaseConfig();
  cfg->importer.url = convert.url();
  Fixture f(cfg, app.get());
  ASSERT_TRUE(f.factory.CreateAllServices());
  ASSERT_TRUE(f.factory.InitializeFilesystem());
  ASSERT_TRUE(f.factory.CreateFilesystemDependentServices());
  for (const char* key : {"workspace_repository", "workspace", "workspace_reprocess_runner",
                          "editable_document_processor"})
    EXPECT_TRUE(f.registry->IsServiceRegistered(key)) << key;
  EXPECT_TRUE(GetTypedService<workspace::WorkspaceService>(*f.registry, "workspace"));
  auto runner =
      GetTypedService<workspace::ReprocessRunner>(*f.registry, "workspace_reprocess_runner");
  ASSERT_TRUE(runner);
  auto names = f.background.ListBackgroundServices();
  for (const char* name : {"reprocess_tracker", "workspace_reprocess_runner"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;

  // The services are started first, so that the stop below acts on running ones.
  ASSERT_TRUE(f.background.StartBackgroundServices(base::Context::Background()));
  // Atomic because the task sets them on another thread while the test reads them.
  std::atomic<bool> started{false}, cancelled{false};
  // The limit of ten hours and the sleep of one hour are far longer than the test, so only
  // cancellation can end the sleep early; SleepFor then returns false and the flag is set.
  ASSERT_TRUE((*runner)->Go("reprocess", std::chrono::hours(10), [&](const base::Context& ctx) {
    started = true;
    if (!ctx.SleepFor(std::chrono::hours(1))) cancelled = true;
  }));
  // The stop must not come before the task is running, or the task might not reach its sleep and
  // cancelled would stay false.
  ASSERT_TRUE(tallowfen::testing::WaitFor([&] { return started.load(); }));
  StopBackgroundServicesWithin(f.background, base::Context::Background());
  // Checked without waiting: the stop has to return only after the task has ended, so the flag is
  // already set.
  EXPECT_TRUE(cancelled);
  EXPECT_EQ((*runner)->Running(), 0u);
  // A stopped runner refuses new work; a task accepted now would outlive the services it uses.
  EXPECT_FALSE((*runner)->Go("late", std::chrono::seconds(1), [](const base::Context&) {}));
  EXPECT_TRUE(f.factory.Close());
}

// A service that is missing stops the construction at the first step that needs it, with an
// error naming it; no later step is skipped silently. Phase 2 run without phase 1 misses the
// document service in its first step.
TEST(ServiceFactoryTest, AMissingServiceStopsTheConstructionNamingIt) {
  testing::TempDataDir dir;
  auto app = testing::BootstrappedApp(dir.path(), false);
  Fixture f(BaseConfig(), app.get());
  // The filesystem is set up so that its own check passes and the missing document service is the
  // first thing to fail.
  ASSERT_TRUE(f.factory.InitializeFilesystem());
  base::Status st = f.factory.CreateFilesystemDependentServices();
  ASSERT_FALSE(st);
  // Two errors are read from one chain: this one names the service that was looked up, and the one
  // below names the service being built.
  const auto* missing = base::As<ServiceAvailabilityError>(st.error());
  ASSERT_NE(missing, nullptr) << st.error().Text();
  EXPECT_EQ(missing->service_name, "document") << st.error().Text();
  const auto* step = base::As<ServiceCreationError>(st.error());
  ASSERT_NE(step, nullptr) << st.error().Text();
  EXPECT_EQ(step->service_name, "pipeline") << st.error().Text();
  EXPECT_EQ(st.error().Text(),
            "failed to create service pipeline: service document not available: service document "
            "not found");
  // The dependency is looked up before anything is registered, so no half-built pipeline remains.
  EXPECT_FALSE(f.registry->IsServiceRegistered("pipeline"));
  (void)f.factory.Close();
}

// The test switch makes one service's construction fail, as the start-up tests need.
TEST(ServiceFactoryTest, TheConstructionOfANamedServiceCanBeMadeToFail) {
  testing::TempDataDir dir;
  auto app = testing::BootstrappedApp(dir.path(), false);
  Fixture f(BaseConfig(), app.get());
  // Must be set before the phase runs, since it acts while the services are being built.
  f.factory.FailConstructionOf("tool_registry");
  auto st = f.factory.CreateAllServices();
  ASSERT_FALSE(st);
  const auto* creation = base::As<ServiceCreationError>(st.error());
  ASSERT_NE(creation, nullptr);
  EXPECT_EQ(creation->service_name, "tool_registry");
  // The text names the switch, so a failure made on purpose can be told from a real one.
  EXPECT_NE(st.error().Text().find("TALLOWFEN_TEST_FAIL_CONSTRUCTION"), std::string::npos);
  // The agent is built after the tool registry, so its absence shows that construction stopped
  // there.
  EXPECT_FALSE(f.registry->IsServiceRegistered("agent"));
}

// Every service goes through the one registration, so the test switch reaches each of them:
// the construction fails naming it, nothing after it is built, and the lists of keys name
// exactly what the two phases register.
TEST(ServiceFactoryTest, TheTestSwitchReachesEveryService) {
  testing::TempDataDir dir;
  auto app = testing::BootstrappedApp(dir.path(), false);
  framework::http::Router router;
  framework::http::TestServer convert(router);
  ASSERT_TRUE(convert.ok());
  auto cfg = BaseConfig();
  cfg->importer.url = convert.url();
  {
    // This first block leaves the switch unset and runs both phases to the end, to get the full
    // set of registered keys.
    Fixture f(cfg, app.get());
    ASSERT_TRUE(f.factory.CreateAllServices());
    ASSERT_TRUE(f.factory.InitializeFilesystem());
    ASSERT_TRUE(f.factory.CreateFilesystemDependentServices());
    std::vector<ServiceName> registered = f.registry->ListServices();
    std::vector<ServiceName> listed(std::begin(kPhaseOneServices), std::end(kPhaseOneServices));
    listed.insert(listed.end(), std::begin(kPhaseTwoServices), std::end(kPhaseTwoServices));
    std::sort(registered.begin(), registered.end());
    std::sort(listed.begin(), listed.end());
    // Sorted vectors are compared, so a key that is missing from either side or listed twice
    // fails. A new service therefore needs its key in one of the two lists.
    EXPECT_EQ(registered, listed);
    (void)f.factory.Close();
  }
  // ASSERT_FALSE returns from the lambda only, so after one service fails the check the loops
  // still go on to the next name.
  auto expect_made_to_fail = [](std::string_view name, const base::Status& st) {
    ASSERT_FALSE(st) << name << " was built";
    EXPECT_NE(base::As<ServiceCreationError>(st.error()), nullptr) << st.error().Text();
    EXPECT_NE(st.error().Text().find(fmt::format("the construction of {} was made to fail", name)),
              std::string::npos)
        << st.error().Text();
  };
  for (std::string_view name : kPhaseOneServices) {
    EXPECT_TRUE(IsServiceName(name));
    // Each name needs a new fixture, because the previous factory stopped halfway and its registry
    // already holds the keys built before that point.
    Fixture f(cfg, app.get());
    f.factory.FailConstructionOf(std::string(name));
    expect_made_to_fail(name, f.factory.CreateAllServices());
    EXPECT_FALSE(f.registry->IsServiceRegistered(std::string(name))) << name;
    // This key has to be absent whichever service fails, itself included, so it stands for the end
    // of phase 1. A service registered after it would need this check moved to the new last key.
    EXPECT_FALSE(f.registry->IsServiceRegistered("mcp_registry")) << name;
  }
  for (std::string_view name : kPhaseTwoServices) {
    EXPECT_TRUE(IsServiceName(name));
    Fixture f(cfg, app.get());
    f.factory.FailConstructionOf(std::string(name));
    // Phase 1 must still succeed with the switch set, as the name belongs to phase 2; a failure
    // here would mean the switch hit the wrong service.
    ASSERT_TRUE(f.factory.CreateAllServices()) << name;
    ASSERT_TRUE(f.factory.InitializeFilesystem());
    expect_made_to_fail(name, f.factory.CreateFilesystemDependentServices());
    EXPECT_FALSE(f.registry->IsServiceRegistered(std::string(name))) << name;
    // Plays the same part for phase 2 as mcp_registry does for phase 1.
    EXPECT_FALSE(f.registry->IsServiceRegistered("workflow_step_runner")) << name;
    (void)f.factory.Close();
  }
  // The background manager has names of its own, and IsServiceName knows only the keys of the
  // registry.
  EXPECT_FALSE(IsServiceName("agent_session_manager"));  // a background service only
  EXPECT_FALSE(IsServiceName("no_such_service"));
}

// The last row is a stage name without an entry of its own; it gets rate 1.0 and burst 3, the same
// as vector_storage, so an unknown stage is still limited.
TEST(ServiceFactoryTest, StageRateLimits) {
  const std::tuple<std::string, double, int> cases[] = {
      {"content_extraction", 2.0, 5}, {"chunking", 3.0, 8},       {"embedding_generation", 0.5, 2},
      {"vector_storage", 1.0, 3},     {"something else", 1.0, 3},
  };
  for (const auto& [stage, rate, burst] : cases) {
    StageRateLimit l = RateLimitForStage(stage);
    // Comparing doubles for equality works here because 0.5, 1.0, 2.0 and 3.0 are exact in binary.
    // A rate such as 0.1 would also match if both sides used the same literal, but not if it were
    // computed.
    EXPECT_EQ(l.rate, rate) << stage;
    EXPECT_EQ(l.burst, burst) << stage;
  }
}

}  // namespace
}  // namespace tallowfen::app
