// Approval waits that nobody answers: the step runner fails the step and its run once the wait is
// older than the approval timeout (measured from the stored start of the wait, so across a
// restart), and an answer that comes at the same moment either wins whole or loses whole.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>

#include "workflow/engine_fixture.h"

namespace tallowfen::workflow {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Definition;
using testing::Engine;
using testing::Ok;

base::Context ExpiryBg() { return base::Context::Background(); }

constexpr base::Duration kExpiryTimeout = 30min;

// Steps as stored, with a hook that another writer runs right after the runner read them (the
// listing of waits, or the read of one step under its execution's lock).
class InterferingSteps final : public testing::ForwardingSteps {
 public:
  using ForwardingSteps::ForwardingSteps;
  std::function<void()> after_list, after_get;

  base::Result<WorkflowExecutionStep> GetByID(const base::Context& c,
                                              std::string_view id) override {
    auto r = inner_->GetByID(c, id);
    RunOnce(after_get);
    return r;
  }
  base::Result<std::vector<WorkflowExecutionStep>> ListAwaitingApprovalSince(
      const base::Context& c, base::Time cutoff) override {
    auto r = inner_->ListAwaitingApprovalSince(c, cutoff);
    RunOnce(after_list);
    return r;
  }

 private:
  static void RunOnce(std::function<void()>& hook) {
    if (!hook) return;
    std::function<void()> fn = std::move(hook);
    hook = nullptr;
    fn();
  }
};

class ApprovalExpiryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.AddTool("echo", [](const base::Context&, const json& args) {
      return base::Result<tools::ToolResult>(Ok({{"args", args}}));
    });
    std::string tool = "    kind: tool\n    on_error: fail\n    config: {tool_name: echo}\n";
    approval_ = engine_.Put("Gate", Definition("  - name: a\n" + tool +
                                               "  - {name: ok, kind: human_approval, on_error: "
                                               "fail, config: {message: Ship it?}}\n"
                                               "  - name: b\n" +
                                               tool));
    engine_.approval_timeout = kExpiryTimeout;
    steps_ = std::make_shared<InterferingSteps>(engine_.steps);
    engine_.runner_steps = steps_;
    runner_ = engine_.MakeRunner();
  }
  // A run paused at its approval step, the wait starting now.
  WorkflowExecution Paused() {
    WorkflowExecution run = engine_.Start(approval_);
    for (int i = 0; i < 5 && engine_.Get(run.id).state != "paused"; ++i) runner_->PollOnce();
    run = engine_.Get(run.id);
    EXPECT_EQ(run.state, "paused");
    EXPECT_EQ(engine_.Steps(run.id)["ok"].state, "awaiting_approval");
    return run;
  }
  StepRef OkRef(const WorkflowExecution& run) {
    return engine_.Ref(run, engine_.Steps(run.id)["ok"].id);
  }
  // What `ApproveStep` writes, by another writer that does not take the execution's lock.
  void ApproveBehindTheRunnersBack(const WorkflowExecution& run) {
    WorkflowExecutionStep ok = engine_.Steps(run.id)["ok"];
    ok.state = "success";
    ok.outputs["decision"] = "approved";
    ok.completed_at = clock_.Now();
    ASSERT_TRUE(engine_.steps->UpdateIf(ExpiryBg(), ok, {kStateAwaitingApproval}));
    WorkflowExecution resumed = engine_.Get(run.id);
    resumed.state = "running";
    ASSERT_TRUE(engine_.executions->UpdateIf(ExpiryBg(), resumed, {kStatePaused}));
  }
  void ExpectExpired(const WorkflowExecution& run) {
    auto steps = engine_.Steps(run.id);
    const std::string reason = ApprovalExpiredReason(kExpiryTimeout);
    EXPECT_EQ(steps["ok"].state, "failed");
    EXPECT_EQ(steps["ok"].error_message, reason);
    EXPECT_EQ(steps["ok"].outputs["decision"], "expired");
    EXPECT_EQ(steps["ok"].outputs["message"], "Ship it?");
    EXPECT_TRUE(steps["ok"].completed_at);
    EXPECT_EQ(steps["b"].state, "pending");
    WorkflowExecution done = engine_.Get(run.id);
    EXPECT_EQ(done.state, "failed");
    EXPECT_EQ(done.error_message, "step 'ok' failed: " + reason);
    EXPECT_TRUE(done.completed_at);
  }

  tallowfen::testing::MigratedApp db_;
  base::FakeClock clock_;
  Engine engine_{db_, clock_};
  std::shared_ptr<InterferingSteps> steps_;
  std::unique_ptr<WorkflowStepRunner> runner_;
  std::string approval_;
};

