/*
 * Turns one JSON tool call into a line-based operation on a stored document. Execute first checks
 * the arguments, which come from a model, and then sends create and find off on their own paths.
 * The other actions go on to share one fetch of the document, whose text is split into lines and
 * handed to the method for the action, with a lock around those that write. Mistakes the model can
 * mend come back as Correctable results, while lock and store failures mostly travel as base::Fail
 * errors. The instance keeps only its dependencies, so state for a call lives in locals.
 */
#include "tools/edit/document_tool.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/strings.h"
#include "log/log.h"
#include "metadata/metadata.h"
#include "tools/common/common.h"
#include "tools/input.h"

namespace tallowfen::tools::edit {

namespace {

using common::Correctable;
using nlohmann::json;

// The schema's enum and the "Action must be one of" message both take their order from here. A new
// action also needs a line in RequiredFields, a place in the IsOneOf sets of Execute and its own
// dispatch branch, because a name without a branch would end up in ExecuteRename.
constexpr std::array<std::string_view, 10> kActions = {
    "read", "insert", "replace", "delete", "info", "locate", "rename", "create", "append", "find"};

bool IsOneOf(std::string_view action, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), action) != set.end();
}

// Supplies the field lists quoted in error messages, so it has to agree with the list in
// Description. The bare "action" at the end serves unknown action names, which can reach the
// document_id check in Execute before their name is checked.
std::string RequiredFields(std::string_view action) {
  if (action == "read") return "action, document_id, from_line, to_line";
  if (action == "info") return "action, document_id";
  if (action == "locate") return "action, document_id, content";
  if (action == "find") return "action, workspace_ids, where (field, match, value)";
  if (action == "insert") return "action, document_id, from_line, content";
  if (action == "append") return "action, document_id, content";
  if (action == "replace") return "action, document_id, from_line, to_line, content";
  if (action == "delete") return "action, document_id, from_line, to_line";
  if (action == "rename") return "action, document_id, new_name";
  if (action == "create") return "action, workspace_id, title";
  return "action";
}

// A value that cannot be read becomes an empty string and its error is dropped. Callers therefore
// test for emptiness, and cannot tell an absent key from a blank one by this result alone.
std::string OptionalString(const json& arguments, std::string_view key) {
  auto v = GetStringFromInput(arguments, key);
  return v ? *v : std::string();
}

ToolResult DocumentNotFound(std::string_view document_id) {
  return Correctable(
      "Document not found",
      fmt::format("Document not found: document_id '{}' does not exist. Please double-check the "
                  "document_id from the References section and retry with the exact ID.",
                  document_id));
}

const auth::CallerInfo& Who(const auth::CallerInfo* caller) {
  static const auth::CallerInfo kNobody;
  return caller ? *caller : kNobody;
}

}  // namespace

// After construction d_.locks is never null, which is why Execute uses it without a check. The
// other dependencies may stay null and are tested where they are used.
DocumentTool::DocumentTool(DocumentToolDeps deps) : d_(std::move(deps)) {
  if (!d_.locks) {
    // The process-wide table, never destroyed.
    d_.locks =
        std::shared_ptr<DocumentLockTable>(&DocumentLockTable::Shared(), [](DocumentLockTable*) {});
  }
}

std::shared_ptr<DocumentTool> NewDocumentTool(DocumentToolDeps deps) {
  return std::make_shared<DocumentTool>(std::move(deps));
}

// This text is what the model reads before choosing an action, so a change to the checks in
// Execute needs a matching change here. The range limit is formatted in from kRangeLimit and
// follows it without an edit.
std::string DocumentTool::Description() const {
  const std::vector<std::string> lines = {
      "Read and edit plain-text documents by line (1-based, inclusive). Not semantic search — use "
      "search_tool.",
      "",
      "document_id: required for every action except create and find. When editing the open "
      "document, use document_id from chat References if you do not have an id.",
      "",
      "Required fields by action (send every field listed):",
      "- read: action, document_id, from_line, to_line",
      "- info: action, document_id",
      "- locate: action, document_id, content",
      "- find: action, workspace_ids, where (field, match, value); optional limit",
      "- insert: action, document_id, from_line, content",
      "- append: action, document_id, content (no line numbers)",
      "- replace: action, document_id, from_line, to_line, content",
      "- delete: action, document_id, from_line, to_line",
      "- rename: action, document_id, new_name",
      "- create: action, workspace_id, title; optional initial_content",
      "",
      "Choosing an action:",
      "- Add new text at end of an existing doc → append",
      "- Change existing lines → replace (use read or locate first for line numbers)",
      "- New file → create",
      "",
      R"(Example replace: {"action":"replace","document_id":"<id>","from_line":1,"to_line":10,"content":"..."})",
      "",
      fmt::format("Max {} characters per read range.", kRangeLimit),
      "Do not: use info/locate for body text (use read); use find for semantic search (use "
      "search_tool).",
  };
  return base::Join(lines, "\n");
}

