// Packs on the real binary: an account's agent, document and workflows are composed into a pack,
// previewed, exported and downloaded; another account validates, imports and installs the
// archive, and the installed workflow names the newly created agent.
#include <signal.h>
#include <zip.h>

#include <thread>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/harness.h"
#include "testing/wait.h"

namespace tallowfen::e2e {
namespace {

using nlohmann::json;

// Drives pack routes of a running server over HTTP on behalf of two accounts: the source account
// builds and exports a pack, the target account imports and installs it. The fixture starts the
// server, signs in the first user as the source and makes the target account through the
// superuser. The tests pass ids along a chain: created records go into a composition, its export
// yields archive bytes, the import yields a pack id in the target account, and the install yields
// new record ids. Results are checked through replies, and where needed through the server's log
// and database file, so a few checks depend on stopping and restarting the process in a set order.
constexpr char kOwnerEmail[] = "ada@example.com";
// The same pair signs in twice over: as the application's first user in SetUp() and as a superuser
// in SecondAccountUser(), so both places must use these constants.
constexpr char kOwnerPassword[] = "password123";

// Builds a one-step workflow in YAML. Doubled braces come out of fmt as single ones, while
// `trigger` is inserted as it stands, so a caller writes its flow mapping with ordinary braces,
// such as "{kind: manual, contexts: [manual]}". The agent's id is written unquoted after
// "agent_id: ", the exact text that the export and install checks search for.
std::string Definition(std::string_view trigger, std::string_view agent_id) {
  return fmt::format(
      "version: 1.0.0\nscope: account\nenabled: true\ntrigger: {}\nerror_handling: {{mode: fail}}\n"
      "steps:\n  - name: ask\n    kind: agent\n    on_error: fail\n"
      "    config: {{agent_id: {}, prompt: Summarise the notes}}\n",
      trigger, agent_id);
}

// The entries of a ZIP archive, read with libzip directly.
std::map<std::string, std::string> Unzip(const std::string& bytes) {
  // Being an ordered map, it yields the entries sorted by name whatever their order in the
  // archive, which lets a test compare the names with a fixed list.
  std::map<std::string, std::string> out;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer: it reads straight from `bytes`, which must
  // therefore stay alive until the archive is closed.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* za = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  if (za == nullptr) {
    // Opening hands the source over to the archive only on success; after a failed open it still
    // belongs to this function. The caller then gets an empty map.
    if (source) zip_source_free(source);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    // Sized from the entry's uncompressed length, so zip_fread can fill the string in place.
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, i, 0);
    if (f != nullptr) {
      zip_fread(f, content.data(), content.size());
      zip_fclose(f);
    }
    out[st.name] = content;
  }
  // Frees the archive, and the source with it, without trying to write anything back.
  zip_discard(za);
  return out;
}

