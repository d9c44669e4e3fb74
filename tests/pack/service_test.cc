// The pack service over a migrated record store: preview, export and download in one account,
// validation, import and installation into another, with the account checks, the reference
// rewriting and the refusals of each step.
#include "pack/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <fmt/format.h>

#include "agent/agent_provider.h"
#include "app/migrated_app.h"
#include "auth/auth.h"
#include "document/service.h"
#include "framework/files/filesystem.h"
#include "metadata/metadata.h"
#include "pack/errors.h"
#include "workflow/definition_loader.h"
#include "workflow/resource_validator.h"
#include "workflow/schema_loader.h"

namespace tallowfen::pack {
namespace {

using nlohmann::json;

// Shared by all the service calls, those made from several threads included, which is why it is
// const.
const base::Context kCtx = base::Context::Background();

// Doubled braces are how fmt writes a single brace, so the YAML maps survive formatting. Both
// arguments go in unquoted and must be plain YAML words. The agent id may be a record id, for the
// source account, or a placeholder such as <<own>>, for an archive built by hand.
std::string WorkflowYaml(std::string_view name, std::string_view agent_id) {
  return fmt::format(
      "name: {}\ndescription: Runs daily\nversion: 1.0.0\nscope: account\nenabled: true\n"
      "tags: [ops]\ntrigger: {{kind: manual, contexts: [manual]}}\nerror_handling: {{mode: fail}}\n"
      "steps:\n  - {{name: ask, kind: agent, on_error: fail, config: {{agent_id: {}, prompt: "
      "hi}}}}\n",
      name, agent_id);
}

// An empty code has two meanings: the call succeeded, or it failed with an error that carries no
// code. The message tells them apart, being "succeeded" in the first case.
struct Failure {
  std::string code;
  std::string message;
};
// Reduces a result of any type to what the tests compare. The first coded error in the chain
// supplies both fields, so the causes wrapped inside it do not show up here.
template <class T>
Failure FailureOf(const base::Result<T>& r) {
  if (r) return {"", "succeeded"};
  const errors::AppError* app = FirstAppError(r.error());
  return app ? Failure{app->code, app->message} : Failure{"", r.error().Text()};
}

// The agents and documents the service reads, calling `during` first: an edit made by someone
// else while an export or an installation runs.
class AgentsDuring : public agent::AgentProvider {
 public:
  // Keeps a pointer to the hook, not a copy. The service is built once in SetUp, and a test can
  // still set or clear the hook afterwards. The hook must outlive the calls made through this
  // wrapper.
  AgentsDuring(std::shared_ptr<agent::AgentProvider> inner, std::function<void()>* during)
      : inner_(std::move(inner)), during_(during) {}
  // Passed on without the hook; only reading an agent triggers it.
  base::Result<std::string> GetAccountDefaultAgentID(const base::Context& ctx,
                                                     std::string_view account_id) override {
    return inner_->GetAccountDefaultAgentID(ctx, account_id);
  }
  base::Result<agent::Agent> GetAgent(const base::Context& ctx, std::string_view agent_id,
                                      const auth::CallerInfo* caller) override {
    // Runs before the read, so the edit lands after the caller has learned which agent it needs
    // and before it gets the answer. An empty hook must be tested for, since calling an empty
    // std::function throws.
    if (*during_) (*during_)();
    return inner_->GetAgent(ctx, agent_id, caller);
  }

 private:
  std::shared_ptr<agent::AgentProvider> inner_;
  std::function<void()>* during_;
};

// Here the hook sits on creating a document, a step of installing and not of exporting. Together
// with the agent wrapper this gives a way into both operations; the other calls pass straight
// through.
class DocumentsDuring : public document::DocumentEditor {
 public:
  DocumentsDuring(std::shared_ptr<document::DocumentService> inner, std::function<void()>* during)
      : inner_(std::move(inner)), during_(during) {}
  base::Result<document::Document> CreateDocument(const base::Context& ctx,
                                                  std::string_view workspace_id,
                                                  std::string_view account_id,
                                                  std::string_view name, std::string_view path,
                                                  std::string_view content) override {
    // The hook finishes before the document exists, so whatever it changes is already stored when
    // the installation moves on to later items.
    if (*during_) (*during_)();
    return inner_->CreateDocument(ctx, workspace_id, account_id, name, path, content);
  }
  base::Result<document::Document> GetDocument(const base::Context& ctx,
                                               const document::CallerInfo& caller,
                                               std::string_view id) override {
    return inner_->GetDocument(ctx, caller, id);
  }
  base::Status UpdateDocumentContent(const base::Context& ctx, const document::CallerInfo& caller,
                                     std::string_view id, std::string_view content) override {
    return inner_->UpdateDocumentContent(ctx, caller, id, content);
  }
  base::Status UpdateDocumentName(const base::Context& ctx, const document::CallerInfo& caller,
                                  std::string_view id, std::string_view name) override {
    return inner_->UpdateDocumentName(ctx, caller, id, name);
  }
  base::Status UpdateDocumentStatus(const base::Context& ctx, const document::CallerInfo& caller,
                                    std::string_view id, std::string_view status) override {
    return inner_->UpdateDocumentStatus(ctx, caller, id, status);
  }

 private:
  std::shared_ptr<document::DocumentService> inner_;
  std::function<void()>* during_;
};

// Sets up a service over a migrated store with two accounts, each with its own workspace. Tests
// usually build records in a_ and install into b_. Helpers write straight to the store, past the
// service's checks, so that tests can also start from states the service would refuse.
class PackServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = t_.Account("A", "placeholder0001").Id();
    b_ = t_.Account("B", "placeholder0002").Id();
    ws_a_ = t_.Put("vq_workspaces", {{"name", "wa"}, {"account", a_}}).Id();
    ws_b_ = t_.Put("vq_workspaces", {{"name", "wb"}, {"account", b_}}).Id();
    // The store is fetched through this pointer at each call instead of once here. The pointer
    // stays valid because t_ is declared before the service and so is destroyed after it.
    framework::App* app = &t_.app();
    // One authorizer serves the documents, the agents, the workflow validator and the pack
    // service, so all of them decide about access by the same rules.
    auto authorizer = std::make_shared<auth::ResourceAuthorizerImpl>(t_.app());
    auto schema = workflow::NewSchemaLoader();
    PackServiceDeps deps;
    deps.app = app;
    // The real document service does the work; the wrapper adds the hook and nothing else. The
    // agents further down are built the same way.
    deps.documents = std::make_shared<DocumentsDuring>(
        document::NewDocumentService(
            t_.app(), std::make_shared<metadata::MetadataRepository>(t_.app()), authorizer),
        &during_);
    deps.schema_loader = schema;
    deps.resource_validator = workflow::NewWorkflowResourceValidator(authorizer);
    deps.definition_loader =
        std::make_shared<workflow::DefinitionLoader>([app] { return app->StorePtr(); }, schema);
    deps.authorizer = authorizer;
    deps.agents = std::make_shared<AgentsDuring>(
        std::make_shared<agent::AgentProviderImpl>([app] { return app->StorePtr(); }, authorizer),
        &during_);
    service_ = std::make_shared<PackServiceImpl>(std::move(deps));
  }

