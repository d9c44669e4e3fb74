/*
 * Turns a stored provider record into a ready language-model service and keeps that service for
 * later callers. GetService looks in the cache and, on a miss, runs Construct, which passes the
 * record through BuildConfigFromProvider, picks a constructor by provider type and wraps the
 * result in the shared usage tracker. The cache and the table of running builds share one mutex,
 * while constructing and closing happen outside it. InvalidateProvider drops a cached entry and
 * also marks a running build, so that its result is not kept. The last functions build the layer's
 * objects in dependency order and register them by name.
 */
#include "app/llm_factory.h"

#include <limits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "errors/app_error.h"
#include "framework/httpclient/describe.h"
#include "framework/httpclient/httpclient.h"
#include "llm/bedrock/bedrock.h"
#include "llm/ollama/ollama.h"
#include "llm/openai/openai.h"
#include "llm/usage_tracker.h"
#include "log/log.h"

namespace tallowfen::app {

using nlohmann::json;

namespace {

constexpr int kDefaultTimeoutSeconds = 300;
constexpr int kDefaultMaxRetries = 3;
constexpr int kDefaultHealthCheckSeconds = 30;
constexpr std::string_view kLocalOllamaUrl = "http://localhost:11434";

struct TypeDefaults {
  std::string_view chat_model;
  std::string_view embedding_model;
};

// Both types share the URL and key checks, the default models and the constructor, so the three
// places that branch on type all ask here.
bool IsOpenAICompatible(std::string_view type) {
  return type == llm::kProviderOpenAI || type == llm::kProviderQuillmere;
}

// Any type not named here gets the Ollama models, matching the final branch of
// BuildConfigFromProvider and the default in Construct.
TypeDefaults DefaultsFor(std::string_view type) {
  if (IsOpenAICompatible(type)) return {"gpt-4o-mini", "text-embedding-3-small"};
  if (type == llm::kProviderBedrock)
    return {"eu.amazon.nova-micro-v1:0", "amazon.titan-embed-text-v2:0"};
  return {"qwen3:4b", "embeddinggemma:latest"};
}

// A field without a value reads as an empty string, so callers test for emptiness rather than
// presence.
std::string TextOf(const json& config, std::string_view key) {
  return base::StringField(config, key).value_or("");
}

// Tolerant by design: a missing or non-array field gives an empty list, and elements that are not
// strings are skipped, so ["a", 5, "b"] yields a and b.
std::vector<std::string> TextList(const json& config, std::string_view key) {
  std::vector<std::string> out;
  const json* list = base::FindField(config, key);
  if (!list || !list->is_array()) return out;
  for (const json& v : *list)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::optional<int64_t> IntOf(const json& config, std::string_view key) {
  const json* v = base::FindField(config, key);
  if (!v) return std::nullopt;
  return llm::IntFromProviderConfigValue(*v);
}

// Caps only the upper end, so callers must rule out negative values first. For example, 3000000000
// becomes 2147483647 instead of wrapping in the cast.
int Clamp(int64_t v) {
  return v > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                             : static_cast<int>(v);
}

// The timeout a service is built with.
int TimeoutSeconds(const json& config) {
  // Zero and negative values count as unset: 45 stays 45, while 0 and -1 both give 300.
  auto v = IntOf(config, "timeout");
  return v && *v > 0 ? Clamp(*v) : kDefaultTimeoutSeconds;
}

// The key travels inside the error; the routes read it back to name the field to mend, such as
// "config.region".
base::Error InvalidConfig(std::string_view key, std::string message) {
  return errors::ErrInvalidConfig(key, std::move(message));
}

}  // namespace

ProviderConstructors DefaultProviderConstructors() {
  ProviderConstructors c;
  c.openai = [](const llm::Config& config) { return llm::openai::NewOpenAIService(config); };
  c.ollama = [](const llm::Config& config) { return llm::ollama::NewOllamaService(config); };
  c.bedrock = [](const llm::Config& config) { return llm::bedrock::NewBedrockService(&config); };
  return c;
}

// Stops at the first missing required setting and returns no partial config. Which settings are
// required depends on the type: a URL and usually a key, a region, or none at all.
base::Result<llm::Config> BuildConfigFromProvider(const llm::ProviderConfig& provider,
                                                  int vector_dimensions) {
  const json& config = provider.config;
  const std::string& type = provider.provider_type;
  llm::Config c;
  c.timeout = kDefaultTimeoutSeconds;
  c.max_retries = kDefaultMaxRetries;
  c.health_check_interval = kDefaultHealthCheckSeconds;
  c.enable_prompt_cache = true;
  c.vector_dimensions = vector_dimensions;
  c.provider = type;
  c.embedding_provider = type;
  // Logged before the checks, so a refused config leaves a trace too. The timeout is computed here
  // because c.timeout still holds the default at this point.
  log::Trace()
      .Str("provider_id", provider.id)
      .Str("provider_type", type)
      .Str("provider_name", provider.name)
      .Str("url", framework::httpclient::RedactUrl(TextOf(config, "url")))
      .Int("timeout_seconds", TimeoutSeconds(config))
      .Msg("Building config from provider");

  if (IsOpenAICompatible(type)) {
    // Trimming comes before the check, so a URL made only of spaces is refused as missing.
    c.url = base::TrimSpace(TextOf(config, "url"));
    if (c.url.empty())
      return base::Fail(InvalidConfig("url", "url is required for OpenAI-compatible provider"));
    c.api_key = TextOf(config, "api_key");
    // A server on this machine may take no key; any other needs one.
    if (c.api_key.empty() && !framework::httpclient::IsLoopbackUrl(c.url))
      return base::Fail(
          InvalidConfig("api_key", "api_key is required for OpenAI-compatible provider"));
    c.fallback_urls = TextList(config, "fallback_urls");
  } else if (type == llm::kProviderBedrock) {
    llm::AWSConfig aws;
    // Only the region is required; the other AWS fields may be empty and are passed on as they
    // are.
    aws.region = TextOf(config, "region");
    if (aws.region.empty())
      return base::Fail(InvalidConfig("region", "AWS region is required for Bedrock provider"));
    aws.aws_profile = TextOf(config, "aws_profile");
    aws.access_key_id = TextOf(config, "access_key_id");
    aws.secret_access_key = TextOf(config, "secret_access_key");
    aws.endpoint = TextOf(config, "endpoint");
    aws.role_arn = TextOf(config, "role_arn");
    aws.enable_debug_logging = base::BoolField(config, "enable_debug_logging").value_or(false);
    // Must run before the move into c.aws below, which gives up these strings. The access key pair
    // is left out of the log.
    log::Debug()
        .Str("provider_id", provider.id)
        .Str("region", aws.region)
        .Str("role_arn", aws.role_arn)
        .Str("aws_profile", aws.aws_profile)
        .Msg("Built AWS config from provider");
    c.aws = std::move(aws);
  } else {
    c.url = base::TrimSpace(TextOf(config, "url"));
    // No setting is required on this branch: a blank URL means the local server.
    if (c.url.empty()) c.url = std::string(kLocalOllamaUrl);
    c.api_key = TextOf(config, "api_key");
    c.fallback_urls = TextList(config, "fallback_urls");
  }

  c.timeout = TimeoutSeconds(config);
  // Unlike the timeout, zero is a valid setting here and for the health check interval: 0 retries
  // stays 0, while -1 keeps the default of 3.
  if (auto v = IntOf(config, "max_retries"); v && *v >= 0) c.max_retries = Clamp(*v);
  if (auto v = IntOf(config, "health_check_interval"); v && *v >= 0)
    c.health_check_interval = Clamp(*v);
  if (const json* headers = base::FindField(config, "headers"); headers && headers->is_object()) {
    for (auto it = headers->begin(); it != headers->end(); ++it)
      if (it.value().is_string()) c.headers[it.key()] = it.value().get<std::string>();
  }
  const TypeDefaults defaults = DefaultsFor(type);
  // The provider's own model wins; the type's default fills in only when it is empty, separately
  // for chat and embedding.
  c.model = provider.default_agent_model.empty() ? std::string(defaults.chat_model)
                                                 : provider.default_agent_model;
  c.embedding_model = provider.default_embedding_model.empty()
                          ? std::string(defaults.embedding_model)
                          : provider.default_embedding_model;
  return c;
}

// ---- Factory ---------------------------------------------------------------------------------

struct LLMServiceFactoryImpl::Build {
  std::string fingerprint;
  // Read and written under mu_. Waiters hold their own pointer to the Build, so they can still
  // read this after the entry has left building_.
  bool done = false;
  bool invalidated = false;  // the record changed while building: do not cache the result
};

LLMServiceFactoryImpl::LLMServiceFactoryImpl(std::shared_ptr<llm::UsageTracker> tracker,
                                             int vector_dimensions,
                                             ProviderConstructors constructors)
    : tracker_(std::move(tracker)),
      vector_dimensions_(vector_dimensions),
      constructors_(std::move(constructors)) {}

LLMServiceFactoryImpl::~LLMServiceFactoryImpl() = default;

// Called by GetService with no lock held, so a slow constructor does not block lookups of other
// providers.
base::Result<std::shared_ptr<llm::LLMService>> LLMServiceFactoryImpl::Construct(
    const llm::ProviderConfig& provider) {
  // The error goes back unwrapped, so the route can find its "invalid_config" code and answer 400
  // instead of 500.
  auto config = BuildConfigFromProvider(provider, vector_dimensions_);
  if (!config) return base::Fail(config.error());
  const std::string& type = provider.provider_type;
  // The branches follow the same order as in BuildConfigFromProvider, so each constructor receives
  // a config filled in for its own type.
  const ProviderConstructor* ctor = &constructors_.ollama;
  std::string_view label = "ollama";
  if (IsOpenAICompatible(type)) {
    ctor = &constructors_.openai;
    label = "openai";
  } else if (type == llm::kProviderBedrock) {
    ctor = &constructors_.bedrock;
    label = "bedrock";
  }
  // Calling an empty std::function would throw, so a constructor that was not supplied becomes an
  // ordinary error.
  base::Result<std::unique_ptr<llm::Provider>> built =
      *ctor ? (*ctor)(*config)
            : base::Result<std::unique_ptr<llm::Provider>>(
                  base::Fail(fmt::format("{} provider is not available", label)));
  if (!built) return base::Fail(base::Wrapf(built.error(), "failed to create {} service", label));
  std::shared_ptr<llm::LLMService> inner(std::move(*built));
  return llm::NewTrackedLLMService(std::move(inner), tracker_);
}

base::Result<std::shared_ptr<llm::LLMService>> LLMServiceFactoryImpl::GetService(
    const base::Context&, const llm::ProviderConfig& provider) {
  // Computed once, before any lock is taken, and compared on both the fast and the slow path.
  const std::string fingerprint = llm::ProviderConfigFingerprint(provider);
  const std::string& id = provider.id;
  {
    // Fast path for a current entry. A stale one falls through, because erasing it needs the
    // exclusive lock.
    std::shared_lock<std::shared_mutex> read(mu_);
    if (auto it = cache_.find(id); it != cache_.end() && it->second.fingerprint == fingerprint)
      return it->second.service;
  }

  // Services taken out of the cache are closed once the lock is released.
  std::vector<std::shared_ptr<llm::LLMService>> evicted;
  // Call only with mu_ released. A failed close is logged and does not affect the caller's result.
  auto close_evicted = [&] {
    for (const auto& service : evicted) {
      if (auto st = llm::CloseService(service); !st)
        log::Warn()
            .Err(st.error())
            .Str("provider_id", id)
            .Msg("Failed to close evicted LLM service");
    }
  };

  std::unique_lock<std::shared_mutex> lock(mu_);
  for (;;) {
    // Looked up again because another caller may have filled or replaced the entry between the
    // shared and the exclusive lock, or during a wait below.
    if (auto it = cache_.find(id); it != cache_.end()) {
      if (it->second.fingerprint == fingerprint) {
        std::shared_ptr<llm::LLMService> service = it->second.service;
        lock.unlock();
        close_evicted();
        return service;
      }
      // Moving the pointer out keeps the service alive past the erase, so it is not destroyed
      // under the lock.
      evicted.push_back(std::move(it->second.service));
      cache_.erase(it);
      log::Info().Str("provider_id", id).Msg("Evicted stale LLM service from cache");
    }
    // Builds are keyed by id alone, so a caller with different settings waits too. If settings A
    // are being built and a caller brings B, it waits, finds A cached, evicts it and builds B.
    auto running = building_.find(id);
    if (running == building_.end()) break;
    // Another caller builds this provider: wait for it, then look again.
    std::shared_ptr<Build> other = running->second;
    // The wait releases mu_ so the builder can finish. Waking promises no cached entry: after a
    // failed or invalidated build the loop finds nothing, and this caller may become the builder.
    built_.wait(lock, [&] { return other->done; });
  }
  // Entered under the same lock hold that found no running build, so two callers cannot both start
  // one for this id.
  auto build = std::make_shared<Build>();
  build->fingerprint = fingerprint;
  building_.emplace(id, build);
  lock.unlock();

  close_evicted();
  base::Result<std::shared_ptr<llm::LLMService>> result = Construct(provider);

  lock.lock();
  // Removing the build, marking it done and caching the result happen under one lock hold, so a
  // woken waiter never sees a half-finished state.
  building_.erase(id);
  build->done = true;
  // An invalidated result still goes to the caller who asked for it, but the next call builds
  // afresh.
  const bool cache = result.has_value() && !build->invalidated;
  if (cache) cache_[id] = Entry{*result, fingerprint};
  lock.unlock();
  // Waiters for different providers share this one condition variable, so waking a single one
  // could pick a caller whose build is still running.
  built_.notify_all();

  if (cache) {
    log::Info()
        .Str("provider_id", id)
        .Str("provider_type", provider.provider_type)
        .Str("provider_name", provider.name)
        .Str("url", framework::httpclient::RedactUrl(TextOf(provider.config, "url")))
        .Int("timeout_seconds", TimeoutSeconds(provider.config))
        .Msg("Created and cached LLM service");
  }
  return result;
}

void LLMServiceFactoryImpl::InvalidateProvider(std::string_view provider_id) {
  if (provider_id.empty()) return;
  std::shared_ptr<llm::LLMService> removed;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    // Comes before the early return below: a provider being built has no cache entry, so the mark
    // would otherwise be missed.
    if (auto b = building_.find(provider_id); b != building_.end()) b->second->invalidated = true;
    auto it = cache_.find(provider_id);
    if (it == cache_.end()) return;
    // Taken out under the lock and closed after it, so a slow close does not hold up lookups.
    removed = std::move(it->second.service);
    cache_.erase(it);
  }
  if (auto st = llm::CloseService(removed); !st) {
    log::Warn()
        .Err(st.error())
        .Str("provider_id", provider_id)
        .Msg("Failed to close invalidated LLM service");
  }
  log::Info().Str("provider_id", provider_id).Msg("Invalidated LLM service cache entry");
}

// ---- Construction --------------------------------------------------------------------------

LLMLayer BuildLLMLayer(framework::store::StoreSource store,
                       std::shared_ptr<llm::LLMService> default_service,
                       const llm::Config& llm_config, int vector_dimensions,
                       ProviderConstructors constructors, llm::EncryptionKeySource encryption_key) {
  LLMLayer layer;
  // Creation order matters: the tracker feeds the default service and the factory, the fetcher
  // feeds the resolver, and the locator needs the resolver, the factory and the default service.
  layer.tracker = llm::NewUsageTracker(store);
  layer.default_service =
      std::make_shared<llm::TrackedLLMService>(std::move(default_service), layer.tracker);
  layer.fetcher = std::make_shared<llm::StoreProviderFetcher>(store, std::move(encryption_key));
  layer.resolver = std::make_shared<llm::StoreProviderResolver>(store, llm_config, layer.fetcher);
  layer.factory = std::make_shared<LLMServiceFactoryImpl>(layer.tracker, vector_dimensions,
                                                          std::move(constructors));
  layer.locator = std::make_shared<llm::LLMServiceLocatorImpl>(layer.resolver, layer.factory,
                                                               layer.default_service);
  return layer;
}

base::Status RegisterLLMLayer(const RegisterServiceFn& register_service, const LLMLayer& layer) {
  // Array order is registration order. The "llm" entry offers one object under two interfaces, so
  // text generation and embeddings go through the same tracked service.
  std::pair<const char*, ServiceRef> entries[] = {
      {"llm",
       ServiceRef::WithInterfaces<llm::LLMService, llm::EmbeddingGenerator>(layer.default_service)},
      {"provider_fetcher", ServiceRef::WithInterfaces<llm::ProviderFetcher>(layer.fetcher)},
      {"provider_resolver", ServiceRef::WithInterfaces<llm::ProviderResolver>(layer.resolver)},
      {"llm_service_factory", ServiceRef::WithInterfaces<llm::LLMServiceFactory>(layer.factory)},
      {"llm_service_locator", ServiceRef::WithInterfaces<llm::LLMServiceLocator>(layer.locator)},
  };
  for (auto& [name, ref] : entries) {
    // The first failure ends the loop; entries already registered are not undone here.
    auto st = register_service(name, ref);
    if (st) continue;
    // "llm" reports the registry's error as it came; the others name their key.
    if (std::string_view(name) == "llm") return st;
    return base::Fail(NewServiceRegistrationError(name, st.error()));
  }
  return base::Ok();
}

base::Status RegisterLLMLayer(ServiceRegistry& registry, const LLMLayer& layer) {
  // Capturing the registry by reference is enough, because the callback is used only during this
  // call.
  return RegisterLLMLayer(
      [&registry](const ServiceName& name, ServiceRef ref) {
        return registry.RegisterService(name, std::move(ref));
      },
      layer);
}

}  // namespace tallowfen::app
