// The built-in tools over the real services on a fresh migrated database: the record hooks of
// documents and workspaces, the metadata repository, the resource authorizer, the document,
// workspace and search services (the search on sqlite-vec with a deterministic embedder), and
// the tool registry with every built-in tool registered by the tools initializer.
//
// Account A owns the workspace "Projects" with the child "Notes", a five-line document whose first
// two lines end in a carriage return, a document extracted from an uploaded file, and a document
// at the range limit. Account B owns a workspace and a document that A must not reach.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/hooks_documents.h"
#include "app/migrated_app.h"
#include "auth/auth.h"
#include "chunking/chunk_fetcher.h"
#include "document/service.h"
#include "ids/ids.h"
#include "metadata/metadata.h"
#include "pipeline/orchestrator.h"
#include "search/fakes.h"
#include "search/keyword.h"
#include "search/service_impl.h"
#include "tools/builtin/tools_initializer.h"
#include "tools/edit/document_tool.h"
#include "tools/registry.h"
#include "tools/search/search_tool.h"
#include "tools/workspace/workspace_tool.h"
#include "vector/sqlite_vec.h"
#include "workspace/repository.h"
#include "workspace/scope.h"
#include "workspace/service.h"
#include "workspace/tracker.h"

namespace tallowfen::builtin_testing {

class NoTasks : public pipeline::TaskCreator {
 public:
  base::Status CreateTask(const base::Context&, std::string_view, std::string_view) override {
    return base::Ok();
  }
};

// The text of the five-line document.
inline constexpr std::string_view kFiveLines =
    "alpha one\r\nbeta two\r\ngamma three\ndelta four\nepsilon five";

class Stack {
 public:
  Stack()
      : t_([this](framework::App& app) {
          hook_metadata_ = std::make_unique<metadata::MetadataRepository>(app);
          app::RegisterDocumentHooks(app, *hook_metadata_, nullptr);
          vector::Config config;
          config.provider = "sqlite-vec";
          config.vector_dimensions = search::testing::kDims;
          auto store = vector::NewSQLiteVecProvider(config, &app);
          EXPECT_TRUE(store) << store.error().Text();
          if (store) vectors_ = std::move(*store);
        }) {
    if (vectors_) {
      auto st = vectors_->EnsureSQLiteVecSchema(base::Context::Background());
      EXPECT_TRUE(st) << st.error().Text();
    }
    BuildServices();
    Seed();
  }

  framework::App& app() { return t_.app(); }
  tallowfen::testing::MigratedApp& t() { return t_; }
  tools::ToolRegistry& registry() { return *registry_; }
  std::shared_ptr<document::DocumentService> documents() { return documents_; }
  std::shared_ptr<workspace::WorkspaceService> workspaces() { return workspaces_; }
  std::shared_ptr<search::SearchService> search() { return search_; }
  // The titles of a tool as the chat finds them: on the tool the registry hands out, behind its
  // access guard (null when that tool offers none). The tool stays registered while the stack
  // lives.
  const tools::ToolNotificationBuilder* Titles(std::string_view tool) const {
    auto found = registry_->GetTool(tool);
    if (!found) return nullptr;
    return dynamic_cast<const tools::ToolNotificationBuilder*>(found->get());
  }
  // Names of the seeded records ("A.account", "ws_a", "doc5", ...) and their ids.
  const std::map<std::string, std::string>& vars() const { return vars_; }
  const std::string& Var(const std::string& name) const { return vars_.at(name); }

  auth::CallerInfo CallerA() const { return {Var("A.account"), Var("A.user"), false}; }

  std::string Ws(const std::string& name, const std::string& account,
                 const std::string& parent = "") {
    nlohmann::json values = {{"name", name}, {"account", account}};
    if (!parent.empty()) values["parent"] = parent;
    return t_.Put("vq_workspaces", values).Id();
  }
  std::string Doc(const std::string& ws, const std::string& account, const std::string& name,
                  std::string_view text, const std::string& status = "processed") {
    return t_
        .Put("vq_documents", {{"workspace_id", ws},
                              {"account", account},
                              {"name", name},
                              {"title", name},
                              {"path", name},
                              {"status", status},
                              {"text_content", std::string(text)}})
        .Id();
  }
  // A chunk of `doc` in the keyword and the vector index.
  void Chunk(const std::string& account, const std::string& ws, const std::string& doc, int index,
             const std::string& text) {
    std::string chunk = t_.Put("vq_chunks", {{"workspace", ws},
                                             {"document", doc},
                                             {"chunk_index", index},
                                             {"text_content", text}})
                            .Id();
    vector::UpsertRequest up;
    up.vectors.push_back(
        vector::Vector{ids::GenerateVectorID(doc, ws, index),
                       search::testing::BagOfWords("title: none | text: " + text),
                       {{"doc_id", doc}, {"ws_id", ws}, {"chnk_idx", index}, {"chnk_id", chunk}}});
    auto st = vectors_->Upsert(base::Context::Background(), account, up);
    EXPECT_TRUE(st) << st.error().Text();
  }

