// Triggers and the cron scheduler: input defaults, manual and scheduled runs with their guards
// (overlap, the failure streak and its marker, resuming after an edit), and the scheduler's jobs
// on an injected clock (zones, disabling, daylight-saving changes, stopping due runs).
#include <gtest/gtest.h>

#include <date/date.h>

#include <chrono>
#include <thread>

#include "testing/wait.h"
#include "workflow/cron_scheduler.h"
#include "workflow/engine_fixture.h"

namespace tallowfen::workflow {
namespace {

using nlohmann::json;
using tallowfen::testing::WaitFor;
using testing::Definition;
using testing::Engine;

base::Context TriggersBg() { return base::Context::Background(); }

// The step waits for a person, so a run started from it is still "running" when the call returns.
// The overlap and streak tests rely on that.
const std::string kApproval = "  - {name: ok, kind: human_approval, on_error: fail}\n";

// Works through one definition in stages: a default is filled in, an explicit null is kept, and a
// required input without a value is an error. `req` is built early but joins the definition only
// for the last stage.
TEST(InputDefaults, Table) {
  WorkflowDefinition def;
  InputDefinition n;
  n.name = "n";
  n.default_value = 10;
  InputDefinition req;
  req.name = "req";
  req.required = true;
  // The empty entry stands for an input with no definition. The expected result below shows that
  // it is passed over and adds no key.
  def.workflow_inputs = {n, std::nullopt};
  auto got = ApplyWorkflowInputDefaults(def, {{"free", 1}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, json({{"free", 1}, {"n", 10}}));
  // A key that is present with null counts as supplied, so the default of 10 does not replace it.
  got = ApplyWorkflowInputDefaults(def, {{"n", nullptr}});
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)["n"].is_null());
  def.workflow_inputs.push_back(req);
  // Null inputs act like an empty object: `n` takes its default, and `req`, having neither value
  // nor default, fails the call.
  got = ApplyWorkflowInputDefaults(def, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "missing required workflow input \"req\"");
  // The error keeps its type, so callers can tell a missing input from other failures without
  // matching the text.
  EXPECT_NE(base::As<MissingWorkflowInputError>(got.error()), nullptr);
}

class TriggerTest : public ::testing::Test {
 protected:
  void SetUp() override { id_ = engine_.Put("Nightly", Definition(kApproval)); }

  // Fires the schedule once for the fixture's workflow. The definition is loaded afresh on each
  // call, so an edit saved between two calls is seen by the second. On failure it records the
  // error and returns a blank execution, which lets the caller's own checks go on.
  WorkflowExecution Scheduled() {
    auto run = engine_.trigger->OnScheduledTrigger(TriggersBg(), *engine_.Load(id_),
                                                   std::chrono::system_clock::now(), nullptr);
    EXPECT_TRUE(run) << run.error().Text();
    return run ? *run : WorkflowExecution{};
  }
  // Writes a finished run straight to the store, without the engine, to build up a history. Calls
  // go from oldest to newest, and the short pause keeps neighbouring records apart in time,
  // because the failure streak depends on their order.
  void Past(std::string state) {
    WorkflowExecution e;
    e.workflow_id = id_;
    e.state = std::move(state);
    ASSERT_TRUE(engine_.executions->Create(TriggersBg(), e));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Counts every run of the workflow whatever its state, up to the 100 asked for. The tests stay
  // far below that, so a difference of one means one new record.
  size_t Count() {
    return engine_.executions->ListRecentByWorkflow(TriggersBg(), id_, 100)->size();
  }

  // Must stay above `engine_`, which is built from it: members are initialized in the order they
  // are declared.
  tallowfen::testing::MigratedApp db_;
  Engine engine_{db_};
  std::string id_;
};

TEST_F(TriggerTest, ManualRunsRecordTheirInstanceAndUser) {
  WorkflowExecution run = engine_.Start(id_, {{"x", 1}}, "user00000000009");
  EXPECT_EQ(run.state, "running");
  EXPECT_EQ(run.metadata, json({{"wf_exec.triggered_by_user_id", "user00000000009"}}));
  auto instance = db_.store().FindFirstRecordByFilter("wf_trigger_instances",
                                                      "workflow_execution = {:e}", {{"e", run.id}});
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->GetString("kind"), "manual");
  EXPECT_EQ(instance->GetJsonRaw("contexts"), R"(["manual"])");
  // The caller's inputs are stored under an "inputs" key and not at the top level.
  EXPECT_EQ(instance->GetJsonRaw("trigger_data"), R"({"inputs":{"x":1}})");
  // Disabled definitions run when triggered by hand.
  std::string off = engine_.Put("Off", Definition(kApproval, "", false));
  EXPECT_EQ(engine_.Start(off).state, "running");
  // The same disabled definition is refused when it arrives through the webhook path, so running
  // by hand is the exception.
  EXPECT_FALSE(engine_.trigger->OnWebhookTrigger(TriggersBg(), *engine_.Load(off), nullptr));
}

TEST_F(TriggerTest, AnOverlappingScheduledRunIsWrittenSkipped) {
  // This run stays open at its approval step, which makes the scheduled firing below an overlap.
  engine_.Start(id_);
  WorkflowExecution skipped = Scheduled();
  EXPECT_EQ(skipped.state, "skipped");
  EXPECT_EQ(skipped.error_message, kSkippedOverlapMessage);
  // A skipped run is written as already finished: both times are set and equal, and no steps are
  // created for it.
  ASSERT_TRUE(skipped.started_at && skipped.completed_at);
  EXPECT_EQ(*skipped.started_at, *skipped.completed_at);
  EXPECT_TRUE(engine_.Steps(skipped.id).empty());
  // Even a skipped firing leaves a trigger instance, so the history shows when the schedule was
  // due.
  auto instance = db_.store().FindFirstRecordByFilter(
      "wf_trigger_instances", "workflow_execution = {:e}", {{"e", skipped.id}});
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->GetString("kind"), "scheduled");
  EXPECT_TRUE(instance->Get("trigger_data").contains("scheduled_at"));
}