  // Stores an agent and returns its id. Without a tool config the field is left unset, so the
  // record does not hold an explicit null.
  std::string Agent(const std::string& account, const std::string& name, const std::string& prompt,
                    const json& tool_config = nullptr) {
    json values = {{"account", account}, {"name", name}, {"system_prompt", prompt}};
    if (!tool_config.is_null()) values["tool_config"] = tool_config;
    return t_.Put("agents", values).Id();
  }
  // The name is the title with ".md", so a test can tell which of the two ended up in an archive
  // or an installed record.
  std::string Document(const std::string& account, const std::string& ws, const std::string& title,
                       const std::string& text) {
    return t_
        .Put("vq_documents", {{"account", account},
                              {"workspace_id", ws},
                              {"title", title},
                              {"name", title + ".md"},
                              {"text_content", text},
                              {"status", "processed"}})
        .Id();
  }
  // The YAML is stored unchecked, which lets a test keep a definition that later fails validation.
  // The record's name is given separately and is not taken from the YAML.
  std::string Workflow(const std::string& account, const std::string& name,
                       const std::string& yaml) {
    return t_.Put("wf_workflow_definitions", {{"account", account}, {"name", name}, {"yaml", yaml}})
        .Id();
  }
  // Stores a draft pack whose composition is the given items. The extra values are merged last and
  // replace whole top-level fields: passing a "composition" discards the one built here, which is
  // how a test gets an undecodable one.
  std::string Pack(const std::string& account, const std::string& slug, const json& items,
                   const json& extra = json::object()) {
    json values = {{"account", account}, {"title", "Starter"},
                   {"slug", slug},       {"short_description", "Short"},
                   {"status", "draft"},  {"composition", {{"version", 1}, {"items", items}}}};
    values.update(extra);
    return t_.Put("packs", values).Id();
  }
  // A pack record of `account` holding `archive` as its file, without any check.
  std::string StoredPack(const std::string& account, const std::string& archive) {
    auto r = t_.store().NewRecord("packs");
    r->Set("account", account);
    r->Set("title", "Crafted");
    // The counter gives every crafted pack of one test a slug of its own.
    r->Set("slug", fmt::format("crafted-{}", ++crafted_));
    r->Set("status", "imported");
    r->SetFile("file", *framework::files::NewFileFromBytes("crafted.qlmr", archive));
    EXPECT_TRUE(t_.store().Save(*r));
    return r->Id();
  }
  // Builds an archive by hand, manifest included. Items and files are not compared, so a test can
  // list an item whose file is absent. The files come by value because the manifest is added to
  // the copy.
  std::string CraftedArchive(const std::vector<ManifestItem>& items,
                             std::map<std::string, std::string> files) {
    Manifest m;
    m.format_version = "1";
    m.pack.id = "crafted";
    m.pack.title = "Crafted";
    m.items = items;
    files["manifest.yaml"] = WriteManifest(m);
    return *BuildArchive(files);
  }
  // A pack of `n` agents, a0 to a<n-1>.
  std::string AgentsArchive(int n) {
    std::vector<ManifestItem> items;
    std::map<std::string, std::string> files;
    for (int i = 0; i < n; ++i) {
      std::string ref = fmt::format("a{}", i);
      items.push_back({ref, "agent", "", "items/agents/" + ref + ".yaml", {}, ""});
      // The agents refer to nothing, so they install in any account without workspaces or other
      // items being there first.
      files["items/agents/" + ref + ".yaml"] = WriteAgentPayload({ref, "p", "", "", std::nullopt});
    }
    return CraftedArchive(items, files);
  }
  // Counts the records of one account, so leftovers or duplicates show up even when no id is
  // known.
  int64_t Count(const std::string& collection, const std::string& account) {
    return *t_.store().CountRecords(collection, "account = {:a}", {{"a", account}});
  }

  // Must stay the first member: members are destroyed in reverse order, and the service uses this
  // app and its store.
  tallowfen::testing::MigratedApp t_;
  std::shared_ptr<PackServiceImpl> service_;
  std::string a_, b_, ws_a_, ws_b_;
  int crafted_ = 0;
  // Run by both wrappers while set. A test clears it after the call it is meant for, since later
  // calls would trigger it again.
  std::function<void()> during_;
};

TEST_F(PackServiceTest, PreviewListsIdsSuggestionsAndMissingDependencies) {
  // "troubleshooting" has the 15 letters of an id but names no record, so it must not appear in
  // the preview.
  std::string doc = Document(a_, ws_a_, "Notes", "troubleshooting the pipeline");
  // The prompt names the document by bare id and, after it, the workspace by key. The document is
  // part of the composition, while the workspace is not.
  std::string agent =
      Agent(a_, "Researcher", "Read " + doc + " first; workspace_id: " + ws_a_ + ".");
  std::vector<CompositionItem> items = {{"research", "agent", agent, "", "", {}},
                                        {"notes", "document", doc, "", "", {}}};
  auto preview = service_->PreviewComposition(kCtx, a_, items);
  ASSERT_TRUE(preview) << preview.error().Text();
  json got = ToJson(*preview);
  // The keyed workspace comes first although it stands second in the prompt, because keyed finds
  // are listed ahead of bare ones.
  ASSERT_EQ(got["occurrences"].size(), 2u) << got.dump();
  EXPECT_EQ(got["occurrences"][0]["field"], "workspace_id");
  EXPECT_EQ(got["occurrences"][0]["kind"], "workspace");
  EXPECT_EQ(got["occurrences"][1]["id"], doc);
  EXPECT_EQ(got["occurrences"][1]["kind"], "document");
  // The document gets the ref of its own item. The workspace belongs to no item, so its key serves
  // as the suggestion.
  EXPECT_EQ(got["suggestions"], json({{doc, "notes"}, {ws_a_, "workspace_id"}}));
  // An id carried by the composition is not missing, which leaves the workspace. The entry names
  // the agent as kind and id, so the user can find the text to change.
  ASSERT_EQ(got["missing_dependencies"].size(), 1u);
  EXPECT_EQ(
      got["missing_dependencies"][0],
      json({{"id", ws_a_}, {"field", "workspace_id"}, {"referenced_from", "agent:" + agent}}));

  auto empty = service_->PreviewComposition(kCtx, a_, {{"notes", "document", doc, "", "", {}}});
  ASSERT_TRUE(empty);
  // Without finds the occurrences are null but the suggestions an empty object, and the missing
  // dependencies are left out. Comparing the dumped text pins this exact form.
  EXPECT_EQ(ToJson(*empty).dump(), R"({"occurrences":null,"suggestions":{}})");

  std::string theirs = Agent(b_, "Theirs", "p");
  // A record of another account is answered as forbidden, one that does not exist as not found.
  // The last case uses a document the caller owns, so the kind alone causes the refusal.
  const std::pair<CompositionItem, Failure> refusals[] = {
      {{"x", "agent", theirs, "", "", {}},
       {"composition_item_forbidden", "access denied for agent " + theirs}},
      {{"x", "document", "nosuchdocument1", "", "", {}},
       {"composition_item_not_found", "document nosuchdocument1 not found"}},
      {{"x", "gadget", doc, "", "", {}}, {"unsupported_item_kind", "unsupported item kind gadget"}},
  };
  for (const auto& [item, want] : refusals) {
    Failure f = FailureOf(service_->PreviewComposition(kCtx, a_, {item}));
    EXPECT_EQ(f.code, want.code);
    EXPECT_EQ(f.message, want.message);
  }
}

