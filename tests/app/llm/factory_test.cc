// The LLM service factory: settings from provider records, caching, rebuilds and invalidation.
#include "app/llm_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "errors/app_error.h"
#include "llm/fake_service.h"

namespace tallowfen::app {
namespace {

using llm::ProviderConfig;
using nlohmann::json;

// Checks the factory on two levels: BuildConfigFromProvider is called directly on JSON settings,
// while LLMServiceFactoryImpl runs on constructors that return fake services, so no model server
// is contacted. Counting supplies those constructors and tallies builds and closes, which turns
// cache hits, replacements and failed builds into numbers a test can compare. Its two hooks run in
// the middle of a build or a close; the last two tests use them to hold a build open or to call
// the factory again from another thread.
std::string Code(const base::Error& e) {
  const errors::AppError* app = base::As<errors::AppError>(e);
  return app ? app->code : "";
}

// Sets no model, so a test that needs a default agent model, or a different name, changes the
// returned record afterwards.
ProviderConfig Provider(std::string id, std::string type, json config) {
  ProviderConfig p;
  p.id = std::move(id);
  p.name = "P";
  p.provider_type = std::move(type);
  p.config = std::move(config);
  return p;
}

TEST(BuildConfigFromProviderTest, DefaultsThenTheRecordsSettings) {
  auto ollama = BuildConfigFromProvider(Provider("p", "ollama", json::object()), 768);
  ASSERT_TRUE(ollama);
  EXPECT_EQ(ollama->url, "http://localhost:11434");
  EXPECT_EQ(ollama->timeout, 300);
  EXPECT_EQ(ollama->max_retries, 3);
  EXPECT_EQ(ollama->health_check_interval, 30);
  EXPECT_TRUE(ollama->enable_prompt_cache);
  // The width comes from the call's second argument; the record has no settings here at all.
  EXPECT_EQ(ollama->vector_dimensions, 768);
  EXPECT_EQ(ollama->model, "qwen3:4b");
  EXPECT_EQ(ollama->embedding_model, "embeddinggemma:latest");
  EXPECT_EQ(ollama->provider, "ollama");
  EXPECT_EQ(ollama->embedding_provider, "ollama");

  // The string "120" and the fraction 120.7 both give 120. Zero is kept for max_retries and
  // health_check_interval, but a timeout of 0 becomes 300. Negative numbers and text that is no
  // number fall back to the defaults: -5, -1 and "x" give 300, 3 and 30.
  struct Case {
    json config;
    int timeout, retries, interval;
  } numbers[] = {
      {{{"timeout", "120"}}, 120, 3, 30},
      {{{"timeout", 120.7}}, 120, 3, 30},
      {{{"timeout", 120}}, 120, 3, 30},
      {{{"timeout", 0}, {"max_retries", 0}, {"health_check_interval", 0}}, 300, 0, 0},
      {{{"timeout", -5}, {"max_retries", -1}, {"health_check_interval", "x"}}, 300, 3, 30},
  };
  for (const Case& c : numbers) {
    auto built = BuildConfigFromProvider(Provider("p", "ollama", c.config), 0);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->timeout, c.timeout) << c.config.dump();
    EXPECT_EQ(built->max_retries, c.retries) << c.config.dump();
    EXPECT_EQ(built->health_check_interval, c.interval) << c.config.dump();
  }

  // Entries of the wrong JSON type are skipped one by one: 7 drops out of fallback_urls and X-N
  // out of headers, while their neighbours survive.
  ProviderConfig openai = Provider("p", "quillmere",
                                   {{"url", "http://q/v1"},
                                    {"api_key", "sk-q"},
                                    {"fallback_urls", {"http://f1", 7, "http://f2"}},
                                    {"headers", {{"X-A", "1"}, {"X-N", 2}}}});
  // The chat model is taken from this field of the record; the embedding model is left unset, so
  // its default is expected below.
  openai.default_agent_model = "agent-m";
  auto q = BuildConfigFromProvider(openai, 0);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->api_key, "sk-q");
  EXPECT_EQ(q->fallback_urls, (std::vector<std::string>{"http://f1", "http://f2"}));
  EXPECT_EQ(q->headers, (std::map<std::string, std::string>{{"X-A", "1"}}));
  EXPECT_EQ(q->model, "agent-m");
  EXPECT_EQ(q->embedding_model, "text-embedding-3-small");

