// The MCP server routes: a connection test, and the OAuth connection flow (start, callback,
// disconnect, status).
//
//   POST <base>/mcp-servers/{id}/test              an authenticated record
//   POST <base>/mcp-servers/{id}/oauth/start       an authenticated record
//   GET  <base>/mcp-servers/oauth/callback         none (the browser comes back from the
//                                                  authorization server)
//   POST <base>/mcp-servers/{id}/oauth/disconnect  an authenticated record
//   GET  <base>/mcp-servers/{id}/oauth/status      an authenticated record
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "framework/httpclient/httpclient.h"
#include "mcp/bridge.h"
#include "mcp/client.h"
#include "mcp/config.h"
#include "mcp/tokens.h"

namespace tallowfen::auth {
class AuthorizationService;
}
namespace tallowfen::framework::http {
class Event;
class RouterGroup;
}  // namespace tallowfen::framework::http

namespace tallowfen::mcp {

struct OAuthPendingState {
  std::string server_id;
  std::string account_id;
  std::string user_id;
  std::string code_verifier;
  std::string redirect_uri;
  std::string ui_origin;
  base::Time expires_at{};
};

// The refusal of an authorization beyond OAuthPendingStore's bounds (errors::ErrLimitReached, 429).
inline constexpr std::string_view kCodeOAuthLimitReached = "oauth_limit_reached";

// Authorisations in progress, by state, for 15 minutes each and used once; at most
// `per_user` per user (a new one drops that user's oldest), `per_account` per account, so that
// one account's users cannot take every place, and `total` in all. Thread-safe.
class OAuthPendingStore {
 public:
  enum class PutResult { kStored, kAccountFull, kFull };
  explicit OAuthPendingStore(const base::Clock* clock = nullptr, size_t per_user = 10,
                             size_t per_account = 250, size_t total = 1000);
  PutResult Put(const std::string& state, OAuthPendingState pending);
  std::optional<OAuthPendingState> Take(const std::string& state);
  size_t Size() const;

 private:
  void PurgeLocked(base::Time now);

  const base::Clock& clock_;
  size_t per_user_, per_account_, total_;
  mutable std::mutex mu_;
  std::map<std::string, OAuthPendingState> pending_;
};

struct MCPRouteDeps {
  framework::store::StoreSource store;
  KeySource key;
  std::shared_ptr<const MCPServerConfigBuilder> builder;
  std::shared_ptr<const auth::AuthorizationService> auth;
  std::shared_ptr<McpOAuthTokenService> tokens;
  // The origin the front end is served from (app.url): the only origin the OAuth start accepts.
  // "" when none is configured; the origin the request was sent to is accepted then.
  std::string app_url;
  std::string base_path = "/api/tallowfen/v1";
  std::shared_ptr<const framework::httpclient::Client> http;
  const base::Clock* clock = nullptr;
  // Limit of one whole test.
  std::chrono::milliseconds test_timeout{std::chrono::seconds(90)};
  ListToolsLimits list_limits;
};

// Thread-safe.
class MCPRoutes {
 public:
  explicit MCPRoutes(MCPRouteDeps deps);

  base::Status HandleTestServer(framework::http::Event& e) const;
  base::Status HandleOAuthStart(framework::http::Event& e);
  base::Status HandleOAuthCallback(framework::http::Event& e);
  base::Status HandleOAuthDisconnect(framework::http::Event& e) const;
  base::Status HandleOAuthStatus(framework::http::Event& e) const;

  OAuthPendingStore& pending() { return pending_; }

 private:
  struct Owned;
  base::Result<Owned> LoadOwnedServerConfig(framework::http::Event& e) const;

  MCPRouteDeps deps_;
  OAuthPendingStore pending_;
};

// The origin "scheme://host[:port]" of `text`, which must be an http(s) origin and nothing
// more (at most a final "/"; no user info, path, dot segment, query, fragment or escape):
// scheme and host in lower case, the scheme's default port left out. Failures: "invalid
// ui_origin", "invalid ui_origin scheme", "ui_origin must not include a path".
base::Result<std::string> CanonicalOrigin(std::string_view text);

// The ui_origin check of the OAuth start: CanonicalOrigin of `origin`, which must equal the
// origin of one of `allowed` compared the same way ("ui_origin is not an allowed origin").
// Gives the canonical origin.
base::Result<std::string> ValidateUIOrigin(std::string_view origin,
                                           const std::vector<std::string>& allowed);

// The authorization URL with the extra parameters set (one value each, the query sorted by
// name); the parameters the client sets itself are kept.
base::Result<std::string> MergeOAuthAuthParams(std::string_view url,
                                               const std::map<std::string, std::string>& params);

void SetupMCPRoutes(framework::http::RouterGroup& router, std::string_view base_path,
                    std::shared_ptr<MCPRoutes> routes);

}  // namespace tallowfen::mcp