 private:
  void BuildServices() {
    framework::App& app = t_.app();
    auto metadata = std::make_shared<metadata::MetadataRepository>(app);
    auto authorizer = std::make_shared<auth::ResourceAuthorizerImpl>(app);
    documents_ = document::NewDocumentService(app, metadata, authorizer);
    auto repo = workspace::NewWorkspaceRepository(&app);
    EXPECT_TRUE(repo);
    workspace::WorkspaceServiceDeps deps;
    deps.app = &app;
    deps.repository = *repo;
    deps.task_creator = std::make_shared<NoTasks>();
    deps.tracker = workspace::NewReprocessTracker();
    deps.metadata = metadata;
    auto ws = workspace::NewWorkspaceService(std::move(deps));
    EXPECT_TRUE(ws) << ws.error().Text();
    workspaces_ = *ws;
    auto scope = workspace::NewWorkspaceScopeResolver(*repo);
    search::SearchServiceDeps s;
    s.vector_searcher = vectors_;
    s.llm_locator = std::make_shared<search::testing::FakeLocator>(llm_);
    s.provider_resolver = std::make_shared<search::testing::FakeResolver>();
    s.document_fetcher = documents_;
    s.chunk_fetcher = chunking::NewChunkFetcher(app);
    s.keyword_searcher = std::make_shared<search::DBKeywordSearcher>(app, scope);
    s.scope_resolver = scope;
    auto search = search::NewSearchService(s);
    EXPECT_TRUE(search) << search.error().Text();
    if (search) search_ = *search;

    registry_ = tools::NewToolRegistry(authorizer);
    auto st = tools::builtin::NewToolsInitializer(search_, documents_, workspaces_)
                  ->RegisterTools(*registry_);
    EXPECT_TRUE(st) << st.error().Text();
  }

  void Seed() {
    std::string a = t_.Account("A", "placeholder0001").Id();
    std::string b = t_.Account("B", "placeholder0002").Id();
    vars_["A.account"] = a;
    vars_["B.account"] = b;
    // Users without a password: nobody signs in here, and hashing one costs more than the rest.
    vars_["A.user"] = t_.Put("users", {{"email", "a@example.com"}, {"account", a}}).Id();
    vars_["B.user"] = t_.Put("users", {{"email", "b@example.com"}, {"account", b}}).Id();
    std::string ws_a = Ws("Projects", a);
    vars_["ws_a"] = ws_a;
    vars_["ws_child"] = Ws("Notes", a, ws_a);
    vars_["doc5"] = Doc(ws_a, a, "five lines.md", kFiveLines);
    // Lines 1 and 2 with their joining line feed fill the range limit exactly.
    vars_["doc_big"] =
        Doc(ws_a, a, "big.md", std::string(16384, 'a') + "\n" + std::string(16383, 'b') + "\ntail");
    // A document extracted from an uploaded file.
    std::string file = t_.Put("vq_document_files", {{"workspace_id", ws_a},
                                                    {"account", a},
                                                    {"original_filename", "scan.pdf"},
                                                    {"size", 10},
                                                    {"binary_checksum", std::string(64, '1')}})
                           .Id();
    auto uploaded = t_.store().FindFirstRecordByFilter("vq_documents", "document_file_id = {:f}",
                                                       {{"f", file}});
    EXPECT_TRUE(uploaded) << "no document for the upload";
    if (uploaded) {
      vars_["doc_file"] = uploaded->Id();
      auto st = t_.store().Exec("UPDATE vq_documents SET text_content = {:t} WHERE id = {:id}",
                                {{"t", std::string("converted text")}, {"id", uploaded->Id()}});
      EXPECT_TRUE(st) << st.error().Text();
    }
    std::string ws_b = Ws("Private", b);
    vars_["ws_b"] = ws_b;
    vars_["doc_b"] = Doc(ws_b, b, "secret.md", "not for A");
    Chunk(a, ws_a, vars_["doc5"], 0, "the harbour opens at dawn and closes at dusk");
    Chunk(b, ws_b, vars_["doc_b"], 0, "the harbour of account b");
  }

  std::unique_ptr<metadata::MetadataRepository> hook_metadata_;
  std::shared_ptr<vector::SQLiteVecProvider> vectors_;
  tallowfen::testing::MigratedApp t_;
  std::shared_ptr<search::testing::FakeLLM> llm_ = std::make_shared<search::testing::FakeLLM>();
  std::shared_ptr<document::DocumentService> documents_;
  std::shared_ptr<workspace::WorkspaceService> workspaces_;
  std::shared_ptr<search::SearchService> search_;
  std::unique_ptr<tools::ToolRegistry> registry_;
  std::map<std::string, std::string> vars_;
};

}  // namespace tallowfen::builtin_testing
