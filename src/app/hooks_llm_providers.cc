#include "app/hooks_llm_providers.h"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "framework/app.h"
#include "framework/http/api_error.h"
#include "framework/httpclient/describe.h"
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

// A provider's config as a user can mend it: an address that is an http(s) URL, and a key for
// an OpenAI-compatible server that is not on this machine. Nullopt when it passes; otherwise the
// field error of "config".
std::optional<nlohmann::json> ConfigProblem(const llm::ProviderConfig& provider,
                                            bool secrets_dropped) {
  auto problem = [](std::string_view code, std::string_view message) {
    return nlohmann::json{{"config", {{"code", code}, {"message", message}}}};
  };
  const std::string& type = provider.provider_type;
  if (type == llm::kProviderBedrock) return std::nullopt;
  const nlohmann::json* url_value = base::FindField(provider.config, "url");
  const std::string url = url_value && url_value->is_string()
                              ? std::string(base::TrimSpace(url_value->get<std::string>()))
                              : std::string();
  const bool openai = type == llm::kProviderOpenAI || type == llm::kProviderQuillmere;
  if (url.empty()) {
    if (openai)
      return problem("validation_required",
                     "config.url is required: the server's address, such as "
                     "https://api.openai.com/v1.");
    return std::nullopt;  // Ollama on this machine
  }
  if (!framework::httpclient::IsHttpUrl(url))
    return problem("validation_invalid_url",
                   "config.url must be an http or https URL, such as http://127.0.0.1:11434.");
  if (openai && !framework::httpclient::IsLoopbackUrl(url)) {
    const nlohmann::json* key = base::FindField(provider.config, "api_key");
    if (!key || !key->is_string() || base::TrimSpace(key->get<std::string>()).empty())
      return problem("validation_required",
                     secrets_dropped
                         ? "config.api_key must be entered again: the stored key is not kept "
                           "when the provider's address or type changes."
                         : "config.api_key is required for an OpenAI-compatible server that is "
                           "not on this machine.");
  }
  return std::nullopt;
}

// An update's config over the stored one: a key the update gives replaces the stored value (a
// null removes it), and a key it leaves out keeps its stored value, so that a form that cannot
// show the stored credentials does not erase them by saving an address.
void KeepStoredSettings(const framework::App& app, store::Record& record) {
  const nlohmann::json& given = record.Get("config");
  if (!given.is_object() || framework::security::IsSealed(given)) return;
  nlohmann::json merged =
      llm::ProviderConfigFromRecord(record.Original(), app.EncryptionKey()).config;
  if (!merged.is_object()) merged = nlohmann::json::object();
  for (const auto& [key, value] : given.items()) {
    if (value.is_null())
      merged.erase(key);
    else
      merged[key] = value;
  }
  record.Set("config", std::move(merged));
}

// The address as it is checked and used: without blanks around it.
void TrimConfigUrl(store::Record& record) {
  nlohmann::json config = record.Get("config");
  if (!config.is_object() || framework::security::IsSealed(config)) return;
  auto url = config.find("url");
  if (url == config.end() || !url->is_string()) return;
  *url = std::string(base::TrimSpace(url->get<std::string>()));
  record.Set("config", std::move(config));
}

// The config keys that hold credentials, and those that say where the provider's requests
// (and with them the credentials) are sent.
constexpr std::string_view kProviderSecretKeys[] = {"api_key", "access_key_id", "secret_access_key",
                                                    "headers"};

// Where a provider's requests go: its type, its address and fallback addresses, and for Bedrock
// its endpoint and region. URLs are compared as destinations, so a change of spelling only
// (blanks, case, a final "/") is no move.
nlohmann::json ProviderDestination(const llm::ProviderConfig& provider) {
  auto url = [](const nlohmann::json& value) {
    return value.is_string() ? framework::httpclient::UrlDestination(value.get<std::string>())
                             : value.dump();
  };
  nlohmann::json out = {{"type", provider.provider_type}};
  const nlohmann::json& config = provider.config;
  if (!config.is_object()) return out;
  for (const char* key : {"url", "endpoint"}) {
    if (const nlohmann::json* v = base::FindField(config, key); v && !v->is_null())
      out[key] = url(*v);
  }
  if (const nlohmann::json* v = base::FindField(config, "fallback_urls"); v && v->is_array()) {
    for (const nlohmann::json& item : *v) out["fallback_urls"].push_back(url(item));
  }
  if (const nlohmann::json* v = base::FindField(config, "region"); v && v->is_string())
    out["region"] = base::AsciiLower(base::TrimSpace(v->get<std::string>()));
  return out;
}

// An update that sends the provider's requests elsewhere keeps none of the stored credentials:
// a credential stays only when the same request gives it. True when a stored credential was
// dropped.
bool DropSecretsOnMove(const framework::App& app, store::Record& record,
                       const nlohmann::json& body) {
  const std::string& key = app.EncryptionKey();
  const llm::ProviderConfig before = llm::ProviderConfigFromRecord(record.Original(), key);
  llm::ProviderConfig after = llm::ProviderConfigFromRecord(record, key);
  if (ProviderDestination(before) == ProviderDestination(after)) return false;
  // The config the request gave (an object, or its JSON text).
  nlohmann::json given;
  if (const nlohmann::json* v = base::FindField(body, "config")) {
    given = *v;
    if (v->is_string()) given = base::ParseJson(v->get<std::string>()).value_or(nlohmann::json());
  }
  bool dropped = false;
  for (std::string_view name : kProviderSecretKeys) {
    const std::string k(name);
    const bool supplied = given.is_object() && given.contains(k) && !given[k].is_null();
    if (supplied || !after.config.contains(k)) continue;
    after.config.erase(k);
    dropped = true;
  }
  if (dropped) record.Set("config", std::move(after.config));
  return dropped;
}

base::Status CheckProviderRequest(const framework::App& app, framework::api::RecordRequestEvent& e,
                                  const store::Next& next, bool update) {
  if (!e.record) return next();
  TrimConfigUrl(*e.record);
  const nlohmann::json& body = e.Body();
  if (update && body.is_object() && body.contains("config")) KeepStoredSettings(app, *e.record);
  const bool secrets_dropped = update && body.is_object() &&
                               (body.contains("config") || body.contains("provider_type")) &&
                               DropSecretsOnMove(app, *e.record, body);
  // An update is checked when it changes what the service is built from.
  const bool touched =
      !update || (body.is_object() && (body.contains("config") || body.contains("provider_type")));
  if (touched) {
    if (auto problem = ConfigProblem(llm::ProviderConfigFromRecord(*e.record, app.EncryptionKey()),
                                     secrets_dropped))
      return base::Fail(framework::http::NewBadRequestError(
          update ? "Failed to update record." : "Failed to create record.", std::move(*problem)));
  }
  return next();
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
  app.OnRecordCreateRequest().Bind(
      [a](framework::api::RecordRequestEvent& e, const store::Next& next) {
        return CheckProviderRequest(*a, e, next, false);
      },
      {kProvidersCollection});
  app.OnRecordUpdateRequest().Bind(
      [a](framework::api::RecordRequestEvent& e, const store::Next& next) {
        return CheckProviderRequest(*a, e, next, true);
      },
      {kProvidersCollection});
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
