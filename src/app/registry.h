// The service registry of the application core: long-lived service objects by name, with a
// typed lookup, and the errors of service composition.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace tallowfen::config {
struct Config;
}

namespace tallowfen::app {

// The snake_case name of a registry entry and of a background service.
using ServiceName = std::string;

// ---- Errors of service composition ---------------------------------------------------------
//
// Each is a payload (found with base::As<T>) on an error whose text names the service and the
// cause, and whose cause chain continues with the cause.

struct ServiceRegistrationError {
  ServiceName service_name;
  base::Error err;
};
struct ServiceStartupError {
  ServiceName service_name;
  base::Error err;
};
struct ServiceShutdownError {
  ServiceName service_name;
  base::Error err;
};
struct ServiceCreationError {
  ServiceName service_name;
  base::Error err;
};
struct ServiceAvailabilityError {
  ServiceName service_name;
  base::Error err;
};

// "failed to register service %s: %v"
base::Error NewServiceRegistrationError(ServiceName name, const base::Error& cause);
// "failed to start service %s: %v"
base::Error NewServiceStartupError(ServiceName name, const base::Error& cause);
// "failed to stop service %s: %v"
base::Error NewServiceShutdownError(ServiceName name, const base::Error& cause);
// "failed to create service %s: %v"
base::Error NewServiceCreationError(ServiceName name, const base::Error& cause);
// "service %s not available: %v"
base::Error NewServiceAvailabilityError(ServiceName name, const base::Error& cause);

// ---- An untyped service reference ----------------------------------------------------------

// Holds a service object of any class and hands it out as the classes it was registered as: its
// own class (the static type of the pointer given) and the interfaces named with
// WithInterfaces. A look-up of any other class finds nothing, even one the object derives from,
// so the registration of a key says in one place everything the key hands out:
//
//   registry.RegisterService("document",
//       ServiceRef::WithInterfaces<DocumentFetcher, DocumentProvider>(documents));
//
// Each class is kept as one typed pointer into the object, and a look-up is a checked cast of
// that pointer (std::any_cast), so no run-time type search takes place. The class must not be
// const-qualified; a look-up may ask for a const interface.
//
// Thread-safe for concurrent reads (As, get) of one object; assignment is not synchronised.
class ServiceRef {
 public:
  ServiceRef() = default;
  ServiceRef(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): an absent service
  // The object, handed out as its own class only.
  template <class Impl>
  ServiceRef(std::shared_ptr<Impl> object)  // NOLINT(google-explicit-constructor)
      : ServiceRef(WithInterfaces<>(std::move(object))) {}

  // The object, handed out as its own class and as each of Interfaces, each a public,
  // unambiguous base of it.
  template <class... Interfaces, class Impl>
  static ServiceRef WithInterfaces(std::shared_ptr<Impl> object) {
    static_assert((std::is_convertible_v<Impl*, Interfaces*> && ...),
                  "each interface must be a public, unambiguous base of the service's class");
    ServiceRef ref;
    if (!object) return ref;
    ref.interfaces_.reserve(1 + sizeof...(Interfaces));
    ref.interfaces_.emplace_back(object.get());
    (ref.interfaces_.emplace_back(static_cast<Interfaces*>(object.get())), ...);
    ref.object_ = std::move(object);
    return ref;
  }

  explicit operator bool() const { return object_ != nullptr; }

  // The object as a T, or null when it was not registered as a T.
  template <class T>
  std::shared_ptr<T> As() const {
    using Stored = std::remove_cv_t<T>*;
    for (const std::any& interface : interfaces_) {
      if (const Stored* typed = std::any_cast<Stored>(&interface))
        return std::shared_ptr<T>(object_, *typed);
    }
    return nullptr;
  }

  // The held object, untyped; for identity checks.
  const void* get() const { return object_.get(); }

 private:
  std::shared_ptr<void> object_;
  // One pointer into object_ per class it is handed out as, each held as that class's pointer.
  std::vector<std::any> interfaces_;
};

// ---- The registry ------------------------------------------------------------------------

class ServiceRegistry {
 public:
  virtual ~ServiceRegistry() = default;
  // The stored object, or "service %s not found".
  virtual base::Result<ServiceRef> GetService(const ServiceName& name) const = 0;
  virtual bool IsServiceRegistered(const ServiceName& name) const = 0;
  // Every registered name once, in no defined order.
  virtual std::vector<ServiceName> ListServices() const = 0;
  // Refuses a null service ("service cannot be nil") and a name already present ("service %s
  // is already registered"); the stored object is never replaced.
  virtual base::Status RegisterService(const ServiceName& name, ServiceRef service) = 0;
};

// The registry of the application. It keeps every registered object alive for its own life.
// Also carries the framework instance and the service configuration for its owner; neither
// plays a part in the four operations.
class ServiceRegistryImpl : public ServiceRegistry {
 public:
  ServiceRegistryImpl() = default;
  ServiceRegistryImpl(std::shared_ptr<void> app, std::shared_ptr<const config::Config> config)
      : app_(std::move(app)), config_(std::move(config)) {}

  base::Result<ServiceRef> GetService(const ServiceName& name) const override;
  bool IsServiceRegistered(const ServiceName& name) const override;
  std::vector<ServiceName> ListServices() const override;
  base::Status RegisterService(const ServiceName& name, ServiceRef service) override;

  const std::shared_ptr<void>& app() const { return app_; }
  const std::shared_ptr<const config::Config>& config() const { return config_; }

 private:
  mutable std::shared_mutex mutex_;
  std::map<ServiceName, ServiceRef> services_;
  std::shared_ptr<void> app_;
  std::shared_ptr<const config::Config> config_;
};

// "service %s is not of expected type".
base::Error NotOfExpectedType(const ServiceName& name);

// The typed lookup: the lookup's error unchanged, or "service %s is not of expected type" when
// the object was not registered as a T.
template <class T>
base::Result<std::shared_ptr<T>> GetTypedService(const ServiceRegistry& registry,
                                                 const ServiceName& name) {
  base::Result<ServiceRef> ref = registry.GetService(name);
  if (!ref) return base::Fail(ref.error());
  std::shared_ptr<T> typed = ref->template As<T>();
  if (!typed) return base::Fail(NotOfExpectedType(name));
  return typed;
}

}  // namespace tallowfen::app
