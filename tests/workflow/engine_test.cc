// The engine end to end over a migrated database: initialisation, the executor's outcomes, the
// runner's walk (conditions, failures, waiting for child runs, recovery, bounded step runs) and
// the step kinds against scripted tools, agents and MCP servers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/strings.h"
#include "log/log.h"
#include "testing/wait.h"
#include "workflow/engine_fixture.h"
#include "workflow/run_context.h"

namespace tallowfen::workflow {
namespace {

using nlohmann::json;
using tallowfen::testing::WaitFor;
using testing::Definition;
using testing::Engine;
using testing::FakeTool;
using testing::Ok;

// A context with no cancel and no deadline of its own. Tests that need one of these derive it from
// here, with CreateTaskContext for a step's context or base::WithTimeout for a time budget.
base::Context Bg() { return base::Context::Background(); }

// A tool step calling "echo" with the given config lines.
std::string ToolStep(const std::string& name, const std::string& config = "",
                     const std::string& extra = "") {
  // Both optional arguments are pasted in as raw YAML, so the caller supplies the indentation and
  // the closing newline. The extra text becomes fields of the step itself (four spaces, such as
  // outputs or inputs), while the config text continues the config map after tool_name (six
  // spaces), as in "      value: 5\n".
  return fmt::format(
      "  - name: {}\n    kind: tool\n    on_error: fail\n{}    config:\n"
      "      tool_name: echo\n{}",
      name, extra, config);
}

// Each test gets its own migrated database and engine. The members depend on their order: engine_
// is built from db_ and runner_ from engine_, and since C++ destroys members in reverse, the
// runner goes first and the database last.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tool most definitions here call. It succeeds with its arguments under "echo" and its
    // "value" argument repeated at the top level, null when none was given, so that later steps
    // can read it as an output. Its failure is scripted through the arguments "fail" and "why".
    echo_ = engine_.AddTool("echo", [](const base::Context&, const json& args) {
      // Both the boolean and the text "true" count as a request to fail, because the flag may come
      // from plain YAML or from an expression inside a quoted string, as in ChildDefinition.
      const json fail = args.contains("fail") ? args["fail"] : json(false);
      if (fail == true || fail == "true") {
        tools::ToolResult r;
        r.text = "Echo refused";
        // A refusal travels inside a successful Result as the tool's own error, which is how a
        // tool reports that it ran and failed. This text is what the tests later find in the
        // step's error_message.
        r.error = args.value("why", std::string("asked to fail"));
        return base::Result<tools::ToolResult>(r);
      }
      return base::Result<tools::ToolResult>(
          Ok({{"echo", args}, {"value", args.value("value", json())}}));
    });
  }

  tallowfen::testing::MigratedApp db_;
  Engine engine_{db_};
  std::shared_ptr<FakeTool> echo_;
  std::unique_ptr<WorkflowStepRunner> runner_ = engine_.MakeRunner();
};

// ---- Initialisation

class FailingSteps final : public testing::ForwardingSteps {
 public:
  // The call to fail is counted from 1: with 2, the first Create reaches the real repository and
  // the second is refused. That leaves exactly one step written, the half-done state the
  // initialisation tests need.
  FailingSteps(std::shared_ptr<WorkflowExecutionStepRepository> inner, int fail_at)
      : ForwardingSteps(std::move(inner)), fail_at_(fail_at) {}
  base::Status Create(const base::Context& ctx, WorkflowExecutionStep& s) override {
    // The counter goes up on each call, so just the one call that hits the number fails and a
    // later one would be passed on again. The refused record never reaches the inner repository.
    if (++creates_ == fail_at_) return base::Fail("disk full");
    return inner_->Create(ctx, s);
  }

 private:
  int fail_at_;
  int creates_ = 0;
};

TEST_F(EngineTest, InitializerKeepsTheOrderAndRefusesDuplicatesBeforeWriting) {
  // The steps are given as b, then a, so a result sorted by name would differ from the order of
  // the definition and the check on step_execution_order would notice it.
  std::string id = engine_.Put("Two", Definition(ToolStep("b") + ToolStep("a")));
  WorkflowExecution run = engine_.Start(id);
  EXPECT_EQ(run.state, "running");
  EXPECT_EQ(run.step_execution_order, (std::vector<std::string>{"b", "a"}));
  ASSERT_TRUE(run.started_at);
  EXPECT_EQ(engine_.Steps(run.id).size(), 2u);

  WorkflowDefinition dup = *engine_.Load(id);
  // The clash is made on the loaded definition and handed straight to the initializer, so it is
  // the initializer's own check that is tested, not one made when a definition is stored.
  dup.steps[1]->name = "b";
  WorkflowExecution e;
  e.workflow_id = id;
  e.state = "preparing";
  // The run must be stored first: Create fills in e.id, which the initializer needs and the last
  // check uses to look for step records.
  ASSERT_TRUE(engine_.executions->Create(Bg(), e));
  auto st = engine_.initializer->Initialize(Bg(), e, dup);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "duplicate workflow step b");
  // An empty list shows that the names are compared before the first write. A check made step by
  // step would have left the record of the first "b" behind.
  EXPECT_TRUE(engine_.Steps(e.id).empty());
}

TEST_F(EngineTest, ARunWhoseInitialisationFailsIsMarkedFailed) {
  std::string id = engine_.Put("Three", Definition(ToolStep("a") + ToolStep("b") + ToolStep("c")));
  // With the second write refused, step a is stored, b fails and c is not reached. The trigger
  // below is built by hand because it has to use the initializer that holds this repository.
  auto steps = std::make_shared<FailingSteps>(engine_.steps, 2);
  auto initializer = std::make_shared<StepInitializer>(engine_.executions, steps);
  TriggerHandler trigger(engine_.instances, engine_.executions, initializer, engine_.locks);
  auto run = trigger.OnManualTrigger(Bg(), *engine_.Load(id), json::object(), "");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Text(), "disk full");
  // The trigger returns just the error, without the run it had already created, so the run is
  // found through its workflow. Exactly one entry also shows that the trigger did not try again
  // with a second run.
  auto stored = engine_.executions->ListRecentByWorkflow(Bg(), id, 5);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().state, "failed");
  EXPECT_EQ(stored->front().error_message, "disk full");
  EXPECT_TRUE(stored->front().completed_at);
  // The record made before the failure stays.
  EXPECT_EQ(engine_.Steps(stored->front().id).size(), 1u);
}

// A child run and its step records are written together: one whose steps cannot all be written
// leaves no record behind that would stay "preparing".
TEST_F(EngineTest, AChildWhoseStepsCannotBeWrittenLeavesNoRecord) {
  std::string child =
      engine_.Put("Three", Definition(ToolStep("a") + ToolStep("b") + ToolStep("c")));
  // The parent is started through the engine's own repository and so does not use up the count of
  // FailingSteps, which is created afterwards. The second Create it sees is therefore the child's
  // step b.
  WorkflowExecution parent = engine_.Start(engine_.Put("Parent", Definition(ToolStep("p"))));
  auto parent_step = engine_.Steps(parent.id)["p"];
  auto steps = std::make_shared<FailingSteps>(engine_.steps, 2);
  auto initializer = std::make_shared<StepInitializer>(engine_.executions, steps);
  // The starter and its initializer share one failing repository, so whichever of them writes the
  // child's steps meets the same refusal.
  SubworkflowStarter starter(engine_.executions, steps, initializer, engine_.locks,
                             engine_.contexts);
  // The definition returned by Load is a temporary that lives until the end of this full
  // expression, so the raw pointer taken from it stays valid for the whole call to Start and no
  // longer.
  auto run = starter.Start(Bg(), &parent, &parent_step, engine_.Load(child).get(), json::object());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Text(),
            "subworkflow execution starter: initialize child execution: disk full");
  auto children = engine_.executions->ListByParentExecutionID(Bg(), parent.id);
  ASSERT_TRUE(children);
  EXPECT_TRUE(children->empty());
  // This counts the whole collection instead of asking by run: a step left behind by a child run
  // that no longer exists would not show up in any lookup through the parent.
  EXPECT_EQ(*db_.store().CountRecords(kStepsCollection, "", {}), 1);  // the parent's own
}

// ---- Executor

class ScriptedTask final : public StepTask {
 public:
  using Fn = std::function<base::Result<StepTaskResult>(const base::Context&)>;
  // A task whose Run is a lambda, so a test decides what the executor sees. The step record is
  // shared with the test, which can prepare it beforehand, as done below with a stored start time.
  ScriptedTask(std::shared_ptr<WorkflowExecutionStep> step, Fn fn)
      : step_(std::move(step)), fn_(std::move(fn)) {}
  std::string ID() const override { return step_->id; }
  std::string Name() const override { return step_->step_name; }
  base::Result<StepTaskResult> Run(const base::Context& ctx) override { return fn_(ctx); }
  std::shared_ptr<WorkflowExecutionStep> StepExecution() const override { return step_; }

 private:
  std::shared_ptr<WorkflowExecutionStep> step_;
  Fn fn_;
};

