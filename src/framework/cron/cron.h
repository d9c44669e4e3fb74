// A cron scheduler for one time zone: checks once a minute and starts the jobs that are due.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "framework/cron/schedule.h"

namespace tallowfen::framework::cron {

// A job receives a context that ends when the scheduler is closed.
using JobFunc = std::function<void(const base::Context&)>;

class Cron {
 public:
  // Starts in UTC, stopped. Jobs' contexts derive from `parent`.
  explicit Cron(const base::Clock& clock = base::Clock::Real(),
                const base::Context& parent = base::Context::Background());
  // Closes: stops checking, cancels running jobs' contexts and waits for them.
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // The zone whose wall clock the expressions follow.
  base::Status SetTimezone(std::string_view name);
  void SetTimezone(const date::time_zone* zone);
  const date::time_zone* Timezone() const;

  // Registers `fn` under `id`, replacing a job already held under that id. A bad expression
  // fails with "failed to add new cron job: <cause>" and leaves the jobs unchanged.
  base::Status Add(std::string id, std::string_view expression, JobFunc fn);
  // Removes the job; a run in progress finishes. Unknown ids are ignored.
  void Remove(std::string_view id);
  void RemoveAll();
  size_t Total() const;
  std::vector<std::string> JobIds() const;
  // True while a run of the job is in progress.
  bool IsRunning(std::string_view id) const;

  // Starts checking: the first check falls on the next whole minute of the clock, then one
  // every minute. Each due job runs on a task of its own; a job whose previous run is still in
  // progress is skipped for that minute. A second Start does nothing; so does Start after Close.
  void Start();
  // Stops checking. Runs in progress are not waited for (and not cancelled).
  void Stop();
  bool HasStarted() const;
  // Stops, cancels the contexts of runs in progress and waits for them. Final.
  void Close();

 private:
  struct Job {
    std::string id;
    Schedule schedule;
    JobFunc fn;
    std::atomic<bool> running{false};
  };

  void Loop(const base::Context& ctx);
  void RunDue(const base::Context& ticker_ctx, base::Time minute);

  const base::Clock& clock_;
  mutable std::mutex mu_;
  const date::time_zone* zone_;
  std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs_;
  std::unique_ptr<base::TaskGroup> ticker_;  // set while started
  bool closed_ = false;
  base::TaskGroup runs_;
};

}  // namespace tallowfen::framework::cron
