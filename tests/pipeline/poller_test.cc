// The stage poller against a scripted orchestrator and stage: batches, the token bucket, the
// outcome reports, faults, the account check, shut-down in the middle of a task, and the tasks
// that run at once: their bound, the accounts' turns, and no task run twice.
#include "pipeline/poller.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "errors/app_error.h"

namespace tallowfen::pipeline {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
const base::Context kPollerCtx = base::Context::Background();

struct Report {
  std::string task_id;
  std::string kind;  // "success", "failed", "retryable"
  std::string text;
};

class FakeOrchestrator : public PipelineOrchestrator {
 public:
  base::Status CreateTask(const base::Context&, std::string_view, std::string_view) override {
    return base::Ok();
  }
  base::Result<std::vector<TaskPtr>> GetTasksForStage(const base::Context&, std::string_view,
                                                      const std::vector<std::string>&) override {
    std::vector<TaskPtr> tasks;
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      ++batches_;
      cv_.notify_all();
      tasks = tasks_;
      hook = on_fetch_;
    }
    // Runs after the tasks were read, as a task could end while a real answer is on its way.
    if (hook) hook();
    return tasks;
  }
  base::Result<StageInput> GetTaskInput(const base::Context&, const TaskPtr& task,
                                        std::string_view) override {
    if (task->GetID() == no_input_) return base::Fail("no content extraction result");
    return StageInput(input_);
  }
  base::Status OnStageSuccessful(const base::Context&, std::string_view, const TaskPtr& task,
                                 const std::optional<json>& result) override {
    Add({task->GetID(), "success", result ? result->dump() : ""});
    Finish(task);
    return base::Ok();
  }
  base::Status OnStageFailed(const base::Context&, std::string_view, const TaskPtr& task,
                             const base::Error& err, StageOutcome outcome) override {
    Add({task->GetID(), outcome == StageOutcome::kRetryable ? "retryable" : "failed", err.Text()});
    if (outcome == StageOutcome::kFailed) Finish(task);
    return base::Ok();
  }
  base::Status Start(const base::Context&) override { return base::Ok(); }
  base::Status Stop(const base::Context&) override { return base::Ok(); }

  // A task whose outcome was recorded is no longer pending in its stage.
  void Finish(const TaskPtr& task) {
    std::lock_guard lock(mu_);
    std::erase_if(tasks_, [&](const TaskPtr& t) { return t->GetID() == task->GetID(); });
  }
  void Add(Report r) {
    std::lock_guard lock(mu_);
    reports_.push_back(std::move(r));
    cv_.notify_all();
  }
  std::vector<Report> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  bool WaitBatches(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return batches_ >= n; });
  }

  std::vector<TaskPtr> tasks_;
  std::function<void()> on_fetch_;
  json input_ = json{{"content", "x"}};
  std::string no_input_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
  int batches_ = 0;
};

struct Out {
  std::string value;
};
void to_json(json& j, const Out& o) { j = json{{"value", o.value}}; }

// A stage scripted per task id: "fail:<text>", "transient", "throw", "block" (until the
// context ends), "slow" (sleeps 50 ms), "gate" (until Release or the end of the context);
// anything else succeeds.
class ScriptedStage : public StageService<StageInput, Out> {
 public:
  std::string GetStage() const override { return "chunking"; }
  base::Result<Out> ProcessTask(const base::Context& ctx, const TaskPtr& task,
                                const StageInput&) override {
    {
      std::lock_guard lock(mu);
      ran.push_back(task->GetID());
      cv.notify_all();
    }
    std::string how;
    {
      std::lock_guard lock(mu);
      how = script[task->GetID()];
    }
    if (how.starts_with("fail:")) return base::Fail(how.substr(5));
    if (how == "transient")
      return base::Fail(errors::NewAppError("rate_limit_exceeded", "slow down"));
    if (how == "throw") throw std::runtime_error("boom");
    if (how == "block") {
      ctx.SleepFor(1h);
      return base::Fail(*ctx.Err());
    }
    if (how == "slow") std::this_thread::sleep_for(50ms);
    if (how == "gate") {
      std::unique_lock lock(mu);
      if (!ctx.Wait(lock, cv, [&] { return released.contains(task->GetID()); }))
        return base::Fail(*ctx.Err());
    }
    return Out{"ok " + task->GetID()};
  }
  void Release(const std::string& id) {
    std::lock_guard lock(mu);
    released.insert(id);
    cv.notify_all();
  }
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu);
    return ran;
  }
  bool WaitRan(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return ran.size() >= n; });
  }
  std::map<std::string, std::string> script;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  std::set<std::string> released;
};

