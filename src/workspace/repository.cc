/*
 * Reads and creates workspace rows, turning store records and raw SQL rows into the header's
 * structs. Lookups by id or name go mainly through the record API and FromRecord; root-level
 * filters, joins and the child and root listings are SQL text built from two shared column lists
 * and mapped by FromInfoRow or SummaryRows. The class is local to this file and is reached through
 * NewWorkspaceRepository. It caches nothing: the store is asked for anew on each call. A failed
 * query or save goes through Wrapped, except in GetByID, which answers nullopt.
 */
#include "workspace/repository.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "framework/app.h"
#include "framework/db/sql.h"
#include "framework/store/record.h"
#include "framework/store/store.h"

namespace tallowfen::workspace {
namespace {

namespace store = framework::store;
namespace db = framework::db;

constexpr std::string_view kWorkspaces = "vq_workspaces";

// Stops before FROM because each query first adds a parent_name column of its own. A NULL path or
// parent comes back as empty text, which is how Workspace marks a root or a path not yet set. The
// account is not selected; FromInfoRow takes it from its caller.
constexpr std::string_view kInfoColumns =
    "SELECT w.id, w.name, w.description, COALESCE(w.path, '') as path, "
    "COALESCE(w.parent, '') as parent_id";

// Runs through FROM and the join, so a query only appends its WHERE and ORDER BY, using the alias
// w. The LEFT JOIN keeps a workspace whose provider is unset or has no row; an inner join would
// drop it. The column aliases must match the names SummaryRows reads.
constexpr std::string_view kSummaryColumns =
    "SELECT w.id, w.name, w.description, w.llm_provider as llm_provider_id, "
    "lp.name as llm_provider_name, "
    "COALESCE(w.contains_private_data, 0) as contains_private_data, w.created, w.updated "
    "FROM vq_workspaces w LEFT JOIN llm_providers lp ON w.llm_provider = lp.id";

// For errors that come from the store. Failed input checks already carry the prefix in their text
// and would show it twice if they came through here.
base::Error Wrapped(const base::Error& cause) { return base::Wrap("workspace repository", cause); }

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Reads the table's own column names, such as parent, while FromInfoRow reads the aliases of
// kInfoColumns, such as parent_id. A renamed column has to be followed in both.
Workspace FromRecord(const store::Record& r) {
  Workspace w;
  w.id = r.Id();
  w.account_id = r.GetString("account");
  w.name = r.GetString("name");
  w.description = r.GetString("description");
  w.parent_id = r.GetString("parent");
  w.path = r.GetString("path");
  return w;
}

std::vector<Workspace> FromRecords(const std::vector<store::Record>& records) {
  std::vector<Workspace> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(FromRecord(r));
  return out;
}

// The account is the value the query was filtered by, not something read from the row, so this is
// right only for queries that confine w.account to that same id.
Workspace FromInfoRow(const db::Row& row, std::string_view account_id) {
  Workspace w;
  w.id = row.Text("id");
  w.account_id = std::string(account_id);
  w.name = row.Text("name");
  w.description = row.Text("description");
  w.path = row.Text("path");
  w.parent_id = row.Text("parent_id");
  return w;
}

// Folds NULL and empty text into nullopt. A workspace whose provider id matches no row thus keeps
// the id but has no provider name, since the join leaves lp.name NULL.
std::optional<std::string> OptionalText(const db::Row& row, std::string_view column) {
  if (row.IsNull(column)) return std::nullopt;
  std::string text = row.Text(column);
  if (text.empty()) return std::nullopt;
  return text;
}

// Keeps the order of the rows, so the ORDER BY of the query is the order callers see.
std::vector<WorkspaceSummary> SummaryRows(const std::vector<db::Row>& rows) {
  std::vector<WorkspaceSummary> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    WorkspaceSummary s;
    s.id = row.Text("id");
    s.name = row.Text("name");
    s.description = row.Text("description");
    s.llm_provider_id = OptionalText(row, "llm_provider_id");
    s.llm_provider_name = OptionalText(row, "llm_provider_name");
    s.contains_private_data = row.Bool("contains_private_data");
    s.created = row.Text("created");
    s.updated = row.Text("updated");
    out.push_back(std::move(s));
  }
  return out;
}

// Holds a plain reference to the application, which therefore has to outlive every shared pointer
// to the repository.
class WorkspaceRepositoryImpl : public WorkspaceRepository {
 public:
  explicit WorkspaceRepositoryImpl(framework::App& app) : app_(app) {}