// Only "action" is required at the top level, because the other fields depend on which action is
// chosen. The schema states those needs in prose and Execute enforces them.
json DocumentTool::InputSchema() const {
  auto prop = common::SchemaProperty;
  json action = prop("string",
                     "Operation. See required-fields-by-action in tool description (e.g. replace "
                     "needs document_id, from_line, to_line, content).");
  // The names are copied into strings first, so the enum follows kActions without a second list to
  // maintain.
  action["enum"] = json(std::vector<std::string>(kActions.begin(), kActions.end()));
  json workspace_ids = prop("array", "Workspace IDs to search. Required: find.");
  workspace_ids["items"] = {{"type", "string"}};
  json match = prop("string", "exact, contains, or begins_with.");
  // A braced list of plain strings becomes a JSON array. The library builds an object only when
  // every element is itself a pair that starts with a string.
  match["enum"] = {"exact", "contains", "begins_with"};
  json where = prop("object", "Find predicate. Required: find.");
  where["properties"] = {
      {"field",
       prop("string", "Column (name, path, title, status) or metadata key; optional doc. prefix.")},
      {"match", match},
      {"value", prop("string", "Value to match.")}};
  where["required"] = {"field", "match", "value"};
  json properties = {
      {"action", action},
      {"document_id",
       prop("string",
            "Target document. Required for read, info, locate, insert, append, "
            "replace, delete, rename. Use References document_id for the open doc.")},
      {"workspace_id", prop("string", "Target workspace. Required: create.")},
      {"workspace_ids", workspace_ids},
      {"where", where},
      {"limit", prop("integer", "Max results for find (optional).")},
      {"title", prop("string", "New document title. Required: create.")},
      {"initial_content", prop("string", "Initial body for create (optional).")},
      {"from_line", prop("integer",
                         "Start line (1-based). Required: read, insert, replace, delete. Not used "
                         "for append, info, locate, rename, create, find.")},
      {"to_line", prop("integer",
                       "End line (1-based, inclusive). Required for replace (do not omit). Also "
                       "required: read, delete.")},
      {"content", prop("string",
                       "Text to write or substring to locate. Required: insert, replace, append, "
                       "locate.")},
      {"new_name", prop("string", "New title. Required: rename.")},
  };
  return json{{"type", "object"}, {"properties", properties}, {"required", {"action"}}};
}

// Ties argument names to the kind of resource they identify. The single workspace_id of create and
// the workspace_ids list of find share one binding, so a new argument that names a document or
// workspace belongs here too.
std::vector<ResourceBinding> DocumentTool::ResourceBindings() const {
  return {
      {{"document_id"}, {"document_id"}, std::string(kResourceDocument), false},
      {{"workspace_id", "workspace_ids"}, {"workspace_id"}, std::string(kResourceWorkspace), false},
  };
}