// Builds a streak of four failures, lets a fifth happen through a real run, then checks the stop,
// the silence after it and the restart. Read from the newest, the first history is failed, failed,
// skipped, failed, failed, success: the skipped run neither counts nor breaks the streak, and the
// success ends it at four.
TEST_F(TriggerTest, FiveFailuresStopTheScheduleUntilTheDefinitionIsEdited) {
  Past("failed");
  Past("success");  // ends the streak below
  Past("failed");
  Past("failed");
  Past("skipped");  // passed over
  Past("failed");
  Past("failed");
  // Four failures in a row since the success: the run goes ahead.
  WorkflowExecution run = Scheduled();
  EXPECT_EQ(run.state, "running");
  // The run is still waiting for approval, so its failure is written by hand. It becomes the fifth
  // in the streak, and it also stops being an overlap for the next firing.
  run.state = "failed";
  ASSERT_TRUE(engine_.executions->Update(TriggersBg(), run));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));

  // With five failures in a row the firing starts no work. It writes one cancelled run, which then
  // serves as the marker that the schedule is stopped.
  WorkflowExecution stop = Scheduled();
  EXPECT_EQ(stop.state, "cancelled");
  EXPECT_EQ(stop.error_message, kAutoCancelMessage);
  size_t before = Count();
  // Later firings return the stopping run and write nothing.
  WorkflowExecution again = Scheduled();
  EXPECT_EQ(again.id, stop.id);
  EXPECT_EQ(Count(), before);

  // Keeps the edit clearly later than the stopping run, since only an edit made after the marker
  // lifts it.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto record = db_.Get("wf_workflow_definitions", id_);
  // Any saved change will do; the description has no bearing on why the runs failed.
  record.Set("description", "fixed");
  ASSERT_TRUE(db_.store().Save(record));
  WorkflowExecution resumed = Scheduled();
  EXPECT_EQ(resumed.state, "running");
  // Exactly one record is added, the resumed run itself. The five old failures are still stored
  // but no longer hold the schedule back.
  EXPECT_EQ(Count(), before + 1);
}

TEST_F(TriggerTest, AMissingRequiredInputWritesNothing) {
  // The input has no default and the call below passes null inputs, so the check fails before an
  // execution is created.
  std::string id = engine_.Put(
      "Needs",
      Definition(kApproval, "workflow_inputs:\n  - {name: q, type: string, required: true}\n"));
  auto run = engine_.trigger->OnManualTrigger(TriggersBg(), *engine_.Load(id), nullptr, "");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Text(), "missing required workflow input \"q\"");
  EXPECT_TRUE(engine_.executions->ListRecentByWorkflow(TriggersBg(), id, 5)->empty());
}

