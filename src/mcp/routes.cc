/*
 * Serves the HTTP endpoints that test an MCP server and that start, finish, end and report its
 * OAuth authorization. Handlers with a server id in their path first go through
 * LoadOwnedServerConfig, which ties the record to the caller's account. HandleOAuthStart leaves
 * the code verifier and addresses in the pending store under a random state and returns the
 * authorization URL; HandleOAuthCallback, which runs without a signed-in caller, takes that entry
 * out once and relies on it for account and server. The entries live in memory, so a callback
 * succeeds only on the MCPRoutes object that served the start.
 */
#include "mcp/routes.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "auth/auth.h"
#include "base/json.h"
#include "base/strings.h"
#include "errors/status_table.h"
#include "framework/auth/auth.h"
#include "framework/http/api_error.h"
#include "framework/http/event.h"
#include "framework/http/router.h"
#include "framework/http/url.h"
#include "framework/httpclient/describe.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "log/log.h"
#include "mcp/manager.h"
#include "mcp/oauth.h"
#include "mcp/records.h"
#include "mcp/url.h"

namespace tallowfen::mcp {

namespace http = framework::http;
namespace store = framework::store;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Counted from Put. The limit message in HandleOAuthStart names the same 15 minutes in words, so
// the two must change together.
constexpr auto kPendingLifetime = std::chrono::minutes(15);
// The query parameters the client sets itself, which the extra parameters may not replace.
const std::set<std::string, std::less<>> kReservedAuthParams = {
    "state",        "code_challenge", "code_challenge_method",
    "redirect_uri", "client_id",      "response_type"};

// Lets callers append a path that begins with "/" without doubling it; a text of slashes alone
// becomes empty.
std::string TrimTrailingSlashes(std::string_view text) {
  std::string out(text);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Calls the cancel function on every way out of a handler, so that early returns need not release
// the timeout themselves.
struct CancelOnExit {
  base::CancelFunc f;
  ~CancelOnExit() {
    if (f) f();
  }
};

// Why a test could not talk to the server, in one clause for the user who configured it.
std::string TestFailureReason(const ServerConfig& config, const base::Error& err) {
  // The checks run from the most specific cause to the most general, and the first match wins; the
  // last return takes whatever is left.
  if (!framework::httpclient::IsHttpUrl(config.base_url))
    return "its address is not an http or https URL; correct the url field";
  // An authorization failure that carries an HTTP status is left to the checks below, since there
  // the server itself answered.
  if (config.IsOAuth() && IsAuthFailure(err) &&
      !base::As<framework::httpclient::StatusFailure>(err))
    return "it has no usable OAuth authorization; connect it again in its settings";
  if (base::Is(err, ErrAuthServerUnavailable()))
    return "its OAuth authorization server did not answer; try again later";
  if (auto sentence = framework::httpclient::FailureSentence("the server", config.base_url, err)) {
    sentence->pop_back();  // the sentence goes on in the caller's
    return *sentence;
  }
  if (base::As<RpcError>(err))
    return "the server answered with an MCP error; check that the address is its MCP endpoint";
  return "the server did not complete the MCP handshake; check that the address is its MCP "
         "endpoint";
}

}  // namespace

// ---- Pending store

OAuthPendingStore::OAuthPendingStore(const base::Clock* clock, size_t per_user, size_t per_account,
                                     size_t total)
    : clock_(clock ? *clock : base::Clock::Real()),
      per_user_(per_user),
      per_account_(per_account),
      total_(total) {}

// The caller must hold mu_. The comparison is strict, so an entry is still good at the very
// instant of its expires_at.
void OAuthPendingStore::PurgeLocked(base::Time now) {
  std::erase_if(pending_, [now](const auto& entry) { return now > entry.second.expires_at; });
}

// Stores `p` under `state`, or refuses when the account or the whole store is full. Purging,
// counting and inserting happen under one lock, so that starts running at the same time cannot
// together pass a limit.
OAuthPendingStore::PutResult OAuthPendingStore::Put(const std::string& state, OAuthPendingState p) {
  const base::Time now = clock_.Now();
  std::lock_guard<std::mutex> g(mu_);
  PurgeLocked(now);
  // The user's oldest give way to the new one.
  std::vector<std::map<std::string, OAuthPendingState>::iterator> mine;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second.user_id == p.user_id && it->second.account_id == p.account_id)
      mine.push_back(it);
  }
  // Each entry gets the same lifetime, so the order of expiry is also the order in which they were
  // started.
  std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) {
    return a->second.expires_at < b->second.expires_at;
  });
  // Makes room for one more: with a limit of 3 and 3 entries held, 3 - 0 >= 3 erases the oldest
  // and 3 - 1 >= 3 ends the loop, leaving 2 plus the new one. The second condition ends the loop
  // under a limit of 0. Erasing from a std::map leaves the other iterators in `mine` valid.
  for (size_t i = 0; mine.size() - i >= per_user_ && i < mine.size(); ++i) pending_.erase(mine[i]);
  const size_t of_account =
      static_cast<size_t>(std::count_if(pending_.begin(), pending_.end(), [&](const auto& entry) {
        return entry.second.account_id == p.account_id;
      }));
  // Put is the only way in, so neither count passes its limit. If an entry of this user was erased
  // above, there is room under both limits; a refusal therefore never costs the user an entry.
  if (of_account >= per_account_) return PutResult::kAccountFull;
  if (pending_.size() >= total_) return PutResult::kFull;
  // Set here, whatever the caller put in the field, so that the lifetime starts when the entry is
  // stored.
  p.expires_at = now + kPendingLifetime;
  pending_[state] = std::move(p);
  return PutResult::kStored;
}

