// Runs that nothing waits for, on the real binary: the children of a loop that is rerun and then
// cancelled (more of them than one page of a list), and a run that a killed server left
// "preparing", which holds its user's place under the bound on unfinished runs.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "e2e/harness.h"
#include "testing/wait.h"

namespace tallowfen::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives a real server through its HTTP routes and then checks the run and step rows in its
// data.db. SetUp starts a server that allows each user one unfinished run and signs in the first
// user, whose session and account the helpers share. The tests create definitions, trigger them
// and poll, because runs advance in the background after a reply. Single records are read over
// HTTP; totals come from SQL on the database file, where no list page size cuts them short.
constexpr char kChildrenEmail[] = "ada@example.com";
constexpr char kChildrenPassword[] = "password123";

// Appends `steps` directly under the "steps:" key, so the caller supplies the indentation and the
// final newline.
std::string ChildrenDefinition(const std::string& steps) {
  return "version: 1.0.0\nscope: account\nenabled: true\ntrigger: {kind: manual, contexts: "
         "[manual]}\nerror_handling: {mode: fail}\nsteps:\n" +
         steps;
}

// Polls every 100 ms, up to a minute.
bool EventuallyTrue(const std::function<bool()>& done) {
  return testing::WaitFor(done, 60s, 100ms);
}

class WorkflowChildrenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests never touch a null server_.
    if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
    ASSERT_TRUE(convert_.ok());
    ServerOptions o;
    o.config.importer_url = convert_.url();
    // The loop test starts 100 children under this same bound of one, so it also relies on child
    // runs not being refused by it.
    o.config.extra_yaml =
        "workflow:\n  step_runner_polling_interval_seconds: 1\n  max_unfinished_runs_per_user: 1\n";
    server_ = std::make_unique<Server>(o);
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    user_ = InitializeFirstUser(*server_, kChildrenEmail, kChildrenPassword);
    ASSERT_FALSE(user_.token.empty()) << user_.record.dump();
    account_ = user_.record.value("account", "");
  }

  std::string Api(std::string_view path) const {
    return server_->Url(fmt::format("/api/tallowfen/v1{}", path));
  }
  // A failed create is recorded without stopping the test; the caller then goes on with whatever
  // id the reply held, or an empty one.
  std::string Workflow(const std::string& name, const std::string& yaml) {
    HttpReply r = HttpJson("POST", server_->Url("/api/collections/wf_workflow_definitions/records"),
                           {{"name", name}, {"account", account_}, {"yaml", yaml}}, user_.Auth());
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    return r.Json().value("id", "");
  }
  // Returns the reply unchecked, because one caller expects a refusal.
  HttpReply Trigger(const std::string& id) {
    return HttpJson("POST", Api(fmt::format("/workflows/{}/trigger", id)), json::object(),
                    user_.Auth());
  }
  HttpReply Control(const std::string& wf, const std::string& exec, const std::string& step,
                    const std::string& op) {
    return Http("POST",
                Api(fmt::format("/workflows/{}/executions/{}/steps/{}/{}", wf, exec, step, op)),
                user_.Auth());
  }
  // Opens a read-only connection for each call, while the server may be running. A failed open
  // gives -1, which matches none of the expected totals, so a polling caller simply tries again.
  int64_t Count(const std::string& sql) const {
    DataDb db(server_->DataDir() / "data.db", DataDb::Mode::kReadOnly);
    return db.ok() ? db.Int(sql) : -1;
  }
  // Finds a step by run and name. With no match it returns an empty object, so value("state", "")
  // gives "" and a poll continues instead of throwing.
  json StepRecord(const std::string& exec, const std::string& name) {
    std::string filter =
        UrlEncode(fmt::format("workflow_execution = '{}' && step_definition = '{}'", exec, name));
    HttpReply r =
        Http("GET",
             server_->Url("/api/collections/wf_workflow_execution_steps/records?filter=" + filter),
             user_.Auth());
    EXPECT_EQ(r.status, 200) << r.body;
    const json body = r.Json();
    return body.contains("items") && !body["items"].empty() ? body["items"][0] : json::object();
  }
  json Execution(const std::string& id) {
    return Http("GET", server_->Url("/api/collections/wf_workflow_executions/records/" + id),
                user_.Auth())
        .Json();
  }

  Standin convert_;
  std::unique_ptr<Server> server_;
  Session user_;
  std::string account_;
};

