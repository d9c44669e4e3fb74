// Child runs of loop and sub-workflow steps that nothing would wait for: those of a step that a
// rerun or the start-up recovery resets, those beyond the first page of a cancel, those started
// while a cancel or a stop reached the loop, and runs an earlier process left "preparing".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/wait.h"
#include "workflow/engine_fixture.h"

namespace tallowfen::workflow {
namespace {

using nlohmann::json;
using tallowfen::testing::WaitFor;
using testing::Definition;
using testing::Engine;
using testing::Ok;

base::Context ChildBg() { return base::Context::Background(); }

// Starts children through the real starter; the start numbered `hold_at` (from 1) waits until
// its context ends (a cancel or a stop reaching the loop) before it goes on.
class HeldChildStarter final : public SubworkflowExecutionStarter {
 public:
  HeldChildStarter(std::shared_ptr<SubworkflowExecutionStarter> inner, int hold_at)
      : inner_(std::move(inner)), hold_at_(hold_at) {}
  base::Result<WorkflowExecution> Start(const base::Context& ctx, const WorkflowExecution* parent,
                                        const WorkflowExecutionStep* parent_step,
                                        const WorkflowDefinition* child,
                                        const Value& inputs) override {
    if (++starts_ == hold_at_) {
      held = true;
      (void)WaitFor([&] { return ctx.Done(); }, std::chrono::seconds(30));
      auto run = inner_->Start(ctx, parent, parent_step, child, inputs);
      released = true;
      return run;
    }
    return inner_->Start(ctx, parent, parent_step, child, inputs);
  }
  void CancelExecutions(const base::Context& ctx, const std::vector<std::string>& ids,
                        std::string_view reason) override {
    inner_->CancelExecutions(ctx, ids, reason);
  }
  void CancelChildrenOf(const base::Context& ctx, std::string_view parent_execution_id,
                        std::string_view parent_step_id, std::string_view reason) override {
    inner_->CancelChildrenOf(ctx, parent_execution_id, parent_step_id, reason);
  }
  base::Status CheckDescendantRoom(const base::Context& ctx, const WorkflowExecution& parent,
                                   int64_t count) override {
    return inner_->CheckDescendantRoom(ctx, parent, count);
  }

  std::atomic<bool> held{false};
  std::atomic<bool> released{false};

 private:
  std::shared_ptr<SubworkflowExecutionStarter> inner_;
  int hold_at_;
  std::atomic<int> starts_{0};
};

class ChildRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.AddTool("echo", [this](const base::Context&, const json& args) {
      ++echoes_;
      return base::Result<tools::ToolResult>(Ok({{"value", args.value("value", json())}}));
    });
    gate_ =
        engine_.Put("Gate", Definition("  - {name: wait, kind: human_approval, on_error: fail}\n"));
    work_ = engine_.Put("Work", Definition("  - {name: work, kind: tool, on_error: fail, config: "
                                           "{tool_name: echo, value: x}}\n"));
  }

  std::string LoopOver(const std::string& name, const std::string& target, int count) {
    return engine_.Put(
        name, Definition(fmt::format("  - name: each\n    kind: loop\n    on_error: fail\n"
                                     "    config: {{mode: times, count: {}, workflow_id: {}}}\n",
                                     count, target)));
  }
  std::vector<WorkflowExecution> Unfinished(const std::string& parent) {
    auto page = engine_.executions->ListUnfinishedChildren(ChildBg(), parent, "", "");
    EXPECT_TRUE(page);
    return page ? *page : std::vector<WorkflowExecution>{};
  }
  int64_t UnfinishedInAll() {
    return *db_.store().CountRecords(
        kExecutionsCollection, "state = 'preparing' || state = 'running' || state = 'paused'", {});
  }
  // A child run of `parent` recorded against `step_id`, as the starter leaves it.
  std::string AddChild(const std::string& parent, const std::string& step_id,
                       const std::string& state = "running") {
    WorkflowExecution e;
    e.workflow_id = gate_;
    e.parent_execution_id = parent;
    e.parent_step_id = step_id;
    e.state = state;
    auto st = engine_.executions->Create(ChildBg(), e);
    EXPECT_TRUE(st) << st.error().Text();
    return e.id;
  }

  tallowfen::testing::MigratedApp db_;
  Engine engine_{db_};
  std::atomic<int> echoes_{0};
  std::string gate_, work_;
};

