/*
 * Polls the orchestrator for pending tasks of one stage and runs each on its own worker thread.
 * Start launches a loop that calls RunBatch, which fetches tasks, claims slots for them and starts
 * RunTask on a worker; from there a task passes through fault handling, the account check and
 * cancel registration before its input is fetched and its stage is run. Outcomes return to the
 * orchestrator as success, retryable failure or final failure, unless shut-down or a cancel
 * interrupted the work. Batch and workers share the slot table and the set of recently ended
 * tasks, both under slots_mu_.
 */
#include "pipeline/poller.h"

#include <algorithm>
#include <array>
#include <exception>

#include <fmt/format.h>

#include "errors/app_error.h"
#include "framework/httpclient/httpclient.h"
#include "log/log.h"
#include "pipeline/job_wait.h"

namespace tallowfen::pipeline {

namespace {

// Codes of failures that a later run may not meet again.
constexpr std::array<std::string_view, 5> kTransientCodes = {
    "rate_limit_exceeded", "service_unavailable", "connection_failed", "timeout",
    "resource_exhausted"};
// Statuses of the conversion service's replies that say "not now".
constexpr std::array<std::string_view, 5> kTransientHttpErrors = {
    "HTTP error 429", "HTTP error 500", "HTTP error 502", "HTTP error 503", "HTTP error 504"};

}  // namespace

// Walks the cause chain from the outermost error inwards, and the first link that decides wins. An
// "http_error" whose message starts with "HTTP error 503" gives true; one with "HTTP error 404"
// decides nothing, so its cause is looked at next, and the answer is false once the chain ends.
bool IsTransientStageError(const base::Error& err) {
  for (std::optional<base::Error> e = err; e; e = e->Cause()) {
    if (e->Payload<framework::httpclient::TransportError>()) return true;
    if (const errors::AppError* app = errors::As(*e)) {
      // A job that passed its time limit would pass it again.
      if (app->code == "timeout" && app->message.starts_with(kJobTimeLimitMessage)) return false;
      for (std::string_view code : kTransientCodes)
        if (app->code == code) return true;
      if (app->code == "http_error") {
        for (std::string_view text : kTransientHttpErrors)
          if (app->message.starts_with(text)) return true;
      }
    }
  }
  return false;
}

// A clock passed in options is kept by reference, so it must outlive the poller. The worker group
// is made once here and serves every Start, while the loop's group is made anew each time.
PollingServiceBase::PollingServiceBase(std::shared_ptr<RateLimiter> rate_limiter,
                                       std::shared_ptr<PipelineOrchestrator> orchestrator,
                                       Options options)
    : rate_limiter_(std::move(rate_limiter)),
      orchestrator_(std::move(orchestrator)),
      options_(options),
      clock_(options.clock ? *options.clock : base::Clock::Real()),
      workers_(std::make_unique<base::TaskGroup>()),
      slots_(options.max_concurrent_tasks, options.max_concurrent_tasks_per_account) {}

// Tasks call virtual methods such as Stage() and Run(), so a derived class must have ended them in
// its own destructor; by this point its part of the object is gone.
PollingServiceBase::~PollingServiceBase() { EndTasks(); }

void PollingServiceBase::EndTasks() { workers_->Close(); }

void PollingServiceBase::WaitIdle() { workers_->Wait(); }

size_t PollingServiceBase::RunningTasksCount() const {
  std::lock_guard lock(slots_mu_);
  return slots_.Running();
}

bool PollingServiceBase::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

base::Status PollingServiceBase::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (running_) return base::Fail("service already running");
  group_ = std::make_unique<base::TaskGroup>(ctx);
  running_ = true;
  std::string stage = Stage();
  group_->Go("poller " + stage, [this](const base::Context& c) { Loop(c); });
  log::Info().Str("stage", stage).Msg("Polling service started");
  return base::Ok();
}

