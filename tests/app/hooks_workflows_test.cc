// The record hooks of workflow definitions, driven through the record API of an app served on a
// free loopback port, with the workflow services in the registry as the factory builds them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/hooks_workflows.h"
#include "app/migrated_app.h"
#include "app/registry.h"
#include "auth/auth.h"
#include "framework/http/api_error.h"
#include "testing/wire_client.h"
#include "workflow/cron_scheduler.h"
#include "workflow/definition_loader.h"
#include "workflow/resource_validator.h"
#include "workflow/schema_loader.h"

namespace tallowfen::app {
namespace {

using nlohmann::json;

// A status of 0 means that no answer came back at all, so a status check then fails with a plain
// number. `raw` keeps the text as received for failure messages, since `body` is unusable when the
// text is not JSON.
struct Reply {
  int status = 0;
  json body;
  std::string raw;
};

// Sends the token as the whole Authorization value, with no scheme word before it; the login in
// SetUp passes an empty one. The body is sent for every method, so GET and DELETE callers pass
// json::object(), which goes out as "{}".
Reply Call(uint16_t port, std::string_view method, std::string_view target,
           const std::string& token, const json& body) {
  std::string headers = "Authorization: " + token + "\r\nContent-Type: application/json\r\n";
  auto r = framework::http::testing::Fetch(port, method, target, body.dump(), headers);
  if (!r) return {};
  // With exceptions off, text that is not JSON, such as the empty body of a 204, parses to a
  // discarded value instead of throwing. Calling value() on that would throw, so check the status
  // first where no JSON object is certain.
  return {r->status, json::parse(r->body, nullptr, false), r->body};
}

// An agent step with the given config entries besides its prompt ("{agent_id: ...}").
std::string Definition(const std::string& config) {
  // `config` must begin with "{": substr(1) drops that brace so that its entries continue the map
  // opened here. "{agent_id: x}" gives "config: {prompt: hi, agent_id: x}}", where the first
  // closing brace ends the config and the second the step. "{}" leaves a trailing comma, which
  // YAML allows in a flow map. An empty string would make substr throw.
  return "version: 1.0.0\nscope: account\nenabled: true\n"
         "trigger: {kind: manual, contexts: [manual]}\nerror_handling: {mode: fail}\n"
         "steps:\n  - {name: s, kind: agent, on_error: fail, config: {prompt: hi, " +
         config.substr(1) + "}\n";
}

// Two accounts with one agent each, and a logged-in user who belongs to the first, so tests can
// tell their own resources from foreign ones. The server is already running when a test registers
// its services, so the hooks have to look them up at the time of a save; a test that skips
// RegisterServices sees them missing.
class WorkflowHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = t_.Account("A", "placeholder0001").Id();
    b_ = t_.Account("B", "placeholder0002").Id();
    t_.User("a@example.com", a_);
    agent_a_ = t_.Put("agents", {{"account", a_}, {"name", "mine"}, {"system_prompt", "p"}}).Id();
    agent_b_ = t_.Put("agents", {{"account", b_}, {"name", "theirs"}, {"system_prompt", "p"}}).Id();
    port_ = t_.Serve();
    // A fatal failure in SetUp keeps the test body from running, so tests may rely on the port and
    // the token.
    ASSERT_NE(port_, 0);
    auto r = Call(port_, "POST", "/api/collections/users/auth-with-password", "",
                  {{"identity", "a@example.com"}, {"password", "password123"}});
    token_ = r.body.value("token", "");
    ASSERT_FALSE(token_.empty()) << r.raw;
  }

  // Must be called by each test that needs the services. The ASSERTs return from this helper
  // alone: a failed registration marks the test as failed, but its body goes on.
  void RegisterServices() {
    // One schema loader serves both the registry entry and the definition loader below.
    auto schema = workflow::NewSchemaLoader();
    ASSERT_TRUE(registry_->RegisterService(
        "workflow_schema_loader",
        ServiceRef::WithInterfaces<workflow::WorkflowSchemaLoader>(schema)));
    ASSERT_TRUE(registry_->RegisterService(
        "workflow_resource_validator",
        ServiceRef::WithInterfaces<workflow::WorkflowResourceValidator>(
            workflow::NewWorkflowResourceValidator(
                std::make_shared<auth::ResourceAuthorizerImpl>(t_.app())))));
    // The loader asks the app for its store on each call instead of keeping the store itself. The
    // captured pointer is good for as long as `t_` lives.
    framework::App* app = &t_.app();
    ASSERT_TRUE(
        registry_->RegisterService("workflow_definition_loader",
                                   ServiceRef::WithInterfaces<workflow::WorkflowDefinitionLoader>(
                                       std::make_shared<workflow::DefinitionLoader>(
                                           [app] { return app->StorePtr(); }, schema))));
  }

