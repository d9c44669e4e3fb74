/*
 * Reads agents and an account's default agent id from the record store. An agent is loaded in a
 * fixed order: the arguments are checked, the authorizer decides on access, the record is read,
 * and a second query fetches the raw text of its tool configuration. The record and that text are
 * then joined into one value. The store is asked for anew on each call, and a missing store comes
 * back as an error.
 */
#include "agent/agent_provider.h"

#include "agent/errors.h"
#include "base/json.h"
#include "framework/store/store.h"
#include "log/log.h"

namespace tallowfen::agent {

namespace store = framework::store;

// The text "null" gives a configuration with nothing set, while "[1]" and broken JSON give no
// configuration at all. The null test has to come before the object test, which would otherwise
// reject it.
std::optional<AgentToolConfig> ToolConfigFromText(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  auto parsed = base::ParseJson(*text);
  if (!parsed) return std::nullopt;
  if (parsed->is_null()) return AgentToolConfig{};
  if (!parsed->is_object()) return std::nullopt;
  try {
    // The conversion throws when a member has the wrong type; such text counts as no
    // configuration.
    return parsed->get<AgentToolConfig>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Agent AgentFromRecord(const store::Record& r, const std::optional<std::string>& raw_tool_config) {
  Agent a;
  a.id = r.Id();
  a.account = r.GetString("account");
  a.name = r.GetString("name");
  a.system_prompt = r.GetString("system_prompt");
  a.llm_provider_id = r.GetString("llm_provider");
  a.llm_model = r.GetString("llm_model");
  a.tool_config = ToolConfigFromText(raw_tool_config);
  a.created = r.GetDateTime("created").value_or(base::Time{});
  a.updated = r.GetDateTime("updated").value_or(base::Time{});
  return a;
}

AgentProviderImpl::AgentProviderImpl(framework::store::StoreSource store,
                                     std::shared_ptr<const auth::ResourceAuthorizer> authorizer)
    : store_(std::move(store)), authorizer_(std::move(authorizer)) {
  // GetAgent uses the authorizer without testing it, so a missing one is reported here.
  if (!authorizer_) log::Fatal().Msg("ResourceAuthorizer is required for AgentProvider");
}

base::Result<std::string> AgentProviderImpl::GetAccountDefaultAgentID(const base::Context&,
                                                                      std::string_view account_id) {
  // No account is a success with an empty id, not an error.
  if (account_id.empty()) return std::string();
  store::Store* s = store_ ? store_() : nullptr;
  if (s == nullptr) return base::Fail("record store is not open");
  auto account = s->FindRecordById("accounts", account_id);
  if (!account) return base::Fail(account.error());
  return account->GetString("default_agent");
}

base::Result<Agent> AgentProviderImpl::GetAgent(const base::Context& ctx, std::string_view agent_id,
                                                const CallerInfo* caller) {
  if (agent_id.empty()) return base::Fail(ErrInvalidAgentID("empty agent ID"));
  if (caller == nullptr || caller->account_id.empty())
    return base::Fail(ErrAgentAccessDenied(agent_id, ""));
  // Access is decided before the record is read, and a refusal is passed on unchanged.
  if (auto st = authorizer_->AssertAgentAccessible(ctx, caller, agent_id); !st)
    return base::Fail(st.error());
  store::Store* s = store_ ? store_() : nullptr;
  auto r = s ? s->FindRecordById("agents", agent_id)
             : base::Result<store::Record>(base::Fail("record store is not open"));
  // A store that is not open also ends here, so `s` is not null in the query below. The caller
  // gets "not found" with the real cause inside.
  if (!r) {
    log::Error()
        .Err(r.error())
        .Str("agent_id", agent_id)
        .Msg("Failed to fetch agent from database");
    return base::Fail(ErrAgentNotFound(agent_id, r.error()));
  }
  // The stored text tells an unset configuration from a stored JSON null.
  std::optional<std::string> raw;
  if (auto row = s->QueryOne("SELECT tool_config FROM agents WHERE id = {:id}",
                             {{"id", std::string(agent_id)}});
      row && !row->IsNull(0))
    raw = row->Text(0);
  // If the query failed, found no row or found SQL NULL, `raw` is still unset and the agent is
  // returned without a tool configuration.
  Agent a = AgentFromRecord(*r, raw);
  log::Trace().Str("agent_id", agent_id).Msg("Retrieved agent");
  return a;
}

}  // namespace tallowfen::agent
