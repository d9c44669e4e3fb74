/*
 * Decides whether an IP address is on a process-wide deny list. Parse turns text entries into
 * masked byte ranges, and both Denied overloads reduce their input to raw address bytes for
 * Matches to compare. The list in force is a shared pointer to a const policy behind a mutex, so a
 * replacement swaps the pointer while holders of the old policy keep using it.
 */
#include "framework/httpclient/destinations.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace tallowfen::framework::httpclient {
namespace {

// Guards the pointer that Current() returns by reference, so it must be held for each use of that
// reference; the policy behind it is const and is read without it.
std::mutex policy_mu;

std::shared_ptr<const DestinationPolicy>& Current() {
  static std::shared_ptr<const DestinationPolicy> policy = [] {
    auto parsed = DestinationPolicy::Parse(DefaultDeniedDestinations());
    // An entry that Parse rejects would leave the default as an empty policy, which denies
    // nothing, so each string in DefaultDeniedDestinations() has to stay valid.
    return std::make_shared<const DestinationPolicy>(parsed ? std::move(*parsed)
                                                            : DestinationPolicy());
  }();
  return policy;
}

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The IPv4 address inside an IPv4-mapped IPv6 address (::ffff:a.b.c.d), or nullptr.
const unsigned char* MappedV4(const unsigned char* v6) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6, kPrefix, sizeof(kPrefix)) == 0 ? v6 + 12 : nullptr;
}

}  // namespace

std::vector<std::string> DefaultDeniedDestinations() {
  return {"169.254.0.0/16", "fe80::/10", "fd00:ec2::254/128", "100.100.100.200/32"};
}

base::Result<DestinationPolicy> DestinationPolicy::Parse(const std::vector<std::string>& entries) {
  DestinationPolicy policy;
  for (const std::string& raw : entries) {
    std::string_view entry = TrimBlank(raw);
    if (entry.empty()) continue;
    size_t slash = entry.find('/');
    std::string ip(entry.substr(0, slash));
    Range r;
    if (inet_pton(AF_INET, ip.c_str(), r.bytes.data()) == 1) {
      r.v6 = false;
      // Without a slash the full length stays, so the entry matches that one address.
      r.bits = 32;
    } else if (inet_pton(AF_INET6, ip.c_str(), r.bytes.data()) == 1) {
      r.v6 = true;
      r.bits = 128;
    } else {
      return base::Failf("invalid address \"{}\" in the outgoing deny list", raw);
    }
    if (slash != std::string_view::npos) {
      std::string_view len = entry.substr(slash + 1);
      int bits = 0;
      // Three digits are enough for 128; "/0" is accepted and covers the whole address family.
      bool ok = !len.empty() && len.size() <= 3;
      for (char c : len) {
        if (c < '0' || c > '9') ok = false;
        bits = bits * 10 + (c - '0');
      }
      if (!ok || bits > r.bits)
        return base::Failf("invalid range \"{}\" in the outgoing deny list", raw);
      r.bits = bits;
    }
    policy.ranges_.push_back(r);
  }
  return policy;
}

bool DestinationPolicy::Matches(bool v6, const unsigned char* bytes) const {
  for (const Range& r : ranges_) {
    if (r.v6 != v6) continue;
    bool match = true;
    for (int i = 0; i < r.bits && match; i += 8) {
      int n = std::min(8, r.bits - i);
      // For fe80::/10 the second byte has n = 2 and mask 0xC0: 0xBF & 0xC0 is 0x80, so febf::
      // matches, while fec0:: gives 0xC0 and does not.
      auto mask = static_cast<unsigned char>(0xFF << (8 - n));
      match = (bytes[i / 8] & mask) == (r.bytes[static_cast<size_t>(i / 8)] & mask);
    }
    if (match) return true;
  }
  return false;
}

bool DestinationPolicy::Denied(const sockaddr* address) const {
  if (address == nullptr || ranges_.empty()) return false;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return Matches(false, reinterpret_cast<const unsigned char*>(&in->sin_addr));
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&in6->sin6_addr);
    // A mapped address reaches the IPv4 host, so it has to meet the IPv4 ranges.
    if (const unsigned char* v4 = MappedV4(bytes)) return Matches(false, v4);
    return Matches(true, bytes);
  }
  return false;
}

// Takes an address with or without brackets, as in "[::1]"; a host name is not resolved and gives
// false.
bool DestinationPolicy::Denied(std::string_view ip) const {
  std::string text(TrimBlank(ip));
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return Matches(false, bytes);
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    if (const unsigned char* v4 = MappedV4(bytes)) return Matches(false, v4);
    return Matches(true, bytes);
  }
  return false;
}

void SetDeniedDestinations(std::shared_ptr<const DestinationPolicy> policy) {
  // Null becomes an empty policy, so DeniedDestinations() does not return null.
  if (!policy) policy = std::make_shared<const DestinationPolicy>();
  std::lock_guard<std::mutex> g(policy_mu);
  Current() = std::move(policy);
}

std::shared_ptr<const DestinationPolicy> DeniedDestinations() {
  std::lock_guard<std::mutex> g(policy_mu);
  return Current();
}

}  // namespace tallowfen::framework::httpclient
