// The trigger and step-control routes over HTTP, with two accounts: another account's records are
// answered exactly like missing ones, a missing input is bad input, and a cancel without a live
// task succeeds with a warning.
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "testing/wire_client.h"
#include "workflow/engine_fixture.h"
#include "workflow/routes.h"

namespace tallowfen::workflow {
namespace {

using nlohmann::json;
using testing::Definition;
using testing::Engine;

// A status of 0 means that no response arrived. The raw text is kept beside the parsed body so
// that two answers can be compared byte for byte.
struct Reply {
  int status = 0;
  json body;
  std::string raw;
};

class RoutesTest : public ::testing::Test {
 protected:
  // The order matters: the users must exist before Token signs them in, and routes_ must be filled
  // before Serve, because the serve hook reads it to register the routes.
  void SetUp() override {
    db_.User("a@example.com", engine_.account);
    db_.User("b@example.com", engine_.other_account);
    auto authz = std::make_shared<auth::AuthorizationService>(db_.app());
    WorkflowRouteDeps deps;
    deps.caller = [authz](framework::http::Event& e) { return authz->ExtractCallerInfo(e); };
    deps.definition_loader = engine_.loader;
    deps.schema_loader = engine_.schema;
    deps.resource_validator = NewWorkflowResourceValidator(engine_.authorizer);
    deps.facet_service = std::make_shared<DefinitionFacetService>([this] { return &db_.store(); });
    deps.trigger_handler = engine_.trigger;
    deps.execution_service = engine_.control;
    deps.authorizer = engine_.authorizer;
    routes_ = std::make_shared<const WorkflowRoutes>(std::move(deps));
    port_ = db_.Serve();
    ASSERT_NE(port_, 0);
    a_ = Token("a@example.com");
    b_ = Token("b@example.com");
    // The required input "who" has no default, which lets a trigger without inputs be tested as
    // bad input. The single step is a human approval, which the step-control test then approves,
    // cancels and reruns.
    yaml_ = Definition("  - {name: ok, kind: human_approval, on_error: fail}\n",
                       "workflow_inputs:\n  - {name: who, type: string, required: true}\n");
    mine_ = engine_.Put("Mine", yaml_);
  }

  // Signs in over HTTP like a real client. An answer without a token gives "", which Call treats
  // as an anonymous request.
  std::string Token(const std::string& email) {
    return Call("POST", "/api/collections/users/auth-with-password", "",
                {{"identity", email}, {"password", "password123"}})
        .body.value("token", "");
  }
  // Without a body argument the request still sends "{}", which is valid JSON. An empty token
  // leaves the Authorization header out.
  Reply Call(std::string_view method, const std::string& target, const std::string& token,
             const json& body = json::object()) {
    std::string headers = "Content-Type: application/json\r\n";
    if (!token.empty()) headers += "Authorization: " + token + "\r\n";
    auto r = framework::http::testing::Fetch(port_, method, target, body.dump(), headers);
    if (!r) return {};
    // Parsing does not throw; a response that is not JSON gives a discarded value in body, while
    // raw still holds its text.
    return {r->status, json::parse(r->body, nullptr, false), r->body};
  }
  std::string Step(const WorkflowExecution& e, const std::string& op, const std::string& step_id) {
    return fmt::format("/api/tallowfen/v1/workflows/{}/executions/{}/steps/{}/{}", e.workflow_id,
                       e.id, step_id, op);
  }

