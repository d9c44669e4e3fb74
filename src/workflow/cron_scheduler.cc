/*
 * Keeps at most one cron job per enabled scheduled workflow, on one cron instance per timezone,
 * and triggers a run when a job falls due. Start reconciles the stored definitions one by one;
 * ReconcileWorkflow brings a single one up to date through RegisterJob or RemoveWorkflow. A due
 * job enters RunScheduled, which loads the definition again and hands it to the trigger handler.
 * mu_ guards the maps of jobs and instances, the set of workflows in flight and the count of runs;
 * instances are closed after it is released.
 */
#include "workflow/cron_scheduler.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "framework/cron/schedule.h"
#include "framework/store/store.h"
#include "log/log.h"
#include "workflow/cron_expression.h"

namespace tallowfen::workflow {

base::Result<std::vector<std::string>> AppWorkflowDefinitionsFinder::FindWorkflowDefinitions(
    std::string_view filter, std::string_view sort, int64_t limit, int64_t offset,
    const framework::db::Params& params) {
  framework::store::Store* s = store_ ? store_() : nullptr;
  if (s == nullptr) return base::Fail("record store is not open");
  auto records =
      s->FindRecordsByFilter(kDefinitionsCollection, filter, sort, limit, offset, params);
  if (!records) return base::Fail(records.error());
  std::vector<std::string> ids;
  ids.reserve(records->size());
  for (const auto& r : *records) ids.push_back(r.Id());
  return ids;
}

// Has three outcomes: an error (no definition, or a timezone that cannot be located), an empty
// optional (disabled, no scheduled trigger, or a blank expression), or the schedule. The
// expression is only normalised here, not parsed.
base::Result<std::optional<DesiredSchedule>> DesiredScheduleOf(const WorkflowDefinition* def) {
  if (def == nullptr) return base::Fail("workflow cron scheduler: definition is nil");
  if (!def->enabled || !def->trigger || def->trigger->kind != "scheduled" ||
      !def->trigger->schedule) {
    return std::optional<DesiredSchedule>();
  }
  std::string expr = NormalizeWorkflowCronExpression(def->trigger->schedule->cron_expression);
  if (expr.empty()) return std::optional<DesiredSchedule>();
  std::string zone(base::TrimSpace(def->trigger->schedule->timezone));
  // A blank timezone means UTC, so such workflows share the instance of those that name UTC.
  if (zone.empty()) zone = "UTC";
  if (auto located = framework::cron::LocateZone(zone); !located) {
    return base::Fail(
        base::Wrap(fmt::format("workflow cron scheduler: invalid timezone {}", base::Quote(zone)),
                   located.error()));
  }
  return std::optional<DesiredSchedule>(DesiredSchedule{std::move(expr), std::move(zone)});
}

std::string ScheduledWorkflowLimitError::Text() const {
  return fmt::format(
      "this account already has {} enabled scheduled workflows, the most allowed; disable one, "
      "switch this one to a manual trigger, or raise workflow.max_scheduled_workflows_per_account",
      limit);
}

WorkflowCronScheduler::WorkflowCronScheduler(std::shared_ptr<WorkflowDefinitionsFinder> finder,
                                             std::shared_ptr<const WorkflowDefinitionLoader> loader,
                                             std::shared_ptr<WorkflowTriggerHandler> trigger,
                                             const base::Clock& clock,
                                             int64_t max_scheduled_per_account)
    : finder_(std::move(finder)),
      loader_(std::move(loader)),
      trigger_(std::move(trigger)),
      clock_(clock),
      max_scheduled_per_account_(max_scheduled_per_account > 0 ? max_scheduled_per_account
                                                               : kDefaultMaxScheduledPerAccount) {}

// Needs mu_ held. The workflow itself is left out of the count, so one that has a job can be
// registered again at the bound: with a limit of 3 and three jobs, an update of one counts 2
// others and passes, while a fourth workflow counts 3 and is refused.
base::Status WorkflowCronScheduler::CheckRoomLocked(std::string_view account_id,
                                                    std::string_view workflow_id) const {
  int64_t others = 0;
  for (const auto& [id, job] : workflow_jobs_) {
    if (id != workflow_id && job.account_id == account_id) ++others;
  }
  if (others >= max_scheduled_per_account_) {
    return base::Fail(
        ToError(ScheduledWorkflowLimitError{std::string(account_id), max_scheduled_per_account_}));
  }
  return base::Ok();
}

base::Status WorkflowCronScheduler::CheckScheduleRoom(std::string_view account_id,
                                                      std::string_view workflow_id) const {
  std::lock_guard<std::mutex> g(mu_);
  return CheckRoomLocked(account_id, workflow_id);
}

// Jobs hold a bare pointer to this object, so the instances are closed and the last run is awaited
// before the members go. The map is moved out under mu_ but closed without it, as ending runs take
// that lock.
WorkflowCronScheduler::~WorkflowCronScheduler() {
  std::map<std::string, CronPtr> crons;
  {
    std::lock_guard<std::mutex> g(mu_);
    crons = std::move(timezone_crons_);
  }
  for (auto& [zone, cron] : crons) cron->Close();
  WaitForRuns();
}

void WorkflowCronScheduler::WaitForRuns() {
  std::unique_lock<std::mutex> l(mu_);
  idle_cv_.wait(l, [&] { return active_runs_ == 0; });
}

std::optional<std::string> WorkflowCronScheduler::JobTimezone(std::string_view workflow_id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = workflow_jobs_.find(std::string(workflow_id));
  if (it == workflow_jobs_.end()) return std::nullopt;
  return it->second.timezone;
}

std::vector<std::string> WorkflowCronScheduler::Timezones() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (const auto& [zone, cron] : timezone_crons_) out.push_back(zone);
  return out;
}

