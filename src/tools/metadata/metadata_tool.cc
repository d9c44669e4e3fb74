/*
 * Lets a tool call add, view, list, remove or search metadata of documents and workspaces. Execute
 * checks the arguments, caller and scope, then passes control to one handler per action; the
 * handlers use the helpers above them to read the key, find the target id and word their refusals.
 * Input the caller can correct, and a backend that is not configured, come back as a successful
 * Result holding a Correctable one, while an error from a backend comes back as a failed Result.
 * Each handler tests the backend it needs before calling it, so the tool can run with only some of
 * them set.
 */
#include "tools/metadata/metadata_tool.h"

#include <algorithm>
#include <array>
#include <expected>

#include <fmt/format.h>

#include "base/strings.h"
#include "metadata/metadata.h"
#include "tools/common/common.h"
#include "tools/input.h"

namespace tallowfen::tools::metadata {

namespace {

namespace md = ::tallowfen::metadata;
namespace ws = ::tallowfen::workspace;
using common::Correctable;
using nlohmann::json;

// Feeds both the schema's enum and the check in ExecuteAdd. The tool description and that check's
// error text spell the same names out by hand, so a change here has to be made there too.
constexpr std::array<std::string_view, 6> kValueTypes = {
    md::kValueTypeString, md::kValueTypeInteger, md::kValueTypeBoolean,
    md::kValueTypeArray,  md::kValueTypeJSON,    md::kValueTypeUTCTimestamp};

// Whatever is not document is handled as workspace by the helpers and handlers, which relies on
// Execute having refused other scopes.
bool IsDocumentScope(std::string_view scope) { return scope == "document"; }

// Gives the detail text of the "Missing ..." refusals: add with scope workspace yields "action,
// scope, workspace_id, key, value, value_type". The last line serves view and remove, which need
// the same fields.
std::string RequiredList(std::string_view action, std::string_view scope) {
  std::string_view id = IsDocumentScope(scope) ? "document_id" : "workspace_id";
  if (action == "add") return fmt::format("action, scope, {}, key, value, value_type", id);
  if (action == "list") return fmt::format("action, scope, {}", id);
  return fmt::format("action, scope, {}, key", id);
}

// A text argument when it reads as a string (GetStringFromInput), else empty.
std::string Text(const json& arguments, std::string_view key) {
  // The reason for a failed read is dropped, so a field of the wrong type looks like an absent
  // one: a value sent as the number 5 is reported as missing, and only the string "5" is taken.
  auto v = GetStringFromInput(arguments, key);
  return v ? *v : std::string();
}

// The document or workspace id of the action, or the correctable failure.
std::expected<std::string, ToolResult> ResolveTarget(const json& arguments,
                                                     const std::vector<Reference>& references,
                                                     std::string_view action,
                                                     std::string_view scope) {
  // The workspace id has to be in the arguments; only document scope goes on to consult the
  // references.
  if (!IsDocumentScope(scope)) {
    std::string id(base::TrimSpace(Text(arguments, "workspace_id")));
    if (id.empty())
      return std::unexpected(Correctable("Missing workspace_id", RequiredList(action, scope)));
    return id;
  }
  std::string given(base::TrimSpace(Text(arguments, "document_id")));
  // Has three outcomes: an error for an id that cannot be resolved, success with an empty id,
  // which counts as missing, and a usable id. The error must be tested first, since id holds no
  // value then.
  auto id = common::ResolveDocumentIDFromReferences(given, references);
  if (!id) return std::unexpected(Correctable("Invalid document_id", id.error().Text()));
  if (id->empty())
    return std::unexpected(Correctable("Missing document_id", RequiredList(action, scope)));
  return *id;
}

// The key of add, view and remove, or the correctable failure.
std::expected<std::string, ToolResult> RequireKey(const json& arguments, std::string_view action,
                                                  std::string_view scope) {
  // Trimming serves the blank test only; the key is returned as it was sent, outer spaces
  // included.
  std::string key = Text(arguments, "key");
  if (base::TrimSpace(key).empty())
    return std::unexpected(Correctable("Missing key", RequiredList(action, scope)));
  return key;
}

// The action only picks the verb, and whatever is not add reads as "removed", so another caller
// than add and remove would need its own wording.
ToolResult ReservedKey(std::string_view key, std::string_view action) {
  return Correctable(
      "Reserved metadata key",
      fmt::format("key {} is maintained by the system and cannot be {}; choose another key",
                  base::Quote(key), action == "add" ? "set" : "removed"));
}

ToolResult Unavailable(std::string_view what) {
  return Correctable("Metadata tool unavailable", fmt::format("{} is not configured", what));
}

// Names the id field in the reply, so that it matches the argument the caller used for the same
// scope.
std::string_view IdKey(std::string_view scope) {
  return IsDocumentScope(scope) ? "document_id" : "workspace_id";
}

}  // namespace

// Trims for itself because RequireKey does not, so a reserved name with spaces around it is still
// recognised. Add and remove ask this; view and list do not, which leaves reserved keys readable.
bool IsReservedMetadataKey(std::string_view key) {
  std::string_view k = base::TrimSpace(key);
  static constexpr std::array<std::string_view, 5> kReserved = {
      md::kKeyFileLineCount, md::kKeyFileCreated, md::kKeyFileUpdated, md::kKeyCreatedBy,
      md::kKeyCreatorID};
  if (std::find(kReserved.begin(), kReserved.end(), k) != kReserved.end()) return true;
  // A whole family of keys is reserved by prefix, so a new key under it needs no entry in the list
  // above.
  return k.starts_with(kExtractorKeyPrefix);
}

std::shared_ptr<MetadataTool> NewMetadataTool(MetadataToolDeps deps) {
  return std::make_shared<MetadataTool>(std::move(deps));
}

// Fixed text that does not depend on which backends are set, so an action described here can still
// answer that it is unavailable. The fields listed per action repeat RequiredList and have to be
// kept in step with it.
std::string MetadataTool::Description() const {
  return base::Join(
      std::vector<std::string>{
          "Manage document or workspace metadata key/value rows (EAV). Not semantic search — use "
          "search_tool.",
          "",
          "scope:",
          "- document (default) — metadata on vq_document_metadata via document_id",
          "- workspace — metadata on vq_workspace_metadata via workspace_id",
          "",
          "Required fields by action (send every field listed):",
          "- add (document): action, scope, document_id, key, value, value_type",
          "- add (workspace): action, scope=workspace, workspace_id, key, value, value_type",
          "- view: action, scope, document_id or workspace_id, key",
          "- list: action, scope, document_id or workspace_id; optional key_prefix, limit",
          "- find (document only): action, scope=document, workspace_ids, where (field, match, "
          "value); optional limit",
          "- remove: action, scope, document_id or workspace_id, key",
          "",
          "value_type must be one of: string, integer, boolean, array, json, utc_timestamp.",
          "For find, use where.field as a document column (name, path, …) or meta.<key> for "
          "metadata keys.",
      },
      "\n");
}

json MetadataTool::InputSchema() const {
  auto prop = common::SchemaProperty;
  json action = prop("string", "Action to perform: add, view, list, find, or remove.");
  action["enum"] = {"add", "view", "list", "find", "remove"};
  json scope = prop("string", "Metadata target: document (default) or workspace.");
  scope["enum"] = {"document", "workspace"};
  json workspace_ids =
      prop("array", "Workspace IDs to search within for find (document scope only).");
  // The double braces make the JSON library build an object, {"type": "string"}; a single pair
  // would give an array of two strings.
  workspace_ids["items"] = {{"type", "string"}};
  json value_type = prop("string", "Value type for add.");
  // Taken from the table that ExecuteAdd checks against, so the schema offers the same types that
  // add accepts.
  value_type["enum"] = json(std::vector<std::string>(kValueTypes.begin(), kValueTypes.end()));
  json match = prop("string", "Match mode: exact, contains, or begins_with.");
  match["enum"] = {"exact", "contains", "begins_with"};
  json where = prop("object", "Predicate for find.");
  where["properties"] = {{"field", prop("string", "Document column or meta.<key>.")},
                         {"match", match},
                         {"value", prop("string", "Value to compare.")}};
  where["required"] = {"field", "match", "value"};
  // Only action is marked as required, because the other fields depend on the action and scope;
  // the handlers enforce those and answer with the list that applies.
  return json{
      {"type", "object"},
      {"properties",
       {{"action", action},
        {"scope", scope},
        {"document_id", prop("string", "Document ID. Required for document scope (except find).")},
        {"workspace_id", prop("string", "Workspace ID. Required for workspace scope.")},
        {"workspace_ids", workspace_ids},
        {"key", prop("string", "Metadata key for add, view, or remove.")},
        {"value", prop("string", "Metadata value for add.")},
        {"value_type", value_type},
        {"key_prefix", prop("string", "Optional key prefix filter for list.")},
        {"limit", prop("integer", "Maximum rows for list or find.")},
        {"where", where}}},
      {"required", {"action"}}};
}

// Tells the access guard which arguments and reference types carry ids, and of what kind. Since
// workspace_ids is listed, a find over ["w1", "w2"] has both workspaces checked before Execute
// runs. A new argument that carries an id has to be added here, or the guard will not look at it.
std::vector<ResourceBinding> MetadataTool::ResourceBindings() const {
  return {
      {{"document_id"}, {"document_id"}, std::string(kResourceDocument), false},
      {{"workspace_id", "workspace_ids"}, {"workspace_id"}, std::string(kResourceWorkspace), false},
  };
}

base::Result<ToolResult> MetadataTool::Execute(const base::Context& ctx, const json& arguments,
                                               const auth::CallerInfo* caller,
                                               const std::vector<Reference>& references) const {
  // Also establishes that arguments is an object, which the scope lookup further down relies on.
  if (auto st = ValidateToolInput(arguments, {"action"}); !st)
    return Correctable("Input validation failed", st.error().Text());
  // The handlers take the caller by reference, so null has to be ruled out before the dispatch
  // dereferences it.
  if (caller == nullptr || caller->account_id.empty())
    return Correctable("Missing account", "caller account ID is required");
  auto action_arg = GetStringFromInput(arguments, "action");
  if (!action_arg) return Correctable("Invalid action parameter", action_arg.error().Text());
  const std::string& action = *action_arg;

  std::string scope = "document";
  // A scope that is blank or not a string falls back to document instead of failing; only a
  // non-blank string with another name is refused. Scope is trimmed but action is not, so " add"
  // ends up as an unknown action.
  if (auto it = arguments.find("scope"); it != arguments.end() && it->is_string()) {
    std::string_view given = base::TrimSpace(it->get_ref<const std::string&>());
    if (!given.empty()) scope = std::string(given);
  }
  if (scope != "document" && scope != "workspace")
    return Correctable("Invalid scope", "scope must be document or workspace");

  if (action == "add") return ExecuteAdd(ctx, arguments, *caller, scope, references);
  if (action == "view") return ExecuteView(ctx, arguments, *caller, scope, references);
  if (action == "list") return ExecuteList(ctx, arguments, *caller, scope, references);
  if (action == "remove") return ExecuteRemove(ctx, arguments, *caller, scope, references);
  // Find works from workspace_ids rather than a single target, so its handler gets neither the
  // scope nor the references.
  if (action == "find") {
    if (!IsDocumentScope(scope))
      return Correctable("Find not supported", "find is only supported when scope is document");
    return ExecuteFind(ctx, arguments, *caller);
  }
  return Correctable("Invalid action", fmt::format("unknown action {}; required: {}",
                                                   base::Quote(action), "action, scope"));
}

// All input is checked before a writer is called, so a refused call changes nothing. The
// reserved-key test comes ahead of the value tests, so a caller learns that the key is unusable
// before being asked for the other fields.
base::Result<ToolResult> MetadataTool::ExecuteAdd(const base::Context& ctx, const json& arguments,
                                                  const auth::CallerInfo& caller,
                                                  const std::string& scope,
                                                  const std::vector<Reference>& references) const {
  auto key = RequireKey(arguments, "add", scope);
  if (!key) return key.error();
  if (IsReservedMetadataKey(*key)) return ReservedKey(*key, "add");
  // An empty value cannot be set, as it reads as missing; one made of spaces is accepted and kept
  // as sent. The text is not compared with value_type here.
  std::string value = Text(arguments, "value");
  if (value.empty()) return Correctable("Missing value", RequiredList("add", scope));
  std::string value_type = Text(arguments, "value_type");
  if (base::TrimSpace(value_type).empty())
    return Correctable("Missing value_type", RequiredList("add", scope));
  // Compares the untrimmed text, so "integer " passes the blank test above but is refused here.
  if (std::find(kValueTypes.begin(), kValueTypes.end(), value_type) == kValueTypes.end()) {
    return Correctable(
        "Invalid value_type",
        "value_type must be string, integer, boolean, array, json, or utc_timestamp");
  }
  auto target = ResolveTarget(arguments, references, "add", scope);
  if (!target) return target.error();
  if (IsDocumentScope(scope)) {
    if (!d_.doc_writer) return Unavailable("document metadata writer");
    // A failure of the store is returned as an error and not as a Correctable result, because
    // different arguments may not cure it. The other handlers treat their backends the same way.
    if (auto st = d_.doc_writer->UpsertDocumentMetadata(ctx, *target, *key, value, value_type); !st)
      return base::Fail(st.error());
  } else {
    if (!d_.ws_writer) return Unavailable("workspace metadata writer");
    if (auto st =
            d_.ws_writer->UpsertWorkspaceMetadata(ctx, &caller, *target, *key, value, value_type);
        !st)
      return base::Fail(st.error());
  }
  return common::Success(fmt::format("Metadata key {} set on {}", base::Quote(*key), scope),
                         {{"action", "add"},
                          {"scope", scope},
                          {IdKey(scope), *target},
                          {"key", *key},
                          {"value", value},
                          {"value_type", value_type}});
}

base::Result<ToolResult> MetadataTool::ExecuteView(const base::Context& ctx, const json& arguments,
                                                   const auth::CallerInfo& caller,
                                                   const std::string& scope,
                                                   const std::vector<Reference>& references) const {
  auto key = RequireKey(arguments, "view", scope);
  if (!key) return key.error();
  auto target = ResolveTarget(arguments, references, "view", scope);
  if (!target) return target.error();
  // Filled by either branch, so that both scopes share one reply. The key shown is the one the
  // reader returned, not the one requested.
  std::string entry_key, value, value_type;
  if (IsDocumentScope(scope)) {
    if (!d_.doc_reader) return Unavailable("document metadata reader");
    auto entry = d_.doc_reader->GetDocumentMetadata(ctx, caller, *target, *key);
    if (!entry) return base::Fail(entry.error());
    entry_key = entry->key;
    value = entry->value;
    value_type = entry->value_type;
  } else {
    if (!d_.ws_reader) return Unavailable("workspace metadata reader");
    auto entry = d_.ws_reader->GetWorkspaceMetadata(ctx, &caller, *target, *key);
    if (!entry) return base::Fail(entry.error());
    entry_key = entry->key;
    value = entry->value;
    value_type = entry->value_type;
  }
  return common::Success(fmt::format("Metadata key {}", base::Quote(entry_key)),
                         {{IdKey(scope), *target},
                          {"key", entry_key},
                          {"value", value},
                          {"value_type", value_type},
                          {"action", "view"},
                          {"scope", scope}});
}

base::Result<ToolResult> MetadataTool::ExecuteList(const base::Context& ctx, const json& arguments,
                                                   const auth::CallerInfo& caller,
                                                   const std::string& scope,
                                                   const std::vector<Reference>& references) const {
  std::string prefix = Text(arguments, "key_prefix");
  auto limit_arg = GetIntFromInput(arguments, "limit");
  // Clamps before narrowing, so the cast to int cannot overflow: 5000000 becomes 1000000 and -7
  // becomes -1. An unreadable limit such as "ten" gives 0, the same as a missing one, and does not
  // fail the call.
  int limit = limit_arg ? static_cast<int>(std::clamp<int64_t>(*limit_arg, -1, 1000000)) : 0;
  auto target = ResolveTarget(arguments, references, "list", scope);
  if (!target) return target.error();
  // Starts as an explicit array so that an empty listing is sent as [] and not as null.
  json entries = json::array();
  if (IsDocumentScope(scope)) {
    if (!d_.doc_reader) return Unavailable("document metadata reader");
    auto rows = d_.doc_reader->ListDocumentMetadata(ctx, caller, *target, {prefix, limit});
    if (!rows) return base::Fail(rows.error());
    for (const auto& e : *rows)
      entries.push_back({{"key", e.key}, {"value", e.value}, {"value_type", e.value_type}});
  } else {
    if (!d_.ws_reader) return Unavailable("workspace metadata reader");
    auto rows = d_.ws_reader->ListWorkspaceMetadata(ctx, &caller, *target, {prefix, limit});
    if (!rows) return base::Fail(rows.error());
    for (const auto& e : *rows)
      entries.push_back({{"key", e.key}, {"value", e.value}, {"value_type", e.value_type}});
  }
  // Read before entries is moved into the payload. It counts the rows returned under the given
  // prefix and limit, and picks the ending: 1 gives "entry", 0 or 2 give "entries".
  const size_t count = entries.size();
  return common::Success(fmt::format("Listed {} metadata entr{}", count, count == 1 ? "y" : "ies"),
                         {{"action", "list"},
                          {"scope", scope},
                          {"found_count", count},
                          {"entries", std::move(entries)},
                          {IdKey(scope), *target}});
}

base::Result<ToolResult> MetadataTool::ExecuteRemove(
    const base::Context& ctx, const json& arguments, const auth::CallerInfo& caller,
    const std::string& scope, const std::vector<Reference>& references) const {
  auto key = RequireKey(arguments, "remove", scope);
  if (!key) return key.error();
  // Tested before the target is resolved, so a reserved key is refused whatever document or
  // workspace is named.
  if (IsReservedMetadataKey(*key)) return ReservedKey(*key, "remove");
  auto target = ResolveTarget(arguments, references, "remove", scope);
  if (!target) return target.error();
  if (IsDocumentScope(scope)) {
    if (!d_.doc_deleter) return Unavailable("document metadata deleter");
    if (auto st = d_.doc_deleter->DeleteDocumentMetadata(ctx, caller, *target, *key); !st)
      return base::Fail(st.error());
  } else {
    if (!d_.ws_deleter) return Unavailable("workspace metadata deleter");
    if (auto st = d_.ws_deleter->DeleteWorkspaceMetadata(ctx, &caller, *target, *key); !st)
      return base::Fail(st.error());
  }
  return common::Success(
      fmt::format("Removed metadata key {} from {}", base::Quote(*key), scope),
      {{"action", "remove"}, {"scope", scope}, {IdKey(scope), *target}, {"key", *key}});
}

base::Result<ToolResult> MetadataTool::ExecuteFind(const base::Context& ctx, const json& arguments,
                                                   const auth::CallerInfo& caller) const {
  // Checked ahead of the arguments, so a deployment without a finder says so at once instead of
  // first asking for a valid request.
  if (!d_.doc_finder)
    return Correctable("Find unavailable", "document find is not configured on this deployment");
  auto request = common::ReadFindRequest(arguments);
  if (!request) return request.error();

  // The check for unknown workspaces is optional: with no provider, or one without the query
  // interface, the cast gives null and the search runs without it.
  if (auto* query = dynamic_cast<ws::WorkspaceQueryProvider*>(d_.workspace_provider.get())) {
    std::vector<std::string> missing =
        common::MissingWorkspaces(ctx, *query, caller.account_id, request->workspace_ids, "");
    if (missing.size() == 1) {
      return Correctable(
          "Workspace not found",
          fmt::format("Workspace not found: workspace_id '{}' does not exist.", missing.front()));
    }
    // Names all unknown ids in one answer, so that the caller can correct them together: w1 and w2
    // give "workspace_ids [w1, w2] do not exist". One unknown id is enough to stop the search,
    // even if others exist.
    if (missing.size() > 1) {
      return Correctable("Workspaces not found",
                         fmt::format("Workspaces not found: workspace_ids [{}] do not exist.",
                                     base::Join(missing, ", ")));
    }
  }

  auto found = d_.doc_finder->FindDocuments(ctx, caller.account_id, &*request);
  if (!found) return base::Fail(found.error());
  // The count is the finder's own figure and is not derived from the documents listed, unlike the
  // one in ExecuteList.
  return common::Success(fmt::format("Found {} document(s)", found->found_count),
                         {{"action", "find"},
                          {"scope", "document"},
                          {"found_count", found->found_count},
                          {"resolved_as", found->resolved_as},
                          {"documents", common::DocumentsPayload(found->documents)}});
}

}  // namespace tallowfen::tools::metadata
