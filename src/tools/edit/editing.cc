// The editing actions of document_tool. Execute has checked the arguments, taken the document's
// lock, fetched the document and split its text before any of these runs (create excepted).
#include <fmt/format.h>

#include "base/strings.h"
#include "log/log.h"
#include "metadata/metadata.h"
#include "tools/common/common.h"
#include "tools/edit/document_tool.h"

namespace tallowfen::tools::edit {

namespace {

using common::Correctable;
using nlohmann::json;

// Passed as the last argument of common::Success. Changes to a document's text use the first,
// while rename and create, which affect the document as a whole, use the second.
constexpr std::string_view kReloadContent = "reload-content";
constexpr std::string_view kReloadDocument = "reload-document";

// The size is unsigned, and the cast gives the signed type used for the other line numbers in the
// results.
int64_t Count(const Lines& lines) { return static_cast<int64_t>(lines.size()); }

}  // namespace

// Replaces the whole stored text, so lines must derive from the text fetched under the lock that
// Execute still holds. The content goes first and the status second: marking the document first
// could let the re-processor pick up the old text.
base::Status DocumentTool::Save(const base::Context& ctx, const auth::CallerInfo& caller,
                                const std::string& document_id, const Lines& lines) const {
  if (auto st = d_.editor->UpdateDocumentContent(ctx, caller, document_id, JoinLines(lines)); !st) {
    log::Error()
        .Err(st.error())
        .Str("document_id", document_id)
        .Msg("Failed to update document content");
    // The status is left alone when the text was not written, as there is nothing new to process.
    // The error is wrapped here, which lets the callers pass it on unchanged.
    return base::Fail(NewDocumentUpdateFailedError(document_id, st.error()));
  }
  // The re-processor of edited documents picks up "pending" documents.
  if (auto st = d_.editor->UpdateDocumentStatus(ctx, caller, document_id, document::kStatusPending);
      !st) {
    // Only a warning, because the new text is already stored. Reporting a failure would invite a
    // retry, and a repeated append or insert would put the content in twice.
    log::Warn()
        .Err(st.error())
        .Str("document_id", document_id)
        .Msg("Failed to mark document as pending");
  }
  return base::Ok();
}

base::Result<ToolResult> DocumentTool::ExecuteInsert(const base::Context& ctx,
                                                     const auth::CallerInfo& caller,
                                                     const std::string& document_id,
                                                     const Lines& lines, int64_t from,
                                                     const std::string& content) const {
  // InsertContent returns plain lines rather than a Result, so unlike replace and delete there is
  // no correctable failure here. Execute has made sure that from is at least 1.
  Lines changed = InsertContent(lines, from, content);
  if (auto st = Save(ctx, caller, document_id, changed); !st) return base::Fail(st.error());
  log::Info()
      .Str("document_id", document_id)
      .Int64("from_line", from)
      .Int64("content_length", static_cast<int64_t>(content.size()))
      .Msg("Content inserted successfully");
  return common::Success(fmt::format("Content inserted at line {}", from),
                         {{"action", "insert"},
                          {"document_id", document_id},
                          {"from_line", from},
                          {"content", content},
                          {"total_lines", Count(changed)}},
                         {kReloadContent});
}

base::Result<ToolResult> DocumentTool::ExecuteAppend(const base::Context& ctx,
                                                     const auth::CallerInfo& caller,
                                                     const std::string& document_id,
                                                     const Lines& lines,
                                                     const std::string& content) const {
  // The lines belong to Execute and are const, so the change is made on a copy. There is no range
  // to check, which leaves the write as the only step that can fail.
  Lines changed = lines;
  changed.push_back(content);
  if (auto st = Save(ctx, caller, document_id, changed); !st) return base::Fail(st.error());
  log::Info()
      .Str("document_id", document_id)
      .Int64("content_length", static_cast<int64_t>(content.size()))
      .Msg("Content appended successfully");
  return common::Success("Content appended at end of document",
                         {{"action", "append"},
                          {"document_id", document_id},
                          {"content", content},
                          {"total_lines", Count(changed)}},
                         {kReloadContent});
}

base::Result<ToolResult> DocumentTool::ExecuteReplace(const base::Context& ctx,
                                                      const auth::CallerInfo& caller,
                                                      const std::string& document_id,
                                                      const Lines& lines, int64_t from, int64_t to,
                                                      const std::string& content) const {
  // A bad range is reported before Save runs, so the stored text stays as it was. The new content
  // need not have as many lines as the range: putting one line in place of L2-L4 of a ten-line
  // document leaves 8.
  auto changed = ReplaceLines(lines, from, to, content);
  if (!changed) return Correctable("Replace failed", changed.error().Text());
  if (auto st = Save(ctx, caller, document_id, *changed); !st) return base::Fail(st.error());
  log::Info()
      .Str("document_id", document_id)
      .Int64("from_line", from)
      .Int64("to_line", to)
      .Int64("content_length", static_cast<int64_t>(content.size()))
      .Msg("Content replaced successfully");
  return common::Success(fmt::format("Content replaced from L{}-L{}", from, to),
                         {{"action", "replace"},
                          {"document_id", document_id},
                          {"from_line", from},
                          {"to_line", to},
                          {"content", content},
                          {"total_lines", Count(*changed)}},
                         {kReloadContent});
}

base::Result<ToolResult> DocumentTool::ExecuteDelete(const base::Context& ctx,
                                                     const auth::CallerInfo& caller,
                                                     const std::string& document_id,
                                                     const Lines& lines, int64_t from,
                                                     int64_t to) const {
  // Works on a new list, so neither a range error nor the check for empty text below has changed
  // anything in the store.
  auto changed = DeleteLines(lines, from, to);
  if (!changed) return Correctable("Delete failed", changed.error().Text());
  // A document keeps some text: the store refuses an empty one, which the model can avoid.
  if (JoinLines(*changed).empty()) {
    // The test looks at the joined text rather than at the number of lines, because a single blank
    // line left over also amounts to an empty document.
    return Correctable(
        "Delete failed",
        fmt::format("deleting L{}-L{} would leave the document empty, and a document cannot be "
                    "empty. Keep at least one line, or use replace to put new content in place of "
                    "these lines.",
                    from, to));
  }
  if (auto st = Save(ctx, caller, document_id, *changed); !st) return base::Fail(st.error());
  log::Info()
      .Str("document_id", document_id)
      .Int64("from_line", from)
      .Int64("to_line", to)
      .Msg("Content deleted successfully");
  // total_lines is the count after the deletion. Line numbers the model read earlier no longer fit
  // the text behind the deleted range, so it needs a fresh read before further edits there.
  return common::Success(fmt::format("Content deleted from L{}-L{}", from, to),
                         {{"action", "delete"},
                          {"document_id", document_id},
                          {"from_line", from},
                          {"to_line", to},
                          {"total_lines", Count(*changed)}},
                         {kReloadContent});
}

base::Result<ToolResult> DocumentTool::ExecuteRename(const base::Context& ctx,
                                                     const auth::CallerInfo& caller,
                                                     const std::string& document_id,
                                                     const std::string& new_name) const {
  // Writes the name directly instead of going through Save, so the text is untouched and the
  // document is not marked pending. The name is passed on as given, including any spaces around
  // it.
  if (auto st = d_.editor->UpdateDocumentName(ctx, caller, document_id, new_name); !st) {
    log::Error()
        .Err(st.error())
        .Str("document_id", document_id)
        .Str("new_name", new_name)
        .Msg("Failed to update document name");
    // Possible even though Execute has just fetched the document, since it can be removed between
    // the two calls. The answer matches the one for a failed fetch.
    if (common::IsDocumentNotFoundError(st.error())) {
      return Correctable(
          "Document not found",
          fmt::format("Document not found: document_id '{}' does not exist. Please double-check "
                      "the document_id from the References section and retry with the exact ID.",
                      document_id));
    }
    return base::Fail(NewDocumentUpdateFailedError(document_id, st.error()));
  }
  log::Info()
      .Str("document_id", document_id)
      .Str("new_name", new_name)
      .Msg("Document renamed successfully");
  return common::Success(
      fmt::format("Document renamed to '{}'", new_name),
      {{"action", "rename"}, {"document_id", document_id}, {"new_name", new_name}},
      {kReloadDocument});
}

base::Result<ToolResult> DocumentTool::ExecuteCreate(const base::Context& ctx,
                                                     const std::string& workspace_id,
                                                     const std::string& title,
                                                     const std::string& initial_content,
                                                     const auth::CallerInfo* caller) const {
  // Execute hands over the raw caller pointer, which may be null. The test has to come before
  // account_id is used, because a new document is created under that account.
  if (caller == nullptr || caller->account_id.empty())
    return Correctable("Missing account", "caller account ID is required");
  // create returns from Execute before the editor check there, so the check is needed here as
  // well. No lock is taken either, since the document has no id to lock by until the store has
  // made it.
  if (!d_.editor)
    return Correctable("Document tool unavailable", "document editor is not configured");
  auto doc =
      d_.editor->CreateDocument(ctx, workspace_id, caller->account_id, title, "", initial_content);
  if (!doc) {
    log::Error()
        .Err(doc.error())
        .Str("workspace_id", workspace_id)
        .Str("name", title)
        .Msg("Failed to create document");
    // A workspace the store cannot find or that belongs to another account.
    if (const base::ErrorKind kind = base::KindOf(doc.error());
        kind == base::ErrorKind::kNotFound || kind == base::ErrorKind::kRefused) {
      // Both kinds get the same message, and the model can try another workspace. Errors of other
      // kinds fall through to the failure below.
      return Correctable("Workspace access denied",
                         fmt::format("Cannot create document in workspace '{}': {}", workspace_id,
                                     doc.error().Text()));
    }
    // The id is empty because no document was created that could be named.
    return base::Fail(NewDocumentFetchFailedError("", doc.error()));
  }
  log::Info()
      .Str("document_id", doc->id)
      .Str("workspace_id", workspace_id)
      .Str("name", title)
      .Msg("Document created successfully");
  // Recording the creator is optional and comes after the document exists. A failure is therefore
  // only logged: failing the call would suggest that nothing was created, and a retry would make a
  // second document.
  if (d_.metadata_writer) {
    std::string kind = caller->system ? "workflow" : "user";
    // A system caller is recorded by its workflow execution id from the context, any other caller
    // by user_id. kind is chosen by the same flag, so the two always match.
    std::string creator =
        caller->system ? metadata::WorkflowExecutionIDFromContext(ctx) : caller->user_id;
    // Without a creator id no record is written, and the create still succeeds.
    if (!creator.empty()) {
      if (auto st = d_.metadata_writer->SetDocumentProvenance(ctx, doc->id, kind, creator); !st) {
        log::Warn()
            .Err(st.error())
            .Str("document_id", doc->id)
            .Msg("Failed to upsert document creator provenance");
      }
    }
  }
  // "name" is what the store returned and "title" is what was asked for, so a difference between
  // them stays visible to the caller.
  return common::Success(fmt::format("Created document '{}'", title),
                         {{"action", "create"},
                          {"document_id", doc->id},
                          {"name", doc->name},
                          {"workspace_id", workspace_id},
                          {"title", title}},
                         {kReloadDocument});
}

}  // namespace tallowfen::tools::edit
