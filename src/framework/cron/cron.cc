/*
 * Runs registered jobs on whole minutes, driven by one ticker task. Add parses an expression into
 * a shared Job kept in a map; Loop sleeps to the next minute boundary and passes that minute to
 * RunDue, which starts the due jobs on runs_. The mutex guards the map, zone, ticker and closed
 * flag, but a run clears its job's atomic running flag without it. Close sets closed_, ends the
 * ticker and then closes runs_, in that order.
 */
#include "framework/cron/cron.h"

#include <date/date.h>

namespace tallowfen::framework::cron {
namespace {

base::Time FloorMinute(base::Time t) { return date::floor<std::chrono::minutes>(t); }

}  // namespace

Cron::Cron(const base::Clock& clock, const base::Context& parent)
    : clock_(clock), zone_(UtcZone()), runs_(parent) {}

Cron::~Cron() { Close(); }

base::Status Cron::SetTimezone(std::string_view name) {
  auto zone = LocateZone(name);
  if (!zone) return base::Fail(zone.error());
  SetTimezone(*zone);
  return base::Ok();
}

void Cron::SetTimezone(const date::time_zone* zone) {
  std::lock_guard<std::mutex> g(mu_);
  // Null falls back to UTC, so RunDue has a zone to evaluate schedules in.
  zone_ = zone != nullptr ? zone : UtcZone();
}

const date::time_zone* Cron::Timezone() const {
  std::lock_guard<std::mutex> g(mu_);
  return zone_;
}

base::Status Cron::Add(std::string id, std::string_view expression, JobFunc fn) {
  // Parsed before the lock is taken: a bad expression returns with the map untouched.
  auto schedule = Schedule::Parse(expression);
  if (!schedule) return base::Fail(base::Wrap("failed to add new cron job", schedule.error()));
  auto job = std::make_shared<Job>();
  job->id = id;
  job->schedule = std::move(*schedule);
  job->fn = std::move(fn);
  std::lock_guard<std::mutex> g(mu_);
  // Replacing drops only the map's reference. The new Job has its own running flag, so it can
  // start while a run of the old one is still going.
  jobs_[std::move(id)] = std::move(job);
  return base::Ok();
}

void Cron::Remove(std::string_view id) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = jobs_.find(id); it != jobs_.end()) jobs_.erase(it);
}

void Cron::RemoveAll() {
  std::lock_guard<std::mutex> g(mu_);
  jobs_.clear();
}

size_t Cron::Total() const {
  std::lock_guard<std::mutex> g(mu_);
  return jobs_.size();
}

std::vector<std::string> Cron::JobIds() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> ids;
  ids.reserve(jobs_.size());
  for (const auto& [id, job] : jobs_) ids.push_back(id);
  return ids;
}

bool Cron::IsRunning(std::string_view id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = jobs_.find(id);
  return it != jobs_.end() && it->second->running.load();
}

void Cron::Start() {
  std::lock_guard<std::mutex> g(mu_);
  if (ticker_ || closed_) return;
  ticker_ = std::make_unique<base::TaskGroup>(runs_.context());
  ticker_->Go("cron ticker", [this](const base::Context& ctx) { Loop(ctx); });
}

void Cron::Stop() {
  std::unique_ptr<base::TaskGroup> ticker;
  {
    std::lock_guard<std::mutex> g(mu_);
    ticker = std::move(ticker_);
  }
  // Cancels the ticker and waits for it (outside the lock, which the ticker takes); runs it
  // started belong to runs_ and go on.
  ticker.reset();
}

bool Cron::HasStarted() const {
  std::lock_guard<std::mutex> g(mu_);
  return ticker_ != nullptr;
}

void Cron::Close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  Stop();
  runs_.Close();
}

void Cron::Loop(const base::Context& ctx) {
  std::optional<base::Time> last;
  while (!ctx.Done()) {
    base::Time now = clock_.Now();
    base::Time next = FloorMinute(now) + std::chrono::minutes(1);
    if (!clock_.Sleep(ctx, next - now)) return;
    // Read again after the sleep: if the target was 10:08 but the clock now shows 10:10:05, only
    // 10:10 is checked and the missed minutes are not made up.
    base::Time minute = FloorMinute(clock_.Now());
    // A clock that woke early, or was set back, must not check one minute twice.
    if (last && minute <= *last) continue;
    last = minute;
    RunDue(ctx, minute);
  }
}

void Cron::RunDue(const base::Context& ticker_ctx, base::Time minute) {
  std::lock_guard<std::mutex> g(mu_);
  // The ticker may have been cancelled while this call waited for the lock.
  if (ticker_ctx.Done()) return;
  for (const auto& [id, job] : jobs_) {
    if (!job->schedule.IsDue(minute, zone_)) continue;
    // One run at a time per job: a run still in progress makes this minute's run a no-op.
    if (job->running.exchange(true)) continue;
    bool started = runs_.Go("cron job " + id, [job](const base::Context& ctx) {
      struct Done {
        Job* job;
        ~Done() { job->running.store(false); }
      } done{job.get()};
      job->fn(ctx);
    });
    // Without a run, no Done object clears the flag, and the job would be skipped from then on.
    if (!started) job->running.store(false);
  }
}

}  // namespace tallowfen::framework::cron