// The order of the steps matters: cheap argument checks come first, so a malformed call neither
// waits for a lock nor touches the store. Everything after the lock works on the text fetched
// under it.
base::Result<ToolResult> DocumentTool::Execute(const base::Context& ctx, const json& arguments,
                                               const auth::CallerInfo* caller,
                                               const std::vector<Reference>& references) const {
  // 1-2. The action.
  if (auto st = ValidateToolInput(arguments, {"action"}); !st)
    return Correctable("Input validation failed", st.error().Text());
  auto action_arg = GetStringFromInput(arguments, "action");
  if (!action_arg) return Correctable("Invalid action parameter", action_arg.error().Text());
  const std::string action = *action_arg;

  // 3. Optional texts.
  const std::string workspace_id(base::TrimSpace(OptionalString(arguments, "workspace_id")));
  // The ids are trimmed but the title is not. A title such as " Plan " passes the blank test
  // below, which trims only for the comparison, and goes to the store with its spaces.
  const std::string title = OptionalString(arguments, "title");
  const std::string initial_content = OptionalString(arguments, "initial_content");
  std::string document_id(base::TrimSpace(OptionalString(arguments, "document_id")));

  // 4. What create needs, and the document id of every other action but find.
  if (action == "create") {
    if (workspace_id.empty())
      return Correctable("Missing workspace_id", "workspace_id is required for create action");
    if (base::TrimSpace(title).empty())
      return Correctable("Missing title", "title is required for create action");
    // The limit is inclusive, so a title of exactly kMaxNameBytes bytes is accepted.
    if (title.size() > document::kMaxNameBytes) {
      return Correctable(
          "Invalid title",
          fmt::format("title exceeds maximum length of {} characters", document::kMaxNameBytes));
    }
  } else if (action != "find") {
    auto resolved = common::ResolveDocumentIDFromReferences(document_id, references);
    if (!resolved) return Correctable("Invalid document_id", resolved.error().Text());
    // From here on the resolved id replaces the one that was sent. Resolving has to come before
    // the lock, otherwise two spellings of one document could take two different locks.
    document_id = *resolved;
    if (document_id.empty()) {
      return Correctable(
          "Invalid document_id",
          fmt::format("document_id is required for action '{}'. Required fields: {}. Use chat "
                      "References document_id when editing the open document.",
                      action, RequiredFields(action)));
    }
  }

  // 5-6. Line numbers; actions that do not use them ignore unreadable values.
  const bool lines_unused =
      IsOneOf(action, {"info", "locate", "create", "rename", "append", "find"});
  // Zero stands for "no line given". It is also what remains when an action that ignores line
  // numbers was sent an unreadable value, whereas insert, which is not in that set, fails on an
  // unreadable from_line or to_line.
  int64_t from_line = 0;
  if (auto v = GetIntFromInput(arguments, "from_line"); v) {
    from_line = *v;
  } else if (!lines_unused) {
    return Correctable("Invalid from_line parameter", v.error().Text());
  }
  int64_t to_line = 0;
  if (auto v = GetIntFromInput(arguments, "to_line"); v) {
    to_line = *v;
  } else if (!lines_unused) {
    return Correctable("Invalid to_line parameter", v.error().Text());
  }

  // 7. Content and the new name.
  const std::string content = OptionalString(arguments, "content");
  const std::string new_name = OptionalString(arguments, "new_name");
  // Kept apart from new_name because OptionalString turns both an absent and a blank value into
  // "". With the flag, rename can report a missing field and an empty one differently.
  const bool has_new_name = arguments.contains("new_name");

  // 8-14. The action and what it requires.
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end()) {
    return Correctable("Invalid action", fmt::format("Action must be one of: {}. Got: {}",
                                                     fmt::join(kActions, ", "), action));
  }
  if (action == "rename") {
    if (!has_new_name)
      return Correctable("Missing new_name",
                         fmt::format("new_name is required for action '{}'", action));
    if (base::TrimSpace(new_name).empty())
      return Correctable("Invalid new_name", "new_name cannot be empty");
  }
  // An explicit 0 counts as missing too, since lines start at 1. insert is left out because it
  // needs only a starting line.
  if (IsOneOf(action, {"read", "replace", "delete"}) && to_line == 0) {
    return Correctable("Missing to_line",
                       fmt::format("to_line is required for action '{}'. Required fields: {}",
                                   action, RequiredFields(action)));
  }
  // An empty string is refused even when it was sent on purpose, so replace cannot serve as a
  // delete. The content is not trimmed: a single space passes.
  if (IsOneOf(action, {"insert", "replace", "locate", "append"}) && content.empty())
    return Correctable("Missing content",
                       fmt::format("content is required for action '{}'", action));
  if (action == "rename" && new_name.size() > document::kMaxNameBytes) {
    return Correctable(
        "Invalid new_name",
        fmt::format("new_name exceeds maximum length of {} characters", document::kMaxNameBytes));
  }
  const bool ranged = IsOneOf(action, {"read", "insert", "replace", "delete"});
  // This also catches a from_line that was left at 0, since there is no separate message for a
  // missing one.
  if (ranged && from_line < 1) {
    return Correctable("Invalid from_line",
                       fmt::format("from_line must be at least {}, got {}", 1, from_line));
  }
  if (ranged && to_line > 0 && to_line < from_line) {
    return Correctable("Invalid to_line",
                       fmt::format("to_line ({}) must be greater than or equal to from_line ({})",
                                   to_line, from_line));
  }

  // 15. Actions without a fetched document.
  if (action == "create") return ExecuteCreate(ctx, workspace_id, title, initial_content, caller);
  // find works through d_.finder and needs no editor, so it has to leave before the editor check
  // below. create leaves here as well and repeats that check itself.
  if (action == "find") return ExecuteFind(ctx, arguments, caller);

  if (!d_.editor)
    return Correctable("Document tool unavailable", "document editor is not configured");
  const auth::CallerInfo& who = Who(caller);

  // Writers hold the document's lock from the fetch below until their write is done.
  const bool edits_text = IsOneOf(action, {"insert", "append", "replace", "delete"});
  // Declared at this level so that the hold lasts until Execute returns, after the dispatched
  // method has written. It stays empty for read, info and locate, which take no lock and may run
  // while a writer is at work.
  std::optional<DocumentLockTable::Held> held;
  if (edits_text || action == "rename") {
    // The lock must come before GetDocument. If two appends fetched first, both could start from
    // the same ten lines, and the later write would wipe out the earlier one.
    auto acquired = d_.locks->Acquire(ctx, document_id);
    if (!acquired) {
      log::Error()
          .Err(acquired.error())
          .Str("document_id", document_id)
          .Msg("Failed to lock document for editing");
      return base::Fail(NewDocumentUpdateFailedError(document_id, acquired.error()));
    }
    // Moved out because acquired ends with this block, while the hold is needed through the fetch
    // and the write.
    held.emplace(std::move(*acquired));
  }

  // 16. The document.
  auto doc = d_.editor->GetDocument(ctx, who, document_id);
  if (!doc) {
    log::Error().Err(doc.error()).Str("document_id", document_id).Msg("Failed to fetch document");
    // An unknown id becomes a result the model can answer with a corrected id. Other fetch errors
    // are passed up as failures.
    if (common::IsDocumentNotFoundError(doc.error())) return DocumentNotFound(document_id);
    return base::Fail(NewDocumentFetchFailedError(document_id, doc.error()));
  }

  // 17. Text extracted from an uploaded file is not edited here.
  if (edits_text && doc->HasFile()) {
    // The condition uses edits_text, which does not include rename, so a document with a file can
    // still be renamed, read and searched.
    return Correctable(
        "Document is not editable",
        fmt::format("document_id {} is not editable (has document_file_id)", document_id));
  }

  // 18-19. The lines, and the range limit (lifted for a workflow's own tool steps).
  const Lines lines = SplitIntoLines(doc->text_content.value_or(""));
  // insert is exempt because it takes in no existing range. For replace and delete the limit
  // measures the lines being replaced or removed, not the length of the new content.
  if (!metadata::IsWorkflowDirectToolCall(ctx) && action != "insert" && to_line > 0) {
    int64_t chars = CalculateRangeCharacters(lines, from_line, to_line);
    if (chars > kRangeLimit) {
      int64_t suggested = CalculateSuggestedToLine(lines, from_line);
      std::string suggestion;
      // A hint is given only when it shortens the request and still covers a line. For L10-L50, a
      // suggestion of 30 is offered, while 9 would be an invalid range and 50 would repeat the
      // request.
      if (suggested >= from_line && suggested < to_line) {
        suggestion = fmt::format(
            " Try using to_line={} (from_line={} to to_line={} would fit within the limit).",
            suggested, from_line, suggested);
      }
      // Both ends belong to the range, hence the + 1. For example, 12345 characters over L11-L20
      // are 10 lines, shown as 1234.5 per line; the casts keep the fraction that integer division
      // would drop.
      double average = static_cast<double>(chars) / static_cast<double>(to_line - from_line + 1);
      return Correctable(
          "Range too large",
          fmt::format("Requested range L{}-L{} ({} characters) exceeds limit ({}). Average: {:.1f} "
                      "chars/line.{}",
                      from_line, to_line, chars, kRangeLimit, average, suggestion));
    }
  }

  // 20. Dispatch.
  Result result = [&]() -> Result {
    if (action == "read") return ExecuteRead(lines, from_line, to_line);
    if (action == "info") return ExecuteInfo(ctx, who, document_id);
    if (action == "locate") return ExecuteLocate(lines, document_id, content);
    if (action == "insert") return ExecuteInsert(ctx, who, document_id, lines, from_line, content);
    if (action == "append") return ExecuteAppend(ctx, who, document_id, lines, content);
    if (action == "replace")
      return ExecuteReplace(ctx, who, document_id, lines, from_line, to_line, content);
    if (action == "delete") return ExecuteDelete(ctx, who, document_id, lines, from_line, to_line);
    // rename needs no test because it is the one name left: the list check above rejected unknown
    // actions, and create and find have already returned. A new action must get its branch before
    // this line.
    return ExecuteRename(ctx, who, document_id, new_name);
  }();

  // 21. The document's name (before a rename) for the titles.
  if (result && result->data.is_object() && !result->data.contains("name"))
    result->data["name"] = doc->name;
  // The name comes from the fetch made before dispatch, so a rename result carries the old title
  // in "name" and the new one in "new_name". info supplies its own name, which is kept.
  return result;
}

