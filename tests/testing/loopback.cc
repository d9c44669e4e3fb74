/*
 * Holds a loopback TCP port that is either bound only, so that connections are refused, or
 * listening. The constructor binds and records the port number; Listen() starts accepting, and
 * Refuse() goes back by closing the socket and binding the same number again. The accept task
 * polls the descriptor, so it is stopped before the descriptor is closed.
 */
#include "testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/task.h"

namespace tallowfen::testing {

LoopbackPort::LoopbackPort(bool ipv6) : ipv6_(ipv6) { Bind(0); }

LoopbackPort::~LoopbackPort() { Close(); }

std::string LoopbackPort::Address() const {
  return ipv6_ ? fmt::format("[::1]:{}", port_) : fmt::format("127.0.0.1:{}", port_);
}

bool LoopbackPort::Bind(int port) {
  fd_ = ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // Lets Refuse() bind the port again while old accepted connections are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6_) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  // With port 0 the system picks the number, so it is read back from the socket; Refuse() later
  // passes it in.
  port_ = ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return true;
}

bool LoopbackPort::Listen(bool accept_and_close) {
  if (fd_ < 0 || ::listen(fd_, 64) != 0) return false;
  if (!accept_and_close) return true;
  accepting_ = std::make_unique<base::TaskGroup>();
  int fd = fd_;
  accepting_->Go("accept", [fd](const base::Context& ctx) {
    while (!ctx.Done()) {
      pollfd p{fd, POLLIN, 0};
      // Nothing else wakes this poll, so the 20 ms timeout bounds how long a cancel goes
      // unnoticed.
      if (::poll(&p, 1, 20) > 0) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) ::close(c);
      }
    }
  });
  return true;
}

bool LoopbackPort::Refuse() {
  accepting_.reset();  // cancels and joins the accept loop
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return Bind(port_);
}

void LoopbackPort::Close() {
  accepting_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int FreePort() {
  LoopbackPort port;
  return port.ok() ? port.port() : -1;
}

}  // namespace tallowfen::testing
