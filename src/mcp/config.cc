/*
 * Turns stored server records into ServerConfig values and answers questions about them. The
 * lookups by name, by id and for the whole list get the store from Open and pass what they find to
 * BuildConfigFromRecord, which opens the sealed fields with the current key and has the two
 * Extract functions decode the loosely typed OAuth fields. Headers, a secret or a token that
 * cannot be opened leave their field at its default and do not fail the lookup. The free functions
 * compare two configs, render one for the log and tell whether an OAuth session has to wait for a
 * token.
 */
#include "mcp/config.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "log/log.h"
#include "mcp/records.h"

namespace tallowfen::mcp {

namespace store = framework::store;
using nlohmann::json;

json ServerConfig::ToLogJson() const {
  // Starts as an object so that a server without parameters logs {} and not null.
  json params = json::object();
  for (const auto& [k, v] : oauth_auth_params) params[k] = v;
  // Each inner pair begins with a string, so the JSON library builds an object from the list and
  // not an array. The timeout is a plain count of milliseconds.
  return {{"id", id},
          {"name", name},
          {"baseURL", base_url},
          {"authType", auth_type},
          {"oauthClientId", oauth_client_id},
          {"oauthScopes", oauth_scopes},
          {"oauthAuthParams", params},
          {"oauthConnected", oauth_connected},
          {"timeout", timeout.count()},
          {"continuousListening", continuous_listening},
          {"scopes", scopes},
          {"enabled", enabled},
          {"transport", transport}};
}

// Leaves out id, account and enabled, so switching a server on or off is no material change.
// Credentials are compared in clear, and the has_ flags tell a missing value from an empty one.
// Lists compare in order: scopes {"a", "b"} against {"b", "a"} count as a change.
bool HasMaterialConfigChange(const ServerConfig& a, const ServerConfig& b) {
  return a.name != b.name || a.transport != b.transport || a.base_url != b.base_url ||
         a.timeout != b.timeout || a.continuous_listening != b.continuous_listening ||
         a.has_headers != b.has_headers || a.headers != b.headers || a.scopes != b.scopes ||
         a.auth_type != b.auth_type || a.oauth_client_id != b.oauth_client_id ||
         a.oauth_client_secret != b.oauth_client_secret ||
         a.has_oauth_scopes != b.has_oauth_scopes || a.oauth_scopes != b.oauth_scopes ||
         a.oauth_connected != b.oauth_connected ||
         a.has_oauth_auth_params != b.has_oauth_auth_params ||
         a.oauth_auth_params != b.oauth_auth_params;
}

std::vector<std::string> ExtractOAuthScopes(const json& value) {
  std::vector<std::string> out;
  json list = value;
  if (value.is_string()) {
    // The field may also hold its list as JSON text. Text that does not parse becomes null, which
    // the array check below turns into an empty result.
    auto parsed = base::ParseJson(value.get<std::string>());
    list = parsed ? *parsed : json();
  }
  if (!list.is_array()) return out;
  for (const json& v : list) {
    // Entries of other types are skipped, not converted: ["read", "", 5] gives {"read"}.
    if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> ExtractOAuthAuthParams(const json& value) {
  std::map<std::string, std::string> out;
  json object = value;
  if (value.is_string()) {
    // As with the scopes, unparsable text becomes null and ends as an empty map.
    auto parsed = base::ParseJson(value.get<std::string>());
    object = parsed ? *parsed : json();
  }
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::string key(base::TrimSpace(it.key()));
    if (key.empty()) continue;
    // Every value ends up as text: {" prompt ": "login", "max_age": 60} gives prompt "login" and
    // max_age "60". When two keys are equal after trimming, the one visited last wins.
    out[key] = it.value().is_string() ? it.value().get<std::string>() : base::DumpJson(it.value());
  }
  return out;
}

// clock_ is a reference, so a clock passed in must outlive the provider; null selects the real
// clock.
ProviderImpl::ProviderImpl(framework::store::StoreSource store, KeySource key,
                           const base::Clock* clock)
    : store_(std::move(store)),
      key_(std::move(key)),
      clock_(clock ? *clock : base::Clock::Real()) {}

base::Result<store::Store*> ProviderImpl::Open() const {
  // The source is asked on every call, so the provider can be built before the store is open. The
  // pointer is borrowed, and callers must not delete it.
  store::Store* s = store_ ? store_() : nullptr;
  if (!s) return base::Fail("record store is not open");
  return s;
}

ServerConfig ProviderImpl::BuildConfigFromRecord(const store::Record& record) const {
  // Fetched anew for each record and not kept in the provider. Without a key source the key is
  // empty.
  const std::string key = key_ ? key_() : std::string();
  ServerConfig c;
  c.id = record.Id();
  c.name = record.GetString("name");
  c.account = record.GetString("account");
  c.base_url = record.GetString("url");
  c.enabled = record.GetBool("enabled");
  c.transport = record.GetString("transport");
  if (c.transport.empty()) c.transport = std::string(kTransportStreamableHTTP);
  const json& headers = record.Get("headers");
  // An empty object sets the flag too, so a record with {} differs from one without headers.
  c.has_headers = headers.is_object() || headers.is_string();
  // On failure the headers stay empty while has_headers keeps what the record said. Only the
  // server id and the error are logged, and the build goes on, so one bad record does not spoil
  // List.
  if (auto opened = OpenServerHeaders(record, key)) {
    c.headers = std::move(*opened);
  } else {
    log::Warn().Str("server_id", c.id).Err(opened.error()).Msg("Failed to open MCP server headers");
  }
  c.auth_type = record.GetString("auth_type");
  if (c.auth_type.empty()) c.auth_type = std::string(kAuthNone);
  c.oauth_client_id = record.GetString("oauth_client_id");
  // Handled like the headers: a secret that cannot be opened stays empty and the rest of the
  // record is still read.
  if (auto secret = OpenSecret(record.GetString("oauth_client_secret"), key)) {
    c.oauth_client_secret = std::move(*secret);
  } else {
    log::Warn()
        .Str("server_id", c.id)
        .Err(secret.error())
        .Msg("Failed to open MCP server client secret");
  }
  const json& scopes = record.Get("oauth_scopes");
  // Set for any value but null, even one from which no scope can be extracted.
  c.has_oauth_scopes = !scopes.is_null();
  c.oauth_scopes = ExtractOAuthScopes(scopes);
  const json& params = record.Get("oauth_auth_params");
  c.oauth_auth_params = ExtractOAuthAuthParams(params);
  c.has_oauth_auth_params = !params.is_null();
  auto token_value = OpenTokenField(record, key);
  // oauth_connected is still false here, so a token field that cannot be opened reads as not
  // connected.
  if (!token_value) return c;
  auto token = TokenFromStored(*token_value, clock_.Now());
  // Three things must hold: the stored value decoded, it contained a token, and that token has an
  // access token.
  c.oauth_connected = token && token->has_value() && !(*token)->access_token.empty();
  return c;
}

base::Result<ServerConfig> ProviderImpl::GetServer(const base::Context&,
                                                   std::string_view name) const {
  if (name.empty()) return base::Fail("get mcp server: empty name");
  auto s = Open();
  if (!s) return base::Fail(base::Wrap(fmt::format("get mcp server '{}'", name), s.error()));
  // The name is bound as a parameter, not pasted into the filter, so quotes in it cannot change
  // the query. Sorting by "-updated" with a limit of 1 picks the newest of several servers with
  // the same name.
  auto records = (*s)->FindRecordsByFilter(kServersCollection, "name = {:name}", "-updated", 1, 0,
                                           {{"name", std::string(name)}});
  if (!records)
    return base::Fail(base::Wrap(fmt::format("get mcp server '{}'", name), records.error()));
  if (records->empty()) return base::Fail(fmt::format("mcp server not found: {}", name));
  return BuildConfigFromRecord(records->front());
}

base::Result<ServerConfig> ProviderImpl::GetServerByID(const base::Context&,
                                                       std::string_view id) const {
  if (id.empty()) return base::Fail("get mcp server: empty server id");
  auto s = Open();
  if (!s)
    return base::Fail(
        base::Wrap(fmt::format("get mcp server by id {}", base::Quote(id)), s.error()));
  auto record = (*s)->FindRecordById(kServersCollection, id);
  if (!record) {
    // A missing record gets the same "not found" text as GetServer; other store errors are wrapped
    // with the id.
    if (base::Is(record.error(), base::ErrNotFound()))
      return base::Fail(fmt::format("mcp server not found: {}", id));
    return base::Fail(
        base::Wrap(fmt::format("get mcp server by id {}", base::Quote(id)), record.error()));
  }
  return BuildConfigFromRecord(*record);
}

base::Result<std::vector<ServerConfig>> ProviderImpl::List(const base::Context&) const {
  auto s = Open();
  if (!s) return base::Fail(base::Wrap("list mcp servers", s.error()));
  // An empty filter and a limit of 0 ask for all records, disabled servers included.
  auto records = (*s)->FindRecordsByFilter(kServersCollection, "", "name", 0, 0);
  if (!records) return base::Fail(base::Wrap("list mcp servers", records.error()));
  std::vector<ServerConfig> out;
  out.reserve(records->size());
  for (const store::Record& r : *records) out.push_back(BuildConfigFromRecord(r));
  return out;
}

bool ShouldDeferOAuthSessionStart(const base::Context& ctx, const ServerConfig* config,
                                  McpOAuthTokenService& tokens) {
  // A null config or a server without OAuth never waits, and the token service is not asked about
  // it.
  if (!config || !config->IsOAuth()) return false;
  return !tokens.CheckUsable(ctx, config->id).usable;
}

}  // namespace tallowfen::mcp
