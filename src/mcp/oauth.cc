/*
 * Runs the OAuth 2 authorization-code flow with PKCE for an MCP server and keeps its access token
 * usable. Discovery turns the server's URL into endpoints, which OAuthHandler caches and uses for
 * the authorization URL and for token requests. The caller makes a verifier and a state, sends the
 * user to the URL, then passes the returned code and the same verifier to ExchangeCode, which
 * stores the token. From then on OAuthTokenSource reads that store and refreshes through the
 * handler under a lock. Errors are sorted into refused and unavailable, because only a refusal
 * means that the user has to authorize again.
 */
#include "mcp/oauth.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "framework/http/url.h"
#include "framework/security/crypto.h"
#include "framework/security/random.h"
#include "log/log.h"
#include "mcp/url.h"

namespace tallowfen::mcp {

namespace httpclient = framework::httpclient;
namespace security = framework::security;
using nlohmann::json;

namespace {

// These 66 characters pass through URL and form encoding unchanged, so a verifier built from them
// reaches the server exactly as it was hashed.
constexpr std::string_view kUnreserved =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
// 1 MiB. It caps the token endpoint's replies as well as the metadata documents.
constexpr size_t kMetadataBytes = 1u << 20;
// A token is renewed this long before it expires.
constexpr auto kExpiryLeeway = std::chrono::seconds(30);

// Strips every trailing slash, so "/mcp/" becomes "/mcp" and "/" becomes empty. Discovery relies
// on the empty result to tell a root URL from one with a path.
std::string TrimSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// The JSON object at `url`, or nullopt when it is not there (any failure but cancellation).
base::Result<std::optional<json>> FetchJson(const base::Context& ctx,
                                            const httpclient::Client& http,
                                            const std::string& url) {
  httpclient::Request req;
  req.url = url;
  req.headers.Set("Accept", "application/json");
  req.headers.Set(std::string(kProtocolVersionHeader), std::string(kProtocolVersion));
  // The limit is per fetch, and one discovery can make up to five: two for the protected resource
  // and three for the authorization server.
  req.timeout = std::chrono::seconds(10);
  req.max_response_bytes = kMetadataBytes;
  auto reply = http.Do(ctx, req);
  if (!reply) {
    // Cancellation has to surface as an error. Taken as a missing document, it would let discovery
    // run on to the default endpoints.
    if (ctx.Done()) return base::Fail(reply.error());
    log::Debug()
        .Str("url", httpclient::RedactUrl(url))
        .Err(reply.error())
        .Msg("OAuth metadata not reachable");
    return std::optional<json>();
  }
  if (reply->status != 200) return std::optional<json>();
  auto parsed = base::ParseJson(reply->body);
  // A body that is not JSON, or is JSON but not an object, counts as missing, so the caller moves
  // on to its next candidate URL.
  if (!parsed || !parsed->is_object()) return std::optional<json>();
  return std::optional<json>(std::move(*parsed));
}

// Collects the non-empty strings of an array field and drops other entries. A missing field, a
// non-array and an empty array all give an empty list, so callers must read empty as "not stated".
std::vector<std::string> Strings(const json& object, std::string_view key) {
  std::vector<std::string> out;
  const json* list = base::FindField(object, key);
  if (!list || !list->is_array()) return out;
  for (const json& v : *list) {
    if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
  }
  return out;
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& form) {
  return framework::http::EncodeQuery(form);
}

}  // namespace

// The function-local static yields one shared object, built on first use. Errors are made with it
// as their cause, and callers recognise it through base::Is instead of comparing text.
const base::Error& ErrTokenRefused() {
  static const base::Error e("the authorization server refused the token request");
  return e;
}
const base::Error& ErrAuthServerUnavailable() {
  static const base::Error e("the oauth authorization server is unavailable");
  return e;
}

// The server recomputes this from the code_verifier sent with the code, so the string hashed here
// and the one given to ExchangeCode must be identical. The 32-byte digest encodes to 43
// characters.
std::string PkceChallengeS256(std::string_view verifier) {
  return security::Base64UrlEncode(security::Sha256(verifier));
}

// 64 characters lie within the 43 to 128 that PKCE allows for a verifier.
base::Result<std::string> NewCodeVerifier() { return security::RandomString(64, kUnreserved); }

base::Result<std::string> NewOAuthState() {
  auto bytes = security::RandomBytes(32);
  if (!bytes) return base::Fail(bytes.error());
  return security::Base64UrlEncode(*bytes);
}

// Fails only on an unusable URL, on cancellation, or when the server lists PKCE methods without
// S256. Missing or incomplete documents just move the search along, down to the defaults.
base::Result<AuthServerMetadata> DiscoverAuthorizationServer(const base::Context& ctx,
                                                             const httpclient::Client& http,
                                                             std::string_view base_url) {
  auto server = ParseUrl(base_url);
  if (!server) return base::Fail(base::Wrap("oauth discovery", server.error()));
  AuthServerMetadata out;

  // 1. The protected resource names its authorization server.
  std::string issuer = server->Origin();
  std::string path = TrimSlashes(server->path);
  std::vector<std::string> resource_urls;
  if (!path.empty())
    resource_urls.push_back(server->Origin() + "/.well-known/oauth-protected-resource" + path);
  resource_urls.push_back(server->Origin() + "/.well-known/oauth-protected-resource");
  for (const std::string& url : resource_urls) {
    auto doc = FetchJson(ctx, http, url);
    if (!doc) return base::Fail(base::Wrap("oauth discovery", doc.error()));
    if (!*doc) continue;
    std::vector<std::string> servers = Strings(**doc, "authorization_servers");
    // A document that names no server does not end the search, and the root URL still gets its
    // turn.
    if (servers.empty()) continue;
    // Only the first listed server is used. The others are not tried, even if this one publishes
    // no metadata.
    issuer = servers.front();
    out.resource_metadata_url = url;
    break;
  }

  // 2. The authorization server's metadata, else its OpenID configuration.
  auto as = ParseUrl(issuer);
  // The issuer may now be text from a fetched document, so it is parsed afresh and can fail
  // although base_url was valid.
  if (!as) return base::Fail(base::Wrap("oauth discovery: authorization server", as.error()));
  std::string ipath = TrimSlashes(as->path);
  std::vector<std::pair<std::string, std::string>> candidates;
  if (!ipath.empty()) {
    candidates.push_back({as->Origin() + "/.well-known/oauth-authorization-server" + ipath,
                          "oauth-authorization-server"});
    candidates.push_back(
        {as->Origin() + "/.well-known/openid-configuration" + ipath, "openid-configuration"});
    candidates.push_back(
        {as->Origin() + ipath + "/.well-known/openid-configuration", "openid-configuration"});
  } else {
    candidates.push_back(
        {as->Origin() + "/.well-known/oauth-authorization-server", "oauth-authorization-server"});
    candidates.push_back(
        {as->Origin() + "/.well-known/openid-configuration", "openid-configuration"});
  }
  for (const auto& [url, source] : candidates) {
    auto doc = FetchJson(ctx, http, url);
    if (!doc) return base::Fail(base::Wrap("oauth discovery", doc.error()));
    if (!*doc) continue;
    std::string authz = base::StringFieldOr(**doc, "authorization_endpoint", "");
    std::string token = base::StringFieldOr(**doc, "token_endpoint", "");
    // Both endpoints must come from the same document. One that lacks either is skipped whole, so
    // its values never mix with another candidate's or with the defaults.
    if (authz.empty() || token.empty()) continue;
    out.issuer = base::StringFieldOr(**doc, "issuer", issuer);
    out.authorization_endpoint = authz;
    out.token_endpoint = token;
    out.code_challenge_methods = Strings(**doc, "code_challenge_methods_supported");
    out.token_endpoint_auth_methods = Strings(**doc, "token_endpoint_auth_methods_supported");
    // Set only when a document is accepted. The step below takes an empty source to mean that no
    // candidate served.
    out.source = source;
    break;
  }

  // 3. The defaults on the authorization server's origin.
  if (out.source.empty()) {
    out.issuer = as->Origin();
    out.authorization_endpoint = as->Origin() + "/authorize";
    out.token_endpoint = as->Origin() + "/token";
    out.source = "defaults";
  }
  // An empty list means the server did not say, and that passes. A list of just "plain" fails
  // here, since AuthorizationURL sends S256 in every case.
  if (!out.code_challenge_methods.empty() && !Contains(out.code_challenge_methods, "S256"))
    return base::Fail("oauth discovery: the authorization server does not support PKCE S256");
  return out;
}

// ---- Token store over the token service

namespace {

// Binds the shared token service to one server id, so that the handler and the token source need
// not know which server they serve.
class ServiceTokenStore final : public OAuthTokenStore {
 public:
  ServiceTokenStore(std::shared_ptr<McpOAuthTokenService> tokens, std::string id)
      : tokens_(std::move(tokens)), id_(std::move(id)) {}
  base::Result<McpOAuthToken> GetToken(const base::Context& ctx) override {
    auto token = tokens_->GetToken(ctx, id_);
    // Only "not found" is translated, into the error the OAuthTokenStore interface promises. Other
    // service failures pass through unchanged, so a storage fault is not mistaken for a missing
    // authorization.
    if (!token && base::Is(token.error(), ErrTokenNotFound()))
      return base::Fail(base::Error("mcp oauth token not found", ErrNoValidToken()));
    return token;
  }
  base::Status SaveToken(const base::Context& ctx, const McpOAuthToken& token) override {
    if (token.access_token.empty()) return base::Fail("save mcp oauth token: empty access token");
    // The refresh token's absolute expiry is cleared on a copy, which leaves the caller's token as
    // it was. Its relative lifetime, refresh_token_expires_in, is still passed on.
    McpOAuthToken t = token;
    t.refresh_token_expires_at = {};
    return tokens_->SaveToken(ctx, id_, t);
  }