  // Goes through the record API as the user of account A, so the collection's rules apply as well
  // as the hooks; `t_.Put` and `t_.store()` are the server-side way in.
  Reply Create(const json& body) {
    return Call(port_, "POST", "/api/collections/wf_workflow_definitions/records", token_, body);
  }
  Reply Patch(const std::string& id, const json& body) {
    return Call(port_, "PATCH", "/api/collections/wf_workflow_definitions/records/" + id, token_,
                body);
  }

  // Declared before `t_` because the setup lambda there dereferences it; members are built in this
  // order and destroyed in reverse, so the registry also outlives the app whose hooks use it.
  std::shared_ptr<ServiceRegistry> registry_ = std::make_shared<ServiceRegistryImpl>();
  testing::MigratedApp t_{[this](framework::App& app) { SetupWorkflowHooks(app, *registry_); }};
  std::string a_, b_, agent_a_, agent_b_, token_;
  uint16_t port_ = 0;
};

// Each case is stopped at a different point: the check of referenced resources, the writing of the
// record's name into the text, and the collection's own rule. Exact messages are compared because
// the status is 400 for all three and would not tell them apart.
TEST_F(WorkflowHooksTest, SavesAreRefusedWithTheReason) {
  RegisterServices();
  struct Case {
    std::string label;
    json body;
    std::string message;
  };
  const Case cases[] = {
      {"agent of another account",
       {{"name", "x"}, {"account", a_}, {"yaml", Definition("{agent_id: " + agent_b_ + "}")}},
       fmt::format("Workflow definition validation failed: validation errors: "
                   "steps[0].config.agent_id: resource_not_found: Resource not found: "
                   "agents/{}.",
                   agent_b_)},
      {"empty name",
       {{"name", ""}, {"account", a_}, {"yaml", Definition("{agent_id: " + agent_a_ + "}")}},
       "Workflow definition metadata injection failed: inject workflow metadata: name is "
       "required."},
      // For another account the collection's rule refuses, before anything is checked there.
      {"another account",
       {{"name", "x"}, {"account", b_}, {"yaml", Definition("{agent_id: " + agent_a_ + "}")}},
       "Failed to create record."},
  };
  for (const Case& c : cases) {
    Reply r = Create(c.body);
    EXPECT_EQ(r.status, 400) << c.label << ": " << r.raw;
    EXPECT_EQ(r.body.value("message", ""), c.message) << c.label;
  }
  // The same definition with a proper name and account is accepted, so the refusals above come
  // from the one value each case changes.
  Reply ok = Create(
      {{"name", "fine"}, {"account", a_}, {"yaml", Definition("{agent_id: " + agent_a_ + "}")}});
  ASSERT_EQ(ok.status, 200) << ok.raw;
  // The text sent begins with "version: 1.0.0"; the stored one has the record's name put in front,
  // which shows that the hook rewrites `yaml` on saving.
  EXPECT_TRUE(ok.body.value("yaml", "").starts_with("name: fine\nversion: 1.0.0\n"));
}

TEST_F(WorkflowHooksTest, WithoutTheSchemaLoaderNothingIsStored) {
  // The agent "a" does not exist either, yet the message names just the missing loader: without a
  // schema the save is refused instead of passing unchecked.
  Reply r = Create({{"name", "x"}, {"account", a_}, {"yaml", Definition("{agent_id: a}")}});
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.body.value("message", ""),
            "Workflow definition validation failed: validation errors: root: workflow schema "
            "loader not available.");
}

