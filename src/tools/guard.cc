/*
 * Puts a checking wrapper around a tool, so that a call reaches the tool only after its caller and
 * the resources it names have been accepted. The wrapper's Execute validates the caller, has
 * ExtractResourceRefs turn arguments and references into (kind, id) pairs along the tool's own
 * bindings, and hands them to EnforceResourceAccess before it calls the inner tool. The policy
 * that steers these steps is the inner tool itself, found by a cast in WrapToolWithAccessGuard, so
 * a tool without one cannot be wrapped.
 */
#include "tools/guard.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace tallowfen::tools {
namespace {

errors::AppError InvalidCaller() {
  return errors::NewAppError("invalid_caller", "Valid caller context with account is required");
}

// Walks arrays depth first and appends each trimmed, non-blank string, so [" a ", ["b", ""], 7]
// adds a and b. Numbers, objects and null add nothing.
void ExtractIds(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    std::string_view id = base::TrimSpace(value.get_ref<const std::string&>());
    if (!id.empty()) out.emplace_back(id);
  } else if (value.is_array()) {
    for (const nlohmann::json& e : value) ExtractIds(e, out);
  }
}

// The guard stands for the tool everywhere the registry hands it out, so it also forwards the
// tool's own progress titles (empty, the generic titles' cue, for a tool without them).
class ToolAccessGuard final : public Tool,
                              public AccountAccessPolicy,
                              public MCPToolIdentity,
                              public ToolNotificationBuilder {
 public:
  ToolAccessGuard(std::shared_ptr<Tool> inner, const AccountAccessPolicy* policy,
                  std::shared_ptr<const auth::ResourceAuthorizer> authorizer)
      : inner_(std::move(inner)),
        policy_(policy),
        mcp_(dynamic_cast<const MCPToolIdentity*>(inner_.get())),
        titles_(dynamic_cast<const ToolNotificationBuilder*>(inner_.get())),
        authorizer_(std::move(authorizer)) {}

  std::string Description() const override { return inner_->Description(); }
  std::string ID() const override { return inner_->ID(); }
  nlohmann::json InputSchema() const override { return inner_->InputSchema(); }
  std::string Name() const override { return inner_->Name(); }
  std::string Namespace() const override { return inner_->Namespace(); }
  std::string Package() const override { return inner_->Package(); }
  std::string Title() const override { return inner_->Title(); }
  // The guard has this interface whatever it wraps, so empty strings stand for an inner tool
  // without an MCP identity.
  std::string MCPServerRecordID() const override { return mcp_ ? mcp_->MCPServerRecordID() : ""; }
  std::string RemoteToolName() const override { return mcp_ ? mcp_->RemoteToolName() : ""; }
  CallerRequirement RequiredCaller() const override { return policy_->RequiredCaller(); }
  std::vector<ResourceBinding> ResourceBindings() const override {
    return policy_->ResourceBindings();
  }
  std::string BuildPreExecutionNotification(
      const ToolCallNotificationRequest& request) const override {
    return titles_ ? titles_->BuildPreExecutionNotification(request) : std::string();
  }
  std::string BuildPostExecutionNotification(
      const ToolResult& result, const ToolCallNotificationRequest& request) const override {
    return titles_ ? titles_->BuildPostExecutionNotification(result, request) : std::string();
  }

  base::Result<ToolResult> Execute(const base::Context& ctx, const nlohmann::json& arguments,
                                   const auth::CallerInfo* caller,
                                   const std::vector<Reference>& references) const override {
    // Turns a bad caller away before the arguments are read; EnforceResourceAccess repeats the
    // test because it can also be called on its own.
    if (auto st = ValidateCaller(caller, policy_->RequiredCaller()); !st)
      return base::Fail(st.error());
    std::vector<ResourceRef> refs =
        ExtractResourceRefs(arguments, references, policy_->ResourceBindings());
    // The server comes from the tool's identity, not from the call, so it is added after
    // extraction. An MCP tool without bindings thus still has its server checked.
    if (mcp_) refs.push_back({std::string(kResourceMCPServer), mcp_->MCPServerRecordID()});
    if (auto st = EnforceResourceAccess(ctx, authorizer_.get(), caller, policy_, refs); !st)
      return base::Fail(st.error());
    return inner_->Execute(ctx, arguments, caller, references);
  }

  bool inner_is_mcp() const { return mcp_ != nullptr; }

 private:
  // Keeps alive the object that the three raw pointers below refer to. It must stay declared
  // before them: members are initialised in declaration order, and the casts for mcp_ and titles_
  // read inner_.
  std::shared_ptr<Tool> inner_;
  const AccountAccessPolicy* policy_;      // inner_ itself
  const MCPToolIdentity* mcp_;             // inner_ itself, or null
  const ToolNotificationBuilder* titles_;  // inner_ itself, or null
  std::shared_ptr<const auth::ResourceAuthorizer> authorizer_;
};

}  // namespace