// ---- Scheduler

// A clock the test moves by hand; Sleeps() counts the waits begun, so a step can wait until the
// cron loop has handled the new minute and gone back to sleep.
class SteppingClock final : public base::Clock {
 public:
  explicit SteppingClock(base::Time start) : now_(start) {}
  base::Time Now() const override {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
  }
  // Waits until the hand-moved time reaches the deadline or the context ends. The deadline is
  // fixed on entry: a sleep of 60 s begun at 08:00:00 wakes once `now_` is 08:01:00 or later.
  // Returns true only when the time was reached and the context is still live.
  bool Sleep(const base::Context& ctx, base::Duration d) const override {
    std::unique_lock<std::mutex> lock(mu_);
    base::Time until = now_ + std::chrono::duration_cast<base::Time::duration>(d);
    // Counted under the lock before waiting, so when `Step` sees the new count the deadline is
    // already set and the next advance cannot be missed.
    ++sleeps_;
    cv_.notify_all();
    bool reached = ctx.Wait(lock, cv_, [&] { return now_ >= until; });
    return reached && !ctx.Done();
  }
  // Advances one minute once the loop sleeps, and waits until it sleeps again.
  void Step() {
    // The lock is held from reading the count to moving the time, and a sleeper needs it to wake,
    // so the next sleep is sure to raise the count above `seen`. A return means the loop sleeps
    // again, not that a run it launched has finished; tests wait for those separately. A failed
    // assertion here leaves only this function, not the calling test.
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(5), [&] { return sleeps_ > 0; }));
    int seen = sleeps_;
    now_ += std::chrono::minutes(1);
    cv_.notify_all();
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(5), [&] { return sleeps_ > seen; }));
  }

 private:
  // The lock, the condition and the counter are mutable because `Now` and `Sleep` are const in the
  // clock interface yet have to lock and count.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  base::Time now_;
  mutable int sleeps_ = 0;
};

// Serves definitions from a map that the tests rewrite between steps. It is locked because a
// started scheduler may load while the test is changing an entry.
class FakeLoader final : public WorkflowDefinitionLoader {
 public:
  base::Result<std::shared_ptr<const WorkflowDefinition>> LoadDefinition(
      const base::Context&, std::string_view id) const override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = defs_.find(std::string(id));
    if (it == defs_.end()) return base::Fail("workflow definition loader: no rows");
    return it->second;
  }
  // Looks up by id alone and ignores the other arguments, so it never refuses a definition for its
  // account.
  base::Result<std::shared_ptr<const WorkflowDefinition>> ResolveDefinition(
      const base::Context& ctx, std::string_view, std::string_view id,
      std::string_view) const override {
    return LoadDefinition(ctx, id);
  }
  // Puts a new object under the id instead of changing the old one, so a pointer handed out
  // earlier keeps its former contents. The scheduler learns of the change only when it loads
  // again.
  void Set(const std::string& id, std::string cron, std::string zone, bool enabled = true,
           std::string account = "acct") {
    auto d = std::make_shared<WorkflowDefinition>();
    d->id = id;
    d->account_id = std::move(account);
    d->enabled = enabled;
    d->trigger = TriggerConfig{"scheduled", {"scheduled"}, ScheduleSpec{cron, zone}, std::nullopt};
    std::lock_guard<std::mutex> g(mu_);
    defs_[id] = d;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const WorkflowDefinition>> defs_;
};

