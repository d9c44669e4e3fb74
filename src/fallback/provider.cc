/*
 * Keeps a primary service and its fallbacks under watch and hands out a client for the one to use.
 * A background task checks the addresses at an interval and publishes the marks and the primary's
 * success count under `mu_`. Select reads them under a shared lock, asks the strategy and creates
 * the chosen client on first use. Close refuses further selections, then ends the task.
 */
#include "fallback/provider.h"

#include <exception>
#include <mutex>

namespace tallowfen::fallback {

const base::Error& ErrProviderClosed() {
  static const base::Error e("provider is closed");
  return e;
}

const base::Error& ErrAllServicesUnhealthy() {
  static const base::Error e("all services are unhealthy");
  return e;
}

namespace internal {
namespace {

constexpr base::Duration kDefaultInterval = std::chrono::seconds(30);
constexpr base::Duration kCheckTimeout = std::chrono::seconds(5);

base::Result<AnyClient> Create(const AnyFactory& factory) {
  if (!factory) return base::Fail("no service factory");
  // An exception from a factory becomes an error, so Select can log it and go on to another
  // service.
  try {
    return factory();
  } catch (const std::exception& e) {
    return base::Failf("service factory failed: {}", e.what());
  } catch (...) {
    return base::Fail("service factory failed");
  }
}

}  // namespace

Pool::Pool(PoolOptions options) : opts_(std::move(options)) {
  if (!opts_.health_checker) opts_.health_checker = NewTCPHealthChecker(kCheckTimeout);
  if (!opts_.strategy) opts_.strategy = NewUnreachableStrategy(1);
  if (opts_.check_interval <= base::Duration::zero()) opts_.check_interval = kDefaultInterval;
  if (!opts_.clock) opts_.clock = &base::Clock::Real();
  // The marks and clients are indexed by fallback position, one per factory. An address without
  // a factory is ignored, a factory without an address counts as unhealthy.
  const size_t n = opts_.fallback_factories.size();
  fallbacks_healthy_.assign(n, false);
  fallback_services_.resize(n);
  fallbacks_created_.assign(n, false);
  // Started last, because the monitor reads the options and the sizes of the vectors set above.
  tasks_.Go("fallback-health-monitor", [this](const base::Context& ctx) { Monitor(ctx); });
}

Pool::~Pool() {
  // A pool closed earlier by its owner passes through here without effect, as a second Close
  // returns at once.
  if (base::Status st = Close(); !st)
    opts_.logger.Warn().Err(st.error()).Msg("Failed to close fallback provider");
}

void Pool::Monitor(const base::Context& ctx) {
  base::Ticker ticker(*opts_.clock, opts_.check_interval);
  while (ticker.Next(ctx)) PerformHealthCheck(ctx);
}

const std::string& Pool::FallbackUrl(size_t i) const {
  static const std::string kNone;
  // With three factories and two addresses, position 2 gets the empty string, which
  // CheckServiceHealth reports as unhealthy.
  return i < opts_.fallback_urls.size() ? opts_.fallback_urls[i] : kNone;
}

bool Pool::CheckServiceHealth(const base::Context& ctx, const std::string& address) const {
  if (address.empty()) return false;
  // Bounds a checker supplied through the options too, provided it heeds its context.
  auto [check_ctx, cancel] = base::WithTimeout(ctx, kCheckTimeout);
  bool healthy = false;
  try {
    // A checker that throws counts as an unhealthy service and does not break off the pass.
    healthy = opts_.health_checker->Check(check_ctx, address).has_value();
  } catch (...) {
    healthy = false;
  }
  cancel();
  return healthy;
}

void Pool::PerformHealthCheck(const base::Context& ctx) {
  // Checked without holding any lock: a pass may take seconds per address.
  const bool primary = CheckServiceHealth(ctx, opts_.primary_url);
  std::vector<bool> fallbacks(fallbacks_healthy_.size(), false);
  for (size_t i = 0; i < fallbacks.size(); ++i)
    fallbacks[i] = CheckServiceHealth(ctx, FallbackUrl(i));

  std::unique_lock lock(mu_);
  // A pass cut short by Close reports addresses unhealthy that were never fully checked.
  if (ctx.Done()) return;
  // One failure starts the count again: healthy, healthy, failed, healthy gives 1, 2, 0, 1 from
  // zero. With a threshold of 2 and a healthy fallback, the last two passes choose the fallback.
  primary_consecutive_success_ = primary ? primary_consecutive_success_ + 1 : 0;
  const bool use_fallback = opts_.strategy->ShouldUseFallback(
      primary, fallbacks, primary_consecutive_success_, std::nullopt);
  primary_healthy_ = primary;
  fallbacks_healthy_ = std::move(fallbacks);
  // This comparison limits the log to actual switches. Select does not read `using_fallback_`; it
  // asks the strategy anew.
  if (use_fallback != using_fallback_) {
    opts_.logger.Info()
        .Str("primary_url", opts_.primary_url)
        .Strs("fallback_urls", opts_.fallback_urls)
        .Msg(use_fallback ? "Switched to fallback service" : "Switched to primary service");
  }
  using_fallback_ = use_fallback;
}

base::Result<AnyClient> Pool::GetOrCreatePrimary() {
  {
    std::shared_lock lock(primary_mu_);
    if (primary_created_) return primary_service_;
  }
  std::unique_lock lock(primary_mu_);
  // Tested again because another thread may have created the client between the two locks; the
  // factory then must not run twice.
  if (primary_created_) return primary_service_;
  base::Result<AnyClient> r = Create(opts_.primary_factory);
  // A failure is not stored, so the next selection calls the factory again.
  if (!r) return r;
  primary_service_ = *r;
  primary_created_ = true;
  return r;
}

// `i` must be a valid fallback position; it is not checked. One lock covers all positions, so
// creating one client holds up requests for the others.
base::Result<AnyClient> Pool::GetOrCreateFallback(size_t i) {
  {
    std::shared_lock lock(fallback_mu_);
    if (fallbacks_created_[i]) return fallback_services_[i];
  }
  std::unique_lock lock(fallback_mu_);
  if (fallbacks_created_[i]) return fallback_services_[i];
  base::Result<AnyClient> r = Create(opts_.fallback_factories[i]);
  if (!r) return r;
  fallback_services_[i] = *r;
  fallbacks_created_[i] = true;
  return r;
}

base::Result<AnyClient> Pool::Select(const std::optional<base::Error>& last_error) {
  // Held while a client is created, so the lock order is `mu_` first, then `primary_mu_` or
  // `fallback_mu_`.
  std::shared_lock lock(mu_);
  if (closed_) return base::Fail(ErrProviderClosed());
  const bool use_fallback = opts_.strategy->ShouldUseFallback(
      primary_healthy_, fallbacks_healthy_, primary_consecutive_success_, last_error);
  if (use_fallback) {
    // The lowest healthy position wins: marks {false, true, true} try 1, and 2 only if creating 1
    // fails.
    for (size_t i = 0; i < fallbacks_healthy_.size(); ++i) {
      if (!fallbacks_healthy_[i]) continue;
      base::Result<AnyClient> r = GetOrCreateFallback(i);
      if (r) return r;
      opts_.logger.Error()
          .Err(r.error())
          .Str("url", FallbackUrl(i))
          .Msg("Failed to create fallback service");
    }
    // No healthy fallback gave a client. A primary that is healthy but still below the threshold
    // is used after all.
    if (!primary_healthy_) return base::Fail(ErrAllServicesUnhealthy());
  }
  // Also reached with an unhealthy primary when the strategy declines a fallback, for instance
  // because none is healthy.
  base::Result<AnyClient> r = GetOrCreatePrimary();
  if (!r) {
    opts_.logger.Error()
        .Err(r.error())
        .Str("url", opts_.primary_url)
        .Msg("Failed to create primary service");
    // The caller gets the general error; the factory's own reason is only in the log.
    return base::Fail(ErrAllServicesUnhealthy());
  }
  return r;
}

base::Status Pool::Close() {
  {
    std::unique_lock lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
  }
  // Called after `mu_` is released, since a pass in progress needs that lock to reach its
  // ctx.Done() test and return.
  tasks_.Close();  // cancels the pool's context, which also ends a check in progress
  opts_.logger.Info().Msg("Fallback provider closed");
  return base::Ok();
}

}  // namespace internal
}  // namespace tallowfen::fallback
