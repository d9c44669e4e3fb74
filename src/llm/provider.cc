/*
 * Works out which LLM provider a request should use and hands out the matching service.
 * GetLLMService asks the resolver, which tries the workspace's provider, then the account's
 * default, then one built from the given Config; the factory turns the result into a service. The
 * fetcher matches the owning account before it converts a store record, a step that also opens the
 * sealed config. The store and the key come from callbacks invoked per lookup, so neither is
 * cached here. The remaining helpers serialise a provider, fingerprint it and read integers from
 * loosely typed values.
 */
#include "llm/provider.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/json.h"
#include "errors/app_error.h"
#include "framework/security/crypto.h"
#include "framework/security/sealed_json.h"
#include "framework/store/store.h"
#include "log/log.h"

namespace tallowfen::llm {

using nlohmann::json;
using nlohmann::ordered_json;
namespace store = framework::store;

namespace {

constexpr std::string_view kProvidersCollection = "llm_providers";

base::Error PrivacyMismatch() {
  return errors::NewAppError(
      "provider_privacy_mismatch",
      "workspace contains private data but provider is not marked as safe for private data");
}

base::Error StoreNotOpen() { return base::Error("record store is not open"); }

// A default-constructed time counts as "not set" and becomes an empty string instead of a
// formatted date.
std::string TimeText(base::Time t) {
  return t == base::Time{} ? std::string() : base::FormatTimestamp(t);
}

bool IsAppErrorCode(const base::Error& err, std::string_view code) {
  const errors::AppError* app = base::As<errors::AppError>(err);
  return app && app->code == code;
}

}  // namespace

// ordered_json keeps insertion order, so the sequence of assignments is the key order of the
// output. Unset default models are left out, while created and updated are written even when
// empty.
void to_json(ordered_json& j, const ProviderConfig& p) {
  j = ordered_json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["account"] = p.account;
  j["provider_type"] = p.provider_type;
  j["supports_embeddings"] = p.supports_embeddings;
  j["safe_for_private_data"] = p.safe_for_private_data;
  j["config"] = ordered_json(p.config);
  if (!p.default_embedding_model.empty()) j["default_embedding_model"] = p.default_embedding_model;
  if (!p.default_chat_title_model.empty())
    j["default_chat_title_model"] = p.default_chat_title_model;
  if (!p.default_agent_model.empty()) j["default_agent_model"] = p.default_agent_model;
  j["created"] = TimeText(p.created);
  j["updated"] = TimeText(p.updated);
}

// There is no error return: trouble with the config is logged and p.config stays as initialised.
// The plain columns are read first, so a record whose config cannot be opened still yields its id,
// owner, type and model names.
ProviderConfig ProviderConfigFromRecord(const store::Record& record,
                                        std::string_view encryption_key) {
  ProviderConfig p;
  p.id = record.Id();
  p.name = record.GetString("name");
  p.account = record.GetString("account");
  p.provider_type = record.GetString("provider_type");
  p.supports_embeddings = record.GetBool("supports_embeddings");
  p.safe_for_private_data = record.GetBool("safe_for_private_data");
  p.default_embedding_model = record.GetString("default_embedding_model");
  p.default_chat_title_model = record.GetString("default_chat_title_model");
  p.default_agent_model = record.GetString("default_agent_model");
  // A date that cannot be read falls back to the zero time, which TimeText prints as an empty
  // string.
  p.created = record.GetDateTime("created").value_or(base::Time{});
  p.updated = record.GetDateTime("updated").value_or(base::Time{});
  auto opened = framework::security::Open(record.Get("config"), encryption_key);
  if (!opened) {
    // The cause names no secret: a missing key or a failed authentication.
    log::Warn()
        .Str("provider_id", p.id)
        .Err(opened.error())
        .Msg("Failed to open sealed provider config, using empty config");
    return p;
  }
  const json& config = *opened;
  // Entries are copied key by key from an object. A null config is accepted silently, while
  // another type, such as an array or a string, is logged and ignored.
  if (config.is_object()) {
    for (auto it = config.begin(); it != config.end(); ++it) p.config[it.key()] = it.value();
  } else if (!config.is_null()) {
    log::Warn()
        .Str("provider_id", p.id)
        .Msg("Failed to unmarshal provider config, using empty config");
  }
  return p;
}

// Builds a provider purely from settings, without touching the store. The config keys depend on
// the provider type, with the timeout, retry and health check values common to both branches.
ProviderConfig SystemDefaultProvider(const Config& config, std::string_view account_id,
                                     base::Time now) {
  ProviderConfig p;
  p.id = std::string(kSystemDefaultProviderId);
  // An empty setting means Ollama. The steps below test this resolved type, not config.provider,
  // so the default gets the same treatment as an explicit choice.
  p.provider_type = config.provider.empty() ? std::string(kProviderOllama) : config.provider;
  p.name = "System Default (" + p.provider_type + ")";
  p.account = std::string(account_id);
  p.supports_embeddings = true;
  // For the system default the flag follows from the type alone; stored providers carry their own
  // flag in the record.
  p.safe_for_private_data = p.provider_type == kProviderOllama;
  json c = json::object();
  if (p.provider_type == kProviderBedrock) {
    if (config.aws) {
      c["region"] = config.aws->region;
      c["aws_profile"] = config.aws->aws_profile;
      c["access_key_id"] = config.aws->access_key_id;
      c["secret_access_key"] = config.aws->secret_access_key;
      c["endpoint"] = config.aws->endpoint;
      c["role_arn"] = config.aws->role_arn;
      c["enable_debug_logging"] = config.aws->enable_debug_logging;
    }
  } else {
    c["url"] = config.url;
    // Optional keys are added only when set, so an unset value leaves no empty entry in the config
    // or in its fingerprint.
    if (!config.api_key.empty()) c["api_key"] = config.api_key;
    if (!config.fallback_urls.empty()) c["fallback_urls"] = config.fallback_urls;
  }
  c["timeout"] = config.timeout;
  c["max_retries"] = config.max_retries;
  c["health_check_interval"] = config.health_check_interval;
  if (!config.headers.empty()) c["headers"] = config.headers;
  p.config = std::move(c);
  p.default_embedding_model = config.embedding_model;
  p.default_agent_model = config.model;
  p.default_chat_title_model = config.chat_title_generator_model;
  // With no title model configured, Bedrock and OpenAI reuse the main model, and other types get
  // the fixed name below.
  if (p.default_chat_title_model.empty()) {
    p.default_chat_title_model =
        (p.provider_type == kProviderBedrock || p.provider_type == kProviderOpenAI)
            ? config.model
            : std::string("qwen3:0.6b");
  }
  // Each call stamps a new time, but the fingerprint leaves dates out, so unchanged settings still
  // give the same fingerprint.
  p.created = p.updated = now;
  return p;
}

// Hashes the type, the config and the agent and embedding models. Providers that differ only in
// id, name, account, flags, title model or dates share a fingerprint. Key order is part of the
// hashed text, so reordering these assignments changes the result.
std::string ProviderConfigFingerprint(const ProviderConfig& provider) {
  ordered_json input = ordered_json::object();
  input["provider_type"] = provider.provider_type;
  if (provider.config.is_object() && !provider.config.empty()) {
    // A plain json object iterates its keys in ascending byte order, nested objects included.
    ordered_json entries = ordered_json::array();
    // Each setting becomes a key/value pair in an array: {"url": "u"} turns into [{"key": "url",
    // "value": "u"}].
    for (auto it = provider.config.begin(); it != provider.config.end(); ++it)
      entries.push_back(ordered_json{{"key", it.key()}, {"value", ordered_json(it.value())}});
    input["config"] = std::move(entries);
  } else {
    // An empty object and a non-object both hash as null and so cannot be told apart.
    input["config"] = nullptr;
  }
  if (!provider.default_agent_model.empty())
    input["default_agent_model"] = provider.default_agent_model;
  if (!provider.default_embedding_model.empty())
    input["default_embedding_model"] = provider.default_embedding_model;
  return framework::security::Sha256Hex(base::DumpJson(input));
}

// Accepts numbers and numeric strings, and gives nullopt for other types and for values it cannot
// represent. Strings are read leniently: leading whitespace and one sign are allowed and reading
// stops at the first non-digit, so " 30s" gives 30, while "abc" and "-" give nullopt.
std::optional<int64_t> IntFromProviderConfigValue(const json& value) {
  // is_number_integer is also true for unsigned values, so this test has to come first; otherwise
  // a value above the int64 maximum would be converted instead of refused.
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    // The fraction is dropped toward zero, so 2.9 gives 2 and -2.9 gives -2. The bounds below sit
    // just inside the int64 range, because casting a double outside it is undefined behaviour.
    double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (!value.is_string()) return std::nullopt;
  const std::string& s = value.get_ref<const std::string&>();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                          s[i] == '\v' || s[i] == '\f'))
    ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t digits_start = i;
  uint64_t magnitude = 0;
  // A negative number may be one larger in magnitude, since int64 runs from -9223372036854775808
  // to 9223372036854775807.
  const uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                  : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    // Checked before multiplying, so magnitude never exceeds limit. For a positive number with
    // magnitude 922337203685477580, a next digit of 7 is accepted and 8 is refused.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (i == digits_start) return std::nullopt;
  // The minimum is returned directly because its magnitude does not fit in int64_t and could not
  // be negated after the cast.
  if (negative)
    return magnitude == limit ? std::numeric_limits<int64_t>::min()
                              : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// ---- Fetcher ---------------------------------------------------------------------------------

