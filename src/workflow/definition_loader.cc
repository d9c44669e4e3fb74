/*
 * Turns stored workflow records into checked definitions, finds the target of a step by id or by
 * name, and looks for reference cycles. A record's YAML goes through the schema loader first, then
 * the record's own columns are laid over the result. The reference check resolves the target of
 * each sub-workflow or loop step and walks on from it depth first through the same resolver, so
 * account and enabled rules apply alike at every depth.
 */
#include "workflow/definition_loader.h"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "framework/store/record.h"
#include "framework/store/store.h"

namespace tallowfen::workflow {
namespace {

using DefinitionPtr = std::shared_ptr<const WorkflowDefinition>;

constexpr std::string_view kLoaderPrefix = "workflow definition loader";
// Definitions resolved by one reference check at most; a larger graph is not searched further.
constexpr size_t kMaxResolutions = 200;

base::Error LoaderError(std::string_view text) {
  return base::Error(fmt::format("{}: {}", kLoaderPrefix, text));
}

// Gives empty text for a config that is not an object, a missing key or a value that is not a
// string, so callers treat all three as no reference. For example " wf1 " gives "wf1", while the
// number 7 gives "".
std::string TrimmedText(const Value& config, std::string_view key) {
  if (!config.is_object()) return {};
  auto it = config.find(std::string(key));
  if (it == config.end() || !it->is_string()) return {};
  return std::string(base::TrimSpace(it->get_ref<const std::string&>()));
}

bool IsReferenceStep(const StepDefinition& s) {
  return s.kind == "subworkflow" || s.kind == "loop";
}

}  // namespace

DefinitionLoader::DefinitionLoader(framework::store::StoreSource store,
                                   std::shared_ptr<const WorkflowSchemaLoader> schema_loader)
    : store_(std::move(store)), schema_loader_(std::move(schema_loader)) {}

namespace {

base::Result<DefinitionPtr> FromRecord(const WorkflowSchemaLoader& schema_loader,
                                       const framework::store::Record& record) {
  std::string yaml = record.GetString("yaml");
  if (yaml.empty()) {
    return base::Fail(LoaderError(fmt::format("workflow {} has no yaml", record.Id())));
  }
  auto loaded = schema_loader.LoadWorkflow(yaml);
  if (!loaded) {
    // No definition exists at this point, so the error takes its name from the record.
    return base::Fail(ToError(WorkflowValidationError{record.GetString("name"), loaded.error()}));
  }
  auto def = std::make_shared<WorkflowDefinition>(std::move(*loaded));
  // Set after parsing, so the record's id, name, description and account win over the loaded ones;
  // enabled is not touched and stays as loaded.
  def->id = record.Id();
  def->name = record.GetString("name");
  def->description = record.GetString("description");
  def->account_id = record.GetString("account");
  if (auto updated = record.GetDateTime("updated")) def->updated_at = *updated;
  return DefinitionPtr(std::move(def));
}

}  // namespace

base::Result<DefinitionPtr> DefinitionLoader::LoadDefinition(const base::Context& ctx,
                                                             std::string_view id) const {
  framework::store::Store* store = store_ ? store_() : nullptr;
  if (store == nullptr) return base::Fail(LoaderError("record store is not open"));
  auto record = store->FindRecordById(kDefinitionsCollection, id);
  if (!record) return base::Fail(base::Wrap(kLoaderPrefix, record.error()));
  return FromRecord(*schema_loader_, *record);
}

base::Result<DefinitionPtr> DefinitionLoader::ResolveDefinition(
    const base::Context& ctx, std::string_view account_id, std::string_view workflow_id,
    std::string_view workflow_name) const {
  std::string account(base::TrimSpace(account_id));
  std::string id(base::TrimSpace(workflow_id));
  std::string name(base::TrimSpace(workflow_name));
  if (id.empty() && name.empty()) {
    return base::Fail(LoaderError("workflow_id or workflow_name is required"));
  }
  if (!id.empty()) {
    auto def = LoadDefinition(ctx, id);
    if (!def) return def;
    // Tested before enabled, so a disabled definition of another account is reported as not found,
    // not as disabled.
    if (!account.empty() && (*def)->account_id != account) {
      return base::Fail(ToError(SubworkflowNotFoundError{id, ""}));
    }
    if (!(*def)->enabled) {
      return base::Fail(ToError(SubworkflowDisabledError{(*def)->id, (*def)->name}));
    }
    return def;
  }
  framework::store::Store* store = store_ ? store_() : nullptr;
  if (store == nullptr) return base::Fail(LoaderError("record store is not open"));
  // Two rows are enough to tell a unique name from an ambiguous one. Enabled is known only after
  // parsing, so two records with one name are ambiguous even if one of them is disabled.
  auto records = store->RecordQuery(kDefinitionsCollection)
                     .AndWhere("account = {:account} AND name = {:name}",
                               {{"account", account}, {"name", name}})
                     .Limit(2)
                     .All();
  if (!records) return base::Fail(base::Wrap(kLoaderPrefix, records.error()));
  if (records->empty()) return base::Fail(ToError(SubworkflowNotFoundError{"", name}));
  if (records->size() > 1) {
    return base::Fail(LoaderError(fmt::format("ambiguous workflow name {}", base::Quote(name))));
  }
  auto def = FromRecord(*schema_loader_, records->front());
  if (!def) return def;
  if (!(*def)->enabled) {
    return base::Fail(ToError(SubworkflowDisabledError{(*def)->id, (*def)->name}));
  }
  return def;
}

namespace {

// Depth-first search on behalf of one definition. One instance serves all its steps, so finished
// ids and the resolution count carry over between calls of From. It keeps references to the
// context and the loader, which must outlive it.
class CycleSearch {
 public:
  CycleSearch(const base::Context& ctx, const WorkflowDefinitionLoader& loader, std::string root,
              std::string account)
      : ctx_(ctx), loader_(loader), root_(std::move(root)), account_(std::move(account)) {}