  // A role_arn that is a number reads as empty instead of failing the build. The default model
  // expected for this region starts with "eu.".
  auto bedrock = BuildConfigFromProvider(
      Provider("p", "bedrock", {{"region", "eu-central-1"}, {"role_arn", 5}}), 0);
  ASSERT_TRUE(bedrock);
  ASSERT_TRUE(bedrock->aws);
  EXPECT_EQ(bedrock->aws->region, "eu-central-1");
  EXPECT_EQ(bedrock->aws->role_arn, "");
  EXPECT_EQ(bedrock->model, "eu.amazon.nova-micro-v1:0");

  // An empty api_key counts as a missing one. Message as well as code is compared, because the
  // three refusals share the code invalid_config.
  struct Refusal {
    std::string type;
    json config;
    std::string message;
  } refusals[] = {
      {"openai", {{"api_key", "k"}}, "url is required for OpenAI-compatible provider"},
      {"openai",
       {{"url", "http://x"}, {"api_key", ""}},
       "api_key is required for OpenAI-compatible provider"},
      {"bedrock", json::object(), "AWS region is required for Bedrock provider"},
  };
  for (const Refusal& r : refusals) {
    auto built = BuildConfigFromProvider(Provider("p", r.type, r.config), 0);
    ASSERT_FALSE(built);
    const errors::AppError* app = base::As<errors::AppError>(built.error());
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->code, "invalid_config");
    EXPECT_EQ(app->message, r.message);
  }
}

// Constructors that count what they build and close.
struct Counting {
  // Atomic because constructors run on whichever thread calls the factory.
  std::atomic<int> built{0};
  std::atomic<int> closed{0};
  std::vector<std::string> types;  // guarded by the factory's build order (one at a time here)
  // Runs before the URL is looked at and before the build is counted. An unset hook is skipped.
  std::function<void()> during_build;
  std::function<void()> during_close;

  // The returned constructor and the on_close of what it builds both keep `this`, so a Counting
  // must outlive the factory; the tests declare it first for that reason.
  ProviderConstructor Make(std::string type) {
    return [this, type](const llm::Config& config) -> base::Result<std::unique_ptr<llm::Provider>> {
      if (during_build) during_build();
      // Fails before the count goes up, so a refused build leaves `built` unchanged.
      if (config.url == "http://refuse") return base::Fail("bad url");
      ++built;
      auto svc = std::make_unique<llm::testing::FakeService>(type + ":" + config.model);
      svc->on_close = [this] {
        if (during_close) during_close();
        ++closed;
        return base::Status();
      };
      return std::unique_ptr<llm::Provider>(std::move(svc));
    };
  }
  // The three values bind by position, so their order has to follow that of ProviderConstructors.
  ProviderConstructors All() { return {Make("openai"), Make("bedrock"), Make("ollama")}; }
};

TEST(FactoryTest, CachesByIdAndSettingsAndClosesWhatItDrops) {
  Counting c;
  LLMServiceFactoryImpl factory(nullptr, 768, c.All());
  const base::Context ctx = base::Context::Background();
  ProviderConfig p = Provider("p1", "ollama", {{"url", "http://o1"}});

  auto first = factory.GetService(ctx, p);
  ASSERT_TRUE(first);
  // Callers get a tracking wrapper, not the object the constructor returned.
  EXPECT_NE(dynamic_cast<llm::TrackedLLMService*>(first->get()), nullptr);
  // The answer comes from the fake beneath the wrapper: the type "ollama", a colon, and the
  // default model "qwen3:4b".
  EXPECT_EQ(dynamic_cast<llm::ProviderIdentity&>(**first).GetProviderARN(), "ollama:qwen3:4b");
  // The name is not among the settings compared, so a rename still hits the cache.
  p.name = "Renamed";
  EXPECT_EQ(factory.GetService(ctx, p)->get(), first->get());
  EXPECT_EQ(c.built.load(), 1);

  // Changed settings: the stale service is closed and a new one built.
  p.config["url"] = "http://o2";
  auto second = factory.GetService(ctx, p);
  ASSERT_TRUE(second);
  EXPECT_NE(second->get(), first->get());
  EXPECT_EQ(c.built.load(), 2);
  EXPECT_EQ(c.closed.load(), 1);

  // Invalidation closes and drops; unknown and empty ids do nothing.
  factory.InvalidateProvider("");
  factory.InvalidateProvider("nope");
  EXPECT_EQ(c.closed.load(), 1);
  factory.InvalidateProvider("p1");
  EXPECT_EQ(c.closed.load(), 2);
  // The settings are the same as before, but the entry is gone, so this call has to build.
  EXPECT_NE(factory.GetService(ctx, p)->get(), second->get());
  EXPECT_EQ(c.built.load(), 3);

  // A failed build leaves no entry: the next call tries again.
  p.config["url"] = "http://refuse";
  auto failed = factory.GetService(ctx, p);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "failed to create ollama service: bad url");
  EXPECT_EQ(c.closed.load(), 3);
  p.config["url"] = "http://o3";
  ASSERT_TRUE(factory.GetService(ctx, p));
  // Goes from 3 to 4, since the refused attempt was not counted.
  EXPECT_EQ(c.built.load(), 4);

  // Settings errors come back unchanged.
  auto invalid = factory.GetService(ctx, Provider("p2", "openai", json::object()));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(Code(invalid.error()), "invalid_config");
}