// A bare word counts as an id only when it names a record the caller may read: the preview
// tells nothing about another account's records.
TEST_F(PackServiceTest, PreviewNamesOnlyRecordsOfTheCallersAccount) {
  std::string theirs_agent = Agent(b_, "Theirs", "p");
  std::string theirs_doc = Document(b_, ws_b_, "Secret", "s");
  std::string mine = Agent(a_, "Mine", "p");
  // Three bare ids of the same shape: two name records of the other account, one a record of the
  // caller's. Only the last may be reported.
  std::string doc =
      Document(a_, ws_a_, "Notes", "see " + theirs_agent + " and " + theirs_doc + " and " + mine);
  auto preview = service_->PreviewComposition(kCtx, a_, {{"notes", "document", doc, "", "", {}}});
  ASSERT_TRUE(preview) << preview.error().Text();
  json got = ToJson(*preview);
  ASSERT_EQ(got["occurrences"].size(), 1u) << got.dump();
  EXPECT_EQ(got["occurrences"][0]["id"], mine);
  EXPECT_EQ(got["occurrences"][0]["kind"], "agent");
  // Searching the whole dump covers the suggestions and missing dependencies as well as the
  // occurrences.
  EXPECT_EQ(got.dump().find(theirs_agent), std::string::npos);
  EXPECT_EQ(got.dump().find(theirs_doc), std::string::npos);
}

// Export and installation write only their own fields: an edit of the pack made while they run
// stays.
TEST_F(PackServiceTest, ExportAndInstallKeepEditsMadeMeanwhile) {
  std::string agent = Agent(a_, "Researcher", "You research.");
  std::string doc = Document(a_, ws_a_, "Notes", "text");
  std::string pack = Pack(a_, "starter",
                          {{{"ref", "research"}, {"kind", "agent"}, {"source_id", agent}},
                           {{"ref", "notes"}, {"kind", "document"}, {"source_id", doc}}});
  // Loads the pack afresh and saves it, as a separate request would. The assertion is allowed
  // because the lambda returns nothing; when it fails it leaves the lambda, not the test.
  auto edit = [this](const std::string& id, const std::string& title) {
    auto r = t_.Get("packs", id);
    r.Set("title", title);
    ASSERT_TRUE(t_.store().Save(r));
  };
  // Export must know the composition before it reads an agent, so the new title is saved after the
  // pack was loaded. If export then saved all the fields it had loaded, the old title would come
  // back.
  during_ = [&] { edit(pack, "Renamed while exporting"); };
  auto exported = service_->Export(kCtx, pack, a_, "dev", "personal");
  // Cleared at once: the installation below could trigger the hook too, and would rename the wrong
  // pack.
  during_ = nullptr;
  ASSERT_TRUE(exported) << exported.error().Text();
  framework::store::Record stored = t_.Get("packs", pack);
  EXPECT_EQ(stored.GetString("title"), "Renamed while exporting");
  EXPECT_EQ(stored.GetString("status"), "exported");
  EXPECT_FALSE(stored.GetString("file").empty());

  auto imported = service_->ImportLibrary(kCtx, b_, exported->bytes, {}, "Imported");
  ASSERT_TRUE(imported) << imported.error().Text();
  // The pack has a document as well as an agent, so the hook certainly fires when the document is
  // created, before the installation records its end on the pack.
  during_ = [&] { edit(*imported, "Renamed while installing"); };
  auto installed =
      service_->Install(kCtx, *imported, b_, InstallRequest{{{"_default", ws_b_}}, ""});
  during_ = nullptr;
  ASSERT_TRUE(installed) << installed.error().Text();
  framework::store::Record after = t_.Get("packs", *imported);
  EXPECT_EQ(after.GetString("title"), "Renamed while installing");
  EXPECT_TRUE(after.GetDateTime("installed_at"));
}

// Refs that clean to one archive path would overwrite each other's file: the second is refused.
TEST_F(PackServiceTest, ExportRefusesTwoItemsStoredUnderOnePath) {
  std::string one = Agent(a_, "One", "p");
  std::string two = Agent(a_, "Two", "p");
  // In each pair the refs differ as text, so the duplicate check on refs does not catch them. They
  // meet only once the path is cleaned: "b/../a", for instance, gives items/agents/a.yaml, the
  // path of "a".
  struct Case {
    std::string first, second, path;
  } cases[] = {{"a", "b/../a", "items/agents/a.yaml"},
               {"a", "./a", "items/agents/a.yaml"},
               {"b/a", "b//a", "items/agents/b/a.yaml"}};
  int n = 0;
  for (const Case& c : cases) {
    std::string pack = Pack(a_, fmt::format("dup-path-{}", ++n),
                            {{{"ref", c.first}, {"kind", "agent"}, {"source_id", one}},
                             {{"ref", c.second}, {"kind", "agent"}, {"source_id", two}}});
    // The refusal names both refs and the shared path, since the user cannot see from the refs
    // alone why they clash.
    Failure f = FailureOf(service_->Export(kCtx, pack, a_, "dev", "personal"));
    EXPECT_EQ(f.code, "export_failed") << c.second;
    EXPECT_EQ(f.message, fmt::format("items \"{}\" and \"{}\" would both be stored as {} in "
                                     "the archive; give each item a ref of its own",
                                     c.first, c.second, c.path))
        << f.message;
    // A refused export leaves no file on the pack.
    EXPECT_EQ(t_.Get("packs", pack).GetString("file"), "");
  }
}

