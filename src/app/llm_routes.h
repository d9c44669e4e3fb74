// The provider test route: POST <api prefix>/llm-providers/{id}/test builds (and caches) the
// service of one of the caller's provider records and lists its models.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "auth/caller.h"
#include "base/clock.h"
#include "base/error.h"
#include "framework/store/source.h"
#include "llm/provider.h"

namespace tallowfen::framework::http {
class Event;
class RouterGroup;
}  // namespace tallowfen::framework::http

namespace tallowfen::app {

struct LLMRouteDeps {
  framework::store::StoreSource store;  // the users collection
  std::shared_ptr<llm::LLMServiceFactory> factory;
  std::shared_ptr<llm::ProviderFetcher> fetcher;
  std::shared_ptr<llm::ProviderResolver> resolver;
  std::shared_ptr<const auth::ResourceAuthorizer> authorizer;
  // Limit of the whole test (record lookups, building the service, listing the models).
  base::Duration test_timeout = std::chrono::seconds(30);
};

class LLMRoutes {
 public:
  explicit LLMRoutes(LLMRouteDeps deps);

  // 200 {"success", "models" (by id), "message"}; 400 without an id, 401 without a caller, 403
  // for a provider of another account, 404 for an unknown one, 500 when the service cannot be
  // built or asked for its models.
  base::Status HandleTestProvider(framework::http::Event& e) const;

  // 200 {"url", "has_api_key", "region"}: what the provider's form may show of its stored
  // connection settings (the address without user information, whether a key is stored, the
  // AWS region), never a credential. The same caller checks and failures as the test.
  base::Status HandleProviderSettings(framework::http::Event& e) const;

 private:
  base::Result<llm::ProviderConfig> FetchProvider(const base::Context& ctx, std::string_view id,
                                                  std::string_view account) const;
  // The caller's account and the provider, checked as both routes check them.
  base::Result<llm::ProviderConfig> CallersProvider(framework::http::Event& e,
                                                    const base::Context& ctx) const;

  LLMRouteDeps deps_;
};

// Registers the routes at `api_prefix` + "/llm-providers/{id}/test" (POST) and
// "/llm-providers/{id}/settings" (GET) on `router`, behind the framework's require-auth guard
// (any signed-in record).
void SetupLLMRoutes(framework::http::RouterGroup& router, std::string_view api_prefix,
                    LLMRouteDeps deps);

}  // namespace tallowfen::app
