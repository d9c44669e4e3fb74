// A fake OAuth 2 authorization server on 127.0.0.1: metadata (RFC 8414 or OpenID configuration,
// optionally under an issuer path, or none so that clients fall back to the defaults), an
// authorization endpoint that redirects at once with a code, and a token endpoint that checks
// the client, the redirect URI and the PKCE verifier (S256) and issues "access-N" tokens with
// refresh tokens. It records what it received.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallowfen::fakes {

enum class OAuthMetadataMode {
  kOAuth,   // /.well-known/oauth-authorization-server[issuer path]
  kOpenID,  // /.well-known/openid-configuration[issuer path]
  kNone,    // no metadata: /authorize and /token are the defaults
};

struct OAuthTokenRequest {
  std::string grant_type;
  std::string authorization;  // the Authorization header
  std::vector<std::pair<std::string, std::string>> form;
  int status = 0;  // what the fake answered
};

class OAuthFake {
 public:
  OAuthFake(std::string client_id, std::string client_secret);
  ~OAuthFake();
  OAuthFake(const OAuthFake&) = delete;
  OAuthFake& operator=(const OAuthFake&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  // url() + the issuer path.
  std::string issuer() const;

  void SetMetadataMode(OAuthMetadataMode mode);
  // "" (default) or a path such as "/tenant".
  void SetIssuerPath(std::string path);
  // Lifetime of issued access tokens (seconds; 0: no expires_in).
  void SetExpiresIn(int seconds);
  // Whether refresh grants also return a new refresh token (default false: the client keeps
  // its own).
  void SetRotateRefreshTokens(bool rotate);
  // Whether the code grant returns a refresh token (default true).
  void SetIssueRefreshTokens(bool issue);
  // The next `times` refresh grants are answered with `status` (and {"error": `error`} when
  // given) before anything is checked: an outage (503) or a refusal (400 "invalid_grant").
  void FailNextRefreshes(int status, int times, std::string error = "");

  // The paths of every GET, in order.
  std::vector<std::string> Gets() const;
  // The query of the last authorization request.
  std::vector<std::pair<std::string, std::string>> LastAuthorizeQuery() const;
  std::vector<OAuthTokenRequest> TokenRequests() const;
  // The access token issued last ("" before the first).
  std::string LastAccessToken() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace tallowfen::fakes