base::Result<ToolResult> DocumentTool::ExecuteRead(const Lines& lines, int64_t from,
                                                   int64_t to) const {
  auto range = ExtractLineRange(lines, from, to);
  // A range that cannot be extracted is reported as correctable, so the model can ask again with
  // other line numbers.
  if (!range) return Correctable("Read failed", range.error().Text());
  std::string content = FormatLineRange(*range, from);
  // Detection runs on the formatted text rather than on the raw lines, so a change to
  // FormatLineRange also changes what the detector sees.
  ImageDetection image = DetectImageContent(content);
  std::string text = fmt::format("Content from L{}-L{}", from, to);
  // line_count is the size of the requested range with both ends included: L3-L7 gives 7 - 3 + 1 =
  // 5.
  json data = {{"action", "read"},
               {"from_line", from},
               {"to_line", to},
               {"content", content},
               {"line_count", to - from + 1}};
  // The content is still returned when it looks like an image. The warning goes into both the text
  // and the data, so a reader of either one sees it.
  if (image.detected) {
    std::string warning = fmt::format(
        "\u26a0\ufe0f WARNING: This content appears to {}. This is likely base64-encoded image "
        "data, not readable text content. Consider reading a different line range.",
        image.reason);
    text += "\n\n" + warning;
    data["contains_image_data"] = true;
    data["image_warning"] = warning;
  }
  return common::Success(std::move(text), std::move(data));
}

