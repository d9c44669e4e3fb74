/*
 * Checks that at least one configured conversion address can be reached. Validation probes the
 * primary URL, then the fallbacks in their given order, and stops at the first success. The probe
 * is a replaceable function, so the same logic runs with something other than a TCP check.
 */
#include "importer/validator.h"

#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "fallback/health.h"
#include "importer/provider.h"

namespace tallowfen::importer {
base::Status TcpCheck(const base::Context& ctx, const std::string& address,
                      base::Duration timeout) {
  return fallback::NewTCPHealthChecker(timeout)->Check(ctx, address);
}

DoclingValidator::DoclingValidator(Endpoints endpoints, base::Duration timeout, AddressCheck check)
    : endpoints_(std::move(endpoints)),
      timeout_(timeout > base::Duration::zero() ? timeout : kDefaultCheckTimeout),
      check_(check ? std::move(check) : AddressCheck(&TcpCheck)) {}

base::Status DoclingValidator::Validate(const base::Context& ctx) const {
  std::vector<std::string> addresses;
  if (!endpoints_.url.empty()) addresses.push_back(endpoints_.url);
  addresses.insert(addresses.end(), endpoints_.fallback_urls.begin(),
                   endpoints_.fallback_urls.end());
  if (addresses.empty()) {
    return base::Fail(
        "docling importer misconfigured: VQ_IMPORTER_URL or VQ_IMPORTER_FALLBACK_URLS must be "
        "set");
  }
  // The list is not empty here, so the loop either returns or fills this before it is
  // dereferenced.
  std::optional<base::Error> last;
  for (const std::string& address : addresses) {
    base::Status st = check_(ctx, address, timeout_);
    if (st) return base::Ok();
    last = st.error();
  }
  // If three addresses all fail, this reads "tried 3 url(s)" and wraps the third failure; the
  // first two are dropped.
  base::Error cause = base::Wrapf(*last, "tried {} url(s)", addresses.size());
  return base::Fail(NewUnreachableError(std::string(ProviderName(Provider::kDocling)),
                                        base::Join(addresses, ", "), cause));
}

}  // namespace tallowfen::importer
