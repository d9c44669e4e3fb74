// The start-up reachability check of the docling conversion service.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tallowfen::importer {

inline constexpr base::Duration kDefaultCheckTimeout = std::chrono::seconds(5);

// Checks one address; a failure means it does not accept connections.
using AddressCheck = std::function<base::Status(
    const base::Context& ctx, const std::string& address, base::Duration timeout)>;

// The failover pool's TCP health check with the given timeout: the address must accept a TCP
// connection, which is closed at once.
base::Status TcpCheck(const base::Context& ctx, const std::string& address, base::Duration timeout);

// The addresses of the conversion service, as configured.
struct Endpoints {
  std::string url;
  std::vector<std::string> fallback_urls;
};

class DoclingValidator {
 public:
  // A timeout of zero or less means kDefaultCheckTimeout; an empty check means TcpCheck.
  explicit DoclingValidator(Endpoints endpoints, base::Duration timeout = {},
                            AddressCheck check = {});

  // Succeeds at the first address that accepts a connection. Fails with a plain error when no
  // address is configured, and with an UnreachableError (cause "tried N url(s): <last failure>")
  // when none answers.
  base::Status Validate(const base::Context& ctx) const;

 private:
  Endpoints endpoints_;
  base::Duration timeout_;
  AddressCheck check_;
};

}  // namespace tallowfen::importer
