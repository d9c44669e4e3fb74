// A migrated, served framework app with the MCP services, the record hooks of "mcp_servers" and
// the MCP routes, one account with a signed-in user, and a small HTTP helper.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/hooks_mcp_servers.h"
#include "app/migrated_app.h"
#include "app/registry.h"
#include "auth/auth.h"
#include "framework/httpclient/httpclient.h"
#include "mcp/bridge.h"
#include "mcp/config.h"
#include "mcp/manager.h"
#include "mcp/reconciler.h"
#include "mcp/routes.h"
#include "mcp/tokens.h"
#include "tools/registry.h"

namespace tallowfen::mcp::testing {

// The name of the environment variable, which is what SetEncryptionEnv takes; the key itself is
// kKey.
inline constexpr const char* kKeyEnv = "TF_MCP_TEST_ENCRYPTION_KEY";
inline constexpr const char* kKey = "mcp-test-server-key";

struct Reply {
  // Stays 0 when no reply arrived, so a check for an HTTP status fails.
  int status = 0;
  nlohmann::json body;
  std::string location;
};

// Builds the services inside the app's setup callback, then serves the app, creates the account
// and user and signs in over HTTP, so a finished World is ready for requests. The accessors hand
// out the same objects that were wired into the hooks and routes, so a test can act over HTTP and
// look at the result in memory.
class World {
 public:
  // `app_url`: the application URL the routes are given ("" for none).
  explicit World(const base::Clock* clock = nullptr, std::string app_url = "")
      : clock_(clock), app_url_(std::move(app_url)), app_([this](framework::App& a) {
          ::setenv(kKeyEnv, kKey, 1);
          a.SetEncryptionEnv(kKeyEnv);
          // Has to come before the hooks: it fills registry_, which the next line dereferences.
          Build(a);
          auto st = app::SetupMCPServerHooks(a, *registry_);
          EXPECT_TRUE(st) << st.error().Text();
          // The routes are mounted when the app starts serving, and by then routes_ is set; next()
          // passes the event on to the remaining handlers.
          a.OnServe().Bind([this](framework::ServeEvent& e, const framework::store::Next& next) {
            SetupMCPRoutes(*e.router, "/api/tallowfen/v1", routes_);
            return next();
          });
        }) {
    // Serving comes first because SignIn below goes through HTTP and needs the port.
    port_ = app_.Serve();
    EXPECT_NE(port_, 0);
    auto account = app_.Account("acme", "owner-placeholder");
    account_ = account.Id();
    user_ = app_.User("ann@example.com", account_).Id();
    token_ = SignIn("ann@example.com");
  }

  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::string SignIn(const std::string& email) {
    // The empty token sends the request without an Authorization header, as token_ is not set yet
    // during construction.
    Reply r = Call("POST", "/api/collections/users/auth-with-password",
                   {{"identity", email}, {"password", "password123"}}, "");
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body.value("token", "");
  }

  // Without `token` the signed-in user's is sent; "" sends none, and another value acts as another
  // caller. A null body sends neither content nor a content type.
  Reply Call(std::string_view method, std::string_view path, const nlohmann::json& body = nullptr,
             std::optional<std::string> token = std::nullopt) {
    framework::httpclient::Request req;
    req.method = std::string(method);
    req.url = Url(path);
    std::string t = token ? *token : token_;
    if (!t.empty()) req.headers.Set("Authorization", t);
    if (!body.is_null()) {
      req.headers.Set("Content-Type", "application/json");
      req.body = body.dump();
    }
    auto reply = http_.Do(base::Context::Background(), req);
    Reply out;
    if (!reply) return out;
    out.status = reply->status;
    out.location = reply->headers.Get("Location").value_or("");
    // With exceptions turned off, a body that is not JSON parses to a discarded value, and
    // out.body stays null.
    auto parsed = nlohmann::json::parse(reply->body, nullptr, false);
    if (!parsed.is_discarded()) out.body = parsed;
    return out;
  }