// Gives each test a fresh server with two signed-in users in separate accounts, a_ as the source
// of packs and b_ as their target.
class PacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
    ASSERT_TRUE(convert_.ok());
    server_ = std::make_unique<Server>(ServerOptions{.config = {.importer_url = convert_.url()}});
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    a_ = InitializeFirstUser(*server_, kOwnerEmail, kOwnerPassword);
    ASSERT_FALSE(a_.token.empty()) << a_.record.dump();
    b_ = SecondAccountUser("bob@example.com", "password456");
    ASSERT_FALSE(b_.token.empty());
  }

  // A user of a new account, made by the administrator (the first user).
  Session SecondAccountUser(const std::string& email, const std::string& password) {
    // Signs in at the "_superusers" collection and not as a_, because the calls below create and
    // change records outside the first user's own account.
    Session root = SignIn(*server_, "_superusers", kOwnerEmail, kOwnerPassword);
    auto root_call = [&](std::string_view method, const std::string& path, const json& body) {
      return HttpJson(method, server_->Url(path), body, {{"Authorization", root.token}});
    };
    // The first and last name are needed later: the import test expects them in the pack's
    // attribution note.
    HttpReply user = root_call("POST", "/api/collections/users/records",
                               {{"email", email},
                                {"password", password},
                                {"passwordConfirm", password},
                                {"verified", true},
                                {"firstName", "Bob"},
                                {"lastName", "Builder"}});
    // The checks here are non-fatal because a gtest ASSERT cannot be used in a function that
    // returns a value. SetUp() stops the test if the final sign-in gives no token.
    EXPECT_EQ(user.status, 200) << user.body;
    std::string user_id = user.Json().value("id", "");
    // User and account refer to each other, so it takes three calls: the user first, then the
    // account with that user as its owner, then a change that puts the account's id into the user.
    HttpReply account =
        root_call("POST", "/api/collections/accounts/records", {{"name", "B"}, {"owner", user_id}});
    EXPECT_EQ(account.status, 200) << account.body;
    HttpReply linked = root_call("PATCH", "/api/collections/users/records/" + user_id,
                                 {{"account", account.Json().value("id", "")}});
    EXPECT_EQ(linked.status, 200) << linked.body;
    // Signing in comes last so that the session's record already carries the account; Create() and
    // the tests read the account id from there.
    return SignIn(*server_, "users", email, password);
  }

  std::string Api(std::string_view path) const {
    return server_->Url(fmt::format("/api/tallowfen/v1{}", path));
  }
  // Creates a record through the record API and returns its id.
  std::string Create(const Session& who, const std::string& collection, json body) {
    // The account is taken from the session and replaces one already in `body`, so callers leave
    // it out. `body` is taken by value, which keeps the caller's object unchanged.
    body["account"] = who.record.value("account", "");
    HttpReply r = HttpJson("POST", server_->Url("/api/collections/" + collection + "/records"),
                           body, who.Auth());
    EXPECT_EQ(r.status, 200) << collection << ": " << r.body;
    return r.Json().value("id", "");
  }
  // The status is not checked: on a failure the caller receives the JSON of the error reply and
  // notices by its own expectations on the fields.
  json Get(const Session& who, const std::string& collection, const std::string& id) {
    return Http("GET", server_->Url("/api/collections/" + collection + "/records/" + id),
                who.Auth())
        .Json();
  }
  // Takes a full URL and not an API path because it serves both the pack routes and the record
  // API's create call.
  HttpReply Upload(const Session& who, const std::string& url, const std::string& filename,
                   const std::string& bytes,
                   const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    MultipartForm form;
    for (const auto& [name, value] : fields) form.AddField(name, value);
    form.AddFile("file", filename, "application/octet-stream", bytes);
    auto headers = who.Auth();
    // The form supplies this header itself because a multipart content type must name the boundary
    // used in the body.
    headers.emplace_back("Content-Type", form.ContentType());
    return Http("POST", url, headers, form.Body());
  }

  // Declared before server_ and so destroyed after it: the importer the server was configured with
  // outlives the server.
  Standin convert_;
  std::unique_ptr<Server> server_;
  Session a_, b_;
};