 private:
  std::shared_ptr<McpOAuthTokenService> tokens_;
  std::string id_;
};

}  // namespace

std::shared_ptr<OAuthTokenStore> NewServiceTokenStore(std::shared_ptr<McpOAuthTokenService> tokens,
                                                      std::string server_id) {
  return std::make_shared<ServiceTokenStore>(std::move(tokens), std::move(server_id));
}

// ---- Handler

OAuthHandler::OAuthHandler(OAuthClientConfig config, std::shared_ptr<OAuthTokenStore> store,
                           std::shared_ptr<const httpclient::Client> http, const base::Clock* clock)
    : config_(std::move(config)),
      store_(std::move(store)),
      http_(http ? std::move(http) : std::make_shared<const httpclient::Client>()),
      clock_(clock ? *clock : base::Clock::Real()) {}

// The mutex covers only the cached copy and is released during the network calls, so callers that
// overlap before the first result may each run discovery, and the last one to finish is kept.
// Failures are not cached, so the next call tries again. A result made of defaults is cached like
// any other.
base::Result<AuthServerMetadata> OAuthHandler::Metadata(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (metadata_) return *metadata_;
  }
  auto found = DiscoverAuthorizationServer(ctx, *http_, config_.base_url);
  if (!found) return found;
  std::lock_guard<std::mutex> g(mu_);
  metadata_ = *found;
  return *found;
}