TEST_F(WorkflowHooksTest, UpdatesOutsideTheTextAreNotChecked) {
  RegisterServices();
  // Stored by server code, so its text was never checked.
  std::string id =
      t_.Put("wf_workflow_definitions", {{"name", "legacy"}, {"account", a_}, {"yaml", "x: ["}})
          .Id();
  // Neither field is part of the definition's text, so the unclosed "[" in the stored YAML does
  // not stand in the way.
  Reply tags = Patch(id, {{"category", "Ops"}, {"tags", {"t"}}});
  EXPECT_EQ(tags.status, 200) << tags.raw;
  // The name is written into the text, so a rename has to parse it and meets the broken YAML. Only
  // the start of the message is compared, as the parser's own wording follows it.
  Reply renamed = Patch(id, {{"name", "renamed"}});
  EXPECT_EQ(renamed.status, 400) << renamed.raw;
  EXPECT_TRUE(renamed.body.value("message", "")
                  .starts_with("Workflow definition validation failed: validation errors: root: "
                               "failed to parse YAML: "));
}

// No services are registered here: the refusal to change the account does not depend on them.
TEST_F(WorkflowHooksTest, AnUpdateCannotMoveADefinitionToAnotherAccount) {
  std::string id = t_.Put("wf_workflow_definitions",
                          {{"name", "mine"}, {"account", a_}, {"yaml", Definition("{}")}})
                       .Id();
  // Server code (a pack installation, a service) is held to it as well as the record API.
  auto record = t_.store().FindRecordById("wf_workflow_definitions", id);
  ASSERT_TRUE(record);
  record->Set("account", b_);
  // Skipping validation does not skip the hook, which is why the refusal arrives here too.
  auto st = t_.store().SaveNoValidate(*record);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("workflow definition account cannot be changed"),
            std::string::npos);
  // Read afresh from the store, because `record` in memory still carries account B.
  EXPECT_EQ(t_.Get("wf_workflow_definitions", id).GetString("account"), a_);

  Reply moved = Patch(id, {{"account", b_}});
  // Any error status will do, since either the collection's rule or the hook may be the one to
  // refuse. The lower bound also catches a call that got no answer, whose status is 0.
  EXPECT_GE(moved.status, 400) << moved.raw;
  EXPECT_EQ(t_.Get("wf_workflow_definitions", id).GetString("account"), a_);

  // Other changes still save.
  record = t_.store().FindRecordById("wf_workflow_definitions", id);
  record->Set("category", "kept");
  EXPECT_TRUE(t_.store().SaveNoValidate(*record));
}

// Never fires in these tests; the scheduler only needs something to call.
class NoTrigger final : public workflow::WorkflowTriggerHandler {
 public:
  base::Result<workflow::WorkflowExecution> OnManualTrigger(const base::Context&,
                                                            const workflow::WorkflowDefinition&,
                                                            const workflow::Value&,
                                                            std::string_view) override {
    return base::Fail("unused");
  }
  base::Result<workflow::WorkflowExecution> OnScheduledTrigger(const base::Context&,
                                                               const workflow::WorkflowDefinition&,
                                                               base::Time,
                                                               const workflow::Value&) override {
    return base::Fail("unused");
  }
  base::Result<workflow::WorkflowExecution> OnWebhookTrigger(const base::Context&,
                                                             const workflow::WorkflowDefinition&,
                                                             const workflow::Value&) override {
    return base::Fail("unused");
  }
};

