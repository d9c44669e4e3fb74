/*
 * Tells whether a service accepts TCP connections, and decides from health marks whether a
 * fallback should be used. TcpHealthChecker::Check parses the address, dials it and closes the
 * connection without sending a byte. Dial resolves the name and tries the resulting addresses in
 * turn with non-blocking connects; AwaitConnect waits for one under way, so that a cancelled
 * context or a passed deadline ends the wait. ThresholdStrategy is independent of this: it judges
 * only the marks and the success count handed to it.
 */
#include "fallback/health.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/monotonic.h"

namespace tallowfen::fallback {
namespace {

// The host is held without its brackets, as getaddrinfo needs it; JoinHostPort puts them back for
// messages.
struct HostPort {
  std::string host;
  std::string port;
};

// Accepts "host:port" and "[v6]:port" after an optional "http://" or "https://"; whatever
// follows the port ("/", a path, a query or a fragment) is ignored. No default port.
base::Result<HostPort> ParseAddress(std::string_view address) {
  std::string_view rest = address;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const base::Error bad_format("invalid URL format, expected host:port");
  std::string_view host;
  std::string_view port;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return base::Fail(bad_format);
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    // Exactly one colon may follow the bracket, and it must follow directly.
    if (!after.starts_with(':') || after.find(':', 1) != std::string_view::npos) {
      return base::Fail(bad_format);
    }
    port = after.substr(1);
  } else {
    size_t colon = rest.find(':');
    // A second colon means an IPv6 address without brackets, where the port could not be told from
    // the address: "::1:5001" is rejected.
    if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos) {
      return base::Fail(bad_format);
    }
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return base::Fail("host cannot be empty");
  if (port.empty()) return base::Fail("port cannot be empty");
  return HostPort{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string Lower(std::string s) {
  // The cast matters: tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "connection refused", "network is unreachable", ... as the system names them.
std::string ErrnoText(int err) {
  // The description is null for a number the system does not know; the number itself is then
  // shown.
  const char* desc = strerrordesc_np(err);
  return desc ? Lower(desc) : fmt::format("errno {}", err);
}

// Owns one descriptor, -1 standing for none. It cannot be copied, since two owners would close the
// same number twice, and by then the number may belong to another open file. After release() the
// caller must close it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// Serves the error messages only, so a failure gives "?" and does not stop the dial.
std::string NumericAddress(const addrinfo& ai) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(ai.ai_addr, ai.ai_addrlen, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return JoinHostPort(host, serv);
}

// Waits until the non-blocking connect on `fd` completes, `deadline` passes or `ctx` ends.
base::Status AwaitConnect(const base::Context& ctx, int fd,
                          std::optional<base::SteadyTime> deadline, const std::string& target) {
  // Lets a cancellation interrupt poll: the callback writes to this eventfd, which makes it
  // readable.
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return base::Failf("dial tcp {}: {}", target, ErrnoText(errno));
  // Declared after `wake`, so it is unregistered (and a running callback finished) before the
  // descriptor closes.
  base::CancelRegistration reg = ctx.OnCancel([fd = wake.get()] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  for (;;) {
    // -1 makes poll wait without limit; only the socket or the wake descriptor then ends it.
    int timeout_ms = -1;
    if (deadline) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of polling with zero and reporting a
      // time-out early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::SteadyNow());
      timeout_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    // The next round computes the time left from the deadline again, so signals do not lengthen
    // the wait.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Failf("dial tcp {}: {}", target, ErrnoText(errno));
    // Tested before the time-out, so that when both hold the context's own error is reported.
    if (ctx.Done()) return base::Fail(base::Wrapf(*ctx.Err(), "dial tcp {}", target));
    if (n == 0) return base::Failf("dial tcp {}: i/o timeout", target);
    if (fds[0].revents == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    // A failed connect wakes poll as well; SO_ERROR tells whether the connection stands or why it
    // failed.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return base::Failf("dial tcp {}: connect: {}", target, ErrnoText(err));
    return base::Ok();
  }
}

// Opens a TCP connection to host:port; the open descriptor on success.
base::Result<int> Dial(const base::Context& ctx, const HostPort& hp, base::Duration timeout) {
  if (auto err = ctx.Err()) return base::Fail(base::Wrap("dial tcp", *err));
  std::optional<base::SteadyTime> deadline = ctx.Deadline();
  if (timeout > base::Duration::zero()) {
    base::SteadyTime own = base::SteadyNow() + timeout;
    // The earlier limit counts: a timeout of 5 s with 2 s left in the context gives 2 s. With a
    // zero timeout and no context deadline there is no limit.
    if (!deadline || own < *deadline) deadline = own;
  }
  // Name resolution blocks; the resolver's own time-outs bound it.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* raw = nullptr;
  int gai = getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &raw);
  // Frees the list on every return below; unique_ptr does not call its deleter for a null pointer.
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  if (gai == EAI_NONAME || gai == EAI_NODATA) {
    return base::Failf("dial tcp: lookup {}: no such host", hp.host);
  }
  if (gai == EAI_SERVICE) return base::Failf("dial tcp: lookup tcp/{}: unknown port", hp.port);
  if (gai != 0) {
    return base::Failf("dial tcp: lookup {}: {}", hp.host,
                       gai == EAI_SYSTEM ? ErrnoText(errno) : Lower(gai_strerror(gai)));
  }
  std::optional<base::Error> first_error;
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    const std::string target = NumericAddress(*ai);
    Fd sock(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    base::Status st;
    if (sock.get() < 0) {
      st = base::Failf("dial tcp {}: socket: {}", target, ErrnoText(errno));
    } else if (::connect(sock.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      // release() keeps the destructor of `sock` from closing the connection being returned.
      return sock.release();
    } else if (errno != EINPROGRESS) {
      st = base::Failf("dial tcp {}: connect: {}", target, ErrnoText(errno));
    } else {
      st = AwaitConnect(ctx, sock.get(), deadline, target);
      if (st) return sock.release();
    }
    // The first failure is the one reported, even when later addresses fail differently.
    if (!first_error) first_error = st.error();
    // All addresses share one deadline, so once it has passed no further one is tried.
    if (ctx.Done() || (deadline && base::SteadyNow() >= *deadline)) break;
  }
  if (!first_error) return base::Failf("dial tcp: lookup {}: no such host", hp.host);
  return base::Fail(*first_error);
}

class TcpHealthChecker : public HealthChecker {
 public:
  explicit TcpHealthChecker(base::Duration timeout) : timeout_(timeout) {}

  base::Status Check(const base::Context& ctx, std::string_view address) const override {
    base::Result<HostPort> hp = ParseAddress(address);
    if (!hp) return base::Fail(base::Wrapf(hp.error(), "failed to parse URL {}", address));
    const std::string target = JoinHostPort(hp->host, hp->port);
    base::Result<int> fd = Dial(ctx, *hp, timeout_);
    if (!fd) return base::Fail(base::Wrapf(fd.error(), "TCP connection to {} failed", target));
    // Closed by hand rather than through Fd, so that a failing close can be reported.
    if (::close(*fd) != 0) {
      return base::Fail(base::Wrap("failed to close connection", base::Error(ErrnoText(errno))));
    }
    return base::Ok();
  }

 private:
  base::Duration timeout_;
};

class ThresholdStrategy : public FallbackStrategy {
 public:
  explicit ThresholdStrategy(int threshold) : threshold_(threshold) {}

  bool ShouldUseFallback(bool primary_healthy, const std::vector<bool>& fallbacks_healthy,
                         int primary_consecutive_success,
                         const std::optional<base::Error>& /*last_error*/) const override {
    // With a threshold of 3, a primary healthy for two checks still yields to a healthy fallback;
    // the third check brings it back. Without a healthy fallback the answer is false, even for an
    // unhealthy primary.
    if (primary_healthy && primary_consecutive_success >= threshold_) return false;
    return std::find(fallbacks_healthy.begin(), fallbacks_healthy.end(), true) !=
           fallbacks_healthy.end();
  }

 private:
  int threshold_;
};

}  // namespace

std::shared_ptr<HealthChecker> NewTCPHealthChecker(base::Duration timeout) {
  return std::make_shared<TcpHealthChecker>(timeout);
}

std::shared_ptr<FallbackStrategy> NewUnreachableStrategy(int threshold) {
  return std::make_shared<ThresholdStrategy>(threshold);
}

std::shared_ptr<FallbackStrategy> NewNonRetryableErrorStrategy(int threshold) {
  return std::make_shared<ThresholdStrategy>(threshold);
}

}  // namespace tallowfen::fallback