TEST_F(ApprovalExpiryTest, AnUnansweredWaitFailsTheStepAndTheRunOnceTheTimeoutHasPassed) {
  EXPECT_EQ(ApprovalExpiredReason(kExpiryTimeout),
            "approval expired: no one approved or rejected this step within 30 minutes, so the "
            "run was stopped; rerun the step to ask for approval again");
  WorkflowExecution run = Paused();
  clock_.Advance(kExpiryTimeout - 1s);
  runner_->PollOnce();
  EXPECT_EQ(engine_.Get(run.id).state, "paused");
  EXPECT_EQ(engine_.Steps(run.id)["ok"].state, "awaiting_approval");

  clock_.Advance(1s);
  runner_->PollOnce();
  ExpectExpired(run);
  // Too late to answer now.
  auto late = engine_.control->ApproveStep(ExpiryBg(), OkRef(run), "");
  ASSERT_FALSE(late);
  EXPECT_NE(base::As<InvalidStepStateTransitionError>(late.error()), nullptr);

  // A rerun asks again, with a wait of its own; a restarted server (a new runner) still ends it
  // from the stored start of that wait.
  ASSERT_TRUE(engine_.control->RerunStep(ExpiryBg(), OkRef(run), {}));
  for (int i = 0; i < 5 && engine_.Get(run.id).state != "paused"; ++i) runner_->PollOnce();
  ASSERT_EQ(engine_.Get(run.id).state, "paused");
  runner_.reset();
  clock_.Advance(kExpiryTimeout + 1min);
  runner_ = engine_.MakeRunner();
  runner_->PollOnce();
  ExpectExpired(run);
}

TEST_F(ApprovalExpiryTest, WithoutATimeoutAWaitNeverExpires) {
  engine_.approval_timeout = base::Duration::zero();
  runner_ = engine_.MakeRunner();
  WorkflowExecution run = Paused();
  clock_.Advance(24h * 365);
  runner_->PollOnce();
  EXPECT_EQ(engine_.Get(run.id).state, "paused");
  EXPECT_EQ(engine_.Steps(run.id)["ok"].state, "awaiting_approval");
}

// An answer that lands after the runner found the wait expired: the answer stands whole (the
// step approved, the run going on to its end) and the expiry writes nothing — whether the answer
// came before the runner took the execution's lock or after it read the step.
TEST_F(ApprovalExpiryTest, AnAnswerThatRacesTheExpiryWinsWholeWhenItIsStoredFirst) {
  for (bool under_lock : {false, true}) {
    SCOPED_TRACE(under_lock ? "after the read under the lock" : "after the listing");
    WorkflowExecution run = Paused();
    clock_.Advance(kExpiryTimeout + 1s);
    std::function<void()> answer = [&] { ApproveBehindTheRunnersBack(run); };
    if (under_lock) {
      steps_->after_get = answer;
    } else {
      steps_->after_list = [&] {
        ASSERT_TRUE(engine_.control->ApproveStep(ExpiryBg(), OkRef(run), "in time"));
      };
    }
    runner_->PollOnce();
    EXPECT_EQ(engine_.Steps(run.id)["ok"].state, "success");
    EXPECT_EQ(engine_.Steps(run.id)["ok"].outputs["decision"], "approved");
    WorkflowExecution done = engine_.Drive(*runner_, run.id);
    EXPECT_EQ(done.state, "success") << done.error_message;
    EXPECT_EQ(engine_.Steps(run.id)["b"].state, "success");
  }
}

// An approval and the runner's poll at the same moment, many times: exactly one of them decides
// each wait, and the run's end agrees with it.
TEST_F(ApprovalExpiryTest, AnApprovalAndTheExpiryAtOnceExactlyOneWins) {
  int approvals = 0, expiries = 0;
  for (int i = 0; i < 12; ++i) {
    WorkflowExecution run = Paused();
    clock_.Advance(kExpiryTimeout);
    base::Status approved = base::Ok();
    const StepRef ref = OkRef(run);
    std::latch go(2);
    std::thread answer([&] {
      go.arrive_and_wait();
      approved = engine_.control->ApproveStep(ExpiryBg(), ref, "");
    });
    std::thread poll([&] {
      go.arrive_and_wait();
      runner_->PollOnce();
    });
    answer.join();
    poll.join();
    WorkflowExecutionStep ok = engine_.Steps(run.id)["ok"];
    if (approved) {
      ++approvals;
      EXPECT_EQ(ok.state, "success");
      EXPECT_EQ(engine_.Drive(*runner_, run.id).state, "success");
    } else {
      ++expiries;
      EXPECT_NE(base::As<InvalidStepStateTransitionError>(approved.error()), nullptr)
          << approved.error().Text();
      ExpectExpired(run);
    }
  }
  EXPECT_EQ(approvals + expiries, 12);
  RecordProperty("approvals", approvals);
}

}  // namespace
}  // namespace tallowfen::workflow
