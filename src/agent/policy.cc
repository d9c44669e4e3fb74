/*
 * Turns an agent's tool configuration and the tools listed for a caller into two results: the
 * tools offered to the model and a ToolCallPolicy holding access modes. ResolveToolsForAgent
 * writes the modes into one map in layers: a baseline, then the configuration's entries, then a
 * pass for built-in tools that no entry covers. A later write to a key replaces the earlier one,
 * so the order of the layers matters. The finished map decides which tools are offered, and a
 * partly excluded compound tool is wrapped in a PolicyFilteredTool. WithToolPolicy and
 * ToolPolicyFromContext carry the policy in a context.
 */
#include "agent/policy.h"

#include <set>

#include "agent/toolcatalog/catalog.h"
#include "base/json.h"
#include "base/strings.h"
#include "log/log.h"

namespace tallowfen::agent {

namespace {

// One key object serves both WithToolPolicy and ToolPolicyFromContext. It is built on first use,
// so it does not depend on the order in which static objects are initialized.
const base::ContextKey<std::shared_ptr<const ToolCallPolicy>>& PolicyKey() {
  static const base::ContextKey<std::shared_ptr<const ToolCallPolicy>> key("agent_tool_policy");
  return key;
}

// A registered tool shown to the model with its own schema and description.
class PolicyFilteredTool final : public tools::Tool, public tools::MCPToolIdentity {
 public:
  // A null schema or an empty description means the inner tool's own is used. The id and name stay
  // those of the inner tool, so policy keys built from the id hold for the wrapper too.
  PolicyFilteredTool(std::shared_ptr<tools::Tool> inner, nlohmann::json schema,
                     std::string description)
      : inner_(std::move(inner)),
        schema_(std::move(schema)),
        description_(std::move(description)) {}

  std::string Description() const override {
    return description_.empty() ? inner_->Description() : description_;
  }
  base::Result<tools::ToolResult> Execute(const base::Context& ctx, const nlohmann::json& arguments,
                                          const auth::CallerInfo* caller,
                                          const std::vector<Reference>& refs) const override {
    return inner_->Execute(ctx, arguments, caller, refs);
  }
  std::string ID() const override { return inner_->ID(); }
  nlohmann::json InputSchema() const override {
    return schema_.is_null() ? inner_->InputSchema() : schema_;
  }
  std::string Name() const override { return inner_->Name(); }
  std::string Namespace() const override { return inner_->Namespace(); }
  std::string Package() const override { return inner_->Package(); }
  std::string Title() const override { return inner_->Title(); }
  std::string MCPServerRecordID() const override {
    // The wrapper is an MCPToolIdentity whatever it wraps, so a cast on the wrapper succeeds for
    // built-in tools too; for those the answer is the empty string.
    auto* m = dynamic_cast<const tools::MCPToolIdentity*>(inner_.get());
    return m ? m->MCPServerRecordID() : "";
  }
  std::string RemoteToolName() const override {
    auto* m = dynamic_cast<const tools::MCPToolIdentity*>(inner_.get());
    return m ? m->RemoteToolName() : "";
  }

 private:
  std::shared_ptr<tools::Tool> inner_;
  nlohmann::json schema_;
  std::string description_;
};

struct ToolMeta {
  std::shared_ptr<tools::Tool> tool;
  std::string id;
  std::string name;
  std::string server_id;  // empty for tools that are not MCP tools
  std::string axis;
  std::vector<std::string> subs;
  bool compound = false;

