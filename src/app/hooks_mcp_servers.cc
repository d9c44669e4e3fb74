/*
 * Keeps the MCP tools in step with the stored server records. Setup requires both services,
 * installs the hooks of the mcp module, then binds handlers that look the services up again at
 * each event and hand the reconciler one change. Creates and updates are reconciled after they
 * succeed; a delete is reconciled twice, at its commit and after its success. A failed lookup or
 * reconcile is logged and does not stop the record change.
 */
#include "app/hooks_mcp_servers.h"

#include <memory>
#include <vector>

#include "framework/app.h"
#include "framework/store/store.h"
#include "log/log.h"
#include "mcp/config.h"
#include "mcp/hooks.h"
#include "mcp/reconciler.h"

namespace tallowfen::app {

namespace store = framework::store;

namespace {

constexpr const char* kServersCollection = "mcp_servers";

struct Services {
  std::shared_ptr<mcp::MCPToolsReconciler> reconciler;
  std::shared_ptr<mcp::MCPServerConfigBuilder> builder;
};

// Both services, or nothing (each missing one logged).
std::optional<Services> Lookup(const ServiceRegistry& registry) {
  auto reconciler = GetTypedService<mcp::MCPToolsReconciler>(registry, "mcp_reconciler");
  if (!reconciler) {
    log::Error().Err(reconciler.error()).Msg("MCP reconciler not available");
    return std::nullopt;
  }
  auto builder = GetTypedService<mcp::MCPServerConfigBuilder>(registry, "mcp_registry");
  if (!builder) {
    log::Error().Err(builder.error()).Msg("MCPServerConfigBuilder not available");
    return std::nullopt;
  }
  return Services{*reconciler, *builder};
}

// Runs under a background context, so the work is not tied to the context of a request. An error
// ends in the log with `failure` as its message, and callers get no result.
void Reconcile(const Services& s, mcp::ServerChange change, const char* failure) {
  if (auto st = s.reconciler->ReconcileServers(base::Context::Background(), {std::move(change)});
      !st)
    log::Error().Err(st.error()).Msg(failure);
}

}  // namespace

// Both lookups come before the first binding, so a setup that fails here leaves no hooks behind.
// The handlers keep the address of `registry`, which must therefore outlive them.
base::Status SetupMCPServerHooks(framework::App& app, const ServiceRegistry& registry) {
  if (!GetTypedService<mcp::MCPToolsReconciler>(registry, "mcp_reconciler"))
    return base::Fail("MCP reconciler not available");
  if (!GetTypedService<mcp::MCPServerConfigBuilder>(registry, "mcp_registry"))
    return base::Fail("MCPServerConfigBuilder not available");
  mcp::SetupHooks(app);

  const ServiceRegistry* reg = &registry;
  app.OnRecordAfterCreateSuccess().Bind(
      [reg](store::RecordEvent& e, const store::Next& next) {
        if (e.record) {
          if (auto s = Lookup(*reg)) {
            mcp::ServerConfig created = s->builder->BuildConfigFromRecord(*e.record);
            // A server created disabled sends no change; enabling it later goes through the update
            // hook, which has no such condition.
            if (created.enabled) {
              Reconcile(*s, {std::string(mcp::kChangeCreated), std::nullopt, std::move(created)},
                        "Failed to reconcile MCP servers on create");
            }
          }
        }
        return next();
      },
      {kServersCollection});
  app.OnRecordAfterUpdateSuccess().Bind(
      [reg](store::RecordEvent& e, const store::Next& next) {
        if (e.record) {
          if (auto s = Lookup(*reg)) {
            // Both states are sent whatever their enabled flags, so switching a server off reaches
            // the reconciler as enabled before and disabled after.
            mcp::ServerConfig before = s->builder->BuildConfigFromRecord(e.record->Original());
            mcp::ServerConfig after = s->builder->BuildConfigFromRecord(*e.record);
            Reconcile(*s, {std::string(mcp::kChangeUpdated), std::move(before), std::move(after)},
                      "Failed to reconcile MCP servers on update");
          }
        }
        return next();
      },
      {kServersCollection});
  // A delete holds the database's one writer until it commits: only the tools leave inside it,
  // at its commit (a delete that rolls back keeps them); the session, whose stop is a request to
  // the server, is stopped once the row is gone.
  auto deleted_config = [](const store::Record& record) {
    // Only the id and name are filled in; the other fields keep their defaults, so a delete does
    // not use the config builder.
    mcp::ServerConfig gone;
    gone.id = record.Id();
    gone.name = record.GetString("name");
    return gone;
  };
  app.OnRecordDeleteExecute().Bind(
      [reg, deleted_config](store::RecordEvent& e, const store::Next& next) {
        if (e.record && e.store) {
          if (auto s = Lookup(*reg)) {
            // The callback owns copies of the service pointers and the config, because it runs
            // after this handler has returned. It is registered before next() so that it is in
            // place when the delete commits.
            e.store->db().OnCommit([s = *s, gone = deleted_config(*e.record)] {
              Reconcile(s, {std::string(mcp::kChangeDeleting), gone, std::nullopt},
                        "Failed to reconcile MCP servers on delete");
            });
          }
        }
        return next();
      },
      {kServersCollection});
  app.OnRecordAfterDeleteSuccess().Bind(
      [reg, deleted_config](store::RecordEvent& e, const store::Next& next) {
        if (e.record) {
          if (auto s = Lookup(*reg)) {
            Reconcile(*s,
                      {std::string(mcp::kChangeDeleted), deleted_config(*e.record), std::nullopt},
                      "Failed to reconcile MCP servers on delete");
          }
        }
        return next();
      },
      {kServersCollection});
  return base::Ok();
}

}  // namespace tallowfen::app