TEST_F(EngineTest, ExecutorRecordsOutcomesAndACancelWinsOverTheTasksError) {
  std::string id = engine_.Put("Exec", Definition(ToolStep("a") + ToolStep("b") + ToolStep("c")));
  WorkflowExecution run = engine_.Start(id);
  auto steps = engine_.Steps(run.id);

  // A user's cancel arrives while the task runs; the task then fails on its own.
  auto a = std::make_shared<WorkflowExecutionStep>(steps["a"]);
  // This registers the context under the step's id, which is how CancelTask, called from another
  // thread with nothing but that id, reaches the running task.
  auto [ctx, cancel] = engine_.contexts->CreateTaskContext(Bg(), a->id);
  ScriptedTask blocked(a, [](const base::Context& c) -> base::Result<StepTaskResult> {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    // The predicate stays false, so nothing but the end of the context finishes this wait. The
    // task then reports an unrelated error, as a broken connection would after a cancel, and the
    // executor has to prefer the cancel.
    c.Wait(lock, cv, [] { return false; });
    return base::Fail("connection reset by peer");
  });
  std::thread canceller([&] {
    // Waiting for the stored state "running" makes sure that the executor has begun and saved the
    // start. A cancel sent earlier would test a context that had ended before the task ran.
    ASSERT_TRUE(WaitFor([&] { return engine_.Steps(run.id)["a"].state == "running"; }));
    ASSERT_TRUE(engine_.contexts->CancelTask(a->id));
  });
  auto result = engine_.executor->Execute(ctx, blocked);
  canceller.join();
  // Execute itself succeeds although the task returned an error: a user's cancel is an outcome to
  // record, not a failure of the executor.
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->state, "cancelled");
  auto stored = engine_.Steps(run.id)["a"];
  EXPECT_EQ(stored.state, "cancelled");
  EXPECT_EQ(stored.error_message, "Step cancelled by user");
  EXPECT_EQ(stored.attempt_count, 1);
  engine_.contexts->RemoveTask(a->id);
  // Once removed, the id is unknown to the registry, so a late cancel gets an error that names the
  // step instead of quietly doing nothing.
  auto gone = engine_.contexts->CancelTask(a->id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "task context not found for step " + a->id);

  // A waiting result: no completion time; a stored start time is kept.
  auto b = std::make_shared<WorkflowExecutionStep>(steps["b"]);
  // A whole number of seconds, so that the comparison further down can round the stored time down
  // to seconds and not depend on how fine a fraction the record keeps.
  base::Time earlier = base::Time(std::chrono::seconds(1'600'000'000));
  b->started_at = earlier;
  ScriptedTask waits(b, [](const base::Context&) -> base::Result<StepTaskResult> {
    // Outputs come first, then the state. A waiting state still stores its outputs and counts as
    // an attempt, because the runner later finds the child run through the id kept in them.
    return StepTaskResult{{{"subworkflow_execution_id", "x"}}, "awaiting_subworkflow", ""};
  });
  ASSERT_TRUE(engine_.executor->Execute(Bg(), waits));
  stored = engine_.Steps(run.id)["b"];
  EXPECT_EQ(stored.state, "awaiting_subworkflow");
  EXPECT_FALSE(stored.completed_at);
  EXPECT_EQ(stored.outputs, json({{"subworkflow_execution_id", "x"}}));
  EXPECT_EQ(stored.attempt_count, 1);
  ASSERT_TRUE(stored.started_at);
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*stored.started_at), earlier);

  // A context ended by the runner's own stop leaves the step for recovery.
  auto c = std::make_shared<WorkflowExecutionStep>(steps["c"]);
  auto [stopping, stop] = engine_.contexts->CreateTaskContext(Bg(), c->id);
  ScriptedTask interrupted(c, [&](const base::Context&) -> base::Result<StepTaskResult> {
    // Ending the context through its own cancel function, not through CancelTask, is what tells a
    // stop from a user's cancel. It happens inside the task, so the context has already ended when
    // the result comes back.
    stop();
    return StepTaskResult{json::object(), "success", ""};
  });
  // Even the "success" the task returned is dropped: Execute gives an error and the record keeps
  // "running". RecoverRunningSteps looks for that state, so writing any outcome here would lose
  // the step for the next start.
  EXPECT_FALSE(engine_.executor->Execute(stopping, interrupted));
  EXPECT_EQ(engine_.Steps(run.id)["c"].state, "running");
}

// ---- The runner's walk

TEST_F(EngineTest, AConditionJumpSkipsTheOtherBranchAndTheStepsBetween) {
  // Step a echoes 5. The choices are tried in order: 5 > 10 is false, 5 == 5 is true, so the walk
  // jumps to c and both conditions are on record. Step b is skipped because the jump passes over
  // it, d because it is the target of the choice that was not taken.
  std::string yaml = Definition(
      ToolStep("a", "      value: 5\n",
               "    outputs:\n      - {name: value, type: number, format: json}\n") +
      "  - name: cond\n    kind: condition\n    on_error: fail\n    config:\n      choices:\n"
      "        - {condition: \"{{ steps.a.outputs.value > 10 }}\", next_step: d}\n"
      "        - {condition: \"{{ steps.a.outputs.value == 5 }}\", next_step: c}\n" +
      ToolStep("b") + ToolStep("c") + ToolStep("d"));
  WorkflowExecution run = engine_.Start(engine_.Put("Jump", yaml));
  WorkflowExecution done = engine_.Drive(*runner_, run.id);
  EXPECT_EQ(done.state, "success") << done.error_message;
  auto steps = engine_.Steps(run.id);
  EXPECT_EQ(steps["cond"].outputs["action"], "next");
  EXPECT_EQ(steps["cond"].outputs["next_step"], "c");
  EXPECT_EQ(steps["cond"].outputs["evaluated_conditions"].size(), 2u);
  EXPECT_EQ(steps["b"].state, "skipped");
  EXPECT_EQ(steps["c"].state, "success");
  EXPECT_EQ(steps["d"].state, "skipped");
  EXPECT_EQ(echo_->Calls().size(), 2u);  // a and c
}

TEST_F(EngineTest, AFinishStepEndsTheRunWithAReasonCutOnACodePoint) {
  std::string reason;
  for (int i = 0; i < 200; ++i) reason += "€";  // 600 bytes of three-byte characters
  // The one choice is false, so the else branch applies and ends the run with the configured state
  // "failed". The reason becomes the run's error_message, the field whose length limit is tested
  // here.
  std::string yaml = Definition(
      "  - name: cond\n    kind: condition\n    on_error: fail\n    config:\n      choices:\n"
      "        - {condition: \"{{ 1 > 2 }}\", next_step: b}\n      else: finish\n"
      "      finish: {finish_state: failed, reason: \"" +
      reason + "\"}\n" + ToolStep("b"));
  WorkflowExecution run = engine_.Start(engine_.Put("Finish", yaml));
  WorkflowExecution done = engine_.Drive(*runner_, run.id);
  EXPECT_EQ(done.state, "failed");
  EXPECT_EQ(done.error_message.size(), 498u);  // 166 whole characters, not 500 bytes
  EXPECT_TRUE(base::ValidUtf8(done.error_message));
  // A finish is a decision about the rest of the walk, so the steps it leaves out are marked
  // skipped. After a failed step, as in the next test, they stay pending instead.
  EXPECT_EQ(engine_.Steps(run.id)["b"].state, "skipped");
}

TEST_F(EngineTest, AFailedStepEndsTheRunAndLeavesLaterStepsPending) {
  std::string yaml = Definition(ToolStep("a", "      fail: true\n      why: quota exceeded\n") +
                                ToolStep("b") + ToolStep("c"));
  WorkflowExecution run = engine_.Start(engine_.Put("Fails", yaml));
  // One poll is enough for a failure to end the run: the step fails, the run takes over its
  // outcome and the walk stops in the same pass.
  runner_->PollOnce();
  WorkflowExecution done = engine_.Get(run.id);
  EXPECT_EQ(done.state, "failed");
  auto steps = engine_.Steps(run.id);
  EXPECT_EQ(steps["a"].state, "failed");
  EXPECT_EQ(steps["a"].error_message, "quota exceeded");
  EXPECT_EQ(steps["b"].state, "pending");
  EXPECT_EQ(steps["c"].state, "pending");
}

