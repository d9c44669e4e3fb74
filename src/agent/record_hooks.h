// The record API's checks on the agent chat's own collections.
#pragma once

namespace tallowfen::framework {
class App;
}  // namespace tallowfen::framework

namespace tallowfen::agent {

// Binds, on the create and update requests of `agents`, the check of `tool_config` (an update
// only when it changes it): a policy the chat could only read leniently is refused with 400
// "Invalid tool_config: <member> must be <what>." and the field in the data
// ({"tool_config": {"code": "validation_invalid_tool_config", "message": ...}}).
void SetupAgentRecordHooks(framework::App& app);

}  // namespace tallowfen::agent