StoreProviderFetcher::StoreProviderFetcher(framework::store::StoreSource store,
                                           EncryptionKeySource encryption_key)
    : store_(std::move(store)), encryption_key_(std::move(encryption_key)) {}

base::Result<ProviderConfig> StoreProviderFetcher::GetProvider(const base::Context&,
                                                               std::string_view provider_id,
                                                               std::string_view account_id) {
  // An unset callback and a callback that returns null are treated alike, as a store that is not
  // open.
  store::Store* s = store_ ? store_() : nullptr;
  if (!s) return base::Fail(StoreNotOpen());
  auto record = s->FindRecordById(kProvidersCollection, provider_id);
  if (!record) return base::Fail(record.error());
  const std::string owner = record->GetString("account");
  // Ownership is settled before the key is requested, so a record of another account is turned
  // away with its config still sealed.
  if (owner != account_id) {
    log::Warn()
        .Str("provider_id", provider_id)
        .Str("caller_account_id", account_id)
        .Str("provider_account_id", owner)
        .Msg("Provider belongs to different account");
    return base::Fail(
        errors::NewAppError("provider_access_denied", "provider belongs to different account"));
  }
  return ProviderConfigFromRecord(*record, encryption_key_ ? encryption_key_() : std::string());
}

// ---- Resolver --------------------------------------------------------------------------------