// Past the first page: the step's own children and a child's children, 150 and 120 of them.
TEST_F(ChildRunsTest, ACancelReachesEveryRunBelowTheStepPageByPage) {
  std::string loop = LoopOver("Loop", gate_, 1);
  WorkflowExecution run = engine_.Start(loop);
  auto each = engine_.Steps(run.id)["each"];
  each.state = "awaiting_loop";
  each.outputs = {{"subworkflow_execution_ids", json::array()}};
  ASSERT_TRUE(engine_.steps->Update(ChildBg(), each));
  std::string first;
  for (int i = 0; i < 150; ++i) {
    std::string id = AddChild(run.id, each.id, i % 2 == 0 ? "running" : "paused");
    if (i == 0) first = id;
  }
  for (int i = 0; i < 120; ++i) AddChild(first, each.id);
  ASSERT_EQ(UnfinishedInAll(), 1 + 150 + 120);

  ASSERT_TRUE(engine_.control->CancelStep(ChildBg(), engine_.Ref(run, each.id)));
  EXPECT_EQ(UnfinishedInAll(), 1);  // the run itself, until the runner ends it
  EXPECT_TRUE(Unfinished(first).empty());
  auto runner = engine_.MakeRunner();
  EXPECT_EQ(engine_.Drive(*runner, run.id).state, "cancelled");
  EXPECT_EQ(UnfinishedInAll(), 0);
}

// A rerun of a loop that waits for its children ends them; the loop starts new ones, and a
// cancel then leaves nothing unfinished.
TEST_F(ChildRunsTest, ARerunOfAWaitingLoopEndsTheChildrenItHadStarted) {
  WorkflowExecution run = engine_.Start(LoopOver("Loop", gate_, 3));
  auto runner = engine_.MakeRunner();
  for (int i = 0; i < 3; ++i) runner->PollOnce();
  auto each = engine_.Steps(run.id)["each"];
  ASSERT_EQ(each.state, "awaiting_loop") << each.error_message;
  std::vector<std::string> old_ids = each.outputs["subworkflow_execution_ids"];
  ASSERT_EQ(old_ids.size(), 3u);

  ASSERT_TRUE(engine_.control->RerunStep(ChildBg(), engine_.Ref(run, each.id), {json(), true}));
  for (const auto& id : old_ids) {
    WorkflowExecution old = engine_.Get(id);
    EXPECT_EQ(old.state, "cancelled");
    EXPECT_EQ(old.error_message,
              "Cancelled: step \"each\" of the parent run was reset to run again");
  }
  for (int i = 0; i < 3; ++i) runner->PollOnce();
  each = engine_.Steps(run.id)["each"];
  ASSERT_EQ(each.state, "awaiting_loop") << each.error_message;
  EXPECT_EQ(Unfinished(run.id).size(), 3u);

  ASSERT_TRUE(engine_.control->CancelStep(ChildBg(), engine_.Ref(run, each.id)));
  EXPECT_EQ(engine_.Drive(*runner, run.id).state, "cancelled");
  EXPECT_EQ(UnfinishedInAll(), 0);
}

// A loop step left running by a stopped process had started some children: recovery ends them
// before the step runs again, so that each iteration's work runs once.
TEST_F(ChildRunsTest, RecoveryEndsTheChildrenOfAStepItResets) {
  WorkflowExecution run = engine_.Start(LoopOver("Loop", work_, 3));
  auto each = engine_.Steps(run.id)["each"];
  each.state = "running";
  each.started_at = std::chrono::system_clock::now();
  ASSERT_TRUE(engine_.steps->Update(ChildBg(), each));
  auto target = engine_.Load(work_);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(engine_.starter->Start(ChildBg(), &run, &each, target.get(), json::object()));
  }
  auto runner = engine_.MakeRunner();
  runner->RecoverRunningSteps(ChildBg());
  EXPECT_EQ(engine_.Steps(run.id)["each"].state, "pending");
  EXPECT_TRUE(Unfinished(run.id).empty());

  EXPECT_EQ(engine_.Drive(*runner, run.id).state, "success");
  EXPECT_EQ(echoes_.load(), 3);
  EXPECT_EQ(UnfinishedInAll(), 0);
}