TEST_F(EngineTest, ARunWhoseDefinitionCanNoLongerBeLoadedEndsWithTheReason) {
  std::string kept = engine_.Put("Kept", Definition(ToolStep("a") + ToolStep("b")));
  std::string changed = engine_.Put("Changed", Definition(ToolStep("a") + ToolStep("b")));
  std::string removed = engine_.Put("Removed", Definition(ToolStep("a") + ToolStep("b")));
  // All three runs are under way before any definition is touched, so what is tested is a
  // definition that breaks while its run is unfinished, not one that is refused at the start.
  WorkflowExecution kept_run = engine_.Start(kept);
  WorkflowExecution changed_run = engine_.Start(changed);
  WorkflowExecution removed_run = engine_.Start(removed);

  // One definition now fails the checks (a tool step without its tool), one is gone.
  auto record = db_.store().FindRecordById("wf_workflow_definitions", changed);
  ASSERT_TRUE(record);
  record->Set(
      "yaml",
      Definition("  - name: a\n    kind: tool\n    on_error: fail\n    config:\n      other: 1\n"));
  // Saved without validation because the broken text stands for a definition that was accepted
  // once and no longer passes the checks made on loading.
  ASSERT_TRUE(db_.store().SaveNoValidate(*record));
  auto gone = db_.store().FindRecordById("wf_workflow_definitions", removed);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(db_.store().Delete(*gone));

  runner_->PollOnce();
  WorkflowExecution changed_done = engine_.Get(changed_run.id);
  EXPECT_EQ(changed_done.state, "failed");
  EXPECT_TRUE(
      changed_done.error_message.starts_with("the workflow definition can no longer be used: "))
      << changed_done.error_message;
  EXPECT_NE(changed_done.error_message.find("tool_name"), std::string::npos)
      << changed_done.error_message;
  EXPECT_TRUE(changed_done.completed_at);
  // The run may have been deleted together with its definition, so its absence is accepted. If the
  // record is still there, it has to be "failed" and not left running with nothing to follow.
  if (auto removed_done = engine_.executions->GetByID(Bg(), removed_run.id); removed_done) {
    EXPECT_EQ(removed_done->state, "failed");
  }
  // The intact run was polled beside the two broken ones and still succeeds, so a definition that
  // cannot be loaded ends its own run and not the whole poll.
  EXPECT_EQ(engine_.Drive(*runner_, kept_run.id).state, "success");
}

TEST_F(EngineTest, ManualRunsAreBoundedPerUserAndInAllUntilTheyEnd) {
  std::string id = engine_.Put("Bounded", Definition(ToolStep("a")));
  auto def = engine_.Load(id);
  ASSERT_TRUE(def);
  // The limits are given per user first, then for the whole server: 2 and 3. A handler of its own
  // carries them, while the repositories and locks are those of the engine.
  TriggerHandler limited(engine_.instances, engine_.executions, engine_.initializer, engine_.locks,
                         base::Clock::Real(), RunLimits{2, 3});
  auto start = [&](const std::string& user) {
    return limited.OnManualTrigger(Bg(), *def, json::object(), user);
  };
  auto first = start("user0000000000a");
  ASSERT_TRUE(first);
  ASSERT_TRUE(start("user0000000000a"));
  auto refused = start("user0000000000a");
  ASSERT_FALSE(refused);
  // base::As looks for the typed error, so the test can check which bound was hit and its value
  // without comparing wording.
  const auto* per_user = base::As<RunLimitError>(refused.error());
  ASSERT_NE(per_user, nullptr) << refused.error().Text();
  EXPECT_EQ(per_user->scope, RunLimitScope::kUser);
  EXPECT_EQ(per_user->limit, 2);
  // A cap of this server: the routes answer it 429 by its kind.
  EXPECT_EQ(base::KindOf(refused.error()), base::ErrorKind::kLimit);

  // The third run fills the server although user b holds just one. User c holds none and is still
  // refused, which is why the scope of that refusal must be the server and not the user.
  ASSERT_TRUE(start("user0000000000b"));
  auto full = start("user0000000000c");
  ASSERT_FALSE(full);
  const auto* total = base::As<RunLimitError>(full.error());
  ASSERT_NE(total, nullptr) << full.error().Text();
  EXPECT_EQ(total->scope, RunLimitScope::kServer);
  // Refusals wrote nothing: three runs in all.
  auto runs = engine_.executions->ListRecentByWorkflow(Bg(), id, 100);
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->size(), 3u);

  // A run that ends gives its place back.
  EXPECT_EQ(engine_.Drive(*runner_, first->id).state, "success");
  EXPECT_TRUE(start("user0000000000a"));
}

// The users of one account hold at most the account's share of the server's places: another
// account's user is still served while they hold all of theirs. Runs of another account do not
// count against it.
TEST_F(EngineTest, ManualRunsAreBoundedPerAccountSoThatOtherAccountsAreServed) {
  auto def = engine_.Load(engine_.Put("Ours", Definition(ToolStep("a"))));
  auto theirs =
      engine_.Load(engine_.Put("Theirs", Definition(ToolStep("a")), engine_.other_account));
  ASSERT_TRUE(def && theirs);
  // One run per user, three on the server, two per account. Users a and b fill their account's 2
  // while the server still has a place, so c is stopped by the account. User x of the other
  // account takes that third place, and y is then stopped by the server, his account holding just
  // 1.
  TriggerHandler limited(engine_.instances, engine_.executions, engine_.initializer, engine_.locks,
                         base::Clock::Real(), RunLimits{1, 3, 2});
  auto start = [&](const WorkflowDefinition& d, const std::string& user) {
    return limited.OnManualTrigger(Bg(), d, json::object(), user);
  };
  auto first = start(*def, "user0000000000a");
  ASSERT_TRUE(first);
  ASSERT_TRUE(start(*def, "user0000000000b"));
  auto refused = start(*def, "user0000000000c");
  ASSERT_FALSE(refused);
  const auto* account = base::As<RunLimitError>(refused.error());
  ASSERT_NE(account, nullptr) << refused.error().Text();
  EXPECT_EQ(account->scope, RunLimitScope::kAccount);
  EXPECT_EQ(refused.error().Text(),
            "Your account has 2 workflow runs that have not finished, the most one account may "
            "have at a time; wait for some of them to finish or cancel them, then try again.");

  // This is the point of the account bound: with the first account at its limit, a place on the
  // server is still open for somebody else.
  ASSERT_TRUE(start(*theirs, "user0000000000x"));
  auto full = start(*theirs, "user0000000000y");
  ASSERT_FALSE(full);
  EXPECT_EQ(base::As<RunLimitError>(full.error())->scope, RunLimitScope::kServer);

  // A run of the account that ends gives the account its place back.
  EXPECT_EQ(engine_.Drive(*runner_, first->id).state, "success");
  EXPECT_TRUE(start(*def, "user0000000000c"));
}