StoreProviderResolver::StoreProviderResolver(framework::store::StoreSource store, Config config,
                                             std::shared_ptr<ProviderFetcher> fetcher,
                                             const base::Clock* clock)
    : store_(std::move(store)),
      config_(std::move(config)),
      fetcher_(std::move(fetcher)),
      clock_(clock ? clock : &base::Clock::Real()) {}

base::Result<ProviderConfig> StoreProviderResolver::GetProvider(const base::Context& ctx,
                                                                std::string_view provider_id,
                                                                std::string_view account_id) {
  return fetcher_->GetProvider(ctx, provider_id, account_id);
}

// Applies the privacy rule to a provider fetched by id: non-private work passes with any provider,
// private work needs safe_for_private_data.
base::Result<ProviderConfig> StoreProviderResolver::Admit(ProviderConfig provider,
                                                          bool is_private) const {
  if (!is_private || provider.safe_for_private_data) return provider;
  return base::Fail(PrivacyMismatch());
}

// Tries workspace, account and system default in that order. An empty id skips its step, and a
// failed lookup is logged and moves on, so the only error returned is the privacy mismatch from
// Admit.
base::Result<ProviderConfig> StoreProviderResolver::ResolveProvider(const base::Context& ctx,
                                                                    std::string_view workspace_id,
                                                                    std::string_view account_id) {
  // A null store does not end resolution: both lookups then yield StoreNotOpen, which is logged,
  // and the system default is used.
  store::Store* s = store_ ? store_() : nullptr;
  bool is_private = false;

  if (!workspace_id.empty()) {
    auto workspace = s ? s->FindRecordById("vq_workspaces", workspace_id)
                       : base::Result<store::Record>(base::Fail(StoreNotOpen()));
    if (!workspace) {
      log::Warn()
          .Err(workspace.error())
          .Str("workspace_id", workspace_id)
          .Msg("Failed to fetch workspace, falling back to system default");
    } else {
      // Declared outside this block because the account's default provider is later checked
      // against the same flag.
      is_private = workspace->GetBool("contains_private_data");
      const std::string provider_id = workspace->GetString("llm_provider");
      if (!provider_id.empty()) {
        auto provider = fetcher_->GetProvider(ctx, provider_id, account_id);
        // Once a provider is fetched, Admit's answer is final. A mismatch goes back to the caller
        // and does not lead on to the account default; only a failed fetch does.
        if (provider) return Admit(std::move(*provider), is_private);
        log::Warn()
            .Err(provider.error())
            .Str("provider_id", provider_id)
            .Msg("Failed to fetch provider from workspace, falling back to system default");
      }
    }
  }

  if (!account_id.empty()) {
    auto account = s ? s->FindRecordById("accounts", account_id)
                     : base::Result<store::Record>(base::Fail(StoreNotOpen()));
    if (!account) {
      log::Warn()
          .Err(account.error())
          .Str("account_id", account_id)
          .Msg("Failed to fetch account for default LLM provider, falling back to system default");
    } else {
      const std::string provider_id = account->GetString("default_llm_provider");
      if (!provider_id.empty()) {
        // The fetcher receives the same account id, so with StoreProviderFetcher a default that
        // points at another account's provider is refused and the system default is used.
        auto provider = fetcher_->GetProvider(ctx, provider_id, account_id);
        if (provider) return Admit(std::move(*provider), is_private);
        log::Warn()
            .Err(provider.error())
            .Str("provider_id", provider_id)
            .Msg("Failed to fetch account default LLM provider, falling back to system default");
      }
    }
  }

  // Built anew on each call. Admit is not applied to it: a privacy mismatch at this last step is
  // logged and the provider is still returned.
  ProviderConfig fallback = SystemDefaultProvider(config_, account_id, clock_->Now());
  if (is_private && !fallback.safe_for_private_data) {
    log::Warn().Msg(
        "Workspace contains private data but system default provider is not marked as safe, "
        "using anyway");
  }
  return fallback;
}

