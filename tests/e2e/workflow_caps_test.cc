// The bounds on unfinished workflow runs on the real binary: the users of one account hold at
// most the account's share of the server's places, so another account is still served; and an
// approval nobody answers expires, ending its run failed with the reason, also for a wait that
// began before a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "e2e/owner_fixture.h"
#include "testing/wait.h"

namespace tallowfen::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kCapsGate[] =
    "version: 1.0.0\nscope: account\nenabled: true\ntrigger: {kind: manual, contexts: "
    "[manual]}\nerror_handling: {mode: fail}\nsteps:\n"
    "  - {name: wait, kind: human_approval, on_error: fail, config: {message: Go on?}}\n";

bool CapsEventually(const std::function<bool()>& done) {
  return testing::WaitFor(done, 60s, 200ms);
}

std::string CapsWorkflowYaml(std::string_view keys) {
  return fmt::format("workflow:\n  step_runner_polling_interval_seconds: 1\n{}", keys);
}

class WorkflowCapsTest : public OwnerServerTest {
 protected:
  void Start(std::string_view workflow_keys) {
    ServerOptions o;
    o.config.extra_yaml = CapsWorkflowYaml(workflow_keys);
    ASSERT_NO_FATAL_FAILURE(StartWithOwner(o));
    admin_ = SignIn(*server_, "_superusers", kOwnerEmail, kOwnerPassword);
    ASSERT_FALSE(admin_.token.empty()) << admin_.record.dump();
  }
  std::string Api(std::string_view path) const {
    return server_->Url(fmt::format("/api/tallowfen/v1{}", path));
  }
  // Another user of `account` (the owner's when empty).
  Session Member(const std::string& email, std::string account = "") {
    if (account.empty()) account = owner_.record.value("account", "");
    Session member = AddAccountMember(admin_, account, email, kOwnerPassword);
    EXPECT_FALSE(member.token.empty()) << member.record.dump();
    return member;
  }
  std::string Gate(const Session& who) {
    HttpReply r = HttpJson(
        "POST", Records("wf_workflow_definitions"),
        {{"name", "Gate"}, {"account", who.record.value("account", "")}, {"yaml", kCapsGate}},
        who.Auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("id", "");
  }
  HttpReply Trigger(const Session& who, const std::string& workflow) {
    return HttpJson("POST", Api(fmt::format("/workflows/{}/trigger", workflow)), json::object(),
                    who.Auth());
  }
  json Execution(const Session& who, const std::string& id) {
    return Http("GET", Records("wf_workflow_executions", id), who.Auth()).Json();
  }
  json WaitStep(const Session& who, const std::string& execution) {
    std::string filter = UrlEncode(fmt::format("workflow_execution = '{}'", execution));
    json body =
        Http("GET", Records("wf_workflow_execution_steps") + "?filter=" + filter, who.Auth())
            .Json();
    return body.contains("items") && !body["items"].empty() ? body["items"][0] : json::object();
  }

  Session admin_;
};

TEST_F(WorkflowCapsTest, AnotherAccountIsServedWhileOneAccountsUsersHoldItsShare) {
  ASSERT_NO_FATAL_FAILURE(
      Start("  max_unfinished_runs_per_user: 1\n  max_unfinished_runs_per_account: 2\n"
            "  max_unfinished_runs: 3\n  approval_timeout_seconds: -1\n"));
  Session a2 = Member("a2@example.com");
  Session a3 = Member("a3@example.com");
  Session b = AddUserInNewAccount(*server_, admin_, "b@example.com", kOwnerPassword, "B");
  ASSERT_FALSE(b.token.empty()) << b.record.dump();
  Session b2 = Member("b2@example.com", b.record.value("account", ""));
  ASSERT_FALSE(a2.token.empty() || a3.token.empty() || b2.token.empty());
  const std::string ours = Gate(owner_);
  const std::string theirs = Gate(b);

  // The owner and one colleague fill the account's share with waits nobody answers.
  for (const Session* who : {&owner_, &a2}) {
    HttpReply run = Trigger(*who, ours);
    ASSERT_EQ(run.status, 200) << run.body;
  }
  HttpReply refused = Trigger(a3, ours);
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(refused.Json().value("message", ""),
            "Your account has 2 workflow runs that have not finished, the most one account may "
            "have at a time; wait for some of them to finish or cancel them, then try again.");

  // The other account still has a place, up to the server's bound.
  HttpReply served = Trigger(b, theirs);
  ASSERT_EQ(served.status, 200) << served.body;
  HttpReply full = Trigger(b2, theirs);
  EXPECT_EQ(full.status, 429) << full.body;
  EXPECT_EQ(full.Json().value("message", ""),
            "The server has 3 workflow runs that have not finished, the most it runs at a time; "
            "try again later.");

  // The refusals are the clients' doing: warnings, not server errors.
  auto warned = FindLogEntry(server_->Stderr(), {{"message", "Workflow trigger refused"}});
  ASSERT_TRUE(warned) << server_->Stderr().substr(0, 4000);
  EXPECT_EQ(warned->value("level", ""), "warn");
  EXPECT_FALSE(FindLogEntry(server_->Stderr(), {{"message", "Failed to trigger workflow"}}));
}

// A wait that began while waits did not expire, and one after a restart with a timeout of two
// seconds: both end failed with the reason; a late answer is refused.
TEST_F(WorkflowCapsTest, AnUnansweredApprovalExpiresAndEndsItsRunAlsoAcrossARestart) {
  ASSERT_NO_FATAL_FAILURE(Start("  approval_timeout_seconds: -1\n"));
  const std::string gate = Gate(owner_);
  HttpReply before = Trigger(owner_, gate);
  ASSERT_EQ(before.status, 200) << before.body;
  const std::string first = before.Json().value("id", "");
  ASSERT_TRUE(CapsEventually([&] {
    return Execution(owner_, first).value("state", "") == "paused";
  })) << Execution(owner_, first).dump();

  ASSERT_EQ(server_->Stop(), 0) << server_->Stderr();
  server_->options().config.extra_yaml = CapsWorkflowYaml("  approval_timeout_seconds: 2\n");
  ASSERT_TRUE(server_->Start()) << server_->Stderr();
  HttpReply after = Trigger(owner_, gate);
  ASSERT_EQ(after.status, 200) << after.body;
  const std::string second = after.Json().value("id", "");

  const std::string reason =
      "approval expired: no one approved or rejected this step within 2 seconds, so the run was "
      "stopped; rerun the step to ask for approval again";
  for (const std::string& id : {first, second}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(CapsEventually([&] {
      return Execution(owner_, id).value("state", "") == "failed";
    })) << Execution(owner_, id).dump();
    EXPECT_EQ(Execution(owner_, id).value("error_message", ""), "step 'wait' failed: " + reason);
    json step = WaitStep(owner_, id);
    EXPECT_EQ(step.value("state", ""), "failed");
    EXPECT_EQ(step.value("error_message", ""), reason);
    EXPECT_EQ(step["outputs"].value("decision", ""), "expired") << step.dump();

    HttpReply late = Http("POST",
                          Api(fmt::format("/workflows/{}/executions/{}/steps/{}/approve", gate, id,
                                          step.value("id", ""))),
                          owner_.Auth());
    EXPECT_EQ(late.status, 400) << late.body;
  }
  // A run that does not exist is the client's mistake too.
  HttpReply missing =
      Http("POST",
           Api(fmt::format("/workflows/{}/executions/nosuchrun000000/steps/nosuchstep00000/approve",
                           gate)),
           owner_.Auth());
  EXPECT_EQ(missing.status, 404) << missing.body;
  for (const char* message : {"Refused to approve step", "Failed to load workflow execution"}) {
    auto warned = FindLogEntry(server_->Stderr(), {{"message", message}});
    ASSERT_TRUE(warned) << message << "\n" << server_->Stderr().substr(0, 4000);
    EXPECT_EQ(warned->value("level", ""), "warn") << message;
  }
}

}  // namespace
}  // namespace tallowfen::e2e
