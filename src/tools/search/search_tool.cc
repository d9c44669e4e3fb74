/*
 * Runs a vector search for a model's tool call and words the notifications that go before and
 * after it. Execute checks the arguments, resolves the scope to workspace ids and an optional
 * document filter, looks the ids up, and only then calls the search executor. Mistakes in the
 * arguments come back as correctable results, while a failed search is an error of the call
 * itself. The result data carries the query and the total, which the later notification reads
 * back.
 */
#include "tools/search/search_tool.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "errors/app_error.h"
#include "log/log.h"
#include "tools/common/common.h"
#include "tools/input.h"

namespace tallowfen::tools::search {

namespace {

namespace srch = ::tallowfen::search;
namespace ws = ::tallowfen::workspace;
using common::Correctable;
using nlohmann::json;

// Its phrases complete both the result message and the notification before the search. The scope
// names have to match those that ResolveScope accepts.
std::string ScopePhrase(std::string_view scope) {
  if (scope == "current_document") return "in current document";
  if (scope == "current_workspace") return "in current workspace";
  if (scope == "selected_documents") return "in selected documents";
  if (scope == "multiple_workspaces") return "across multiple workspaces";
  return {};
}

// Also used for a document the caller may not read, so the text does not tell a missing document
// from a forbidden one.
ToolResult OneDocumentMissing(std::string_view id) {
  return Correctable(
      "Document not found",
      fmt::format("Document not found: document_id '{}' does not exist. Verify the document_id is "
                  "correct by checking the References section or the document list. If the "
                  "document was recently deleted, it may no longer be available.",
                  id));
}

ToolResult OneWorkspaceMissing(std::string_view id) {
  return Correctable(
      "Workspace not found",
      fmt::format("Workspace not found: workspace_id '{}' does not exist. Verify the workspace_id "
                  "is correct by checking the References section or the workspace list. If the "
                  "workspace was recently deleted, it may no longer be available.",
                  id));
}

// Turns a missing caller into an empty one for GetDocument. The static object lives until the
// program ends, so the returned reference stays valid.
const auth::CallerInfo& Who(const auth::CallerInfo* caller) {
  static const auth::CallerInfo kNobody;
  return caller ? *caller : kNobody;
}

}  // namespace

SearchTool::SearchTool(std::shared_ptr<srch::BasicSearchExecutor> executor,
                       std::shared_ptr<document::DocumentProvider> documents,
                       std::shared_ptr<ws::WorkspaceSummaryProvider> workspaces)
    : executor_(std::move(executor)),
      documents_(std::move(documents)),
      workspaces_(std::move(workspaces)) {}

std::shared_ptr<SearchTool> NewSearchTool(
    std::shared_ptr<srch::BasicSearchExecutor> executor,
    std::shared_ptr<document::DocumentProvider> documents,
    std::shared_ptr<ws::WorkspaceSummaryProvider> workspaces) {
  // The existence checks call both providers without testing for null, so a missing one is
  // reported here at construction.
  if (!documents) log::Fatal().Msg("DocumentService is required for SearchTool");
  if (!workspaces) log::Fatal().Msg("WorkspaceService is required for SearchTool");
  return std::make_shared<SearchTool>(std::move(executor), std::move(documents),
                                      std::move(workspaces));
}

// The default of 3 and the maximum of 10 given here and in InputSchema are applied in
// ExtractSearchInput; a change to the limits has to reach all three places.
std::string SearchTool::Description() const {
  return base::Join(
      std::vector<std::string>{
          "Semantic (vector) search over documents. Not exact field lookup — use document_tool "
          "find.",
          "",
          "scope:",
          "- current_document — open document only; omit document_ids and workspace_ids (from "
          "References)",
          "- current_workspace — all docs in current workspace; omit workspace_ids (from "
          "References)",
          "- selected_documents — named docs; require document_ids",
          "- multiple_workspaces — named workspaces; require workspace_ids",
          "",
          "Rules:",
          "- scope and query required",
          "- limit optional (default 3, max 10); score_threshold optional (default 0.1; higher = "
          "stricter)",
          "- If no results, rephrase query; do not repeat the same query",
      },
      "\n");
}

json SearchTool::InputSchema() const {
  auto prop = common::SchemaProperty;
  json scope = prop("string", "Search breadth; see tool description scope table.");
  // These values must stay equal to the names compared in ResolveScope and ScopePhrase. A name
  // added only here would be offered to the model and then refused as not recognized.
  scope["enum"] = {"current_document", "current_workspace", "selected_documents",
                   "multiple_workspaces"};
  json document_ids = prop("array", "Document IDs. Required: selected_documents only.");
  document_ids["items"] = {{"type", "string"}};
  json workspace_ids = prop("array", "Workspace IDs. Required: multiple_workspaces only.");
  workspace_ids["items"] = {{"type", "string"}};
  // Only scope and query are required, because the id lists needed depend on the scope.
  // ResolveScope enforces that part.
  return json{{"type", "object"},
              {"properties",
               {{"scope", scope},
                {"query", prop("string", "Natural-language search text.")},
                {"document_ids", document_ids},
                {"workspace_ids", workspace_ids},
                {"limit", prop("integer", "Max hits (optional; default 3, max 10).")},
                {"score_threshold", prop("number", "Min similarity (optional; default 0.1).")}}},
              {"required", {"scope", "query"}}};
}

// Ties each id argument to the reference type that can stand in for it. ResolveScope reads the
// same argument names and reference types, so a renamed one has to change in both.
std::vector<ResourceBinding> SearchTool::ResourceBindings() const {
  return {
      {{"document_ids"}, {"document_id"}, std::string(kResourceDocument), false},
      {{"workspace_ids"}, {"workspace_id"}, std::string(kResourceWorkspace), false},
  };
}

// An empty return means that the search may go on; a result is the finished reply to the model.
// All ids are tried before it answers, so one reply names each missing document.
std::optional<ToolResult> SearchTool::ValidateDocumentsExist(
    const base::Context& ctx, const auth::CallerInfo* caller,
    const std::vector<std::string>& ids) const {
  const bool several = ids.size() > 1;
  std::vector<std::string> missing;
  for (const std::string& id : ids) {
    auto doc = documents_->GetDocument(ctx, Who(caller), id);
    if (doc) continue;
    // A denied document counts as missing. Any other failure, such as a store that cannot be
    // reached, is only logged and does not stop the search.
    if (common::IsDocumentNotFoundError(doc.error()) || common::IsAccessDeniedError(doc.error())) {
      missing.push_back(id);
    } else {
      log::Warn()
          .Err(doc.error())
          .Str("document_id", id)
          .Msg(several ? "Failed to validate document existence"
                       : "Failed to validate document existence, proceeding with search");
    }
  }
  if (missing.empty()) return std::nullopt;
  // One missing id gets the singular text even when several were asked for; two or more are listed
  // together, as in [doc1, doc2].
  if (missing.size() == 1) return OneDocumentMissing(missing.front());
  return Correctable(
      "Documents not found",
      fmt::format("Documents not found: document_ids [{}] do not exist. Verify these document_ids "
                  "are correct by checking the References section or the document list. If any "
                  "documents were recently deleted, they may no longer be available.",
                  base::Join(missing, ", ")));
}

std::optional<ToolResult> SearchTool::ValidateWorkspacesExist(
    const base::Context& ctx, const auth::CallerInfo* caller,
    const std::vector<std::string>& ids) const {
  const bool several = ids.size() > 1;
  // The query interface is optional: the cast gives null when the provider does not implement it,
  // and the loop then uses the plain summary lookup.
  auto* query = dynamic_cast<ws::WorkspaceQueryProvider*>(workspaces_.get());
  const bool with_account = caller != nullptr && !caller->account_id.empty();
  std::vector<std::string> missing;
  for (const std::string& id : ids) {
    std::optional<base::Error> failure;
    bool counts_denied = false;
    // The lookup by account needs both the interface and a caller with an account id. Only here
    // does a denial count as missing; the summary lookup is given no account, so a denial from it
    // is logged like other failures.
    if (query != nullptr && with_account) {
      auto info = query->GetWorkspaceInfo(ctx, caller->account_id, id);
      if (!info) failure = info.error();
      counts_denied = true;
    } else {
      auto summary = workspaces_->GetWorkspaceSummary(ctx, id);
      if (!summary) failure = summary.error();
    }
    if (!failure) continue;
    // As with documents, failures of other kinds are logged and the search proceeds with the id.
    if (common::IsNotFoundError(*failure) ||
        (counts_denied && common::IsAccessDeniedError(*failure))) {
      missing.push_back(id);
    } else {
      log::Warn()
          .Err(*failure)
          .Str("workspace_id", id)
          .Msg(several ? "Failed to validate workspace existence"
                       : "Failed to validate workspace existence, proceeding with search");
    }
  }
  if (missing.empty()) return std::nullopt;
  if (missing.size() == 1) return OneWorkspaceMissing(missing.front());
  return Correctable(
      "Workspaces not found",
      fmt::format("Workspaces not found: workspace_ids [{}] do not exist. Verify these "
                  "workspace_ids are correct by checking the References section or the workspace "
                  "list. If any workspaces were recently deleted, they may no longer be available.",
                  base::Join(missing, ", ")));
}

base::Result<ToolResult> SearchTool::Execute(const base::Context& ctx, const json& arguments,
                                             const auth::CallerInfo* caller,
                                             const std::vector<Reference>& references) const {
  if (auto st = ValidateToolInput(arguments, {"scope", "query"}); !st)
    return Correctable("Input validation failed", st.error().Text());
  auto scope_arg = GetStringFromInput(arguments, "scope");
  if (!scope_arg) return Correctable("Invalid scope parameter", scope_arg.error().Text());
  // Trimmed because ResolveScope compares exactly: " current_document " would otherwise be an
  // unknown scope.
  const std::string scope(base::TrimSpace(*scope_arg));
  auto params = ExtractSearchInput(arguments);
  if (!params) return Correctable("Invalid search parameters", params.error().Text());

  // Filled in two stages: the plain parameters now, the workspaces and the document filter only
  // after their ids have been checked.
  srch::SearchRequest request;
  request.query = params->query;
  request.search_type = std::string(srch::kSearchTypeVector);
  request.limit = params->limit;
  // Starts as an empty object, so a search without a document filter sends {} and not null.
  request.filters = json::object();
  request.vector_search_data.score_threshold = params->score_threshold;

  auto resolved = ResolveScope(scope, arguments, references);
  if (!resolved) {
    return Correctable(fmt::format("Invalid scope='{}' parameters", scope),
                       resolved.error().Text());
  }
  // The outer result was good but holds no scope, which is how ResolveScope reports an unknown
  // name.
  if (!*resolved) {
    return Correctable("Invalid scope parameter",
                       fmt::format("scope '{}' is not recognized. Use one of: 'current_document', "
                                   "'current_workspace', 'selected_documents', or "
                                   "'multiple_workspaces'",
                                   scope));
  }
  // Refers into `resolved`, which therefore has to stay alive and unmoved for the rest of the
  // call.
  ResolvedScope& target = **resolved;
  // The JSON type of the filter tells the cases apart: a string is one document, an array is a
  // list of them, and null means no document check.
  if (target.doc_filter.is_string()) {
    if (auto r = ValidateDocumentsExist(ctx, caller, {target.doc_filter.get<std::string>()}))
      return *r;
  } else if (target.doc_filter.is_array()) {
    if (auto r =
            ValidateDocumentsExist(ctx, caller, target.doc_filter.get<std::vector<std::string>>()))
      return *r;
  }
  // Comes after the document check, so when both a document and a workspace are missing, the model
  // hears about the document first.
  if (auto r = ValidateWorkspacesExist(ctx, caller, target.workspace_ids)) return *r;
  request.workspace_ids = target.workspace_ids;
  // For current_document with doc1 the filters become {"doc_id": "doc1"}; for selected_documents
  // with two ids, {"doc_id": ["doc1", "doc2"]}.
  if (!target.doc_filter.is_null()) request.filters["doc_id"] = target.doc_filter;

  // The search service reads the caller from the context.
  base::Context call_ctx = ctx;
  // A caller already in the context is kept; the argument only fills the gap. The change is made
  // on a copy because `ctx` is const.
  if (caller != nullptr && auth::CallerFromContext(ctx) == nullptr)
    call_ctx = auth::WithCaller(ctx, *caller);
  auto response = executor_->SearchWithoutAIResponse(call_ctx, request);
  if (!response) return base::Fail(ErrSearchFailed("search failed", response.error()));

  // Created as an array so that a search without hits returns [] and not null.
  json results = json::array();
  for (const srch::SearchResult& hit : response->results) {
    results.push_back({{"content", hit.content},
                       {"document_id", hit.document_id},
                       {"document_name", hit.document_name},
                       {"chunk_index", hit.chunk_index},
                       {"score", hit.score},
                       {"headings", hit.headings}});
  }
  log::Debug()
      .Str("query", log::UserTextPreview(request.query))
      .Strs("workspace_ids", request.workspace_ids)
      .Int64("limit", request.limit)
      .Int64("total", response->total)
      .Int64("results_count", static_cast<int64_t>(results.size()))
      .Msg("Search tool response");
  log::Debug().Any("results", results).Msg("Search tool results");
  // The message gives the total reported by the search service, which need not equal the number of
  // hits listed.
  ToolResult out = common::Success(
      fmt::format("Found {} results {} for query: {}", response->total, ScopePhrase(scope),
                  response->query),
      {{"results", results}, {"total", response->total}, {"query", response->query}});
  // Follows the hits actually returned, not the reported total.
  out.has_result = !results.empty();
  return out;
}

// Reads the raw arguments without relying on Execute's checks, so it tests each type before use.
// An empty string means there is nothing to announce, as when the query is missing, empty or not a
// string.
std::string SearchTool::BuildPreExecutionNotification(
    const ToolCallNotificationRequest& request) const {
  const json& args = request.arguments;
  if (!args.is_object()) return {};
  auto query = args.find("query");
  auto scope = args.find("scope");
  if (query == args.end() || !query->is_string() || query->get_ref<const std::string&>().empty())
    return {};
  if (scope == args.end() || !scope->is_string()) return {};
  return fmt::format("Searching '{}' {}", common::Shorten(query->get<std::string>(), 50),
                     ScopePhrase(scope->get<std::string>()));
}

std::string SearchTool::BuildPostExecutionNotification(
    const ToolResult& result, const ToolCallNotificationRequest& request) const {
  const json& data = result.data;
  if (!data.is_object()) return {};
  // Prefers the query in the result data and falls back to the argument, so a result without that
  // field can still be described.
  std::string query = data.contains("query") && data["query"].is_string()
                          ? data["query"].get<std::string>()
                          : common::StringOr(request.arguments, "query");
  if (query.empty()) return {};
  query = common::Shorten(query, 50);
  auto total = data.find("total");
  // Without a numeric total the text claims neither hits nor their absence.
  if (total == data.end() || !total->is_number()) return fmt::format("Searched for '{}'", query);
  // Read as a double so that integer and floating JSON numbers both work: 3 and 3.0 each print as
  // 3.
  auto n = static_cast<int64_t>(total->get<double>());
  if (n != 0) return fmt::format("Found {} results for '{}'", n, query);
  return fmt::format("No results found for '{}'", query);
}

}  // namespace tallowfen::tools::search
