// The record hooks of "mcp_servers": the MCP sessions and bridged tools follow the records.
#pragma once

#include "app/registry.h"
#include "base/error.h"

namespace tallowfen::framework {
class App;
}

namespace tallowfen::app {

// Binds the MCP integration's own request and execute hooks (mcp::SetupHooks), then, for
// "mcp_servers":
//  - after create success: an enabled server is handed to the reconciler as a "created" change;
//  - after update success: an "updated" change with the configurations before and after;
//  - delete execution (inside the delete's transaction): a "deleting" change that carries the
//    server's id and name, which removes the bridged tools;
//  - after delete success (after the commit, outside the database's writer): a "deleted" change
//    with the same, which stops the session.
// Each runs synchronously and passes the event on whatever happens; a reconcile failure is
// logged. The reconciler ("mcp_reconciler") and the configuration builder ("mcp_registry") are
// looked up in `registry` at each event; a missing one is logged as an error and the event goes
// on. Fails when either is not registered, so that start-up (not a request) reports a broken
// build. `registry` must outlive `app`'s hooks.
base::Status SetupMCPServerHooks(framework::App& app, const ServiceRegistry& registry);

}  // namespace tallowfen::app
