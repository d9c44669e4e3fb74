// Step control: approve, reject, cancel and rerun, with the checks that answer another account's
// records like missing ones.
#include <gtest/gtest.h>

#include "workflow/engine_fixture.h"

namespace tallowfen::workflow {
namespace {

using nlohmann::json;
using testing::Definition;
using testing::Engine;
using testing::Ok;

// Takes a stored workflow run, applies one action to one of its steps and checks what that does to
// the step, its neighbours and the run. The fixture stores two definitions; a test starts a run
// from one, advances it with the runner, calls the control object and reads the records back. Run
// and step values held by a test are copies, so they are fetched again after an action. Some
// states, such as a step left running, are written straight to the store first.
base::Context ControlBg() { return base::Context::Background(); }

// The name serves twice: as the step's name and in the input that makes the step fail, so a new
// name needs a matching entry in the inputs of SetUp. Four braces in the format string leave two
// in the YAML: name a gives "{{ workflow_inputs.fail_a }}".
std::string Tool(const std::string& name, const std::string& extra = "") {
  return fmt::format(
      "  - name: {}\n    kind: tool\n    on_error: fail\n{}    config:\n"
      "      tool_name: echo\n      fail: \"{{{{ workflow_inputs.fail_{} }}}}\"\n",
      name, extra, name);
}

class StepControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resolved input arrives as text, so it is compared with "true" and not with a boolean; an
    // absent fail counts as success. A failure is reported inside the ToolResult, while the call
    // itself still returns a value.
    engine_.AddTool("echo", [](const base::Context&, const json& args) {
      tools::ToolResult r = Ok({{"args", args}});
      if (args.value("fail", std::string()) == "true") {
        r.succeeded = false;
        r.error = "told to fail";
      }
      return base::Result<tools::ToolResult>(r);
    });
    std::string inputs =
        "workflow_inputs:\n  - {name: fail_a, type: boolean, default: false}\n"
        "  - {name: fail_b, type: boolean, default: false}\n"
        "  - {name: fail_c, type: boolean, default: false}\n";
    // The approval sits between a and b, so a paused run has a finished step before it and two
    // untouched ones after it.
    approval_ = engine_.Put("Approval",
                            Definition(Tool("a") +
                                           "  - {name: ok, kind: human_approval, on_error: fail, "
                                           "config: {message: Ship it?}}\n" +
                                           Tool("b") + Tool("c"),
                                       inputs));
    tools_ = engine_.Put("Tools", Definition(Tool("a") + Tool("b") + Tool("c"), inputs));
  }
  // A run of the approval definition paused at its approval step.
  WorkflowExecution Paused() {
    WorkflowExecution run = engine_.Start(approval_);
    // Two polls are needed: one for the tool step a and one to reach the approval. The run is then
    // read again, because the copy from Start does not follow the stored state.
    runner_->PollOnce();
    runner_->PollOnce();
    run = engine_.Get(run.id);
    EXPECT_EQ(run.state, "paused");
    return run;
  }
  std::string StepId(const WorkflowExecution& e, const std::string& name) {
    return engine_.Steps(e.id)[name].id;
  }

  // Declaration order matters: engine_ is built on db_, and runner_ comes from engine_.
  // Destruction goes in reverse, so the database outlives both.
  tallowfen::testing::MigratedApp db_;
  Engine engine_{db_};
  std::unique_ptr<WorkflowStepRunner> runner_ = engine_.MakeRunner();
  std::string approval_, tools_;
};