TEST(FactoryTest, BedrockNeedsAConstructor) {
  // The region is given so that the settings pass and the missing constructor is what fails.
  LLMServiceFactoryImpl factory(nullptr, 0, ProviderConstructors{});
  auto st = factory.GetService(base::Context::Background(),
                               Provider("b", "bedrock", {{"region", "eu-west-1"}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "failed to create bedrock service: bedrock provider is not available");
}

TEST(FactoryTest, ConcurrentMissesBuildOnce) {
  Counting c;
  LLMServiceFactoryImpl factory(nullptr, 0, c.All());
  const ProviderConfig p = Provider("p1", "openai", {{"url", "http://x"}, {"api_key", "k"}});
  // The first build holds on until every caller has started, so the others arrive during it.
  std::mutex mu;
  std::condition_variable cv;
  size_t started = 0;
  constexpr size_t kCallers = 8;
  c.during_build = [&] {
    // The predicate is tested before waiting, so a start signalled early is not lost, and the five
    // seconds keep a missing caller from hanging the test.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return started == kCallers; });
  };
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<const void*> got(kCallers);
  for (size_t i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      {
        std::lock_guard<std::mutex> g(mu);
        ++started;
      }
      cv.notify_all();
      // A caller that has counted itself may still be short of this lookup when the build ends; it
      // then finds the cached service, and the build count stays at one.
      auto s = factory.GetService(base::Context::Background(), p);
      got[i] = s ? s->get() : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.built.load(), 1);
  for (const void* g : got) EXPECT_EQ(g, got[0]);
}

// Building and closing run without the cache lock: a lookup of another provider made meanwhile
// from another thread finishes.
TEST(FactoryTest, NoBuildOrCloseRunsUnderTheLock) {
  Counting c;
  LLMServiceFactoryImpl factory(nullptr, 0, c.All());
  const base::Context ctx = base::Context::Background();
  // Cached before the hooks are set, so the lookups made by a probe are hits. A miss would start
  // another build, whose hook would probe again.
  ASSERT_TRUE(factory.GetService(ctx, Provider("other", "ollama", json::object())));
  std::atomic<int> blocked{0};
  // Kept until the end so that a probe stuck behind a held lock is waited for only once the
  // lock is free again (the test then fails instead of hanging).
  std::vector<std::future<void>> probes;
  auto probe = [&] {
    // The async policy forces a separate thread; a deferred task would run only when waited on and
    // would never report ready.
    probes.push_back(std::async(std::launch::async, [&] {
      // Only the concurrency matters here, not what the lookup returns.
      (void)factory.GetService(ctx, Provider("other", "ollama", json::object()));
      factory.InvalidateProvider("nothing-cached");
    }));
    if (probes.back().wait_for(std::chrono::seconds(2)) != std::future_status::ready) ++blocked;
  };
  c.during_build = probe;
  c.during_close = probe;
  ProviderConfig p = Provider("p1", "ollama", {{"url", "http://a"}});
  ASSERT_TRUE(factory.GetService(ctx, p));
  p.config["url"] = "http://b";
  ASSERT_TRUE(factory.GetService(ctx, p));  // closes the stale one, builds anew
  factory.InvalidateProvider("p1");
  EXPECT_EQ(c.closed.load(), 2);
  EXPECT_EQ(blocked.load(), 0);
}

}  // namespace
}  // namespace tallowfen::app
