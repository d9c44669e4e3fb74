// A failover pool of service addresses: a primary address and fallback addresses, each checked
// by a background health pass at a fixed interval. The pool hands out a client for whichever
// address should be used now, and returns to the primary once it is healthy again. Clients are
// made lazily, at most once per address while creation succeeds, and then reused.
//
//   auto pool = fallback::NewFallbackProvider<OllamaClient>(make_primary, {make_fallback})
//                   .WithURLs(primary_url, {fallback_url})
//                   .WithHealthChecker(fallback::NewTCPHealthChecker(std::chrono::seconds(5)))
//                   .WithStrategy(fallback::NewNonRetryableErrorStrategy(1))
//                   .WithCheckInterval(std::chrono::seconds(30))
//                   .Build();
//   base::Result<std::shared_ptr<OllamaClient>> client = pool->GetService();
//
// No check runs when the pool is built: until the first pass, one interval later, every address
// counts as unhealthy and the primary is used.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "fallback/health.h"
#include "log/log.h"

namespace tallowfen::fallback {

// Selection failures.
const base::Error& ErrProviderClosed();        // "provider is closed"
const base::Error& ErrAllServicesUnhealthy();  // "all services are unhealthy"

template <class T>
using ServiceFactory = std::function<base::Result<std::shared_ptr<T>>()>;

template <class T>
class ServiceProvider {
 public:
  virtual ~ServiceProvider() = default;
  virtual base::Result<std::shared_ptr<T>> GetService() = 0;
  // The client to use after a call failed with `err`. Marks nothing unhealthy: until the next
  // health pass it returns what GetService returns.
  virtual base::Result<std::shared_ptr<T>> OnErrorService(const base::Error& err) = 0;
  // Stops the health checks; later selections fail with ErrProviderClosed(). The clients are not
  // closed. A second call does nothing.
  virtual base::Status Close() = 0;
};

namespace internal {

using AnyClient = std::shared_ptr<void>;
using AnyFactory = std::function<base::Result<AnyClient>()>;

struct PoolOptions {
  AnyFactory primary_factory;
  std::vector<AnyFactory> fallback_factories;
  std::shared_ptr<HealthChecker> health_checker;
  std::shared_ptr<FallbackStrategy> strategy;
  base::Duration check_interval{};
  std::string primary_url;
  std::vector<std::string> fallback_urls;
  const base::Clock* clock = nullptr;
  log::Logger logger;
};

// The type-independent pool; FallbackProvider<T> puts the client type on top.
class Pool {
 public:
  // Fills defaults and starts the health monitor.
  explicit Pool(PoolOptions options);
  ~Pool();  // Close()
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  base::Result<AnyClient> Select(const std::optional<base::Error>& last_error);
  base::Status Close();

 private:
  void Monitor(const base::Context& ctx);
  void PerformHealthCheck(const base::Context& ctx);
  bool CheckServiceHealth(const base::Context& ctx, const std::string& address) const;
  base::Result<AnyClient> GetOrCreatePrimary();
  base::Result<AnyClient> GetOrCreateFallback(size_t i);
  const std::string& FallbackUrl(size_t i) const;

  PoolOptions opts_;

  std::shared_mutex mu_;  // health state and closed_
  bool closed_ = false;
  bool using_fallback_ = false;
  bool primary_healthy_ = false;
  std::vector<bool> fallbacks_healthy_;
  int primary_consecutive_success_ = 0;

  std::shared_mutex primary_mu_;
  AnyClient primary_service_;
  bool primary_created_ = false;

  std::shared_mutex fallback_mu_;
  std::vector<AnyClient> fallback_services_;
  std::vector<bool> fallbacks_created_;

  base::TaskGroup tasks_;  // the health monitor; its context is the pool's own
};

}  // namespace internal

template <class T>
class FallbackProvider : public ServiceProvider<T> {
 public:
  explicit FallbackProvider(internal::PoolOptions options) : pool_(std::move(options)) {}

  base::Result<std::shared_ptr<T>> GetService() override { return Cast(pool_.Select({})); }
  base::Result<std::shared_ptr<T>> OnErrorService(const base::Error& err) override {
    return Cast(pool_.Select(err));
  }
  base::Status Close() override { return pool_.Close(); }

 private:
  static base::Result<std::shared_ptr<T>> Cast(base::Result<internal::AnyClient> r) {
    if (!r) return base::Fail(r.error());
    return std::static_pointer_cast<T>(*r);
  }
  internal::Pool pool_;
};

template <class T>
class FallbackProviderBuilder {
 public:
  FallbackProviderBuilder(ServiceFactory<T> primary, std::vector<ServiceFactory<T>> fallbacks) {
    opts_.primary_factory = Erase(std::move(primary));
    for (auto& f : fallbacks) opts_.fallback_factories.push_back(Erase(std::move(f)));
  }

  // One fallback address per fallback factory, in the same order.
  FallbackProviderBuilder& WithURLs(std::string primary, std::vector<std::string> fallbacks) {
    opts_.primary_url = std::move(primary);
    opts_.fallback_urls = std::move(fallbacks);
    return *this;
  }
  // Default: NewTCPHealthChecker(5 s).
  FallbackProviderBuilder& WithHealthChecker(std::shared_ptr<HealthChecker> checker) {
    opts_.health_checker = std::move(checker);
    return *this;
  }
  // Default: NewUnreachableStrategy(1).
  FallbackProviderBuilder& WithStrategy(std::shared_ptr<FallbackStrategy> strategy) {
    opts_.strategy = std::move(strategy);
    return *this;
  }
  // Zero or less: 30 seconds.
  FallbackProviderBuilder& WithCheckInterval(base::Duration interval) {
    opts_.check_interval = interval;
    return *this;
  }
  // The clock that times the health passes (default: the real one). Must outlive the pool.
  FallbackProviderBuilder& WithClock(const base::Clock& clock) {
    opts_.clock = &clock;
    return *this;
  }
  // Where the pool logs (default: the process logger).
  FallbackProviderBuilder& WithLogger(log::Logger logger) {
    opts_.logger = std::move(logger);
    return *this;
  }

  // Starts the health monitor. The builder is spent afterwards.
  std::unique_ptr<ServiceProvider<T>> Build() {
    return std::make_unique<FallbackProvider<T>>(std::move(opts_));
  }

 private:
  static internal::AnyFactory Erase(ServiceFactory<T> f) {
    if (!f) return {};
    return [f = std::move(f)]() -> base::Result<internal::AnyClient> {
      base::Result<std::shared_ptr<T>> r = f();
      if (!r) return base::Fail(r.error());
      return internal::AnyClient(std::move(*r));
    };
  }
  internal::PoolOptions opts_;
};

template <class T>
FallbackProviderBuilder<T> NewFallbackProvider(ServiceFactory<T> primary,
                                               std::vector<ServiceFactory<T>> fallbacks) {
  return FallbackProviderBuilder<T>(std::move(primary), std::move(fallbacks));
}

}  // namespace tallowfen::fallback
