/*
 * Checks `tool_config` on create and update requests for "agents" records. Both hooks call
 * CheckToolConfig before next(), so a refused value ends the request with a 400 and the rest of
 * the chain does not run.
 */
#include "agent/record_hooks.h"

#include <string>

#include <nlohmann/json.hpp>

#include "agent/types.h"
#include "framework/app.h"
#include "framework/http/api_error.h"
#include "framework/store/record.h"
#include "log/log.h"

namespace tallowfen::agent {

// The same alias as the package's other files use (they meet in one unity batch).
namespace store = framework::store;

namespace {

using framework::api::RecordRequestEvent;

constexpr std::string_view kToolConfigField = "tool_config";

base::Status CheckToolConfig(const store::Record& record, bool is_new) {
  // An update that leaves the field alone passes even if the stored value would be refused now, so
  // the record's other fields stay editable.
  if (!is_new && !record.Changed(kToolConfigField)) return base::Ok();
  std::string problem = ToolConfigProblem(record.Get(kToolConfigField));
  // ToolConfigProblem answers with text: empty means the value is acceptable, anything else goes
  // into the log and the reply.
  if (problem.empty()) return base::Ok();
  log::Warn().Str("agent_id", record.Id()).Str("problem", problem).Msg("Refused a tool_config");
  std::string message = "Invalid tool_config: " + problem;
  nlohmann::json data = {{std::string(kToolConfigField),
                          {{"code", "validation_invalid_tool_config"}, {"message", message}}}};
  return base::Fail(framework::http::NewBadRequestError(message, std::move(data)));
}

}  // namespace

void SetupAgentRecordHooks(framework::App& app) {
  app.OnRecordCreateRequest().Bind(
      [](RecordRequestEvent& e, const store::Next& next) -> base::Status {
        if (auto st = CheckToolConfig(*e.record, true); !st) return st;
        return next();
      },
      {"agents"});
  app.OnRecordUpdateRequest().Bind(
      [](RecordRequestEvent& e, const store::Next& next) -> base::Status {
        if (auto st = CheckToolConfig(*e.record, false); !st) return st;
        return next();
      },
      {"agents"});
}

}  // namespace tallowfen::agent
