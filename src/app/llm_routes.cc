#include "app/llm_routes.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "app/llm_factory.h"
#include "base/json.h"
#include "base/strings.h"
#include "errors/app_error.h"
#include "errors/status_table.h"
#include "errors/user_facing.h"
#include "framework/auth/auth.h"
#include "framework/http/api_error.h"
#include "framework/http/event.h"
#include "framework/http/router.h"
#include "framework/httpclient/describe.h"
#include "framework/httpclient/httpclient.h"
#include "framework/store/store.h"
#include "log/log.h"

namespace tallowfen::app {

namespace http = framework::http;
using nlohmann::ordered_json;

namespace {

// Why the provider's service could not be built, for the user who configured it.
std::string BuildFailureReason(const base::Error& err) {
  const errors::AppError* app = base::As<errors::AppError>(err);
  if (!app || app->code != "invalid_config")
    return "the provider's service could not be built; see the server's log";
  const std::string& key = app->details;  // the settings key at fault (errors::ErrInvalidConfig)
  if (key == "api_key")
    return "the provider has no API key; enter it in its settings (a stored key is not kept when "
           "the provider's address or type changes; only a server on this machine may go "
           "without one)";
  if (key == "url")
    return "the provider has no valid URL; add the server's http or https address in its settings";
  if (key == "region") return "the provider has no AWS region; add one in its settings";
  return "the provider's settings are incomplete (" + app->message + ")";
}

// The answer to a service that could not be built: settings the user must mend are refused on
// the config field they name (400); anything else is this server's failure (500).
base::Error BuildFailure(const base::Error& err) {
  const std::string message = "Failed to create LLM service: " + BuildFailureReason(err);
  const errors::AppError* app = base::As<errors::AppError>(err);
  if (!app || app->code != "invalid_config")
    return http::NewInternalServerError(message, nullptr, err);
  const std::string field = app->details.empty() ? "config" : "config." + app->details;
  return http::NewBadRequestError(
      message,
      nlohmann::json{{field, {{"code", "validation_invalid_config"}, {"message", app->message}}}},
      err);
}

// Why listing the models failed, naming the server where it is known.
std::string ListFailureReason(const llm::ProviderConfig& provider, const base::Error& err) {
  std::string url;
  if (auto built = BuildConfigFromProvider(provider, 0)) url = built->url;
  if (!url.empty()) {
    if (auto sentence = framework::httpclient::FailureSentence("the provider", url, err))
      return *sentence;
  } else if (auto clause = framework::httpclient::FailureClause(err)) {
    return "the provider " + *clause + ".";
  }
  errors::AppError classified = errors::ClassifyUpstreamError(
      provider.provider_type, "list_models_failed", "failed to list models", err);
  std::string type = errors::SemanticErrorType(classified.ToError());
  return type == "STREAM_FAILED" || type == "UNKNOWN"
             ? "The provider could not be reached or did not answer."
             : std::string(errors::UserFacingMessage(type));
}

// Cancels a route's own context when the handler returns.
struct CancelOnExit {
  base::CancelFunc f;
  ~CancelOnExit() { f(); }
};

base::Error ProviderNotFound() {
  return errors::NewAppError("provider_not_found", "provider not found");
}

// The answers to a refused access check and to a failed read of the provider. A read that
// fails without an application error found no provider.
const errors::StatusTable& AccessAnswers() {
  static const errors::StatusTable table(
      {
          {{"resource_access_denied"}, 403, "Access denied"},
          {{"resource_not_found"}, 404, "Provider not found"},
          {{"invalid_caller"}, 400, "Provider ID is required"},
      },
      "Failed to fetch provider");
  return table;
}

const errors::StatusTable& FetchAnswers() {
  static const errors::StatusTable table(
      {{{"provider_access_denied"}, 403, "Access denied"}}, "Failed to fetch provider",
      {.no_code_status = 404, .no_code_text = "Provider not found"});
  return table;
}

// The answer to a provider that cannot be had; a missing one and a failure are logged.
base::Error ProviderFailure(const errors::StatusTable& table, const base::Error& err,
                            std::string_view id) {
  const errors::StatusAnswer answer = table.Answer(err);
  if (answer.status == 404)
    log::Error().Err(err).Str("provider_id", id).Msg("Failed to find provider");
  else if (answer.status >= 500)
    log::Error().Err(err).Str("provider_id", id).Msg("Failed to fetch provider");
  return answer.ToApiError(err);
}

// The reply; an empty message is left out.
base::Status Reply(http::Event& e, bool success, const std::vector<llm::ModelInfo>& models,
                   std::string_view message) {
  ordered_json body = ordered_json::object();
  body["success"] = success;
  body["models"] = ordered_json::array();
  for (const llm::ModelInfo& m : models) body["models"].push_back(m);
  if (!message.empty()) body["message"] = message;
  return e.JSON(200, body);
}

}  // namespace

LLMRoutes::LLMRoutes(LLMRouteDeps deps) : deps_(std::move(deps)) {}

base::Result<llm::ProviderConfig> LLMRoutes::FetchProvider(const base::Context& ctx,
                                                           std::string_view id,
                                                           std::string_view account) const {
  if (!deps_.fetcher && !deps_.resolver) return base::Fail(ProviderNotFound());
  if (deps_.fetcher) {
    auto provider = deps_.fetcher->GetProvider(ctx, id, account);
    if (provider || !deps_.resolver || errors::CodeOf(provider.error()) == "provider_access_denied")
      return provider;
  }
  return deps_.resolver->GetProvider(ctx, id, account);
}

base::Result<llm::ProviderConfig> LLMRoutes::CallersProvider(http::Event& e,
                                                             const base::Context& ctx) const {
  const std::string id = e.request().PathValue("id");
  if (id.empty()) return base::Fail(http::NewBadRequestError("Provider ID is required"));
  const framework::store::Record* auth = framework::auth::AuthRecord(e);
  if (!auth) return base::Fail(http::NewUnauthorizedError("Authentication required"));
  const std::string user_id = auth->Id();
  // Providers belong to accounts, and only users have one: an administrator's token has none.
  if (auth->CollectionName() != "users")
    return base::Fail(http::NewForbiddenError(
        "Only a user of the provider's account can test it; sign in as that user."));

  framework::store::Store* s = deps_.store ? deps_.store() : nullptr;
  auto user = s ? s->FindRecordById("users", user_id)
                : base::Result<framework::store::Record>(base::Fail("record store is not open"));
  if (!user) {
    log::Error().Err(user.error()).Str("user_id", user_id).Msg("Failed to find user");
    return base::Fail(
        http::NewInternalServerError("Failed to get user account", nullptr, user.error()));
  }
  const std::string account = user->GetString("account");
  if (account.empty()) {
    log::Error().Str("user_id", user_id).Msg("User has no associated account");
    return base::Fail(http::NewInternalServerError("User has no associated account"));
  }

  if (deps_.authorizer) {
    auth::CallerInfo caller{account, user_id, false};
    if (auto st = deps_.authorizer->AssertLLMProviderAccessible(ctx, &caller, id); !st)
      return base::Fail(ProviderFailure(AccessAnswers(), st.error(), id));
  }

  auto provider = FetchProvider(ctx, id, account);
  if (!provider) return base::Fail(ProviderFailure(FetchAnswers(), provider.error(), id));
  return provider;
}

base::Status LLMRoutes::HandleProviderSettings(http::Event& e) const {
  auto [timed, cancel] = base::WithTimeout(base::Context::Background(), deps_.test_timeout);
  const CancelOnExit cancel_on_exit{cancel};
  auto provider = CallersProvider(e, timed);
  if (!provider) return base::Fail(provider.error());
  auto text = [&](std::string_view key) {
    const nlohmann::json* v = base::FindField(provider->config, key);
    return v && v->is_string() ? std::string(base::TrimSpace(v->get<std::string>()))
                               : std::string();
  };
  ordered_json body = ordered_json::object();
  body["url"] = framework::httpclient::RedactUrl(text("url"));
  body["has_api_key"] = !text("api_key").empty();
  body["region"] = text("region");
  return e.JSON(200, body);
}

base::Status LLMRoutes::HandleTestProvider(http::Event& e) const {
  // The test runs on a context of its own (a client that leaves does not cut a build short),
  // bounded so that no lookup or outgoing call waits without limit.
  auto [timed, cancel] = base::WithTimeout(base::Context::Background(), deps_.test_timeout);
  // The provider's own list: a fallback to the configured model would hide a server that does
  // not answer.
  const base::Context ctx = timed.WithValue(llm::ListModelsWithoutFallback(), true);
  const CancelOnExit cancel_on_exit{cancel};

  auto provider = CallersProvider(e, ctx);
  if (!provider) return base::Fail(provider.error());
  const std::string id = provider->id;

  auto service = deps_.factory ? deps_.factory->GetService(ctx, *provider)
                               : base::Result<std::shared_ptr<llm::LLMService>>(
                                     base::Fail("LLM service factory not available"));
  if (!service) {
    log::Error().Err(service.error()).Str("provider_id", id).Msg("Failed to create LLM service");
    return base::Fail(BuildFailure(service.error()));
  }

  auto models = (*service)->ListModels(ctx);
  // A provider that reports "no models" as an error has answered: it is the empty list.
  if (!models && errors::CodeOf(models.error()) == "no_models")
    models = std::vector<llm::ModelInfo>{};
  if (!models) {
    // The provider did not answer (or refused): a failed test with the reason a user can act
    // on, never a success (nor the fallback list some providers give other callers). The
    // failure is the provider's, so the answer is a failed gateway.
    log::Error().Err(models.error()).Str("provider_id", id).Msg("Failed to list models");
    return base::Fail(http::NewApiError(
        502, "Failed to test provider connection: " + ListFailureReason(*provider, models.error()),
        nullptr, models.error()));
  }
  if (models->empty()) {
    log::Error().Str("provider_id", id).Msg("No models available from provider");
    return Reply(e, false, {}, "No models available from provider");
  }
  std::sort(models->begin(), models->end(),
            [](const llm::ModelInfo& a, const llm::ModelInfo& b) { return a.id < b.id; });
  return Reply(e, true, *models, "Provider connection successful");
}

void SetupLLMRoutes(http::RouterGroup& router, std::string_view api_prefix, LLMRouteDeps deps) {
  auto routes = std::make_shared<const LLMRoutes>(std::move(deps));
  router
      .POST(std::string(api_prefix) + "/llm-providers/{id}/test",
            [routes](http::Event& e) { return routes->HandleTestProvider(e); })
      .Use(framework::auth::RequireAuth());
  router
      .GET(std::string(api_prefix) + "/llm-providers/{id}/settings",
           [routes](http::Event& e) { return routes->HandleProviderSettings(e); })
      .Use(framework::auth::RequireAuth());
  log::Info().Msg("LLM API endpoints registered");
}

}  // namespace tallowfen::app
