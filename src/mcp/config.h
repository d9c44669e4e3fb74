// MCP server configurations: what one `mcp_servers` record says, and the provider that reads
// them from the record store.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "mcp/tokens.h"

namespace tallowfen::framework::store {
class Record;
}

namespace tallowfen::mcp {

inline constexpr std::string_view kAuthNone = "none";
inline constexpr std::string_view kAuthHeaders = "headers";
inline constexpr std::string_view kAuthOAuth = "oauth";
inline constexpr std::string_view kTransportStreamableHTTP = "streamablehttp";
inline constexpr std::string_view kTransportSSE = "sse";

// One server's configuration (a plain value, not synchronised). Headers and the client secret are
// credentials: ToLogJson leaves them out, and nothing here logs them.
struct ServerConfig {
  std::string id;
  std::string name;
  std::string account;
  std::string base_url;
  std::string auth_type = std::string(kAuthNone);
  std::map<std::string, std::string> headers;
  bool has_headers = false;  // the record holds a headers object (an empty one included)
  std::string oauth_client_id;
  std::string oauth_client_secret;
  std::vector<std::string> oauth_scopes;
  bool has_oauth_scopes = false;
  std::map<std::string, std::string> oauth_auth_params;
  bool has_oauth_auth_params = false;
  bool oauth_connected = false;
  std::chrono::milliseconds timeout{0};  // zero: the transport's 30 seconds
  bool continuous_listening = false;
  std::vector<std::string> scopes;
  bool enabled = false;
  std::string transport = std::string(kTransportStreamableHTTP);

  bool IsOAuth() const { return auth_type == kAuthOAuth; }
  // {"id", "name", "baseURL", "authType", "oauthClientId", "oauthScopes", "oauthAuthParams",
  //  "oauthConnected", "timeout", "continuousListening", "scopes", "enabled", "transport"}.
  nlohmann::json ToLogJson() const;
};

// Whether the two differ in anything a running session depends on (the name included, because
// the bridged tools carry it).
bool HasMaterialConfigChange(const ServerConfig& old_config, const ServerConfig& new_config);

// `oauth_scopes`: strings of a list (blanks dropped); any other value decoded as a list of
// strings; nothing otherwise.
std::vector<std::string> ExtractOAuthScopes(const nlohmann::json& value);
// `oauth_auth_params`: keys trimmed (blank ones dropped), strings as they are, other values as
// their JSON text.
std::map<std::string, std::string> ExtractOAuthAuthParams(const nlohmann::json& value);

// Implementations of the two views below are thread-safe.
class MCPServerConfigBuilder {
 public:
  virtual ~MCPServerConfigBuilder() = default;
  virtual ServerConfig BuildConfigFromRecord(const framework::store::Record& record) const = 0;
};

class MCPServerConfigProvider {
 public:
  virtual ~MCPServerConfigProvider() = default;
  // The most recently updated server of that name.
  virtual base::Result<ServerConfig> GetServer(const base::Context& ctx,
                                               std::string_view name) const = 0;
  virtual base::Result<ServerConfig> GetServerByID(const base::Context& ctx,
                                                   std::string_view id) const = 0;
  // Every server of every account, by name.
  virtual base::Result<std::vector<ServerConfig>> List(const base::Context& ctx) const = 0;
};

// Both views over the record store. Stateless apart from its sources; thread-safe.
class ProviderImpl : public MCPServerConfigProvider, public MCPServerConfigBuilder {
 public:
  ProviderImpl(framework::store::StoreSource store, KeySource key,
               const base::Clock* clock = nullptr);

  base::Result<ServerConfig> GetServer(const base::Context& ctx,
                                       std::string_view name) const override;
  base::Result<ServerConfig> GetServerByID(const base::Context& ctx,
                                           std::string_view id) const override;
  base::Result<std::vector<ServerConfig>> List(const base::Context& ctx) const override;
  ServerConfig BuildConfigFromRecord(const framework::store::Record& record) const override;

 private:
  base::Result<framework::store::Store*> Open() const;

  framework::store::StoreSource store_;
  KeySource key_;
  const base::Clock& clock_;
};

// True when the server uses OAuth and its token is not usable now.
bool ShouldDeferOAuthSessionStart(const base::Context& ctx, const ServerConfig* config,
                                  McpOAuthTokenService& tokens);

}  // namespace tallowfen::mcp
