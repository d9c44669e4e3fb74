#include "app/hooks_llm_providers.h"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/security/sealed_json.h"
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

// Whether the update touched what the provider's service is built from. Configs are compared
// opened: a sealed config is sealed anew on every change, so its stored text always differs.
bool ServiceSettingsChanged(const store::Record& record, const std::string& key) {
  return llm::ProviderConfigFingerprint(llm::ProviderConfigFromRecord(record.Original(), key)) !=
         llm::ProviderConfigFingerprint(llm::ProviderConfigFromRecord(record, key));
}

// Seals the record's config with the server's key before it is written, so that credentials
// are never stored in clear; a sealed config is kept as it is.
base::Status SealConfig(const framework::App& app, store::Record& record) {
  const nlohmann::json& config = record.Get("config");
  if (framework::security::IsSealed(config)) return base::Ok();
  auto sealed = framework::security::Seal(config, app.EncryptionKey());
  if (!sealed) return base::Fail(sealed.error());
  record.Set("config", std::move(*sealed));
  return base::Ok();
}

}  // namespace

void SetupLLMProviderHooks(framework::App& app, const ServiceRegistry& registry) {
  const ServiceRegistry* reg = &registry;
  framework::App* a = &app;
  auto seal = [a](store::RecordEvent& e, const store::Next& next) -> base::Status {
    if (e.record) {
      if (auto st = SealConfig(*a, *e.record); !st) return st;
    }
    return next();
  };
  app.OnRecordCreateExecute().Bind(seal, {kProvidersCollection});
  app.OnRecordUpdateExecute().Bind(seal, {kProvidersCollection});
  app.OnRecordAfterUpdateSuccess().Bind(
      [reg, a](store::RecordEvent& e, const store::Next& next) {
        if (e.record && ServiceSettingsChanged(*e.record, a->EncryptionKey())) {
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