class AlwaysAllow : public RateLimiter {
 public:
  bool Allow() override { return true; }
};

class PollerTest : public ::testing::Test {
 protected:
  TaskPtr Task(std::string id, std::string account = "acct00000000001",
               std::string document_account = "") {
    return NewTaskView(std::move(id), "doc" + id, account, "ws", document_account, "chunking");
  }
  std::unique_ptr<PollingService<StageInput, Out>> Poller(
      std::shared_ptr<RateLimiter> limiter = std::make_shared<AlwaysAllow>(),
      PollingServiceBase::Options options = {.polling_interval = 1h, .max_concurrent_tasks = 1}) {
    return std::make_unique<PollingService<StageInput, Out>>(limiter, orchestrator_, stage_,
                                                             options);
  }

  std::shared_ptr<FakeOrchestrator> orchestrator_ = std::make_shared<FakeOrchestrator>();
  std::shared_ptr<ScriptedStage> stage_ = std::make_shared<ScriptedStage>();
};

TEST_F(PollerTest, ABatchReportsEachOutcomeAndGoesOnPastAFault) {
  orchestrator_->tasks_ = {Task("ok1"), Task("perm"), Task("busy"), Task("boom"), Task("ok2")};
  stage_->script = {{"perm", "fail:bad markdown"}, {"busy", "transient"}, {"boom", "throw"}};
  auto poller = Poller();
  poller->RunBatch(kPollerCtx);
  poller->WaitIdle();
  auto reports = orchestrator_->Reports();
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[0].kind, "success");
  EXPECT_EQ(reports[0].text, R"({"value":"ok ok1"})");
  EXPECT_EQ(reports[1].kind, "failed");
  EXPECT_EQ(reports[1].text, "bad markdown");
  EXPECT_EQ(reports[2].kind, "retryable");
  // A fault is counted like a retryable failure, and the batch goes on.
  EXPECT_EQ(reports[3].kind, "retryable");
  EXPECT_EQ(reports[3].text, "stage fault: boom");
  EXPECT_EQ(reports[4].task_id, "ok2");
}

TEST_F(PollerTest, NoWorkForATaskWhoseDocumentBelongsToAnotherAccount) {
  orchestrator_->tasks_ = {Task("t1", "acct00000000001", "acct00000000002")};
  auto poller = Poller();
  poller->RunBatch(kPollerCtx);
  poller->WaitIdle();
  EXPECT_TRUE(stage_->ran.empty());
  auto reports = orchestrator_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, "failed");
  EXPECT_EQ(reports[0].text, "document doct1 does not belong to account acct00000000001");
}

class DocumentStage : public StageService<document::Document, Out> {
 public:
  std::string GetStage() const override { return "content_extraction"; }
  base::Result<Out> ProcessTask(const base::Context&, const TaskPtr&,
                                const document::Document& doc) override {
    return Out{doc.id};
  }
};

TEST_F(PollerTest, MissingInputIsCountedAndTheWrongKindFailsWithTheTypeError) {
  orchestrator_->tasks_ = {Task("t1"), Task("t2")};
  orchestrator_->no_input_ = "t1";
  PollingService<document::Document, Out> poller(std::make_shared<AlwaysAllow>(), orchestrator_,
                                                 std::make_shared<DocumentStage>(),
                                                 {.max_concurrent_tasks = 1});
  poller.RunBatch(kPollerCtx);
  poller.WaitIdle();
  auto reports = orchestrator_->Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].kind, "retryable");
  EXPECT_EQ(reports[1].kind, "failed");
  EXPECT_EQ(reports[1].text,
            "invalid input type for stage content_extraction: expected document.Document, got "
            "map[string]any");
}