  base::Result<int64_t> CountDirectChildren(const base::Context&,
                                            std::string_view workspace_id) override {
    // The one parameter serves twice: as the parent and, in the subquery, to find the account the
    // children must share. For an unknown id the subquery yields NULL, the comparison is never
    // true and the count is 0 rather than an error.
    auto n = Store().QueryInt(
        "SELECT COUNT(*) as count FROM vq_workspaces WHERE parent = {:workspace_id} "
        "AND account = (SELECT account FROM vq_workspaces WHERE id = {:workspace_id})",
        {{"workspace_id", std::string(workspace_id)}});
    if (!n) return base::Fail(Wrapped(n.error()));
    return *n;
  }

  base::Status Create(const base::Context&, Workspace& workspace) override {
    store::Store& s = Store();
    auto record = s.NewRecord(kWorkspaces);
    if (!record) return base::Fail(Wrapped(record.error()));
    record->Set("account", workspace.account_id);
    record->Set("name", workspace.name);
    if (!workspace.description.empty()) record->Set("description", workspace.description);
    if (!workspace.parent_id.empty()) record->Set("parent", workspace.parent_id);
    if (auto st = s.Save(*record); !st) return base::Fail(Wrapped(st.error()));
    // Written only after a successful save, so a failure leaves the caller's workspace unchanged.
    // The path is not copied back; a caller that needs it has to read the record again.
    workspace.id = record->Id();
    return base::Ok();
  }

  base::Result<bool> ExistsInAccount(const base::Context& ctx, std::string_view account_id,
                                     std::string_view workspace_id) override {
    // Whatever GetByID turns into nullopt, a missing store included, reads as false here.
    return GetByID(ctx, account_id, workspace_id).has_value();
  }

  base::Result<std::vector<Workspace>> Find(const base::Context&, std::string_view account_id,
                                            const WorkspaceFindRequest& request) override {
    // Trimming only decides whether the account and the value are blank; both are bound untrimmed,
    // so a value of " ab " is matched with its spaces. The field and match are used in trimmed
    // form, and an empty field means name.
    if (Trim(account_id).empty()) return base::Fail("workspace repository: account ID is required");
    if (Trim(request.where.value).empty())
      return base::Fail("workspace repository: where.value is required");
    std::string field = Trim(request.where.field);
    if (!field.empty() && field != "name")
      return base::Fail(
          "workspace repository: workspace find only supports name in this iteration");
    std::string match = Trim(request.where.match);
    if (match != "exact" && match != "contains" && match != "begins_with")
      return base::Fail(
          "workspace repository: where.match must be one of: exact, contains, begins_with");

    auto query = Store().RecordQuery(kWorkspaces);
    query.AndWhere("account = {:account}", {{"account", std::string(account_id)}});
    // Without a parent the search covers the whole account, not just its root level.
    if (std::string parent = Trim(request.parent_workspace_id); !parent.empty())
      query.AndWhere("parent = {:parent}", {{"parent", parent}});
    const std::string& value = request.where.value;
    if (match == "exact") {
      query.AndWhere("name = {:name}", {{"name", value}});
    } else {
      // The value is escaped before the wildcards are added, or they would be escaped as well. For
      // "50%", begins_with gives 50\%% and contains gives %50\%%, where only the outer percent
      // signs are wildcards.
      std::string pattern = db::EscapeLike(value) + "%";
      if (match == "contains") pattern = "%" + pattern;
      query.AndWhere("name LIKE {:name_pattern} ESCAPE '\\'", {{"name_pattern", pattern}});
    }
    // A limit of 0 or -3 becomes 10, 7 stays 7 and 200 becomes 50.
    int limit = request.limit <= 0 ? 10 : std::min(request.limit, 50);
    // The rowid settles ties between equal update times, so it is determined which rows fall
    // inside the limit.
    query.OrderBy("updated DESC, rowid DESC").Limit(limit);
    auto records = query.All();
    if (!records) return base::Fail(Wrapped(records.error()));
    return FromRecords(*records);
  }

  base::Result<std::vector<Workspace>> FindByName(const base::Context& ctx,
                                                  std::string_view account_id,
                                                  std::string_view name, int limit) override {
    // Going through Find brings its checks along: a blank name is an error, and the limit is
    // bounded in the same way.
    WorkspaceFindRequest request;
    request.where = {"name", "exact", std::string(name)};
    request.limit = limit;
    return Find(ctx, account_id, request);
  }