// Many users of one account asking at once: exactly the account's share of them is admitted.
TEST_F(EngineTest, ConcurrentTriggersOfOneAccountTakeNoMoreThanItsShare) {
  auto def = engine_.Load(engine_.Put("Crowd", Definition(ToolStep("a"))));
  ASSERT_TRUE(def);
  // Zero switches a bound off, so neither the user nor the server limit can be what refuses here.
  // Every caller is a different user, which leaves the account's 3 as the one bound in play.
  TriggerHandler limited(engine_.instances, engine_.executions, engine_.initializer, engine_.locks,
                         base::Clock::Real(), RunLimits{0, 0, 3});
  std::atomic<int> admitted = 0, refused = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < 12; ++i) {
    // The loop variable is captured by value because the loop moves on while the thread runs. The
    // rest is captured by reference and stays valid because all threads are joined before the
    // function goes on.
    callers.emplace_back([&, i] {
      auto run =
          limited.OnManualTrigger(Bg(), *def, json::object(), fmt::format("user00000000{:03d}", i));
      if (run) {
        ++admitted;
      } else if (base::As<RunLimitError>(run.error()) != nullptr) {
        // Any other kind of error is counted on neither side, so 3 admitted and 9 refused,
        // together the 12 callers, also shows that no trigger failed for another reason such as a
        // conflict while writing.
        ++refused;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(admitted.load(), 3);
  EXPECT_EQ(refused.load(), 9);
  // The store is asked as well, since the answers given to the callers would not reveal a run that
  // was written and then reported as refused.
  auto counted =
      engine_.executions->CountUnfinishedTopLevelRunsOfAccount(Bg(), engine_.account, 100);
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, 3);
}

// A rerun that moves an ended run back to "running" takes a place as a trigger does: refused
// with the same answer while the user has none, writing nothing.
TEST_F(EngineTest, ARerunOfAnEndedRunNeedsAPlaceUnderTheRunLimits) {
  std::string id = engine_.Put("Rerun", Definition(ToolStep("a")));
  auto def = engine_.Load(id);
  ASSERT_TRUE(def);
  // One admission object is shared by the trigger handler and the execution service below, so
  // triggers and reruns are measured against the same limits: one run per user, no bound for the
  // server.
  auto admission = std::make_shared<RunAdmission>(engine_.executions, RunLimits{1, 0});
  TriggerHandler limited(engine_.instances, engine_.executions, engine_.initializer, engine_.locks,
                         base::Clock::Real(), admission);
  // The service is wired by hand to pass in that admission object. Its other parts come from the
  // engine, so it works on the same records, contexts and locks as the runner.
  ExecutionService::Deps cd;
  cd.executions = engine_.executions;
  cd.steps = engine_.steps;
  cd.definition_loader = engine_.loader;
  cd.contexts = engine_.contexts;
  cd.validator = std::make_shared<StepInputValidatorImpl>();
  cd.output_mapper = engine_.mapper;
  cd.locks = engine_.locks;
  cd.authorizer = engine_.authorizer;
  cd.children = engine_.starter;
  cd.admission = admission;
  ExecutionService control(cd);
  auto start = [&] {
    return limited.OnManualTrigger(Bg(), *def, json::object(), "user0000000000a");
  };

  auto first = start();
  ASSERT_TRUE(first);
  ASSERT_EQ(engine_.Drive(*runner_, first->id).state, "success");
  auto second = start();  // takes the user's one place
  ASSERT_TRUE(second);
  const StepRef ref = engine_.Ref(*first, engine_.Steps(first->id)["a"].id);
  // The rerun is tried several times so that a refusal with a side effect, such as a place taken
  // or a state already changed, would show in the next answer or in the two state checks after the
  // loop.
  for (int i = 0; i < 3; ++i) {
    auto refused = control.RerunStep(Bg(), ref, {});
    ASSERT_FALSE(refused);
    const auto* limit = base::As<RunLimitError>(refused.error());
    ASSERT_NE(limit, nullptr) << refused.error().Text();
    // The text is compared with a freshly built RunLimitError, which ties the answer to the one a
    // trigger gives without copying its wording into the test.
    EXPECT_EQ(refused.error().Text(), (RunLimitError{1, RunLimitScope::kUser}).Text());
  }
  EXPECT_EQ(engine_.Get(first->id).state, "success");
  EXPECT_EQ(engine_.Steps(first->id)["a"].state, "success");

  // Once the other run ended, the rerun takes the place, and a trigger is then refused.
  ASSERT_EQ(engine_.Drive(*runner_, second->id).state, "success");
  // With the second run finished the user has no run under way, so the rerun is admitted and moves
  // the first run back to "running". That fills the single place again, and the trigger that
  // follows has to be refused.
  ASSERT_TRUE(control.RerunStep(Bg(), ref, {}));
  EXPECT_EQ(engine_.Get(first->id).state, "running");
  EXPECT_FALSE(start());
}

TEST_F(EngineTest, RecoveryResetsOnlyStepsOfRunningExecutions) {
  std::string id = engine_.Put("Recover", Definition(ToolStep("a") + ToolStep("b")));
  WorkflowExecution live = engine_.Start(id);
  WorkflowExecution paused = engine_.Start(id);
  // Both runs get a step "running" with a start time and no task behind it, which is what a
  // process that ended in the middle of a step leaves in the store.
  for (const auto& e : {live, paused}) {
    auto s = engine_.Steps(e.id)["a"];
    s.state = "running";
    s.started_at = std::chrono::system_clock::now();
    ASSERT_TRUE(engine_.steps->Update(Bg(), s));
  }
  paused.state = "paused";
  ASSERT_TRUE(engine_.executions->Update(Bg(), paused));
  runner_->RecoverRunningSteps(Bg());
  auto a = engine_.Steps(live.id)["a"];
  EXPECT_EQ(a.state, "pending");
  // The start time has to go too: the executor keeps one it finds stored, so the repeated step
  // would otherwise appear to have started before the restart.
  EXPECT_FALSE(a.started_at);
  // The step of the paused run is left alone, because setting it back to pending is reserved for
  // runs that the runner is going to walk on with.
  EXPECT_EQ(engine_.Steps(paused.id)["a"].state, "running");
  EXPECT_EQ(engine_.Drive(*runner_, live.id).state, "success");
}

TEST_F(EngineTest, AHungToolTimesOutWithoutHoldingUpOtherRuns) {
  // Held by a shared pointer that the tool copies, because the thread of a timed-out task can
  // outlive the test body and must still be able to read the flag.
  auto release = std::make_shared<std::atomic<bool>>(false);
  engine_.AddTool("hang", [release](const base::Context&, const json&) {
    // Ignores its context on purpose.
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return base::Result<tools::ToolResult>(Ok(json::object()));
  });
  WorkflowExecution hung = engine_.Start(engine_.Put(
      "Hung", Definition("  - name: h\n    kind: tool\n    on_error: fail\n    timeout: 1\n"
                         "    config: {tool_name: hang}\n")));
  WorkflowExecution quick = engine_.Start(engine_.Put("Quick", Definition(ToolStep("a"))));
  auto started = std::chrono::steady_clock::now();
  // One poll handles both runs. The hung step gives up after its timeout of 1 second, although its
  // thread is still busy, and the quick run has to be finished when the poll returns.
  runner_->PollOnce();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(30));  // the hung tool never returns until released
  EXPECT_EQ(engine_.Get(quick.id).state, "success");
  WorkflowExecution failed = engine_.Get(hung.id);
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(engine_.Steps(hung.id)["h"].error_message,
            "step timed out after 1 seconds: context deadline exceeded");
  // This lets the abandoned thread leave its loop. Until then it would go on spinning behind the
  // remaining tests.
  release->store(true);
}

TEST_F(EngineTest, ACancelRequestStopsTheRunningStepAndTheRunEndsCancelled) {
  engine_.AddTool("slow", [](const base::Context& ctx, const json&) {
    // SleepFor returns early once the context ends, so this tool obeys a cancel but then reports
    // success. The step must still be stored as cancelled: the user's cancel wins over a good
    // result as it does over an error.
    ctx.SleepFor(std::chrono::seconds(30));
    return base::Result<tools::ToolResult>(Ok(json::object()));
  });
  WorkflowExecution run = engine_.Start(engine_.Put(
      "Slow", Definition("  - {name: s, kind: tool, on_error: fail, config: {tool_name: slow}}\n" +
                         ToolStep("after"))));
  // PollOnce blocks until the step is over, so it needs a thread of its own while the test watches
  // for "running" and sends the cancel.
  std::thread poll([&] { runner_->PollOnce(); });
  ASSERT_TRUE(WaitFor([&] { return engine_.Steps(run.id)["s"].state == "running"; }));
  std::string step_id = engine_.Steps(run.id)["s"].id;
  EXPECT_TRUE(engine_.control->CancelStep(Bg(), engine_.Ref(run, step_id)));
  poll.join();
  EXPECT_EQ(engine_.Get(run.id).state, "cancelled");
  EXPECT_EQ(engine_.Steps(run.id)["s"].state, "cancelled");
  // A cancelled step stops the walk as a failed one does, so the step after it stays pending and
  // is not marked skipped.
  EXPECT_EQ(engine_.Steps(run.id)["after"].state, "pending");
}

TEST_F(EngineTest, StopLeavesTheInterruptedStepForTheNextStart) {
  engine_.AddTool("slow", [](const base::Context& ctx, const json&) {
    ctx.SleepFor(std::chrono::seconds(120));
    return base::Result<tools::ToolResult>(Ok(json::object()));
  });
  WorkflowExecution run = engine_.Start(engine_.Put(
      "Slow",
      Definition("  - {name: s, kind: tool, on_error: fail, config: {tool_name: slow}}\n")));
  // Start lets the runner poll in the background, unlike the direct PollOnce calls of other tests,
  // because Stop has to interrupt a step that is really under way.
  ASSERT_TRUE(runner_->Start(Bg()));
  ASSERT_TRUE(WaitFor([&] { return engine_.Steps(run.id)["s"].state == "running"; }));
  auto [budget, cancel] = base::WithTimeout(Bg(), std::chrono::seconds(60));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(runner_->Stop(budget));
  // The bound lies well below both the tool's sleep of 120 seconds and the budget of 60, so
  // passing it means that Stop cancelled the task and did not wait for either to run out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
  // No outcome is written for the step or the run. To the store this looks like a process that
  // ended abruptly, so the same recovery handles both cases.
  EXPECT_EQ(engine_.Steps(run.id)["s"].state, "running");
  EXPECT_EQ(engine_.Get(run.id).state, "running");
  // The next start's recovery gives it back to the runner.
  runner_->RecoverRunningSteps(Bg());
  EXPECT_EQ(engine_.Steps(run.id)["s"].state, "pending");
}

TEST_F(EngineTest, ShutDownWaitsABoundedTimeForATaskThatIgnoresItsCancellation) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  engine_.AddTool("stubborn", [release](const base::Context&, const json&) {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return base::Result<tools::ToolResult>(Ok(json::object()));
  });
  WorkflowExecution run = engine_.Start(engine_.Put(
      "Stubborn",
      Definition("  - {name: s, kind: tool, on_error: fail, config: {tool_name: stubborn}}\n")));
  // A separate runner, because this test destroys it while its task is still busy. The release
  // flag is shared with the tool for the same reason as in the hung tool test: the task may
  // outlive the runner.
  auto runner = engine_.MakeRunner(std::chrono::milliseconds(20), std::chrono::milliseconds(300));
  ASSERT_TRUE(runner->Start(Bg()));
  ASSERT_TRUE(WaitFor([&] { return engine_.Steps(run.id)["s"].state == "running"; }));
  // Stop with no deadline of its own, then the runner's end: neither waits for the task.
  auto stopping = std::async(std::launch::async, [&runner] {
    (void)runner->Stop(Bg());
    // Destroying the runner in the same asynchronous call puts its destructor under the time bound
    // as well. A destructor that joined the stuck thread would be noticed just like a Stop that
    // waits.
    runner.reset();
  });
  // The answer is kept and checked later, since the tool has to be released first. A future from
  // std::async blocks in its destructor until the call ends, so leaving the test here with the
  // tool still looping could hang it.
  bool went_on = stopping.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release->store(true);
  stopping.wait();
  EXPECT_TRUE(went_on);
  // The interrupted step is left for the next start's recovery.
  EXPECT_EQ(engine_.Steps(run.id)["s"].state, "running");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the task's thread ends
}

