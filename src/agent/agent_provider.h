// Loading agents and an account's default agent, after the caller's access check. Stateless over
// the record store and the authorizer; safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/types.h"
#include "auth/caller.h"
#include "base/context.h"
#include "base/error.h"
#include "framework/store/record.h"
#include "framework/store/source.h"

namespace tallowfen::agent {

class AgentProvider {
 public:
  virtual ~AgentProvider() = default;
  // Empty without an account id; the record store's error when the account cannot be read.
  virtual base::Result<std::string> GetAccountDefaultAgentID(const base::Context& ctx,
                                                             std::string_view account_id) = 0;
  virtual base::Result<Agent> GetAgent(const base::Context& ctx, std::string_view agent_id,
                                       const CallerInfo* caller) = 0;
};

// The tool configuration of its stored JSON text: absent for no text, empty text or text that does
// not parse as an object; all members empty for a stored JSON null.
std::optional<AgentToolConfig> ToolConfigFromText(const std::optional<std::string>& text);
// The agent value of a record with the stored text of its tool_config.
Agent AgentFromRecord(const framework::store::Record& r,
                      const std::optional<std::string>& raw_tool_config);

class AgentProviderImpl final : public AgentProvider {
 public:
  AgentProviderImpl(framework::store::StoreSource store,
                    std::shared_ptr<const auth::ResourceAuthorizer> authorizer);
  base::Result<std::string> GetAccountDefaultAgentID(const base::Context& ctx,
                                                     std::string_view account_id) override;
  base::Result<Agent> GetAgent(const base::Context& ctx, std::string_view agent_id,
                               const CallerInfo* caller) override;

 private:
  framework::store::StoreSource store_;
  std::shared_ptr<const auth::ResourceAuthorizer> authorizer_;
};

}  // namespace tallowfen::agent
