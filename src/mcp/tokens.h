// OAuth tokens of MCP servers: the stored token, the repository that keeps it in the server's
// record (sealed with the server key) and the service that says whether it is usable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "framework/store/source.h"

namespace tallowfen::framework::store {
class Store;
class Record;
}  // namespace tallowfen::framework::store

namespace tallowfen::mcp {

// The server key that seals credentials at rest ("" when none is configured).
using KeySource = std::function<std::string()>;

struct McpOAuthToken {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  int64_t expires_in = 0;  // seconds
  std::string scope;
  base::Time expires_at{};  // zero: not given
  int64_t refresh_token_expires_in = 0;
  base::Time refresh_token_expires_at{};

  bool IsExpired(base::Time now) const;
  // No access token; without a refresh token an expired access token; with a refresh token of
  // known expiry, that expiry passed.
  bool NeedsReauthorization(base::Time now) const;
};

// The stored JSON object: "access_token" always, the other keys only when set; times in RFC 3339
// with fractional seconds.
nlohmann::json TokenToStored(const McpOAuthToken& token);
// nullopt for no token (absent, empty, null or without an access token); an error for a value
// that does not decode ("decode mcp oauth token: %w"). A missing refresh expiry is derived from
// the refresh lifetime and `now`.
base::Result<std::optional<McpOAuthToken>> TokenFromStored(const nlohmann::json& value,
                                                           base::Time now);
// `incoming` over `stored`: an empty refresh token, scope or token type and an unset refresh
// expiry or lifetime are taken from the stored token.
McpOAuthToken MergeTokens(McpOAuthToken incoming, const std::optional<McpOAuthToken>& stored);

// RFC 3339 in UTC with milliseconds; "" for a zero time.
std::string FormatRfc3339(base::Time t);
std::optional<base::Time> ParseRfc3339(std::string_view text);

struct McpOAuthTokenStatus {
  bool connected = false;
  bool expired = false;
  base::Time oauth_connected_at{};
};

struct McpOAuthConnectionStatus {
  bool connected = false;
  bool expired = false;
  std::string oauth_connected_at;  // RFC 3339 UTC, "" when not set
};

// "mcp oauth token not found".
const base::Error& ErrTokenNotFound();

// Thread-safe (every operation reads or writes the record store).
class McpOAuthTokenRepository {
 public:
  virtual ~McpOAuthTokenRepository() = default;
  virtual base::Status ClearToken(const base::Context& ctx, std::string_view server_id) = 0;
  virtual base::Result<McpOAuthTokenStatus> GetStatus(const base::Context& ctx,
                                                      std::string_view server_id) = 0;
  virtual base::Result<McpOAuthToken> GetToken(const base::Context& ctx,
                                               std::string_view server_id) = 0;
  virtual base::Status SaveToken(const base::Context& ctx, std::string_view server_id,
                                 const McpOAuthToken& token) = 0;
};

// Over the `mcp_servers` records of `store`; "mcp oauth token repository: app is required"
// without a store source.
base::Result<std::shared_ptr<McpOAuthTokenRepository>> NewMcpOAuthTokenRepository(
    framework::store::StoreSource store, KeySource key, const base::Clock* clock = nullptr);

// The reasons CheckUsable gives.
inline constexpr std::string_view kReasonNotConnected =
    "OAuth not connected \u2014 click Connect and complete authorization";
inline constexpr std::string_view kReasonStatusUnreadable = "failed to read OAuth status";
inline constexpr std::string_view kReasonTokenExpired = "OAuth token expired \u2014 reconnect";
inline constexpr std::string_view kReasonAuthorizationExpired =
    "OAuth authorization expired \u2014 reconnect";

struct Usability {
  bool usable = false;
  std::string reason;
};

// Thread-safe.
class McpOAuthTokenService {
 public:
  virtual ~McpOAuthTokenService() = default;
  virtual Usability CheckUsable(const base::Context& ctx, std::string_view server_id) = 0;
  virtual base::Result<McpOAuthConnectionStatus> ConnectionStatus(const base::Context& ctx,
                                                                  std::string_view server_id) = 0;
  virtual base::Status Disconnect(const base::Context& ctx, std::string_view server_id) = 0;
  virtual base::Result<McpOAuthToken> GetToken(const base::Context& ctx,
                                               std::string_view server_id) = 0;
  virtual base::Status MarkReauthRequired(const base::Context& ctx, std::string_view server_id) = 0;
  virtual base::Status SaveToken(const base::Context& ctx, std::string_view server_id,
                                 const McpOAuthToken& token) = 0;
  // The lock that serialises token refreshes of one server (one per server id, for the life of
  // the service).
  virtual std::shared_ptr<std::mutex> RefreshLock(std::string_view server_id) = 0;
  virtual const base::Clock& clock() const = 0;
};

std::shared_ptr<McpOAuthTokenService> NewMcpOAuthTokenService(
    std::shared_ptr<McpOAuthTokenRepository> repo, const base::Clock* clock = nullptr);

}  // namespace tallowfen::mcp
