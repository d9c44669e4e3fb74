/*
 * Builds the errors of service composition and implements the locked name-to-service map behind
 * the registry. The five composition errors go through one template, which puts the same name and
 * cause in the text, in the payload and in the cause chain. The registry's readers take the mutex
 * shared and registration takes it exclusively, so look-ups can run side by side. Entries are
 * added but not removed or replaced here.
 */
#include "app/registry.h"

#include <mutex>

#include <fmt/format.h>

#include "log/log.h"

namespace tallowfen::app {
namespace {

// The format is checked only at run time, so it must have placeholders for the name first and the
// cause second. The text has to be formatted before the name is moved into the payload.
template <class Payload>
base::Error Composition(std::string_view format, ServiceName name, const base::Error& cause) {
  std::string text = fmt::format(fmt::runtime(format), name, cause.Text());
  return base::Error::WithPayload(std::move(text), Payload{std::move(name), cause}, cause);
}

}  // namespace

base::Error NewServiceRegistrationError(ServiceName name, const base::Error& cause) {
  return Composition<ServiceRegistrationError>("failed to register service {}: {}", std::move(name),
                                               cause);
}
base::Error NewServiceStartupError(ServiceName name, const base::Error& cause) {
  return Composition<ServiceStartupError>("failed to start service {}: {}", std::move(name), cause);
}
base::Error NewServiceShutdownError(ServiceName name, const base::Error& cause) {
  return Composition<ServiceShutdownError>("failed to stop service {}: {}", std::move(name), cause);
}
base::Error NewServiceCreationError(ServiceName name, const base::Error& cause) {
  return Composition<ServiceCreationError>("failed to create service {}: {}", std::move(name),
                                           cause);
}
base::Error NewServiceAvailabilityError(ServiceName name, const base::Error& cause) {
  return Composition<ServiceAvailabilityError>("service {} not available: {}", std::move(name),
                                               cause);
}

base::Error NotOfExpectedType(const ServiceName& name) {
  return base::Error(fmt::format("service {} is not of expected type", name));
}

// Returns a copy of the reference, so the caller shares ownership of the object and can use it
// after the lock is released.
base::Result<ServiceRef> ServiceRegistryImpl::GetService(const ServiceName& name) const {
  std::shared_lock lock(mutex_);
  auto it = services_.find(name);
  if (it == services_.end()) return base::Failf("service {} not found", name);
  return it->second;
}

bool ServiceRegistryImpl::IsServiceRegistered(const ServiceName& name) const {
  std::shared_lock lock(mutex_);
  return services_.contains(name);
}

std::vector<ServiceName> ServiceRegistryImpl::ListServices() const {
  std::shared_lock lock(mutex_);
  std::vector<ServiceName> names;
  names.reserve(services_.size());
  for (const auto& [name, service] : services_) names.push_back(name);
  return names;
}

// The duplicate check and the insertion share one exclusive lock, so two threads registering the
// same name cannot both succeed. A null service is refused before the name is looked up.
base::Status ServiceRegistryImpl::RegisterService(const ServiceName& name, ServiceRef service) {
  std::unique_lock lock(mutex_);
  if (!service) return base::Fail("service cannot be nil");
  if (services_.contains(name)) return base::Failf("service {} is already registered", name);
  services_.emplace(name, std::move(service));
  log::Debug().Str("service", name).Msg("Service registered");
  return base::Ok();
}

}  // namespace tallowfen::app
