// The stage poller against a scripted orchestrator and stage: batches, the token bucket, the
// outcome reports, faults, the account check and shut-down in the middle of a task.
#include "pipeline/poller.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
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
    std::lock_guard lock(mu_);
    ++batches_;
    cv_.notify_all();
    return tasks_;
  }
  base::Result<StageInput> GetTaskInput(const base::Context&, const TaskPtr& task,
                                        std::string_view) override {
    if (task->GetID() == no_input_) return base::Fail("no content extraction result");
    return StageInput(input_);
  }
  base::Status OnStageSuccessful(const base::Context&, std::string_view, const TaskPtr& task,
                                 const std::optional<json>& result) override {
    Add({task->GetID(), "success", result ? result->dump() : ""});
    return base::Ok();
  }
  base::Status OnStageFailed(const base::Context&, std::string_view, const TaskPtr& task,
                             const base::Error& err, StageOutcome outcome) override {
    Add({task->GetID(), outcome == StageOutcome::kRetryable ? "retryable" : "failed", err.Text()});
    return base::Ok();
  }
  base::Status Start(const base::Context&) override { return base::Ok(); }
  base::Status Stop(const base::Context&) override { return base::Ok(); }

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
// context ends), "slow" (sleeps 50 ms); anything else succeeds.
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
    std::string how = script[task->GetID()];
    if (how.starts_with("fail:")) return base::Fail(how.substr(5));
    if (how == "transient")
      return base::Fail(errors::NewAppError("rate_limit_exceeded", "slow down"));
    if (how == "throw") throw std::runtime_error("boom");
    if (how == "block") {
      ctx.SleepFor(1h);
      return base::Fail(*ctx.Err());
    }
    if (how == "slow") std::this_thread::sleep_for(50ms);
    return Out{"ok " + task->GetID()};
  }
  bool WaitRan(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return ran.size() >= n; });
  }
  std::map<std::string, std::string> script;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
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
      PollingServiceBase::Options options = {.polling_interval = 1h}) {
    return std::make_unique<PollingService<StageInput, Out>>(limiter, orchestrator_, stage_,
                                                             options);
  }

  std::shared_ptr<FakeOrchestrator> orchestrator_ = std::make_shared<FakeOrchestrator>();
  std::shared_ptr<ScriptedStage> stage_ = std::make_shared<ScriptedStage>();
};

TEST_F(PollerTest, ABatchReportsEachOutcomeAndGoesOnPastAFault) {
  orchestrator_->tasks_ = {Task("ok1"), Task("perm"), Task("busy"), Task("boom"), Task("ok2")};
  stage_->script = {{"perm", "fail:bad markdown"}, {"busy", "transient"}, {"boom", "throw"}};
  Poller()->RunBatch(kPollerCtx);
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
  Poller()->RunBatch(kPollerCtx);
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
                                                 std::make_shared<DocumentStage>());
  poller.RunBatch(kPollerCtx);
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
  EXPECT_EQ(stage_->ran, (std::vector<std::string>{"a", "b"}));
  clock.Advance(1s);
  poller->RunBatch(kPollerCtx);
  EXPECT_EQ(stage_->ran.size(), 2u);
  clock.Advance(1s);
  poller->RunBatch(kPollerCtx);
  EXPECT_EQ(stage_->ran.size(), 3u);
}

TEST_F(PollerTest, NoTaskStartsAfterTheBatchWindow) {
  orchestrator_->tasks_ = {Task("slow"), Task("next")};
  stage_->script = {{"slow", "slow"}};
  Poller(std::make_shared<AlwaysAllow>(), {.polling_interval = 1h, .batch_start_window = 10ms})
      ->RunBatch(kPollerCtx);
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
  auto poller = Poller(std::make_shared<AlwaysAllow>(),
                       {.polling_interval = 1h, .batch_start_window = 1h, .running = running});
  std::thread batch([&] { poller->RunBatch(kPollerCtx); });
  ASSERT_TRUE(stage_->WaitRan(1));
  EXPECT_TRUE(running->IsRunning("long"));
  EXPECT_TRUE(running->Stop("long"));
  batch.join();
  EXPECT_EQ(stage_->ran, (std::vector<std::string>{"long", "next"}));
  auto reports = orchestrator_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].task_id, "next");
  EXPECT_FALSE(running->IsRunning("long"));
  EXPECT_FALSE(running->IsRunning("next"));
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
