/*
 * Runs each reprocess as a task of one group guarded by mu_, where a null group_ means stopped:
 * Stop takes the group away, Go then refuses, and Start puts in a new one.
 */
#include "workspace/runner.h"

namespace tallowfen::workspace {

ReprocessRunner::ReprocessRunner() : group_(std::make_unique<base::TaskGroup>()) {}

// Stop cannot fail; it only joins the runs.
ReprocessRunner::~ReprocessRunner() { (void)Stop(base::Context::Background()); }

bool ReprocessRunner::Go(std::string name, base::Duration budget,
                         std::function<void(const base::Context&)> fn) {
  std::lock_guard<std::mutex> g(mu_);
  if (!group_) return false;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), budget);
  return group_->GoWith(ctx, std::move(name),
                        [fn = std::move(fn), cancel = cancel](const base::Context& task_ctx) {
                          fn(task_ctx);
                          // Ends the budget's context as soon as fn returns, not at the deadline.
                          cancel();
                        });
}

base::Status ReprocessRunner::Start(const base::Context&) {
  std::lock_guard<std::mutex> g(mu_);
  if (!group_) group_ = std::make_unique<base::TaskGroup>();
  return base::Ok();
}

base::Status ReprocessRunner::Stop(const base::Context&) {
  std::unique_ptr<base::TaskGroup> group;
  {
    std::lock_guard<std::mutex> g(mu_);
    group = std::move(group_);
  }
  // Close runs without mu_, so a task that calls Running while it is being joined does not wait
  // for a lock held by the joiner.
  if (group) group->Close();
  return base::Ok();
}

size_t ReprocessRunner::Running() const {
  std::lock_guard<std::mutex> g(mu_);
  return group_ ? group_->Running() : 0;
}

}  // namespace tallowfen::workspace
