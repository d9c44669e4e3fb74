/*
 * Runs an in-process HTTP server that plays the OAuth 2 authorization code flow with PKCE and the
 * refresh flow. The constructor registers a catch-all GET route for metadata and authorization and
 * a POST route for tokens, then starts the server. An authorization request stores a code with its
 * challenge and redirect URI, and the token route later looks up that code, spends it and issues
 * tokens. Handlers and the public setters and getters share one State under its mutex, so a
 * setting changed by a test applies to requests handled after it.
 */
#include "fakes/oauth_fake.h"

#include <map>
#include <mutex>

#include "framework/http/router.h"
#include "framework/http/url.h"
#include "framework/security/crypto.h"
#include "testing/test_server.h"

namespace tallowfen::fakes {

namespace http = framework::http;
namespace security = framework::security;
using nlohmann::json;

// Held by shared_ptr and captured by value in both handlers, so it lives as long as the last of
// them. The mutex covers the settings as well as the recorded traffic.
struct OAuthFake::State {
  std::string client_id, client_secret;
  std::string base_url;
  mutable std::mutex mu;
  OAuthMetadataMode mode = OAuthMetadataMode::kOAuth;
  std::string issuer_path;
  int expires_in = 3600;
  bool rotate_refresh = false;
  bool issue_refresh = true;
  int fail_refresh_status = 0;
  int fail_refresh_times = 0;
  std::string fail_refresh_error;
  // What the token request must match later: the S256 challenge and the exact redirect URI sent to
  // /authorize.
  struct Code {
    std::string challenge, redirect_uri;
  };
  std::map<std::string, Code> codes;
  // Used as a set: validity is decided by whether the key is present, and the bool is not read.
  std::map<std::string, bool> refresh_tokens;
  // One counter numbers codes, refresh tokens and access tokens alike. A first login with default
  // settings yields code-1, refresh-2 and access-3; a refresh without rotation then yields
  // access-4, so the numbers in a token do not count tokens of its kind.
  int next = 0;
  std::string last_access;
  std::vector<std::string> gets;
  std::vector<std::pair<std::string, std::string>> last_authorize;
  std::vector<OAuthTokenRequest> token_requests;
};

// Members are destroyed in reverse order, so the test server goes before the router it was built
// from.
struct OAuthFake::Server {
  http::Router router;
  std::unique_ptr<http::TestServer> server;
};

namespace {

// A missing field and an empty one both come back as "", so callers cannot tell them apart.
std::string Value(const http::QueryValues& form, std::string_view name) {
  return http::FindValue(form, name).value_or("");
}

// The issuer carries the issuer path but the endpoints do not: with "/tenant" the issuer ends in
// /tenant while tokens are still requested at /token. Reads shared fields, so the caller must hold
// the lock.
json Metadata(const OAuthFake::State& s) {
  return {{"issuer", s.base_url + s.issuer_path},
          {"authorization_endpoint", s.base_url + "/authorize"},
          {"token_endpoint", s.base_url + "/token"},
          {"response_types_supported", {"code"}},
          {"code_challenge_methods_supported", {"S256"}},
          {"token_endpoint_auth_methods_supported", {"client_secret_basic", "client_secret_post"}}};
}

}  // namespace

OAuthFake::OAuthFake(std::string client_id, std::string client_secret)
    : state_(std::make_shared<State>()), server_(std::make_unique<Server>()) {
  state_->client_id = std::move(client_id);
  state_->client_secret = std::move(client_secret);
  auto s = state_;

  // One route takes every GET path, which lets probes for unknown metadata locations be recorded
  // and answered with 404.
  server_->router.GET("/{path...}", [s](http::Event& e) -> base::Status {
    const std::string path = e.request().path();
    std::lock_guard<std::mutex> g(s->mu);
    s->gets.push_back(path);
    if (path == "/authorize") {
      const auto& q = e.request().query();
      // Saved before validation, so a test can also inspect a query that is refused with 400.
      s->last_authorize = q;
      if (Value(q, "client_id") != s->client_id || Value(q, "response_type") != "code" ||
          Value(q, "code_challenge_method") != "S256" || Value(q, "code_challenge").empty())
        return e.JSON(400, {{"error", "invalid_request"}});
      std::string code = "code-" + std::to_string(++s->next);
      s->codes[code] = {Value(q, "code_challenge"), Value(q, "redirect_uri")};
      std::string target = Value(q, "redirect_uri");
      // A redirect URI that already has a query is extended with "&", otherwise "?" starts one:
      // "/cb" becomes "/cb?code=..." and "/cb?a=1" becomes "/cb?a=1&code=...".
      target += (target.find('?') == std::string::npos ? "?" : "&");
      target += http::EncodeQuery({{"code", code}, {"state", Value(q, "state")}});
      return e.Redirect(302, target);
    }
    // Built on each request because the issuer path can change while the server runs. For
    // "/tenant", OpenID metadata is found both at /.well-known/openid-configuration/tenant and at
    // /tenant/.well-known/openid-configuration.
    const std::string oauth = "/.well-known/oauth-authorization-server" + s->issuer_path;
    const std::string openid_inserted = "/.well-known/openid-configuration" + s->issuer_path;
    const std::string openid_appended = s->issuer_path + "/.well-known/openid-configuration";
    if (s->mode == OAuthMetadataMode::kOAuth && path == oauth) return e.JSON(200, Metadata(*s));
    if (s->mode == OAuthMetadataMode::kOpenID &&
        (path == openid_inserted || path == openid_appended))
      return e.JSON(200, Metadata(*s));
    // Also the answer to metadata requests of the kind not selected, and to both kinds in mode
    // kNone.
    return e.JSON(404, {{"error", "not_found"}});
  });

  server_->router.POST("/token", [s](http::Event& e) -> base::Status {
    auto form_or = http::ParseQuery(e.request().body());
    // A body that does not parse counts as an empty form, so the request is still recorded and
    // refused by the checks below.
    http::QueryValues form = form_or ? *form_or : http::QueryValues();
    OAuthTokenRequest rec;
    rec.grant_type = Value(form, "grant_type");
    rec.authorization = e.request().Header("Authorization");
    rec.form = form;
    std::lock_guard<std::mutex> g(s->mu);
    // Every exit of this handler goes through here, so each token request is recorded with the
    // status it got. The caller must already hold the lock, because this appends to shared state.
    auto answer = [&](int status, const json& body) {
      rec.status = status;
      s->token_requests.push_back(rec);
      return e.JSON(status, body);
    };
    // Comes before the client check, so even wrong credentials get the injected answer. After
    // FailNextRefreshes(503, 2) two refresh grants get 503 and the third is handled normally; code
    // grants do not use up the count.
    if (rec.grant_type == "refresh_token" && s->fail_refresh_times > 0) {
      --s->fail_refresh_times;
      json body = s->fail_refresh_error.empty() ? json{{"message", "unavailable"}}
                                                : json{{"error", s->fail_refresh_error}};
      return answer(s->fail_refresh_status, body);
    }
    // The client: HTTP Basic or the form.
    std::string id = Value(form, "client_id"), secret = Value(form, "client_secret");
    // A Basic header replaces both form values, even when it cannot be decoded; the credentials
    // are then empty.
    if (rec.authorization.starts_with("Basic ")) {
      auto decoded = security::Base64Decode(rec.authorization.substr(6));
      std::string creds = decoded ? *decoded : "";
      size_t colon = creds.find(':');
      // Split at the first colon before percent-decoding, so an encoded colon (%3A) inside the id
      // stays part of it. Without a colon the whole text is the id and the secret is empty.
      id = http::PercentDecode(creds.substr(0, colon), true).value_or("");
      secret = colon == std::string::npos
                   ? ""
                   : http::PercentDecode(creds.substr(colon + 1), true).value_or("");
    }
    if (id != s->client_id || secret != s->client_secret)
      return answer(401, {{"error", "invalid_client"}});
    json reply = {{"token_type", "Bearer"}, {"scope", "tools"}};
    // Zero or a negative lifetime leaves the field out, so the client is told nothing about
    // expiry.
    if (s->expires_in > 0) reply["expires_in"] = s->expires_in;
    if (rec.grant_type == "authorization_code") {
      auto it = s->codes.find(Value(form, "code"));
      if (it == s->codes.end()) return answer(400, {{"error", "invalid_grant"}});
      // Copied because the erase below invalidates the iterator, while the checks after it still
      // need the stored values.
      State::Code code = it->second;
      s->codes.erase(it);  // a code is used once
      if (code.redirect_uri != Value(form, "redirect_uri"))
        return answer(400, {{"error", "invalid_grant"}, {"error_description", "redirect_uri"}});
      // S256 check: the challenge must equal the unpadded-alphabet form of SHA-256 over the
      // verifier that only the token request reveals.
      if (security::Base64UrlEncode(security::Sha256(Value(form, "code_verifier"))) !=
          code.challenge)
        return answer(
            400, {{"error", "invalid_grant"}, {"error_description", "PKCE verification failed"}});
      if (s->issue_refresh) {
        std::string refresh = "refresh-" + std::to_string(++s->next);
        s->refresh_tokens[refresh] = true;
        reply["refresh_token"] = refresh;
      }
    } else if (rec.grant_type == "refresh_token") {
      if (!s->refresh_tokens.contains(Value(form, "refresh_token")))
        return answer(400, {{"error", "invalid_grant"}});
      // The presented token stays in the map after rotation, so both the old and the new one are
      // accepted afterwards.
      if (s->rotate_refresh) {
        std::string refresh = "refresh-" + std::to_string(++s->next);
        s->refresh_tokens[refresh] = true;
        reply["refresh_token"] = refresh;
      }
    } else {
      return answer(400, {{"error", "unsupported_grant_type"}});
    }
    // Reached only by grants that passed their checks, so a refused request leaves
    // LastAccessToken() unchanged.
    s->last_access = "access-" + std::to_string(++s->next);
    reply["access_token"] = s->last_access;
    return answer(200, reply);
  });
  server_->server = std::make_unique<http::TestServer>(server_->router);
  // Known only once the server is listening, since its URL includes the port.
  state_->base_url = server_->server->url();
}

OAuthFake::~OAuthFake() {
  // Stops the server explicitly before the members are destroyed.
  if (server_ && server_->server) server_->server->Stop(std::chrono::seconds(1));
}

std::string OAuthFake::url() const { return server_->server->url(); }
// Takes the lock, unlike url(), because the issuer path can be changed while the server runs.
std::string OAuthFake::issuer() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->base_url + state_->issuer_path;
}
void OAuthFake::SetMetadataMode(OAuthMetadataMode mode) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->mode = mode;
}
void OAuthFake::SetIssuerPath(std::string path) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->issuer_path = std::move(path);
}
void OAuthFake::SetExpiresIn(int seconds) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->expires_in = seconds;
}
void OAuthFake::SetRotateRefreshTokens(bool rotate) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->rotate_refresh = rotate;
}
void OAuthFake::SetIssueRefreshTokens(bool issue) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->issue_refresh = issue;
}
// Replaces any failures still pending rather than adding to them; times = 0 cancels them.
void OAuthFake::FailNextRefreshes(int status, int times, std::string error) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->fail_refresh_status = status;
  state_->fail_refresh_times = times;
  state_->fail_refresh_error = std::move(error);
}
// Includes /authorize and paths answered with 404, each without its query string.
std::vector<std::string> OAuthFake::Gets() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->gets;
}
std::vector<std::pair<std::string, std::string>> OAuthFake::LastAuthorizeQuery() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->last_authorize;
}
std::vector<OAuthTokenRequest> OAuthFake::TokenRequests() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->token_requests;
}
std::string OAuthFake::LastAccessToken() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->last_access;
}

}  // namespace tallowfen::fakes
