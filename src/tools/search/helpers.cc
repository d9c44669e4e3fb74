// Reading search_tool's arguments: the parameters and the resolution of the scope.
#include <charconv>

#include <fmt/format.h>

#include "base/strings.h"
#include "log/log.h"
#include "tools/input.h"
#include "tools/search/search_tool.h"

namespace tallowfen::tools::search {

namespace {

using nlohmann::json;

// Sample argument objects for the error texts, showing the model the form of a call that would
// work. They are passed to fmt as arguments, never as the format string, so their braces need no
// doubling. kX1 and kX2 appear both through Layered, with escaped quotes, and directly in
// OneListed, with plain ones.
constexpr std::string_view kX1 =
    R"({"scope": "multiple_workspaces", "query": "your query", "workspace_ids": ["ws1", "ws2"]})";
constexpr std::string_view kX2 =
    R"({"scope": "selected_documents", "query": "your query", "document_ids": ["doc1", "doc2"]})";
constexpr std::string_view kX3 =
    R"({"scope": "current_document", "query": "your query", "document_ids": ["doc123"], "workspace_ids": ["ws123"]})";
constexpr std::string_view kX4 =
    R"({"scope": "current_workspace", "query": "your query", "workspace_ids": ["ws123"]})";
constexpr std::string_view kX5 =
    R"({"scope": "selected_documents", "query": "your query", "document_ids": ["doc123"]})";
constexpr std::string_view kX6 =
    R"({"scope": "selected_documents", "query": "your query", "document_ids": ["doc123"], "workspace_ids": ["ws123"]})";
constexpr std::string_view kX7 =
    R"({"scope": "multiple_workspaces", "query": "your query", "workspace_ids": ["ws123", "ws456"]})";

// Returns the bare unexpected value, so the same helper serves functions with different result
// types.
std::unexpected<base::Error> Invalid(std::string_view field, std::string message) {
  return base::Fail(ErrInvalidToolInput(field, message));
}

// Three pieces and an example, each piece followed by a line break and two tabs, with every
// double quote of the example escaped.
std::string Layered(std::string_view a, std::string_view b, std::string_view c,
                    std::string_view example) {
  return fmt::format("{}\n\t\t{}\n\t\t{}\n\t\t{}", a, b, c,
                     base::ReplaceAll(example, "\"", "\\\""));
}

// Serves both current_document and current_workspace, whose texts differ only in the scope name
// put into the first piece.
std::string R1(std::string_view scope) {
  return Layered(
      fmt::format("scope='{}' expects exactly one workspace from References, but found multiple "
                  "workspace references. ",
                  scope),
      "Do not provide workspace_ids parameter when References are available if the intended "
      "scope is the current workspace. ",
      "If you want to search across multiple workspaces, use scope='multiple_workspaces' instead, "
      "example: ",
      kX1);
}

std::string R2() {
  return Layered(
      "scope='current_document' expects exactly one document from References, but found multiple "
      "document references. ",
      "Do not provide document_ids parameter when References are available if the intended scope "
      "is the current document. ",
      "If you want to search across multiple documents, use scope='selected_documents' instead, "
      "example: ",
      kX2);
}

// The trimmed values of the references of `type`, in order.
std::vector<std::string> RefValues(const std::vector<Reference>& references,
                                   std::string_view type) {
  std::vector<std::string> out;
  for (const Reference& r : references) {
    // A blank reference stays in the list as an empty string. It still counts when the callers
    // test for more than one reference, but as the only one it makes a single-target scope turn to
    // the argument list.
    if (r.type == type) out.emplace_back(base::TrimSpace(r.value));
  }
  return out;
}

// The trimmed entries of an argument list; an unreadable list counts as empty.
std::vector<std::string> ArgList(const json& arguments, std::string_view key) {
  auto list = GetStringSliceFromInput(arguments, key);
  // A value of the wrong type is thus reported by the callers as a missing id, with their example,
  // and not as a type error.
  if (!list) return {};
  return TrimToolIDs(*list);
}

// The id a single-target scope takes from the argument list of `noun` ("workspace", "document":
// "workspace_ids") when the references gave none: empty when the list is empty, an error that
// points to the scope `wider` when the list holds several.
base::Result<std::string> OneListed(const json& arguments, std::string_view noun,
                                    std::string_view scope, std::string_view wider,
                                    std::string_view example) {
  const std::string key = fmt::format("{}_ids", noun);
  std::vector<std::string> listed = ArgList(arguments, key);
  // Only a surplus is an error here: two workspace ids give "requires exactly one workspace_id,
  // but received 2". An empty list goes back as an empty string, so that the caller can finish its
  // other checks before it reports NoneGiven.
  if (listed.size() > 1) {
    return Invalid(key, fmt::format("scope='{}' requires exactly one {}_id, but received {}. If "
                                    "you want to search across multiple {}s, use scope='{}' "
                                    "instead: {}",
                                    scope, noun, listed.size(), noun, wider, example));
  }
  return listed.empty() ? std::string() : listed.front();
}

// The error of a single-target scope that got no id of `noun` at all.
std::unexpected<base::Error> NoneGiven(std::string_view noun, std::string_view scope,
                                       std::string_view example) {
  return Invalid(fmt::format("{}_ids", noun),
                 fmt::format("scope='{}' requires exactly one {}_id. The {}_id is typically "
                             "auto-resolved from the current context (References). If no context "
                             "is available, provide exactly one {}_id in the {}_ids array: {}",
                             scope, noun, noun, noun, noun, example));
}

// References take precedence over arguments, separately for the workspace and the document. With
// one workspace reference present, workspace_ids is not read at all, so even two ids in it cause
// no error.
base::Result<ResolvedScope> CurrentDocument(const json& arguments,
                                            const std::vector<Reference>& references) {
  std::vector<std::string> ws_refs = RefValues(references, "workspace_id");
  std::vector<std::string> doc_refs = RefValues(references, "document_id");
  // Both reference counts are tested before any argument is read. An ambiguous context therefore
  // fails even when the arguments name exactly one target.
  if (ws_refs.size() > 1) return Invalid("workspace_ids", R1("current_document"));
  if (doc_refs.size() > 1) return Invalid("document_ids", R2());
  std::string workspace_id = ws_refs.empty() ? "" : ws_refs.front();
  if (workspace_id.empty()) {
    auto listed = OneListed(arguments, "workspace", "current_document", "multiple_workspaces", kX1);
    if (!listed) return base::Fail(listed.error());
    // May still be empty. That is reported only after the document has been looked up, so a
    // surplus in document_ids is reported before a missing workspace.
    workspace_id = std::move(*listed);
  }
  std::string document_id = doc_refs.empty() ? "" : doc_refs.front();
  if (document_id.empty()) {
    auto listed = OneListed(arguments, "document", "current_document", "selected_documents", kX2);
    if (!listed) return base::Fail(listed.error());
    document_id = std::move(*listed);
  }
  // When both ids are missing, the error names document_ids, because this test comes first.
  if (document_id.empty()) return NoneGiven("document", "current_document", kX3);
  if (workspace_id.empty()) return NoneGiven("workspace", "current_document", kX3);
  // The document goes in as a JSON string, not as a list of one. SearchTool::Execute tells the
  // cases apart by that type.
  return ResolvedScope{{std::string(base::TrimSpace(workspace_id))},
                       json(std::string(base::TrimSpace(document_id)))};
}

base::Result<ResolvedScope> CurrentWorkspace(const json& arguments,
                                             const std::vector<Reference>& references) {
  std::vector<std::string> ws_refs = RefValues(references, "workspace_id");
  // As in CurrentDocument, several references fail before the argument list is considered.
  if (ws_refs.size() > 1) return Invalid("workspace_ids", R1("current_workspace"));
  std::string workspace_id = ws_refs.empty() ? "" : ws_refs.front();
  if (workspace_id.empty()) {
    auto listed =
        OneListed(arguments, "workspace", "current_workspace", "multiple_workspaces", kX1);
    if (!listed) return base::Fail(listed.error());
    workspace_id = std::move(*listed);
  }
  if (workspace_id.empty()) return NoneGiven("workspace", "current_workspace", kX4);
  // The null filter means that the search is not limited to certain documents; Execute then skips
  // the document check and sets no "doc_id" filter.
  return ResolvedScope{{workspace_id}, nullptr};
}

// The documents come from the arguments alone, and document references are not consulted. The
// workspace comes from the single reference if there is one, else from workspace_ids.
base::Result<ResolvedScope> SelectedDocuments(const json& arguments,
                                              const std::vector<Reference>& references) {
  std::vector<std::string> documents = ArgList(arguments, "document_ids");
  // Tested before the workspace, so a call that lacks both is told about document_ids first.
  if (documents.empty()) {
    return Invalid("document_ids",
                   fmt::format("scope='selected_documents' requires document_ids parameter with "
                               "at least one document ID. Example: {}",
                               kX5));
  }
  std::vector<std::string> ws_refs = RefValues(references, "workspace_id");
  if (ws_refs.size() > 1) {
    return Invalid(
        "workspace_ids",
        fmt::format("scope='selected_documents' expects at most one workspace reference from the "
                    "current context, but found multiple workspace references. Do not provide "
                    "workspace_ids parameter when a workspace reference is available. If you need "
                    "to search across multiple workspaces, use scope='multiple_workspaces' "
                    "instead: {}",
                    kX1));
  }
  std::string workspace_id;
  // The reference decides here, and anything in workspace_ids is ignored without an error.
  if (ws_refs.size() == 1) {
    workspace_id = ws_refs.front();
  } else {
    std::vector<std::string> listed = ArgList(arguments, "workspace_ids");
    // None and several share one message here, unlike in the single-target scopes, where OneListed
    // and NoneGiven word them differently.
    if (listed.size() != 1) {
      return Invalid("workspace_ids",
                     fmt::format("scope='selected_documents' requires exactly one workspace_id "
                                 "when no workspace reference is available from context. Provide "
                                 "workspace_ids parameter with one workspace ID. Example: {}",
                                 kX6));
    }
    workspace_id = listed.front();
  }
  // The filter is an array even for one document: ["doc1"] stays a list, while current_document
  // would give "doc1".
  return ResolvedScope{{workspace_id}, json(documents)};
}

// Takes no references: this scope has to name its workspaces in the arguments, even when the
// context offers one.
base::Result<ResolvedScope> MultipleWorkspaces(const json& arguments) {
  std::vector<std::string> workspaces = ArgList(arguments, "workspace_ids");
  if (workspaces.empty()) {
    return Invalid("workspace_ids",
                   fmt::format("scope='multiple_workspaces' requires workspace_ids parameter with "
                               "at least one workspace ID. Example: {}",
                               kX7));
  }
  return ResolvedScope{workspaces, nullptr};
}

}  // namespace

// Has three outcomes. An error means a known scope with unusable arguments, an empty optional
// means an unknown scope, and a value is the resolved target. The names are compared exactly, so
// white space has to be trimmed by the caller, as Execute does.
base::Result<std::optional<ResolvedScope>> ResolveScope(std::string_view scope,
                                                        const json& arguments,
                                                        const std::vector<Reference>& references) {
  // This first error never reaches the caller: each known scope overwrites it, and an unknown one
  // returns early.
  base::Result<ResolvedScope> resolved = base::Fail("unknown scope");
  if (scope == "current_document") {
    resolved = CurrentDocument(arguments, references);
  } else if (scope == "current_workspace") {
    resolved = CurrentWorkspace(arguments, references);
  } else if (scope == "selected_documents") {
    resolved = SelectedDocuments(arguments, references);
  } else if (scope == "multiple_workspaces") {
    resolved = MultipleWorkspaces(arguments);
  } else {
    return std::optional<ResolvedScope>();
  }
  if (!resolved) return base::Fail(resolved.error());
  return std::optional<ResolvedScope>(std::move(*resolved));
}

// Reads the query, the limit and the threshold in that order and stops at the first failure, so
// one call reports one problem. The scope and the id lists are left to ResolveScope.
base::Result<SearchParameters> ExtractSearchInput(const json& arguments) {
  log::Trace()
      .Any("arguments", arguments)
      .Msg("extractSearchInput: parsing search_tool parameters");
  SearchParameters p;
  auto query = GetStringFromInput(arguments, "query");
  if (!query) return base::Fail(query.error());
  p.query = *query;
  auto limit = GetIntFromInput(arguments, "limit");
  if (!limit) return base::Fail(limit.error());
  // Out-of-range limits are adjusted, not refused: 0 or -5 becomes 3, 25 becomes 10, and 7 stays
  // 7.
  p.limit = *limit <= 0 ? 3 : (*limit > 10 ? 10 : *limit);
  auto it = arguments.find("score_threshold");
  // Without the argument, the threshold keeps the value that SearchParameters starts with.
  if (it == arguments.end()) return p;
  const json& v = *it;
  if (v.is_number()) {
    p.score_threshold = static_cast<float>(v.get<double>());
    return p;
  }
  // A quoted number such as "0.5" is accepted as well as a plain one.
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    float parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The whole text has to be consumed. "0.5x" parses as 0.5 but stops before the x and is
    // refused; " 0.5" fails because from_chars skips no leading blanks, and "1e40" because it does
    // not fit a float.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return Invalid("score_threshold",
                     fmt::format("score_threshold must be a number (e.g., 0.1, 0.5, 0.9). Received "
                                 "invalid value: {}",
                                 text));
    }
    p.score_threshold = parsed;
    return p;
  }
  // Reached for the other JSON types, an explicit null included: null is not treated like an
  // absent argument.
  return Invalid("score_threshold",
                 "score_threshold must be a number (e.g., 0.1, 0.5, 0.9). Higher values = fewer "
                 "but more relevant results. Default is 0.1.");
}

}  // namespace tallowfen::tools::search