// A cancel that lands while the loop starts its last child: that child is not left running.
TEST_F(ChildRunsTest, ACancelDuringTheLastChildStartLeavesNoChildRunning) {
  auto held = std::make_shared<HeldChildStarter>(engine_.starter, 3);
  engine_.UseStarter(held);
  auto runner = engine_.MakeRunner();
  WorkflowExecution run = engine_.Start(LoopOver("Loop", gate_, 3));
  std::thread poll([&] { runner->PollOnce(); });
  ASSERT_TRUE(WaitFor([&] { return held->held.load(); }, std::chrono::seconds(30)));
  std::string step_id = engine_.Steps(run.id)["each"].id;
  EXPECT_TRUE(engine_.control->CancelStep(ChildBg(), engine_.Ref(run, step_id)));
  poll.join();
  ASSERT_TRUE(WaitFor([&] { return held->released.load(); }, std::chrono::seconds(30)));
  EXPECT_EQ(engine_.Drive(*runner, run.id).state, "cancelled");
  // The held start has returned, but its loop may still be ending what it started.
  EXPECT_TRUE(WaitFor([&] { return UnfinishedInAll() == 0; }, std::chrono::seconds(30)))
      << UnfinishedInAll();
}

// A stop that lands while the loop starts its last child: the next start runs the loop again,
// and only the children it then waits for do their work.
TEST_F(ChildRunsTest, AStopDuringTheLastChildStartRunsEachIterationOnce) {
  auto held = std::make_shared<HeldChildStarter>(engine_.starter, 3);
  engine_.UseStarter(held);
  auto runner = engine_.MakeRunner(std::chrono::milliseconds(20), std::chrono::seconds(30));
  WorkflowExecution run = engine_.Start(LoopOver("Loop", work_, 3));
  ASSERT_TRUE(runner->Start(ChildBg()));
  ASSERT_TRUE(WaitFor([&] { return held->held.load(); }, std::chrono::seconds(30)));
  auto [budget, cancel] = base::WithTimeout(ChildBg(), std::chrono::seconds(30));
  ASSERT_TRUE(runner->Stop(budget));
  ASSERT_TRUE(WaitFor([&] { return held->released.load(); }, std::chrono::seconds(30)));
  EXPECT_EQ(echoes_.load(), 0);

  engine_.UseStarter(engine_.starter);
  auto next = engine_.MakeRunner();
  next->RecoverRunningSteps(ChildBg());
  EXPECT_EQ(engine_.Drive(*next, run.id).state, "success");
  EXPECT_EQ(echoes_.load(), 3);
  EXPECT_EQ(UnfinishedInAll(), 0);
  auto each = engine_.Steps(run.id)["each"];
  EXPECT_EQ(each.outputs["results"].size(), 3u) << each.outputs.dump();
}

// Runs an earlier process left "preparing" fail with the reason when the runner starts; a run
// this process prepares at that moment is not touched.
TEST_F(ChildRunsTest, ARunLeftPreparingByAnEarlierProcessFailsAtStart) {
  WorkflowExecution left;
  left.workflow_id = gate_;
  left.state = "preparing";
  left.metadata = {{std::string(kTriggeredByUserKey), "user00000000001"}};
  auto created = engine_.executions->Create(ChildBg(), left);
  ASSERT_TRUE(created) << created.error().Text();
  // The stored creation time has milliseconds: the runner is made in a later one.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto runner = engine_.MakeRunner();
  WorkflowExecution now;
  now.workflow_id = gate_;
  now.state = "preparing";
  ASSERT_TRUE(engine_.executions->Create(ChildBg(), now));

  ASSERT_TRUE(runner->Start(ChildBg()));
  auto [budget, cancel] = base::WithTimeout(ChildBg(), std::chrono::seconds(30));
  ASSERT_TRUE(runner->Stop(budget));
  WorkflowExecution ended = engine_.Get(left.id);
  EXPECT_EQ(ended.state, "failed");
  EXPECT_EQ(ended.error_message, kUnpreparedRunReason);
  EXPECT_TRUE(ended.completed_at);
  EXPECT_EQ(engine_.Get(now.id).state, "preparing");
  auto counted = engine_.executions->CountUnfinishedTopLevelRuns(ChildBg(), "user00000000001", 10);
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, 0);
}

}  // namespace
}  // namespace tallowfen::workflow