  // A cycle reachable from `current`, whose path so far is `path`.
  std::optional<SubworkflowCycleError> From(const WorkflowDefinition& current,
                                            std::vector<std::string>& path) {
    if (current.id == root_ && path.size() > 1) return Cycle(path, current.id);
    for (const auto& s : current.steps) {
      if (!s || !IsReferenceStep(*s)) continue;
      std::string id = TrimmedText(s->config, "workflow_id");
      std::string name = TrimmedText(s->config, "workflow_name");
      if (id.empty() && name.empty()) continue;
      if (!id.empty() && OnPath(path, id)) return Cycle(path, id);
      // The count belongs to the whole search: the 201st resolution ends the walk without a
      // finding, and later calls stop at their first reference that needs resolving.
      if (++resolutions_ > kMaxResolutions) return std::nullopt;
      auto child = loader_.ResolveDefinition(ctx_, account_, id, name);
      // A target that does not resolve just ends this branch; such errors are reported only for
      // the checked definition's own steps.
      if (!child) continue;
      // A reference by name shows its id only once resolved, so the path is tested again;
      // otherwise a loop made of names would run until the budget was spent.
      if (OnPath(path, (*child)->id)) return Cycle(path, (*child)->id);
      if (clean_.contains((*child)->id)) continue;
      // The path holds the ancestors of the current definition, which joins it only for the
      // descent. A stored definition that refers to itself is therefore entered once more and
      // found one level down.
      path.push_back(current.id);
      auto found = From(**child, path);
      path.pop_back();
      if (found) return found;
    }
    // Nothing reachable from here leads into a cycle, whatever path reaches it later.
    clean_.insert(current.id);
    return std::nullopt;
  }

 private:
  static bool OnPath(const std::vector<std::string>& path, const std::string& id) {
    return std::find(path.begin(), path.end(), id) != path.end();
  }
  SubworkflowCycleError Cycle(std::vector<std::string> path, const std::string& id) const {
    path.push_back(id);
    return SubworkflowCycleError{root_, std::move(path)};
  }

  const base::Context& ctx_;
  const WorkflowDefinitionLoader& loader_;
  std::string root_;
  std::string account_;
  std::set<std::string> clean_;
  size_t resolutions_ = 0;
};

}  // namespace

ValidationErrors ValidateSubworkflowReferences(const base::Context& ctx,
                                               const WorkflowDefinition* definition,
                                               const WorkflowDefinitionLoader* loader) {
  ValidationErrors out;
  if (definition == nullptr || loader == nullptr) return out;
  CycleSearch search(ctx, *loader, definition->id, definition->account_id);
  for (size_t i = 0; i < definition->steps.size(); ++i) {
    const auto& s = definition->steps[i];
    if (!s || !IsReferenceStep(*s)) continue;
    // Null steps are skipped but still counted, so the index matches the definition's own list.
    std::string base = fmt::format("steps[{}].config", i);
    std::string id = TrimmedText(s->config, "workflow_id");
    std::string name = TrimmedText(s->config, "workflow_name");
    std::string same = fmt::format("{} step cannot target the same workflow", s->kind);
    if (id.empty() && name.empty()) {
      out.Add(base, fmt::format("{} step requires workflow_id or workflow_name", s->kind));
      continue;
    }
    // Caught before resolving, so a self-reference by id is named as such even when the stored
    // copy is disabled or does not exist yet.
    if (!id.empty() && id == definition->id) {
      out.Add(base, same);
      continue;
    }
    auto child = loader->ResolveDefinition(ctx, definition->account_id, id, name);
    if (!child) {
      out.Add(base, child.error().Text());
      continue;
    }
    if ((*child)->id == definition->id) {
      out.Add(base, same);
      continue;
    }
    // Each step starts a fresh path at the definition, while the shared search skips targets
    // already found free of cycles through an earlier step.
    std::vector<std::string> path = {definition->id};
    if (auto cycle = search.From(**child, path)) out.Add(base, cycle->Text());
  }
  return out;
}

}  // namespace tallowfen::workflow