base::Result<ToolResult> DocumentTool::ExecuteInfo(const base::Context& ctx,
                                                   const auth::CallerInfo& caller,
                                                   const std::string& document_id) const {
  // Execute has already fetched this document, but only its id is passed in, so it is read again.
  // No lock is held for info, which means the document can have changed or vanished since, and
  // not-found is handled once more.
  auto doc = d_.editor->GetDocument(ctx, caller, document_id);
  if (!doc) {
    log::Error()
        .Err(doc.error())
        .Str("document_id", document_id)
        .Msg("Failed to fetch document for info");
    if (common::IsDocumentNotFoundError(doc.error())) return DocumentNotFound(document_id);
    return base::Fail(NewDocumentFetchFailedError(document_id, doc.error()));
  }
  int64_t line_count = 0;
  // With a provider the count comes from a separate call and may reflect a later state than the
  // name. Without one it is counted from the text just fetched, with absent text taken as empty.
  if (d_.metadata_provider) {
    auto count = d_.metadata_provider->GetDocumentLineCount(ctx, caller, document_id);
    if (!count) {
      log::Error()
          .Err(count.error())
          .Str("document_id", document_id)
          .Msg("Failed to get document line count");
      if (common::IsDocumentNotFoundError(count.error())) return DocumentNotFound(document_id);
      return base::Fail(NewDocumentFetchFailedError(document_id, count.error()));
    }
    line_count = *count;
  } else {
    line_count = document::CountLines(doc->text_content.value_or(""));
  }
  // The same test by which Execute refuses text edits, so the two have to change together.
  const bool editable = !doc->HasFile();
  log::Info()
      .Str("document_id", document_id)
      .Str("name", doc->name)
      .Int64("line_count", line_count)
      .Bool("is_editable", editable)
      .Msg("Retrieved document info");
  std::string text = fmt::format(
      "**Document Information**\n\n- **ID**: {}\n- **Name**: {}\n- **Line Count**: {}\n- "
      "**Editable**: {}",
      doc->id, doc->name, line_count, editable ? "Yes" : "No");
  return common::Success(std::move(text), {{"action", "info"},
                                           {"document_id", document_id},
                                           {"name", doc->name},
                                           {"line_count", line_count},
                                           {"is_editable", editable}});
}