TEST_F(PackServiceTest, ExportWritesPlaceholdersAndStoresTheArchive) {
  std::string agent =
      Agent(a_, "Researcher", "You research.", {{"allow_all", true}, {"entries", json::array()}});
  // The text holds an id that has to become a placeholder and a word of the same length that has
  // to stay.
  std::string doc =
      Document(a_, ws_a_, "Notes", "Ask agent_id: " + agent + " about troubleshooting");
  std::string wf = Workflow(a_, "Daily", WorkflowYaml("Daily", agent));
  // The tag 5 is no string and is dropped on export, while its neighbours stay. The role and the
  // dependency are set here on the composition, since the source records know nothing of them.
  std::string pack =
      Pack(a_, "starter",
           {{{"ref", "research"}, {"kind", "agent"}, {"source_id", agent}},
            {{"ref", "notes"}, {"kind", "document"}, {"source_id", doc}, {"role", "guide"}},
            {{"ref", "daily"},
             {"kind", "workflow"},
             {"source_id", wf},
             {"name", "Daily run"},
             {"depends_on", {"research"}}}},
           {{"tags", {"crm", 5, "ops"}}});
  auto exported = service_->Export(kCtx, pack, a_, "1.2.3", "personal");
  ASSERT_TRUE(exported) << exported.error().Text();
  EXPECT_EQ(exported->file_name, "starter.qlmr");

  // Reads the archive back with the module's own reader and parsers, which also shows that an
  // export can be imported.
  auto archive = ReadArchive(exported->bytes);
  ASSERT_TRUE(archive) << archive.error().Text();
  auto manifest = ParseManifest(*archive->Find("manifest.yaml"));
  ASSERT_TRUE(manifest) << manifest.error().Text();
  EXPECT_EQ(manifest->pack.id, "starter");
  EXPECT_EQ(manifest->pack.tags, (std::vector<std::string>{"crm", "ops"}));
  EXPECT_EQ(manifest->pack.exporter.product, "Quillmere");
  EXPECT_EQ(manifest->pack.exporter.app_version, "1.2.3");
  ASSERT_EQ(manifest->items.size(), 3u);
  // The path comes from the kind's folder and the ref, not from the item name "Daily run" or the
  // record's name.
  EXPECT_EQ(manifest->items[2].path, "items/workflows/daily.yaml");
  EXPECT_EQ(manifest->items[2].depends_on, std::vector<std::string>{"research"});
  // The read-me is built from the pack's title and short description.
  EXPECT_EQ(*archive->Find("README.md"), "# Starter\n\nShort");
  const std::string& workflow = *archive->Find("items/workflows/daily.yaml");
  // Two checks are needed: the placeholder must be there, and the source id must be gone from the
  // entire file.
  EXPECT_NE(workflow.find("agent_id: <<research>>"), std::string::npos) << workflow;
  EXPECT_EQ(workflow.find(agent), std::string::npos);
  // The title and name come from the document record and the role from the composition item. Only
  // the id in the body has changed.
  EXPECT_EQ(*archive->Find("items/documents/notes.md"),
            "---\ntitle: \"Notes\"\nname: \"Notes.md\"\nrole: \"guide\"\n---\n\n"
            "Ask agent_id: <<research>> about troubleshooting");
  auto agent_item = ParseAgentPayload(*archive->Find("items/agents/research.yaml"));
  ASSERT_TRUE(agent_item);
  // The tool config keeps its boolean and its empty list through the YAML form.
  EXPECT_EQ(agent_item->tool_config, json({{"allow_all", true}, {"entries", json::array()}}));

  framework::store::Record stored = t_.Get("packs", pack);
  EXPECT_EQ(stored.GetString("status"), "exported");
  EXPECT_EQ(stored.GetString("format_version"), "1");
  EXPECT_TRUE(stored.GetDateTime("exported_at"));
  auto download = service_->DownloadStoredArchive(kCtx, pack, a_);
  ASSERT_TRUE(download) << download.error().Text();
  // The download returns the stored bytes themselves; the archive is not built again.
  EXPECT_EQ(download->bytes, exported->bytes);
  EXPECT_EQ(download->file_name, "starter.qlmr");
  // For another account the pack does not exist: the answer is not found instead of forbidden.
  EXPECT_EQ(FailureOf(service_->DownloadStoredArchive(kCtx, pack, b_)).message,
            "pack not found: " + pack);
}

TEST_F(PackServiceTest, ArchiveFileNamesAreSafeForAHeader) {
  EXPECT_EQ(ArchiveFileName("crm-starter"), "crm-starter.qlmr");
  // Quotes, line breaks, slashes and dots all turn into dashes, and runs of them into one. The
  // name that reaches the header can thus neither close the quoted value nor start a new line.
  EXPECT_EQ(ArchiveFileName("x\"; filename=\"../../evil.sh\r\nSet-Cookie: a"),
            "x-filename-evil-sh-set-cookie-a.qlmr");
  // A slug stored by server code is not trusted either.
  std::string agent = Agent(a_, "Researcher", "p");
  // A list of one item is written with json::array, because a brace list around a single json
  // value can be taken as a copy of that value instead of a list. The slug bypasses the service's
  // own sanitising.
  std::string pack = Pack(a_, "Bad\"Slug\r\n",
                          json::array({{{"ref", "a"}, {"kind", "agent"}, {"source_id", agent}}}));
  auto exported = service_->Export(kCtx, pack, a_, "dev", "personal");
  ASSERT_TRUE(exported) << exported.error().Text();
  EXPECT_EQ(exported->file_name, "bad-slug.qlmr");
  // The download cleans the slug as well; it does not rely on the export having done so.
  EXPECT_EQ(service_->DownloadStoredArchive(kCtx, pack, a_)->file_name, "bad-slug.qlmr");
}

TEST_F(PackServiceTest, ExportRefusesWhatCannotTravel) {
  std::string agent = Agent(a_, "Researcher", "p");
  std::string theirs = Agent(b_, "Theirs", "p");
  // The workspace is named by key and belongs to no item, so the composition check refuses it
  // before anything is written.
  std::string with_ws = Document(a_, ws_a_, "WS", "see workspace_id: " + ws_a_);
  // The agent is part of the pack, so the composition check passes. The title, however, still
  // holds the raw id after the rewriting, and the check on the finished item catches it.
  std::string titled = Document(a_, ws_a_, "About " + agent, "text");
  std::string bad_wf = Workflow(a_, "Bad", "version: 1\nsteps: []\n");
  std::string wf = Workflow(a_, "Daily", WorkflowYaml("Daily", agent));
  auto item = [](std::string ref, std::string kind, std::string id) {
    return json{{"ref", ref}, {"kind", kind}, {"source_id", id}};
  };
  // An empty message in the wanted failure means that only the code is compared. The packs are
  // stored while the table is built, each with its own slug.
  const struct {
    std::string label;
    std::string pack;
    std::string account;
    Failure want;
  } cases[] = {
      {"another account's pack",
       Pack(b_, "theirs", json::array({item("a", "agent", theirs)})),
       a_,
       {"pack_not_found", ""}},
      {"empty",
       Pack(a_, "empty", json::array()),
       a_,
       {"composition_empty", "pack has no composition items"}},
      {"undecodable",
       Pack(a_, "broken", json::array(), {{"composition", {{"items", "x"}}}}),
       a_,
       {"invalid_composition", "invalid pack composition"}},
      {"foreign item",
       Pack(a_, "foreign", json::array({item("a", "agent", theirs)})),
       a_,
       {"composition_item_forbidden", "access denied for agent " + theirs}},
      {"missing item",
       Pack(a_, "missing", json::array({item("a", "agent", "nosuchagent0001")})),
       a_,
       {"composition_item_not_found", "agent nosuchagent0001 not found"}},
      {"workspace id",
       Pack(a_, "ws", json::array({item("d", "document", with_ws)})),
       a_,
       {"composition_unresolved_refs",
        "composition references 1 resource id(s) that are not included in the pack"}},
      {"id in a title",
       Pack(a_, "title", {item("a", "agent", agent), item("d", "document", titled)}),
       a_,
       {"export_failed", "export item d still contains unresolved resource ids"}},
      {"ref that cannot be a placeholder",
       Pack(a_, "dash", {item("my-agent", "agent", agent), item("w", "workflow", wf)}),
       a_,
       {"export_failed", "export item w"}},
      {"invalid workflow",
       Pack(a_, "badwf", json::array({item("w", "workflow", bad_wf)})),
       a_,
       {"export_failed", "export item w"}},
      {"duplicate ref",
       Pack(a_, "dup", {item("a", "agent", agent), item("a", "workflow", wf)}),
       a_,
       {"invalid_composition", "invalid pack composition"}},
  };
  // The "my-agent" pack fails at the workflow, not at the agent: a ref with a dash cannot be a
  // placeholder name, so <<my-agent>> in the workflow could not be replaced on installation. That
  // failure and the invalid workflow report the item; the cause is wrapped inside.
  for (const auto& c : cases) {
    Failure f = FailureOf(service_->Export(kCtx, c.pack, c.account, "dev", "personal"));
    EXPECT_EQ(f.code, c.want.code) << c.label << ": " << f.message;
    if (!c.want.message.empty()) {
      EXPECT_EQ(f.message, c.want.message) << c.label;
    }
  }
  // The second case's pack was refused as empty, so it never got an archive. The account owns it,
  // so the answer is about the missing file and not about the pack.
  EXPECT_EQ(FailureOf(service_->DownloadStoredArchive(kCtx, cases[1].pack, a_)).code,
            "pack_no_file");
}

