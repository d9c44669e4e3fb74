// Addresses outgoing calls may not connect to.
//
// Users name the URLs of model providers and MCP servers, and the server sends their API keys
// and tokens there. Cloud instance-metadata services (169.254.169.254 and friends) answer on
// link-local addresses and hand out credentials, so a URL pointing there would make the server
// leak its own. Every outgoing call checks the address it is about to connect to (after name
// resolution, for every connection including redirects and proxies) against a process-wide deny
// list; loopback and private networks stay reachable for local model servers.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "base/error.h"

namespace tallowfen::framework::httpclient {

// The deny list in force by default: link-local IPv4 and IPv6 (the metadata services of AWS,
// GCP, Azure and others answer there), AWS's IPv6 metadata address and Alibaba Cloud's.
std::vector<std::string> DefaultDeniedDestinations();

// A parsed deny list of addresses and CIDR ranges, IPv4 and IPv6. Immutable, thread-safe.
class DestinationPolicy {
 public:
  // Fails on an entry that is not an address or a range ("10.0.0.0/8", "fe80::/10").
  static base::Result<DestinationPolicy> Parse(const std::vector<std::string>& entries);

  // True when the address falls in a denied range (IPv4-mapped IPv6 addresses count as IPv4).
  bool Denied(const sockaddr* address) const;
  bool Denied(std::string_view ip) const;
  bool empty() const { return ranges_.empty(); }

 private:
  struct Range {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};
    int bits = 0;
  };
  bool Matches(bool v6, const unsigned char* bytes) const;
  std::vector<Range> ranges_;
};

// The process-wide list every Client checks (unless its options allow any destination).
// Starts as DefaultDeniedDestinations(); replaced by the application from its configuration.
void SetDeniedDestinations(std::shared_ptr<const DestinationPolicy> policy);
std::shared_ptr<const DestinationPolicy> DeniedDestinations();

}  // namespace tallowfen::framework::httpclient