// Hands out an entry once: it is found and erased under the same lock, so of two callbacks with
// one state only the first gets it. Unknown and expired states look alike to the caller.
std::optional<OAuthPendingState> OAuthPendingStore::Take(const std::string& state) {
  const base::Time now = clock_.Now();
  std::lock_guard<std::mutex> g(mu_);
  PurgeLocked(now);
  auto it = pending_.find(state);
  if (it == pending_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element and ends the iterator.
  OAuthPendingState p = std::move(it->second);
  pending_.erase(it);
  if (now > p.expires_at) return std::nullopt;
  return p;
}

// Does not purge, so entries that have expired count until the next Put or Take.
size_t OAuthPendingStore::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return pending_.size();
}

// ---- Helpers

base::Result<std::string> CanonicalOrigin(std::string_view text) {
  // Brings an origin to one spelling so that two can be compared as strings: scheme `HTTPS` with
  // host `app`, port 443 and a final "/" gives scheme `https` and host `app` alone. Whatever is
  // more than an origin fails instead of being cut down to one.
  const std::string_view t = base::TrimSpace(text);
  const size_t sep = t.find("://");
  if (sep == std::string_view::npos) return base::Fail("invalid ui_origin");
  const std::string scheme = base::AsciiLower(t.substr(0, sep));
  if (scheme != "http" && scheme != "https") return base::Fail("invalid ui_origin scheme");
  const std::string_view rest = t.substr(sep + 3);
  const size_t slash = rest.find('/');
  // Without a slash `slash` is npos, and substr then takes all of the rest.
  const std::string_view authority = rest.substr(0, slash);
  // Nothing after the authority but one "/": no path, dot segment, query or fragment.
  if (slash != std::string_view::npos && rest.substr(slash) != "/")
    return base::Fail("ui_origin must not include a path");
  // Only a plain host and port: no user info, escapes, query or fragment in the authority.
  if (authority.empty() || authority.find_first_of("@%?#\\ \t\r\n") != std::string_view::npos)
    return base::Fail("invalid ui_origin");
  // Leaves only visible ASCII, so a host name in other scripts has to arrive in its ASCII form.
  for (unsigned char c : authority) {
    if (c < 0x21 || c > 0x7e) return base::Fail("invalid ui_origin");
  }
  // Parsed again from the checked pieces, to get host and port apart and to confirm that the
  // parser too sees neither path nor query.
  auto url = ParseUrl(std::string(scheme) + "://" + std::string(authority));
  if (!url || url->host.empty() || !url->path.empty() || !url->query.empty())
    return base::Fail("invalid ui_origin");
  std::string port = url->port;
  // A default port is the same origin as none. Port 443 under http, or 80 under https, is a
  // different one and stays.
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  return scheme + "://" + url->host + (port.empty() ? "" : ":" + port);
}