TEST_F(PackServiceTest, ValidationReportsEveryProblemAsData) {
  // Validation returns a plain response, not a result that can fail: every problem goes into its
  // list of errors. A manifest problem is given in general words, while a missing file is named by
  // its path.
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"not a zip", "invalid zip archive"},
      {*BuildArchive({{"manifest.yaml", "format_version: '1'\npack: {id: p}\nitems: []\n"}}),
       "invalid pack manifest"},
      {CraftedArchive({{"a", "agent", "", "items/agents/a.yaml", {}, ""}}, {}),
       "missing item file: items/agents/a.yaml"},
  };
  for (const auto& c : cases) {
    ValidateArchiveResponse r = service_->ValidateArchiveBytes(c.bytes);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.errors, std::vector<std::string>{c.error});
    // No manifest is returned for a refused archive, even in the third case, where it could be
    // read.
    EXPECT_FALSE(r.manifest);
  }
  // Each item shows another source for its name. The agent and the workflow take it from their
  // payload, the document without a title takes its file name, and a name in the manifest beats
  // the document's title "Other". A name of blanks counts as missing, as the workflow shows.
  std::string ok =
      CraftedArchive({{"a", "agent", "", "items/agents/a.yaml", {}, ""},
                      {"d", "document", "", "items/documents/d.md", {}, ""},
                      {"w", "workflow", "  ", "items/workflows/w.yaml", {}, ""},
                      {"n", "document", "Named", "items/documents/n.md", {}, ""}},
                     {{"items/agents/a.yaml", "name: Researcher\nsystem_prompt: p\n"},
                      {"items/documents/d.md", WriteDocumentMarkdown("", "d.md", "", "x")},
                      {"items/workflows/w.yaml", "name: Daily\n"},
                      {"items/documents/n.md", WriteDocumentMarkdown("Other", "", "", "x")},
                      {"README.md", "# Hello"}});
  ValidateArchiveResponse r = service_->ValidateArchiveBytes(ok);
  ASSERT_TRUE(r.valid) << ToJson(r).dump();
  EXPECT_EQ(r.readme, "# Hello");
  EXPECT_EQ(r.manifest->items[0].name, "Researcher");
  EXPECT_EQ(r.manifest->items[1].name, "d.md");
  EXPECT_EQ(r.manifest->items[2].name, "Daily");
  EXPECT_EQ(r.manifest->items[3].name, "Named");
  // A valid answer leaves the errors key out instead of sending an empty list.
  EXPECT_FALSE(ToJson(r).contains("errors"));
}

TEST_F(PackServiceTest, ImportStoresTheArchiveUnderAFreeSanitisedSlug) {
  // The slug and its "-2" form are taken in the importing account, so the next free one is "-3".
  // The third pack holds just that slug in the other account, where it must not matter.
  Pack(b_, "crm-starter", json::array());
  Pack(b_, "crm-starter-2", json::array());
  Pack(a_, "crm-starter-3", json::array());  // another account's slug does not count
  auto archive = [this](std::string id) {
    Manifest m;
    m.format_version = "1";
    m.pack = {id, "CRM starter", "Manifest short", "Sales", {"crm"}, "Ada", "", {}};
    m.items = {{"a", "agent", "", "items/agents/a.yaml", {}, ""}};
    return *BuildArchive({{"manifest.yaml", WriteManifest(m)},
                          {"README.md", "# From the archive"},
                          {"items/agents/a.yaml", "name: a\nsystem_prompt: p\n"}});
  };
  std::string bytes = archive("crm-starter");
  // The request's own values are all empty, so title, short description and tags fall back to the
  // manifest. The long description comes from the archive's read-me.
  auto id = service_->ImportLibrary(kCtx, b_, bytes, {"", "", "", "", {}, ""}, "Imported by Ada");
  ASSERT_TRUE(id) << id.error().Text();
  framework::store::Record r = t_.Get("packs", *id);
  EXPECT_EQ(r.GetString("slug"), "crm-starter-3");
  EXPECT_EQ(r.GetString("title"), "CRM starter");
  EXPECT_EQ(r.GetString("short_description"), "Manifest short");
  EXPECT_EQ(r.GetString("long_description"), "# From the archive");
  EXPECT_EQ(r.Get("tags"), json::array({"crm"}));
  EXPECT_EQ(r.GetString("status"), "imported");
  EXPECT_EQ(r.GetString("attribution_note"), "Imported by Ada");
  // The stored file is named after the final slug, not after the id in the manifest. Only the
  // start is compared, as the store adds to the name.
  EXPECT_TRUE(r.GetString("file").starts_with("crm-starter-3_")) << r.GetString("file");
  auto stored = service_->DownloadStoredArchive(kCtx, *id, b_);
  ASSERT_TRUE(stored);
  // The archive is kept exactly as received, not written anew with the changed slug.
  EXPECT_EQ(stored->bytes, bytes);

  // The archive's pack id is outside input: it is sanitised before it names anything.
  id = service_->ImportLibrary(kCtx, b_, archive("../../Evil \"Pack\""),
                               {"Mine", "", "", "", {"x", "y"}, ""}, "Imported");
  ASSERT_TRUE(id) << id.error().Text();
  r = t_.Get("packs", *id);
  EXPECT_EQ(r.GetString("slug"), "evil-pack");
  EXPECT_EQ(r.GetString("title"), "Mine");
  EXPECT_EQ(r.Get("tags"), json({"x", "y"}));
  EXPECT_EQ(service_->DownloadStoredArchive(kCtx, *id, b_)->file_name, "evil-pack.qlmr");

  // The same text that validation reports as data is a coded error here, because an import that
  // cannot store anything has failed.
  Failure bad = FailureOf(service_->ImportLibrary(kCtx, b_, "junk", {}, "Imported"));
  EXPECT_EQ(bad.code, "invalid_archive");
  EXPECT_EQ(bad.message, "invalid zip archive");
}