// Records each scheduled firing instead of running anything. With `block` set, a firing stays in
// progress until its context ends, which lets a test look at overlap and shutdown.
class FakeTrigger final : public WorkflowTriggerHandler {
 public:
  base::Result<WorkflowExecution> OnManualTrigger(const base::Context&, const WorkflowDefinition&,
                                                  const Value&, std::string_view) override {
    return base::Fail("unused");
  }
  base::Result<WorkflowExecution> OnScheduledTrigger(const base::Context& ctx,
                                                     const WorkflowDefinition& def, base::Time at,
                                                     const Value&) override {
    {
      // Recorded before the blocking part and in its own scope, so `Count` can report a run that
      // is still in progress without waiting for it.
      std::lock_guard<std::mutex> g(mu_);
      fired.emplace_back(def.id, at);
    }
    if (block) {
      // Runs until its context ends (the scheduler's stop).
      ctx.SleepFor(std::chrono::minutes(10));
      // Tells a cancelled wait from one that ran its full ten minutes.
      saw_cancel = ctx.Done();
    }
    return WorkflowExecution{};
  }
  base::Result<WorkflowExecution> OnWebhookTrigger(const base::Context&, const WorkflowDefinition&,
                                                   const Value&) override {
    return base::Fail("unused");
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu_);
    return fired.size();
  }
  std::vector<base::Time> Times() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<base::Time> out;
    for (auto& f : fired) out.push_back(f.second);
    return out;
  }

  std::mutex mu_;
  std::vector<std::pair<std::string, base::Time>> fired;
  std::atomic<bool> block{false};
  std::atomic<bool> saw_cancel{false};
};

// Reports no stored definitions, so starting the scheduler adds nothing to the jobs a test has
// registered itself.
class EmptyFinder final : public WorkflowDefinitionsFinder {
 public:
  base::Result<std::vector<std::string>> FindWorkflowDefinitions(
      std::string_view, std::string_view, int64_t, int64_t, const framework::db::Params&) override {
    return std::vector<std::string>{};
  }
};

// Reads a UTC time such as 2024-01-10T08:00:00Z. Text in another form raises no error and gives
// the 1970 epoch, so a typing slip shows up as a wrong date.
base::Time Utc(const char* text) {
  std::istringstream in(text);
  date::sys_seconds t;
  in >> date::parse("%Y-%m-%dT%H:%M:%SZ", t);
  return t;
}

class SchedulerTest : public ::testing::Test {
 protected:
  // The scheduler works with the caller's clock, not a copy, so declare the clock first and it
  // will be destroyed last.
  std::unique_ptr<WorkflowCronScheduler> Make(SteppingClock& clock, int64_t max_per_account = 0) {
    return std::make_unique<WorkflowCronScheduler>(std::make_shared<EmptyFinder>(), loader_,
                                                   trigger_, clock, max_per_account);
  }
  std::shared_ptr<FakeLoader> loader_ = std::make_shared<FakeLoader>();
  std::shared_ptr<FakeTrigger> trigger_ = std::make_shared<FakeTrigger>();
};

// The scheduler is never started here: jobs are added, moved and dropped by reconciling alone.
TEST_F(SchedulerTest, JobsFollowTheDefinition) {
  SteppingClock clock(Utc("2024-01-10T08:00:00Z"));
  auto scheduler = Make(clock);
  loader_->Set("wf1", "* * * * *", "");
  ASSERT_TRUE(scheduler->ReconcileWorkflow(TriggersBg(), "wf1"));
  // An empty zone in the definition means UTC.
  EXPECT_EQ(scheduler->JobTimezone("wf1"), "UTC");

  // A zone change moves the job and drops the instance left empty.
  loader_->Set("wf1", "0 9 * * MON-FRI", "Europe/Berlin");
  ASSERT_TRUE(scheduler->ReconcileWorkflow(TriggersBg(), "wf1"));
  EXPECT_EQ(scheduler->JobTimezone("wf1"), "Europe/Berlin");
  EXPECT_EQ(scheduler->Timezones(), std::vector<std::string>{"Europe/Berlin"});

  // An unknown zone fails and leaves the job as it was.
  loader_->Set("wf1", "* * * * *", "Mars/Olympus");
  auto bad = scheduler->ReconcileWorkflow(TriggersBg(), "wf1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with(
      "workflow cron scheduler: invalid timezone \"Mars/Olympus\": "));
  EXPECT_EQ(scheduler->JobTimezone("wf1"), "Europe/Berlin");

  // Disabled (or enabled omitted): no job.
  loader_->Set("wf1", "* * * * *", "", false);
  ASSERT_TRUE(scheduler->ReconcileWorkflow(TriggersBg(), "wf1"));
  EXPECT_FALSE(scheduler->JobTimezone("wf1"));
  EXPECT_TRUE(scheduler->Timezones().empty());
}