TEST_F(PollerTest, TheTokenBucketEndsTheBatch) {
  base::FakeClock clock;
  // The embedding stage's bucket: two at once, then one every two seconds.
  auto bucket = std::make_shared<TokenBucket>(0.5, 2, &clock);
  orchestrator_->tasks_ = {Task("a"), Task("b"), Task("c")};
  auto poller = Poller(bucket);
  poller->RunBatch(kPollerCtx);
  poller->WaitIdle();
  EXPECT_EQ(stage_->ran, (std::vector<std::string>{"a", "b"}));
  clock.Advance(1s);
  poller->RunBatch(kPollerCtx);
  poller->WaitIdle();
  EXPECT_EQ(stage_->ran.size(), 2u);
  clock.Advance(1s);
  poller->RunBatch(kPollerCtx);
  poller->WaitIdle();
  EXPECT_EQ(stage_->ran.size(), 3u);
}

TEST_F(PollerTest, NoTaskStartsAfterTheBatchWindow) {
  orchestrator_->tasks_ = {Task("slow"), Task("next")};
  stage_->script = {{"slow", "slow"}};
  auto poller =
      Poller(std::make_shared<AlwaysAllow>(),
             {.polling_interval = 1h, .batch_start_window = 10ms, .max_concurrent_tasks = 1});
  poller->RunBatch(kPollerCtx);
  poller->WaitIdle();
  EXPECT_EQ(stage_->ran, std::vector<std::string>{"slow"});
}

TEST_F(PollerTest, StartRunsABatchAtOnceAndStopInTheMiddleOfATaskLeavesItPending) {
  orchestrator_->tasks_ = {Task("long")};
  stage_->script = {{"long", "block"}};
  auto poller = Poller();
  ASSERT_TRUE(poller->Start(kPollerCtx));
  EXPECT_EQ(poller->Start(kPollerCtx).error().Text(), "service already running");
  ASSERT_TRUE(stage_->WaitRan(1));
  ASSERT_TRUE(poller->Stop(kPollerCtx));
  EXPECT_FALSE(poller->IsRunning());
  // Interrupted by the stop: nothing is reported, so the task stays pending.
  EXPECT_TRUE(orchestrator_->Reports().empty());
  EXPECT_TRUE(poller->Stop(kPollerCtx));
}

// A cancel reaches the stage's work through the task's own context: the running task stops and
// reports nothing (the cancel has already ended it), and a task cancelled before its turn is
// never begun; the poller goes on with the others.
TEST_F(PollerTest, ACancelledTaskStopsOrIsSkippedWithoutAReport) {
  auto running = std::make_shared<RunningTasks>();
  orchestrator_->tasks_ = {Task("gone"), Task("long"), Task("next")};
  stage_->script = {{"long", "block"}};
  ASSERT_FALSE(running->Stop("gone"));  // nothing ran yet
  auto poller = Poller(std::make_shared<AlwaysAllow>(), {.polling_interval = 1h,
                                                         .batch_start_window = 1h,
                                                         .running = running,
                                                         .max_concurrent_tasks = 1});
  std::thread batch([&] { poller->RunBatch(kPollerCtx); });
  ASSERT_TRUE(stage_->WaitRan(1));
  EXPECT_TRUE(running->IsRunning("long"));
  EXPECT_TRUE(running->Stop("long"));
  batch.join();
  poller->WaitIdle();
  EXPECT_EQ(stage_->ran, (std::vector<std::string>{"long", "next"}));
  auto reports = orchestrator_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].task_id, "next");
  EXPECT_FALSE(running->IsRunning("long"));
  EXPECT_FALSE(running->IsRunning("next"));
}

// ---- Tasks that run at once

TaskPtr SlotTask(std::string id, std::string account, std::string document = "") {
  if (document.empty()) document = "doc" + id;
  return NewTaskView(std::move(id), std::move(document), std::move(account), "ws", "", "chunking");
}

// Starts what the slots allow, in order; the ids started.
std::vector<std::string> Fill(StageSlots& slots, std::vector<TaskPtr>& waiting) {
  std::vector<std::string> started;
  while (auto next = slots.Next(waiting)) {
    started.push_back(waiting[*next]->GetID());
    slots.Begin(waiting[*next]);
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(*next));
  }
  return started;
}