// Follows one definition through create, change of zone, disabling, enabling and deletion, and
// looks after each step at the job the scheduler holds for its id.
TEST_F(WorkflowHooksTest, SchedulesFollowEverySaveAndDelete) {
  RegisterServices();
  auto loader =
      GetTypedService<workflow::WorkflowDefinitionLoader>(*registry_, "workflow_definition_loader");
  ASSERT_TRUE(loader);
  // No finder is passed and Start is not called, so the jobs seen here come from the save and
  // delete hooks, not from a load of stored definitions.
  auto scheduler = std::make_shared<workflow::WorkflowCronScheduler>(nullptr, *loader,
                                                                     std::make_shared<NoTrigger>());
  // The hooks and the test share this one scheduler, so JobTimezone shows directly what a save
  // did.
  ASSERT_TRUE(registry_->RegisterService("workflow_cron_scheduler", scheduler));
  auto scheduled = [](const std::string& zone, bool enabled) {
    // Doubled braces come out of fmt as single ones, so just the two plain "{}" are filled:
    // `enabled` first, then the zone.
    return fmt::format(
        "version: 1.0.0\nscope: account\nenabled: {}\ntrigger:\n  kind: scheduled\n"
        "  contexts: [scheduled]\n  schedule: {{cron_expression: \"0 7 * * *\", timezone: {}}}\n"
        "error_handling: {{mode: fail}}\nsteps:\n  - {{name: ok, kind: human_approval, "
        "on_error: fail}}\n",
        enabled ? "true" : "false", zone);
  };
  Reply created = Create({{"name", "Morning"}, {"account", a_}, {"yaml", scheduled("UTC", true)}});
  ASSERT_EQ(created.status, 200) << created.raw;
  std::string id = created.body.value("id", "");
  // JobTimezone yields the zone of the definition's job, or nothing when it has none; the checks
  // below use it for both.
  EXPECT_EQ(scheduler->JobTimezone(id), "UTC");
  ASSERT_EQ(Patch(id, {{"yaml", scheduled("Asia/Tokyo", true)}}).status, 200);
  EXPECT_EQ(scheduler->JobTimezone(id), "Asia/Tokyo");
  // Server code saving the record directly is followed too.
  auto record = t_.store().FindRecordById("wf_workflow_definitions", id);
  ASSERT_TRUE(record);
  record->Set("yaml", scheduled("Asia/Tokyo", false));
  ASSERT_TRUE(t_.store().SaveNoValidate(*record));
  EXPECT_FALSE(scheduler->JobTimezone(id));
  // Enabled again so that the deletion has a job to remove; without the ASSERT that follows, the
  // last check could pass for a job that was already gone.
  ASSERT_EQ(Patch(id, {{"yaml", scheduled("UTC", true)}}).status, 200);
  ASSERT_TRUE(scheduler->JobTimezone(id));
  Reply deleted = Call(port_, "DELETE", "/api/collections/wf_workflow_definitions/records/" + id,
                       token_, json::object());
  EXPECT_EQ(deleted.status, 204) << deleted.raw;
  EXPECT_FALSE(scheduler->JobTimezone(id));
}

std::string ScheduledYaml(bool enabled = true) {
  return fmt::format(
      "version: 1.0.0\nscope: account\nenabled: {}\ntrigger:\n  kind: scheduled\n"
      "  contexts: [scheduled]\n  schedule: {{cron_expression: \"0 7 * * *\"}}\n"
      "error_handling: {{mode: fail}}\nsteps:\n  - {{name: ok, kind: human_approval, "
      "on_error: fail}}\n",
      enabled ? "true" : "false");
}