TEST_F(SchedulerTest, ADueRunReadsTheDefinitionAgain) {
  SteppingClock clock(Utc("2024-01-10T08:00:00Z"));
  auto scheduler = Make(clock);
  loader_->Set("wf1", "* * * * *", "UTC");
  ASSERT_TRUE(scheduler->ReconcileWorkflow(TriggersBg(), "wf1"));
  ASSERT_TRUE(scheduler->Start(TriggersBg()));  // nothing stored: only the registered job
  // Moves the clock from 08:00 to 08:01, the first minute at which the job is due.
  clock.Step();
  ASSERT_TRUE(WaitFor([&] { return trigger_->Count() == 1; }));
  // The run is given the minute it was due, not the wall-clock time of the test.
  EXPECT_EQ(trigger_->Times()[0], Utc("2024-01-10T08:01:00Z"));
  // Disabled without a hook: the next due minute drops the job.
  loader_->Set("wf1", "* * * * *", "UTC", false);
  clock.Step();
  // `Step` returns when the loop sleeps again, which need not be after the job was dropped, so the
  // result is polled.
  ASSERT_TRUE(WaitFor([&] { return !scheduler->JobTimezone("wf1"); }));
  EXPECT_EQ(trigger_->Count(), 1u);
  EXPECT_TRUE(scheduler->Stop(TriggersBg()));
}

// Each pass starts at 00:00Z and takes 150 one-minute steps, ending at 02:30Z. In March local time
// goes from 01:59 to 03:00 at 01:00Z, so 02:30 is never reached. In October 02:30 comes at 00:30Z
// in summer time and again at 01:30Z in winter time, and both lie inside the window.
TEST_F(SchedulerTest, DaylightSavingChangesInBerlin) {
  // 02:30 does not exist on 2024-03-31 and occurs twice on 2024-10-27.
  for (const char* start : {"2024-03-31T00:00:00Z", "2024-10-27T00:00:00Z"}) {
    SteppingClock clock(Utc(start));
    auto scheduler = Make(clock);
    // The fake trigger is shared by both passes, so firings left from the first would spoil the
    // count of the second. No scheduler is running at this point.
    trigger_->fired.clear();
    loader_->Set("wf1", "30 2 * * *", "Europe/Berlin");
    ASSERT_TRUE(scheduler->ReconcileWorkflow(TriggersBg(), "wf1"));
    ASSERT_TRUE(scheduler->Start(TriggersBg()));
    bool fall = std::string(start).starts_with("2024-10");
    for (int i = 0; i < 150; ++i) {
      clock.Step();
      // Let the first occurrence's run record its time before the clock moves on.
      if (fall && clock.Now() == Utc("2024-10-27T00:30:00Z")) {
        ASSERT_TRUE(WaitFor([&] { return trigger_->Count() == 1; }));
      }
    }
    // Gives an unwanted late firing time to show up before the counts are checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fall) {
      EXPECT_EQ(trigger_->Count(), 0u);  // the skipped minute never fires
    } else {
      // The repeated minute fires once, at its first occurrence (CEST), not again at 01:30Z.
      ASSERT_EQ(trigger_->Count(), 1u);
      EXPECT_EQ(trigger_->Times()[0], Utc("2024-10-27T00:30:00Z"));
    }
    EXPECT_TRUE(scheduler->Stop(TriggersBg()));
  }
}

TEST_F(SchedulerTest, StopCancelsAndWaitsForTheRunsInProgress) {
  SteppingClock clock(Utc("2024-01-10T08:00:00Z"));
  auto scheduler = Make(clock);
  // Must be set before the first step, so that the first run is held open.
  trigger_->block = true;
  loader_->Set("wf1", "* * * * *", "UTC");
  ASSERT_TRUE(scheduler->ReconcileWorkflow(TriggersBg(), "wf1"));
  ASSERT_TRUE(scheduler->Start(TriggersBg()));
  clock.Step();
  ASSERT_TRUE(WaitFor([&] { return trigger_->Count() == 1; }));
  clock.Step();  // still in flight: this minute is passed over
  // There is no event to wait for when a minute is passed over, so the test allows a moment for a
  // wrong second run to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(trigger_->Count(), 1u);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(scheduler->Stop(TriggersBg()));
  // The blocked run would last ten minutes by itself; ending well under that shows that it was
  // cancelled.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // Checked right after `Stop` returns: the flag is set at the end of the run, so `Stop` must have
  // waited for it.
  EXPECT_TRUE(trigger_->saw_cancel.load());
  EXPECT_FALSE(scheduler->IsRunning());
}