TEST(StageSlotsTest, TheAccountsTakeTurnsWithinTheBoundAndTheirShare) {
  struct Case {
    std::string name;
    int max_tasks, max_per_account;
    std::vector<TaskPtr> waiting;
    std::vector<std::string> started;
  };
  const std::vector<Case> cases = {
      {"round robin, the oldest account first",
       4,
       3,
       {SlotTask("a1", "A"), SlotTask("a2", "A"), SlotTask("a3", "A"), SlotTask("b1", "B"),
        SlotTask("c1", "C")},
       {"a1", "b1", "c1", "a2"}},
      // One account alone leaves one slot for the others.
      {"one account's share",
       4,
       0,
       {SlotTask("a1", "A"), SlotTask("a2", "A"), SlotTask("a3", "A"), SlotTask("a4", "A")},
       {"a1", "a2", "a3"}},
      {"one at a time", 1, 0, {SlotTask("a1", "A"), SlotTask("b1", "B")}, {"a1"}},
      // Two runs of a stage on one document would write over each other.
      {"one document once",
       4,
       4,
       {SlotTask("t1", "A", "d"), SlotTask("t2", "A", "d"), SlotTask("t3", "A")},
       {"t1", "t3"}},
      {"a share above the bound is the bound",
       2,
       9,
       {SlotTask("a1", "A"), SlotTask("a2", "A"), SlotTask("a3", "A")},
       {"a1", "a2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageSlots slots(c.max_tasks, c.max_per_account);
    std::vector<TaskPtr> waiting = c.waiting;
    EXPECT_EQ(Fill(slots, waiting), c.started);
    EXPECT_LE(slots.Running(), static_cast<size_t>(slots.max_tasks()));
  }
}

TEST(StageSlotsTest, AFreedSlotGoesToTheAccountWithTheFewestRunning) {
  StageSlots slots(3, 2);
  std::vector<TaskPtr> waiting = {SlotTask("a1", "A"), SlotTask("a2", "A"), SlotTask("a3", "A"),
                                  SlotTask("b1", "B")};
  ASSERT_EQ(Fill(slots, waiting), (std::vector<std::string>{"a1", "b1", "a2"}));
  // B's task ends and B has nothing left: A may not pass its share.
  slots.End(SlotTask("b1", "B"));
  EXPECT_FALSE(slots.Next(waiting));
  // B's next task goes before A's waiting one, though A's is older.
  waiting.push_back(SlotTask("b2", "B"));
  EXPECT_EQ(Fill(slots, waiting), std::vector<std::string>{"b2"});
  slots.End(SlotTask("a1", "A"));
  EXPECT_EQ(Fill(slots, waiting), std::vector<std::string>{"a3"});
  EXPECT_EQ(slots.RunningOf("A"), 2);
  // Ending a task twice frees one slot only.
  slots.End(SlotTask("b2", "B"));
  slots.End(SlotTask("b2", "B"));
  EXPECT_EQ(slots.Running(), 2u);
}

class ConcurrentPollerTest : public PollerTest {
 protected:
  // A batch that starts what may start now and waits for nothing (the fake clock stands still).
  std::unique_ptr<PollingService<StageInput, Out>> GatePoller(int max_tasks, int per_account) {
    return Poller(std::make_shared<AlwaysAllow>(),
                  {.polling_interval = 1h,
                   .batch_start_window = 0s,
                   .clock = &clock_,
                   .max_concurrent_tasks = max_tasks,
                   .max_concurrent_tasks_per_account = per_account});
  }
  bool WaitRunning(PollingServiceBase& poller, size_t n) {
    for (int i = 0; i < 1000 && poller.RunningTasksCount() != n; ++i)
      std::this_thread::sleep_for(10ms);
    return poller.RunningTasksCount() == n;
  }
  std::set<std::string> RanSet() {
    auto ran = stage_->Ran();
    return {ran.begin(), ran.end()};
  }
  base::FakeClock clock_;
};

// Slow tasks of one account take no more than their share, the other account's task runs beside
// them, and a batch that falls due while they run starts none of them again.
TEST_F(ConcurrentPollerTest, TasksRunAtOnceWithinTheBoundAndTheAccountsShare) {
  orchestrator_->tasks_ = {Task("a1", "A"), Task("a2", "A"), Task("a3", "A"), Task("b1", "B")};
  for (const char* id : {"a1", "a2", "a3", "b1"}) stage_->script[id] = "gate";
  auto poller = GatePoller(3, 2);
  poller->RunBatch(kPollerCtx);
  ASSERT_TRUE(stage_->WaitRan(3));
  EXPECT_EQ(RanSet(), (std::set<std::string>{"a1", "a2", "b1"}));
  EXPECT_EQ(poller->RunningTasksCount(), 3u);
  poller->RunBatch(kPollerCtx);
  EXPECT_EQ(poller->RunningTasksCount(), 3u);
  // B's task ends; A is at its share, so its third task still waits.
  stage_->Release("b1");
  ASSERT_TRUE(WaitRunning(*poller, 2));
  poller->RunBatch(kPollerCtx);
  EXPECT_EQ(poller->RunningTasksCount(), 2u);
  stage_->Release("a1");
  ASSERT_TRUE(WaitRunning(*poller, 1));
  poller->RunBatch(kPollerCtx);
  ASSERT_TRUE(stage_->WaitRan(4));
  stage_->Release("a2");
  stage_->Release("a3");
  poller->WaitIdle();
  EXPECT_EQ(stage_->Ran().size(), 4u);
  EXPECT_EQ(orchestrator_->Reports().size(), 4u);
}

// A task that ends while a batch reads the pending tasks may still be listed as pending in that
// answer; the batch does not run it again.
TEST_F(ConcurrentPollerTest, ATaskThatEndedWhileTheTasksWereReadIsNotRunAgain) {
  orchestrator_->tasks_ = {Task("t1")};
  stage_->script["t1"] = "gate";
  auto poller = GatePoller(2, 2);
  poller->RunBatch(kPollerCtx);
  ASSERT_TRUE(stage_->WaitRan(1));
  bool ended = false;
  orchestrator_->on_fetch_ = [&] {
    stage_->Release("t1");
    ended = WaitRunning(*poller, 0);
  };
  poller->RunBatch(kPollerCtx);
  ASSERT_TRUE(ended);
  poller->WaitIdle();
  EXPECT_EQ(stage_->Ran(), std::vector<std::string>{"t1"});
  EXPECT_EQ(orchestrator_->Reports().size(), 1u);
}

// Shut-down waits for every task in progress; each is left pending for the next start.
TEST_F(ConcurrentPollerTest, StopWaitsForEveryRunningTask) {
  orchestrator_->tasks_ = {Task("a1", "A"), Task("b1", "B")};
  stage_->script = {{"a1", "block"}, {"b1", "block"}};
  auto poller = Poller(std::make_shared<AlwaysAllow>(), {.polling_interval = 1h});
  ASSERT_TRUE(poller->Start(kPollerCtx));
  ASSERT_TRUE(stage_->WaitRan(2));
  ASSERT_TRUE(poller->Stop(kPollerCtx));
  EXPECT_EQ(poller->RunningTasksCount(), 0u);
  EXPECT_TRUE(orchestrator_->Reports().empty());
}

TEST(TransientErrorTest, RateLimitsOverloadAndLostConnectionsAreTransient) {
  using errors::NewAppError;
  EXPECT_TRUE(IsTransientStageError(
      base::Wrap("embedding generation failed", NewAppError("rate_limit_exceeded", "x"))));
  EXPECT_TRUE(IsTransientStageError(NewAppError("http_error", "HTTP error 503: busy")));
  EXPECT_TRUE(IsTransientStageError(NewAppError("connection_failed", "connection failed")));
  EXPECT_FALSE(IsTransientStageError(NewAppError("http_error", "HTTP error 422: bad")));
  EXPECT_FALSE(IsTransientStageError(NewAppError("conversion_failed", "job failed")));
  EXPECT_FALSE(IsTransientStageError(base::Error("no chunks found for document d")));
  // A call that timed out may answer next time; a conversion job that passed its time limit
  // would only pass it again.
  EXPECT_TRUE(IsTransientStageError(NewAppError("timeout", "deadline exceeded")));
  EXPECT_FALSE(IsTransientStageError(
      base::Wrap("content extraction failed",
                 NewAppError("timeout", "job timeout for document d1, job j1 after 30m0s"))));
}

}  // namespace
}  // namespace tallowfen::pipeline