// A loop of 100 waiting children is rerun (its children are ended, 100 new ones start), then
// cancelled: no run of the 200 is left unfinished.
TEST_F(WorkflowChildrenTest, ACancelAfterARerunOfAWaitingLoopLeavesNoUnfinishedRun) {
  // Nobody answers this approval, so each child stays paused until something ends it.
  std::string gate = Workflow(
      "Gate", ChildrenDefinition("  - {name: wait, kind: human_approval, on_error: fail}\n"));
  std::string loop = Workflow(
      "Loop", ChildrenDefinition(fmt::format("  - name: each\n    kind: loop\n    on_error: fail\n"
                                             "    config: {{mode: times, count: 100, "
                                             "workflow_id: {}}}\n",
                                             gate)));
  HttpReply started = Trigger(loop);
  ASSERT_EQ(started.status, 200) << started.body;
  std::string root = started.Json().value("id", "");
  const std::string paused_children = fmt::format(
      "SELECT count(*) FROM wf_workflow_executions WHERE parent_execution_id = '{}' AND state = "
      "'paused'",
      root);
  ASSERT_TRUE(EventuallyTrue([&] { return Count(paused_children) == 100; }))
      << Count(paused_children) << server_->Stderr();
  std::string step = StepRecord(root, "each").value("id", "");
  ASSERT_EQ(StepRecord(root, "each").value("state", ""), "awaiting_loop");

  HttpReply rerun = Control(loop, root, step, "rerun");
  ASSERT_EQ(rerun.status, 200) << rerun.body;
  // All three conditions are needed. 200 rows are the 100 old children plus 100 new ones, but a
  // row can exist before its run pauses; 100 paused rows show that the new children have reached
  // their approval, and the step state shows that the loop is waiting for them again.
  ASSERT_TRUE(EventuallyTrue([&] {
    return Count(fmt::format("SELECT count(*) FROM wf_workflow_executions WHERE "
                             "parent_execution_id = '{}'",
                             root)) == 200 &&
           Count(paused_children) == 100 &&
           StepRecord(root, "each").value("state", "") == "awaiting_loop";
  })) << Count(paused_children);
  // The first 100 children are kept as cancelled rows, not deleted, which is why the total above
  // is 200.
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM wf_workflow_executions WHERE "
                              "parent_execution_id = '{}' AND state = 'cancelled'",
                              root)),
            100);

  // The step id from before the rerun still works: a rerun reuses the step's record.
  HttpReply cancelled = Control(loop, root, step, "cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  // Has no parent filter, so it covers the root run as well as its 200 children.
  const std::string unfinished =
      "SELECT count(*) FROM wf_workflow_executions WHERE state IN ('preparing', 'running', "
      "'paused')";
  EXPECT_TRUE(EventuallyTrue([&] { return Count(unfinished) == 0; })) << Count(unfinished);
  EXPECT_EQ(Execution(root).value("state", ""), "cancelled");
  EXPECT_EQ(Count("SELECT count(*) FROM wf_workflow_execution_steps WHERE state IN ('pending', "
                  "'running', 'awaiting_approval', 'awaiting_loop', 'awaiting_subworkflow')"),
            0);
}

// A run that a killed server left "preparing" ends failed, with the reason, at the next start,
// and its user's place under the bound is free again.
TEST_F(WorkflowChildrenTest, AKilledServersPreparingRunEndsAtTheNextStart) {
  std::string gate = Workflow(
      "Gate", ChildrenDefinition("  - {name: wait, kind: human_approval, on_error: fail}\n"));
  HttpReply first = Trigger(gate);
  ASSERT_EQ(first.status, 200) << first.body;
  std::string exec = first.Json().value("id", "");
  // The bound of one unfinished run per user holds.
  EXPECT_NE(Trigger(gate).status, 200);

  // SIGKILL cannot be caught, so no shutdown code gets to end the run. Wait returns once the
  // process is gone, and only then is its database edited.
  server_->process()->Signal(SIGKILL);
  server_->process()->Wait();
  {
    // As a kill between writing the run and writing its steps leaves it.
    DataDb db(server_->DataDir() / "data.db", DataDb::Mode::kReadWrite);
    // This handle lives only in the inner block, so it is gone before the server starts again.
    ASSERT_TRUE(db.ok());
    // Both statements get the same run id through {0}. Exec returns an empty string on success and
    // the run is left with no steps, no start time and an empty order.
    ASSERT_EQ(db.Exec(fmt::format("DELETE FROM wf_workflow_execution_steps WHERE "
                                  "workflow_execution = '{0}'; UPDATE wf_workflow_executions SET "
                                  "state = 'preparing', started_at = '', step_execution_order = "
                                  "'[]' WHERE id = '{0}'",
                                  exec)),
              "");
  }
  ASSERT_TRUE(server_->Start()) << server_->Stderr();
  user_ = SignIn(*server_, "users", kChildrenEmail, kChildrenPassword);
  ASSERT_TRUE(EventuallyTrue([&] { return Execution(exec).value("state", "") == "failed"; }))
      << Execution(exec).dump() << server_->Stderr();
  json ended = Execution(exec);
  EXPECT_EQ(ended.value("error_message", ""),
            "the server stopped while this run was being prepared, so it never started; start "
            "the workflow again");
  EXPECT_FALSE(ended.value("completed_at", "").empty());
  // The same trigger was refused before the kill; it succeeds now because the failed run no longer
  // counts as unfinished.
  HttpReply next = Trigger(gate);
  EXPECT_EQ(next.status, 200) << next.body;
}

}  // namespace
}  // namespace tallowfen::e2e
