// search_tool over scripted collaborators: how the scope, the references and the arguments turn
// into the one search request; the parameters; and which failed lookups stop the search.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "errors/app_error.h"
#include "tools/search/search_tool.h"

namespace tallowfen::tools::search {
namespace {

namespace srch = ::tallowfen::search;
namespace ws = ::tallowfen::workspace;
using nlohmann::json;

// Stands in for the search service and keeps what the tool sends. Tests read the requests back to
// see how the arguments were resolved, and an empty list shows that the tool stopped before
// searching. What it answers is set through `hits` and `fail`.
class RecordingExecutor : public srch::BasicSearchExecutor {
 public:
  base::Result<srch::SearchResponse> SearchWithoutAIResponse(
      const base::Context& ctx, const srch::SearchRequest& request) override {
    // Recorded before the scripted failure is considered, so a search that fails still counts as
    // sent.
    requests.push_back(request);
    const auth::CallerInfo* caller = auth::CallerFromContext(ctx);
    // The context may carry no caller. That is stored as an empty account id, so `callers` stays
    // in step with `requests` and a missing caller shows up as a mismatch instead of a null
    // dereference.
    callers.push_back(caller ? caller->account_id : "");
    if (fail) return base::Fail(*fail);
    srch::SearchResponse r;
    r.query = request.query;
    r.results = hits;
    // The total follows the scripted hits and ignores the requested limit, so one hit gives a
    // total of 1 whatever the tool asked for.
    r.total = static_cast<int64_t>(hits.size());
    return r;
  }
  std::vector<srch::SearchRequest> requests;
  std::vector<std::string> callers;
  std::vector<srch::SearchResult> hits;
  // Once set, this fails each later search through the same executor until it is reset.
  std::optional<base::Error> fail;
};

// Finds a document for any id that has no scripted error, so a test names just the ids that must
// fail. The document returned carries its id and nothing else.
class ScriptedDocuments : public document::DocumentProvider {
 public:
  base::Result<document::Document> GetDocument(const base::Context&, const auth::CallerInfo&,
                                               std::string_view id) override {
    if (auto it = errors.find(std::string(id)); it != errors.end()) return base::Fail(it->second);
    document::Document d;
    d.id = id;
    return d;
  }
  // Keyed by the id as the tool passes it on, so a key matches after the tool has trimmed the
  // argument.
  std::map<std::string, base::Error> errors;
};

// The summary view alone.
class SummaryOnly : public ws::WorkspaceSummaryProvider {
 public:
  base::Result<ws::WorkspaceSummary> GetWorkspaceSummary(const base::Context&,
                                                         std::string_view id) override {
    if (auto it = errors.find(std::string(id)); it != errors.end()) return base::Fail(it->second);
    return ws::WorkspaceSummary{};
  }
  // Errors of the summary lookup alone. FullWorkspaces inherits this map but answers
  // GetWorkspaceInfo from `info_errors`, so an error put in one map does not show in the other
  // view.
  std::map<std::string, base::Error> errors;
};

// The summary view and the query view, as the workspace service offers them.
class FullWorkspaces : public SummaryOnly, public ws::WorkspaceQueryProvider {
 public:
  base::Result<ws::WorkspaceInfo> GetWorkspaceInfo(const base::Context&, std::string_view,
                                                   std::string_view id) override {
    // The workspace cases below script their errors here and leave `errors` empty, so they pass
    // only if the tool asks the query view when the provider offers it.
    if (auto it = info_errors.find(std::string(id)); it != info_errors.end())
      return base::Fail(it->second);
    return ws::WorkspaceInfo{};
  }
  base::Result<ws::WorkspaceFindResult> FindWorkspaces(const base::Context&, std::string_view,
                                                       const ws::WorkspaceFindRequest&) override {
    // A failure instead of an empty result, so a call made by mistake is not taken for a lookup
    // that found nothing.
    return base::Fail("not used");
  }
  base::Result<std::vector<ws::WorkspaceDocumentSummary>> ListWorkspaceDocuments(
      const base::Context&, std::string_view, std::string_view, int) override {
    return base::Fail("not used");
  }
  std::map<std::string, base::Error> info_errors;
};

// Builds the reference list from type and value pairs. Order and duplicates are kept, which the
// ambiguous cases need: two "document_id" pairs stay two references.
std::vector<Reference> Refs(std::initializer_list<std::pair<const char*, const char*>> refs) {
  std::vector<Reference> out;
  for (const auto& [type, value] : refs) out.push_back({type, value});
  return out;
}

// Wires one tool to the scripted collaborators. The fixture and the tool share them, so a test can
// change a script or clear the recorded requests between calls. GoogleTest builds a new fixture
// for each test, so scripts do not carry over from one test to the next.
class SearchToolTest : public ::testing::Test {
 protected:
  // There are two levels of failure to tell apart. A mistake the model can correct comes back as a
  // ToolResult with `succeeded` false, a title in `text` and an instruction in `error`, while a
  // failing search makes the Result itself fail. The context starts without a caller, so any
  // caller the executor sees was put there by the tool.
  base::Result<ToolResult> Run(json args, const std::vector<Reference>& refs = {}) {
    return tool_->Execute(base::Context::Background(), args, &caller_, refs);
  }

