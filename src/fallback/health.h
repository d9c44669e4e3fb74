// Health checks and fallback strategies of the failover pool (fallback/provider.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tallowfen::fallback {

class HealthChecker {
 public:
  virtual ~HealthChecker() = default;
  // Ok when `address` is healthy, else why not.
  virtual base::Status Check(const base::Context& ctx, std::string_view address) const = 0;
};

// Healthy when a TCP connection to the address opens within `timeout` (zero: no limit besides
// the context's) and closes again. Accepted addresses: "host:port", "[v6-address]:port", each
// optionally after "http://" or "https://" and before a path, query or fragment, which are
// ignored ("http://docling:5001/", "[::1]:5001/v1?x=1"). There is no default port: an address
// without one is unhealthy.
std::shared_ptr<HealthChecker> NewTCPHealthChecker(base::Duration timeout);

class FallbackStrategy {
 public:
  virtual ~FallbackStrategy() = default;
  // Whether a fallback is to be used now. `last_error` is the failure of the caller's last call,
  // when the selection follows one.
  virtual bool ShouldUseFallback(bool primary_healthy, const std::vector<bool>& fallbacks_healthy,
                                 int primary_consecutive_success,
                                 const std::optional<base::Error>& last_error) const = 0;
};

// Both use a fallback exactly when the primary is not healthy with at least `threshold`
// consecutive healthy checks and at least one fallback is healthy; the last error does not
// change the decision.
std::shared_ptr<FallbackStrategy> NewUnreachableStrategy(int threshold);
std::shared_ptr<FallbackStrategy> NewNonRetryableErrorStrategy(int threshold);

}  // namespace tallowfen::fallback
