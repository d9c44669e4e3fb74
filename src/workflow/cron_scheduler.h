// The cron scheduler: one cron job for every enabled definition with a scheduled trigger, on one
// framework cron instance per time zone, firing the scheduled trigger when the job is due. Start
// reconciles every stored definition that looks scheduled; afterwards the definition hooks keep
// it current (ReconcileWorkflow after a save, RemoveWorkflow before a delete), and each due run
// reads its definition again, so a change the hooks missed still takes effect.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/lifecycle.h"
#include "framework/cron/cron.h"
#include "framework/db/value.h"
#include "workflow/definition_loader.h"
#include "workflow/trigger.h"

namespace tallowfen::workflow {

inline constexpr std::string_view kCronJobPrefix = "wf_workflow_cron_";
inline constexpr int64_t kReconcilePageSize = 500;
// How many enabled scheduled definitions one account may have, unless the configuration says
// otherwise.
inline constexpr int64_t kDefaultMaxScheduledPerAccount = 50;

// A definition would pass the bound on an account's scheduled definitions.
struct ScheduledWorkflowLimitError {
  static constexpr base::ErrorKind kKind = base::ErrorKind::kLimit;
  std::string account_id;
  int64_t limit = 0;
  std::string Text() const;
};

// Filtered, paged reads of `wf_workflow_definitions`, giving record ids.
class WorkflowDefinitionsFinder {
 public:
  virtual ~WorkflowDefinitionsFinder() = default;
  virtual base::Result<std::vector<std::string>> FindWorkflowDefinitions(
      std::string_view filter, std::string_view sort, int64_t limit, int64_t offset,
      const framework::db::Params& params) = 0;
};

// Thread-safe: stateless over the record store.
class AppWorkflowDefinitionsFinder final : public WorkflowDefinitionsFinder {
 public:
  explicit AppWorkflowDefinitionsFinder(framework::store::StoreSource store)
      : store_(std::move(store)) {}
  base::Result<std::vector<std::string>> FindWorkflowDefinitions(
      std::string_view filter, std::string_view sort, int64_t limit, int64_t offset,
      const framework::db::Params& params) override;

 private:
  framework::store::StoreSource store_;
};

// What a definition asks for: the normalised expression and the zone name.
struct DesiredSchedule {
  std::string cron_expr;
  std::string timezone;
};
// Nothing when the definition is disabled or not scheduled; "workflow cron scheduler: invalid
// timezone %q: %w" for a zone the time-zone database does not hold.
base::Result<std::optional<DesiredSchedule>> DesiredScheduleOf(const WorkflowDefinition* def);

// Thread-safe: one mutex guards the instances, the jobs and the runs in flight; due runs never
// hold it while they load or trigger.
class WorkflowCronScheduler final : public base::ServiceLifecycleManager {
 public:
  WorkflowCronScheduler(std::shared_ptr<WorkflowDefinitionsFinder> finder,
                        std::shared_ptr<const WorkflowDefinitionLoader> loader,
                        std::shared_ptr<WorkflowTriggerHandler> trigger,
                        const base::Clock& clock = base::Clock::Real(),
                        int64_t max_scheduled_per_account = kDefaultMaxScheduledPerAccount);
  ~WorkflowCronScheduler() override;

  bool IsRunning() const { return running_.load(); }
  // Registers, moves or removes the job of one definition. A definition that does not load
  // leaves its job as it is; one that would pass the bound on its account's scheduled
  // definitions gets no job (ScheduledWorkflowLimitError).
  base::Status ReconcileWorkflow(const base::Context& ctx, std::string_view workflow_id);
  // Whether the account may have one more scheduled definition besides `workflow_id` (which
  // may hold a job already); asked before such a definition is saved.
  base::Status CheckScheduleRoom(std::string_view account_id, std::string_view workflow_id) const;
  // The bound on an account's enabled scheduled definitions.
  int64_t MaxScheduledPerAccount() const { return max_scheduled_per_account_; }
  // Always succeeds.
  base::Status RemoveWorkflow(const base::Context& ctx, std::string_view workflow_id);
  base::Status Start(const base::Context& ctx) override;
  // Stops every instance, cancels the runs in progress and waits for them; forgets all jobs.
  base::Status Stop(const base::Context& ctx) override;

  // The zone whose instance holds the workflow's job, if any.
  std::optional<std::string> JobTimezone(std::string_view workflow_id) const;
  // The zones that have an instance.
  std::vector<std::string> Timezones() const;

 private:
  struct JobRef {
    std::string timezone;
    std::string job_id;
    std::string account_id;
  };
  using CronPtr = std::unique_ptr<framework::cron::Cron>;

  base::Status RegisterJob(const std::string& workflow_id, const std::string& account_id,
                           const DesiredSchedule& schedule);
  base::Status CheckRoomLocked(std::string_view account_id, std::string_view workflow_id) const;
  // Waits until no scheduled run is in progress.
  void WaitForRuns();
  // Removes the job under mu_; an instance left empty is moved to `dropped`.
  void RemoveLocked(const std::string& workflow_id, std::vector<CronPtr>& dropped);
  // Reconciles every stored definition whose YAML may ask for a schedule, oldest first, so
  // that the definitions that held the places before keep them.
  base::Status ReconcileStored();
  void RunScheduled(const base::Context& ctx, const std::string& workflow_id);

  std::shared_ptr<WorkflowDefinitionsFinder> finder_;
  std::shared_ptr<const WorkflowDefinitionLoader> loader_;
  std::shared_ptr<WorkflowTriggerHandler> trigger_;
  const base::Clock& clock_;
  int64_t max_scheduled_per_account_;

  std::atomic<bool> running_{false};
  mutable std::mutex mu_;
  std::map<std::string, CronPtr> timezone_crons_;
  std::map<std::string, JobRef> workflow_jobs_;
  std::set<std::string> in_flight_;
  // Scheduled runs in progress (removing a workflow takes it out of in_flight_ while its run may
  // still be going), and their signal when none is left. A run that removed its own job outlives
  // its cron instance, so Stop and the destructor wait for the runs themselves.
  size_t active_runs_ = 0;
  std::condition_variable idle_cv_;
};

}  // namespace tallowfen::workflow
