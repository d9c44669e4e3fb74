/*
 * Creates, finds and reads an account's workspaces, builds their breadcrumbs and document totals,
 * and manages their metadata entries. A read checks its arguments, asks the repository or the
 * store, and wraps the error of a failed call with the operation. The information on one workspace
 * joins its row, its direct children and its breadcrumb, and creation answers through that same
 * read. Processing and reprocess calls go on to a DocumentProcessing member. The factory at the
 * end checks the required dependencies before the constructor uses them; the metadata repository
 * alone may be absent.
 */
#include "workspace/service.h"

#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "document/service.h"
#include "framework/app.h"
#include "framework/db/sql.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "log/log.h"
#include "metadata/metadata.h"
#include "workspace/errors.h"
#include "workspace/processing.h"
#include "workspace/repository.h"

namespace tallowfen::workspace {
namespace {

// Both limits are compared with std::string::size, so they count bytes: a name of 127 two-byte
// UTF-8 letters is 254 bytes and passes, one of 128 is 256 and is refused.
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxDescriptionBytes = 1000;

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// "/a/b/c/" -> {a, b, c}; empty pieces dropped.
std::vector<std::string> ParseWorkspacePath(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    // A last piece without a closing slash runs to the end of the text: for "a/b" the second piece
    // gets j = 3, and i = 4 then ends the loop.
    if (j == std::string_view::npos) j = path.size();
    // A leading slash or two slashes in a row give j == i and no piece; otherwise an empty id
    // would go into the lookup by ids.
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Copies the row's own fields only. parent_name, sub_workspaces and workspace_path keep their
// defaults until GetWorkspaceInfo fills them, so children and find results come without them.
WorkspaceInfo InfoOf(const Workspace& w) {
  WorkspaceInfo info;
  info.id = w.id;
  info.name = w.name;
  info.description = w.description;
  info.path = w.path;
  info.parent_id = w.parent_id;
  return info;
}

// Items in the order of `ids`, skipping ids not among `found`.
std::vector<WorkspacePathItem> InPathOrder(const std::vector<std::string>& ids,
                                           const std::vector<Workspace>& found, bool warn) {
  std::vector<WorkspacePathItem> out;
  // The rows of a query need not come in the order of the tree, so the ids lead and each row is
  // searched for by id. With ids {a, b, c} and rows {c, a} the result is a, c.
  for (const std::string& id : ids) {
    auto it =
        std::find_if(found.begin(), found.end(), [&](const Workspace& w) { return w.id == id; });
    // A missing ancestor leaves a gap instead of failing the whole breadcrumb; `warn` decides
    // whether the gap is logged.
    if (it == found.end()) {
      if (warn) log::Warn().Str("workspace_id", id).Msg("Workspace in path not found, skipping");
      continue;
    }
    out.push_back({it->id, it->name});
  }
  return out;
}

// Public reads are reused inside the class: CreateWorkspace answers through GetWorkspaceInfo, and
// the summaries take their totals from GetWorkspaceStats, so a change in either reaches those
// callers too.
class WorkspaceServiceImpl : public WorkspaceService {
 public:
  // deps.app is dereferenced without a check, so construction goes through NewWorkspaceService,
  // which refuses a null app first. The members copy from deps instead of moving, because
  // processing_ still needs it whole as the last one initialized.
  explicit WorkspaceServiceImpl(WorkspaceServiceDeps deps)
      : app_(*deps.app), repo_(deps.repository), metadata_(deps.metadata), processing_(deps) {}

  // ---- Creation and find

  base::Result<CreateWorkspaceResult> CreateWorkspace(
      const base::Context& ctx, std::string_view account_id,
      const CreateWorkspaceRequest& request) override {
    // An account id of blanks is refused like an empty one. The argument checks here share
    // ErrInvalidWorkspaceName, even for the description, so the message is what tells which
    // argument failed.
    if (Trimmed(account_id).empty())
      return base::Fail(ErrInvalidWorkspaceName("account ID is required"));
    // Trimmed before the checks and the lookup, so a name with outer blanks and the same name
    // without them mean one workspace under a parent. The description is measured and saved as
    // given.
    std::string name = Trimmed(request.name);
    if (name.empty()) return base::Fail(ErrInvalidWorkspaceName("name cannot be empty"));
    if (name.size() > kMaxNameBytes)
      return base::Fail(ErrInvalidWorkspaceName(
          fmt::format("name exceeds maximum length of {} characters", kMaxNameBytes)));
    if (request.description.size() > kMaxDescriptionBytes)
      return base::Fail(ErrInvalidWorkspaceName(fmt::format(
          "description exceeds maximum length of {} characters", kMaxDescriptionBytes)));

    // The parent comes before the lookup of the name, because the name is searched for under that
    // parent. An empty reference gives an empty parent id, which creates the workspace without a
    // parent.
    auto parent_id = ResolveWorkspaceRef(ctx, account_id, request.parent_ref);
    if (!parent_id) return base::Fail(parent_id.error());

    auto existing = repo_->FindByNameAndParent(ctx, account_id, name, *parent_id);
    if (!existing) return base::Fail(existing.error());
    // Several matches leave no single workspace to return, so the call fails instead of choosing
    // one.
    if (existing->size() > 1) return base::Fail(ErrAmbiguousWorkspaceReference(name));
    // Repeating a create is not an error: the existing workspace is returned with its stored
    // description, and the one in the request is dropped. The result's two flags are false, true
    // here and true, false for a new row.
    if (existing->size() == 1) {
      const std::string id = existing->front().id;
      auto info = GetWorkspaceInfo(ctx, account_id, id);
      if (!info) return base::Fail(info.error());
      log::Ctx(ctx)
          .Info()
          .Str("workspace_id", id)
          .Str("account_id", account_id)
          .Str("name", name)
          .Str("parent_id", *parent_id)
          .Msg("Workspace already exists (idempotent create)");
      return CreateWorkspaceResult{std::move(*info), false, true};
    }

    Workspace w;
    w.account_id = std::string(account_id);
    w.name = name;
    w.description = request.description;
    w.parent_id = *parent_id;
    // Create has to fill in w.id, which nothing here sets and which the log, the provenance and
    // the final read below rely on.
    if (auto st = repo_->Create(ctx, w); !st) {
      log::Ctx(ctx)
          .Error()
          .Err(st.error())
          .Str("account_id", account_id)
          .Str("name", name)
          .Msg("Failed to create workspace");
      return base::Fail(ErrWorkspaceCreateFailed("save workspace", st.error()));
    }
    log::Ctx(ctx)
        .Info()
        .Str("workspace_id", w.id)
        .Str("account_id", account_id)
        .Str("name", name)
        .Str("parent_id", w.parent_id)
        .Msg("Created workspace");
    // Provenance is skipped without a metadata repository or when the context yields none. A
    // failed write is only logged, since the workspace is already saved and an error would make
    // the caller think it was not.
    if (metadata_) {
      if (auto provenance = metadata::CreateProvenanceFromContext(ctx)) {
        if (auto st = metadata_->SetWorkspaceProvenance(ctx, w.id, provenance->created_by,
                                                        provenance->creator_id);
            !st) {
          log::Ctx(ctx)
              .Warn()
              .Err(st.error())
              .Str("workspace_id", w.id)
              .Msg("Failed to upsert workspace creator provenance");
        }
      }
    }
    // Read back so that the result shows the path, parent name and breadcrumb as stored, which w
    // does not provide. If this read fails the row stays, and a repeated create finds it by name
    // and parent.
    auto info = GetWorkspaceInfo(ctx, account_id, w.id);
    if (!info) return base::Fail(info.error());
    return CreateWorkspaceResult{std::move(*info), true, false};
  }

  base::Result<WorkspaceFindResult> FindWorkspaces(const base::Context& ctx,
                                                   std::string_view account_id,
                                                   const WorkspaceFindRequest& request) override {
    if (account_id.empty()) return base::Fail("account ID is required");
    if (Trimmed(request.where.value).empty()) return base::Fail("where.value is required");
    // An empty field is accepted and stands for the name, while an empty match is refused below:
    // the caller has to choose the kind of comparison.
    if (std::string field = Trimmed(request.where.field); !field.empty() && field != "name")
      return base::Fail("workspace find only supports name in this iteration");
    std::string match = Trimmed(request.where.match);
    if (match != "exact" && match != "contains" && match != "begins_with")
      return base::Fail("where.match must be one of: exact, contains, begins_with");
    auto found = repo_->Find(ctx, account_id, request);
    if (!found) {
      log::Ctx(ctx)
          .Error()
          .Err(found.error())
          .Str("account_id", account_id)
          .Msg("Failed to find workspaces");
      return base::Fail(base::Wrap("failed to find workspaces", found.error()));
    }
    WorkspaceFindResult result;
    for (const Workspace& w : *found) result.workspaces.push_back(InfoOf(w));
    // This is the number of rows returned, so it says nothing about matches the repository may
    // have left out.
    result.found_count = static_cast<int>(result.workspaces.size());
    return result;
  }

  // ---- Information and breadcrumbs

  base::Result<WorkspaceInfo> GetWorkspaceInfo(const base::Context& ctx,
                                               std::string_view account_id,
                                               std::string_view workspace_id) override {
    if (account_id.empty()) return base::Fail("account ID is required");
    if (workspace_id.empty()) return base::Fail("workspace ID is required");
    // The result has two layers: an error means that the query failed, an empty optional that the
    // account has no such workspace. The second is given the kind kNotFound, so that callers can
    // tell it from a failure.
    auto base = repo_->GetInfoBase(ctx, account_id, workspace_id);
    if (!base) {
      log::Ctx(ctx)
          .Error()
          .Err(base.error())
          .Str("workspace_id", workspace_id)
          .Str("account_id", account_id)
          .Msg("Failed to get workspace info");
      return base::Fail(base::Wrap("failed to retrieve workspace info", base.error()));
    }
    if (!*base)
      return base::Fail(base::Error(fmt::format("workspace not found: {}", workspace_id),
                                    base::ErrorKind::kNotFound));
    WorkspaceInfo info = InfoOf((*base)->workspace);
    info.parent_name = (*base)->parent_name;

    auto children = repo_->ListChildren(ctx, account_id, workspace_id);
    if (!children) {
      log::Ctx(ctx)
          .Error()
          .Err(children.error())
          .Str("parent_id", workspace_id)
          .Str("account_id", account_id)
          .Msg("Failed to get child workspaces");
      return base::Fail(base::Wrap("failed to retrieve child workspaces", children.error()));
    }
    // One level only: the sub_workspaces of a child stay empty.
    for (const Workspace& c : *children) info.sub_workspaces.push_back(InfoOf(c));

    // The breadcrumb is the one part the answer can go without: a failure is logged and
    // workspace_path stays empty, whereas a failed listing of the children above ends the call.
    auto crumbs = PathForAccount(ctx, account_id, (*base)->workspace);
    if (crumbs) {
      info.workspace_path = std::move(*crumbs);
    } else {
      log::Ctx(ctx)
          .Warn()
          .Err(crumbs.error())
          .Str("workspace_id", workspace_id)
          .Msg("Failed to resolve workspace path for info");
    }
    return info;
  }

  base::Result<std::vector<WorkspacePathItem>> GetWorkspacePath(
      const base::Context& ctx, std::string_view workspace_id) override {
    if (workspace_id.empty()) return base::Fail("workspace ID is required");
    // No account is passed in, so the caller must have checked the right to this workspace. From
    // here on the row's own account_id bounds which ancestors may appear.
    auto ws = repo_->GetByIDUnscoped(ctx, workspace_id);
    if (!ws) {
      log::Ctx(ctx)
          .Error()
          .Err(ws.error())
          .Str("workspace_id", workspace_id)
          .Msg("Failed to get workspace");
      return base::Fail(base::Wrap("failed to retrieve workspace", ws.error()));
    }
    std::vector<WorkspacePathItem> items;
    if (ws->path.empty()) {
      log::Ctx(ctx)
          .Warn()
          .Str("workspace_id", workspace_id)
          .Msg("Workspace path field is empty, falling back to recursive traversal");
      auto walked = WalkParents(ctx, *ws);
      if (!walked) return base::Fail(walked.error());
      items = std::move(*walked);
    } else {
      std::vector<std::string> ids = ParseWorkspacePath(ws->path);
      // A path of slashes alone parses to no ids; the query is then skipped and the breadcrumb is
      // just the workspace itself.
      if (!ids.empty()) {
        // Only workspaces of the workspace's own account make up its breadcrumb.
        auto found = repo_->GetByIDsInAccount(ctx, ws->account_id, ids);
        if (!found) {
          log::Ctx(ctx).Error().Err(found.error()).Msg("Failed to query workspace path");
          return base::Fail(base::Wrap("failed to retrieve workspace path", found.error()));
        }
        items = InPathOrder(ids, *found, /*warn=*/true);
      }
    }
    // The breadcrumb must end with the workspace itself. For the id c, the path "/a/b/" gets c
    // appended, while "/a/b/c/" normally has it last already. After WalkParents nothing is added,
    // because that walk starts from the workspace.
    if (items.empty() || items.back().id != ws->id) items.push_back({ws->id, ws->name});
    return items;
  }

  // ---- Listings with totals

  base::Result<WorkspaceStats> GetWorkspaceStats(const base::Context& ctx,
                                                 std::string_view workspace_id) override {
    if (workspace_id.empty()) return base::Fail("workspace ID is required");
    // LEFT JOIN keeps documents without a file row, so they are counted but add no size, and
    // COALESCE turns the NULL sum of an empty workspace into 0. Three documents, two with file
    // sizes 100 and 200 and one without a file, give 3 and 300.
    auto row = app_.Store().QueryOne(
        "SELECT COUNT(d.id) as doc_count, COALESCE(SUM(df.size), 0) as total_size "
        "FROM vq_documents d LEFT JOIN vq_document_files df ON d.document_file_id = df.id "
        "WHERE d.workspace_id = {:workspace_id}",
        {{"workspace_id", std::string(workspace_id)}});
    if (!row) {
      log::Ctx(ctx)
          .Error()
          .Err(row.error())
          .Str("workspace_id", workspace_id)
          .Msg("Failed to get workspace statistics");
      return base::Fail(base::Wrap("failed to get workspace statistics", row.error()));
    }
    return WorkspaceStats{row->Int("doc_count"), row->Int("total_size")};
  }

  base::Result<WorkspaceSummary> GetWorkspaceSummary(const base::Context& ctx,
                                                     std::string_view workspace_id) override {
    // Takes no account, like GetWorkspaceStats, GetChildWorkspaces and GetChildCount: the right to
    // the workspace has to be checked before the call.
    if (workspace_id.empty()) return base::Fail("workspace ID is required");
    auto summary = repo_->GetSummaryBase(ctx, workspace_id);
    if (!summary) {
      log::Ctx(ctx)
          .Error()
          .Err(summary.error())
          .Str("workspace_id", workspace_id)
          .Msg("Failed to get workspace");
      return base::Fail(base::Wrap("failed to retrieve workspace", summary.error()));
    }
    auto stats = GetWorkspaceStats(ctx, workspace_id);
    // Failed statistics, already logged, end this call, because there is no summary left to give.
    // In a listing WithTotals leaves out just the workspace concerned.
    if (!stats) return base::Fail(stats.error());
    summary->total_docs = stats->doc_count;
    summary->total_size = stats->total_size;
    return std::move(*summary);
  }

  base::Result<std::vector<WorkspaceSummary>> GetRootWorkspaces(
      const base::Context& ctx, std::string_view account_id) override {
    if (account_id.empty()) return base::Fail("account ID is required");
    auto roots = repo_->ListRootSummariesBase(ctx, account_id);
    if (!roots) {
      log::Ctx(ctx)
          .Error()
          .Err(roots.error())
          .Str("account_id", account_id)
          .Msg("Failed to get root workspaces");
      return base::Fail(base::Wrap("failed to retrieve root workspaces", roots.error()));
    }
    return WithTotals(ctx, std::move(*roots));
  }

  base::Result<std::vector<WorkspaceSummary>> GetChildWorkspaces(
      const base::Context& ctx, std::string_view parent_id) override {
    if (parent_id.empty()) return base::Fail("parent workspace ID is required");
    auto children = repo_->ListChildSummariesBase(ctx, parent_id);
    if (!children) {
      log::Ctx(ctx)
          .Error()
          .Err(children.error())
          .Str("parent_id", parent_id)
          .Msg("Failed to get child workspaces");
      return base::Fail(base::Wrap("failed to retrieve child workspaces", children.error()));
    }
    return WithTotals(ctx, std::move(*children));
  }

  base::Result<int64_t> GetChildCount(const base::Context& ctx,
                                      std::string_view workspace_id) override {
    if (workspace_id.empty()) return base::Fail("workspace ID is required");
    // Counted without any statistics, so the number can be higher than the length of the
    // GetChildWorkspaces list, which leaves out children whose statistics fail.
    auto n = repo_->CountDirectChildren(ctx, workspace_id);
    if (!n) {
      log::Ctx(ctx)
          .Error()
          .Err(n.error())
          .Str("workspace_id", workspace_id)
          .Msg("Failed to get child count");
      return base::Fail(base::Wrap("failed to get child count", n.error()));
    }
    return *n;
  }

  base::Result<std::vector<WorkspaceDocumentSummary>> ListWorkspaceDocuments(
      const base::Context& ctx, std::string_view account_id, std::string_view workspace_id,
      int limit) override {
    if (account_id.empty()) return base::Fail("account ID is required");
    if (workspace_id.empty()) return base::Fail("workspace ID is required");
    // Zero or less stands for the default, and larger values are cut: -5 gives 100, 150 stays, 500
    // gives 200. The LIMIT of the query is therefore between 1 and 200.
    if (limit <= 0) limit = 100;
    if (limit > 200) limit = 200;
    // Asked first so that an unknown workspace is an error and an empty one an empty list; the
    // query below would return no rows for both.
    auto exists = repo_->ExistsInAccount(ctx, account_id, workspace_id);
    if (!exists)
      return base::Fail(base::Wrap("failed to validate workspace existence", exists.error()));
    if (!*exists)
      return base::Fail(base::Error(fmt::format("workspace not found: {}", workspace_id),
                                    base::ErrorKind::kNotFound));
    // The account stays in the condition too, so a document that points to this workspace under
    // another account is not listed. The latest updates come first, so the limit cuts off the
    // documents left unchanged longest.
    auto rows = app_.Store().Query(
        "SELECT id, name FROM vq_documents "
        "WHERE account = {:account_id} AND workspace_id = {:workspace_id} "
        "ORDER BY updated DESC LIMIT {:limit}",
        {{"account_id", std::string(account_id)},
         {"workspace_id", std::string(workspace_id)},
         {"limit", int64_t{limit}}});
    if (!rows) {
      log::Ctx(ctx)
          .Error()
          .Err(rows.error())
          .Str("workspace_id", workspace_id)
          .Str("account_id", account_id)
          .Msg("Failed to list workspace documents");
      return base::Fail(base::Wrap("failed to list workspace documents", rows.error()));
    }
    std::vector<WorkspaceDocumentSummary> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) out.push_back({row.Text("id"), row.Text("name")});
    return out;
  }

  // ---- Document processing

  base::Result<DocProcessingStatus> StartDocProcessing(
      const base::Context& ctx, std::string_view document_id,
      const std::vector<ProcessOpts>& opts) override {
    // This and the other processing and reprocess methods below pass their arguments on unchanged
    // and check nothing themselves, so any rule on ids, options or states belongs in
    // DocumentProcessing.
    return processing_.StartDocProcessing(ctx, document_id, opts);
  }

  base::Result<DocProcessingStatus> GetDocProcessingStatus(
      const base::Context& ctx, std::string_view document_id,
      std::string_view processing_id) override {
    return processing_.GetDocProcessingStatus(ctx, document_id, processing_id);
  }

  base::Result<DocProcessingStatus> CancelDocProcessing(const base::Context& ctx,
                                                        std::string_view document_id,
                                                        std::string_view processing_id) override {
    return processing_.CancelDocProcessing(ctx, document_id, processing_id);
  }

  // ---- Reprocess

  base::Status ReprocessDocuments(const base::Context& ctx, std::string_view workspace_id,
                                  bool recreate_index) override {
    return processing_.ReprocessDocuments(ctx, workspace_id, recreate_index);
  }

  base::Status CheckReprocessProgress(const base::Context& ctx,
                                      const ReprocessOperationPtr& operation) override {
    return processing_.CheckReprocessProgress(ctx, operation);
  }

  base::Result<std::optional<ReprocessStatusResponse>> GetReprocessStatus(
      const base::Context& ctx, std::string_view workspace_id) override {
    return processing_.GetReprocessStatus(ctx, workspace_id);
  }

  // ---- Metadata

  base::Result<WorkspaceMetadataEntry> GetWorkspaceMetadata(const base::Context& ctx,
                                                            const CallerInfo* caller,
                                                            std::string_view workspace_id,
                                                            std::string_view key) override {
    if (key.empty()) return base::Fail(ErrInvalidWorkspaceName("metadata key is required"));
    // Access is checked before GetEntry looks for the metadata repository, so a workspace outside
    // the caller's account is reported as not found even when metadata is not configured.
    if (auto st = AssertWorkspaceAccessible(ctx, caller, workspace_id); !st)
      return base::Fail(st.error());
    return GetEntry(ctx, workspace_id, key, "get workspace metadata");
  }

  base::Result<std::vector<WorkspaceMetadataEntry>> ListWorkspaceMetadata(
      const base::Context& ctx, const CallerInfo* caller, std::string_view workspace_id,
      const ListWorkspaceMetadataOptions& options) override {
    if (auto st = AssertWorkspaceAccessible(ctx, caller, workspace_id); !st)
      return base::Fail(st.error());
    constexpr std::string_view kOp = "list workspace metadata";
    if (!metadata_) return base::Fail(ErrWorkspaceMetadataQueryFailed(kOp, NotConfigured()));
    // The prefix and the limit are passed on as given, without the default or the cap that
    // ListWorkspaceDocuments applies to its limit.
    auto rows = metadata_->ListWorkspaceMetadata(
        ctx, workspace_id, metadata::ListMetadataFilter{options.key_prefix, options.limit});
    if (!rows) return base::Fail(ErrWorkspaceMetadataQueryFailed(kOp, rows.error()));
    std::vector<WorkspaceMetadataEntry> out;
    out.reserve(rows->size());
    for (const auto& e : *rows) out.push_back(EntryOf(e));
    return out;
  }

  base::Status UpsertWorkspaceMetadata(const base::Context& ctx, const CallerInfo* caller,
                                       std::string_view workspace_id, std::string_view key,
                                       std::string_view value,
                                       std::string_view value_type) override {
    // Key and value_type must be present, but the value is not checked: an empty value is passed
    // on to be stored.
    if (key.empty()) return base::Fail(ErrInvalidWorkspaceName("metadata key is required"));
    if (value_type.empty())
      return base::Fail(ErrInvalidWorkspaceName("metadata value_type is required"));
    if (auto st = AssertWorkspaceAccessible(ctx, caller, workspace_id); !st) return st;
    constexpr std::string_view kOp = "upsert workspace metadata";
    if (!metadata_) return base::Fail(ErrWorkspaceMetadataQueryFailed(kOp, NotConfigured()));
    if (auto st = metadata_->UpsertWorkspaceMetadata(ctx, workspace_id, key, value, value_type);
        !st)
      return base::Fail(ErrWorkspaceMetadataQueryFailed(kOp, st.error()));
    return base::Ok();
  }

  base::Status DeleteWorkspaceMetadata(const base::Context& ctx, const CallerInfo* caller,
                                       std::string_view workspace_id,
                                       std::string_view key) override {
    if (key.empty()) return base::Fail(ErrInvalidWorkspaceName("metadata key is required"));
    if (auto st = AssertWorkspaceAccessible(ctx, caller, workspace_id); !st) return st;
    constexpr std::string_view kOp = "delete workspace metadata";
    if (!metadata_) return base::Fail(ErrWorkspaceMetadataQueryFailed(kOp, NotConfigured()));
    // Read first so that deleting an absent key fails with ErrWorkspaceMetadataNotFound; the
    // content of the entry is not used. The operation text tells a failure of this read from a
    // failure of the delete.
    auto entry = GetEntry(ctx, workspace_id, key, "get workspace metadata before delete");
    if (!entry) return base::Fail(entry.error());
    if (auto st = metadata_->DeleteWorkspaceMetadata(ctx, workspace_id, key); !st)
      return base::Fail(ErrWorkspaceMetadataQueryFailed(kOp, st.error()));
    return base::Ok();
  }

 private:
  static base::Error NotConfigured() {
    return base::Error("metadata repository is not configured");
  }

  static WorkspaceMetadataEntry EntryOf(const metadata::MetadataEntry& e) {
    return WorkspaceMetadataEntry{e.key, e.value, e.value_type, e.created, e.updated};
  }

  // Expects that access was asserted before, since it looks at the workspace and the key alone. A
  // missing repository and a failed query are reported under `operation`, an absent entry as not
  // found, so a successful result always holds an entry.
  base::Result<WorkspaceMetadataEntry> GetEntry(const base::Context& ctx,
                                                std::string_view workspace_id, std::string_view key,
                                                std::string_view operation) {
    if (!metadata_) return base::Fail(ErrWorkspaceMetadataQueryFailed(operation, NotConfigured()));
    auto entry = metadata_->GetWorkspaceMetadata(ctx, workspace_id, key);
    if (!entry) return base::Fail(ErrWorkspaceMetadataQueryFailed(operation, entry.error()));
    if (!*entry) return base::Fail(ErrWorkspaceMetadataNotFound(workspace_id, key));
    return EntryOf(**entry);
  }

  // Compares accounts only and looks at no other right of the caller. A null caller is refused
  // like an empty account. When the account does not have the workspace the answer is
  // ErrWorkspaceNotFound, which does not say whether it exists elsewhere.
  base::Status AssertWorkspaceAccessible(const base::Context& ctx, const CallerInfo* caller,
                                         std::string_view workspace_id) {
    if (caller == nullptr || caller->account_id.empty())
      return base::Fail("account ID is required");
    if (workspace_id.empty()) return base::Fail("workspace ID is required");
    auto exists = repo_->ExistsInAccount(ctx, caller->account_id, workspace_id);
    if (!exists) return base::Fail(base::Wrap("verify workspace access", exists.error()));
    if (!*exists) return base::Fail(ErrWorkspaceNotFound(workspace_id));
    return base::Ok();
  }

  // The parent id a reference names: an id of the account's workspace, else a unique name.
  base::Result<std::string> ResolveWorkspaceRef(const base::Context& ctx,
                                                std::string_view account_id,
                                                std::string_view raw_ref) {
    std::string ref = Trimmed(raw_ref);
    if (ref.empty()) return std::string();
    // The id goes before the name: a reference that is the id of one workspace and the name of
    // another gives the first.
    if (repo_->GetByID(ctx, account_id, ref)) return ref;
    // Two rows are enough to tell a unique name from an ambiguous one without loading every match.
    // The search is not tied to a parent, so equal names in two branches of the tree make the
    // reference ambiguous, and the caller has to give the id.
    auto named = repo_->FindByName(ctx, account_id, ref, 2);
    if (!named) return base::Fail(named.error());
    if (named->empty()) return base::Fail(ErrParentWorkspaceNotFound(ref));
    if (named->size() > 1) return base::Fail(ErrAmbiguousWorkspaceReference(ref));
    return named->front().id;
  }

  // The breadcrumb of an account's workspace, from its stored path or by its parent links.
  base::Result<std::vector<WorkspacePathItem>> PathForAccount(const base::Context& ctx,
                                                              std::string_view account_id,
                                                              const Workspace& ws) {
    if (ws.path.empty()) {
      std::vector<WorkspacePathItem> items;
      std::set<std::string> seen;
      std::string at = ws.id;
      while (!at.empty()) {
        // Without this check, two workspaces that name each other as parent would keep the loop
        // running forever; here the second visit to an id fails.
        if (!seen.insert(at).second)
          return base::Fail("circular reference detected in workspace hierarchy");
        // Each step is bound to the account, starting with the workspace itself, so a parent in
        // another account fails the whole breadcrumb. WalkParents stops at such a parent and keeps
        // what it has.
        auto w = repo_->GetByID(ctx, account_id, at);
        if (!w) return base::Failf("workspace {} does not belong to account", at);
        // Inserting at the front turns the upward walk into root-first order: for c under b under
        // a, the list is c, then b c, then a b c.
        items.insert(items.begin(), {w->id, w->name});
        at = w->parent_id;
      }
      return items;
    }
    std::vector<std::string> ids = ParseWorkspacePath(ws.path);
    if (ids.empty()) return std::vector<WorkspacePathItem>{};
    auto found = repo_->GetByIDsInAccount(ctx, account_id, ids);
    if (!found) return base::Fail(found.error());
    // Gaps are not logged here, and a workspace absent from its own stored path is not appended,
    // as GetWorkspacePath would do.
    return InPathOrder(ids, *found, /*warn=*/false);
  }

  // The breadcrumb by parent links, kept within the workspace's account.
  base::Result<std::vector<WorkspacePathItem>> WalkParents(const base::Context& ctx,
                                                           const Workspace& ws) {
    // The list and the set both start with the workspace, so one that is its own parent is caught
    // at the first step, and a successful result always ends with the workspace.
    std::vector<WorkspacePathItem> items{{ws.id, ws.name}};
    std::set<std::string> seen{ws.id};
    std::string at = ws.parent_id;
    while (!at.empty()) {
      if (!seen.insert(at).second) {
        log::Ctx(ctx)
            .Error()
            .Str("workspace_id", ws.id)
            .Msg("Circular reference detected in workspace hierarchy");
        return base::Fail("circular reference detected in workspace hierarchy");
      }
      // Read without the account, so that a failed lookup and a parent in another account can be
      // told apart: the first ends the call with an error, the second only ends the walk.
      auto parent = repo_->GetByIDUnscoped(ctx, at);
      if (!parent) {
        log::Ctx(ctx)
            .Error()
            .Err(parent.error())
            .Str("workspace_id", at)
            .Msg("Failed to get workspace in path");
        return base::Fail(base::Wrap("failed to retrieve workspace path", parent.error()));
      }
      if (parent->account_id != ws.account_id) {
        log::Ctx(ctx).Warn().Str("workspace_id", at).Msg("Workspace in path not found, skipping");
        // The breadcrumb then starts just below the foreign parent, and nothing of the other
        // account is shown.
        break;
      }
      items.insert(items.begin(), {parent->id, parent->name});
      at = parent->parent_id;
    }
    return items;
  }

  // Fills in the totals with one statistics query for each workspace, so the cost grows with the
  // length of the list. The order of the input is kept.
  std::vector<WorkspaceSummary> WithTotals(const base::Context& ctx,
                                           std::vector<WorkspaceSummary> list) {
    std::vector<WorkspaceSummary> out;
    out.reserve(list.size());
    for (WorkspaceSummary& s : list) {
      auto stats = GetWorkspaceStats(ctx, s.id);
      // Leaves the workspace out instead of listing it with totals that were never read; the rest
      // of the listing still succeeds.
      if (!stats) continue;  // logged by GetWorkspaceStats
      s.total_docs = stats->doc_count;
      s.total_size = stats->total_size;
      out.push_back(std::move(s));
    }
    return out;
  }

  // Held by reference, so the App must outlive the service.
  framework::App& app_;
  std::shared_ptr<WorkspaceRepository> repo_;
  // May be null: creation then skips the provenance, and the metadata methods fail with
  // NotConfigured once access is checked.
  std::shared_ptr<const metadata::MetadataRepository> metadata_;
  DocumentProcessing processing_;
};

}  // namespace

// The checks come before the constructor because it dereferences app. A missing metadata
// repository is accepted here, since the methods that use it test for it themselves.
base::Result<std::shared_ptr<WorkspaceService>> NewWorkspaceService(WorkspaceServiceDeps deps) {
  if (deps.app == nullptr) return base::Fail("workspace service: app is required");
  if (!deps.repository) return base::Fail("workspace service: repository is required");
  if (!deps.task_creator) return base::Fail("workspace service: task creator is required");
  if (!deps.tracker) return base::Fail("workspace service: reprocess tracker is required");
  return std::shared_ptr<WorkspaceService>(std::make_shared<WorkspaceServiceImpl>(std::move(deps)));
}

base::Result<document::ProcessingStarted> DocumentProcessingStarterAdapter::StartDocProcessing(
    const base::Context& ctx, std::string_view document_id,
    const document::ProcessingOptions& options) {
  // Only these four options are carried over; any other member of ProcessOpts keeps its default.
  // An option added to the document side has no effect until it is copied here.
  const ProcessOpts opts{.force_reprocess = options.force_reprocess,
                         .embedding_model = options.embedding_model,
                         .chunk_size = options.chunk_size,
                         .chunk_overlap = options.chunk_overlap};
  // The service takes a list of options, so the converted ones go in as its single element.
  auto status = ws_->StartDocProcessing(ctx, document_id, {opts});
  if (!status) return base::Fail(status.error());
  // Only the id, the document id and the status are handed back; they can be moved out because the
  // result is local to this call.
  return document::ProcessingStarted{.id = std::move(status->id),
                                     .document_id = std::move(status->document_id),
                                     .status = std::move(status->status)};
}

}  // namespace tallowfen::workspace