base::Result<ToolResult> DocumentTool::ExecuteLocate(const Lines& lines,
                                                     const std::string& document_id,
                                                     const std::string& search) const {
  std::vector<ContentMatch> matches = FindContentMatches(lines, search);
  std::vector<int64_t> numbers;
  std::vector<std::string> labels;
  for (const ContentMatch& m : matches) {
    numbers.push_back(m.line_number);
    labels.push_back(fmt::format("L{}", m.line_number));
  }
  // Built before the branch so that a search with no match returns the same fields, with empty
  // lists and a count of 0. The vectors are copied in, which leaves numbers usable for the log
  // below.
  json data = {{"action", "locate"}, {"document_id", document_id},
               {"content", search},  {"line_numbers", numbers},
               {"matches", matches}, {"match_count", static_cast<int64_t>(matches.size())}};
  // Finding nothing is a success, not a failure: the search ran and its answer is "none".
  if (matches.empty()) {
    log::Debug()
        .Str("document_id", document_id)
        .Str("search_content", search)
        .Msg("Locate found no matches");
    return common::Success(fmt::format("No matches for '{}'", search), std::move(data));
  }
  log::Debug()
      .Str("document_id", document_id)
      .Str("search_content", search)
      .Int64("match_count", static_cast<int64_t>(matches.size()))
      .Any("line_numbers", numbers)
      .Msg("Located text in document");
  return common::Success(fmt::format("Found '{}' at line(s): {}", search, base::Join(labels, ", ")),
                         std::move(data));
}

base::Result<ToolResult> DocumentTool::ExecuteFind(const base::Context& ctx, const json& arguments,
                                                   const auth::CallerInfo* caller) const {
  if (!d_.finder)
    return Correctable("Find unavailable", "document find is not configured on this deployment");
  // The account id limits both the workspace check and the search, so a call without one stops
  // here. The null test also covers the later uses of caller, which have no check of their own.
  if (caller == nullptr || caller->account_id.empty())
    return Correctable("Missing account", "caller account ID is required");
  auto request = common::ReadFindRequest(arguments);
  if (!request) return request.error();

  // The dependency is declared as a summary provider, so the cast asks whether the object can
  // answer queries as well. It yields null for an absent provider or one without that interface,
  // and the workspace check is then skipped.
  auto* query = dynamic_cast<workspace::WorkspaceQueryProvider*>(d_.workspace_provider.get());
  if (query != nullptr) {
    std::vector<std::string> missing =
        common::MissingWorkspaces(ctx, *query, caller->account_id, request->workspace_ids,
                                  "Failed to validate workspace existence for find");
    // One missing workspace is enough to stop the search, even if the other ids exist, so the
    // model never mistakes a partial search for a full one.
    if (missing.size() == 1) {
      return Correctable(
          "Workspace not found",
          fmt::format("Workspace not found: workspace_id '{}' does not exist. Verify the "
                      "workspace_id is correct by checking the References section or the "
                      "workspace list. If the workspace was recently deleted, it may no longer be "
                      "available.",
                      missing.front()));
    }
    if (missing.size() > 1) {
      return Correctable(
          "Workspaces not found",
          fmt::format("Workspaces not found: workspace_ids [{}] do not exist. Verify these "
                      "workspace_ids are correct by checking the References section or the "
                      "workspace list. If any workspaces were recently deleted, they may no longer "
                      "be available.",
                      base::Join(missing, ", ")));
    }
  }

  // The pointer refers to the request held in this method and is valid only until it returns.
  auto found = d_.finder->FindDocuments(ctx, caller->account_id, &*request);
  if (!found) return base::Fail(found.error());
  return common::Success(fmt::format("Found {} document(s)", found->found_count),
                         {{"action", "find"},
                          {"found_count", found->found_count},
                          {"resolved_as", found->resolved_as},
                          {"documents", common::DocumentsPayload(found->documents)}});
}

}  // namespace tallowfen::tools::edit