// Uses the real store, finder, loader and trigger in place of the fakes. Nothing is reconciled by
// hand, so the job can only come from `Start` reading the stored definitions.
TEST_F(SchedulerTest, StartReconcilesEachScheduledDefinitionOnce) {
  tallowfen::testing::MigratedApp db;
  Engine engine(db);
  std::string sched =
      "trigger:\n  kind: scheduled\n  contexts: [scheduled]\n  schedule:\n"
      "    cron_expression: \"0 6 * * *\"\n    timezone: Europe/Berlin\n";
  std::string yaml = "version: 1.0.0\nscope: account\nenabled: true\n" + sched +
                     "error_handling:\n  mode: fail\nsteps:\n" + kApproval;
  std::string scheduled = engine.Put("Morning", yaml);
  std::string manual = engine.Put("Manual", Definition(kApproval));
  WorkflowCronScheduler scheduler(
      std::make_shared<AppWorkflowDefinitionsFinder>([&db] { return &db.store(); }), engine.loader,
      engine.trigger);
  ASSERT_TRUE(scheduler.Start(TriggersBg()));
  EXPECT_EQ(scheduler.JobTimezone(scheduled), "Europe/Berlin");
  EXPECT_FALSE(scheduler.JobTimezone(manual));
  ASSERT_TRUE(scheduler.Stop(TriggersBg()));
  EXPECT_FALSE(scheduler.JobTimezone(scheduled));  // Stop forgets every job
}

// Sets a limit of two and fills it with wf1 and wf2, then tries a third, a repeat, another account
// and finally a freed place.
TEST_F(SchedulerTest, AnAccountsScheduledWorkflowsAreBounded) {
  SteppingClock clock(Utc("2024-01-10T08:00:00Z"));
  auto scheduler = Make(clock, 2);
  for (const char* id : {"wf1", "wf2", "wf3"}) loader_->Set(id, "* * * * *", "");
  loader_->Set("other", "* * * * *", "", true, "acct2");
  ASSERT_TRUE(scheduler->ReconcileWorkflow(TriggersBg(), "wf1"));
  ASSERT_TRUE(scheduler->ReconcileWorkflow(TriggersBg(), "wf2"));
  // A third is refused before it is saved, and gets no job when it is reconciled anyway.
  const std::string refusal =
      "this account already has 2 enabled scheduled workflows, the most allowed; disable one, "
      "switch this one to a manual trigger, or raise "
      "workflow.max_scheduled_workflows_per_account";
  // The check made before saving and the reconcile below each apply the limit, so a definition
  // that gets past the first still obtains no job.
  auto room = scheduler->CheckScheduleRoom("acct", "wf3");
  ASSERT_FALSE(room);
  EXPECT_EQ(room.error().Text(), refusal);
  auto third = scheduler->ReconcileWorkflow(TriggersBg(), "wf3");
  ASSERT_FALSE(third);
  EXPECT_NE(base::As<ScheduledWorkflowLimitError>(third.error()), nullptr);
  EXPECT_FALSE(scheduler->JobTimezone("wf3"));
  // A definition that holds a job may be saved again; other accounts are not counted.
  EXPECT_TRUE(scheduler->CheckScheduleRoom("acct", "wf1"));
  EXPECT_TRUE(scheduler->ReconcileWorkflow(TriggersBg(), "wf1"));
  EXPECT_TRUE(scheduler->ReconcileWorkflow(TriggersBg(), "other"));
  // Disabling one makes room.
  loader_->Set("wf1", "* * * * *", "", false);
  // Dropping wf1's job brings the account from two to one, and wf3, refused above, now fits.
  ASSERT_TRUE(scheduler->ReconcileWorkflow(TriggersBg(), "wf1"));
  EXPECT_TRUE(scheduler->ReconcileWorkflow(TriggersBg(), "wf3"));
  EXPECT_EQ(scheduler->JobTimezone("wf3"), "UTC");
}

}  // namespace
}  // namespace tallowfen::workflow
