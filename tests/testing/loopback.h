// Loopback ports for tests of what connects out: a port that refuses connections, one that
// accepts them, and a port that was free a moment ago.
#pragma once

#include <memory>
#include <string>

namespace tallowfen::base {
class TaskGroup;
}

namespace tallowfen::testing {

// A TCP socket bound to 127.0.0.1 (or ::1) on a port the system chose. While it does not listen,
// connections to the port are refused and no one else can take it. Not thread-safe.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool ipv6 = false);
  ~LoopbackPort();
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  // "127.0.0.1:PORT" or "[::1]:PORT".
  std::string Address() const;

  // Listens: connections complete (the kernel accepts them into the backlog). With
  // `accept_and_close`, an accept loop on a task takes each one and closes it at once.
  bool Listen(bool accept_and_close = false);
  // Back to refusing connections, on the same port.
  bool Refuse();
  // Releases the port.
  void Close();

 private:
  bool Bind(int port);

  bool ipv6_;
  int fd_ = -1;
  int port_ = 0;
  std::unique_ptr<base::TaskGroup> accepting_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (nothing listens on it); -1 on failure.
int FreePort();

}  // namespace tallowfen::testing