// Needs mu_ held. An instance left without jobs is moved into dropped, and the caller must close
// it once mu_ is released. A workflow without a job changes nothing, so callers need not check
// first.
void WorkflowCronScheduler::RemoveLocked(const std::string& workflow_id,
                                         std::vector<CronPtr>& dropped) {
  auto it = workflow_jobs_.find(workflow_id);
  if (it == workflow_jobs_.end()) return;
  auto cron = timezone_crons_.find(it->second.timezone);
  if (cron != timezone_crons_.end()) {
    cron->second->Remove(it->second.job_id);
    if (cron->second->Total() == 0) {
      dropped.push_back(std::move(cron->second));
      timezone_crons_.erase(cron);
    }
  }
  workflow_jobs_.erase(it);
}

// Replaces the workflow's job, if it has one, under a single hold of mu_. The old job is removed
// before a new one is added, so whichever step fails (no room, a refused timezone or expression),
// the workflow is left without a job and the error is returned.
base::Status WorkflowCronScheduler::RegisterJob(const std::string& workflow_id,
                                                const std::string& account_id,
                                                const DesiredSchedule& schedule) {
  std::vector<CronPtr> dropped;
  base::Status result;
  {
    std::lock_guard<std::mutex> g(mu_);
    std::string job_id = std::string(kCronJobPrefix) + workflow_id;
    if (auto st = CheckRoomLocked(account_id, workflow_id); !st) {
      // Past the bound: the definition keeps no job.
      RemoveLocked(workflow_id, dropped);
      result = st;
    } else if (auto it = workflow_jobs_.find(workflow_id); it != workflow_jobs_.end()) {
      // In the same timezone the instance is kept even when this was its last job: RemoveLocked
      // would drop it, only for a new one to be made below.
      if (it->second.timezone == schedule.timezone) {
        if (auto c = timezone_crons_.find(schedule.timezone); c != timezone_crons_.end()) {
          c->second->Remove(it->second.job_id);
        }
        workflow_jobs_.erase(it);
      } else {
        RemoveLocked(workflow_id, dropped);
      }
    }
    // Looked up after the removals, because RemoveLocked may erase entries of this map.
    auto c = timezone_crons_.find(schedule.timezone);
    if (result && c == timezone_crons_.end()) {
      auto cron = std::make_unique<framework::cron::Cron>(clock_);
      if (auto st = cron->SetTimezone(schedule.timezone); !st) {
        result = base::Fail(st.error());
      } else {
        c = timezone_crons_.emplace(schedule.timezone, std::move(cron)).first;
      }
    }
    if (result) {
      std::string id = workflow_id;
      auto st = c->second->Add(job_id, schedule.cron_expr,
                               [this, id](const base::Context& ctx) { RunScheduled(ctx, id); });
      if (!st) {
        result = st;
        // The instance may be new or may have just lost its only job; without this an empty one
        // would stay in the map.
        if (c->second->Total() == 0) {
          dropped.push_back(std::move(c->second));
          timezone_crons_.erase(c);
        }
      } else {
        // Recorded only once the instance has accepted the job, so a refused one takes no place of
        // its account.
        workflow_jobs_[workflow_id] = JobRef{schedule.timezone, job_id, account_id};
        log::Info()
            .Str("workflow_id", workflow_id)
            .Str("timezone", schedule.timezone)
            .Str("cron", schedule.cron_expr)
            .Msg("Registered workflow cron schedule");
        // Before Start a job only waits in its instance. During ReconcileStored running_ is
        // already true, so instances begin ticking as they are filled.
        if (running_.load() && !c->second->HasStarted()) c->second->Start();
      }
    }
  }
  for (auto& cron : dropped) cron->Close();
  return result;
}

