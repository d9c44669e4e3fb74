// The record hooks of `wf_workflow_definitions`.
//
// Create and update requests through the record API are prepared before they are stored: the
// definition text (the body's "yaml", else the stored one) must load through the schema loader,
// its resource ids must belong to the record's account and its sub-workflow references must
// resolve in that account without a cycle; then the text is rewritten to begin with the record's
// name and description. A failure refuses the request with 400 and the reason
// ("Workflow definition validation failed: validation errors: ..." or "Workflow definition
// metadata injection failed: ..."). An update whose body touches none of "yaml", "name" and
// "description" is stored without this. A create whose account is not the signed-in user's is
// left to the collection's create rule, so that no check runs against another account.
//
// On every save path (record API, server code, pack installation) a definition keeps its
// account: an update that moves it to another account fails.
//
// After a definition is created or updated (on every save path) its cron schedule is reconciled,
// and before it is deleted the schedule is removed ("workflow_cron_scheduler"); failures are
// logged and the save goes on.
//
// Executions, execution steps and trigger instances are written by the engine alone: create,
// update and delete requests of the record API for them are refused with 403 for everyone but
// superusers; listing and viewing them stays governed by the collections' rules.
//
// Services are looked up in the registry at each event ("workflow_schema_loader",
// "workflow_resource_validator", "workflow_definition_loader"); a missing one is logged, and
// without the schema loader the request is refused with the finding "root: workflow schema
// loader not available".
#pragma once

#include "app/registry.h"

namespace tallowfen::framework {
class App;
}

namespace tallowfen::app {

// `registry` must outlive `app`'s hooks.
void SetupWorkflowHooks(framework::App& app, const ServiceRegistry& registry);

}  // namespace tallowfen::app
