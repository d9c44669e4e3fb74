// The mcp package: the system as a client of MCP servers. Each enabled `mcp_servers` record of
// an account gets a live session; the server's tools become tools of the tool registry, which
// the agent chat offers to its models, and workflow steps may call a server's tool directly.
//
// The main types:
//   MCPClientManager     (this file)       the live sessions and the calls through them
//   Client               (client.h)        JSON-RPC 2.0 over streamable HTTP to one server
//   ToolAdapterImpl      (bridge.h)        a remote tool as a registry tool ("<name>__<server id>")
//   ProviderImpl         (config.h)        server configurations read from the record store
//   ToolsReconcilerImpl  (reconciler.h)    sessions and bridged tools kept in step with the records
//   McpOAuthTokenService (tokens.h)        stored OAuth tokens; the OAuth flow is oauth.h
//   MCPRoutes            (routes.h)        connection test and OAuth connection routes
//
// Where a caller starts: build an MCPClientManager over a ProviderImpl, a ToolAdapterImpl, the
// tool registry and the token service (see app/factory.cc) and start it through
// MCPServiceLifecycle; record changes reach it through the reconciler (hooks.h). A tool call
// goes registry → bridged tool → MCPClientManager → Client::CallTool; a workflow step calls
// MCPToolExecutor::ExecuteTool.
//
// MCPClientManager: one live session per enabled MCP server (keyed by the server's record id),
// each registering its server's tools in the tool registry, and direct calls of a remote tool by
// server id for workflow steps.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/caller.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/lifecycle.h"
#include "framework/httpclient/httpclient.h"
#include "mcp/bridge.h"
#include "mcp/client.h"
#include "mcp/config.h"
#include "mcp/oauth.h"
#include "mcp/tokens.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace tallowfen::mcp {

// "mcp server %s: %w".
base::Error NewServerError(std::string_view server_name, const base::Error& cause);

// The transport of a configuration: the 30-second default timeout; for "oauth" a token source
// over the token service (the configured headers are not sent); otherwise the headers,
// normalised.
TransportOptions BuildStreamableHTTPTransport(
    std::shared_ptr<McpOAuthTokenService> tokens, const ServerConfig& config,
    std::shared_ptr<const framework::httpclient::Client> http = nullptr);

// The OAuth client of a server for the connection flow ("mcp oauth: nil server config", "mcp
// oauth: client id is required").
base::Result<std::shared_ptr<OAuthHandler>> NewOAuthHandlerForServer(
    std::shared_ptr<McpOAuthTokenService> tokens, const ServerConfig* config,
    std::string redirect_uri, std::shared_ptr<const framework::httpclient::Client> http = nullptr);

// One server's connection. Thread-safe.
class Session {
 public:
  virtual ~Session() = default;
  virtual base::Result<CallToolResult> CallTool(const base::Context& ctx,
                                                std::string_view remote_name,
                                                const nlohmann::json& arguments) = 0;
  virtual std::string GetName() const = 0;
  virtual std::string GetID() const = 0;
  virtual base::Status Start(const base::Context& ctx, const ServerConfig& config) = 0;
  virtual base::Status Stop(const base::Context& ctx) = 0;
};

struct SessionOptions {
  // Limit of one whole start: initialisation and every page of the tool list.
  std::chrono::milliseconds start_timeout{std::chrono::seconds(60)};
  ListToolsLimits list_limits;
  std::shared_ptr<const framework::httpclient::Client> http;
};

// The live session of a server id, or null.
using SessionResolver = std::function<std::shared_ptr<Session>(std::string_view server_id)>;

// A session over our client. Its bridged tools reach the server through `resolver`, that is
// through whatever session is stored for the server when they are called.
std::shared_ptr<Session> NewSession(const ServerConfig& config,
                                    std::shared_ptr<McpOAuthTokenService> tokens,
                                    std::shared_ptr<tools::ToolRegistry> registry,
                                    std::shared_ptr<const ToolAdapter> adapter,
                                    SessionResolver resolver, SessionOptions options);

// What a workflow's MCP tool step calls. Implementations are thread-safe.
class MCPToolExecutor {
 public:
  virtual ~MCPToolExecutor() = default;
  virtual base::Result<tools::ToolResult> ExecuteTool(const base::Context& ctx,
                                                      const auth::CallerInfo* caller,
                                                      std::string_view server_id,
                                                      std::string_view remote_name,
                                                      const nlohmann::json& arguments) = 0;
};

// Thread-safe: the session map is guarded by a reader-writer lock; Start and Stop exclude each
// other; sessions start and stop outside the map's lock.
class MCPClientManager : public MCPToolExecutor {
 public:
  using SessionFactory = std::function<std::shared_ptr<Session>(const ServerConfig&)>;

  // Without an authorizer: the fatal entry "ResourceAuthorizer is required for
  // MCPClientManager".
  MCPClientManager(std::shared_ptr<const MCPServerConfigProvider> provider,
                   std::shared_ptr<const ToolAdapter> adapter,
                   std::shared_ptr<tools::ToolRegistry> registry,
                   std::shared_ptr<const auth::ResourceAuthorizer> authorizer,
                   std::shared_ptr<McpOAuthTokenService> tokens, SessionOptions options = {});
  ~MCPClientManager() override;

  // Stores the session under the server id; a session it replaces is stopped.
  void AddSession(const base::Context& ctx, std::string_view server_id,
                  std::shared_ptr<Session> session);
  base::Result<tools::ToolResult> ExecuteTool(const base::Context& ctx,
                                              const auth::CallerInfo* caller,
                                              std::string_view server_id,
                                              std::string_view remote_name,
                                              const nlohmann::json& arguments) override;
  std::shared_ptr<Session> GetSession(std::string_view server_id) const;
  void RemoveSession(const base::Context& ctx, std::string_view server_id);
  // A new, unstarted session for the configuration.
  std::shared_ptr<Session> MakeSession(const ServerConfig& config);
  base::Status Start(const base::Context& ctx);
  base::Status Stop(const base::Context& ctx);

  // Tests replace how sessions are made.
  void SetSessionFactory(SessionFactory factory);

 private:
  base::Status StartSession(const base::Context& ctx, const ServerConfig& config);
  base::Result<std::shared_ptr<Session>> EnsureSession(const base::Context& ctx,
                                                       const ServerConfig* config);

  std::shared_ptr<const MCPServerConfigProvider> provider_;
  std::shared_ptr<const ToolAdapter> adapter_;
  std::shared_ptr<tools::ToolRegistry> registry_;
  std::shared_ptr<const auth::ResourceAuthorizer> authorizer_;
  std::shared_ptr<McpOAuthTokenService> tokens_;
  SessionOptions options_;
  // The session map, shared (weakly) with the bridged tools, which may outlive the manager.
  struct Table {
    mutable std::shared_mutex mu;
    std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions;
  };
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
  std::mutex start_mu_;
  std::mutex factory_mu_;
  SessionFactory factory_;
};

// The lifecycle service "mcp": Start and Stop forward to the manager. Thread-safe as the
// manager is.
class MCPServiceLifecycle : public base::ServiceLifecycleManager {
 public:
  explicit MCPServiceLifecycle(std::shared_ptr<MCPClientManager> manager)
      : manager_(std::move(manager)) {}
  base::Status Start(const base::Context& ctx) override { return manager_->Start(ctx); }
  base::Status Stop(const base::Context& ctx) override { return manager_->Stop(ctx); }

 private:
  std::shared_ptr<MCPClientManager> manager_;
};

}  // namespace tallowfen::mcp