base::Status WorkflowCronScheduler::RemoveWorkflow(const base::Context&,
                                                   std::string_view workflow_id) {
  std::vector<CronPtr> dropped;
  {
    std::lock_guard<std::mutex> g(mu_);
    std::string id(workflow_id);
    auto it = workflow_jobs_.find(id);
    if (it != workflow_jobs_.end()) {
      std::string zone = it->second.timezone;
      RemoveLocked(id, dropped);
      log::Info()
          .Str("workflow_id", id)
          .Str("timezone", zone)
          .Msg("Unregistered workflow cron schedule");
    }
    in_flight_.erase(id);
  }
  // Closing an instance waits for its runs, which take mu_ when they end.
  for (auto& cron : dropped) cron->Close();
  return base::Ok();
}

// The two tests of desired differ: the first is for an error, the second for a definition that
// wants no schedule, whose job is then removed. An error from the loader or the timezone returns
// before any change, so an existing job stays.
base::Status WorkflowCronScheduler::ReconcileWorkflow(const base::Context& ctx,
                                                      std::string_view workflow_id) {
  auto def = loader_->LoadDefinition(ctx, workflow_id);
  if (!def) return base::Fail(def.error());
  auto desired = DesiredScheduleOf(def->get());
  if (!desired) return base::Fail(desired.error());
  if (*desired) return RegisterJob(std::string(workflow_id), (*def)->account_id, **desired);
  return RemoveWorkflow(ctx, workflow_id);
}

base::Status WorkflowCronScheduler::ReconcileStored() {
  if (!finder_) return base::Fail("workflow cron scheduler: finder is nil");
  // One pass over both needles, in the order the definitions were created: a bound lowered since
  // (or definitions stored past it before it held on every save) leaves the newest without a
  // job, never the schedules that ran before.
  std::set<std::string> seen;
  int64_t offset = 0;
  for (;;) {
    // The needles only narrow the search by the definition's text. ReconcileWorkflow decides from
    // the loaded definition, so a match in a disabled one gives no job.
    auto page = finder_->FindWorkflowDefinitions(
        "yaml ~ {:kind} || yaml ~ {:cron}", "created,id", kReconcilePageSize, offset,
        {{"kind", std::string("kind: scheduled")}, {"cron", std::string("cron_expression:")}});
    if (!page) {
      return base::Fail(
          base::Wrap("workflow cron scheduler: list workflow definitions", page.error()));
    }
    if (page->empty()) return base::Ok();
    for (const auto& id : *page) {
      // Records added or removed between pages shift the offsets, so an id may come twice; the
      // second is passed over.
      if (id.empty() || !seen.insert(id).second) continue;
      // A failure is logged and the loop goes on, so one bad definition does not keep the others
      // from being scheduled.
      auto st = ReconcileWorkflow(base::Context::Background(), id);
      if (st) continue;
      if (base::As<ScheduledWorkflowLimitError>(st.error()) != nullptr) {
        log::Warn()
            .Err(st.error())
            .Str("workflow_id", id)
            .Msg("Scheduled workflow left without a cron job: its account has no place left");
      } else {
        log::Error()
            .Err(st.error())
            .Str("workflow_id", id)
            .Msg("Failed to reconcile workflow schedule");
      }
    }
    offset += static_cast<int64_t>(page->size());
  }
}

