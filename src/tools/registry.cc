/*
 * Keeps the registered tools in two maps, one by id and one by name, which hold the same guarded
 * objects and change together under one exclusive lock. A lookup tries the registered name first,
 * then the remote names of the MCP tools, and accepts a remote name only when a single candidate
 * is left. Readers copy tool pointers under the shared lock and ask the authorizer after releasing
 * it, so a slow check does not hold up registration or removal.
 */
#include "tools/registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/strings.h"
#include "log/log.h"
#include "tools/guard.h"
#include "tools/names.h"

namespace tallowfen::tools {
namespace {

// Lookup calls this on the stored guards, so the cast finds a remote name only if the guard object
// itself implements MCPToolIdentity. The empty string for other tools can match no lookup, because
// Lookup refuses an empty name.
std::string Remote(const std::shared_ptr<Tool>& t) {
  const auto* mcp = dynamic_cast<const MCPToolIdentity*>(t.get());
  return mcp ? mcp->RemoteToolName() : "";
}

std::string ServerId(const std::shared_ptr<Tool>& t) {
  const auto* mcp = dynamic_cast<const MCPToolIdentity*>(t.get());
  return mcp ? mcp->MCPServerRecordID() : "";
}

class ToolRegistryImpl final : public ToolRegistry {
 public:
  explicit ToolRegistryImpl(std::shared_ptr<const auth::ResourceAuthorizer> authorizer)
      : authorizer_(std::move(authorizer)) {}

  // The null filter leaves all servers in play, so a remote name offered by two of them is not
  // resolved here.
  base::Result<std::shared_ptr<Tool>> GetTool(std::string_view name) const override {
    return Lookup(name, nullptr);
  }

  base::Result<std::shared_ptr<Tool>> GetTool(const base::Context& ctx, std::string_view name,
                                              const auth::CallerInfo* caller) const override {
    // Captures by reference, which holds because Lookup uses the filter only during the call.
    auto usable = [&](const std::shared_ptr<Tool>& t) { return UsableBy(ctx, caller, t); };
    return Lookup(name, usable);
  }

  std::vector<std::shared_ptr<Tool>> ListTools(const base::Context& ctx,
                                               const auth::CallerInfo* caller) const override {
    std::vector<std::shared_ptr<Tool>> all;
    {
      std::shared_lock lock(mu_);
      // The copied pointers keep the tools alive even if another thread removes them while the
      // authorizer is being asked.
      for (const auto& [id, t] : by_id_) all.push_back(t);
    }
    // The authorizer is asked outside the lock: it reads the record store.
    std::vector<std::shared_ptr<Tool>> out;
    for (auto& t : all) {
      if (UsableBy(ctx, caller, t)) out.push_back(std::move(t));
    }
    return out;
  }

  base::Status RegisterTool(std::shared_ptr<Tool> tool) override {
    if (!tool) return base::Fail(ErrInvalidToolInput("tool", "tool cannot be nil"));
    const std::string id = tool->ID();
    const std::string name = tool->Name();
    if (id.empty()) return base::Fail(ErrInvalidToolInput("tool", "tool id cannot be empty"));
    if (name.empty()) return base::Fail(ErrInvalidToolInput("tool", "tool name cannot be empty"));
    if (!IsValidToolName(name)) {
      return base::Fail(ErrInvalidToolInput(
          "name",
          fmt::format("tool name {} must match pattern [a-zA-Z0-9_-]+", base::Quote(name))));
    }
    if (!IsValidToolName(id)) {
      return base::Fail(ErrInvalidToolInput(
          "tool_id", fmt::format("tool id {} must match pattern [a-zA-Z0-9_-]+", base::Quote(id))));
    }
    // The duplicate checks and both insertions share this one lock; with a gap between them, two
    // threads could register the same id. The id and name were read earlier because the tool is
    // moved into the guard below.
    std::unique_lock lock(mu_);
    if (by_id_.contains(id))
      return base::Fail(ErrInvalidToolInput("tool", fmt::format("duplicate tool id: {}", id)));
    // A taken name is refused rather than replaced, since replacing it would leave the older tool
    // in by_id_ but unreachable by its name.
    if (auto it = by_name_.find(name); it != by_name_.end() && it->second->ID() != id) {
      return base::Fail(ErrInvalidToolInput(
          "tool", fmt::format("duplicate tool name {} for different tool ids", base::Quote(name))));
    }
    // The guard is made before either map is touched, so a failure here leaves the registry
    // unchanged.
    auto guard = WrapToolWithAccessGuard(std::move(tool), authorizer_);
    if (!guard) return base::Fail(guard.error());
    by_id_[id] = *guard;
    by_name_[name] = *guard;
    log::Debug().Str("tool_id", id).Str("tool_name", name).Msg("Tool registered");
    return base::Ok();
  }

