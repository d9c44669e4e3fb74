// The background-service manager: starts and stops the services that run work of their own.
// Lifecycle services start before polling services and stop after them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <vector>

#include "app/registry.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/lifecycle.h"

namespace tallowfen::app {

using ServiceLifecycleManager = base::ServiceLifecycleManager;

// The deadline that shut-down gives the stop of all background services together.
inline constexpr base::Duration kBackgroundStopBudget = std::chrono::seconds(30);

class BackgroundServiceManager {
 public:
  virtual ~BackgroundServiceManager() = default;
  // The running mark of the name (false for a name never started or never registered).
  virtual bool IsServiceRunning(const ServiceName& name) const = 0;
  // The lifecycle names, then the polling names; unordered within each group.
  virtual std::vector<ServiceName> ListBackgroundServices() const = 0;
  // A null service or a name already among the services of the same kind fails with a
  // ServiceRegistrationError.
  virtual base::Status RegisterLifecycleService(const ServiceName& name,
                                                std::shared_ptr<ServiceLifecycleManager> s) = 0;
  virtual base::Status RegisterPollingService(const ServiceName& name,
                                              std::shared_ptr<ServiceLifecycleManager> s) = 0;
  // Starts every service not yet running, lifecycle services first. The first failure ends the
  // run with a ServiceStartupError; services started before it stay running.
  virtual base::Status StartBackgroundServices(const base::Context& ctx) = 0;
  // Stops every running service, polling services first, each with `ctx`. Failures are logged
  // and every mark is cleared; always succeeds.
  virtual base::Status StopBackgroundServices(const base::Context& ctx) = 0;
};

class BackgroundServiceManagerImpl : public BackgroundServiceManager {
 public:
  bool IsServiceRunning(const ServiceName& name) const override;
  std::vector<ServiceName> ListBackgroundServices() const override;
  base::Status RegisterLifecycleService(const ServiceName& name,
                                        std::shared_ptr<ServiceLifecycleManager> s) override;
  base::Status RegisterPollingService(const ServiceName& name,
                                      std::shared_ptr<ServiceLifecycleManager> s) override;
  base::Status StartBackgroundServices(const base::Context& ctx) override;
  base::Status StopBackgroundServices(const base::Context& ctx) override;

 private:
  using Services = std::map<ServiceName, std::shared_ptr<ServiceLifecycleManager>>;

  // Held for writing during registration, start and stop (including the services' own Start
  // and Stop calls); a service must not call back into the manager from them.
  mutable std::shared_mutex mutex_;
  Services services_;          // lifecycle services
  Services polling_services_;  // polling services
  std::set<ServiceName> started_;
};

// Shut-down's stop: one context with `budget` as its deadline (derived from `parent`) for every
// service's Stop.
void StopBackgroundServicesWithin(BackgroundServiceManager& manager, const base::Context& parent,
                                  base::Duration budget = kBackgroundStopBudget);

}  // namespace tallowfen::app