base::Result<std::string> OAuthHandler::AuthorizationURL(const base::Context& ctx,
                                                         std::string_view state,
                                                         std::string_view code_challenge) {
  auto meta = Metadata(ctx);
  if (!meta) return base::Fail(meta.error());
  auto endpoint = ParseUrl(meta->authorization_endpoint);
  if (!endpoint) return base::Fail(base::Wrap("authorization endpoint", endpoint.error()));
  framework::http::QueryValues query;
  // Parameters already in the endpoint's URL are kept and come first: "/authorize?tenant=a" yields
  // "?tenant=a&response_type=code" and so on.
  if (!endpoint->query.empty()) {
    auto existing = framework::http::ParseQuery(endpoint->query);
    if (existing) query = std::move(*existing);
  }
  query.push_back({"response_type", "code"});
  query.push_back({"client_id", config_.client_id});
  query.push_back({"redirect_uri", config_.redirect_uri});
  query.push_back({"state", std::string(state)});
  query.push_back({"code_challenge", std::string(code_challenge)});
  query.push_back({"code_challenge_method", "S256"});
  if (!config_.scopes.empty()) query.push_back({"scope", base::Join(config_.scopes, " ")});
  if (!config_.base_url.empty()) query.push_back({"resource", config_.base_url});
  return endpoint->Origin() + endpoint->path + "?" + framework::http::EncodeQuery(query);
}