  size_t RemoveBy(std::string_view ns, std::string_view package) override {
    std::unique_lock lock(mu_);
    log::Trace()
        .Str("namespace", ns)
        .Str("package", package)
        .Msg("Removing tools by namespace/package");
    size_t count = 0;
    for (auto it = by_id_.begin(); it != by_id_.end();) {
      if (it->second->Namespace() == ns && it->second->Package() == package) {
        // The name is read through the iterator, so this must precede the erase from by_id_, which
        // may destroy the tool. That erase returns the next position, which is why only the other
        // branch advances.
        by_name_.erase(it->second->Name());
        it = by_id_.erase(it);
        ++count;
      } else {
        ++it;
      }
    }
    log::Debug()
        .Uint64("count", count)
        .Str("namespace", ns)
        .Str("package", package)
        .Msg("Tools unregistered by namespace/package");
    return count;
  }

  bool RemoveTool(std::string_view id) override {
    if (id.empty()) return false;
    std::unique_lock lock(mu_);
    log::Debug().Str("tool_id", id).Msg("Removing tool by id");
    auto it = by_id_.find(std::string(id));
    if (it == by_id_.end()) return false;
    // by_name_ goes first because its key comes from the entry that the next line erases.
    by_name_.erase(it->second->Name());
    by_id_.erase(it);
    log::Debug().Str("tool_id", id).Msg("Tool unregistered");
    return true;
  }

 private:
  bool UsableBy(const base::Context& ctx, const auth::CallerInfo* caller,
                const std::shared_ptr<Tool>& t) const {
    // Tools that are not MCP tools pass without a question to the authorizer. For the others, any
    // error from it counts as not usable, not only a denial.
    if (!IsMCPTool(*t)) return true;
    return authorizer_->AssertMCPServerAccessible(ctx, caller, ServerId(t)).has_value();
  }

  base::Result<std::shared_ptr<Tool>> Lookup(
      std::string_view name,
      const std::function<bool(const std::shared_ptr<Tool>&)>& usable) const {
    if (name.empty()) return base::Fail(ErrInvalidToolInput("name", "tool name cannot be empty"));
    std::vector<std::shared_ptr<Tool>> candidates;
    {
      std::shared_lock lock(mu_);
      // A registered name wins at once and skips `usable`; the caller filter narrows only the
      // search by remote name.
      if (auto it = by_name_.find(std::string(name)); it != by_name_.end()) return it->second;
      for (const auto& [id, t] : by_id_) {
        if (IsMCPTool(*t) && Remote(t) == name) candidates.push_back(t);
      }
    }
    // Suppose two servers both offer "search" and the caller may use one of them: one candidate
    // remains and is returned. Without the filter both remain, and the name counts as not found.
    if (usable) std::erase_if(candidates, [&](const auto& t) { return !usable(t); });
    if (candidates.size() == 1) return candidates.front();
    return base::Fail(ErrToolNotFound(name));
  }

  std::shared_ptr<const auth::ResourceAuthorizer> authorizer_;
  // Mutable so that the const lookups can take the shared lock. It guards both maps.
  mutable std::shared_mutex mu_;
  // Each tool has one entry here and one in by_name_; a change to one map needs the matching
  // change in the other.
  std::map<std::string, std::shared_ptr<Tool>> by_id_;
  std::map<std::string, std::shared_ptr<Tool>> by_name_;
};

}  // namespace

std::unique_ptr<ToolRegistry> NewToolRegistry(
    std::shared_ptr<const auth::ResourceAuthorizer> authorizer) {
  // UsableBy calls the authorizer without a null check, so a missing one is reported here, at
  // construction.
  if (!authorizer) log::Fatal().Msg("ResourceAuthorizer is required for ToolRegistry");
  return std::make_unique<ToolRegistryImpl>(std::move(authorizer));
}

}  // namespace tallowfen::tools
