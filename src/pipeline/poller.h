// The stage poller: a background service that wakes at every interval, takes the pending tasks
// of its stage from the orchestrator, runs a bounded number of them at once through its stage
// service, taken fairly across accounts, and reports each outcome back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/lifecycle.h"
#include "base/task.h"
#include "config/keys.h"
#include "pipeline/orchestrator.h"
#include "pipeline/running.h"
#include "pipeline/slots.h"
#include "pipeline/stage.h"

namespace tallowfen::pipeline {

// The defaults of the configuration's pipeline keys.
inline constexpr base::Duration kDefaultPollingInterval = std::chrono::milliseconds(
    config::DefaultOf(config::kPipelineKeys, &config::PipelineSection::polling_interval_ms));
// Tasks start only within this long after a batch began.
inline constexpr base::Duration kBatchStartWindow = std::chrono::seconds(5);
// Tasks of one stage that run at once.
inline constexpr int kDefaultMaxConcurrentTasks = static_cast<int>(
    config::DefaultOf(config::kPipelineKeys, &config::PipelineSection::max_concurrent_tasks));

// Whether a stage's error may go away when the stage runs again (rate limits, overload, lost
// connections, timeouts of one call). Everything else fails the task at once.
bool IsTransientStageError(const base::Error& err);

// The part of a poller that does not depend on the stage's types. Each task runs on a thread of
// its own, at most `max_concurrent_tasks` at once (see StageSlots); a batch starts tasks while
// slots are free, within its start window and as the rate limiter allows, and the next batch
// leaves the tasks still running alone. Start and Stop are serialised; thread-safe.
class PollingServiceBase : public base::ServiceLifecycleManager {
 public:
  struct Options {
    base::Duration polling_interval = kDefaultPollingInterval;
    base::Duration batch_start_window = kBatchStartWindow;
    const base::Clock* clock = nullptr;  // default: the real clock
    // Where the task in progress is registered, so that a cancel can stop its work; none: the
    // work cannot be stopped from outside.
    std::shared_ptr<RunningTasks> running;
    // Tasks of the stage that run at once (1: one after another), and of one account (0: one
    // less than that, so that one is always left for the other accounts).
    int max_concurrent_tasks = kDefaultMaxConcurrentTasks;
    int max_concurrent_tasks_per_account = 0;
  };

  PollingServiceBase(std::shared_ptr<RateLimiter> rate_limiter,
                     std::shared_ptr<PipelineOrchestrator> orchestrator, Options options);
  ~PollingServiceBase() override;

  // "service already running" when running.
  base::Status Start(const base::Context& ctx) override;
  // Cancels the loop and waits for the tasks in progress; always succeeds.
  base::Status Stop(const base::Context& ctx) override;
  bool IsRunning() const;

  // One batch (normally run by the polling task; batches run one at a time). It returns once it
  // has started what it may; the tasks it started may still run.
  void RunBatch(const base::Context& service_ctx);
  // Waits until every task started so far has ended.
  void WaitIdle();
  // Tasks whose stage work runs now.
  size_t RunningTasksCount() const;

  virtual std::string Stage() const = 0;

 protected:
  // Stops the tasks still running (their context ends) and waits for them; the stage's owner
  // calls it before the stage service goes.
  void EndTasks();

  // Checks the input's kind and runs the stage; the result as JSON.
  virtual base::Result<nlohmann::json> Run(const base::Context& ctx, const TaskPtr& task,
                                           const StageInput& input) = 0;
  // The input kind the stage expects, for the type error ("document.Document").
  virtual bool Accepts(const StageInput& input) const = 0;
  virtual std::string_view ExpectedTypeName() const = 0;

 private:
  void Loop(const base::Context& ctx);
  // Runs one task that holds a slot, then frees the slot.
  void RunTask(const base::Context& service_ctx, const TaskPtr& task);
  void ProcessOne(const base::Context& service_ctx, const TaskPtr& task);
  void ProcessChecked(const base::Context& service_ctx, const TaskPtr& task);
  void ProcessRegistered(const base::Context& service_ctx, const base::Context& task_ctx,
                         const TaskPtr& task);

  std::shared_ptr<RateLimiter> rate_limiter_;
  std::shared_ptr<PipelineOrchestrator> orchestrator_;
  Options options_;
  const base::Clock& clock_;
  mutable std::mutex mu_;  // guards running_ and group_
  bool running_ = false;
  std::unique_ptr<base::TaskGroup> group_;

  std::mutex batch_mu_;  // one batch at a time
  // The tasks' threads; their context also ends with the service context they were given.
  std::unique_ptr<base::TaskGroup> workers_;
  mutable std::mutex slots_mu_;  // guards the two below
  std::condition_variable slot_freed_;
  StageSlots slots_;
  // Tasks that ended since the batch in progress asked for its tasks: the answer may show them
  // as they were before their outcome was recorded, so that batch leaves them alone.
  std::set<std::string, std::less<>> ended_since_fetch_;
};

// The poller of one stage service whose input is `In` (a document::Document, or any StageInput)
// and whose result `Out` converts to JSON.
template <class In, class Out>
class PollingService final : public PollingServiceBase {
 public:
  PollingService(std::shared_ptr<RateLimiter> rate_limiter,
                 std::shared_ptr<PipelineOrchestrator> orchestrator,
                 std::shared_ptr<StageService<In, Out>> stage, Options options = {})
      : PollingServiceBase(std::move(rate_limiter), std::move(orchestrator), options),
        stage_(std::move(stage)) {}
  ~PollingService() override {
    (void)Stop(base::Context::Background());  // cannot fail
    EndTasks();
  }

  std::string Stage() const override { return stage_->GetStage(); }

 protected:
  base::Result<nlohmann::json> Run(const base::Context& ctx, const TaskPtr& task,
                                   const StageInput& input) override {
    base::Result<Out> out = [&] {
      if constexpr (std::is_same_v<In, StageInput>) {
        return stage_->ProcessTask(ctx, task, input);
      } else {
        return stage_->ProcessTask(ctx, task, std::get<In>(input));
      }
    }();
    if (!out) return base::Fail(out.error());
    return nlohmann::json(*out);
  }
  bool Accepts(const StageInput& input) const override {
    if constexpr (std::is_same_v<In, StageInput>) {
      return !std::holds_alternative<std::monostate>(input);
    } else {
      return std::holds_alternative<In>(input);
    }
  }
  std::string_view ExpectedTypeName() const override {
    if constexpr (std::is_same_v<In, StageInput>) {
      return "any";
    } else {
      return StageInputTypeName(StageInput(In{}));
    }
  }

 private:
  std::shared_ptr<StageService<In, Out>> stage_;
};

}  // namespace tallowfen::pipeline