TEST_F(PackServiceTest, InstallCreatesTheItemsInAnotherAccount) {
  std::string agent = Agent(a_, "Researcher", "You research.");
  // The document names the agent in its text but declares no dependency, whereas the workflow
  // below declares one. The different outcomes of the two are checked at the end.
  std::string doc = Document(a_, ws_a_, "Notes", "Ask " + agent + ".");
  std::string wf = Workflow(a_, "Daily", WorkflowYaml("Daily", agent));
  std::string pack = Pack(
      a_, "starter",
      {{{"ref", "research"}, {"kind", "agent"}, {"source_id", agent}},
       {{"ref", "notes"}, {"kind", "document"}, {"source_id", doc}},
       {{"ref", "daily"}, {"kind", "workflow"}, {"source_id", wf}, {"depends_on", {"research"}}}});
  auto exported = service_->Export(kCtx, pack, a_, "dev", "personal");
  ASSERT_TRUE(exported) << exported.error().Text();
  // Export from one account and import into the other carry just the bytes, so nothing of the
  // source records is available to the installation.
  auto imported = service_->ImportLibrary(kCtx, b_, exported->bytes, {}, "Imported");
  ASSERT_TRUE(imported) << imported.error().Text();

  auto preview = service_->PreviewInstall(kCtx, *imported, b_);
  ASSERT_TRUE(preview);
  EXPECT_TRUE(preview->valid);

  // "_default" names the workspace for documents without an entry under their own ref. The second
  // value is put in front of the names of agents and workflows.
  InstallRequest request{{{"_default", ws_b_}}, "Copy of "};
  auto installed = service_->Install(kCtx, *imported, b_, request);
  ASSERT_TRUE(installed) << installed.error().Text();
  json got = ToJson(*installed);
  ASSERT_EQ(got["items"].size(), 3u) << got.dump();
  std::map<std::string, std::string> ids;
  // Collects the new ids by ref. A result without a new id yields an empty string instead of
  // throwing, so a failed item shows up in the status check with the full answer.
  for (const json& item : got["items"]) {
    EXPECT_EQ(item["status"], "success") << got.dump();
    ids[item["ref"]] = item.value("new_id", "");
  }
  // Dependencies first, then refs in byte order.
  EXPECT_EQ(got["items"][0]["ref"], "notes");
  EXPECT_EQ(got["items"][1]["ref"], "research");
  EXPECT_EQ(got["items"][2]["ref"], "daily");

  framework::store::Record new_agent = t_.Get("agents", ids["research"]);
  EXPECT_EQ(new_agent.GetString("account"), b_);
  EXPECT_EQ(new_agent.GetString("name"), "Copy of Researcher");
  framework::store::Record new_wf = t_.Get("wf_workflow_definitions", ids["daily"]);
  EXPECT_EQ(new_wf.GetString("name"), "Copy of Daily");
  EXPECT_EQ(new_wf.Get("tags"), json::array({"ops"}));
  // The agent was installed first, so its placeholder now holds the id the agent got in this
  // account.
  EXPECT_NE(new_wf.GetString("yaml").find("agent_id: " + ids["research"]), std::string::npos);
  framework::store::Record new_doc = t_.Get("vq_documents", ids["notes"]);
  // Documents keep their name without the prefix. The new one starts as pending, whatever the
  // status of its source was.
  EXPECT_EQ(new_doc.GetString("name"), "Notes.md");
  EXPECT_EQ(new_doc.GetString("workspace_id"), ws_b_);
  EXPECT_EQ(new_doc.GetString("status"), "pending");
  // The document was installed before the agent: its placeholder stays.
  EXPECT_EQ(new_doc.GetString("text_content"), "Ask <<research>>.");
  EXPECT_TRUE(t_.Get("packs", *imported).GetDateTime("installed_at"));

  // The pack is marked as installed, so even the identical request is refused. For the other
  // account the same pack is not found, as with downloads.
  Failure again = FailureOf(service_->Install(kCtx, *imported, b_, request));
  EXPECT_EQ(again.code, "pack_already_installed");
  EXPECT_EQ(again.message, "this pack has already been added to your account");
  EXPECT_EQ(FailureOf(service_->Install(kCtx, *imported, a_, request)).code, "pack_not_found");
}