  std::shared_ptr<RecordingExecutor> executor_ = std::make_shared<RecordingExecutor>();
  std::shared_ptr<ScriptedDocuments> documents_ = std::make_shared<ScriptedDocuments>();
  std::shared_ptr<FullWorkspaces> workspaces_ = std::make_shared<FullWorkspaces>();
  // Must stay declared after the three collaborators: members are initialised in declaration
  // order, and this initialiser reads them.
  std::shared_ptr<SearchTool> tool_ = NewSearchTool(executor_, documents_, workspaces_);
  auth::CallerInfo caller_{"acct", "user", false};
};

// The two layered instructions: three pieces, each followed by a line break and two tabs, then
// the example with its quotes escaped.
const std::string kR2 =
    "invalid_tool_input: invalid tool input for document_ids: scope='current_document' expects "
    "exactly one document from References, but found multiple document references. \n\t\tDo not "
    "provide document_ids parameter when References are available if the intended scope is the "
    "current document. \n\t\tIf you want to search across multiple documents, use "
    "scope='selected_documents' instead, example: \n\t\t"
    R"({\"scope\": \"selected_documents\", \"query\": \"your query\", \"document_ids\": [\"doc1\", \"doc2\"]})";
const std::string kR1Workspace =
    "invalid_tool_input: invalid tool input for workspace_ids: scope='current_workspace' expects "
    "exactly one workspace from References, but found multiple workspace references. \n\t\tDo not "
    "provide workspace_ids parameter when References are available if the intended scope is the "
    "current workspace. \n\t\tIf you want to search across multiple workspaces, use "
    "scope='multiple_workspaces' instead, example: \n\t\t"
    R"({\"scope\": \"multiple_workspaces\", \"query\": \"your query\", \"workspace_ids\": [\"ws1\", \"ws2\"]})";

// One row of the scope table, filled by position. An empty `title` marks a row that must search,
// and trailing members left out keep their empty defaults.
struct ScopeCase {
  std::string name;
  json args;
  std::vector<Reference> refs;
  // A search: its workspaces and "doc_id" filter (null: none).
  std::vector<std::string> workspaces;
  // Holds a plain string for the single document of current_document and an array for
  // selected_documents, matching the two shapes the filter takes.
  json doc_filter;
  // Or a correctable failure.
  std::string title;
  std::string instruction;  // exact when it starts with "invalid_tool_input" or "scope '"
  // Compares the tail alone, for instructions whose closing example matters and whose opening
  // words are left open.
  std::string instruction_ends;
};

// Pins where each scope takes its ids from. The two current scopes accept references or id
// arguments but need exactly one match, so two document references fail even beside a single
// document id. selected_documents takes documents from the arguments alone, though its workspace
// may come from a reference. multiple_workspaces reads arguments alone. Scope names are trimmed
// but case sensitive.
TEST_F(SearchToolTest, ScopeResolution) {
  // Ids may be a bare string or an array, and blanks around them are dropped: workspace_ids ["
  // w1"] with document_ids "d1" must search workspace w1 with the filter d1.
  const std::vector<ScopeCase> cases = {
      {"current document from one reference of each kind",
       {{"scope", "current_document"}},
       Refs({{"workspace_id", "w1"}, {"document_id", " d1 "}}),
       {"w1"},
       "d1"},
      {"current document from one id argument of each kind",
       {{"scope", "current_document"}, {"workspace_ids", {" w1"}}, {"document_ids", "d1"}},
       {},
       {"w1"},
       "d1"},
      {"current document with two document references even beside one document id",
       {{"scope", "current_document"}, {"document_ids", {"d1"}}},
       Refs({{"workspace_id", "w1"}, {"document_id", "d1"}, {"document_id", "d2"}}),
       {},
       nullptr,
       "Invalid scope='current_document' parameters",
       kR2},
      {"current document with two workspace ids",
       {{"scope", "current_document"}, {"workspace_ids", {"w1", "w2"}}},
       Refs({{"document_id", "d1"}}),
       {},
       nullptr,
       "Invalid scope='current_document' parameters",
       "",
       R"(but received 2. If you want to search across multiple workspaces, use scope='multiple_workspaces' instead: {"scope": "multiple_workspaces", "query": "your query", "workspace_ids": ["ws1", "ws2"]})"},
      {"current document without a document",
       {{"scope", "current_document"}},
       Refs({{"workspace_id", "w1"}}),
       {},
       nullptr,
       "Invalid scope='current_document' parameters",
       "",
       R"(provide exactly one document_id in the document_ids array: {"scope": "current_document", "query": "your query", "document_ids": ["doc123"], "workspace_ids": ["ws123"]})"},
      {"current workspace with blanks around the scope",
       {{"scope", "  current_workspace  "}},
       Refs({{"workspace_id", "w1"}}),
       {"w1"},
       nullptr},
      {"current workspace with two workspace references",
       {{"scope", "current_workspace"}},
       Refs({{"workspace_id", "w1"}, {"workspace_id", "w2"}}),
       {},
       nullptr,
       "Invalid scope='current_workspace' parameters",
       kR1Workspace},
      {"current workspace without any workspace",
       {{"scope", "current_workspace"}},
       {},
       {},
       nullptr,
       "Invalid scope='current_workspace' parameters",
       "",
       R"(workspace_ids array: {"scope": "current_workspace", "query": "your query", "workspace_ids": ["ws123"]})"},
      {"selected documents ignore document references",
       {{"scope", "selected_documents"}},
       Refs({{"workspace_id", "w1"}, {"document_id", "d1"}}),
       {},
       nullptr,
       "Invalid scope='selected_documents' parameters",
       "",
       R"(Example: {"scope": "selected_documents", "query": "your query", "document_ids": ["doc123"]})"},
      {"selected documents in the referenced workspace",
       {{"scope", "selected_documents"}, {"document_ids", {"d1", " d2 "}}},
       Refs({{"workspace_id", "w1"}}),
       {"w1"},
       json::array({"d1", "d2"})},
      {"selected documents without a workspace",
       {{"scope", "selected_documents"}, {"document_ids", {"d1"}}, {"workspace_ids", {"w1", "w2"}}},
       {},
       {},
       nullptr,
       "Invalid scope='selected_documents' parameters",
       "",
       R"(Example: {"scope": "selected_documents", "query": "your query", "document_ids": ["doc123"], "workspace_ids": ["ws123"]})"},
      {"multiple workspaces ignore references",
       {{"scope", "multiple_workspaces"}, {"workspace_ids", {"w1", "w2"}}},
       Refs({{"workspace_id", "w9"}}),
       {"w1", "w2"},
       nullptr},
      {"multiple workspaces without workspaces",
       {{"scope", "multiple_workspaces"}, {"workspace_ids", json::array()}},
       Refs({{"workspace_id", "w1"}}),
       {},
       nullptr,
       "Invalid scope='multiple_workspaces' parameters",
       "",
       R"(Example: {"scope": "multiple_workspaces", "query": "your query", "workspace_ids": ["ws123", "ws456"]})"},
      {"a scope in another case is unknown",
       {{"scope", "Current_Workspace"}},
       Refs({{"workspace_id", "w1"}}),
       {},
       nullptr,
       "Invalid scope parameter",
       "scope 'Current_Workspace' is not recognized. Use one of: 'current_document', "
       "'current_workspace', 'selected_documents', or 'multiple_workspaces'"},
  };
  for (const ScopeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The executor is shared by all rows, so without this the check for exactly one request would
    // fail from the second searching row on.
    executor_->requests.clear();
    json args = c.args;
    // Added here so the rows can leave it out. The tool rejects an empty query, which would hide
    // the scope outcome under test.
    args["query"] = "tides";
    auto r = Run(args, c.refs);
    // Even the rows that expect a failure need a value here, because a bad scope is reported
    // inside the ToolResult. An ASSERT leaves the whole test, so later rows do not run after it
    // fails.
    ASSERT_TRUE(r) << r.error().Text();
    if (!c.title.empty()) {
      EXPECT_EQ(r->text, c.title);
      EXPECT_FALSE(r->succeeded);
      if (!c.instruction.empty()) {
        EXPECT_EQ(r->error, c.instruction);
      }
      if (!c.instruction_ends.empty()) {
        EXPECT_TRUE(r->error.ends_with(c.instruction_ends)) << r->error;
      }
      // A rejected scope must not reach the search service.
      EXPECT_TRUE(executor_->requests.empty());
      continue;
    }
    ASSERT_TRUE(r->succeeded) << r->text << ": " << r->error;
    // An ASSERT, since the next line indexes the first request.
    ASSERT_EQ(executor_->requests.size(), 1u);
    const srch::SearchRequest& sent = executor_->requests[0];
    EXPECT_EQ(sent.workspace_ids, c.workspaces);
    // The search type and the switch for a generated answer do not depend on the scope, so they
    // are checked for each searching row.
    EXPECT_EQ(sent.search_type, "vector");
    EXPECT_FALSE(sent.generate_response);
    EXPECT_EQ(sent.query, "tides");
    if (c.doc_filter.is_null()) {
      // Without a document the filter must be an empty object; a JSON null would not compare
      // equal.
      EXPECT_EQ(sent.filters, json::object());
    } else {
      // The inner parentheses keep the macro from splitting the braced initialiser at its comma.
      EXPECT_EQ(sent.filters, (json{{"doc_id", c.doc_filter}}));
    }
  }
}

TEST_F(SearchToolTest, LimitAndThresholdParsing) {
  struct Case {
    json extra;
    int64_t limit;
    float threshold;
    std::string instruction_ends;  // a failure instead
  };
  // An absent threshold gives 0.1, but an explicit null is an error, so the tool has to tell a
  // missing key from a null value.
  const std::vector<Case> cases = {
      {json::object(), 3, 0.1f},
      {{{"limit", 0}}, 3, 0.1f},
      {{{"limit", -4}}, 3, 0.1f},
      {{{"limit", 25}}, 10, 0.1f},
      {{{"limit", "5"}}, 5, 0.1f},
      {{{"limit", 7.9}}, 7, 0.1f},
      {{{"score_threshold", "0.5"}}, 3, 0.5f},
      {{{"score_threshold", 0.75}}, 3, 0.75f},
      {{{"score_threshold", 1}}, 3, 1.0f},
      {{{"limit", "many"}}, 0, 0, "field limit must be a number"},
      {{{"score_threshold", "high"}}, 0, 0, "Received invalid value: high"},
      {{{"score_threshold", true}}, 0, 0, "Default is 0.1."},
      {{{"score_threshold", nullptr}}, 0, 0, "Default is 0.1."},
      {{{"query", ""}}, 0, 0, "field query cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    executor_->requests.clear();
    json args = {{"scope", "multiple_workspaces"}, {"query", "tides"}, {"workspace_ids", {"w1"}}};
    // Overwrites keys already present, which is how the last row replaces the valid query with an
    // empty one.
    args.update(c.extra);
    auto r = Run(args);
    ASSERT_TRUE(r);
    if (!c.instruction_ends.empty()) {
      EXPECT_EQ(r->text, "Invalid search parameters");
      EXPECT_TRUE(r->error.ends_with(c.instruction_ends)) << r->error;
      continue;
    }
    ASSERT_EQ(executor_->requests.size(), 1u) << r->text << r->error;
    EXPECT_EQ(executor_->requests[0].limit, c.limit);
    // Allows for float rounding, since the value may pass through JSON doubles or text before it
    // becomes a float.
    EXPECT_FLOAT_EQ(executor_->requests[0].vector_search_data.score_threshold, c.threshold);
  }
  // The parameters are read before the scope is recognised.
  auto r = Run({{"scope", "everything"}, {"query", "tides"}, {"limit", "many"}});
  ASSERT_TRUE(r);
  // Both the scope and the limit are wrong here, so the title shows which was checked first.
  // Reading the scope first would give "Invalid scope parameter".
  EXPECT_EQ(r->text, "Invalid search parameters");
}

// Pins how lookup errors are classified. An error counts as missing by its kind or its cause and
// as denied by its application code, and the message text decides neither. Missing and denied
// share one wording, so the answer does not reveal that a denied record exists. Other failures
// leave the search running.
TEST_F(SearchToolTest, MissingAndDeniedLookupsStopTheSearchOtherFailuresDoNot) {
  // Builds an application error with a chosen code, message and optional cause, so each script can
  // vary one of them against the others.
  auto app = [](const char* code, const char* message, std::optional<base::Error> cause = {}) {
    return base::Error(errors::NewAppError(code, message, std::move(cause)));
  };
  // Neither the code nor the message says the document is missing. The ErrNotFound cause is what
  // marks it, so the tool has to look through the wrapping error.
  documents_->errors.emplace("gone", app("document_query_failed",
                                         "document query failed for "
                                         "'fetch document'",
                                         base::ErrNotFound()));
  // Has no cause; the code alone makes it a denial.
  documents_->errors.emplace("theirs", app("resource_access_denied",
                                           "Access denied: account x "
                                           "cannot access vq_documents theirs"));
  documents_->errors.emplace("locked", base::Error("database is locked"));
  // The text reads like a refusal but the code is another one, so this must not stop the search.
  documents_->errors.emplace("odd", app("internal", "forbidden by a proxy"));
  // The counterpart of "gone": the words say not found, but the error carries no such kind or
  // cause.
  documents_->errors.emplace("worded", base::Error("document not found: sql: no rows"));
  // The workspace service's missing workspace is of kind kNotFound; its text decides nothing.
  workspaces_->info_errors.emplace(
      "wgone", base::Error("workspace not found: wgone", base::ErrorKind::kNotFound));
  workspaces_->info_errors.emplace("wtheirs", app("resource_access_denied", "Access denied"));
  // Neither missing nor denied. It is listed beside two stopping workspaces below, where it must
  // stay out of the message.
  workspaces_->info_errors.emplace("wslow", base::Error("context deadline exceeded"));

  struct Case {
    std::string name;
    json args;
    std::string title;  // empty: the search runs
    std::string instruction_starts;
  };
  // Ids without a script are found. In the row [gone, ok, theirs] the message must name [gone,
  // theirs], in argument order and without "ok". One bad id uses the singular title and two use
  // the plural.
  const std::vector<Case> cases = {
      {"a missing document",
       {{"scope", "selected_documents"}, {"document_ids", {"gone"}}, {"workspace_ids", {"w1"}}},
       "Document not found",
       "Document not found: document_id 'gone' does not exist."},
      {"a denied document counts as missing",
       {{"scope", "selected_documents"}, {"document_ids", {"theirs"}}, {"workspace_ids", {"w1"}}},
       "Document not found",
       "Document not found: document_id 'theirs'"},
      {"several missing documents",
       {{"scope", "selected_documents"},
        {"document_ids", {"gone", "ok", "theirs"}},
        {"workspace_ids", {"w1"}}},
       "Documents not found",
       "Documents not found: document_ids [gone, theirs] do not exist."},
      {"a failing document lookup lets the search run",
       {{"scope", "selected_documents"}, {"document_ids", {"locked"}}, {"workspace_ids", {"w1"}}},
       ""},
      {"an application error of another code is not a denial",
       {{"scope", "selected_documents"}, {"document_ids", {"odd"}}, {"workspace_ids", {"w1"}}},
       ""},
      {"a failure that only says in its text that nothing was found is no missing document",
       {{"scope", "selected_documents"}, {"document_ids", {"worded"}}, {"workspace_ids", {"w1"}}},
       ""},
      {"a missing workspace",
       {{"scope", "multiple_workspaces"}, {"workspace_ids", {"w1", "wgone"}}},
       "Workspace not found",
       "Workspace not found: workspace_id 'wgone' does not exist."},
      {"several missing or denied workspaces",
       {{"scope", "multiple_workspaces"}, {"workspace_ids", {"wgone", "wtheirs", "wslow"}}},
       "Workspaces not found",
       "Workspaces not found: workspace_ids [wgone, wtheirs] do not exist."},
      {"a failing workspace lookup lets the search run",
       {{"scope", "multiple_workspaces"}, {"workspace_ids", {"wslow"}}},
       ""},
      {"the document is checked before the workspace",
       {{"scope", "current_document"}, {"document_ids", {"gone"}}, {"workspace_ids", {"wgone"}}},
       "Document not found",
       "Document not found: document_id 'gone'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    executor_->requests.clear();
    json args = c.args;
    args["query"] = "tides";
    auto r = Run(args);
    ASSERT_TRUE(r) << r.error().Text();
    if (c.title.empty()) {
      EXPECT_TRUE(r->succeeded) << r->text << ": " << r->error;
      // Checked besides `succeeded`, to show that the search really ran after the failed lookup.
      EXPECT_EQ(executor_->requests.size(), 1u);
      continue;
    }
    EXPECT_EQ(r->text, c.title);
    // Only the opening is compared; any advice that follows may change freely.
    EXPECT_TRUE(r->error.starts_with(c.instruction_starts)) << r->error;
    // The lookups have to finish before the search is sent, so a stopped call leaves no request
    // behind.
    EXPECT_TRUE(executor_->requests.empty());
  }

  // With the summary view alone, only a missing workspace stops the search.
  auto summary = std::make_shared<SummaryOnly>();
  // Wrapped, so the missing kind must be recognised beneath the outer message.
  summary->errors.emplace("wgone", base::Wrap("failed to retrieve workspace", base::ErrNotFound()));
  summary->errors.emplace("wtheirs", base::Error("access denied"));
  // The same tool over a provider without the query view, which makes it fall back to
  // GetWorkspaceSummary and the `errors` map.
  auto narrow = NewSearchTool(executor_, documents_, summary);
  executor_->requests.clear();
  auto denied = narrow->Execute(
      base::Context::Background(),
      {{"scope", "multiple_workspaces"}, {"query", "tides"}, {"workspace_ids", {"wtheirs"}}},
      &caller_, {});
  ASSERT_TRUE(denied);
  // "wtheirs" also stops the search in the query view above, but there it carries the denial code.
  // Here it is a plain error whose text alone speaks of denial.
  EXPECT_TRUE(denied->succeeded);
  auto missing = narrow->Execute(
      base::Context::Background(),
      {{"scope", "multiple_workspaces"}, {"query", "tides"}, {"workspace_ids", {"wgone"}}},
      &caller_, {});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->text, "Workspace not found");
}

// Follows one hit through the result text, the result data and the chat titles, then checks a
// failing search, the shortening of long queries and the titles for sparse results.
TEST_F(SearchToolTest, ResultsFailuresAndTitles) {
  srch::SearchResult hit;
  hit.content = "high water at noon";
  hit.document_id = "d1";
  hit.document_name = "Tides";
  hit.chunk_index = 2;
  hit.score = 0.5f;
  hit.headings = "Harbour";
  executor_->hits = {hit};
  json args = {{"scope", "multiple_workspaces"}, {"query", "tides"}, {"workspace_ids", {"w1"}}};
  auto r = Run(args);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->has_result);
  // The count is put into a fixed plural, so one hit reads "1 results".
  EXPECT_EQ(r->text, "Found 1 results across multiple workspaces for query: tides");
  // Compares the whole object, so an extra or renamed key fails too. The score 0.5 is exact in
  // binary, so the float and the double are equal; 0.1f would not equal 0.1 after widening.
  EXPECT_EQ(r->data["results"][0], (json{{"content", "high water at noon"},
                                         {"document_id", "d1"},
                                         {"document_name", "Tides"},
                                         {"chunk_index", 2},
                                         {"score", 0.5},
                                         {"headings", "Harbour"}}));
  // The search service finds the caller in the context.
  EXPECT_EQ(executor_->callers.back(), "acct");
  ToolCallNotificationRequest request{"search_tool", args, nullptr, &caller_};
  // The title after a search is built from the data of the result, here a total of 1 and the query
  // "tides".
  EXPECT_EQ(tool_->BuildPostExecutionNotification(*r, request), "Found 1 results for 'tides'");

  // Stays set for the rest of this test, which makes no further search.
  executor_->fail = base::Error("vector store offline");
  auto failed = Run(args);
  // A broken search service is not something the model can correct, so it fails the Result instead
  // of returning a ToolResult with an instruction.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "search_failed: search failed: search failed (vector store offline)");

  // Queries of more than 50 bytes are cut to 47, never inside a code point.
  std::string query = std::string(46, 'q') + "\xC3\xA9" + std::string(20, 'z');
  // The query has 46 + 2 + 20 = 68 bytes. A cut at 47 would fall between the two bytes of the
  // accented letter, so the text goes back to 46 bytes and the letter is dropped whole.
  request.arguments = {{"scope", "current_workspace"}, {"query", query}};
  EXPECT_EQ(tool_->BuildPreExecutionNotification(request),
            "Searching '" + std::string(46, 'q') + "...' in current workspace");
  // With single-byte letters the full 47 bytes are kept, and the three dots bring the shortened
  // query to 50.
  request.arguments = {{"scope", "current_workspace"}, {"query", std::string(60, 'q')}};
  EXPECT_EQ(tool_->BuildPreExecutionNotification(request),
            "Searching '" + std::string(47, 'q') + "...' in current workspace");
  // The request still holds the long query, so a title with 'x' proves that the query is read from
  // the result. A total of zero has its own wording.
  ToolResult none;
  none.data = {{"query", "x"}, {"total", 0}};
  EXPECT_EQ(tool_->BuildPostExecutionNotification(none, request), "No results found for 'x'");
  // A missing total is not the same as zero: the title then makes no claim about what was found.
  none.data = {{"query", "x"}};
  EXPECT_EQ(tool_->BuildPostExecutionNotification(none, request), "Searched for 'x'");
  // A result without data yields an empty title.
  EXPECT_EQ(tool_->BuildPostExecutionNotification(ToolResult{}, request), "");
}

}  // namespace
}  // namespace tallowfen::tools::search