// ---- Inputs and the tool steps

TEST_F(EngineTest, ToolArgumentsMergeInputsTheConfigDoesNotConsume) {
  // The three inputs cover the three cases of the merge. "doc" is used by the expression for
  // document_id and so is not passed again under its own name, "extra" is not mentioned in the
  // config and is added as it is, and "note" exists in both places, where the config wins.
  std::string yaml = Definition(
      "  - name: read\n    kind: tool\n    on_error: fail\n    config:\n      tool_name: echo\n"
      "      document_id: \"{{ doc }}\"\n      note: from config\n    inputs:\n"
      "      - {name: doc, type: string, value_source: provided, default: abcdefghij12345}\n"
      "      - {name: extra, type: number, value_source: provided, default: 3}\n"
      "      - {name: note, type: string, value_source: provided, default: from input}\n");
  WorkflowExecution run = engine_.Start(engine_.Put("Args", yaml));
  EXPECT_EQ(engine_.Drive(*runner_, run.id).state, "success");
  ASSERT_EQ(echo_->Calls().size(), 1u);
  EXPECT_EQ(echo_->Calls()[0],
            json({{"document_id", "abcdefghij12345"}, {"note", "from config"}, {"extra", 3}}));
  // The tool runs under the run's account and the user who started it, and it is also marked as a
  // system call. A tool that checks permissions depends on all three.
  auth::CallerInfo caller = echo_->Callers()[0];
  EXPECT_EQ(caller.account_id, engine_.account);
  EXPECT_EQ(caller.user_id, "user00000000001");
  EXPECT_TRUE(caller.system);
  auto step = engine_.Steps(run.id)["read"];
  // The resolved inputs are stored with the step, including those that were not written in its
  // config, so the record shows what the step worked with.
  EXPECT_EQ(step.inputs["extra"], 3);
  EXPECT_EQ(step.outputs["text"], "done");
  EXPECT_EQ(step.outputs["succeeded"], true);
}

TEST_F(EngineTest, ResolvedInputsAndArgumentsAreLoggedAsKeysOnly) {
  auto capture = std::make_shared<log::CaptureWriter>();
  // The lowest level is switched on so that the most detailed lines are examined too. The capture
  // is attached afterwards, on top of the logger this call has just set up.
  log::SetupFromSettings("trace", false, false, true);
  log::SetProcessLogger(log::ProcessLogger().Output(capture));
  std::string yaml = Definition(
      "  - name: call\n    kind: tool\n    on_error: fail\n    config:\n      tool_name: echo\n"
      "      token: \"{{ secret }}\"\n    inputs:\n"
      "      - {name: secret, type: string, value_source: provided, default: sk-live-12345}\n");
  WorkflowExecution run = engine_.Start(engine_.Put("Secret", yaml));
  EXPECT_EQ(engine_.Drive(*runner_, run.id).state, "success");
  // The logger is put back before the checks, so a failing expectation cannot leave the capture in
  // place for later tests.
  log::ResetForTesting();
  bool saw_tool = false;
  for (const auto& line : capture->Lines()) {
    EXPECT_EQ(line.find("sk-live-12345"), std::string::npos) << line;
    // Without this, a run that logged nothing at all would pass. The line about the tool proves
    // that the place where the arguments are at hand was reached and captured.
    saw_tool = saw_tool || line.find("Executing tool") != std::string::npos;
  }
  EXPECT_TRUE(saw_tool);
  // The tool did receive the real value, so the log is clear of it because of how it is written
  // and not because the value got lost on the way.
  EXPECT_EQ(echo_->Calls()[0]["token"], "sk-live-12345");
}

TEST_F(EngineTest, InputResolutionTable) {
  // Each input of step b stands for one rule of resolution, and the names n and w exist among the
  // workflow inputs as well, so that the order of precedence matters. The resolver is called
  // directly, without running step a.
  std::string yaml = Definition(
      ToolStep("a", "", "    outputs:\n      - {name: value, type: number, format: json}\n") +
          ToolStep(
              "b", "",
              "    inputs:\n"
              "      - {name: n, type: number, value_source: provided, default: 1}\n"
              "      - {name: w, type: string, value_source: provided}\n"
              "      - {name: e, type: number, value_source: from_expression, "
              "expression: \"{{ steps.a.outputs.value }}\"}\n"
              "      - {name: list, type: array, value_source: provided, default: \"[1, 2]\"}\n"
              "      - {name: copy, type: string, value_source: from_expression, "
              "expression: \"{{ workflow_inputs.w }}\"}\n"),
      "workflow_inputs:\n  - {name: n, type: number}\n  - {name: w, type: string}\n");
  WorkflowExecution run = engine_.Start(engine_.Put("Inputs", yaml), {{"n", 9}, {"w", "wf"}});
  auto def = engine_.Load(run.workflow_id);
  // The environment is built by hand: the workflow inputs, then the outputs of earlier steps by
  // step name, here a with the value 4. The third part is left empty because none of these
  // expressions needs it.
  ExecutionContext env{run.inputs, {{"a", {{"outputs", {{"value", 4}}}}}}, json::object()};
  auto step = engine_.Steps(run.id)["b"];
  auto got = engine_.factory->ResolveStepInputs(Bg(), step, *def->steps[1], env);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)["n"], 1);     // the default wins over the workflow input
  EXPECT_EQ((*got)["w"], "wf");  // no default: the workflow input of that name
  EXPECT_EQ((*got)["e"], 4);     // an expression over an earlier step
  // The default is the text "[1, 2]", but the input is declared as an array, so the text is parsed
  // into one and not passed on as a string.
  EXPECT_EQ((*got)["list"], json::array({1, 2}));
  EXPECT_EQ((*got)["copy"], "wf");
  // A failed step's outputs are invisible to expressions.
  ExecutionContext no_steps{run.inputs, json::object(), json::object()};
  got = engine_.factory->ResolveStepInputs(Bg(), step, *def->steps[1], no_steps);
  ASSERT_TRUE(got);
  // A missing step gives null and not an error, so a step that refers to it can still be started
  // and has to cope with the null itself.
  EXPECT_TRUE((*got)["e"].is_null());
}

TEST_F(EngineTest, PromptInterpolationTable) {
  auto interpolator = NewPromptTemplateInterpolator(engine_.parser, engine_.resolver);
  ExecutionContext env{{{"audience", "staff"}, {"big", 1000000.0}}, json::object(), json::object()};
  // These are the step's own inputs, which a template reads by their bare names. Values of the
  // workflow need the prefix workflow_inputs, so the bare "audience" in one of the cases is an
  // undefined variable.
  json inputs = {{"text", "abc"}, {"ids", json::array({"a", "b"})}};
  struct Case {
    std::string tmpl, want, error;
  };
  // The pairs to compare are the two kinds of absence: a missing member of a known object becomes
  // empty text, while an unknown top-level name is an error. An array is inserted as compact JSON
  // and text without placeholders comes back unchanged.
  const Case cases[] = {
      {"Summarise {{ text }} for {{ workflow_inputs.audience }}", "Summarise abc for staff", ""},
      {"no placeholders", "no placeholders", ""},
      {"{{ ids }}", "[\"a\",\"b\"]", ""},
      {"{{ workflow_inputs.missing }}!", "!", ""},
      {"{{ audience }}", "",
       "failed to resolve expression \"audience\" in prompt template: variable \"audience\" is not "
       "defined in the environment"},
      {"{{ }}", "", "failed to parse expression \"\" in prompt template"},
  };
  for (const Case& c : cases) {
    auto got = interpolator->Interpolate(Bg(), c.tmpl, inputs, &env);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.tmpl << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.tmpl;
      // Errors are compared by their beginning, so that details added behind it, for example by
      // the expression parser for the empty placeholder, do not matter.
      EXPECT_TRUE(got.error().Text().starts_with(c.error)) << got.error().Text();
    }
  }
}