// A Stop when nothing runs succeeds without effect. The group is moved out under the lock but
// closed outside it, so IsRunning() does not block while the last batch winds down.
base::Status PollingServiceBase::Stop(const base::Context& ctx) {
  (void)ctx;
  std::unique_ptr<base::TaskGroup> group;
  {
    std::lock_guard lock(mu_);
    if (!running_) return base::Ok();
    running_ = false;
    group = std::move(group_);
  }
  // The batch in progress ends first, then the tasks in progress, whose context has ended.
  group->Close();
  // Waits rather than closes, so that the workers can take tasks again after another Start. The
  // loop has ended by now, so it adds no further tasks.
  workers_->Wait();
  log::Info().Str("stage", Stage()).Msg("Polling service stopped");
  return base::Ok();
}

// The first batch runs at once instead of one interval after the start.
void PollingServiceBase::Loop(const base::Context& ctx) {
  base::Ticker ticker(clock_, options_.polling_interval);
  RunBatch(ctx);
  while (ticker.Next(ctx)) RunBatch(ctx);
  log::Info().Str("stage", Stage()).Msg("Polling service stopping...");
}

void PollingServiceBase::RunBatch(const base::Context& service_ctx) {
  std::lock_guard batch_lock(batch_mu_);
  const std::string stage = Stage();
  // Two limits apply: the deadline is checked on clock_ before each pick, while waiting for a slot
  // is bounded in steady time. Both are fixed once per batch, so with a 5 s window and a 2 s
  // interval all slot waits together end 2 s after the batch began.
  const base::Time deadline = clock_.Now() + options_.batch_start_window;
  // A batch waits for a free slot no longer than until the next one is due, which asks again.
  const base::SteadyTime wait_limit =
      base::SteadyNow() + std::min(options_.batch_start_window, options_.polling_interval);
  {
    std::lock_guard lock(slots_mu_);
    // Must come before the fetch. A task that ended earlier has already reported its outcome, so
    // the fetch can see it; one that ends from here on is remembered. Clearing after the fetch
    // could lose such a task, and a stale "pending" entry would then run a second time.
    ended_since_fetch_.clear();
  }
  auto [batch_ctx, cancel] = base::WithTimeout(service_ctx, options_.batch_start_window);
  auto tasks = orchestrator_->GetTasksForStage(batch_ctx, stage, {std::string(kStatePending)});
  // The time limit covers the fetch alone; tasks are started under service_ctx and may run longer
  // than the window.
  cancel();
  if (!tasks) {
    log::Error().Err(tasks.error()).Str("stage", stage).Msg("Failed to get tasks for stage");
    return;
  }
  if (tasks->empty()) return;
  log::Trace()
      .Str("stage", stage)
      .Int("count", static_cast<int>(tasks->size()))
      .Msg("Retrieved tasks for processing");
  // A task still running, or one that ended while the tasks were read, is not run again.
  std::vector<TaskPtr> waiting;
  {
    std::lock_guard lock(slots_mu_);
    for (const TaskPtr& task : *tasks) {
      if (!slots_.IsRunning(task->GetID()) && !ended_since_fetch_.contains(task->GetID()))
        waiting.push_back(task);
    }
  }
  while (!waiting.empty()) {
    if (service_ctx.Done()) return;
    if (clock_.Now() > deadline) {
      log::Warn().Str("stage", stage).Msg("Batch processing timeout, will continue in next cycle");
      return;
    }
    // The lock is held from the choice of a task until Begin() records it, so the index and the
    // free slot found by Next() still hold when they are used.
    std::unique_lock lock(slots_mu_);
    std::optional<size_t> next;
    service_ctx.Wait(
        lock, slot_freed_,
        [&] {
          next = slots_.Next(waiting);
          return next.has_value();
        },
        wait_limit);
    if (!next) {
      if (service_ctx.Done()) return;
      log::Debug()
          .Str("stage", stage)
          .Int("running", static_cast<int>(slots_.Running()))
          .Msg("No task may start yet, will continue in next cycle");
      return;
    }
    // Asked only after a startable task was found, so a batch that finds no slot does not consult
    // the limiter. Tasks left in `waiting` are not reported as failed; a later batch fetches them
    // again if they are still pending.
    if (!rate_limiter_->Allow()) {
      log::Debug().Str("stage", stage).Msg("Rate limiter at capacity, skipping batch");
      return;
    }
    TaskPtr task = waiting[*next];
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(*next));
    slots_.Begin(task);
    lock.unlock();
    if (!workers_->GoWith(service_ctx, "stage task " + stage,
                          [this, task](const base::Context& c) { RunTask(c, task); })) {
      // Shut down meanwhile.
      lock.lock();
      // RunTask never ran, so its guard will not free the slot; it must be given back here.
      slots_.End(task);
      return;
    }
  }
}

