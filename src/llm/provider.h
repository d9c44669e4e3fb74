// Provider records and how a request finds its language-model service: the fetcher reads an
// "llm_providers" record, the resolver picks the provider for a workspace and account (falling
// back to the configuration file's provider), and the locator turns the choice into a service
// through the service factory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "framework/store/source.h"
#include "llm/service.h"
#include "llm/types.h"

namespace tallowfen::framework::store {
class Record;
}

namespace tallowfen::llm {

// The id of the configuration-file provider.
inline constexpr std::string_view kSystemDefaultProviderId = "system-default";

// A resolved provider: a provider record, or the configuration-file provider.
struct ProviderConfig {
  std::string id;
  std::string name;
  std::string account;
  std::string provider_type;
  bool supports_embeddings = false;
  bool safe_for_private_data = false;
  // Connection settings by key: "url", "api_key", "fallback_urls", "timeout", "max_retries",
  // "health_check_interval", "headers"; for Bedrock "region", "aws_profile", "access_key_id",
  // "secret_access_key", "endpoint", "role_arn", "enable_debug_logging". The credentials
  // ("api_key", "access_key_id", "secret_access_key") and header values are never logged.
  nlohmann::json config = nlohmann::json::object();
  std::string default_embedding_model;
  std::string default_chat_title_model;
  std::string default_agent_model;
  base::Time created{};
  base::Time updated{};
};

// {"id", "name", "account", "provider_type", "supports_embeddings", "safe_for_private_data",
// "config", the three models when not empty, "created", "updated"}. Server-side only: it holds
// the credentials.
void to_json(nlohmann::ordered_json& j, const ProviderConfig& p);

// The server's encryption key, read when a stored config is opened; "" when none is configured.
using EncryptionKeySource = std::function<std::string()>;

// A provider from an "llm_providers" record. A config stored sealed (see
// framework/security/sealed_json.h) is opened with `encryption_key`; one stored in clear is read
// as it is. A "config" field that cannot be opened or that is not a JSON object (or null) gives
// an empty config, with a warning.
ProviderConfig ProviderConfigFromRecord(const framework::store::Record& record,
                                        std::string_view encryption_key = {});

// The configuration file's provider for `account_id`, stamped with `now`.
ProviderConfig SystemDefaultProvider(const Config& config, std::string_view account_id,
                                     base::Time now);

// Lower-case hex SHA-256 over the settings a service is built from (type, config, default agent
// and embedding model): equal settings give equal texts, and the name does not count.
std::string ProviderConfigFingerprint(const ProviderConfig& provider);

// An integer from a config value: integers as they are, floating-point numbers truncated toward
// zero, text as an optionally signed decimal after leading blanks (trailing text ignored).
std::optional<int64_t> IntFromProviderConfigValue(const nlohmann::json& value);

class ProviderFetcher {
 public:
  virtual ~ProviderFetcher() = default;
  // The record's lookup error unchanged; AppError "provider_access_denied" when the record
  // belongs to another account.
  virtual base::Result<ProviderConfig> GetProvider(const base::Context& ctx,
                                                   std::string_view provider_id,
                                                   std::string_view account_id) = 0;
};

class ProviderResolver {
 public:
  virtual ~ProviderResolver() = default;
  virtual base::Result<ProviderConfig> GetProvider(const base::Context& ctx,
                                                   std::string_view provider_id,
                                                   std::string_view account_id) = 0;
  // The workspace's provider, else the account's default, else the configuration file's. Fails
  // only with AppError "provider_privacy_mismatch". An empty workspace id means none.
  virtual base::Result<ProviderConfig> ResolveProvider(const base::Context& ctx,
                                                       std::string_view workspace_id,
                                                       std::string_view account_id) = 0;
};

class LLMServiceFactory {
 public:
  virtual ~LLMServiceFactory() = default;
  // The cached service of the provider, built (and cached) when missing or when the provider's
  // settings changed.
  virtual base::Result<std::shared_ptr<LLMService>> GetService(const base::Context& ctx,
                                                               const ProviderConfig& provider) = 0;
  // Closes and drops the cached service of the provider; nothing for an empty or unknown id.
  virtual void InvalidateProvider(std::string_view provider_id) = 0;
};

class LLMServiceLocator {
 public:
  virtual ~LLMServiceLocator() = default;
  virtual base::Result<std::shared_ptr<LLMService>> GetLLMService(const base::Context& ctx,
                                                                  std::string_view workspace_id,
                                                                  std::string_view account_id) = 0;
  // Every embedding of the installation comes from the configuration-file service.
  virtual std::shared_ptr<LLMService> GetEmbeddingService(const base::Context& ctx,
                                                          std::string_view account_id) = 0;
};

class StoreProviderFetcher final : public ProviderFetcher {
 public:
  // Without a key source, sealed configs cannot be opened (clear ones read as they are).
  explicit StoreProviderFetcher(framework::store::StoreSource store,
                                EncryptionKeySource encryption_key = {});
  base::Result<ProviderConfig> GetProvider(const base::Context& ctx, std::string_view provider_id,
                                           std::string_view account_id) override;

 private:
  framework::store::StoreSource store_;
  EncryptionKeySource encryption_key_;
};

class StoreProviderResolver final : public ProviderResolver {
 public:
  StoreProviderResolver(framework::store::StoreSource store, Config config,
                        std::shared_ptr<ProviderFetcher> fetcher,
                        const base::Clock* clock = nullptr);
  base::Result<ProviderConfig> GetProvider(const base::Context& ctx, std::string_view provider_id,
                                           std::string_view account_id) override;
  base::Result<ProviderConfig> ResolveProvider(const base::Context& ctx,
                                               std::string_view workspace_id,
                                               std::string_view account_id) override;

 private:
  // The provider when `is_private` allows it, else "provider_privacy_mismatch".
  base::Result<ProviderConfig> Admit(ProviderConfig provider, bool is_private) const;

  framework::store::StoreSource store_;
  Config config_;
  std::shared_ptr<ProviderFetcher> fetcher_;
  const base::Clock* clock_;
};

class LLMServiceLocatorImpl final : public LLMServiceLocator {
 public:
  LLMServiceLocatorImpl(std::shared_ptr<ProviderResolver> resolver,
                        std::shared_ptr<LLMServiceFactory> factory,
                        std::shared_ptr<LLMService> default_service);
  base::Result<std::shared_ptr<LLMService>> GetLLMService(const base::Context& ctx,
                                                          std::string_view workspace_id,
                                                          std::string_view account_id) override;
  std::shared_ptr<LLMService> GetEmbeddingService(const base::Context& ctx,
                                                  std::string_view account_id) override;

 private:
  std::shared_ptr<ProviderResolver> resolver_;
  std::shared_ptr<LLMServiceFactory> factory_;
  std::shared_ptr<LLMService> default_service_;
};

}  // namespace tallowfen::llm