// The bound on an account's enabled scheduled workflows (50) holds for creates made at the same
// time, through a pack install (which saves past the record API) and through a restart, where
// the schedules that held the places keep them.
TEST_F(PacksTest, TheScheduledWorkflowBoundHoldsThroughAnInstallAndARestart) {
  const std::string daily =
      "{kind: scheduled, contexts: [scheduled], schedule: {cron_expression: '@daily'}}";
  // Compared as a whole with both the record API's reply and the install's item error, so the two
  // paths must give exactly the same text.
  const std::string full_text =
      "This account already has 50 enabled scheduled workflows, the most allowed; disable one, "
      "switch this one to a manual trigger, or raise "
      "workflow.max_scheduled_workflows_per_account.";
  std::string b_agent = Create(b_, "agents", {{"name", "Helper"}, {"system_prompt", "You help."}});
  std::vector<std::thread> creates;
  // Atomic because the request threads count at the same time.
  std::atomic<int> stored{0}, refused{0};
  for (int i = 0; i < 80; ++i) {
    // `i` is captured by value, since the loop changes it while the threads run. The other
    // captures are references, which is sound because the threads are joined in this scope.
    creates.emplace_back([&, i] {
      HttpReply r =
          HttpJson("POST", server_->Url("/api/collections/wf_workflow_definitions/records"),
                   {{"name", fmt::format("Nightly {}", i)},
                    {"account", b_.record.value("account", "")},
                    {"yaml", Definition(daily, b_agent)}},
                   b_.Auth());
      if (r.status == 200) ++stored;
      if (r.status == 429 && r.Json().value("message", "") == full_text) ++refused;
    });
  }
  for (auto& t : creates) t.join();
  // 50 stored and 30 refused add up to the 80 requests, so a reply of another kind, such as a
  // different status or message, would make one of the two counts fall short.
  EXPECT_EQ(stored.load(), 50);
  EXPECT_EQ(refused.load(), 30);
  // Returns the ids oldest first. The page size of 200 is above the 80 attempts, so even
  // definitions stored beyond the bound would show up in one page, and the fixed sort lets two
  // results be compared as lists.
  auto b_definitions = [&] {
    HttpReply r = Http("GET",
                       server_->Url("/api/collections/wf_workflow_definitions/records?perPage=200"
                                    "&sort=created"),
                       b_.Auth());
    EXPECT_EQ(r.status, 200) << r.body;
    // A named copy keeps the parsed reply alive while the loop walks its "items".
    const json body = r.Json();
    std::vector<std::string> ids;
    for (const json& item : body["items"]) ids.push_back(item.value("id", ""));
    return ids;
  };
  const std::vector<std::string> places = b_definitions();
  ASSERT_EQ(places.size(), 50u);

  // A's pack with a scheduled workflow, installed by B: the workflow is refused with the reason.
  std::string agent = Create(a_, "agents", {{"name", "Researcher"}, {"system_prompt", "R."}});
  // This one is accepted although B's places are full, because the bound counts per account. It
  // stays enabled in A and is counted again after the restart.
  std::string nightly = Create(a_, "wf_workflow_definitions",
                               {{"name", "Nightly"}, {"yaml", Definition(daily, agent)}});
  json items = {{{"ref", "research"}, {"kind", "agent"}, {"source_id", agent}},
                {{"ref", "nightly"},
                 {"kind", "workflow"},
                 {"source_id", nightly},
                 {"depends_on", {"research"}}}};
  std::string pack = Create(a_, "packs",
                            {{"title", "Nightly Pack"},
                             {"short_description", "One schedule"},
                             {"composition", {{"version", 1}, {"items", items}}}});
  HttpReply exported = Http("POST", Api("/packs/" + pack + "/export"), a_.Auth());
  ASSERT_EQ(exported.status, 200) << exported.body;
  HttpReply imported = Upload(b_, Api("/packs/import"), "nightly-pack.qlmr", exported.body);
  ASSERT_EQ(imported.status, 200) << imported.body;
  HttpReply installed =
      HttpJson("POST", Api("/packs/" + imported.Json().value("pack_id", "") + "/install"),
               json::object(), b_.Auth());
  // A refused item does not fail the request: the install answers 200 and reports the refusal in
  // that item's own status and error.
  ASSERT_EQ(installed.status, 200) << installed.body;
  // Without this flag the loop would pass silently if the reply held no "nightly" item.
  bool seen = false;
  const json results = installed.Json();
  for (const json& item : results["items"]) {
    if (item.value("ref", "") != "nightly") continue;
    seen = true;
    EXPECT_EQ(item.value("status", ""), "failed") << installed.body;
    EXPECT_EQ(item.value("error", ""), full_text) << installed.body;
  }
  EXPECT_TRUE(seen) << installed.body;
  // The same ids in the same order: the refused install neither added a definition nor pushed out
  // one that held a place.
  EXPECT_EQ(b_definitions(), places);

  // After a restart the same fifty hold the places, the first one included.
  ASSERT_EQ(server_->Stop(), 0) << server_->Stderr();
  ASSERT_TRUE(server_->Start()) << server_->Stderr();
  // A set, so a workflow whose registration is logged more than once still counts once. The log is
  // read as soon as Start() returns, without polling.
  std::set<std::string> registered;
  for (const json& entry : LogEntries(server_->Stderr())) {
    if (entry.value("message", "") == "Registered workflow cron schedule") {
      registered.insert(entry.value("workflow_id", ""));
    }
  }
  for (const std::string& id : places) EXPECT_EQ(registered.count(id), 1u) << id;
  EXPECT_EQ(registered.count(nightly), 1u);  // A's own schedule
  // B's 50 plus A's one. The exact size shows that no schedule outside these was registered.
  EXPECT_EQ(registered.size(), 51u);
}