  // A server record through the record API (201/200 expected).
  nlohmann::json CreateServer(nlohmann::json fields) {
    // Replaces any account the caller gave, so a server made here belongs to the signed-in user's
    // account.
    fields["account"] = account_;
    Reply r = Call("POST", "/api/collections/mcp_servers/records", fields);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body;
  }

  tallowfen::testing::MigratedApp& app() { return app_; }
  framework::store::Store& store() { return app_.store(); }
  const std::string& account() const { return account_; }
  const std::string& user() const { return user_; }
  std::shared_ptr<tools::ToolRegistry> tools() { return tools_; }
  std::shared_ptr<MCPClientManager> manager() { return manager_; }
  std::shared_ptr<McpOAuthTokenService> tokens() { return tokens_; }
  std::shared_ptr<ProviderImpl> provider() { return provider_; }
  std::shared_ptr<MCPRoutes> routes() { return routes_; }
  auth::CallerInfo Caller() const { return {account_, user_, false}; }

  // The MCP tool ids the caller sees, sorted.
  std::vector<std::string> ToolIds() {
    auth::CallerInfo caller = Caller();
    std::vector<std::string> ids;
    for (const auto& t : tools_->ListTools(base::Context::Background(), &caller)) {
      if (t->Namespace() == "mcp") ids.push_back(t->ID());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

 private:
  void Build(framework::App& a) {
    framework::App* ap = &a;
    // The store and key are passed as functions on the app pointer rather than as values, so Build
    // itself reads neither; the app must be alive whenever a service calls them.
    framework::store::StoreSource store = [ap] { return ap->StorePtr(); };
    KeySource key = [ap] { return ap->EncryptionKey(); };
    provider_ = std::make_shared<ProviderImpl>(store, key, clock_);
    auto repo = NewMcpOAuthTokenRepository(store, key, clock_);
    tokens_ = NewMcpOAuthTokenService(*repo, clock_);
    auto authorizer = std::make_shared<auth::ResourceAuthorizerImpl>(a);
    tools_ = tools::NewToolRegistry(authorizer);
    auto adapter = std::make_shared<const ToolAdapterImpl>();
    SessionOptions options;
    options.start_timeout = std::chrono::seconds(3);
    manager_ = std::make_shared<MCPClientManager>(provider_, adapter, tools_, authorizer, tokens_,
                                                  options);
    auto reconciler =
        std::make_shared<ToolsReconcilerImpl>(adapter, tools_, provider_, manager_, tokens_);
    // SetupMCPServerHooks is given only the app and this registry, so the hooks reach the
    // reconciler and provider through the names registered here.
    registry_ = std::make_shared<app::ServiceRegistryImpl>();
    (void)registry_->RegisterService(
        "mcp_reconciler", app::ServiceRef::WithInterfaces<MCPToolsReconciler>(reconciler));
    (void)registry_->RegisterService(
        "mcp_registry", app::ServiceRef::WithInterfaces<MCPServerConfigBuilder>(provider_));
    MCPRouteDeps deps;
    deps.store = store;
    deps.key = key;
    deps.builder = provider_;
    deps.auth = std::make_shared<auth::AuthorizationService>(a);
    deps.tokens = tokens_;
    deps.clock = clock_;
    deps.app_url = app_url_;
    routes_ = std::make_shared<MCPRoutes>(std::move(deps));
  }

  // Not owned: a clock given by a test must outlive the World.
  const base::Clock* clock_;
  std::string app_url_;
  std::shared_ptr<ProviderImpl> provider_;
  std::shared_ptr<McpOAuthTokenService> tokens_;
  std::shared_ptr<tools::ToolRegistry> tools_;
  std::shared_ptr<MCPClientManager> manager_;
  std::shared_ptr<app::ServiceRegistryImpl> registry_;
  std::shared_ptr<MCPRoutes> routes_;
  // Stands after the services because its setup callback assigns them: members are constructed in
  // declaration order, and a callback run by this constructor would otherwise write to members
  // that do not exist yet. On destruction the app goes first, while the World still holds the
  // services.
  tallowfen::testing::MigratedApp app_;
  uint16_t port_ = 0;
  std::string account_, user_, token_;
  framework::httpclient::Client http_;
};

}  // namespace tallowfen::mcp::testing
