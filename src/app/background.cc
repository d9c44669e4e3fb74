/*
 * Keeps registered services in two maps keyed by name and records in started_ which of them are
 * running. Registration fills the maps, a start walks them and adds a mark after each success, and
 * a stop walks them and removes the marks, so a service must be registered before the start that
 * is to pick it up. Queries take mutex_ shared and everything that changes state takes it
 * exclusively, so a query waits while a start or stop is in progress.
 */
#include "app/background.h"

#include <mutex>

#include "log/log.h"

namespace tallowfen::app {
namespace {

// The callers hold mutex_ exclusively, so no other registration can come between the duplicate
// check and the insertion. On failure the map is left as it was.
base::Status Register(std::map<ServiceName, std::shared_ptr<ServiceLifecycleManager>>& services,
                      const ServiceName& name, std::shared_ptr<ServiceLifecycleManager> service,
                      std::string_view kind) {
  if (!service) {
    return base::Fail(NewServiceRegistrationError(name, base::Error("service cannot be nil")));
  }
  if (services.contains(name)) {
    return base::Fail(NewServiceRegistrationError(
        name, base::Error(fmt::format("{} service {} is already registered", kind, name))));
  }
  services.emplace(name, std::move(service));
  return base::Ok();
}

}  // namespace

bool BackgroundServiceManagerImpl::IsServiceRunning(const ServiceName& name) const {
  std::shared_lock lock(mutex_);
  return started_.contains(name);
}

std::vector<ServiceName> BackgroundServiceManagerImpl::ListBackgroundServices() const {
  std::shared_lock lock(mutex_);
  std::vector<ServiceName> names;
  names.reserve(services_.size() + polling_services_.size());
  for (const auto& [name, s] : services_) names.push_back(name);
  for (const auto& [name, s] : polling_services_) names.push_back(name);
  return names;
}

base::Status BackgroundServiceManagerImpl::RegisterLifecycleService(
    const ServiceName& name, std::shared_ptr<ServiceLifecycleManager> service) {
  std::unique_lock lock(mutex_);
  base::Status st = Register(services_, name, std::move(service), "lifecycle");
  if (st) log::Debug().Str("service", name).Msg("Lifecycle service registered");
  return st;
}

base::Status BackgroundServiceManagerImpl::RegisterPollingService(
    const ServiceName& name, std::shared_ptr<ServiceLifecycleManager> service) {
  std::unique_lock lock(mutex_);
  base::Status st = Register(polling_services_, name, std::move(service), "polling");
  if (st) log::Debug().Str("service", name).Msg("Polling service registered");
  return st;
}

base::Status BackgroundServiceManagerImpl::StartBackgroundServices(const base::Context& ctx) {
  std::unique_lock lock(mutex_);
  for (const Services* group : {&services_, &polling_services_}) {
    for (const auto& [name, service] : *group) {
      // Makes a repeated call resume: if A started and B failed, the next call passes over A and
      // tries B again.
      if (started_.contains(name)) continue;
      log::Debug().Str("service", name).Msg("Starting background service");
      base::Status st;
      // A thrown exception becomes an ordinary failure, so it too is reported under the service's
      // name.
      try {
        st = service->Start(ctx);
      } catch (const std::exception& e) {
        st = base::Fail(e.what());
      } catch (...) {
        st = base::Fail("unknown exception");
      }
      if (!st) return base::Fail(NewServiceStartupError(name, st.error()));
      // Marked only after a successful Start, so a service whose Start failed is not stopped
      // later.
      started_.insert(name);
      log::Info().Str("service", name).Msg("Background service started");
    }
  }
  return base::Ok();
}

base::Status BackgroundServiceManagerImpl::StopBackgroundServices(const base::Context& ctx) {
  std::unique_lock lock(mutex_);
  for (const Services* group : {&polling_services_, &services_}) {
    for (const auto& [name, service] : *group) {
      if (!started_.contains(name)) continue;
      log::Debug().Str("service", name).Msg("Stopping background service");
      base::Status st;
      try {
        st = service->Stop(ctx);
      } catch (const std::exception& e) {
        st = base::Fail(e.what());
      } catch (...) {
        st = base::Fail("unknown exception");
      }
      // Unlike a failed start, a failed stop does not end the loop, so the remaining services
      // still get their Stop call.
      if (!st) {
        log::Error()
            .Err(NewServiceShutdownError(name, st.error()))
            .Str("service", name)
            .Msg("Failed to stop service");
      }
      // The loop walks the service map, not started_, so erasing here does not disturb the
      // iteration.
      started_.erase(name);
      log::Info().Str("service", name).Msg("Background service stopped");
    }
  }
  return base::Ok();
}

void StopBackgroundServicesWithin(BackgroundServiceManager& manager, const base::Context& parent,
                                  base::Duration budget) {
  // The services share one deadline: with a budget of 30 seconds, a first Stop that takes 20
  // leaves 10 for all the others.
  auto [ctx, cancel] = base::WithTimeout(parent, budget);
  if (auto st = manager.StopBackgroundServices(ctx); !st)
    log::Error().Err(st.error()).Msg("Failed to stop background services");
  cancel();
}

}  // namespace tallowfen::app