// Follows one pack through its whole life: compose, preview, export and download in A, then
// validate, import, preview and install in B. The agent's id is the thread through it: the export
// must replace it by a reference and the install must turn that reference into the id of B's new
// agent. Refusals are checked along the way.
TEST_F(PacksTest, ExportImportAndInstallAcrossAccounts) {
  // The source account: an agent, a document that names it, a workflow run by it and a
  // scheduled one.
  std::string agent =
      Create(a_, "agents", {{"name", "Researcher"}, {"system_prompt", "You research."}});
  std::string ws = Create(a_, "vq_workspaces", {{"name", "Notes"}});
  // The agent's id is put into plain document text on purpose, so that the export has to replace
  // ids outside workflow definitions too.
  std::string doc = Create(a_, "vq_documents",
                           {{"workspace_id", ws},
                            {"name", "guide.md"},
                            {"title", "Guide"},
                            {"path", "guide.md"},
                            {"status", "processed"},
                            {"text_content", "Ask " + agent + " first."}});
  std::string daily = Create(
      a_, "wf_workflow_definitions",
      {{"name", "Daily"}, {"yaml", Definition("{kind: manual, contexts: [manual]}", agent)}});
  std::string nightly = Create(
      a_, "wf_workflow_definitions",
      {{"name", "Nightly"},
       {"yaml",
        Definition(
            "{kind: scheduled, contexts: [scheduled], schedule: {cron_expression: '@daily'}}",
            agent)}});
  json items = {
      {{"ref", "research"}, {"kind", "agent"}, {"source_id", agent}},
      {{"ref", "guide"}, {"kind", "document"}, {"source_id", doc}},
      {{"ref", "daily"}, {"kind", "workflow"}, {"source_id", daily}, {"depends_on", {"research"}}},
      {{"ref", "nightly"},
       {"kind", "workflow"},
       {"source_id", nightly},
       {"depends_on", {"research"}}},
  };
  std::string pack = Create(a_, "packs",
                            {{"title", "CRM Starter"},
                             {"short_description", "Agents for sales"},
                             {"composition", {{"version", 1}, {"items", items}}}});
  // The creation sent neither a slug nor a status: "CRM Starter" became "crm-starter", and the
  // pack starts as a draft.
  json stored = Get(a_, "packs", pack);
  EXPECT_EQ(stored["slug"], "crm-starter");
  EXPECT_EQ(stored["status"], "draft");

  HttpReply preview =
      HttpJson("POST", Api("/packs/preview-composition"), {{"items", items}}, a_.Auth());
  ASSERT_EQ(preview.status, 200) << preview.body;
  // Both workflows name "research" in depends_on and that item is in the list, so nothing is
  // reported missing.
  EXPECT_FALSE(preview.Json().contains("missing_dependencies")) << preview.body;
  // The suggestions are keyed by source id and give the ref that stands for it, here the agent's
  // id and "research".
  EXPECT_EQ(preview.Json()["suggestions"][agent], "research");

  HttpReply exported = Http("POST", Api("/packs/" + pack + "/export"), a_.Auth());
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.Header("content-type"), "application/zip");
  EXPECT_EQ(exported.Header("content-disposition"), "attachment; filename=\"crm-starter.qlmr\"");
  std::map<std::string, std::string> entries = Unzip(exported.body);
  std::vector<std::string> names;
  for (const auto& [name, content] : entries) names.push_back(name);
  // Four items plus README.md and manifest.yaml. The list is in the map's order, in which capital
  // letters sort before small ones.
  EXPECT_EQ(names,
            (std::vector<std::string>{"README.md", "items/agents/research.yaml",
                                      "items/documents/guide.md", "items/workflows/daily.yaml",
                                      "items/workflows/nightly.yaml", "manifest.yaml"}));
  EXPECT_NE(entries["items/workflows/daily.yaml"].find("agent_id: <<research>>"), std::string::npos)
      << entries["items/workflows/daily.yaml"];
  // The source agent's id must not remain in the text of an archive entry, the document and the
  // manifest included.
  for (const auto& [name, content] : entries)
    EXPECT_EQ(content.find(agent), std::string::npos) << name;
  EXPECT_EQ(entries["README.md"], "# CRM Starter\n\nAgents for sales");
  EXPECT_EQ(Get(a_, "packs", pack)["status"], "exported");

  HttpReply download = Http("GET", Api("/packs/" + pack + "/download"), a_.Auth());
  ASSERT_EQ(download.status, 200);
  // The download must return the exported archive byte for byte.
  EXPECT_EQ(download.body, exported.body);
  // B is told the pack does not exist, rather than that it may not read it.
  EXPECT_EQ(Http("GET", Api("/packs/" + pack + "/download"), b_.Auth()).status, 404);

  // The target account.
  HttpReply report = Upload(b_, Api("/packs/validate"), "crm-starter.qlmr", exported.body);
  ASSERT_EQ(report.status, 200) << report.body;
  EXPECT_EQ(report.Json()["valid"], true) << report.body;
  EXPECT_EQ(report.Json()["manifest"]["items"].size(), 4u);
  // Validation reports a broken archive as a result, not as a failed request: the status stays
  // 200. The body is compared as text, so the order of its keys counts as well.
  HttpReply junk = Upload(b_, Api("/packs/validate"), "junk.qlmr", "not a zip");
  ASSERT_EQ(junk.status, 200);
  EXPECT_EQ(junk.body, R"({"valid":false,"errors":["invalid zip archive"]})");

  // A pack file must be a .qlmr archive.
  HttpReply zip =
      Upload(b_, server_->Url("/api/collections/packs/records"), "pack.zip", exported.body,
             {{"account", b_.record.value("account", "")}, {"title", "Zip"}});
  // The bytes are the archive that validated above, so the refusal can be traced to the file's
  // extension.
  EXPECT_EQ(zip.status, 400);
  EXPECT_EQ(zip.Json().value("message", ""), "Pack file must use .qlmr extension.");

  HttpReply imported = Upload(b_, Api("/packs/import"), "crm-starter.qlmr", exported.body,
                              {{"tags", " crm, ,sales "}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  std::string b_pack = imported.Json().value("pack_id", "");
  json b_record = Get(b_, "packs", b_pack);
  EXPECT_EQ(b_record["slug"], "crm-starter");
  EXPECT_EQ(b_record["status"], "imported");
  EXPECT_EQ(b_record["attribution_note"], "Imported by Bob Builder");
  // " crm, ,sales " is split at the commas, the parts are trimmed and the blank one is dropped,
  // which leaves two tags.
  EXPECT_EQ(b_record["tags"], json({"crm", "sales"}));
  HttpReply preview_install = Http("GET", Api("/packs/" + b_pack + "/preview-install"), b_.Auth());
  ASSERT_EQ(preview_install.status, 200) << preview_install.body;
  EXPECT_EQ(preview_install.Json()["valid"], true);

  // An installed document needs a workspace of the target account. The install body names none for
  // the ref "guide", only "_default", and the document is later expected in that workspace.
  std::string b_ws = Create(b_, "vq_workspaces", {{"name", "Inbox"}});
  HttpReply installed = HttpJson("POST", Api("/packs/" + b_pack + "/install"),
                                 {{"workspace_by_ref", {{"_default", b_ws}}}}, b_.Auth());
  ASSERT_EQ(installed.status, 200) << installed.body;
  std::map<std::string, std::string> new_ids;
  const json results = installed.Json();
  for (const json& item : results["items"]) {
    EXPECT_EQ(item["status"], "success") << installed.body;
    new_ids[item["ref"]] = item.value("new_id", "");
  }
  // Fatal because the lookups below use operator[], which would quietly add an empty id for a
  // missing ref.
  ASSERT_EQ(new_ids.size(), 4u) << installed.body;
  json new_agent = Get(b_, "agents", new_ids["research"]);
  EXPECT_EQ(new_agent["name"], "Researcher");
  json new_daily = Get(b_, "wf_workflow_definitions", new_ids["daily"]);
  EXPECT_EQ(new_daily["account"], b_.record.value("account", ""));
  // "agent_id: <<research>>" in the archive must now read "agent_id: " followed by the new agent's
  // id.
  EXPECT_NE(new_daily.value("yaml", "").find("agent_id: " + new_ids["research"]), std::string::npos)
      << new_daily.dump();
  // The installed scheduled workflow has its cron job in the target account.
  EXPECT_TRUE(testing::WaitFor([&] {
    return FindLogEntry(server_->Stderr(), {{"message", "Registered workflow cron schedule"},
                                            {"workflow_id", new_ids["nightly"]}})
        .has_value();
  })) << server_->Stderr();
  // The daily workflow is the manual one, so a cron expression in it would mean that the two
  // workflows had been mixed up.
  EXPECT_EQ(new_daily.value("yaml", "").find("cron_expression"), std::string::npos);

  json new_doc = Get(b_, "vq_documents", new_ids["guide"]);
  EXPECT_EQ(new_doc["workspace_id"], b_ws);
  EXPECT_EQ(new_doc["name"], "guide.md");

  HttpReply again = HttpJson("POST", Api("/packs/" + b_pack + "/install"),
                             {{"workspace_by_ref", {{"_default", b_ws}}}}, b_.Auth());
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.Json().value("message", ""), "This pack has already been added to your account.");
  // The separation holds in the other direction too: A cannot export the copy that B imported from
  // A's own pack.
  EXPECT_EQ(Http("POST", Api("/packs/" + b_pack + "/export"), a_.Auth()).status, 404);
  // Well-formed JSON with a number where an object belongs. The pack is already installed by now,
  // yet the reply is about the body, so the body is checked before that state.
  HttpReply bad_body = Http("POST", Api("/packs/" + b_pack + "/install"),
                            {{"Authorization", b_.token}, {"Content-Type", "application/json"}},
                            R"({"workspace_by_ref": 5})");
  EXPECT_EQ(bad_body.status, 400);
  EXPECT_EQ(bad_body.Json().value("message", ""), "Invalid body.");
  // Sent without any credentials, hence 401 and not a complaint about the absent file.
  EXPECT_EQ(Http("POST", Api("/packs/validate")).status, 401);
  EXPECT_EQ(server_->Stop(), 0) << server_->Stderr();
}