// The bound on an account's enabled scheduled definitions holds for the record API and for
// server code alike (a pack installation saves directly), and for saves made at the same time;
// a definition that keeps its schedule may still be saved.
TEST_F(WorkflowHooksTest, TheScheduleBoundHoldsOnEverySavePath) {
  RegisterServices();
  auto loader =
      GetTypedService<workflow::WorkflowDefinitionLoader>(*registry_, "workflow_definition_loader");
  ASSERT_TRUE(loader);
  framework::App* app = &t_.app();
  // The last argument is the bound, 3 scheduled definitions for an account, and the refusal text
  // below repeats that number. The finder gives the scheduler access to the stored definitions.
  auto scheduler = std::make_shared<workflow::WorkflowCronScheduler>(
      std::make_shared<workflow::AppWorkflowDefinitionsFinder>([app] { return app->StorePtr(); }),
      *loader, std::make_shared<NoTrigger>(), base::Clock::Real(), 3);
  ASSERT_TRUE(registry_->RegisterService("workflow_cron_scheduler", scheduler));
  const std::string refusal =
      "This account already has 3 enabled scheduled workflows, the most allowed; disable one, "
      "switch this one to a manual trigger, or raise "
      "workflow.max_scheduled_workflows_per_account.";

  // Ten at once for three places.
  std::vector<std::thread> threads;
  std::atomic<int> stored{0}, refused{0};
  for (int i = 0; i < 10; ++i) {
    // `i` is copied because the loop goes on changing it; the rest is taken by reference, which
    // holds because the threads are joined before those locals go out of scope.
    threads.emplace_back([&, i] {
      Reply r = Create(
          {{"name", fmt::format("Nightly {}", i)}, {"account", a_}, {"yaml", ScheduledYaml()}});
      if (r.status == 200) ++stored;
      // Counted just for the exact status and message, so any other failure leaves the two counts
      // short of ten.
      if (r.status == 429 && r.body.value("message", "") == refusal) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), 3);
  EXPECT_EQ(refused.load(), 7);
  auto all = t_.store().FindRecordsByFilter("wf_workflow_definitions", "account = {:a}", "created",
                                            100, 0, {{"a", a_}});
  ASSERT_TRUE(all);
  // The refused saves left no record behind: three stored replies, three rows, and a job for each
  // of them.
  ASSERT_EQ(all->size(), 3u);
  for (const auto& r : *all) EXPECT_TRUE(scheduler->JobTimezone(r.Id())) << r.GetString("name");

  // Server code is refused the same way; a disabled one is stored, enabling it is refused.
  auto direct = t_.store().NewRecord("wf_workflow_definitions");
  ASSERT_TRUE(direct);
  direct->Set("account", a_);
  direct->Set("name", "Installed");
  direct->Set("yaml", ScheduledYaml());
  auto st = t_.store().Save(*direct);
  ASSERT_FALSE(st);
  // The typed error must survive the store's error handling for server code to see the same 429
  // and message. The pointer refers into the error held by `st`, so `st` has to stay alive while
  // it is used.
  const auto* answer = base::As<framework::http::ApiError>(st.error());
  ASSERT_NE(answer, nullptr) << st.error().Text();
  EXPECT_EQ(answer->status, 429);
  EXPECT_EQ(answer->message, refusal);
  // A disabled definition takes no place and is stored although all three are in use; enabling it
  // would make a fourth, hence the 429 on the next patch.
  Reply off = Create({{"name", "Off"}, {"account", a_}, {"yaml", ScheduledYaml(false)}});
  ASSERT_EQ(off.status, 200) << off.raw;
  EXPECT_EQ(Patch(off.body.value("id", ""), {{"yaml", ScheduledYaml()}}).status, 429);
  // Another account has places of its own; a scheduled one that is saved again keeps its place.
  EXPECT_TRUE(t_.Put("wf_workflow_definitions",
                     {{"name", "Theirs"}, {"account", b_}, {"yaml", ScheduledYaml()}})
                  .Id()
                  .size());
  // The definition is itself one of the three. Were it counted against itself, the save would look
  // like a fourth and be refused.
  Reply renamed = Patch(all->front().Id(), {{"name", "Renamed"}});
  EXPECT_EQ(renamed.status, 200) << renamed.raw;
}

// At start the definitions that held the places keep them: a bound lowered since leaves the
// newest without a cron job.
TEST_F(WorkflowHooksTest, StartKeepsTheOldestSchedulesInTheirPlaces) {
  RegisterServices();
  auto loader =
      GetTypedService<workflow::WorkflowDefinitionLoader>(*registry_, "workflow_definition_loader");
  ASSERT_TRUE(loader);
  std::vector<std::string> ids;
  // No scheduler is registered yet, so all four are stored with no bound applied, as if they dated
  // from a time with a higher one.
  for (int i = 0; i < 4; ++i) {
    ids.push_back(
        t_.Put("wf_workflow_definitions",
               {{"name", fmt::format("Nightly {}", i)}, {"account", a_}, {"yaml", ScheduledYaml()}})
            .Id());
    // One a day, so that the order of creation does not rest on the clock's resolution.
    ASSERT_TRUE(t_.store().Exec(
        "UPDATE wf_workflow_definitions SET created = {:c} WHERE id = {:id}",
        {{"c", fmt::format("2026-01-0{} 00:00:00.000Z", i + 1)}, {"id", ids.back()}}));
  }
  framework::App* app = &t_.app();
  // Kept local and out of the registry: the jobs come from Start alone. With a bound of 2 and four
  // definitions, the two oldest get jobs and the two newest get none.
  workflow::WorkflowCronScheduler scheduler(
      std::make_shared<workflow::AppWorkflowDefinitionsFinder>([app] { return app->StorePtr(); }),
      *loader, std::make_shared<NoTrigger>(), base::Clock::Real(), 2);
  ASSERT_TRUE(scheduler.Start(base::Context::Background()));
  EXPECT_TRUE(scheduler.JobTimezone(ids[0]));
  EXPECT_TRUE(scheduler.JobTimezone(ids[1]));
  EXPECT_FALSE(scheduler.JobTimezone(ids[2]));
  EXPECT_FALSE(scheduler.JobTimezone(ids[3]));
  ASSERT_TRUE(scheduler.Stop(base::Context::Background()));
}

// A `yaml` that is not text would be stored as text past every check: refused on the field.
TEST_F(WorkflowHooksTest, AYamlThatIsNotTextIsRefusedOnTheField) {
  RegisterServices();
  Reply ok = Create(
      {{"name", "fine"}, {"account", a_}, {"yaml", Definition("{agent_id: " + agent_a_ + "}")}});
  ASSERT_EQ(ok.status, 200) << ok.raw;
  std::string id = ok.body.value("id", "");
  // Taken from the reply, after the hook has put the name in, so that it can be compared with the
  // stored text at the end.
  std::string yaml = ok.body.value("yaml", "");
  const json field = {
      {"yaml", {{"code", "validation_invalid_type"}, {"message", "Must be a text."}}}};
  // A number, a list, an object and an explicit null. The null counts as a wrong type too, not as
  // a field left out.
  for (const json& value : {json(123), json::array({"a"}), json({{"enabled", true}}), json()}) {
    Reply created = Create({{"name", "other"}, {"account", a_}, {"yaml", value}});
    EXPECT_EQ(created.status, 400) << value.dump() << ": " << created.raw;
    EXPECT_EQ(created.body.value("message", ""), "Failed to create record.");
    // The whole `data` object is compared, so `yaml` has to be the one field complained about.
    EXPECT_EQ(created.body["data"], field) << created.raw;
    Reply updated = Patch(id, {{"yaml", value}});
    EXPECT_EQ(updated.status, 400) << value.dump() << ": " << updated.raw;
    EXPECT_EQ(updated.body.value("message", ""), "Failed to update record.");
    EXPECT_EQ(updated.body["data"], field) << updated.raw;
  }
  // None of the four refused updates touched the stored text.
  EXPECT_EQ(t_.Get("wf_workflow_definitions", id).GetString("yaml"), yaml);
}

TEST_F(WorkflowHooksTest, EngineRecordsAreReadButNotWrittenThroughTheRecordApi) {
  std::string def = t_.Put("wf_workflow_definitions",
                           {{"name", "mine"}, {"account", a_}, {"yaml", Definition("{}")}})
                        .Id();
  // The execution is given no account of its own, just its definition, which belongs to account A.
  std::string exec =
      t_.Put("wf_workflow_executions", {{"workflow_definition", def}, {"state", "running"}}).Id();
  std::string base = "/api/collections/wf_workflow_executions/records";
  Reply listed = Call(port_, "GET", base, token_, json::object());
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(listed.body["items"].size(), 1u);
  EXPECT_EQ(Call(port_, "GET", base + "/" + exec, token_, json::object()).status, 200);
  // The reads above succeed with the same token, so 403 here means that writing is barred, not
  // that the record is hidden from this user.
  EXPECT_EQ(Call(port_, "PATCH", base + "/" + exec, token_, {{"state", "success"}}).status, 403);
  EXPECT_EQ(Call(port_, "POST", base, token_, {{"workflow_definition", def}, {"state", "running"}})
                .status,
            403);
  EXPECT_EQ(Call(port_, "DELETE", base + "/" + exec, token_, json::object()).status, 403);
  // Finding the record with its old state shows that neither the refused PATCH nor the refused
  // DELETE had an effect.
  EXPECT_EQ(t_.Get("wf_workflow_executions", exec).GetString("state"), "running");
}

}  // namespace
}  // namespace tallowfen::app
