#include "app/hooks_llm_providers.h"

#include <memory>
#include <string>

#include "framework/app.h"
#include "llm/provider.h"
#include "log/log.h"

namespace tallowfen::app {

namespace store = framework::store;

namespace {

constexpr const char* kProvidersCollection = "llm_providers";

std::shared_ptr<llm::LLMServiceFactory> GetLLMServiceFactory(const ServiceRegistry& registry) {
  auto factory = GetTypedService<llm::LLMServiceFactory>(registry, "llm_service_factory");
  if (!factory) {
    log::Error().Err(factory.error()).Msg("LLM service factory not available");
    return nullptr;
  }
  return *factory;
}

// Whether the update touched what the provider's service is built from.
bool ServiceSettingsChanged(const store::Record& record) {
  return llm::ProviderConfigFingerprint(llm::ProviderConfigFromRecord(record.Original())) !=
         llm::ProviderConfigFingerprint(llm::ProviderConfigFromRecord(record));
}

}  // namespace

void SetupLLMProviderHooks(framework::App& app, const ServiceRegistry& registry) {
  const ServiceRegistry* reg = &registry;
  app.OnRecordAfterUpdateSuccess().Bind(
      [reg](store::RecordEvent& e, const store::Next& next) {
        if (e.record && ServiceSettingsChanged(*e.record)) {
          if (auto factory = GetLLMServiceFactory(*reg))
            factory->InvalidateProvider(e.record->Id());
        }
        return next();
      },
      {kProvidersCollection});
  app.OnRecordDeleteExecute().Bind(
      [reg](store::RecordEvent& e, const store::Next& next) {
        if (e.record) {
          if (auto factory = GetLLMServiceFactory(*reg))
            factory->InvalidateProvider(e.record->Id());
        }
        return next();
      },
      {kProvidersCollection});
}

}  // namespace tallowfen::app