// Both sides pass through CanonicalOrigin, so case of the scheme or a written default port makes
// no difference. An allowed entry that does not parse is skipped, and with an empty list every
// origin is refused.
base::Result<std::string> ValidateUIOrigin(std::string_view origin,
                                           const std::vector<std::string>& allowed) {
  auto wanted = CanonicalOrigin(origin);
  if (!wanted) return base::Fail(wanted.error());
  for (const std::string& a : allowed) {
    // An allowed address may carry a path (app.url of a front end served below "/"): its origin
    // counts.
    auto parts = ParseUrl(a);
    if (!parts) continue;
    auto own = CanonicalOrigin(parts->Origin());
    // Returns the canonical text and not the caller's, so that later steps build on a known
    // spelling.
    if (own && *own == *wanted) return *wanted;
  }
  return base::Fail("ui_origin is not an allowed origin");
}

// Adds a server's extra parameters to an authorization URL: query `b=1&scope=x` with scope set to
// `y` and state set to `z` becomes `b=1&scope=y`, the state being reserved. With no extra
// parameters the URL comes back untouched, not even reordered.
base::Result<std::string> MergeOAuthAuthParams(std::string_view url,
                                               const std::map<std::string, std::string>& params) {
  if (params.empty()) return std::string(url);
  auto parts = ParseUrl(url);
  if (!parts) return base::Fail(base::Wrap("merge oauth auth params", parts.error()));
  http::QueryValues query;
  if (!parts->query.empty()) {
    auto parsed = http::ParseQuery(parts->query);
    if (!parsed) return base::Fail(base::Wrap("merge oauth auth params", parsed.error()));
    query = std::move(*parsed);
  }
  for (const auto& [raw_name, value] : params) {
    // Trimmed before the reserved names are checked, so that " state " is recognised as one of
    // them.
    std::string name(base::TrimSpace(raw_name));
    if (name.empty() || kReservedAuthParams.contains(name)) continue;
    // Removes every occurrence of the name, so the configured value replaces those in the URL and
    // does not stand beside them.
    std::erase_if(query, [&](const auto& kv) { return kv.first == name; });
    query.push_back({name, value});
  }
  // Gives the query a fixed order by name; the stable sort keeps repeated names in the order they
  // had.
  std::stable_sort(query.begin(), query.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return parts->Origin() + parts->path + "?" + http::EncodeQuery(query);
}

// ---- Routes

struct MCPRoutes::Owned {
  // By the time an Owned exists, this caller's account has been found equal to the record's.
  auth::CallerInfo caller;
  store::Record record;
  ServerConfig config;
};

// The pending store takes its clock from deps_, so deps_ has to be initialised first, which
// depends on the order the members are declared in. A null clock means the real one.
MCPRoutes::MCPRoutes(MCPRouteDeps deps) : deps_(std::move(deps)), pending_(deps_.clock) {
  if (!deps_.http) deps_.http = std::make_shared<const framework::httpclient::Client>();
}

// The one gate for handlers that name a server. It fails with 400 for a missing id, 401 or 403 for
// a caller who cannot be told, 404 when the record cannot be read and 403 when it belongs to
// another account. The caller is established before the store is asked, so a stranger does not
// learn which ids exist.
base::Result<MCPRoutes::Owned> MCPRoutes::LoadOwnedServerConfig(http::Event& e) const {
  const std::string id = e.request().PathValue("id");
  if (id.empty()) return base::Fail(http::NewBadRequestError("Server ID is required"));
  auto caller = deps_.auth->ExtractCallerInfo(e);
  if (!caller) {
    // A caller who cannot be told is refused with the refusal's own message.
    static const errors::StatusTable table(
        {{{auth::kCodeAuthenticationRequired}, 401, ""}}, "Access denied",
        {.unmapped_status = 403, .no_code_status = 403, .no_code_text = "Access denied"});
    return base::Fail(table.Reply(caller.error()));
  }
  // Asked for on each request, since the store may not be open yet; a null store becomes a failed
  // lookup and shares the reply below.
  store::Store* s = deps_.store ? deps_.store() : nullptr;
  auto record = s ? s->FindRecordById(kServersCollection, id)
                  : base::Result<store::Record>(base::Fail("record store is not open"));
  if (!record) {
    log::Error().Str("server_id", id).Err(record.error()).Msg("Failed to find MCP server");
    return base::Fail(http::NewNotFoundError("MCP server not found", nullptr, record.error()));
  }
  const std::string server_account = record->GetString("account");
  // The log gets both accounts, the reply only a general refusal.
  if (server_account != caller->account_id) {
    log::Warn()
        .Str("server_id", id)
        .Str("server_account_id", server_account)
        .Str("user_account_id", caller->account_id)
        .Msg("User attempted to access MCP server from different account");
    return base::Fail(http::NewForbiddenError("Access denied"));
  }
  // Built before the return statement moves the record away.
  ServerConfig config = deps_.builder->BuildConfigFromRecord(*record);
  return Owned{*caller, std::move(*record), std::move(config)};
}

base::Status MCPRoutes::HandleTestServer(http::Event& e) const {
  auto owned = LoadOwnedServerConfig(e);
  if (!owned) return base::Fail(owned.error());
  const ServerConfig& config = owned->config;
  // One deadline covers the whole test, from connecting to the credential check. It hangs on a
  // background context, so it does not end with the request's own context.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), deps_.test_timeout);
  CancelOnExit cancel_on_exit{cancel};

  // An address that is no URL is the record's fault, not the server's.
  if (!framework::httpclient::IsHttpUrl(config.base_url))
    return base::Fail(http::NewBadRequestError(
        "Failed to connect to MCP server: its address is not an http or https URL; correct the "
        "url field",
        nlohmann::json{
            {"url",
             {{"code", "validation_invalid_url"},
              {"message",
               "Must be an http or https URL, such as https://mcp.example.com/mcp."}}}}));
  // Every server is tried over streamable HTTP, enabled or not. A server that does not answer,
  // or answers amiss, is a failed gateway (502), not a failure of this server.
  Client client(BuildStreamableHTTPTransport(deps_.tokens, config, deps_.http));
  // The guard that closes the client is set up only after this step, so a failed start has to
  // close it here.
  if (auto st = client.Initialize(ctx); !st) {
    (void)client.Close(base::Context::Background());  // best effort: the connect error is logged
    log::Error().Str("server_id", config.id).Err(st.error()).Msg("Failed to connect to MCP server");
    return base::Fail(http::NewApiError(
        502, "Failed to connect to MCP server: " + TestFailureReason(config, st.error()), nullptr,
        st.error()));
  }
  // Declared after `client` and `cancel_on_exit`, so it runs before either is destroyed. It closes
  // on a background context because `ctx` may have run out by then.
  struct CloseOnExit {
    Client& c;
    std::string id;
    ~CloseOnExit() {
      if (auto st = c.Close(base::Context::Background()); !st)
        log::Warn().Str("server_id", id).Err(st.error()).Msg("Failed to close test client");
    }
  } close_on_exit{client, config.id};

  auto listed = client.ListTools(ctx, deps_.list_limits);
  if (!listed) {
    log::Error().Str("server_id", config.id).Err(listed.error()).Msg("Failed to list tools");
    return base::Fail(http::NewApiError(
        502, "Failed to list tools from MCP server: " + TestFailureReason(config, listed.error()),
        nullptr, listed.error()));
  }
  std::vector<RemoteToolInfo> described;
  for (const RemoteTool& t : *listed) described.push_back(DescribeTool(t));
  // Sorted by name so that the reply does not depend on the order in which the server lists its
  // tools.
  std::sort(described.begin(), described.end(),
            [](const RemoteToolInfo& a, const RemoteToolInfo& b) { return a.name < b.name; });

  // Keeps its fields in the order they are added here.
  ordered_json reply;
  reply["success"] = true;
  json tools = json::array();
  for (const RemoteToolInfo& t : described) tools.push_back(t);
  reply["tools"] = tools;
  std::string message = "MCP server connection successful";

  // The credentials: a server that initialised and listed its tools with them has accepted
  // them; a ping confirms it. No remote tool is called.
  auto header = config.headers.find("Authorization");
  // Without OAuth only a non-empty Authorization header is checked. For a server that
  // authenticates by another header the reply has no authVerified at all, which is different from
  // false.
  const bool check =
      config.IsOAuth() || (config.auth_type == kAuthHeaders && header != config.headers.end() &&
                           !header->second.empty());
  if (check) {
    bool verified = true;
    std::string reason;
    if (config.IsOAuth()) {
      Usability u = deps_.tokens->CheckUsable(ctx, config.id);
      verified = u.usable;
      reason = u.reason;
    } else if (base::TrimSpace(header->second).empty()) {
      // A header of nothing but blanks passes the test for empty above but holds no credential.
      // `header` is valid here, because without OAuth `check` is true only when the entry was
      // found.
      verified = false;
      reason = "Authorization header is required";
    }
    if (verified) {
      // Only an authorization failure counts against the credentials; a server that does not
      // support ping or answers too late stays verified.
      if (auto st = client.Ping(ctx); !st && IsAuthFailure(st.error())) {
        verified = false;
        reason = st.error().Text();
      }
    }
    reply["authVerified"] = verified;
    // The reply is still a 200 with success true, since the tools were listed; only authVerified
    // and the message tell of the refusal.
    if (!verified) {
      message = "Tools discovered but authentication failed";
      if (!reason.empty()) message += ": " + reason;
    }
  }
  reply["message"] = message;
  if (config.IsOAuth()) {
    auto token = deps_.tokens->GetToken(ctx, config.id);
    // A token that cannot be read gives no warning and does not fail the test.
    if (token && token->refresh_token.empty()) {
      reply["refreshWarning"] =
          "Connected with access token only \u2014 auto-refresh may not work. Add offline access "
          "authorization params if your provider supports them.";
    }
  }
  return e.JSON(200, reply);
}

base::Status MCPRoutes::HandleOAuthStart(http::Event& e) {
  auto owned = LoadOwnedServerConfig(e);
  if (!owned) return base::Fail(owned.error());
  const ServerConfig& config = owned->config;
  // The configuration is checked before anything is generated or stored, so a server that is not
  // ready takes up no pending entry.
  if (!config.IsOAuth())
    return base::Fail(
        http::NewBadRequestError("MCP server is not configured for OAuth authentication"));
  if (config.oauth_client_id.empty())
    return base::Fail(http::NewBadRequestError("OAuth client ID is required"));
  if (config.oauth_client_secret.empty())
    return base::Fail(http::NewBadRequestError(
        "OAuth client secret is required \u2014 save it on the MCP server before connecting"));
  auto data = e.JsonBody();
  if (!data || !(*data)->is_object())
    return base::Fail(http::NewBadRequestError("Invalid request body"));
  const nlohmann::json* body = *data;
  std::string origin(base::TrimSpace(base::StringFieldOr(*body, "ui_origin", "")));
  if (origin.empty()) return base::Fail(http::NewBadRequestError("ui_origin is required"));
  // The callback sends the browser back to this origin, so only our own front end is accepted:
  // the configured application URL. The Host header is the client's to choose; it counts only
  // where no application URL is configured.
  std::vector<std::string> allowed;
  if (!deps_.app_url.empty()) {
    allowed.push_back(deps_.app_url);
  } else if (std::string host = e.request().host(); !host.empty()) {
    // The host comes without a scheme, so both are allowed.
    allowed.push_back("http://" + host);
    allowed.push_back("https://" + host);
  }
  auto canonical = ValidateUIOrigin(origin, allowed);
  if (!canonical)
    return base::Fail(http::NewBadRequestError("Invalid ui_origin", nullptr, canonical.error()));
  // What is sent on and redirected to is the origin as we write it, never the client's text.
  origin = *canonical;

  // Must name the callback route that SetupMCPRoutes registers. It is kept in the pending entry
  // because the token exchange has to present the same address again.
  std::string redirect_uri =
      TrimTrailingSlashes(origin) + deps_.base_path + "/mcp-servers/oauth/callback";
  auto handler = NewOAuthHandlerForServer(deps_.tokens, &config, redirect_uri, deps_.http);
  if (!handler)
    return base::Fail(
        http::NewInternalServerError("Failed to configure MCP OAuth", nullptr, handler.error()));
  auto state = NewOAuthState();
  auto verifier = NewCodeVerifier();
  if (!state || !verifier)
    return base::Fail(http::NewInternalServerError("Failed to generate OAuth state"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  CancelOnExit cancel_on_exit{cancel};
  // Only the S256 challenge goes into the URL. The verifier stays in the pending entry until the
  // callback, where it proves that the exchange belongs to this start.
  auto url = (*handler)->AuthorizationURL(ctx, *state, PkceChallengeS256(*verifier));
  // Merged after the handler has built the URL, so that state, challenge and the other reserved
  // parameters are already in it and keep their values.
  if (url) url = MergeOAuthAuthParams(*url, config.oauth_auth_params);
  if (!url) {
    log::Error()
        .Str("server_id", config.id)
        .Err(url.error())
        .Msg("Failed to build MCP OAuth authorization URL");
    return base::Fail(
        http::NewInternalServerError("Failed to build authorization URL", nullptr, url.error()));
  }
  // Filled only once the URL exists, so a failure above uses up none of the limits. expires_at is
  // left to Put.
  OAuthPendingState p;
  p.server_id = config.id;
  p.account_id = owned->caller.account_id;
  p.user_id = owned->caller.user_id;
  p.code_verifier = *verifier;
  p.redirect_uri = redirect_uri;
  p.ui_origin = origin;
  // The URL is returned only if the entry was stored; without it the callback could not be matched
  // and the user would authorize in vain.
  switch (pending_.Put(*state, std::move(p))) {
    case OAuthPendingStore::PutResult::kStored:
      break;
    case OAuthPendingStore::PutResult::kAccountFull:
      return base::Fail(errors::LimitReply(errors::ErrLimitReached(
          std::string(kCodeOAuthLimitReached),
          "Your account has too many OAuth authorizations in progress; finish one, or wait the 15 "
          "minutes after which an unfinished one lapses, then try again.")));
    case OAuthPendingStore::PutResult::kFull:
      return base::Fail(errors::LimitReply(errors::ErrLimitReached(
          std::string(kCodeOAuthLimitReached), "Too many OAuth authorizations in progress")));
  }
  ordered_json reply;
  reply["auth_url"] = *url;
  reply["redirect_uri"] = redirect_uri;
  return e.JSON(200, reply);
}

base::Status MCPRoutes::HandleOAuthCallback(http::Event& e) {
  const std::string code(base::TrimSpace(e.request().Query("code")));
  const std::string state(base::TrimSpace(e.request().Query("state")));
  const std::string error(base::TrimSpace(e.request().Query("error")));
  // Takes the entry out at once, whatever follows: after a provider error or a failed exchange the
  // user has to start again. An empty state is not looked up.
  auto pending = state.empty() ? std::nullopt : pending_.Take(state);
  if (!pending) return base::Fail(http::NewBadRequestError("Invalid or expired OAuth state"));
  // Builds the address from the stored origin and server id, so nothing in the callback request
  // decides where the browser goes. It may be called only after the check that `pending` holds an
  // entry.
  auto target = [&](std::string_view outcome) {
    return fmt::format("{}/kw/settings/mcp/{}?oauth={}", TrimTrailingSlashes(pending->ui_origin),
                       pending->server_id, outcome);
  };
  // The provider's error is free text, so it is percent-encoded before it becomes part of a query.
  if (!error.empty())
    return e.Redirect(302, target("error") + "&error=" + http::PercentEncode(error));
  if (code.empty()) return e.Redirect(302, target("error"));

  // Read afresh, since the record may have been changed or deleted while the user was at the
  // provider.
  store::Store* s = deps_.store ? deps_.store() : nullptr;
  auto record = s ? s->FindRecordById(kServersCollection, pending->server_id)
                  : base::Result<store::Record>(base::Fail("record store is not open"));
  if (!record)
    return base::Fail(http::NewNotFoundError("MCP server not found", nullptr, record.error()));
  // There is no signed-in caller here, so the account that started the flow stands in for one; a
  // record that has since moved to another account is refused.
  if (record->GetString("account") != pending->account_id)
    return base::Fail(http::NewForbiddenError("Access denied"));
  ServerConfig config = deps_.builder->BuildConfigFromRecord(*record);
  // HandleOAuthStart required a secret, but it can have been removed since. The redirect names
  // this cause, so the settings page can tell it from a failed exchange.
  if (config.oauth_client_secret.empty()) {
    log::Error()
        .Str("server_id", config.id)
        .Msg("MCP OAuth token exchange failed: client secret not configured");
    return e.Redirect(302, target("error") + "&error=client_secret_missing");
  }
  // Uses the stored address and not a newly computed one, so that it equals the one in the
  // authorization request.
  auto handler = NewOAuthHandlerForServer(deps_.tokens, &config, pending->redirect_uri, deps_.http);
  if (!handler)
    return base::Fail(
        http::NewInternalServerError("Failed to configure MCP OAuth", nullptr, handler.error()));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  CancelOnExit cancel_on_exit{cancel};
  // The reason goes to the log only; the browser just learns that the exchange failed.
  if (auto st = (*handler)->ExchangeCode(ctx, code, pending->code_verifier); !st) {
    log::Error().Str("server_id", config.id).Err(st.error()).Msg("MCP OAuth token exchange failed");
    return e.Redirect(302, target("error"));
  }
  // A missing refresh token is only logged and does not change the outcome; HandleTestServer is
  // where the user is warned of it.
  if (auto token = deps_.tokens->GetToken(ctx, config.id); token && token->refresh_token.empty())
    log::Debug().Str("server_id", config.id).Msg("MCP OAuth connected without refresh token");
  return e.Redirect(302, target("success"));
}

base::Status MCPRoutes::HandleOAuthDisconnect(http::Event& e) const {
  auto owned = LoadOwnedServerConfig(e);
  if (!owned) return base::Fail(owned.error());
  if (auto st = deps_.tokens->Disconnect(e.context(), owned->config.id); !st)
    return base::Fail(
        http::NewInternalServerError("Failed to disconnect MCP OAuth", nullptr, st.error()));
  return e.NoContent(204);
}

base::Status MCPRoutes::HandleOAuthStatus(http::Event& e) const {
  auto owned = LoadOwnedServerConfig(e);
  if (!owned) return base::Fail(owned.error());
  auto status = deps_.tokens->ConnectionStatus(e.context(), owned->config.id);
  if (!status)
    return base::Fail(
        http::NewInternalServerError("Failed to read MCP OAuth status", nullptr, status.error()));
  ordered_json reply;
  reply["connected"] = status->connected;
  reply["expired"] = status->expired;
  // Left out when empty, so a client has to expect the field to be absent.
  if (!status->oauth_connected_at.empty()) reply["oauth_connected_at"] = status->oauth_connected_at;
  // Tells only whether a secret is there, never its text; one of nothing but blanks counts as
  // none.
  reply["client_secret_configured"] = !base::TrimSpace(owned->config.oauth_client_secret).empty();
  return e.JSON(200, reply);
}

// Each handler holds its own shared_ptr to `routes`, which keeps the object and its pending
// authorizations alive as long as the router keeps the handlers.
void SetupMCPRoutes(http::RouterGroup& router, std::string_view base_path,
                    std::shared_ptr<MCPRoutes> routes) {
  // `base_path` must equal the base_path in the dependencies of `routes`, from which
  // HandleOAuthStart builds the redirect address.
  const std::string base = std::string(base_path) + "/mcp-servers";
  router.POST(base + "/{id}/test", [routes](http::Event& e) { return routes->HandleTestServer(e); })
      .Use(framework::auth::RequireAuth());
  router
      .POST(base + "/{id}/oauth/start",
            [routes](http::Event& e) { return routes->HandleOAuthStart(e); })
      .Use(framework::auth::RequireAuth());
  // The one route without RequireAuth: the browser arrives by a redirect from the authorization
  // server, and the one-time state stands for the user who started.
  router.GET(base + "/oauth/callback",
             [routes](http::Event& e) { return routes->HandleOAuthCallback(e); });
  router
      .POST(base + "/{id}/oauth/disconnect",
            [routes](http::Event& e) { return routes->HandleOAuthDisconnect(e); })
      .Use(framework::auth::RequireAuth());
  router
      .GET(base + "/{id}/oauth/status",
           [routes](http::Event& e) { return routes->HandleOAuthStatus(e); })
      .Use(framework::auth::RequireAuth());
  log::Info().Msg("MCP API endpoints registered");
}

}  // namespace tallowfen::mcp