// A workflow name the target account already uses: the preview names it with the prefix to
// use, an installation without that prefix writes nothing and says so, and the retry with the
// prefix installs every item once.
TEST_F(PacksTest, ANameCollisionIsRefusedBeforeAnythingIsWrittenAndThePrefixedRetryInstalls) {
  std::string agent =
      Create(a_, "agents", {{"name", "Researcher"}, {"system_prompt", "You research."}});
  std::string ws = Create(a_, "vq_workspaces", {{"name", "Notes"}});
  std::string doc = Create(a_, "vq_documents",
                           {{"workspace_id", ws},
                            {"name", "guide.md"},
                            {"title", "Guide"},
                            {"path", "guide.md"},
                            {"status", "processed"},
                            {"text_content", "Read me first."}});
  const std::string yaml = Definition("{kind: manual, contexts: [manual]}", agent);
  std::string daily = Create(a_, "wf_workflow_definitions", {{"name", "Daily"}, {"yaml", yaml}});
  json items = {
      {{"ref", "research"}, {"kind", "agent"}, {"source_id", agent}},
      {{"ref", "guide"}, {"kind", "document"}, {"source_id", doc}},
      {{"ref", "daily"}, {"kind", "workflow"}, {"source_id", daily}, {"depends_on", {"research"}}},
  };
  std::string pack = Create(a_, "packs",
                            {{"title", "Daily Pack"},
                             {"short_description", "One of each"},
                             {"composition", {{"version", 1}, {"items", items}}}});
  HttpReply exported = Http("POST", Api("/packs/" + pack + "/export"), a_.Auth());
  ASSERT_EQ(exported.status, 200) << exported.body;

  // The target account already has a workflow named Daily.
  std::string b_agent = Create(b_, "agents", {{"name", "Own"}, {"system_prompt", "Mine."}});
  Create(b_, "wf_workflow_definitions",
         {{"name", "Daily"}, {"yaml", Definition("{kind: manual, contexts: [manual]}", b_agent)}});
  std::string b_ws = Create(b_, "vq_workspaces", {{"name", "Inbox"}});
  HttpReply imported = Upload(b_, Api("/packs/import"), "daily-pack.qlmr", exported.body);
  ASSERT_EQ(imported.status, 200) << imported.body;
  std::string b_pack = imported.Json().value("pack_id", "");

  HttpReply preview = Http("GET", Api("/packs/" + b_pack + "/preview-install"), b_.Auth());
  ASSERT_EQ(preview.status, 200) << preview.body;
  // Exactly one conflict is expected: neither the agent nor the document may be listed.
  EXPECT_EQ(preview.Json()["name_conflicts"],
            json::parse(R"([{"ref":"daily","kind":"workflow","name":"Daily"}])"))
      << preview.body;
  EXPECT_EQ(preview.Json()["suggested_prefix"], "Copy of ");

  const std::string b_account = b_.record.value("account", "");
  // Counts in the server's database file and not through the API, with a connection opened anew
  // for each call so that it sees what the server has written by then.
  auto count = [&](const std::string& collection) {
    DataDb db(server_->DataDir() / "data.db", DataDb::Mode::kReadOnly);
    return db.Int(
        fmt::format("SELECT count(*) FROM {} WHERE account = '{}'", collection, b_account));
  };
  HttpReply refused = HttpJson("POST", Api("/packs/" + b_pack + "/install"),
                               {{"workspace_by_ref", {{"_default", b_ws}}}}, b_.Auth());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.Json().value("message", ""),
            "Nothing was installed: a workflow named \"Daily\" already exists in your account; "
            "install with the name prefix \"Copy of \" so that the pack's agents and workflows "
            "get new names.");
  // These are B's own records from before the install: one agent, no document, one workflow. A
  // second agent would mean that items were written before the workflow's name was checked.
  EXPECT_EQ(count("agents"), 1);
  EXPECT_EQ(count("vq_documents"), 0);
  EXPECT_EQ(count("wf_workflow_definitions"), 1);
  // The refused attempt must not mark the pack as installed, or the retry below would be turned
  // away.
  EXPECT_TRUE(Get(b_, "packs", b_pack).value("installed_at", "").empty());

  HttpReply installed = HttpJson(
      "POST", Api("/packs/" + b_pack + "/install"),
      {{"workspace_by_ref", {{"_default", b_ws}}}, {"name_prefix", "Copy of "}}, b_.Auth());
  ASSERT_EQ(installed.status, 200) << installed.body;
  const json installed_body = installed.Json();
  for (const json& item : installed_body["items"])
    EXPECT_EQ(item["status"], "success") << installed.body;
  EXPECT_FALSE(installed.Json().contains("message")) << installed.body;
  // One record more of each kind than before: agents 1 to 2, documents 0 to 1, workflows 1 to 2.
  EXPECT_EQ(count("agents"), 2);
  EXPECT_EQ(count("vq_documents"), 1);
  EXPECT_EQ(count("wf_workflow_definitions"), 2);
  DataDb db(server_->DataDir() / "data.db", DataDb::Mode::kReadOnly);
  // The prefix is put in front as given, its trailing space included: "Copy of " and "Daily" make
  // "Copy of Daily".
  EXPECT_EQ(db.Int(fmt::format("SELECT count(*) FROM wf_workflow_definitions WHERE account = '{}' "
                               "AND name = 'Copy of Daily'",
                               b_account)),
            1);
  // With the new prefix "X " no name would collide, so the refusal must come from the pack being
  // installed already.
  HttpReply again =
      HttpJson("POST", Api("/packs/" + b_pack + "/install"),
               {{"workspace_by_ref", {{"_default", b_ws}}}, {"name_prefix", "X "}}, b_.Auth());
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(count("agents"), 2);
}

