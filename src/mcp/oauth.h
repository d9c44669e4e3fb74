// The OAuth 2 client of MCP servers: discovery of the authorization server, PKCE (S256), the
// authorization URL, the code exchange and the refresh of access tokens, and the token source
// of the transport.
//
// Discovery, from the MCP server's URL: its protected-resource metadata (RFC 9728, the
// path-inserted well-known URL, then the root one) names the authorization server (else the
// server's origin is taken); that server's metadata (RFC 8414), else its OpenID configuration,
// else the defaults "/authorize" and "/token" on its origin.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "framework/httpclient/httpclient.h"
#include "mcp/client.h"
#include "mcp/tokens.h"

namespace tallowfen::mcp {

// BASE64URL(SHA-256(verifier)) without padding (RFC 7636).
std::string PkceChallengeS256(std::string_view verifier);
// 64 characters of the unreserved alphabet from the secure random source.
base::Result<std::string> NewCodeVerifier();
// 32 random bytes (256 bits) as base64url.
base::Result<std::string> NewOAuthState();

struct AuthServerMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::vector<std::string> code_challenge_methods;
  std::vector<std::string> token_endpoint_auth_methods;
  // Where it came from: "oauth-authorization-server", "openid-configuration" or "defaults".
  std::string source;
  // The authorization server named by the protected-resource metadata, if any.
  std::string resource_metadata_url;
};

base::Result<AuthServerMetadata> DiscoverAuthorizationServer(
    const base::Context& ctx, const framework::httpclient::Client& http, std::string_view base_url);

// The token endpoint refused the request (HTTP 400 or 401: an invalid or revoked grant, an
// unknown client): asking again will not help.
const base::Error& ErrTokenRefused();  // "the authorization server refused the token request"
// The authorization server could not be asked (a transport failure, discovery failing, any other
// status such as 429 or 503): a later attempt may succeed, and nothing stored is given up.
const base::Error& ErrAuthServerUnavailable();  // "the oauth authorization server is unavailable"

// Where the OAuth client keeps the token of one server. Implementations are thread-safe.
class OAuthTokenStore {
 public:
  virtual ~OAuthTokenStore() = default;
  // ErrNoValidToken when none is stored.
  virtual base::Result<McpOAuthToken> GetToken(const base::Context& ctx) = 0;
  virtual base::Status SaveToken(const base::Context& ctx, const McpOAuthToken& token) = 0;
};

// The token store of one server over the token service.
std::shared_ptr<OAuthTokenStore> NewServiceTokenStore(std::shared_ptr<McpOAuthTokenService> tokens,
                                                      std::string server_id);

struct OAuthClientConfig {
  std::string client_id;
  std::string client_secret;
  std::vector<std::string> scopes;
  std::string redirect_uri;
  std::string base_url;  // the MCP server: where discovery starts, and the "resource"
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// One server's OAuth client. Discovery runs once per handler. Thread-safe.
class OAuthHandler {
 public:
  OAuthHandler(OAuthClientConfig config, std::shared_ptr<OAuthTokenStore> store,
               std::shared_ptr<const framework::httpclient::Client> http, const base::Clock* clock);

  base::Result<AuthServerMetadata> Metadata(const base::Context& ctx);
  // response_type, client_id, redirect_uri, state, code_challenge and code_challenge_method
  // "S256", scope (the scopes joined by spaces, when any) and resource.
  base::Result<std::string> AuthorizationURL(const base::Context& ctx, std::string_view state,
                                             std::string_view code_challenge);
  // Exchanges the code and stores the token.
  base::Status ExchangeCode(const base::Context& ctx, std::string_view code,
                            std::string_view code_verifier);
  // A new token for `refresh_token` (not stored). A failure wraps ErrTokenRefused or
  // ErrAuthServerUnavailable.
  base::Result<McpOAuthToken> Refresh(const base::Context& ctx, std::string_view refresh_token);

  const std::shared_ptr<OAuthTokenStore>& store() const { return store_; }

 private:
  base::Result<McpOAuthToken> TokenRequest(const base::Context& ctx,
                                           std::vector<std::pair<std::string, std::string>> form);

  OAuthClientConfig config_;
  std::shared_ptr<OAuthTokenStore> store_;
  std::shared_ptr<const framework::httpclient::Client> http_;
  const base::Clock& clock_;
  std::mutex mu_;
  std::optional<AuthServerMetadata> metadata_;
};

// The transport's token source: the stored token, refreshed when it has expired (or was
// refused) and a refresh token is there. Only a refusal of the refresh token by the token
// endpoint is an authentication failure (ErrAuthorizationRequired, after which the caller may
// drop the stored token); an authorization server that cannot be reached fails the call with
// ErrAuthServerUnavailable and the stored token stays as it is. Refreshes of one server are
// serialised by `refresh_lock`, and the token is read again once the lock is held, so concurrent
// callers refresh once. Thread-safe.
class OAuthTokenSource : public TokenSource {
 public:
  OAuthTokenSource(std::shared_ptr<OAuthHandler> handler, std::shared_ptr<std::mutex> refresh_lock,
                   const base::Clock* clock);
  base::Result<std::string> AccessToken(const base::Context& ctx) override;
  base::Result<std::string> Renew(const base::Context& ctx, std::string_view rejected) override;

 private:
  base::Result<std::string> RefreshLocked(const base::Context& ctx, const McpOAuthToken& token);

  std::shared_ptr<OAuthHandler> handler_;
  std::shared_ptr<std::mutex> lock_;
  const base::Clock& clock_;
};

}  // namespace tallowfen::mcp