TEST_F(EngineTest, McpToolStepsPassOnlyTheirConfiguration) {
  // Unlike a local tool step, this kind does not merge leftover inputs into the call: "unused" is
  // resolved but must not arrive. "term" gets through just because the config refers to it in q.
  std::string yaml = Definition(
      "  - name: remote\n    kind: mcp_tool\n    on_error: fail\n    config:\n"
      "      mcp_server_id: srv000000000001\n      mcp_tool_name: lookup\n      q: \"{{ term }}\"\n"
      "    inputs:\n      - {name: term, type: string, value_source: provided, default: cats}\n"
      "      - {name: unused, type: string, value_source: provided, default: x}\n");
  // The server id must belong to the account for the resource check.
  db_.Put("mcp_servers", {{"id", "srv000000000001"},
                          {"name", "srv"},
                          {"url", "http://127.0.0.1:1/mcp"},
                          {"account", engine_.account}});
  WorkflowExecution run = engine_.Start(engine_.Put("Mcp", yaml));
  EXPECT_EQ(engine_.Drive(*runner_, run.id).state, "success");
  ASSERT_EQ(engine_.mcp->calls.size(), 1u);
  EXPECT_EQ(
      engine_.mcp->calls[0],
      json({{"server", "srv000000000001"}, {"tool", "lookup"}, {"arguments", {{"q", "cats"}}}}));
}

TEST_F(EngineTest, AResourceRemovedAfterSavingFailsTheNextStepStart) {
  // The agent exists but belongs to another account than the workflow, so the lookup by id alone
  // would succeed. The check made when the step starts also has to compare the account.
  db_.Put("agents", {{"id", "agent0000000001"},
                     {"name", "helper"},
                     {"system_prompt", "be brief"},
                     {"account", engine_.other_account}});
  std::string yaml = Definition(
      "  - name: ask\n    kind: agent\n    on_error: fail\n    config: {agent_id: agent0000000001, "
      "prompt: hi}\n");
  WorkflowExecution run = engine_.Start(engine_.Put("Foreign", yaml));
  runner_->PollOnce();
  auto step = engine_.Steps(run.id)["ask"];
  EXPECT_EQ(step.state, "failed");
  EXPECT_TRUE(step.error_message.starts_with("workflow resource validation failed: "))
      << step.error_message;
  // No request reached the agent, so the ownership check comes before the call and not after a
  // reply was already produced.
  EXPECT_TRUE(engine_.agent->Requests().empty());
}

// ---- Agent steps

TEST_F(EngineTest, AnAgentStepCorrectsItsReplyUntilItValidates) {
  db_.Put("agents", {{"id", "agent0000000001"},
                     {"name", "helper"},
                     {"system_prompt", "be brief"},
                     {"account", engine_.account}});
  std::string yaml = Definition(
      "  - name: ask\n    kind: agent\n    on_error: fail\n    config:\n"
      "      agent_id: agent0000000001\n      prompt: \"Title for {{ workflow_inputs.topic }}\"\n"
      "    outputs:\n      - name: result\n        type: object\n        format: json\n"
      "        description: The title\n        schema: {type: object, required: [title]}\n",
      "workflow_inputs:\n  - {name: topic, type: string, default: owls}\n");
  // Three replies, each with its input tokens: one that is no JSON, one that is JSON but lacks the
  // required title, and one that is valid inside a code fence. The first two each cause a further
  // request, and the fence of the third has to be removed before parsing.
  engine_.agent->Push("not json at all", 100);
  engine_.agent->Push("{\"x\": 1}", 40);
  engine_.agent->Push("```json\n{\"title\": \"Owls\"}\n```", 2);
  WorkflowExecution run = engine_.Start(engine_.Put("Agent", yaml));
  EXPECT_EQ(engine_.Drive(*runner_, run.id).state, "success");
  auto requests = engine_.agent->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].content, "Title for owls");
  EXPECT_EQ(requests[0].chat_id, "");
  EXPECT_EQ(requests[0].scope_type, "workflow");
  // The first request opens a chat and the corrections continue in it, so the agent sees its
  // rejected reply together with the issues listed in the new message.
  EXPECT_EQ(requests[1].chat_id, "chat00000000001");
  EXPECT_TRUE(requests[1].content.starts_with(
      "Your previous reply failed validation.\n\nIssues:\nrequired JSON response not found"))
      << requests[1].content;
  EXPECT_NE(requests[2].content.find("Required fields: title"), std::string::npos);
  auto outputs = engine_.Steps(run.id)["ask"].outputs;
  EXPECT_EQ(outputs["result"], json({{"title", "Owls"}}));
  // Usage is added up over all attempts, 100 + 40 + 2 = 142, and not taken from the reply that was
  // accepted. The message id below is, in contrast, that of the last reply.
  EXPECT_EQ(outputs["usage_input_tokens"], 142);
  EXPECT_EQ(outputs["chat_id"], "chat00000000001");
  EXPECT_EQ(outputs["message_id"], "msg000000000003");
}

// ---- Child runs

std::string ChildDefinition() {
  // A child that succeeds for every id except "b", for which its tool fails with "bad item b". Its
  // workflow output "value" repeats the id, which lets a parent's results be matched to their
  // items. The text does not go through fmt::format, so its double braces reach the YAML as they
  // stand.
  return Definition(
      "  - name: work\n    kind: tool\n    on_error: fail\n    config:\n      tool_name: echo\n"
      "      value: \"{{ workflow_inputs.id }}\"\n      fail: \"{{ workflow_inputs.id == 'b' }}\"\n"
      "      why: \"bad item {{ workflow_inputs.id }}\"\n"
      "    outputs:\n      - {name: value, type: string, format: text}\n",
      "workflow_inputs:\n  - {name: id, type: string, required: true}\n"
      "workflow_outputs:\n  - {name: value, step_id: work, field: value}\n");
}

TEST_F(EngineTest, ASubworkflowStepWaitsForItsChildAndTakesItsOutputs) {
  std::string child = engine_.Put("Child", ChildDefinition());
  // The text passes through fmt::format, so each brace meant for the YAML is written twice and the
  // single pair receives the child's id.
  std::string parent = engine_.Put(
      "Parent", Definition(fmt::format("  - name: sub\n    kind: subworkflow\n    on_error: fail\n"
                                       "    config: {{workflow_id: {}}}\n    inputs:\n"
                                       "      - {{name: id, type: string, value_source: provided, "
                                       "default: a}}\n",
                                       child)));
  WorkflowExecution run = engine_.Start(parent);
  // One poll starts the child and leaves the step waiting. The step does not hold a thread
  // meanwhile: the link to the child is the execution id in its outputs, which a later poll
  // follows.
  runner_->PollOnce();
  auto waiting = engine_.Steps(run.id)["sub"];
  ASSERT_EQ(waiting.state, "awaiting_subworkflow") << waiting.error_message;
  EXPECT_EQ(waiting.outputs["subworkflow_state"], "running");
  WorkflowExecution kid = engine_.Get(waiting.outputs["subworkflow_execution_id"]);
  EXPECT_EQ(kid.parent_execution_id, run.id);
  // The child carries on the user who triggered the parent, so tools called inside it act for the
  // same person.
  EXPECT_EQ(TriggeredByUserID(kid), "user00000000001");
  EXPECT_EQ(engine_.Drive(*runner_, run.id).state, "success");
  auto done = engine_.Steps(run.id)["sub"];
  // The child's workflow outputs become outputs of the waiting step under their own names, next to
  // the bookkeeping fields, where steps after it could read them.
  EXPECT_EQ(done.outputs["value"], "a");
  EXPECT_EQ(done.outputs["subworkflow_state"], "success");
}

TEST_F(EngineTest, AForeachLoopGivesOrderedResultsAndNamesTheFailedChild) {
  std::string child = engine_.Put("Child", ChildDefinition());
  // Each item is passed to its child as the input "id", so the child for "b", at index 1, is the
  // one that fails.
  std::string parent = engine_.Put(
      "Loop", Definition(fmt::format("  - name: each\n    kind: loop\n    on_error: fail\n"
                                     "    config:\n      mode: foreach\n"
                                     "      items: [a, b, c]\n      item_input: id\n"
                                     "      workflow_id: {}\n",
                                     child)));
  WorkflowExecution run = engine_.Start(parent);
  WorkflowExecution done = engine_.Drive(*runner_, run.id);
  EXPECT_EQ(done.state, "failed");
  auto each = engine_.Steps(run.id)["each"];
  EXPECT_EQ(each.state, "failed");
  EXPECT_EQ(each.error_message, "index 1: step 'work' failed: bad item b");
  EXPECT_EQ(each.outputs["items_count"], 3);
  // The failure in the middle does not cut the loop short: "c" still has its result. The failed
  // child keeps its place with a null value and its error, so a result's position matches the
  // item's index.
  EXPECT_EQ(
      each.outputs["results"],
      json::parse(
          R"([{"value":"a"},{"value":null,"subworkflow_error":"step 'work' failed: bad item b"},)"
          R"({"value":"c"}])"));
  EXPECT_EQ(each.outputs["subworkflow_executions"][2]["index"], 2);
}