base::Status WorkflowCronScheduler::Start(const base::Context&) {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return base::Ok();
  if (auto st = ReconcileStored(); !st) {
    running_.store(false);
    return st;
  }
  std::lock_guard<std::mutex> g(mu_);
  // Picks up instances whose jobs were registered while running_ was still false.
  for (auto& [zone, cron] : timezone_crons_) {
    if (cron->HasStarted()) continue;
    log::Info().Str("timezone", zone).Msg("Starting workflow cron scheduler ticker");
    cron->Start();
  }
  return base::Ok();
}

base::Status WorkflowCronScheduler::Stop(const base::Context&) {
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return base::Ok();
  std::map<std::string, CronPtr> crons;
  {
    std::lock_guard<std::mutex> g(mu_);
    crons = std::move(timezone_crons_);
    // A moved-from map has no specified content, so it is cleared explicitly. Both maps are
    // emptied in one hold of mu_, as the jobs refer to the instances by timezone; a later Start
    // fills them from the stored definitions.
    timezone_crons_.clear();
    workflow_jobs_.clear();
  }
  for (auto& [zone, cron] : crons) {
    log::Info().Str("timezone", zone).Msg("Stopping workflow cron scheduler ticker");
    // Cancels the due runs in progress and waits for them.
    cron->Close();
  }
  // The runs were cancelled; one that removed its own job is not waited for by any cron.
  WaitForRuns();
  return base::Ok();
}

void WorkflowCronScheduler::RunScheduled(const base::Context& ctx, const std::string& workflow_id) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // This return comes before done exists, so a skipped run neither counts in active_runs_ nor
    // clears the mark of the run it gave way to.
    if (!in_flight_.insert(workflow_id).second) {
      log::Warn()
          .Str("workflow_id", workflow_id)
          .Msg("Skipping scheduled run due to in-flight execution");
      return;
    }
    ++active_runs_;
  }
  // Covers every way out below. Waiters are notified while mu_ is held, so the destructor cannot
  // get past its wait and destroy idle_cv_ during the call.
  struct Done {
    WorkflowCronScheduler* self;
    const std::string& id;
    ~Done() {
      std::lock_guard<std::mutex> g(self->mu_);
      self->in_flight_.erase(id);
      if (--self->active_runs_ == 0) self->idle_cv_.notify_all();
    }
  } done{this, workflow_id};

  auto def = loader_->LoadDefinition(ctx, workflow_id);
  // After a failed load the job stays, and its next due time tries again.
  if (!def) {
    log::Error()
        .Err(def.error())
        .Str("workflow_id", workflow_id)
        .Msg("Failed to load workflow definition for scheduled trigger");
    return;
  }
  auto desired = DesiredScheduleOf(def->get());
  // A definition that loads but has a bad timezone loses its job, so it does not come due again
  // until it is reconciled.
  if (!desired) {
    log::Error()
        .Err(desired.error())
        .Str("workflow_id", workflow_id)
        .Msg("Invalid schedule configuration; removing workflow cron job");
    (void)RemoveWorkflow(ctx, workflow_id);  // cannot fail
    return;
  }
  if (!*desired) {
    (void)RemoveWorkflow(ctx, workflow_id);  // cannot fail
    return;
  }
  auto run = trigger_->OnScheduledTrigger(ctx, **def, clock_.Now(), Value());
  if (!run) {
    log::Error()
        .Err(run.error())
        .Str("workflow_id", workflow_id)
        .Msg("Failed to trigger workflow via scheduled run");
  }
}

}  // namespace tallowfen::workflow
