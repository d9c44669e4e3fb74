/*
 * Answers one tool call by reading its arguments, calling the workspace provider or creator for
 * the caller's account and turning the outcome into a text with a JSON payload. Execute checks the
 * input, the account and the collaborator the action needs, in that order, before handing over to
 * the method of that action. Mistakes the caller can repair come back as ordinary results built by
 * Correctable, while other failures of the services are passed on as errors. The notification
 * builders word the same actions before and after the run, the second from payload keys the action
 * methods wrote.
 */
#include "tools/workspace/workspace_tool.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "errors/app_error.h"
#include "tools/common/common.h"
#include "tools/input.h"
#include "workspace/errors.h"

namespace tallowfen::tools::workspace {

namespace {

namespace ws = ::tallowfen::workspace;
using common::Correctable;
using nlohmann::json;

// "workspace_not_found" along the chain, or, without application errors, a missing record.
bool IsMissingWorkspace(const base::Error& err) {
  if (common::HasAppErrorCode(err, {ws::kCodeWorkspaceNotFound})) return true;
  // The error kind counts only when the chain holds no application error. An application error
  // with another code is thus not reported as a missing workspace, even if its kind is kNotFound.
  return base::As<errors::AppError>(err) == nullptr &&
         base::KindOf(err) == base::ErrorKind::kNotFound;
}

// Shared by info and list. The result is a value, not a failed Result, so the caller gets the
// advice as the tool's answer.
ToolResult WorkspaceNotFound(std::string_view id) {
  return Correctable(
      "Workspace not found",
      fmt::format("Workspace not found: workspace_id '{}' does not exist. Verify the workspace_id "
                  "is correct by checking the References section or the workspace list. If the "
                  "workspace was recently deleted, it may no longer be available.",
                  id));
}

// Reads an optional argument: a missing or unreadable value becomes the empty string and the
// reason is dropped. The text is not trimmed, so callers that need that do it themselves.
std::string Text(const json& arguments, std::string_view key) {
  auto v = GetStringFromInput(arguments, key);
  return v ? *v : std::string();
}

int ClampedLimit(int64_t limit) {
  // Clamping in 64 bits comes before the cast, which could otherwise change the value: 5000000000
  // becomes 1000000 here, but would wrap to 705032704 in a 32-bit int. Anything below -1 becomes
  // -1, and 0 passes unchanged.
  return static_cast<int>(std::clamp<int64_t>(limit, -1, 1000000));
}

}  // namespace

json WorkspaceInfoPayload(const ws::WorkspaceInfo& info) {
  // Started as an array so that a workspace without crumbs gives [] in the payload; a default json
  // value would stay null.
  json crumbs = json::array();
  for (const ws::WorkspacePathItem& c : info.workspace_path)
    crumbs.push_back({{"workspace_id", c.id}, {"name", c.name}});
  // Direct children get four keys each and their own sub_workspaces are not followed, so the
  // payload stays one level deep however deep the tree is.
  json children = json::array();
  for (const ws::WorkspaceInfo& c : info.sub_workspaces) {
    children.push_back({{"workspace_id", c.id},
                        {"name", c.name},
                        {"description", c.description},
                        {"path", c.path}});
  }
  return json{{"workspace_id", info.id},
              {"name", info.name},
              {"description", info.description},
              {"path", info.path},
              {"parent_id", info.parent_id},
              {"parent_name", info.parent_name},
              {"workspace_path", std::move(crumbs)},
              {"sub_workspaces", std::move(children)}};
}

std::shared_ptr<WorkspaceTool> NewWorkspaceTool(
    std::shared_ptr<ws::WorkspaceQueryProvider> provider,
    std::shared_ptr<ws::WorkspaceCreator> creator) {
  return std::make_shared<WorkspaceTool>(std::move(provider), std::move(creator));
}

std::string WorkspaceTool::Description() const {
  // The action names are spelled out here, in the enum of InputSchema, in the dispatch and closing
  // message of Execute, and in both notification builders. A new or renamed action has to change
  // in all of them.
  return base::Join(
      std::vector<std::string>{
          "Workspace access and creation. Not semantic search — use search_tool.",
          "",
          "action:",
          "- info — workspace details, parent, path, child workspaces (requires workspace_id)",
          "- list — document IDs and names in workspace (requires workspace_id)",
          "- find — match workspace name (where.field=name, where.match "
          "exact|contains|begins_with, where.value); optional parent_workspace_id",
          "- create — new workspace (requires name; optional description, parent_workspace as "
          "name or ID). Idempotent: returns existing workspace when name and parent match.",
      },
      "\n");
}

json WorkspaceTool::InputSchema() const {
  auto prop = common::SchemaProperty;
  json action = prop("string", "Action to perform: info, list, find, or create.");
  // The helper takes just a type and a description, so the allowed values are added to its result
  // afterwards.
  action["enum"] = {"info", "list", "find", "create"};
  json field =
      prop("string", "Workspace field to match. Only name is supported in this iteration.");
  field["enum"] = {"name"};
  json match = prop("string", "Match mode: exact, contains, or begins_with.");
  match["enum"] = {"exact", "contains", "begins_with"};
  json where = prop("object", "Predicate for find.");
  where["properties"] = {{"field", field},
                         {"match", match},
                         {"value", prop("string", "Value to compare against the workspace name.")}};
  where["required"] = {"field", "match", "value"};
  // Only action is required at the top level, because the other arguments depend on which action
  // is chosen. The Execute methods check those themselves, for example workspace_id for info and
  // list.
  return json{
      {"type", "object"},
      {"properties",
       {{"action", action},
        {"workspace_id", prop("string", "Workspace ID. Required for info and list.")},
        {"parent_workspace_id", prop("string", "Optional parent workspace ID to scope find.")},
        {"name", prop("string", "Workspace name. Required for create.")},
        {"description", prop("string", "Workspace description. Optional for create.")},
        {"parent_workspace", prop("string", "Parent workspace name or ID. Optional for create.")},
        {"where", where},
        {"limit", prop("integer", "Maximum rows to return for list or find.")}}},
      {"required", {"action"}}};
}

std::vector<ResourceBinding> WorkspaceTool::ResourceBindings() const {
  // parent_workspace is not bound here: it may hold a name instead of an ID, and it is passed to
  // the creator as a reference to resolve.
  return {{{"workspace_id", "parent_workspace_id"}, {}, std::string(kResourceWorkspace), false}};
}

base::Result<ToolResult> WorkspaceTool::Execute(const base::Context& ctx, const json& arguments,
                                                const auth::CallerInfo* caller,
                                                const std::vector<Reference>& references) const {
  (void)references;
  // Runs before any argument is read. Its error text goes into the answer, so the caller can
  // correct the call.
  if (auto st = ValidateToolInput(arguments, {"action"}); !st)
    return Correctable("Input validation failed", st.error().Text());
  // The account ID scopes each provider and creator call below, so a call without one stops here,
  // before any of them.
  if (caller == nullptr || caller->account_id.empty())
    return Correctable("Missing account", "caller account ID is required");
  auto action_arg = GetStringFromInput(arguments, "action");
  if (!action_arg) return Correctable("Invalid action parameter", action_arg.error().Text());
  const std::string& action = *action_arg;
  // The three reading actions need the provider and create needs the creator. Testing this before
  // the dispatch lets the action methods use the pointers unchecked; a new action must be added to
  // one of the two tests. A tool built with a provider alone still answers info, list and find.
  const bool reads = action == "find" || action == "info" || action == "list";
  if (reads && !provider_) {
    return Correctable("Workspace tool unavailable",
                       "workspace provider is not configured on this deployment");
  }
  if (action == "create" && !creator_) {
    return Correctable("Workspace tool unavailable",
                       "workspace creator is not configured on this deployment");
  }
  if (action == "info") return ExecuteInfo(ctx, arguments, caller->account_id);
  if (action == "list") return ExecuteList(ctx, arguments, caller->account_id);
  if (action == "find") return ExecuteFind(ctx, arguments, caller->account_id);
  if (action == "create") return ExecuteCreate(ctx, arguments, caller->account_id);
  // Reached by an action outside the four, since the collaborator tests above let an unknown name
  // through.
  return Correctable(
      "Invalid action parameter",
      fmt::format("action '{}' is not recognized. Use one of: info, list, find, create", action));
}

base::Result<ToolResult> WorkspaceTool::ExecuteInfo(const base::Context& ctx, const json& arguments,
                                                    const std::string& account_id) const {
  auto id_arg = GetStringFromInput(arguments, "workspace_id");
  if (!id_arg) return Correctable("Missing workspace_id", "workspace_id is required for info");
  std::string id(base::TrimSpace(*id_arg));
  auto info = provider_->GetWorkspaceInfo(ctx, account_id, id);
  if (!info) {
    // A missing workspace is something the caller can correct by sending another ID. Other
    // provider errors go out as a failed Result.
    if (IsMissingWorkspace(info.error())) return WorkspaceNotFound(id);
    return base::Fail(info.error());
  }
  return common::Success(fmt::format("Workspace '{}' has {} direct sub-workspace(s)", info->name,
                                     info->sub_workspaces.size()),
                         {{"action", "info"}, {"workspace", WorkspaceInfoPayload(*info)}});
}

base::Result<ToolResult> WorkspaceTool::ExecuteList(const base::Context& ctx, const json& arguments,
                                                    const std::string& account_id) const {
  auto id_arg = GetStringFromInput(arguments, "workspace_id");
  if (!id_arg) return Correctable("Missing workspace_id", "workspace_id is required for list");
  std::string id(base::TrimSpace(*id_arg));
  // The limit is read before the provider is called, so an unusable value costs no query.
  auto limit = GetIntFromInput(arguments, "limit");
  if (!limit) return Correctable("Invalid limit", limit.error().Text());
  auto docs = provider_->ListWorkspaceDocuments(ctx, account_id, id, ClampedLimit(*limit));
  if (!docs) {
    if (IsMissingWorkspace(docs.error())) return WorkspaceNotFound(id);
    return base::Fail(docs.error());
  }
  json documents = json::array();
  for (const ws::WorkspaceDocumentSummary& d : *docs)
    documents.push_back({{"document_id", d.id}, {"name", d.name}});
  // Taken before documents is moved into the payload. The entries of the braced list are built in
  // order, so a size read at found_count would see the emptied value and give 0. It counts the
  // rows returned, which the limit may have cut.
  const size_t count = documents.size();
  return common::Success(fmt::format("Found {} document(s)", count),
                         {{"action", "list"},
                          {"workspace_id", id},
                          {"documents", std::move(documents)},
                          {"found_count", count}});
}

base::Result<ToolResult> WorkspaceTool::ExecuteFind(const base::Context& ctx, const json& arguments,
                                                    const std::string& account_id) const {
  // Unlike the other arguments, the predicate is a nested object; one that cannot be read is
  // answered with the shape it should have.
  auto where = common::ReadWhere(arguments);
  if (!where)
    return Correctable("Missing where", "where must be an object with field, match, and value");
  // The field is left out of this test because it has a default below. Blanks alone count as
  // missing for match and value.
  if (base::TrimSpace(where->match).empty() || base::TrimSpace(where->value).empty())
    return Correctable("Invalid where", "where.match and where.value are required");
  // A missing or blank parent becomes the empty string in the request.
  std::string parent(base::TrimSpace(Text(arguments, "parent_workspace_id")));
  auto limit = GetIntFromInput(arguments, "limit");
  if (!limit) return Correctable("Invalid limit", limit.error().Text());
  ws::WorkspaceFindRequest request;
  request.parent_workspace_id = parent;
  std::string field(base::TrimSpace(where->field));
  // Field and match are trimmed and an empty field means name, but the value goes on as it was
  // given. With field " ", match " exact " and value "Q3 ", the request holds name, exact and "Q3
  // " with its trailing blank.
  request.where = {field.empty() ? "name" : field, std::string(base::TrimSpace(where->match)),
                   where->value};
  request.limit = ClampedLimit(*limit);
  auto found = provider_->FindWorkspaces(ctx, account_id, request);
  if (!found) return base::Fail(found.error());
  json workspaces = json::array();
  for (const ws::WorkspaceInfo& w : found->workspaces)
    workspaces.push_back(WorkspaceInfoPayload(w));
  // The count is the provider's own figure, not the size of the array built above, and it is used
  // for both the text and the payload.
  return common::Success(fmt::format("Found {} workspace(s)", found->found_count),
                         {{"action", "find"},
                          {"found_count", found->found_count},
                          {"resolved_as", found->resolved_as},
                          {"workspaces", std::move(workspaces)}});
}

base::Result<ToolResult> WorkspaceTool::ExecuteCreate(const base::Context& ctx,
                                                      const json& arguments,
                                                      const std::string& account_id) const {
  // A missing name and one made of blanks both end up empty here and get the same answer. "  Plans
  // " is created as "Plans".
  std::string name(base::TrimSpace(Text(arguments, "name")));
  if (name.empty()) return Correctable("Missing name", "name is required for create");
  ws::CreateWorkspaceRequest request;
  request.name = name;
  // Description and parent reference are passed untrimmed; either is empty when not given.
  request.description = Text(arguments, "description");
  request.parent_ref = Text(arguments, "parent_workspace");
  auto created = creator_->CreateWorkspace(ctx, account_id, request);
  if (!created) {
    // Null when the chain holds no application error, hence the test before each look at the code.
    const errors::AppError* app = base::As<errors::AppError>(created.error());
    // Used in the messages alone: with no parent given, the quoted words read 'parent workspace'
    // instead of an empty pair of quotes.
    std::string ref = request.parent_ref.empty() ? "parent workspace" : request.parent_ref;
    // The three codes handled here describe input the caller can change. The name error shows the
    // service's own message, while the two parent errors name the reference that was sent.
    if (app != nullptr && app->code == ws::kCodeInvalidWorkspaceName)
      return Correctable("Invalid workspace name", app->message);
    if (app != nullptr && app->code == ws::kCodeParentWorkspaceNotFound) {
      return Correctable("Parent workspace not found",
                         fmt::format("Parent workspace not found: '{}' does not exist in your "
                                     "account. Verify the parent_workspace name or ID is correct.",
                                     ref));
    }
    if (app != nullptr && app->code == ws::kCodeAmbiguousWorkspaceReference) {
      return Correctable(
          "Ambiguous parent workspace",
          fmt::format("Multiple workspaces match '{}'. Use a workspace ID or a more specific name.",
                      ref));
    }
    // Anything else is not the caller's to repair and leaves as a failed Result.
    return base::Fail(created.error());
  }
  // Refers into created, which therefore has to outlive the payload built below.
  const ws::WorkspaceInfo& w = created->workspace;
  // Finding an existing workspace is a success too; the text and the two flags in the payload tell
  // the outcomes apart.
  std::string text = created->already_exists ? fmt::format("Workspace '{}' already exists", w.name)
                                             : fmt::format("Created workspace '{}'", w.name);
  // Some fields stand both at the top level and inside workspace. BuildPostExecutionNotification
  // reads action and name from the top level, so these must stay there.
  return common::Success(std::move(text), {{"action", "create"},
                                           {"workspace_id", w.id},
                                           {"name", w.name},
                                           {"description", w.description},
                                           {"parent_id", w.parent_id},
                                           {"workspace", WorkspaceInfoPayload(w)},
                                           {"created", created->created},
                                           {"already_exist", created->already_exists}});
}

std::string WorkspaceTool::BuildPreExecutionNotification(
    const ToolCallNotificationRequest& request) const {
  const json& args = request.arguments;
  // The arguments are not assumed to be valid here: a wrong shape or an unknown action gives an
  // empty text rather than an error.
  if (!args.is_object()) return {};
  auto action = args.find("action");
  if (action == args.end() || !action->is_string()) return {};
  // get_ref throws when the value is not a string, so the type test above has to come first. The
  // reference points into the request and copies nothing.
  const std::string& a = action->get_ref<const std::string&>();
  if (a == "find") return "Finding workspaces";
  if (a == "info") return "Inspecting workspace";
  if (a == "list") return "Listing workspace documents";
  if (a == "create") {
    // Trimmed as in ExecuteCreate, so the notification shows the name that will be asked for.
    std::string name(base::TrimSpace(common::StringOr(args, "name")));
    if (name.empty()) return "Creating workspace";
    return fmt::format("Creating workspace '{}'", common::ShortName(name));
  }
  return {};
}

std::string WorkspaceTool::BuildPostExecutionNotification(
    const ToolResult& result, const ToolCallNotificationRequest& request) const {
  (void)request;
  const json& data = result.data;
  // A failed call has no closing notification, whatever its payload holds.
  if (!result.succeeded || !data.is_object()) return {};
  std::string action = common::StringOr(data, "action");
  auto count = data.find("found_count");
  // The test accepts unsigned numbers too, which matters because ExecuteList stores a size_t.
  // Without a usable count, find and list give an empty text.
  const bool counted = count != data.end() && count->is_number_integer();
  if (action == "find")
    return counted ? fmt::format("Found {} workspace(s)", count->get<int64_t>()) : "";
  if (action == "info") return "Workspace inspected";
  if (action == "list")
    return counted ? fmt::format("Found {} document(s)", count->get<int64_t>()) : "";
  if (action == "create") {
    // This is the name the service returned, which ExecuteCreate put in the payload, not the one
    // in the request.
    std::string name = common::StringOr(data, "name");
    if (name.empty()) return "Created workspace";
    return fmt::format("Created workspace '{}'", common::ShortName(name));
  }
  return {};
}

}  // namespace tallowfen::tools::workspace