TEST_F(EngineTest, ALoopThatFailsPartWayCancelsTheChildrenItStarted) {
  std::string child = engine_.Put("Child", ChildDefinition());
  // The mapping reads the member x of each item. The first item is an object and its child is
  // started. The second is plain text without such a member, so the evaluation fails at index 1
  // with one child already running.
  std::string parent = engine_.Put(
      "Broken", Definition(fmt::format(
                    "  - name: each\n    kind: loop\n    on_error: fail\n    config:\n"
                    "      mode: foreach\n      items: [{{x: a}}, plain]\n      workflow_id: {}\n"
                    "      input_mappings:\n        - {{input: id, value: \"{{{{ "
                    "context.loop_item.x }}}}\"}}\n",
                    child)));
  WorkflowExecution run = engine_.Start(parent);
  runner_->PollOnce();
  auto each = engine_.Steps(run.id)["each"];
  EXPECT_EQ(each.state, "failed");
  EXPECT_NE(each.error_message.find("evaluate input_mappings[\"id\"] at index 1"),
            std::string::npos)
      << each.error_message;
  auto children = engine_.executions->ListByParentExecutionID(Bg(), run.id);
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ(children->front().state, "cancelled");
  // The child's step had not begun, so it is skipped. A step that was already waiting when its run
  // was cancelled ends as "cancelled" instead, as the last test of the file shows.
  EXPECT_EQ(engine_.Steps(children->front().id)["work"].state, "skipped");
}

TEST_F(EngineTest, AChildOnTheParentChainAndTooDeepNestingAreRefused) {
  // Two definitions that call each other (stored without the save checks).
  std::string a =
      engine_.Put("A", Definition("  - {name: x, kind: human_approval, on_error: fail}\n"));
  std::string b = engine_.Put(
      "B", Definition(fmt::format("  - {{name: call, kind: subworkflow, on_error: fail, config: "
                                  "{{workflow_id: {}}}}}\n",
                                  a)));
  auto rec = db_.Get("wf_workflow_definitions", a);
  rec.Set("yaml",
          Definition(fmt::format("  - {{name: call, kind: subworkflow, on_error: fail, config: "
                                 "{{workflow_id: {}}}}}\n",
                                 b)));
  ASSERT_TRUE(db_.store().SaveNoValidate(rec));
  // The run of A starts B, and B's step would start A again. The refusal happens at that second
  // call, so B fails first and its failure then ends A.
  WorkflowExecution run = engine_.Start(a);
  WorkflowExecution done = engine_.Drive(*runner_, run.id);
  EXPECT_EQ(done.state, "failed");
  auto call = engine_.Steps(run.id)["call"];
  EXPECT_EQ(call.state, "failed");
  // The child (B) failed because its own child would have been A again.
  WorkflowExecution child = engine_.Get(call.outputs["subworkflow_execution_id"]);
  EXPECT_EQ(child.workflow_id, b);
  auto refused = engine_.Steps(child.id)["call"];
  EXPECT_NE(refused.error_message.find("already runs in the parent chain"), std::string::npos)
      << refused.error_message;

  // A run with ten levels of parents takes no child below it.
  std::string parent_id;
  WorkflowExecution tip;
  // Eleven runs, each the child of the one before, give the last one ten parents. Each has a
  // definition of its own, so it is the depth that is refused and not a workflow repeated in the
  // chain.
  for (int i = 0; i < 11; ++i) {
    WorkflowExecution e;
    e.workflow_id = engine_.Put(
        fmt::format("L{}", i), Definition("  - {name: x, kind: human_approval, on_error: fail}\n"));
    e.state = "running";
    e.parent_execution_id = parent_id;
    ASSERT_TRUE(engine_.executions->Create(Bg(), e));
    parent_id = e.id;
    tip = e;
  }
  // The starter needs the step on whose behalf the child would be started, and the runs above were
  // written without any step records.
  WorkflowExecutionStep step;
  step.workflow_execution_id = tip.id;
  step.step_name = "x";
  step.state = "running";
  ASSERT_TRUE(engine_.steps->Create(Bg(), step));
  auto deep = engine_.starter->Start(Bg(), &tip, &step, engine_.Load(a).get(), json::object());
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(),
            "subworkflow execution starter: nesting depth exceeds the maximum of 10");
}

// A loop count that evaluates to a number far outside the integers is refused by its range,
// never converted first.
TEST_F(EngineTest, ALoopCountIsCheckedOnTheNumberItEvaluatesTo) {
  std::string child = engine_.Put("Child", ChildDefinition());
  std::string parent = engine_.Put(
      "Times", Definition(fmt::format("  - name: each\n    kind: loop\n    on_error: fail\n"
                                      "    config:\n      mode: times\n"
                                      "      count: \"{{{{ workflow_inputs.n }}}}\"\n"
                                      "      index_input: id\n      workflow_id: {}\n",
                                      child),
                          "workflow_inputs:\n  - {name: n, type: number, required: true}\n"));
  // The allowed range is 1 to 100. 9.3e18 lies just above the largest signed 64-bit integer, about
  // 9.22e18, where a conversion made before the check would no longer give a meaningful number.
  // 2.5 lies inside the range and is refused because it is not whole.
  const std::pair<json, std::string> cases[] = {
      {1e300, "count must be at most 100, got 1e+300"},
      {-1e300, "count must be at least 1, got -1e+300"},
      {9.3e18, "count must be at most 100, got 9300000000000000000"},
      {2.5, "count must be a whole number, got 2.5"},
  };
  for (const auto& [n, want] : cases) {
    SCOPED_TRACE(n.dump());
    WorkflowExecution run = engine_.Start(parent, {{"n", n}});
    EXPECT_EQ(engine_.Drive(*runner_, run.id).state, "failed");
    auto each = engine_.Steps(run.id)["each"];
    EXPECT_EQ(each.state, "failed");
    EXPECT_NE(each.error_message.find(want), std::string::npos) << each.error_message;
    auto children = engine_.executions->ListByParentExecutionID(Bg(), run.id);
    ASSERT_TRUE(children);
    // No child exists after the refusal, so the count is checked before the first one is started.
    EXPECT_TRUE(children->empty());
  }
}