// Sends one grant to the token endpoint and turns the reply into a token, without storing it. The
// grant's own fields come in `form`; the resource and the client's credentials are added here.
// Failures carry ErrTokenRefused or ErrAuthServerUnavailable, which RefreshLocked depends on.
base::Result<McpOAuthToken> OAuthHandler::TokenRequest(
    const base::Context& ctx, std::vector<std::pair<std::string, std::string>> form) {
  auto meta = Metadata(ctx);
  if (!meta) return base::Fail(base::Error(meta.error().Text(), ErrAuthServerUnavailable()));
  const auto& methods = meta->token_endpoint_auth_methods;
  const bool has_secret = !config_.client_secret.empty();
  // The authentication method: what the server lists, else HTTP Basic with a fallback to the
  // form when the server refuses the client.
  enum class Auth { kBasic, kPost, kNone };
  std::vector<Auth> tries;
  // A client without a secret only identifies itself, with client_id in the form.
  if (!has_secret) {
    tries = {Auth::kNone};
  } else if (Contains(methods, "client_secret_basic")) {
    tries = {Auth::kBasic};
  } else if (Contains(methods, "client_secret_post")) {
    tries = {Auth::kPost};
  } else {
    // Reached when the server lists no methods, or none of the two supported here. Basic goes
    // first because RFC 6749 requires servers that issue client passwords to support it.
    tries = {Auth::kBasic, Auth::kPost};
  }
  if (!config_.base_url.empty()) form.push_back({"resource", config_.base_url});
  base::Error last("oauth token request failed");
  for (size_t i = 0; i < tries.size(); ++i) {
    // Each try starts from the bare grant, so the fields added for one authentication method do
    // not leak into the next.
    auto body = form;
    httpclient::Request req;
    req.method = "POST";
    req.url = meta->token_endpoint;
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    req.headers.Set("Accept", "application/json");
    req.timeout = config_.timeout;
    req.max_response_bytes = kMetadataBytes;
    if (tries[i] == Auth::kBasic) {
      // Both parts are encoded before joining, since the first colon separates them: the id "a:b"
      // becomes "a%3Ab" and cannot be split in the wrong place.
      std::string creds = framework::http::PercentEncode(config_.client_id) + ":" +
                          framework::http::PercentEncode(config_.client_secret);
      req.headers.Set("Authorization", "Basic " + security::Base64Encode(creds));
    } else {
      body.push_back({"client_id", config_.client_id});
      if (tries[i] == Auth::kPost) body.push_back({"client_secret", config_.client_secret});
    }
    req.body = FormEncode(body);
    auto reply = http_->Do(ctx, req);
    if (!reply) {
      return base::Fail(base::Error(fmt::format("oauth token request: {}", reply.error().Text()),
                                    ErrAuthServerUnavailable()));
    }
    auto parsed = base::ParseJson(reply->body);
    // An unreadable body becomes an empty object, which lets the status alone classify an HTML
    // error page from a proxy, for example.
    json doc = parsed && parsed->is_object() ? *parsed : json::object();
    if (reply->status < 200 || reply->status > 299) {
      std::string code = base::StringFieldOr(doc, "error", "");
      std::string description = base::StringFieldOr(doc, "error_description", "");
      std::string text = fmt::format("oauth token request failed: HTTP {}", reply->status);
      if (!code.empty()) text += ": " + code;
      if (!description.empty()) text += ": " + description;
      // 400 and 401 are the token endpoint's answers about the request itself (RFC 6749 5.2);
      // anything else says nothing about the grant.
      const bool refused = reply->status == 400 || reply->status == 401;
      last = base::Error(text, refused ? ErrTokenRefused() : ErrAuthServerUnavailable());
      // Only invalid_client concerns the authentication method, so only it moves on from Basic to
      // the form. An answer such as invalid_grant would be the same either way and returns at
      // once.
      if (code == "invalid_client" && i + 1 < tries.size()) continue;
      return base::Fail(last);
    }
    McpOAuthToken t;
    t.access_token = base::StringFieldOr(doc, "access_token", "");
    // A success status without a token says nothing against the grant, so it counts as unavailable
    // and the stored token is kept.
    if (t.access_token.empty()) {
      return base::Fail(base::Error("oauth token request: no access_token in the reply",
                                    ErrAuthServerUnavailable()));
    }
    t.token_type = base::StringFieldOr(doc, "token_type", "");
    t.refresh_token = base::StringFieldOr(doc, "refresh_token", "");
    t.scope = base::StringFieldOr(doc, "scope", "");
    t.expires_in = base::IntField(doc, "expires_in").value_or(0);
    // With expires_in 3600 at 12:00:00 the token expires at 13:00:00, and Fresh accepts it until
    // just before 12:59:30. Without a positive lifetime expires_at stays at its zero value, which
    // Fresh reads as no known expiry.
    if (t.expires_in > 0) t.expires_at = clock_.Now() + std::chrono::seconds(t.expires_in);
    t.refresh_token_expires_in = base::IntField(doc, "refresh_token_expires_in").value_or(0);
    return t;
  }
  return base::Fail(last);
}