  base::Result<std::vector<Workspace>> FindByNameAndParent(const base::Context& ctx,
                                                           std::string_view account_id,
                                                           std::string_view name,
                                                           std::string_view parent_id) override {
    // Both branches stop at two rows, which is enough to tell a unique name from an ambiguous one.
    if (!parent_id.empty()) {
      WorkspaceFindRequest request;
      request.parent_workspace_id = std::string(parent_id);
      request.where = {"name", "exact", std::string(name)};
      request.limit = 2;
      return Find(ctx, account_id, request);
    }
    // Find cannot express "root level only", as an empty parent there means no filter, so roots
    // have their own query. A parent of NULL and one of empty text both count as root. The doubled
    // braces are for fmt, which turns {{:name}} into the {:name} placeholder.
    auto rows = Store().Query(
        fmt::format("{}, '' as parent_name FROM vq_workspaces w WHERE w.account = {{:account_id}} "
                    "AND COALESCE(w.parent, '') = '' AND w.name = {{:name}} LIMIT 2",
                    kInfoColumns),
        {{"account_id", std::string(account_id)}, {"name", std::string(name)}});
    if (!rows) return base::Fail(Wrapped(rows.error()));
    std::vector<Workspace> out;
    for (const auto& row : *rows) out.push_back(FromInfoRow(row, account_id));
    return out;
  }

  std::optional<Workspace> GetByID(const base::Context&, std::string_view account_id,
                                   std::string_view workspace_id) override {
    if (account_id.empty() || workspace_id.empty()) return std::nullopt;
    // StorePtr can report a missing store as null, which becomes nullopt like the other failures
    // here.
    store::Store* s = app_.StorePtr();
    if (s == nullptr) return std::nullopt;
    auto record = s->FindRecordById(kWorkspaces, workspace_id);
    // The record is fetched by its id alone, so this comparison is what confines the result to the
    // account.
    if (!record || record->GetString("account") != account_id) return std::nullopt;
    return FromRecord(*record);
  }

  base::Result<Workspace> GetByIDUnscoped(const base::Context&,
                                          std::string_view workspace_id) override {
    if (workspace_id.empty()) return base::Fail("workspace repository: workspace ID is required");
    // No account test follows, so the caller has to have settled access before using the result.
    auto record = Store().FindRecordById(kWorkspaces, workspace_id);
    if (!record) return base::Fail(Wrapped(record.error()));
    return FromRecord(*record);
  }

  base::Result<std::vector<Workspace>> GetByIDsInAccount(
      const base::Context&, std::string_view account_id,
      const std::vector<std::string>& ids) override {
    if (account_id.empty() || ids.empty()) return std::vector<Workspace>{};
    db::Params params{{"account", std::string(account_id)}};
    // InList adds the bindings of the ids to params and returns the text that refers to them, so
    // it has to run before params is handed to the query. An empty list has already returned and
    // never leaves the IN parentheses empty.
    std::string in = db::InList("id", ids, params);
    auto records = Store()
                       .RecordQuery(kWorkspaces)
                       .AndWhere("account = {:account}", params)
                       .AndWhere("id IN (" + in + ")", params)
                       .All();
    if (!records) return base::Fail(Wrapped(records.error()));
    return FromRecords(*records);
  }

  base::Result<std::vector<Workspace>> GetByIDsUnscoped(
      const base::Context&, const std::vector<std::string>& ids) override {
    if (ids.empty()) return std::vector<Workspace>{};
    db::Params params;
    std::string in = db::InList("id", ids, params);
    // Ids that match no row are left out without an error, so the result can be shorter than ids
    // and its positions do not correspond to them.
    auto records = Store().RecordQuery(kWorkspaces).AndWhere("id IN (" + in + ")", params).All();
    if (!records) return base::Fail(Wrapped(records.error()));
    return FromRecords(*records);
  }

  base::Result<std::optional<WorkspaceInfoBase>> GetInfoBase(
      const base::Context&, std::string_view account_id, std::string_view workspace_id) override {
    // The account test on the parent belongs in the ON clause. There, a parent of another account
    // only leaves the name empty; in the WHERE clause it would remove the workspace itself from
    // the result, and every root too.
    auto rows = Store().Query(
        fmt::format("{}, COALESCE(p.name, '') as parent_name FROM vq_workspaces w "
                    "LEFT JOIN vq_workspaces p ON w.parent = p.id AND p.account = w.account "
                    "WHERE w.id = {{:workspace_id}} AND w.account = {{:account_id}}",
                    kInfoColumns),
        {{"workspace_id", std::string(workspace_id)}, {"account_id", std::string(account_id)}});
    if (!rows) return base::Fail(Wrapped(rows.error()));
    if (rows->empty()) return std::optional<WorkspaceInfoBase>();
    WorkspaceInfoBase base;
    base.workspace = FromInfoRow(rows->front(), account_id);
    base.parent_name = rows->front().Text("parent_name");
    return base;
  }