TEST_F(PackServiceTest, InstallReportsEachItemAndChecksWhatAgentsName) {
  // A provider and a server exist in each account, so the test can tell a reference that is
  // dropped for its owner from one that is kept.
  std::string provider_a = t_.Put("llm_providers", {{"name", "pa"}, {"account", a_}}).Id();
  std::string provider_b = t_.Put("llm_providers", {{"name", "pb"}, {"account", b_}}).Id();
  std::string server_a =
      t_.Put("mcp_servers", {{"name", "sa"}, {"url", "http://a"}, {"account", a_}}).Id();
  std::string server_b =
      t_.Put("mcp_servers", {{"name", "sb"}, {"url", "http://b"}, {"account", b_}}).Id();
  std::string foreign_doc = Document(a_, ws_a_, "Secret", "s");
  std::string own_doc = Document(b_, ws_b_, "Mine", "m");
  // Each agent gets an MCP entry and an internal one. Removing the first must leave the second in
  // place, which shows that entries are judged one by one.
  auto agent_yaml = [](std::string prompt, std::string provider, std::string server) {
    json config = {{"entries",
                    {{{"kind", "mcp"}, {"server_id", server}},
                     {{"kind", "internal"}, {"tool_name", "search_tool"}}}}};
    return WriteAgentPayload({"Agent", prompt, provider, "", config});
  };
  // No item declares a dependency, so they install in byte order of their refs and "alpha" comes
  // before "own". The three none files are deliberately absent from the archive, and "gadget"
  // points to an existing file so that its kind alone decides.
  std::string archive = CraftedArchive(
      {{"foreign", "agent", "", "items/agents/foreign.yaml", {}, ""},
       {"own", "agent", "", "items/agents/own.yaml", {}, ""},
       {"raw", "agent", "", "items/agents/raw.yaml", {}, ""},
       {"word", "agent", "", "items/agents/word.yaml", {}, ""},
       {"alpha", "workflow", "", "items/workflows/alpha.yaml", {}, ""},
       {"empty_agent", "agent", "Fallback", "items/agents/none.yaml", {}, ""},
       {"empty_doc", "document", "Blank", "items/documents/none.md", {}, ""},
       {"empty_wf", "workflow", "", "items/workflows/none.yaml", {}, ""},
       {"loose", "document", "", "items/documents/loose.md", {}, ""},
       {"zeta", "agent", "", "items/agents/zeta.yaml", {}, ""},
       {"gadget", "gadget", "", "items/agents/own.yaml", {}, ""}},
      {{"items/agents/foreign.yaml", agent_yaml("p", provider_a, server_a)},
       {"items/agents/own.yaml", agent_yaml("uses troubleshooting", provider_b, server_b)},
       {"items/agents/raw.yaml", agent_yaml("read " + own_doc, "", server_b)},
       {"items/agents/word.yaml", agent_yaml("read " + foreign_doc, "", server_b)},
       {"items/workflows/alpha.yaml", WorkflowYaml("Alpha", "<<own>>")},
       {"items/documents/loose.md", "text"},
       {"items/agents/zeta.yaml", agent_yaml("ask <<nobody>>", "", "")}});
  std::string pack = StoredPack(b_, archive);
  // Workspaces are given per ref here, without a default. An empty workspace for "loose" counts as
  // none, so that document has no target.
  auto installed = service_->Install(kCtx, pack, b_, {{{"empty_doc", ws_b_}, {"loose", ""}}, ""});
  ASSERT_TRUE(installed) << installed.error().Text();
  // Indexed by ref for the checks below. A ref absent from the answer would yield a blank result,
  // whose empty status fails the comparison.
  std::map<std::string, InstallItemResult> by_ref;
  for (const InstallItemResult& r : installed->items) by_ref[r.ref] = r;

  // Another account's provider and MCP server are dropped; the agent stays.
  ASSERT_EQ(by_ref["foreign"].status, "success") << by_ref["foreign"].error;
  framework::store::Record foreign = t_.Get("agents", by_ref["foreign"].new_id);
  EXPECT_EQ(foreign.GetString("llm_provider"), "");
  // Two entries went in; the one with the other account's server is gone and the internal one has
  // moved to the front.
  EXPECT_EQ(foreign.Get("tool_config")["entries"].size(), 1u);
  EXPECT_EQ(foreign.Get("tool_config")["entries"][0]["kind"], "internal");
  // The account's own are kept, and an ordinary word is no id.
  ASSERT_EQ(by_ref["own"].status, "success") << by_ref["own"].error;
  framework::store::Record own = t_.Get("agents", by_ref["own"].new_id);
  EXPECT_EQ(own.GetString("llm_provider"), provider_b);
  EXPECT_EQ(own.Get("tool_config")["entries"][0]["server_id"], server_b);
  // A raw id of a record of the account is refused, as for workflows; the id of another
  // account's record is an ordinary word (nothing tells whether that record exists).
  EXPECT_EQ(by_ref["raw"].status, "failed");
  EXPECT_EQ(by_ref["raw"].error, "agent contains unresolved resource ids after ref substitution");
  EXPECT_EQ(by_ref["word"].status, "success") << by_ref["word"].error;
  // "alpha" runs before "own" (no dependency declared): its placeholder is left.
  EXPECT_EQ(by_ref["alpha"].status, "failed");
  EXPECT_EQ(by_ref["alpha"].error, "unresolved pack refs: [own]");
  // Items without a file install from an empty payload.
  EXPECT_EQ(by_ref["empty_agent"].status, "failed");
  ASSERT_EQ(by_ref["empty_doc"].status, "success") << by_ref["empty_doc"].error;
  // Without a file there is no title or file name, so the document is named after the manifest's
  // item.
  EXPECT_EQ(t_.Get("vq_documents", by_ref["empty_doc"].new_id).GetString("name"), "Blank");
  EXPECT_EQ(by_ref["empty_wf"].error, "workflow validation failed");
  // A missing workspace fails the one document and leaves the other items alone.
  EXPECT_EQ(by_ref["loose"].error, "no target workspace for document loose");
  // "nobody" is no ref of this pack, so its placeholder could not be filled in any order. Agents
  // are refused for this just as workflows are.
  EXPECT_EQ(by_ref["zeta"].error, "unresolved pack refs: [nobody]");
  // An unknown kind is skipped, not failed, and does not stop the items after it.
  EXPECT_EQ(by_ref["gadget"].status, "skipped");
  EXPECT_EQ(by_ref["gadget"].error, "unsupported kind");
  // Several items failed, yet the pack counts as installed, because at least one record was
  // created. A second run would create those again.
  EXPECT_EQ(FailureOf(service_->Install(kCtx, pack, b_, {})).code, "pack_already_installed");
}

// A workflow name the account already uses is found by the preview and refused by the
// installation before anything is written, naming the prefix that avoids it; the retry with that
// prefix installs every item once.
TEST_F(PackServiceTest, ANameCollisionWritesNothingAndNamesThePrefixToUse) {
  // The single step waits for a person and names no agent, so the workflow validates in any
  // account and the name is the one thing that can go wrong.
  const std::string yaml =
      "name: Daily\ndescription: Waits\nversion: 1.0.0\nscope: account\nenabled: true\n"
      "trigger: {kind: manual, contexts: [manual]}\nerror_handling: {mode: fail}\n"
      "steps:\n  - {name: wait, kind: human_approval, on_error: fail}\n";
  Workflow(b_, "Daily", yaml);
  // The agent and the document have free names. They are here to show that a clash of the workflow
  // holds them back as well.
  std::string archive = CraftedArchive(
      {{"daily", "workflow", "", "items/workflows/daily.yaml", {}, ""},
       {"helper", "agent", "", "items/agents/helper.yaml", {}, ""},
       {"notes", "document", "Notes", "items/documents/notes.md", {}, ""}},
      {{"items/workflows/daily.yaml", yaml},
       {"items/agents/helper.yaml", WriteAgentPayload({"Helper", "p", "", "", std::nullopt})},
       {"items/documents/notes.md", "text"}});
  std::string pack = StoredPack(b_, archive);
  // The preview lists the clash as data and still succeeds, so the user can see the prefix to use
  // before trying to install.
  auto preview = service_->PreviewInstall(kCtx, pack, b_);
  ASSERT_TRUE(preview);
  json shown = ToJson(*preview);
  EXPECT_EQ(shown["name_conflicts"],
            json::parse(R"([{"ref":"daily","kind":"workflow","name":"Daily"}])"));
  EXPECT_EQ(shown["suggested_prefix"], "Copy of ");

  const InstallRequest plain{{{"_default", ws_b_}}, ""};
  Failure refused = FailureOf(service_->Install(kCtx, pack, b_, plain));
  EXPECT_EQ(refused.code, "install_name_conflict");
  EXPECT_EQ(refused.message,
            "nothing was installed: a workflow named \"Daily\" already exists in your account; "
            "install with the name prefix \"Copy of \" so that the pack's agents and workflows "
            "get new names");
  // The counts prove that the names are checked before the first write: no agent, no document, and
  // just the one workflow stored above. As the pack is not marked installed either, the retry
  // stays open.
  EXPECT_EQ(Count("agents", b_), 0);
  EXPECT_EQ(Count("vq_documents", b_), 0);
  EXPECT_EQ(Count("wf_workflow_definitions", b_), 1);
  EXPECT_FALSE(t_.Get("packs", pack).GetDateTime("installed_at"));

  // A prefix that collides too is refused with the next free one.
  Workflow(b_, "Copy of Daily", yaml);
  // The suggested prefix was free when the preview ran, but not any more. The service has to look
  // again: "Daily" and "Copy of Daily" are taken, so it offers "Copy 2 of ".
  Failure again = FailureOf(service_->Install(kCtx, pack, b_, {{{"_default", ws_b_}}, "Copy of "}));
  EXPECT_EQ(again.code, "install_name_conflict");
  EXPECT_NE(again.message.find("a workflow named \"Copy of Daily\" already exists in your account "
                               "(with the name prefix \"Copy of \"); install with the name prefix "
                               "\"Copy 2 of \""),
            std::string::npos)
      << again.message;

  auto installed = service_->Install(kCtx, pack, b_, {{{"_default", ws_b_}}, "Copy 2 of "});
  ASSERT_TRUE(installed) << installed.error().Text();
  for (const InstallItemResult& r : installed->items) EXPECT_EQ(r.status, "success") << r.error;
  EXPECT_EQ(installed->message, "");
  EXPECT_EQ(Count("agents", b_), 1);
  EXPECT_EQ(Count("vq_documents", b_), 1);
  // Three workflows: "Daily", "Copy of Daily" and the installed "Copy 2 of Daily". The single
  // agent and document show that the refused attempts left nothing behind.
  EXPECT_EQ(Count("wf_workflow_definitions", b_), 3);
  // The plain request would still clash by name, but the answer is that the pack is installed, so
  // that check comes first.
  EXPECT_EQ(FailureOf(service_->Install(kCtx, pack, b_, plain)).code, "pack_already_installed");
}