// The redirect_uri must match the one in the authorization URL; both come from config_. When the
// exchange fails, the store is not touched.
base::Status OAuthHandler::ExchangeCode(const base::Context& ctx, std::string_view code,
                                        std::string_view code_verifier) {
  auto token = TokenRequest(ctx, {{"grant_type", "authorization_code"},
                                  {"code", std::string(code)},
                                  {"redirect_uri", config_.redirect_uri},
                                  {"code_verifier", std::string(code_verifier)}});
  if (!token) return base::Fail(token.error());
  return store_->SaveToken(ctx, *token);
}

base::Result<McpOAuthToken> OAuthHandler::Refresh(const base::Context& ctx,
                                                  std::string_view refresh_token) {
  std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)}};
  return TokenRequest(ctx, std::move(form));
}

// ---- Token source

OAuthTokenSource::OAuthTokenSource(std::shared_ptr<OAuthHandler> handler,
                                   std::shared_ptr<std::mutex> refresh_lock,
                                   const base::Clock* clock)
    : handler_(std::move(handler)),
      lock_(refresh_lock ? std::move(refresh_lock) : std::make_shared<std::mutex>()),
      clock_(clock ? *clock : base::Clock::Real()) {}

namespace {

// A token with exactly 30 seconds left is no longer fresh, because the comparison is strict.
bool Fresh(const McpOAuthToken& t, base::Time now) {
  return t.expires_at == base::Time{} || now + kExpiryLeeway < t.expires_at;
}

}  // namespace

// The caller must hold lock_ and pass a token with a refresh token. The mutex is not recursive, so
// it must not be locked again in here.
base::Result<std::string> OAuthTokenSource::RefreshLocked(const base::Context& ctx,
                                                          const McpOAuthToken& token) {
  auto fresh = handler_->Refresh(ctx, token.refresh_token);
  if (!fresh) {
    // Checked first, so that the caller's own cancellation is not reported as an unavailable
    // server.
    if (ctx.Done()) return base::Fail(fresh.error());
    if (base::Is(fresh.error(), ErrTokenRefused())) {
      return base::Fail(base::Error(fmt::format("refresh oauth token: {}", fresh.error().Text()),
                                    ErrAuthorizationRequired()));
    }
    // The stored token stays: the next call refreshes again.
    return base::Fail(base::Error(
        fmt::format("refresh oauth token: {}; the authorization is kept, try again later",
                    fresh.error().Text()),
        ErrAuthServerUnavailable()));
  }
  // Saved before the lock is released, so the next caller to read the store under the lock finds
  // the new token and does not refresh again.
  if (auto st = handler_->store()->SaveToken(ctx, *fresh); !st)
    return base::Fail(base::Wrap("save refreshed oauth token", st.error()));
  return fresh->access_token;
}

// A fresh token is returned without taking the lock, so ordinary calls do not wait behind a
// refresh in progress.
base::Result<std::string> OAuthTokenSource::AccessToken(const base::Context& ctx) {
  auto token = handler_->store()->GetToken(ctx);
  if (!token) return base::Fail(token.error());
  if (Fresh(*token, clock_.Now())) return token->access_token;
  // The leeway is for refreshing early; a token that cannot be refreshed serves until it has
  // expired, as its usability check counts it.
  if (token->refresh_token.empty()) {
    if (!token->IsExpired(clock_.Now())) return token->access_token;
    return base::Fail(base::Error("oauth token expired", ErrNoValidToken()));
  }
  std::lock_guard<std::mutex> g(*lock_);
  token = handler_->store()->GetToken(ctx);  // another caller may have refreshed it
  if (!token) return base::Fail(token.error());
  // If two callers find the same stale token, the first refreshes it while the second waits, and
  // the second then returns here with the new one.
  if (Fresh(*token, clock_.Now())) return token->access_token;
  return RefreshLocked(ctx, *token);
}

// Called with a token the server has rejected, so expiry plays no part: even one that looks fresh
// is refreshed.
base::Result<std::string> OAuthTokenSource::Renew(const base::Context& ctx,
                                                  std::string_view rejected) {
  std::lock_guard<std::mutex> g(*lock_);
  auto token = handler_->store()->GetToken(ctx);
  if (!token) return base::Fail(token.error());
  // A different stored token means that another caller has already renewed it. If two requests
  // fail with T1 and the first stores T2, the second gets T2 here without a refresh.
  if (token->access_token != rejected) return token->access_token;
  if (token->refresh_token.empty())
    return base::Fail(
        base::Error("the server refused the oauth token", ErrAuthorizationRequired()));
  return RefreshLocked(ctx, *token);
}

}  // namespace tallowfen::mcp