// ---- Locator ---------------------------------------------------------------------------------

LLMServiceLocatorImpl::LLMServiceLocatorImpl(std::shared_ptr<ProviderResolver> resolver,
                                             std::shared_ptr<LLMServiceFactory> factory,
                                             std::shared_ptr<LLMService> default_service)
    : resolver_(std::move(resolver)),
      factory_(std::move(factory)),
      default_service_(std::move(default_service)) {}

base::Result<std::shared_ptr<LLMService>> LLMServiceLocatorImpl::GetLLMService(
    const base::Context& ctx, std::string_view workspace_id, std::string_view account_id) {
  auto provider = resolver_->ResolveProvider(ctx, workspace_id, account_id);
  if (!provider) {
    // The mismatch is passed on unwrapped so the caller sees its own code; other failures are
    // wrapped as failed_to_resolve_provider with the cause attached.
    if (IsAppErrorCode(provider.error(), "provider_privacy_mismatch"))
      return base::Fail(provider.error());
    return base::Fail(errors::NewAppError("failed_to_resolve_provider",
                                          "failed to resolve provider", provider.error()));
  }
  auto service = factory_->GetService(ctx, *provider);
  if (!service) {
    return base::Fail(
        errors::NewAppError("failed_to_get_service", "failed to get service", service.error()));
  }
  log::Trace()
      .Str("workspace_id", workspace_id)
      .Str("account_id", account_id)
      .Str("provider_id", provider->id)
      .Msg("Resolved LLM service");
  return service;
}

// Consults neither resolver nor factory: the arguments are ignored and the service given at
// construction is returned, with ownership shared.
std::shared_ptr<LLMService> LLMServiceLocatorImpl::GetEmbeddingService(const base::Context&,
                                                                       std::string_view) {
  return default_service_;
}

}  // namespace tallowfen::llm