// A server killed in the middle of an installation: on restart what that installation created
// is removed and the pack reads as before; installing it then creates every item once. While
// the installation runs, a second one is refused.
TEST_F(PacksTest, AnInstallCutByAKillIsUndoneOnRestartAndThenInstallsEachItemOnce) {
  json items = json::array();
  for (int i = 1; i <= 3; ++i) {
    std::string agent = Create(
        a_, "agents", {{"name", fmt::format("Agent {}", i)}, {"system_prompt", "You help."}});
    items.push_back({{"ref", fmt::format("a{}", i)}, {"kind", "agent"}, {"source_id", agent}});
  }
  std::string ws = Create(a_, "vq_workspaces", {{"name", "Notes"}});
  for (int i = 1; i <= 3; ++i) {
    std::string doc = Create(a_, "vq_documents",
                             {{"workspace_id", ws},
                              {"name", fmt::format("note{}.md", i)},
                              {"path", fmt::format("note{}.md", i)},
                              {"status", "processed"},
                              {"text_content", "Plain notes."}});
    items.push_back({{"ref", fmt::format("d{}", i)}, {"kind", "document"}, {"source_id", doc}});
  }
  std::string pack = Create(a_, "packs",
                            {{"title", "Six Items"},
                             {"short_description", "Three agents, three notes"},
                             {"composition", {{"version", 1}, {"items", items}}}});
  HttpReply exported = Http("POST", Api("/packs/" + pack + "/export"), a_.Auth());
  ASSERT_EQ(exported.status, 200) << exported.body;
  HttpReply imported = Upload(b_, Api("/packs/import"), "six-items.qlmr", exported.body);
  ASSERT_EQ(imported.status, 200) << imported.body;
  const std::string b_pack = imported.Json().value("pack_id", "");
  const std::string b_ws = Create(b_, "vq_workspaces", {{"name", "Inbox"}});
  const std::string b_account = b_.record.value("account", "");
  auto count = [&](const std::string& collection) {
    DataDb db(server_->DataDir() / "data.db", DataDb::Mode::kReadOnly);
    return db.Int(
        fmt::format("SELECT count(*) FROM {} WHERE account = '{}'", collection, b_account));
  };
  const json install_body = {{"workspace_by_ref", {{"_default", b_ws}}}};

  // The environment is changed while the server is stopped so that the next process starts with
  // it. B's session from before the restart is used again afterwards, so its token has to stay
  // valid.
  ASSERT_EQ(server_->Stop(), 0) << server_->Stderr();
  server_->options().env["TALLOWFEN_TEST_PACK_INSTALL_HOLD_AFTER"] = "3";
  ASSERT_TRUE(server_->Start()) << server_->Stderr();
  // Declared before the thread that writes to it. Should an assertion leave the test early, the
  // jthread is destroyed first and joins, so `cut` still exists while the request ends.
  HttpReply cut;
  std::jthread installer([&] {
    cut = HttpJson("POST", Api("/packs/" + b_pack + "/install"), install_body, b_.Auth());
  });
  // The install runs on another thread; waiting for this output makes sure that it has reached the
  // hold before the records are counted and the second install is sent.
  ASSERT_TRUE(server_->process()->WaitForOutput("pack install held", true)) << server_->Stderr();
  // The hold comes after three items. The sum is checked, so the test does not depend on whether
  // agents or documents are created first.
  EXPECT_EQ(count("agents") + count("vq_documents"), 3);
  HttpReply second =
      HttpJson("POST", Api("/packs/" + b_pack + "/install"), install_body, b_.Auth());
  EXPECT_EQ(second.status, 400) << second.body;
  EXPECT_EQ(second.Json().value("message", ""),
            "This pack is being installed right now; wait until that installation has finished, "
            "then look at the pack again.");
  // SIGKILL cannot be caught, so the server gets no chance to clean up and the undoing is left to
  // the next start. Wait() makes sure the process is gone before another one is started on the
  // same data.
  server_->process()->Signal(SIGKILL);
  server_->process()->Wait();
  // The kill ends the pending request, so the join returns; only after it may `cut` be read
  // without a race. Status 0 stands for a request that got no HTTP reply.
  installer.join();
  EXPECT_EQ(cut.status, 0) << cut.body;

  // Left in place, the setting would hold the final install after three items again.
  server_->options().env.erase("TALLOWFEN_TEST_PACK_INSTALL_HOLD_AFTER");
  ASSERT_TRUE(server_->Start()) << server_->Stderr();
  // The number removed must match the three records counted during the hold.
  EXPECT_TRUE(FindLogEntry(server_->Stderr(),
                           {{"message", "interrupted pack install undone"}, {"removed", 3}}))
      << server_->Stderr();
  // B created no agents or documents of its own in this test, so zero means that nothing of the
  // cut install is left.
  EXPECT_EQ(count("agents"), 0);
  EXPECT_EQ(count("vq_documents"), 0);
  json stored = Get(b_, "packs", b_pack);
  EXPECT_EQ(stored["status"], "imported");
  EXPECT_TRUE(stored.value("installed_at", "").empty()) << stored.dump();
  // The progress note must be cleared along with the records, so that the pack no longer reads as
  // being installed.
  EXPECT_TRUE(stored["install_progress"].is_null()) << stored.dump();

  HttpReply installed =
      HttpJson("POST", Api("/packs/" + b_pack + "/install"), install_body, b_.Auth());
  ASSERT_EQ(installed.status, 200) << installed.body;
  const json installed_body = installed.Json();
  for (const json& item : installed_body["items"])
    EXPECT_EQ(item["status"], "success") << installed.body;
  // Three of each, not more: a leftover from the cut install would raise one of the counts.
  EXPECT_EQ(count("agents"), 3);
  EXPECT_EQ(count("vq_documents"), 3);
  EXPECT_FALSE(Get(b_, "packs", b_pack).value("installed_at", "").empty());
  EXPECT_EQ(server_->Stop(), 0) << server_->Stderr();
}

}  // namespace
}  // namespace tallowfen::e2e