  base::Result<WorkspaceSummary> GetSummaryBase(const base::Context&,
                                                std::string_view workspace_id) override {
    auto rows = Store().Query(fmt::format("{} WHERE w.id = {{:workspace_id}}", kSummaryColumns),
                              {{"workspace_id", std::string(workspace_id)}});
    if (!rows) return base::Fail(Wrapped(rows.error()));
    // The not-found error is wrapped so that callers can still test for it, whereas GetInfoBase
    // answers a missing workspace with nullopt.
    if (rows->empty()) return base::Fail(Wrapped(base::ErrNotFound()));
    return SummaryRows(*rows).front();
  }

  base::Result<std::vector<WorkspaceSummary>> ListChildSummariesBase(
      const base::Context&, std::string_view parent_id) override {
    // No account is passed in; the subquery takes it from the parent. An unknown parent yields
    // NULL there and so an empty list.
    auto rows = Store().Query(
        fmt::format("{} WHERE w.parent = {{:parent_id}} "
                    "AND w.account = (SELECT account FROM vq_workspaces WHERE id = {{:parent_id}}) "
                    "ORDER BY w.created DESC, w.rowid DESC",
                    kSummaryColumns),
        {{"parent_id", std::string(parent_id)}});
    if (!rows) return base::Fail(Wrapped(rows.error()));
    return SummaryRows(*rows);
  }

  base::Result<std::vector<Workspace>> ListChildren(const base::Context&,
                                                    std::string_view account_id,
                                                    std::string_view parent_id) override {
    // A parent that does not exist and one without children both give an empty list, so callers
    // cannot tell them apart by this result.
    auto rows = Store().Query(
        fmt::format("{}, '' as parent_name FROM vq_workspaces w WHERE w.account = {{:account_id}} "
                    "AND w.parent = {{:parent_id}} ORDER BY w.created DESC, w.rowid DESC",
                    kInfoColumns),
        {{"account_id", std::string(account_id)}, {"parent_id", std::string(parent_id)}});
    if (!rows) return base::Fail(Wrapped(rows.error()));
    std::vector<Workspace> out;
    for (const auto& row : *rows) out.push_back(FromInfoRow(row, account_id));
    return out;
  }

  base::Result<std::vector<std::string>> ListIDsByAccount(const base::Context&,
                                                          std::string_view account_id) override {
    return Ids("SELECT id FROM vq_workspaces WHERE account = {:account}",
               {{"account", std::string(account_id)}});
  }

  base::Result<std::vector<std::string>> ListIDsInSubtree(const base::Context&,
                                                          std::string_view account_id,
                                                          std::string_view workspace_id,
                                                          std::string_view path) override {
    // For the path /a/b/ the pattern is /a/b/%, which matches /a/b/c/ but not /a/bc/, thanks to
    // the closing slash. The id test includes the workspace itself even while its own path is not
    // stored.
    return Ids(
        "SELECT id FROM vq_workspaces WHERE account = {:account} "
        "AND (id = {:wid} OR path LIKE {:pfx} ESCAPE '\\')",
        {{"account", std::string(account_id)},
         {"wid", std::string(workspace_id)},
         {"pfx", db::EscapeLike(path) + "%"}});
  }

  base::Result<std::vector<WorkspaceSummary>> ListRootSummariesBase(
      const base::Context&, std::string_view account_id) override {
    auto rows = Store().Query(
        fmt::format("{} WHERE w.account = {{:account_id}} AND COALESCE(w.parent, '') = '' "
                    "ORDER BY w.created DESC, w.rowid DESC",
                    kSummaryColumns),
        {{"account_id", std::string(account_id)}});
    if (!rows) return base::Fail(Wrapped(rows.error()));
    return SummaryRows(*rows);
  }

 private:
  store::Store& Store() { return app_.Store(); }

  // Reads the first column by position, so a statement passed in has to select the id first.
  base::Result<std::vector<std::string>> Ids(std::string_view sql, const db::Params& params) {
    auto rows = Store().Query(sql, params);
    if (!rows) return base::Fail(Wrapped(rows.error()));
    std::vector<std::string> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) out.push_back(row.Text(0));
    return out;
  }

  framework::App& app_;
};

}  // namespace

base::Result<std::shared_ptr<WorkspaceRepository>> NewWorkspaceRepository(framework::App* app) {
  // Tested before the dereference, since the class keeps a reference and has no null state to
  // report later.
  if (app == nullptr) return base::Fail("workspace repository: app is required");
  return std::shared_ptr<WorkspaceRepository>(std::make_shared<WorkspaceRepositoryImpl>(*app));
}

}  // namespace tallowfen::workspace
