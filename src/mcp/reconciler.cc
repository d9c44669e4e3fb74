/*
 * Turns changes of server records into started and stopped MCP sessions and into the removal of
 * their tools. Each change is reduced to its old and new configuration, and the pair decides
 * between CreateOrEnable, DisableOrDelete and Restart. Stopping goes by the id in the
 * configuration passed in, while starting reads the record again from the provider. Failures to
 * start are logged and leave the server without a session, and the remaining changes still run.
 */
#include "mcp/reconciler.h"

#include "log/log.h"

namespace tallowfen::mcp {

ToolsReconcilerImpl::ToolsReconcilerImpl(std::shared_ptr<const ToolAdapter> adapter,
                                         std::shared_ptr<tools::ToolRegistry> registry,
                                         std::shared_ptr<const MCPServerConfigProvider> provider,
                                         std::shared_ptr<MCPClientManager> manager,
                                         std::shared_ptr<McpOAuthTokenService> tokens)
    : adapter_(std::move(adapter)),
      registry_(std::move(registry)),
      provider_(std::move(provider)),
      manager_(std::move(manager)),
      tokens_(std::move(tokens)) {}

base::Status ToolsReconcilerImpl::ReconcileServers(const base::Context& ctx,
                                                   const std::vector<ServerChange>& changes) {
  std::vector<std::string> types, names;
  for (const ServerChange& c : changes) {
    types.push_back(c.type);
    // Deletions may carry only the old configuration, so its name is the fallback.
    names.push_back(c.new_config ? c.new_config->name : c.old_config ? c.old_config->name : "");
  }
  log::Trace().Strs("changes", types).Strs("servers", names).Msg("Reconciling MCP servers");
  for (const ServerChange& c : changes) {
    const ServerConfig* o = c.old_config ? &*c.old_config : nullptr;
    const ServerConfig* n = c.new_config ? &*c.new_config : nullptr;
    if (c.type == kChangeCreated) {
      if (n && n->enabled) CreateOrEnable(ctx, *n, c.type);
    } else if (c.type == kChangeDeleting) {
      // Only the tools go at this stage. The later "deleted" change runs the removal again, which
      // is harmless when none are left.
      if (o) RemoveTools(*o);
    } else if (c.type == kChangeDeleted) {
      if (o) DisableOrDelete(ctx, o, c.type);
    } else if (c.type == kChangeUpdated && o && n) {
      if (o->enabled && !n->enabled) {
        DisableOrDelete(ctx, o, c.type);
      } else if (!o->enabled && n->enabled) {
        // The old session is registered under the old id, which CreateOrEnable would not look at,
        // so it is removed separately.
        if (o->id != n->id) DisableOrDelete(ctx, o, c.type);
        CreateOrEnable(ctx, *n, c.type);
      } else if (o->enabled && n->enabled) {
        if (o->id != n->id) {
          DisableOrDelete(ctx, o, c.type);
          // Restart clears only the new id, which is why the old one is stopped first.
          Restart(ctx, *n, c.type);
        } else if (HasMaterialConfigChange(*o, *n)) {
          Restart(ctx, *n, c.type);
        }
      }
    }
  }
  return base::Ok();
}

void ToolsReconcilerImpl::CreateOrEnable(const base::Context& ctx, const ServerConfig& config,
                                         std::string_view change) {
  if (!config.enabled) return;
  if (config.transport != kTransportStreamableHTTP) {
    log::Warn()
        .Str("mcp_server", config.name)
        .Str("transport", config.transport)
        .Msg("Unsupported MCP transport; skipping start");
    return;
  }
  // Restart removes the session before it calls back here, and that keeps the two methods from
  // calling each other endlessly.
  if (manager_->GetSession(config.id)) {
    Restart(ctx, config, change);
    return;
  }
  ServerConfig current = config;
  // The change is a snapshot and the record may have moved on since, so the provider's copy wins
  // when it can be read. That is also why `enabled` is tested a second time below.
  if (auto fresh = provider_->GetServerByID(ctx, config.id)) {
    current = std::move(*fresh);
  } else {
    log::Error()
        .Str("mcp_server", config.name)
        .Err(fresh.error())
        .Msg("Failed to fetch server config; using change config");
  }
  if (!current.enabled) {
    log::Warn()
        .Str("mcp_server", current.name)
        .Msg("Server not enabled in provider; skipping start");
    return;
  }
  if (ShouldDeferOAuthSessionStart(ctx, &current, *tokens_)) {
    log::Info()
        .Str("mcp_server", current.name)
        .Msg("OAuth not connected; deferring MCP session start");
    return;
  }
  std::shared_ptr<Session> session = manager_->MakeSession(current);
  // The session is added to the manager only once it has started, so a failed start leaves nothing
  // registered under this id.
  if (auto st = session->Start(ctx, current); !st) {
    log::Error()
        .Str("mcp_server", current.name)
        .Str("change", std::string(change))
        .Err(st.error())
        .Msg("Failed to start MCP session during reconcile");
    return;
  }
  manager_->AddSession(ctx, current.id, std::move(session));
}

// `change` labels only the stop; the start that follows is logged as an update.
void ToolsReconcilerImpl::Restart(const base::Context& ctx, const ServerConfig& config,
                                  std::string_view change) {
  DisableOrDelete(ctx, &config, change);
  CreateOrEnable(ctx, config, kChangeUpdated);
}

// Pass the configuration whose id the session was started under, which after an id change is the
// old one.
void ToolsReconcilerImpl::DisableOrDelete(const base::Context& ctx, const ServerConfig* config,
                                          std::string_view change) {
  if (!config) return;
  manager_->RemoveSession(ctx, config->id);
  log::Trace()
      .Str("mcp_server", config->name)
      .Str("change", std::string(change))
      .Msg("MCP session stopped and deleted");
  RemoveTools(*config);
}

void ToolsReconcilerImpl::RemoveTools(const ServerConfig& config) {
  // Tools are matched by server id and not by name, so renaming a server does not strand them.
  // Removing none is normal and is not logged.
  size_t removed = registry_->RemoveBy(tools::kNamespaceMCP, config.id);
  if (removed > 0)
    log::Info()
        .Str("server", config.name)
        .Uint64("removed_tools", removed)
        .Msg("MCP tools deregistered");
}

}  // namespace tallowfen::mcp
