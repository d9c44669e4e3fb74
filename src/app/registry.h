// The service registry of the application core: long-lived service objects by name, with a
// typed lookup, and the errors of service composition.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <typeinfo>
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

// Holds a service object of any class and hands it out as that class or any of its public,
// unambiguous base classes (the interfaces the object implements). The class is the static type
// of the pointer given, so register the concrete object, not one of its interfaces. The class
// must not be const-qualified.
//
// Thread-safe for concurrent reads (As, get) of one object; assignment is not synchronised.
class ServiceRef {
 public:
  ServiceRef() = default;
  ServiceRef(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): an absent service
  template <class Impl>
  ServiceRef(std::shared_ptr<Impl> object)  // NOLINT(google-explicit-constructor)
      : object_(object), pointer_type_(object ? &typeid(Impl*) : nullptr) {
#if !defined(__GLIBCXX__)
    throw_ = object ? &ThrowAs<Impl> : nullptr;
#endif
  }

  explicit operator bool() const { return object_ != nullptr; }

  // The object as a T, or null when its class does not derive from T.
  template <class T>
  std::shared_ptr<T> As() const {
    if (!object_) return nullptr;
    void* typed = object_.get();
#if defined(__GLIBCXX__)
    // The run-time derived-to-base conversion of a catch clause, asked for directly: does a
    // handler of T* take the held Impl*, and where does the T part lie? Nothing is thrown.
    if (!typeid(T*).__do_catch(pointer_type_, &typed, 1)) return nullptr;
#else
    typed = nullptr;
    try {
      throw_(object_.get());
    } catch (T* p) {
      typed = const_cast<void*>(static_cast<const void*>(p));
    } catch (...) {
    }
    if (typed == nullptr) return nullptr;
#endif
    return std::shared_ptr<T>(object_, static_cast<T*>(typed));
  }

  // The held object, untyped; for identity checks.
  const void* get() const { return object_.get(); }

 private:
#if !defined(__GLIBCXX__)
  template <class Impl>
  static void ThrowAs(void* object) {
    throw static_cast<Impl*>(object);
  }
  void (*throw_)(void*) = nullptr;
#endif

  std::shared_ptr<void> object_;
  const std::type_info* pointer_type_ = nullptr;  // typeid(Impl*)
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
// the object does not implement T.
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