// The null test comes first because the later ones read through the pointer. A system caller is
// excused from the user id, not from the account.
base::Status ValidateCaller(const auth::CallerInfo* caller, CallerRequirement requirement) {
  if (!caller || base::TrimSpace(caller->account_id).empty()) return base::Fail(InvalidCaller());
  if (requirement == CallerRequirement::kUser && !caller->system &&
      base::TrimSpace(caller->user_id).empty())
    return base::Fail(InvalidCaller());
  return base::Ok();
}

std::vector<ResourceRef> ExtractResourceRefs(const nlohmann::json& arguments,
                                             const std::vector<Reference>& references,
                                             const std::vector<ResourceBinding>& bindings) {
  std::vector<ResourceRef> out;
  // Shared by all bindings: a document d1 found in an argument and again in a reference gives one
  // entry, at its first place.
  std::set<std::string> seen;
  auto add = [&](const std::string& kind, std::string id) {
    if (!seen.insert(kind + ":" + id).second) return;
    out.push_back({kind, std::move(id)});
  };
  for (const ResourceBinding& b : bindings) {
    for (const std::string& field : b.input_fields) {
      // Leaves the loop over fields only, so the references are still read when the arguments are
      // not an object.
      if (!arguments.is_object()) break;
      auto it = arguments.find(field);
      if (it == arguments.end()) continue;
      std::vector<std::string> ids;
      ExtractIds(*it, ids);
      for (std::string& id : ids) add(b.resource_kind, std::move(id));
    }
    for (const std::string& type : b.reference_types) {
      for (const Reference& r : references) {
        if (r.type != type || r.value.empty()) continue;
        std::string_view v = base::TrimSpace(r.value);
        if (!v.empty()) add(b.resource_kind, std::string(v));
      }
    }
  }
  return out;
}

// An empty refs list passes once the caller check does, so a tool that names no resource is
// limited by its caller requirement alone.
base::Status EnforceResourceAccess(const base::Context& ctx,
                                   const auth::ResourceAuthorizer* authorizer,
                                   const auth::CallerInfo* caller,
                                   const AccountAccessPolicy* policy,
                                   const std::vector<ResourceRef>& refs) {
  if (!authorizer) return base::Fail("resource authorizer is required");
  if (!policy)
    return base::Fail(ErrInvalidToolInput("tool", "tool must implement AccountAccessPolicy"));
  if (auto st = ValidateCaller(caller, policy->RequiredCaller()); !st) return st;
  for (const ResourceRef& ref : refs) {
    base::Status st;
    if (ref.kind == kResourceAgent) {
      st = authorizer->AssertAgentAccessible(ctx, caller, ref.id);
    } else if (ref.kind == kResourceDocument) {
      st = authorizer->AssertDocumentAccessible(ctx, caller, ref.id);
    } else if (ref.kind == kResourceWorkflow) {
      st = authorizer->AssertWorkflowAccessible(ctx, caller, ref.id);
    } else if (ref.kind == kResourceWorkspace) {
      st = authorizer->AssertWorkspaceAccessible(ctx, caller, ref.id);
    } else if (ref.kind == kResourceMCPServer) {
      st = authorizer->AssertMCPServerAccessible(ctx, caller, ref.id);
    } else if (ref.kind == kResourceLLMProvider) {
      st = authorizer->AssertLLMProviderAccessible(ctx, caller, ref.id);
    } else {
      // A kind without a branch is refused rather than let through, so a new resource kind needs
      // its own assertion here before a binding can use it.
      return base::Fail(ErrInvalidToolInput(
          "resource_kind", fmt::format("unsupported resource kind {}", base::Quote(ref.kind))));
    }
    if (!st) return st;
  }
  return base::Ok();
}

base::Result<std::shared_ptr<Tool>> WrapToolWithAccessGuard(
    std::shared_ptr<Tool> tool, std::shared_ptr<const auth::ResourceAuthorizer> authorizer) {
  if (!authorizer)
    return base::Fail(ErrInvalidToolInput("tool", "resource authorizer is required"));
  // Must be taken before tool is moved into the guard, and stays valid because the guard then
  // shares ownership of the object. A null tool also casts to null and gets the error below.
  const auto* policy = dynamic_cast<const AccountAccessPolicy*>(tool.get());
  if (!policy)
    return base::Fail(ErrInvalidToolInput("tool", "tool must implement AccountAccessPolicy"));
  return std::shared_ptr<Tool>(
      std::make_shared<ToolAccessGuard>(std::move(tool), policy, std::move(authorizer)));
}

bool IsMCPTool(const Tool& tool) {
  // Has to come before the plain cast, which would succeed for a guard around any tool, since the
  // guard itself derives from MCPToolIdentity.
  if (const auto* guard = dynamic_cast<const ToolAccessGuard*>(&tool)) return guard->inner_is_mcp();
  return dynamic_cast<const MCPToolIdentity*>(&tool) != nullptr;
}

}  // namespace tallowfen::tools