// The guard frees the slot on every way out. Ending the slot and remembering the id happen under
// one lock, so a batch filtering its list sees the task either as running or as ended, never as
// neither.
void PollingServiceBase::RunTask(const base::Context& service_ctx, const TaskPtr& task) {
  struct FreeSlot {
    PollingServiceBase* poller;
    const TaskPtr& task;
    ~FreeSlot() {
      std::lock_guard lock(poller->slots_mu_);
      poller->slots_.End(task);
      poller->ended_since_fetch_.insert(task->GetID());
      poller->slot_freed_.notify_all();
    }
  } free_slot{this, task};
  ProcessOne(service_ctx, task);
}

// Keeps an exception from a stage inside its own task and turns it into a retryable failure. With
// max_attempts at 3, a task that throws on every run fails at its third fault in the stage.
void PollingServiceBase::ProcessOne(const base::Context& service_ctx, const TaskPtr& task) {
  const std::string stage = Stage();
  std::string fault;
  try {
    ProcessChecked(service_ctx, task);
    return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  log::Error()
      .Str("panic", fault)
      .Str("task_id", task->GetID())
      .Str("document_id", task->GetDocumentID())
      .Str("stage", stage)
      .Msg("Panic recovered in task processing");
  // The task stays pending for another run, until it has faulted too often.
  if (service_ctx.Done()) return;
  if (auto st = orchestrator_->OnStageFailed(
          service_ctx, stage, task, base::Error("stage fault: " + fault), StageOutcome::kRetryable);
      !st) {
    log::Error()
        .Err(st.error())
        .Str("task_id", task->GetID())
        .Str("stage", stage)
        .Msg("Failed to notify orchestrator of stage failure");
  }
}

// Reports go out under service_ctx. If the orchestrator refuses one, that is only logged, and
// nothing here repeats the call.
void PollingServiceBase::ProcessChecked(const base::Context& service_ctx, const TaskPtr& task) {
  const std::string stage = Stage();
  auto report_failure = [&](const base::Error& err, StageOutcome outcome, std::string_view what) {
    if (auto st = orchestrator_->OnStageFailed(service_ctx, stage, task, err, outcome); !st) {
      log::Error().Err(st.error()).Str("task_id", task->GetID()).Str("stage", stage).Msg(what);
    }
  };

  // No work for a task whose document belongs to another account than the task.
  if (task->GetDocumentAccountID() != task->GetAccountID()) {
    base::Error err(fmt::format("document {} does not belong to account {}", task->GetDocumentID(),
                                task->GetAccountID()));
    log::Error()
        .Err(err)
        .Str("task_id", task->GetID())
        .Str("document_id", task->GetDocumentID())
        .Str("stage", stage)
        .Msg("Task document belongs to another account");
    report_failure(err, StageOutcome::kFailed, "Failed to notify orchestrator of stage failure");
    return;
  }

  // The task's work runs under a context of its own, which a cancel of the task ends.
  auto [task_ctx, cancel] = base::WithCancel(service_ctx);
  // Registering hands over `cancel`, which lets a cancel from outside end task_ctx. A false return
  // means the cancel came first, so no work starts and no outcome is reported.
  if (options_.running && !options_.running->Begin(task->GetID(), cancel)) {
    log::Info()
        .Str("task_id", task->GetID())
        .Str("document_id", task->GetDocumentID())
        .Str("stage", stage)
        .Msg("Task was cancelled before its stage began, skipped");
    // EndRun does not exist yet on this path, so the context is released by hand.
    cancel();
    return;
  }
  // Also runs when the stage throws, so the task is unregistered before ProcessOne reports the
  // fault.
  struct EndRun {
    RunningTasks* running;
    std::string id;
    base::CancelFunc cancel;
    ~EndRun() {
      if (running) running->End(id);
      cancel();
    }
  } end_run{options_.running.get(), task->GetID(), cancel};
  ProcessRegistered(service_ctx, task_ctx, task);
}

// Only the stage work runs under task_ctx; orchestrator calls use service_ctx, so cancelling one
// task does not cut them short.
void PollingServiceBase::ProcessRegistered(const base::Context& service_ctx,
                                           const base::Context& task_ctx, const TaskPtr& task) {
  const std::string stage = Stage();
  auto report_failure = [&](const base::Error& err, StageOutcome outcome, std::string_view what) {
    if (auto st = orchestrator_->OnStageFailed(service_ctx, stage, task, err, outcome); !st) {
      log::Error().Err(st.error()).Str("task_id", task->GetID()).Str("stage", stage).Msg(what);
    }
  };
  auto input = orchestrator_->GetTaskInput(service_ctx, task, stage);
  if (!input) {
    log::Error()
        .Err(input.error())
        .Str("task_id", task->GetID())
        .Str("stage", stage)
        .Msg("Failed to get task input from orchestrator");
    // Counted: a task whose input can never be built fails after a few batches.
    if (!service_ctx.Done()) {
      report_failure(input.error(), StageOutcome::kRetryable,
                     "Failed to notify orchestrator of stage failure");
    }
    return;
  }
  // Must precede Run(), where std::get would throw on the wrong alternative and the mismatch would
  // count as a retryable fault instead of failing the task at once.
  if (!Accepts(*input)) {
    base::Error err(fmt::format("invalid input type for stage {}: expected {}, got {}", stage,
                                ExpectedTypeName(), StageInputTypeName(*input)));
    log::Error()
        .Err(err)
        .Str("task_id", task->GetID())
        .Str("stage", stage)
        .Msg("Invalid input type for stage");
    report_failure(err, StageOutcome::kFailed, "Failed to notify orchestrator of type error");
    return;
  }

  auto result = Run(task_ctx, task, *input);
  if (!result) {
    // Checked before task_ctx, which ends together with service_ctx; in the other order a
    // shut-down would be logged as a cancel.
    if (service_ctx.Done()) {
      // Shut-down: the task stays pending and is taken up again at the next start.
      log::Info()
          .Err(result.error())
          .Str("task_id", task->GetID())
          .Str("document_id", task->GetDocumentID())
          .Str("stage", stage)
          .Msg("Task interrupted by shut-down, left pending");
      return;
    }
    if (task_ctx.Done()) {
      // Cancelled: the task and its document have already been marked failed.
      log::Info()
          .Err(result.error())
          .Str("task_id", task->GetID())
          .Str("document_id", task->GetDocumentID())
          .Str("stage", stage)
          .Msg("Task cancelled while its stage ran");
      return;
    }
    StageOutcome outcome =
        IsTransientStageError(result.error()) ? StageOutcome::kRetryable : StageOutcome::kFailed;
    report_failure(result.error(), outcome, "Failed to notify orchestrator of stage failure");
    log::Error()
        .Err(result.error())
        .Str("task_id", task->GetID())
        .Str("document_id", task->GetDocumentID())
        .Str("stage", stage)
        .Msg("Task processing failed");
    return;
  }
  // Reached even if a context ended while the stage was finishing, so completed work is still
  // offered to the orchestrator. An error here is not turned into a stage failure.
  if (auto st = orchestrator_->OnStageSuccessful(service_ctx, stage, task, *result); !st) {
    log::Error()
        .Err(st.error())
        .Str("task_id", task->GetID())
        .Str("stage", stage)
        .Msg("Failed to notify orchestrator of stage success");
    return;
  }
  log::Info()
      .Str("task_id", task->GetID())
      .Str("document_id", task->GetDocumentID())
      .Str("stage", stage)
      .Msg("Stage completed successfully");
}

}  // namespace tallowfen::pipeline