// Inputs too large to be stored fail the step with a short reason; it does not stay pending
// and come back on every tick.
TEST_F(EngineTest, AStepWhoseInputsCannotBeStoredFailsWithAShortReason) {
  // The expression joins the same input 64 times. With 20,000 bytes each that makes 1,280,000
  // bytes, above the limit of 1,048,576, although the input itself is far below it.
  std::string sum = "workflow_inputs.s";
  for (int i = 1; i < 64; ++i) sum += " + workflow_inputs.s";
  const std::string big_inputs = "workflow_inputs:\n  - {name: s, type: string, required: true}\n";
  struct Case {
    std::string label;
    std::string inputs;  // the step's input definitions
    size_t bytes;        // of the workflow input s
    std::string want;
  };
  // The second case stays under the limit with each value: s and t have 600,000 bytes apiece and
  // are refused for their sum of 1,200,000. Input s has neither a default nor an expression, so it
  // takes the workflow input of the same name.
  const Case cases[] = {
      {"an expression result over the limit",
       "      - {name: joined, type: string, value_source: from_expression, expression: \"{{ " +
           sum + " }}\"}\n",
       20'000, "the result is larger than 1048576 bytes; pass less data through one expression"},
      {"inputs over the limit together",
       "      - {name: s, type: string}\n"
       "      - {name: t, type: string, value_source: from_expression, expression: \"{{ "
       "workflow_inputs.s }}\"}\n",
       600'000,
       "the resolved inputs of step 'big' are larger than 1048576 bytes; pass less data into the "
       "step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string id =
        engine_.Put("Big " + c.label,
                    Definition(ToolStep("big", "", "    inputs:\n" + c.inputs) + ToolStep("after"),
                               big_inputs));
    WorkflowExecution run = engine_.Start(id, {{"s", std::string(c.bytes, 'x')}});
    WorkflowExecution done = engine_.Drive(*runner_, run.id, 5);
    EXPECT_EQ(done.state, "failed");
    auto big = engine_.Steps(run.id)["big"];
    EXPECT_EQ(big.state, "failed");
    EXPECT_NE(big.error_message.find(c.want), std::string::npos) << big.error_message;
    EXPECT_LE(big.error_message.size(), kMaxStepReasonBytes);
    EXPECT_EQ(engine_.Steps(run.id)["after"].state, "pending");
    // The tool was not called, so the size is checked before the task starts and the failure has
    // no outside effect.
    EXPECT_TRUE(echo_->Calls().empty());
  }
}

// Sizes as the record store measures them: a text of control characters takes six bytes a
// character in JSON. A step whose outputs pass the limit only so fails (it never stays
// "running"), and a run whose workflow outputs pass it ends "failed" and gives its place back.
TEST_F(EngineTest, OutputsTheRecordsCannotHoldEndTheStepOrTheRunFailed) {
  const std::string escaped(200'000, '\x01');  // 200 KB of text, 1.2 MB of JSON
  const std::string part(400'000, 'x');        // over the limit once mapped three times
  // The tool reads both strings by reference, so they have to outlive every run driven in this
  // test. The "size" from the step's config chooses between them.
  engine_.AddTool("blow", [&](const base::Context&, const json& args) {
    return base::Result<tools::ToolResult>(
        Ok({{"blob", args.value("size", "") == "part" ? part : escaped}}));
  });
  auto blow = [](const std::string& size) {
    return fmt::format(
        "  - name: big\n    kind: tool\n    on_error: fail\n    config: {{tool_name: blow, size: "
        "{}}}\n    outputs:\n      - {{name: blob, type: string, format: text}}\n",
        size);
  };

  // Both step_id and run_id hold ids of definitions. The names say what is expected to fail: the
  // step in the first case, the run in the second.
  std::string step_id = engine_.Put("Escaped", Definition(blow("escaped") + ToolStep("after")));
  WorkflowExecution run = engine_.Start(step_id);
  EXPECT_EQ(engine_.Drive(*runner_, run.id, 5).state, "failed");
  auto big = engine_.Steps(run.id)["big"];
  EXPECT_EQ(big.state, "failed");
  EXPECT_EQ(big.error_message,
            "the outputs of step 'big' are larger than 1048576 bytes and were not kept; have the "
            "step return less data");
  EXPECT_EQ(engine_.Steps(run.id)["after"].state, "pending");

  // One copy of the 400,000 bytes fits into the step's record, so the step succeeds. The workflow
  // outputs map it to a, b and c, which makes 1,200,000 bytes and is too much for the record of
  // the run.
  std::string run_id =
      engine_.Put("Mapped", Definition(blow("part"),
                                       "workflow_outputs:\n  - {name: a, step_id: big, field: "
                                       "blob}\n  - {name: b, step_id: big, field: blob}\n"
                                       "  - {name: c, step_id: big, field: blob}\n"));
  auto def = engine_.Load(run_id);
  ASSERT_TRUE(def);
  TriggerHandler limited(engine_.instances, engine_.executions, engine_.initializer, engine_.locks,
                         base::Clock::Real(), RunLimits{1, 0});
  auto first = limited.OnManualTrigger(Bg(), *def, json::object(), "user0000000000a");
  ASSERT_TRUE(first);
  WorkflowExecution done = engine_.Drive(*runner_, first->id, 5);
  EXPECT_EQ(done.state, "failed");
  EXPECT_EQ(done.error_message,
            "the workflow outputs are larger than 1048576 bytes and were not kept; map less data "
            "into the workflow outputs");
  EXPECT_TRUE(done.outputs.is_null() || done.outputs.empty()) << done.outputs.dump().substr(0, 200);
  EXPECT_EQ(engine_.Steps(first->id)["big"].state, "success");
  // The user may have a single unfinished run, so this second trigger is admitted only if the
  // failed run was really ended. A run that stayed "running" because its outputs could not be
  // saved would block the user here.
  EXPECT_TRUE(limited.OnManualTrigger(Bg(), *def, json::object(), "user0000000000a"));
}

// The failures of many children join to more than an error message holds: the loop still ends,
// with the message cut to fit, and so does the run.
TEST_F(EngineTest, ALoopOfManyFailingChildrenEndsWithItsMessageCutToFit) {
  // Each child contributes about 230 bytes, the prefix with its index and step name plus 200
  // letters, so 40 of them come to more than 9,000 bytes before the message is cut.
  std::string child = engine_.Put(
      "Failing",
      Definition(ToolStep("work", "      fail: true\n      why: " + std::string(200, 'w') + "\n")));
  std::string parent = engine_.Put(
      "Loop", Definition(fmt::format("  - name: each\n    kind: loop\n    on_error: fail\n"
                                     "    config: {{mode: times, count: 40, workflow_id: {}}}\n",
                                     child)));
  WorkflowExecution run = engine_.Start(parent);
  WorkflowExecution done = engine_.Drive(*runner_, run.id, 20);
  EXPECT_EQ(done.state, "failed");
  auto each = engine_.Steps(run.id)["each"];
  EXPECT_EQ(each.state, "failed");
  EXPECT_LE(each.error_message.size(), kMaxRecordTextBytes);
  EXPECT_TRUE(each.error_message.starts_with("index 0: step 'work' failed: www"))
      << each.error_message.substr(0, 60);
  // Both ends of the joined text survive, the first failure and the last one in full, so the part
  // that gives way lies in the middle.
  EXPECT_TRUE(
      each.error_message.ends_with("index 39: step 'work' failed: " + std::string(200, 'w')));
  EXPECT_LE(done.error_message.size(), kMaxRecordTextBytes);
  // The run puts its own prefix in front of the step's message, which is already cut to fit, so
  // the limit has to be applied again at this level.
  EXPECT_TRUE(done.error_message.starts_with("step 'each' failed: index 0: "));
  // Just the message is shortened. The results still list all 40 children, where each failure can
  // be looked up.
  EXPECT_EQ(each.outputs["results"].size(), 40u);
}

// A loop over loops: the bound on the runs below one top-level run fails the step that would
// pass it before it starts any child, and cancelling the top-level run's waiting loop step ends
// every run below it.
TEST_F(EngineTest, TheRunsBelowATopLevelRunAreBoundedAndCancelledTogether) {
  // An engine of its own on the same database, with 5 as the bound on the runs below one top-level
  // run. It comes with its own control service and needs its own runner, so runner_ is not used
  // here.
  Engine limited{db_, base::Clock::Real(), 5};
  auto runner = limited.MakeRunner();
  // The leaf waits for an approval that nobody gives, so its runs do not end by themselves and the
  // tree is still alive when it is cancelled.
  std::string leaf =
      limited.Put("Leaf", Definition("  - {name: wait, kind: human_approval, on_error: fail}\n"));
  auto loop_over = [&](const std::string& name, const std::string& target, int count) {
    return limited.Put(
        name, Definition(fmt::format("  - name: each\n    kind: loop\n    on_error: fail\n"
                                     "    config: {{mode: times, count: {}, workflow_id: {}}}\n",
                                     count, target)));
  };
  // Unbounded, the tree would hold 3 middle runs and 2 leaves under each, 9 in all. With the bound
  // of 5, the three middle runs and the leaves of one of them fit, and the other two middle runs
  // would each bring the number to 7.
  std::string middle = loop_over("Middle", leaf, 2);
  std::string top = loop_over("Top", middle, 3);
  WorkflowExecution run = limited.Start(top);
  // A fixed number of polls instead of Drive, because the waiting leaves keep the top-level run
  // from reaching an end at this point.
  for (int i = 0; i < 6; ++i) runner->PollOnce();

  auto middles = limited.executions->ListByParentExecutionID(Bg(), run.id);
  ASSERT_TRUE(middles);
  ASSERT_EQ(middles->size(), 3u);
  // The test counts outcomes and does not name a particular run, since which of the middle runs
  // gets the last two places depends on the order in which they are walked.
  int refused = 0, waiting = 0;
  for (const auto& m : *middles) {
    auto each = limited.Steps(m.id)["each"];
    if (each.state == "failed") {
      ++refused;
      EXPECT_EQ(m.state, "failed");
      // The step asks for both of its leaves at once: 5 started already plus 2 is over the limit.
      // No leaf is started for it, so the total checked below is exactly 5.
      EXPECT_NE(each.error_message.find(
                    "starting 2 more child runs would pass the limit of 5 runs below one "
                    "top-level run (5 started already)"),
                std::string::npos)
          << each.error_message;
    } else {
      ++waiting;
      EXPECT_EQ(each.state, "awaiting_loop");
    }
  }
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(waiting, 1);
  auto below = limited.executions->CountDescendants(Bg(), run.id, 100);
  ASSERT_TRUE(below);
  EXPECT_EQ(*below, 5);
  // Two of its children have failed, but the top loop still waits for the third. A loop is judged
  // once all its children have ended, which is why there is still a waiting step to cancel.
  EXPECT_EQ(limited.Steps(run.id)["each"].state, "awaiting_loop");

  ASSERT_TRUE(
      limited.control->CancelStep(Bg(), limited.Ref(run, limited.Steps(run.id)["each"].id)));
  EXPECT_EQ(limited.Drive(*runner, run.id).state, "cancelled");
  for (const auto& m : *middles) {
    WorkflowExecution now = limited.Get(m.id);
    // A middle run that had already been refused keeps its state "failed": the cancel reaches runs
    // that are still open and does not rewrite those that have ended.
    EXPECT_TRUE(now.state == "cancelled" || now.state == "failed") << now.state;
    auto leaves = limited.executions->ListByParentExecutionID(Bg(), m.id);
    ASSERT_TRUE(leaves);
    // The refused middle runs have no leaves, so this loop does its work for the one that was
    // waiting. Its two leaves and their approval steps must be cancelled as well, two levels below
    // the step that was cancelled.
    for (const auto& l : *leaves) {
      EXPECT_EQ(limited.Get(l.id).state, "cancelled");
      EXPECT_EQ(limited.Steps(l.id)["wait"].state, "cancelled");
    }
  }
}

}  // namespace
}  // namespace tallowfen::workflow