  std::shared_ptr<const WorkflowRoutes> routes_;
  // The hook captures this and looks at routes_ when the serve event runs, not when db_ is
  // constructed. That is why SetUp can assign routes_ later.
  tallowfen::testing::MigratedApp db_{[this](framework::App& app) {
    app.OnServe().Bind([this](framework::ServeEvent& e, const framework::store::Next& next) {
      SetupWorkflowRoutes(*e.router, "/api/tallowfen/v1", routes_);
      return next();
    });
  }};
  // Takes db_ by reference, so it has to be declared after it.
  Engine engine_{db_};
  uint16_t port_ = 0;
  std::string a_, b_, yaml_, mine_;
};

TEST_F(RoutesTest, TriggerAnswersAnotherAccountsDefinitionLikeAMissingOne) {
  std::string trigger = "/api/tallowfen/v1/workflows/" + mine_ + "/trigger";
  // The inputs are complete in both requests, so a missing input cannot be the reason for either
  // answer.
  Reply foreign = Call("POST", trigger, b_, {{"inputs", {{"who", "b"}}}});
  Reply missing = Call("POST", "/api/tallowfen/v1/workflows/nosuchrecord123/trigger", a_,
                       {{"inputs", {{"who", "a"}}}});
  EXPECT_EQ(foreign.status, 404) << foreign.raw;
  // Comparing raw text means that even a different detail field would reveal that the other
  // account's workflow exists.
  EXPECT_EQ(foreign.raw, missing.raw);
  EXPECT_EQ(foreign.body["message"], "Workflow not found.");

  Reply no_input = Call("POST", trigger, a_);
  EXPECT_EQ(no_input.status, 400) << no_input.raw;
  EXPECT_EQ(no_input.body["message"], "Missing required workflow input \"who\".");
  // Neither the foreign trigger nor the one without its input may leave an execution behind.
  EXPECT_TRUE(
      engine_.executions->ListRecentByWorkflow(base::Context::Background(), mine_, 5)->empty());

  Reply ok = Call("POST", trigger, a_, {{"inputs", {{"who", "a"}}}});
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body["state"], "running");
  EXPECT_EQ(ok.body["inputs"], json({{"who", "a"}}));
  EXPECT_EQ(Call("POST", trigger, "").status, 401);
}

TEST_F(RoutesTest, StepControlAnswersAnotherAccountsRunLikeAMissingOne) {
  // Starts the run through the engine fixture, as this test is about the step routes and not the
  // trigger.
  WorkflowExecution run = engine_.Start(mine_, {{"who", "a"}});
  std::string step = engine_.Steps(run.id)["ok"].id;
  Reply foreign = Call("POST", Step(run, "approve", step), b_);
  EXPECT_EQ(foreign.status, 404) << foreign.raw;
  EXPECT_EQ(foreign.body["message"], fmt::format("Workflow execution '{}' not found.", run.id));
  // Copying the run and changing its id keeps the workflow and step parts of the URL real, so the
  // execution id is the one thing that cannot be found.
  WorkflowExecution missing = run;
  missing.id = "nosuchrecord123";
  EXPECT_EQ(Call("POST", Step(missing, "approve", step), a_).status, 404);

  // A step stored "running" whose task is gone: cancelled, with a warning.
  auto s = engine_.Steps(run.id)["ok"];
  s.state = "running";
  ASSERT_TRUE(engine_.steps->Update(base::Context::Background(), s));
  Reply cancelled = Call("POST", Step(run, "cancel", step), a_);
  ASSERT_EQ(cancelled.status, 200) << cancelled.raw;
  EXPECT_EQ(cancelled.body["state"], "cancelled");
  EXPECT_EQ(cancelled.body["warning"], kCancellationWarning);

  // The cancel above has already ended the step, so this approve meets the wrong state. For the
  // account's own run that is a 400, not the 404 given for another account's.
  Reply approve_running = Call("POST", Step(run, "approve", step), a_);
  EXPECT_EQ(approve_running.status, 400);
  // The flag is sent as text, not as a boolean. The message shows that the body was refused, and
  // not the step's state.
  Reply bad_body = Call("POST", Step(run, "rerun", step), a_, {{"rerun_downstream", "yes"}});
  EXPECT_EQ(bad_body.status, 400);
  EXPECT_EQ(bad_body.body["message"], "Invalid request body.");
}

}  // namespace
}  // namespace tallowfen::workflow
