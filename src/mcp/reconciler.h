// Keeps the MCP sessions and the bridged tools in step with the `mcp_servers` records.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/bridge.h"
#include "mcp/config.h"
#include "mcp/manager.h"
#include "mcp/tokens.h"
#include "tools/registry.h"

namespace tallowfen::mcp {

inline constexpr std::string_view kChangeCreated = "created";
inline constexpr std::string_view kChangeUpdated = "updated";
inline constexpr std::string_view kChangeDeleted = "deleted";
// The record is being deleted (inside the delete's transaction): its bridged tools go at once,
// while its session, whose stop talks to the server, waits for the "deleted" change that follows
// the commit.
inline constexpr std::string_view kChangeDeleting = "deleting";

struct ServerChange {
  std::string type;  // kChangeCreated, kChangeUpdated or kChangeDeleted
  std::optional<ServerConfig> old_config;
  std::optional<ServerConfig> new_config;
};

class MCPToolsReconciler {
 public:
  virtual ~MCPToolsReconciler() = default;
  // Applies the changes in order; every failure is logged, none returned.
  virtual base::Status ReconcileServers(const base::Context& ctx,
                                        const std::vector<ServerChange>& changes) = 0;
};

// Stateless over its collaborators; changes of different records may reconcile concurrently.
class ToolsReconcilerImpl final : public MCPToolsReconciler {
 public:
  ToolsReconcilerImpl(std::shared_ptr<const ToolAdapter> adapter,
                      std::shared_ptr<tools::ToolRegistry> registry,
                      std::shared_ptr<const MCPServerConfigProvider> provider,
                      std::shared_ptr<MCPClientManager> manager,
                      std::shared_ptr<McpOAuthTokenService> tokens);

  base::Status ReconcileServers(const base::Context& ctx,
                                const std::vector<ServerChange>& changes) override;

 private:
  void CreateOrEnable(const base::Context& ctx, const ServerConfig& config,
                      std::string_view change);
  void Restart(const base::Context& ctx, const ServerConfig& config, std::string_view change);
  void DisableOrDelete(const base::Context& ctx, const ServerConfig* config,
                       std::string_view change);
  void RemoveTools(const ServerConfig& config);

  std::shared_ptr<const ToolAdapter> adapter_;
  std::shared_ptr<tools::ToolRegistry> registry_;
  std::shared_ptr<const MCPServerConfigProvider> provider_;
  std::shared_ptr<MCPClientManager> manager_;
  std::shared_ptr<McpOAuthTokenService> tokens_;
};

}  // namespace tallowfen::mcp