  // The policy keys that hold this tool's modes. A simple tool has its id; a compound tool "files"
  // with the values "read" and "write" has "files:read" and "files:write", without the bare id. A
  // compound tool with no values has no keys.
  std::vector<std::string> Keys() const {
    if (!compound) return {id};
    std::vector<std::string> keys;
    for (const std::string& s : subs) keys.push_back(id + ":" + s);
    return keys;
  }
};

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The comparison is exact: an empty, unknown or differently cased mode reads as "whitelisted".
ToolAccessMode ValidMode(std::string_view mode) {
  if (mode == kModeWhitelisted || mode == kModeRequiresApproval || mode == kModeExcluded)
    return std::string(mode);
  return std::string(kModeWhitelisted);
}

std::string ServerIdOf(const tools::Tool& tool) {
  auto* m = dynamic_cast<const tools::MCPToolIdentity*>(&tool);
  return m ? m->MCPServerRecordID() : "";
}

}  // namespace

// The most specific key wins. With "files" excluded and "files:read" whitelisted, ("files",
// "read") gives whitelisted, while ("files", "write") falls back to "files" and gives excluded.
ToolAccessMode ToolCallPolicy::Mode(std::string_view tool_id, std::string_view sub_action) const {
  std::string key(tool_id);
  if (!sub_action.empty()) key += ":" + std::string(sub_action);
  if (auto it = modes_.find(key); it != modes_.end()) return it->second;
  if (auto it = modes_.find(tool_id); it != modes_.end()) return it->second;
  return default_unlisted_ == kDefaultDeny ? std::string(kModeExcluded)
                                           : std::string(kModeWhitelisted);
}

ToolAccessMode PolicyMode(const ToolCallPolicy* policy, std::string_view tool_id,
                          std::string_view sub_action) {
  if (policy == nullptr) return std::string(kModeWhitelisted);
  return policy->Mode(tool_id, sub_action);
}

base::Result<nlohmann::json> NarrowEnumProperty(const nlohmann::json& schema, std::string_view axis,
                                                const std::vector<std::string>& allowed) {
  if (schema.is_null()) return base::Fail("narrow schema: nil schema");
  auto copy = base::ParseJson(base::DumpJson(schema));
  if (!copy) return base::Fail(copy.error());
  nlohmann::json out = std::move(*copy);
  auto props = out.find("properties");
  if (props == out.end() || !props->is_object()) return out;
  auto prop = props->find(std::string(axis));
  if (prop == props->end() || !prop->is_object()) return out;
  auto en = prop->find("enum");
  if (en == prop->end() || !en->is_array()) return out;
  std::set<std::string, std::less<>> allow(allowed.begin(), allowed.end());
  // Kept values stay in the schema's order, and allowed values the enum lacks are not added: an
  // enum of "read", "write", "delete" cut to {"delete", "read"} becomes "read", "delete". Values
  // that are not strings are dropped.
  nlohmann::json kept = nlohmann::json::array();
  for (const nlohmann::json& v : *en)
    if (v.is_string() && allow.contains(v.get_ref<const std::string&>())) kept.push_back(v);
  *en = std::move(kept);
  return out;
}

base::Result<ResolvedToolSet> ResolveToolsForAgent(const base::Context& ctx, const Agent* agent,
                                                   const tools::ToolRegistry* registry,
                                                   const auth::CallerInfo* caller) {
  ResolvedToolSet set;
  // Without a registry there is nothing to offer, yet the policy is still set, so the result never
  // carries a null one.
  if (registry == nullptr) {
    set.policy = std::make_shared<ToolCallPolicy>(std::string(kDefaultAllow));
    return set;
  }
  std::vector<std::shared_ptr<tools::Tool>> listed = registry->ListTools(ctx, caller);

  AgentToolConfig config{true, std::string(kDefaultAllow), {}};
  if (agent != nullptr && agent->tool_config) config = *agent->tool_config;
  std::string default_unlisted = config.default_for_unlisted.empty() ? std::string(kDefaultAllow)
                                                                     : config.default_for_unlisted;
  auto policy = std::make_shared<ToolCallPolicy>(default_unlisted);

  // Index: by name, MCP tools by server, one meta per tool.
  std::vector<ToolMeta> metas;
  for (const auto& t : listed) {
    if (!t) continue;
    ToolMeta m;
    m.tool = t;
    m.id = t->ID();
    m.name = t->Name();
    m.server_id = ServerIdOf(*t);
    // A tool is compound when the catalog knows its name and gives it an axis; the axis's values
    // become its sub-actions.
    if (const toolcatalog::CatalogItem* item = toolcatalog::FindCatalogItem(m.name);
        item && !item->axis.empty()) {
      m.compound = true;
      m.axis = item->axis;
      m.subs = item->values;
    }
    metas.push_back(std::move(m));
  }
  // This lookup and the next return pointers into `metas`, so nothing may be added to it from here
  // on: growth could move the elements and leave the pointers dangling.
  auto by_name = [&](std::string_view name) -> ToolMeta* {
    for (ToolMeta& m : metas)
      if (m.name == name) return &m;
    return nullptr;
  };
  auto of_server = [&](std::string_view server) {
    std::vector<ToolMeta*> out;
    for (ToolMeta& m : metas)
      if (!m.server_id.empty() && m.server_id == server) out.push_back(&m);
    return out;
  };

  // Baseline.
  ToolAccessMode baseline = config.allow_all
                                ? (default_unlisted == kDefaultDeny ? std::string(kModeExcluded)
                                                                    : std::string(kModeWhitelisted))
                                : std::string(kModeExcluded);
  // Each key of each listed tool gets an explicit mode. With allow_all false that mode is excluded
  // whatever the default says, and the steps below open up what is allowed.
  for (const ToolMeta& m : metas)
    for (std::string& k : m.Keys()) policy->SetToolDefault(std::move(k), baseline);

  // Covered tools.
  std::set<std::string, std::less<>> covered;
  for (const AgentToolConfigEntry& e : config.entries) {
    std::string kind = base::AsciiLower(base::TrimSpace(e.kind));
    if (kind == "internal") {
      std::string name = Trim(e.tool_name);
      if (!name.empty()) covered.insert(name);
    } else if (kind == "mcp") {
      std::string server = Trim(e.server_id);
      if (server.empty()) continue;
      for (ToolMeta* m : of_server(server)) {
        if (e.tools.empty()) {
          covered.insert(m->id);
          continue;
        }
        for (const AgentToolActionEntry& t : e.tools) {
          std::string n = Trim(t.name);
          // An MCP tool is matched by an id made of its name, two underscores and the server's
          // record id: "search" on server "srv1" matches "search__srv1".
          if (!n.empty() && n + "__" + server == m->id) covered.insert(m->id);
        }
      }
    }
  }

  // Overrides, in order.
  for (const AgentToolConfigEntry& e : config.entries) {
    // SetToolDefault overwrites, so when two entries set the same key the later one wins.
    std::string kind = base::AsciiLower(base::TrimSpace(e.kind));
    if (kind == "mcp") {
      std::string server = Trim(e.server_id);
      if (server.empty()) continue;
      for (ToolMeta* m : of_server(server)) {
        if (e.tools.empty()) {
          policy->SetToolDefault(m->id, std::string(kModeWhitelisted));
          continue;
        }
        for (const AgentToolActionEntry& t : e.tools)
          if (Trim(t.name) + "__" + server == m->id)
            policy->SetToolDefault(m->id, ValidMode(t.mode));
      }
    } else if (kind == "internal") {
      std::string name = Trim(e.tool_name);
      if (name.empty()) continue;
      ToolMeta* m = by_name(name);
      // An entry for a tool that is not listed for this caller has no effect.
      if (m == nullptr) continue;
      if (!e.actions.empty()) {
        // Only the actions named here change; the tool's others keep the mode they had. An action
        // without a name sets the bare id.
        for (const AgentToolActionEntry& a : e.actions) {
          std::string action = Trim(a.name);
          policy->SetToolDefault(action.empty() ? m->id : m->id + ":" + action, ValidMode(a.mode));
        }
      } else {
        for (std::string& k : m->Keys())
          policy->SetToolDefault(std::move(k), std::string(kModeWhitelisted));
      }
    }
  }

  // Unlisted built-in tools under allow_all false with "allow".
  if (!config.allow_all && default_unlisted == kDefaultAllow) {
    for (const ToolMeta& m : metas) {
      // This pass runs after the overrides and would overwrite them, hence the skip. Sub-actions
      // that a covered tool's entry does not name stay excluded: if only "read" is listed, "write"
      // is not opened here. MCP tools are left out, so they need an entry of their own.
      if (!m.server_id.empty() || covered.contains(m.id)) continue;
      for (std::string& k : m.Keys())
        policy->SetToolDefault(std::move(k), std::string(kModeWhitelisted));
    }
  }

  // Tools for the model.
  for (const ToolMeta& m : metas) {
    // Only "excluded" hides a tool: one that requires approval is still offered, with its mode
    // kept in the policy.
    if (!m.compound) {
      if (policy->Mode(m.id, "") != kModeExcluded) set.for_llm.push_back(m.tool);
      continue;
    }
    std::vector<std::string> allowed, excluded;
    for (const std::string& s : m.subs)
      (policy->Mode(m.id, s) != kModeExcluded ? allowed : excluded).push_back(s);
    // With every sub-action excluded, or none in the catalog, the tool is not offered at all.
    if (allowed.empty()) continue;
    if (excluded.empty()) {
      set.for_llm.push_back(m.tool);
      continue;
    }
    auto schema =
        NarrowEnumProperty(m.tool->InputSchema(), toolcatalog::SchemaFieldName(m.axis), allowed);
    // Failing the whole resolution keeps the tool from going out with its full enum.
    if (!schema) return base::Fail(schema.error());
    set.for_llm.push_back(std::make_shared<PolicyFilteredTool>(
        m.tool, std::move(*schema),
        m.tool->Description() + toolcatalog::PolicyExclusionSuffix(m.axis, excluded)));
  }
  // The result holds the policy as const, so every SetToolDefault has to come before this point.
  set.policy = policy;

  nlohmann::json caller_json = nullptr;
  if (caller != nullptr)
    caller_json = {{"account_id", caller->account_id},
                   {"user_id", caller->user_id},
                   {"system", caller->system}};
  log::Trace()
      .Str("agent_id", agent ? agent->id : "")
      .Any("caller_info", caller_json)
      .Int64("tools", static_cast<int64_t>(set.for_llm.size()))
      .Msg("Resolved tools for agent");
  return set;
}

base::Context WithToolPolicy(const base::Context& ctx, std::shared_ptr<const ToolCallPolicy> p) {
  return ctx.WithValue(PolicyKey(), std::move(p));
}

// The pointer is borrowed: the shared_ptr stored in the context keeps the policy alive, so do not
// keep the pointer longer than that. Null means no policy was placed, which PolicyMode reads as
// whitelisted.
const ToolCallPolicy* ToolPolicyFromContext(const base::Context& ctx) {
  const auto* p = ctx.Value(PolicyKey());
  return p ? p->get() : nullptr;
}

}  // namespace tallowfen::agent