// A name taken while the installation runs fails that item alone; the answer names what was
// installed and what was not, and offers no second installation, which the server would refuse.
TEST_F(PackServiceTest, AnItemThatFailsMidwayIsNamedWithWhatToDoNext) {
  const std::string yaml =
      "name: Daily\ndescription: Waits\nversion: 1.0.0\nscope: account\nenabled: true\n"
      "trigger: {kind: manual, contexts: [manual]}\nerror_handling: {mode: fail}\n"
      "steps:\n  - {name: wait, kind: human_approval, on_error: fail}\n";
  // The workflow depends on the document, which fixes the order against the byte order of the
  // refs: the document is created first, and its creation is the moment at which the name gets
  // taken.
  std::string archive =
      CraftedArchive({{"daily", "workflow", "", "items/workflows/daily.yaml", {"notes"}, ""},
                      {"notes", "document", "Notes", "items/documents/notes.md", {}, ""}},
                     {{"items/workflows/daily.yaml", yaml}, {"items/documents/notes.md", "text"}});
  std::string pack = StoredPack(b_, archive);
  during_ = [&] {
    during_ = nullptr;
    Workflow(b_, "Daily", yaml);
  };
  // The name is still free when the installation checks for conflicts, so it starts. The call as a
  // whole succeeds, and the clash is reported on the item.
  auto installed = service_->Install(kCtx, pack, b_, {{{"_default", ws_b_}}, ""});
  ASSERT_TRUE(installed) << installed.error().Text();
  ASSERT_EQ(installed->items.size(), 2u);
  EXPECT_EQ(installed->items[1].error, "a workflow named \"Daily\" already exists in your account");
  // The message has to say that the installed items stay and that the pack cannot be installed
  // again, since creating the document already made it count as installed.
  EXPECT_EQ(installed->message,
            "Installed: document \"Notes\". Not installed: workflow \"Daily\" (a workflow named "
            "\"Daily\" already exists in your account). The installed items stay and the pack now "
            "counts as installed, so it cannot be installed again; add the missing items by hand.");
  EXPECT_EQ(ToJson(*installed)["message"], installed->message);
}

TEST_F(PackServiceTest, InstallRunsAgainWhenNothingWasCreated) {
  std::string archive = CraftedArchive({{"d", "document", "", "items/documents/d.md", {}, ""}},
                                       {{"items/documents/d.md", "text"}});
  std::string pack = StoredPack(b_, archive);
  // No workspace is given, so the only item fails. The call itself still succeeds, and the failure
  // is in the item's result.
  auto first = service_->Install(kCtx, pack, b_, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->items[0].status, "failed");
  // Nothing was created, so the pack is not marked installed. That is what allows the second
  // attempt with a workspace.
  EXPECT_FALSE(t_.Get("packs", pack).GetDateTime("installed_at"));
  auto second = service_->Install(kCtx, pack, b_, {{{"_default", ws_b_}}, ""});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->items[0].status, "success");
}

TEST_F(PackServiceTest, ParallelInstallsOfOnePackCreateItsItemsOnce) {
  std::string pack = StoredPack(b_, AgentsArchive(5));
  constexpr int kInstalls = 4;
  // Sized before the threads start: each writes its own element, and the vector does not move
  // while they run. The results are judged after the join, in the test's own thread.
  std::vector<Failure> results(kInstalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstalls; ++i) {
    // The index is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, i] { results[i] = FailureOf(service_->Install(kCtx, pack, b_, {})); });
  }
  for (std::thread& t : threads) t.join();
  int succeeded = 0;
  for (const Failure& f : results) {
    if (f.code.empty()) {
      ++succeeded;
    } else {
      // Which refusal a losing call gets depends on timing: in progress while the winner runs,
      // already installed once it has finished.
      EXPECT_TRUE(f.code == "pack_already_installed" || f.code == "pack_install_in_progress")
          << f.code;
    }
  }
  EXPECT_EQ(succeeded, 1);
  // Five agents, not a multiple of five: the losing calls created nothing, not even in part.
  EXPECT_EQ(Count("agents", b_), 5);
}

// An installation recorded as running that nothing runs any more (the process ended in it):
// start-up removes what it created, and so does the next installation when start-up could not.
TEST_F(PackServiceTest, AnInterruptedInstallIsUndoneNotRepeatedOnTop) {
  const std::string archive = AgentsArchive(3);
  auto interrupted = [&](const std::string& pack) {
    // What a cut installation leaves: two of its agents, recorded on the pack, and an agent of
    // another account that the record must not reach.
    nlohmann::json recorded = nlohmann::json::array();
    for (const std::string& account : {b_, b_, a_}) {
      recorded.push_back({{"ref", "a"}, {"kind", "agent"}, {"id", Agent(account, "x", "p")}});
    }
    framework::store::Record r = t_.Get("packs", pack);
    // Writes the progress record that a running installation keeps on its pack. The checks below
    // read the field by its literal name, so they also pin the constant's value.
    r.Set(kInstallProgressField, {{"state", "installing"}, {"items", recorded}});
    ASSERT_TRUE(t_.store().Save(r));
  };
  std::string at_start = StoredPack(b_, archive);
  interrupted(at_start);
  // This is the start-up path. Afterwards the two agents of the pack's account are gone, the one
  // in the other account remains although the record lists it, and the progress field is empty
  // again.
  ASSERT_TRUE(service_->UndoInterruptedInstalls(kCtx));
  EXPECT_EQ(Count("agents", b_), 0);
  EXPECT_EQ(Count("agents", a_), 1);
  EXPECT_TRUE(t_.Get("packs", at_start).Get("install_progress").is_null());

  // The second pack skips the start-up step, so the installation itself meets the stale record and
  // has to clean up before it begins.
  std::string later = StoredPack(b_, archive);
  interrupted(later);
  auto installed = service_->Install(kCtx, later, b_, {});
  ASSERT_TRUE(installed) << installed.error().Text();
  // Three agents from the archive and none of the two left behind; five would mean that the new
  // run was added on top of the cut one.
  EXPECT_EQ(Count("agents", b_), 3);
  EXPECT_TRUE(t_.Get("packs", later).Get("install_progress").is_null());
  EXPECT_TRUE(t_.Get("packs", later).GetDateTime("installed_at"));
}

}  // namespace
}  // namespace tallowfen::pack