TEST_F(StepControlTest, ApproveResumesTheRunAndRecordsTheDecision) {
  WorkflowExecution run = Paused();
  EXPECT_EQ(engine_.Steps(run.id)["ok"].outputs["message"], "Ship it?");
  // The comment passed here is empty, and the outputs then have no comment key at all, rather than
  // one holding an empty text.
  ASSERT_TRUE(engine_.control->ApproveStep(ControlBg(), engine_.Ref(run, StepId(run, "ok")), ""));
  auto ok = engine_.Steps(run.id)["ok"];
  EXPECT_EQ(ok.state, "success");
  EXPECT_EQ(ok.outputs["decision"], "approved");
  EXPECT_EQ(ok.outputs["message"], "Ship it?");
  EXPECT_FALSE(ok.outputs.contains("comment"));
  EXPECT_TRUE(ok.outputs["decided_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(engine_.Get(run.id).state, "running");
  EXPECT_EQ(engine_.Drive(*runner_, run.id).state, "success");

  // A second approval of the same step is refused.
  auto again = engine_.control->ApproveStep(ControlBg(), engine_.Ref(run, StepId(run, "ok")), "x");
  ASSERT_FALSE(again);
  // The first approval already ended the step in success, so the error names that state both as
  // the one found and as the one asked for.
  EXPECT_EQ(
      again.error().Text(),
      fmt::format("cannot transition step '{}' from 'success' to 'success'", StepId(run, "ok")));
}

// A rejection settles everything in one call, without another poll: the approval is cancelled, b
// and c are skipped, and the run ends with the reason as its error message.
TEST_F(StepControlTest, RejectCancelsTheRunAndSkipsPendingSteps) {
  WorkflowExecution run = Paused();
  ASSERT_TRUE(
      engine_.control->RejectStep(ControlBg(), engine_.Ref(run, StepId(run, "ok")), "not today"));
  auto steps = engine_.Steps(run.id);
  EXPECT_EQ(steps["ok"].state, "cancelled");
  EXPECT_EQ(steps["ok"].error_message, "not today");
  EXPECT_EQ(steps["ok"].outputs["reason"], "not today");
  EXPECT_EQ(steps["b"].state, "skipped");
  EXPECT_EQ(steps["c"].state, "skipped");
  WorkflowExecution done = engine_.Get(run.id);
  EXPECT_EQ(done.state, "cancelled");
  EXPECT_EQ(done.error_message, "not today");

  // An approval in a run cancelled meanwhile: approve is refused, reject still works.
  WorkflowExecution other = Paused();
  // The state is written to the run alone, which leaves its approval step still waiting.
  other.state = "cancelled";
  ASSERT_TRUE(engine_.executions->Update(ControlBg(), other));
  auto refused =
      engine_.control->ApproveStep(ControlBg(), engine_.Ref(other, StepId(other, "ok")), "");
  ASSERT_FALSE(refused);
  // It is the run that blocks the approval, since approving would have to move it from cancelled
  // back to running. The refusal leaves the step undecided, which is why the rejection below can
  // still succeed.
  EXPECT_EQ(
      refused.error().Text(),
      fmt::format("cannot transition execution '{}' from 'cancelled' to 'running'", other.id));
  EXPECT_TRUE(
      engine_.control->RejectStep(ControlBg(), engine_.Ref(other, StepId(other, "ok")), ""));
  EXPECT_EQ(engine_.Steps(other.id)["ok"].error_message, "");
  EXPECT_FALSE(engine_.Steps(other.id)["ok"].outputs.contains("reason"));
}

TEST_F(StepControlTest, CancelEndsAStepInAnyStateThatHasNotEnded) {
  // Pending: the step is cancelled and the runner ends the run.
  WorkflowExecution run = engine_.Start(tools_);
  // b is cancelled before a has run. The run ends when it gets to b, so a still succeeds.
  ASSERT_TRUE(engine_.control->CancelStep(ControlBg(), engine_.Ref(run, StepId(run, "b"))));
  EXPECT_EQ(engine_.Steps(run.id)["b"].state, "cancelled");
  EXPECT_EQ(engine_.Steps(run.id)["b"].error_message, "Step cancelled by user");
  EXPECT_EQ(engine_.Drive(*runner_, run.id).state, "cancelled");
  EXPECT_EQ(engine_.Steps(run.id)["a"].state, "success");
  // Unlike after a rejection, later steps are not marked skipped: c stays pending in a run that
  // has ended.
  EXPECT_EQ(engine_.Steps(run.id)["c"].state, "pending");

  // Awaiting approval: the paused run goes on and ends.
  WorkflowExecution paused = Paused();
  ASSERT_TRUE(engine_.control->CancelStep(ControlBg(), engine_.Ref(paused, StepId(paused, "ok"))));
  // Cancelling the awaited step only sets the run going again; it takes the runner to end it as
  // cancelled.
  EXPECT_EQ(engine_.Get(paused.id).state, "running");
  EXPECT_EQ(engine_.Drive(*runner_, paused.id).state, "cancelled");

  // Left "running" by a process that is gone: cancelled, with the warning.
  WorkflowExecution gone = engine_.Start(tools_);
  auto a = engine_.Steps(gone.id)["a"];
  a.state = "running";
  ASSERT_TRUE(engine_.steps->Update(ControlBg(), a));
  // An error result does not mean here that nothing happened: the step is cancelled all the same,
  // and the type CancellationWarningError is what tells a caller so.
  auto warned = engine_.control->CancelStep(ControlBg(), engine_.Ref(gone, a.id));
  ASSERT_FALSE(warned);
  ASSERT_NE(base::As<CancellationWarningError>(warned.error()), nullptr);
  EXPECT_EQ(engine_.Steps(gone.id)["a"].state, "cancelled");
  EXPECT_EQ(engine_.Drive(*runner_, gone.id).state, "cancelled");

  // An ended step cannot be cancelled again.
  auto ended = engine_.control->CancelStep(ControlBg(), engine_.Ref(gone, a.id));
  ASSERT_FALSE(ended);
  ASSERT_NE(base::As<InvalidStepStateTransitionError>(ended.error()), nullptr);
  EXPECT_EQ(ended.error().Text(),
            fmt::format("cannot transition step '{}' from 'cancelled' to 'cancelled'", a.id));
}

TEST_F(StepControlTest, RerunResetsTheStepAndWhatFollowsIt) {
  // a succeeds, b fails and c is not reached.
  WorkflowExecution run = engine_.Start(tools_, {{"fail_b", true}});
  EXPECT_EQ(engine_.Drive(*runner_, run.id).state, "failed");
  // A downstream rerun after fixing the input (the stored inputs are resolved again).
  run.inputs["fail_b"] = false;
  ASSERT_TRUE(engine_.executions->Update(ControlBg(), run));
  // Without downstream, only the step: c stays pending as the failure left it.
  ASSERT_TRUE(engine_.control->RerunStep(ControlBg(), engine_.Ref(run, StepId(run, "b")), {}));
  auto steps = engine_.Steps(run.id);
  EXPECT_EQ(steps["a"].state, "success");
  EXPECT_EQ(steps["b"].state, "pending");
  // The reset drops the outputs of the earlier attempt, and the run that had ended as failed is
  // reopened.
  EXPECT_TRUE(steps["b"].outputs.is_null());
  EXPECT_EQ(engine_.Get(run.id).state, "running");
  EXPECT_EQ(engine_.Drive(*runner_, run.id).state, "success");
  size_t calls = 0;
  // Downstream: a rerun of a resets b and c too, and all three run again in order.
  RerunStepOptions downstream;
  downstream.rerun_downstream = true;
  ASSERT_TRUE(
      engine_.control->RerunStep(ControlBg(), engine_.Ref(run, StepId(run, "a")), downstream));
  steps = engine_.Steps(run.id);
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(steps[name].state, "pending") << name;
  EXPECT_EQ(engine_.Drive(*runner_, run.id).state, "success");
  for (const auto& [name, s] : engine_.Steps(run.id)) calls += s.attempt_count;
  // Attempts add up across reruns instead of starting over: b failed once, succeeded when rerun
  // alone and ran again after a, which makes 3; a and c ran twice each.
  EXPECT_EQ(calls, 7u);  // a 2, b 3, c 2
}

TEST_F(StepControlTest, RerunOfARunningStepIsRefusedAndAPausedRunResumes) {
  WorkflowExecution run = engine_.Start(tools_);
  auto a = engine_.Steps(run.id)["a"];
  a.state = "running";
  ASSERT_TRUE(engine_.steps->Update(ControlBg(), a));
  auto refused = engine_.control->RerunStep(ControlBg(), engine_.Ref(run, a.id), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            fmt::format("cannot transition step '{}' from 'running' to 'pending'", a.id));
  EXPECT_EQ(engine_.Steps(run.id)["a"].state, "running");

  // Rerunning the only awaited approval leaves nothing to wait for: the run goes on.
  WorkflowExecution paused = Paused();
  ASSERT_TRUE(
      engine_.control->RerunStep(ControlBg(), engine_.Ref(paused, StepId(paused, "ok")), {}));
  EXPECT_EQ(engine_.Get(paused.id).state, "running");
  // One poll is enough this time, because a has already succeeded and ok is the next step.
  runner_->PollOnce();
  EXPECT_EQ(engine_.Get(paused.id).state, "paused");  // the approval asks again
}

TEST_F(StepControlTest, RerunInputsAreRebuiltAndChecked) {
  std::string id = engine_.Put(
      "Inputs", Definition("  - name: s\n    kind: tool\n    on_error: fail\n    config:\n"
                           "      tool_name: echo\n    inputs:\n"
                           "      - {name: n, type: number, value_source: provided, default: 1, "
                           "validation: {max: 5}}\n"
                           "      - {name: free, type: string, value_source: provided}\n"));
  WorkflowExecution run = engine_.Start(id);
  EXPECT_EQ(engine_.Drive(*runner_, run.id).state, "success");
  std::string s = StepId(run, "s");
  RerunStepOptions too_big;
  too_big.changed_inputs = {{"n", 9}};
  auto bad = engine_.control->RerunStep(ControlBg(), engine_.Ref(run, s), too_big);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "step input validation failed: input \"n\": value 9 is greater than maximum 5");
  EXPECT_EQ(engine_.Steps(run.id)["s"].state, "success");  // nothing written

  RerunStepOptions changed;
  // Inputs are rebuilt from the declarations with the changes laid over them: n falls back to its
  // default 1, free takes x, and undeclared is dropped because no declaration names it.
  changed.changed_inputs = {{"free", "x"}, {"undeclared", 1}};
  ASSERT_TRUE(engine_.control->RerunStep(ControlBg(), engine_.Ref(run, s), changed));
  EXPECT_EQ(engine_.Steps(run.id)["s"].inputs, json({{"n", 1}, {"free", "x"}}));
}

TEST_F(StepControlTest, AnotherAccountsRecordsAnswerLikeMissingOnes) {
  WorkflowExecution mine = engine_.Start(tools_);
  // The same YAML is stored for the other account, so the two runs differ in ownership and not in
  // content.
  std::string foreign_def =
      engine_.Put("Theirs", db_.Get("wf_workflow_definitions", tools_).GetString("yaml"),
                  engine_.other_account);
  WorkflowExecution theirs = engine_.Start(foreign_def);
  std::string their_step = StepId(theirs, "a");

  auto missing = engine_.control->CancelStep(
      ControlBg(), StepRef{tools_, "nosuchrecord123", StepId(mine, "a"), engine_.account});
  // These three ids are genuine and belong together; the account is what does not fit. The error
  // has the same type as for the invented id above, so it does not reveal that the run exists.
  auto foreign = engine_.control->CancelStep(
      ControlBg(), StepRef{foreign_def, theirs.id, their_step, engine_.account});
  ASSERT_FALSE(missing);
  ASSERT_FALSE(foreign);
  EXPECT_NE(base::As<ExecutionNotFoundError>(missing.error()), nullptr);
  EXPECT_NE(base::As<ExecutionNotFoundError>(foreign.error()), nullptr);
  EXPECT_EQ(foreign.error().Text(), fmt::format("workflow execution '{}' not found", theirs.id));

  // A step of another account's run, named under one's own run.
  auto stolen = engine_.control->ApproveStep(ControlBg(), engine_.Ref(mine, their_step), "");
  ASSERT_FALSE(stolen);
  // Not a mismatch, as for one's own step below: that would confirm that the step exists.
  EXPECT_NE(base::As<StepExecutionNotFoundError>(stolen.error()), nullptr);

  // A step of one's own other run: a mismatch naming the workflow twice.
  WorkflowExecution second = engine_.Start(tools_);
  auto mixed =
      engine_.control->ApproveStep(ControlBg(), engine_.Ref(mine, StepId(second, "a")), "");
  ASSERT_FALSE(mixed);
  // Both runs come from tools_, so the text shows the same workflow on both sides; what differs is
  // the run the step belongs to.
  EXPECT_EQ(mixed.error().Text(),
            fmt::format("execution '{}' does not belong to workflow '{}' (belongs to '{}')",
                        mine.id, tools_, tools_));
  // The execution under another of one's workflows.
  auto wrong = engine_.control->ApproveStep(
      ControlBg(), StepRef{approval_, mine.id, StepId(mine, "a"), engine_.account}, "");
  ASSERT_FALSE(wrong);
  EXPECT_NE(base::As<ExecutionMismatchError>(wrong.error()), nullptr);
}

}  // namespace
}  // namespace tallowfen::workflow
