// The LLM service factory: one tracked service per provider, cached under the provider id and
// the fingerprint of its settings, rebuilt when the settings change and dropped on invalidation.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/registry.h"
#include "base/error.h"
#include "framework/store/source.h"
#include "llm/provider.h"
#include "llm/service.h"
#include "llm/tracked.h"
#include "llm/types.h"

namespace tallowfen::app {

// Builds one provider service from its settings; does no network I/O.
using ProviderConstructor =
    std::function<base::Result<std::unique_ptr<llm::Provider>>(const llm::Config&)>;

struct ProviderConstructors {
  ProviderConstructor openai;  // "openai" and "quillmere"
  ProviderConstructor bedrock;
  ProviderConstructor ollama;  // every other type
};

// The OpenAI-compatible, AWS Bedrock and Ollama services.
ProviderConstructors DefaultProviderConstructors();

// The settings a service is built from: the common defaults (timeout 300 s, 3 retries, health
// checks every 30 s, prompt caching, the configured vector width), then the provider's config
// and models. AppError "invalid_config" for a missing required key.
base::Result<llm::Config> BuildConfigFromProvider(const llm::ProviderConfig& provider,
                                                  int vector_dimensions);

// Lookups share a read lock; a miss is built by one caller while others asking for the same
// provider wait and reuse its result. No provider is constructed or closed while the lock is
// held.
class LLMServiceFactoryImpl final : public llm::LLMServiceFactory {
 public:
  LLMServiceFactoryImpl(std::shared_ptr<llm::UsageTracker> tracker, int vector_dimensions,
                        ProviderConstructors constructors = DefaultProviderConstructors());
  ~LLMServiceFactoryImpl() override;

  base::Result<std::shared_ptr<llm::LLMService>> GetService(
      const base::Context& ctx, const llm::ProviderConfig& provider) override;
  void InvalidateProvider(std::string_view provider_id) override;

 private:
  struct Entry {
    std::shared_ptr<llm::LLMService> service;
    std::string fingerprint;
  };
  struct Build;

  base::Result<std::shared_ptr<llm::LLMService>> Construct(const llm::ProviderConfig& provider);

  std::shared_ptr<llm::UsageTracker> tracker_;
  int vector_dimensions_;
  ProviderConstructors constructors_;

  std::shared_mutex mu_;
  std::condition_variable_any built_;
  std::map<std::string, Entry, std::less<>> cache_;
  std::map<std::string, std::shared_ptr<Build>, std::less<>> building_;
};

// The store-backed objects of the language-model layer, built around the default service.
struct LLMLayer {
  std::shared_ptr<llm::UsageTracker> tracker;
  std::shared_ptr<llm::TrackedLLMService> default_service;
  std::shared_ptr<llm::StoreProviderFetcher> fetcher;
  std::shared_ptr<llm::StoreProviderResolver> resolver;
  std::shared_ptr<LLMServiceFactoryImpl> factory;
  std::shared_ptr<llm::LLMServiceLocatorImpl> locator;
};

// Wraps `default_service` (the configuration file's service, composite or not) in the usage
// tracker over `store` and builds the fetcher, the resolver over `llm_config`, the factory and
// the locator. The fetcher opens sealed provider configs with the key `encryption_key` gives.
LLMLayer BuildLLMLayer(framework::store::StoreSource store,
                       std::shared_ptr<llm::LLMService> default_service,
                       const llm::Config& llm_config, int vector_dimensions,
                       ProviderConstructors constructors = DefaultProviderConstructors(),
                       llm::EncryptionKeySource encryption_key = {});

// One registration of a named service (the factory's, or a registry's own).
using RegisterServiceFn = std::function<base::Status(const ServiceName&, ServiceRef)>;

// Registers the layer as "llm", "provider_fetcher", "provider_resolver", "llm_service_factory"
// and "llm_service_locator", in that order, through `register_service`. A failure for "llm" is
// the registration's error as it came; for the others it is a ServiceRegistrationError naming
// the key.
base::Status RegisterLLMLayer(const RegisterServiceFn& register_service, const LLMLayer& layer);
// The same, straight into `registry`.
base::Status RegisterLLMLayer(ServiceRegistry& registry, const LLMLayer& layer);

}  // namespace tallowfen::app
