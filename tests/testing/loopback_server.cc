/*
 * Serves one HTTP request per connection and records it for the test. The accept task starts a
 * task for each connection, which reads the headers and body, stores the request under the mutex
 * and then runs the handler with a ServerConn for the raw reply. Waits for input go through
 * WaitReadable(), which also polls a wake pipe shared by the tasks, so one byte from the
 * destructor ends them.
 */
#include "testing/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

namespace tallowfen::testing {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Waits until `fd` is readable or the wake pipe fires; false on wake.
bool WaitReadable(int fd, int wake_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The wake pipe is checked first, so a stop wins even when data is waiting on `fd`.
    if (fds[1].revents) return false;
    return true;
  }
}

}  // namespace

std::string RawRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

bool RawRequest::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return true;
  }
  return false;
}

bool ServerConn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error here instead of a SIGPIPE that would kill the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ServerConn::WaitPeerClosed() {
  char buf[512];
  while (WaitReadable(fd_, wake_fd_)) {
    // Bytes the peer still sends are read and dropped; 0 is its orderly close, and an error such
    // as a reset counts as closed too.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
  }
  return false;
}

void ServerConn::Reset() {
  // Linger switched on with a time of zero makes close() send a reset instead of the normal FIN.
  linger lg{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::shutdown(fd_, SHUT_RD);
  ::close(fd_);
  // closed() is now true, which keeps Serve() from closing the same descriptor number a second
  // time.
  fd_ = -1;
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("loopback server: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the loop uses the listening socket, the wake pipe and `tasks_` itself to
  // start connection tasks.
  tasks_ = std::make_unique<base::TaskGroup>();
  tasks_->Go("loopback-accept", [this](const base::Context& ctx) { AcceptLoop(ctx); });
}

LoopbackServer::~LoopbackServer() {
  // The context is cancelled before the wake byte is written, so a loop that wakes finds it done.
  // No one reads the byte, so the pipe stays readable and wakes every waiting task, not just one.
  // The descriptors are closed last because the tasks poll them.
  tasks_->Cancel();
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  tasks_->Close();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string LoopbackServer::Url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<RawRequest> LoopbackServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void LoopbackServer::AcceptLoop(const base::Context& ctx) {
  while (!ctx.Done() && WaitReadable(listen_fd_, wake_[0])) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // When no task was started, no Serve() will close the descriptor, so it is closed here.
    if (!tasks_->Go("loopback-conn", [this, fd](const base::Context& c) { Serve(c, fd); }))
      ::close(fd);
  }
}

void LoopbackServer::Serve(const base::Context& ctx, int fd) {
  std::string buf;
  char chunk[4096];
  size_t header_end;
  // The header block may arrive in several pieces, so the whole buffer is searched again after
  // each read.
  while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!WaitReadable(fd, wake_[0])) return (void)::close(fd);
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return (void)::close(fd);
    buf.append(chunk, static_cast<size_t>(n));
  }
  RawRequest req;
  std::string_view head(buf.data(), header_end);
  size_t eol = head.find("\r\n");
  std::string_view request_line = head.substr(0, eol);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.find(' ', sp1 + 1);
  req.method = std::string(request_line.substr(0, sp1));
  // For "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6, so the target is the 2 characters from index 4,
  // "/a".
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  // `head` stops before the blank line, so its last header has no line end; `eol` is then npos,
  // which makes substr() take the rest and ends the loop.
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view line = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                             std::string(Trim(line.substr(colon + 1))));
  }
  size_t length = 0;
  if (std::string cl = req.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
  // The reads above may have taken in the start of the body, or all of it; only what is still
  // short of Content-Length is read below. Without that header the length is 0 and nothing more is
  // read.
  req.body = buf.substr(header_end + 4);
  while (req.body.size() < length) {
    if (!WaitReadable(fd, wake_[0])) return (void)::close(fd);
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return (void)::close(fd);
    req.body.append(chunk, static_cast<size_t>(n));
  }
  {
    // Recorded before the handler runs, so a client that has its reply will find the request in
    // requests().
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
  }
  ServerConn conn(fd, wake_[0], ctx);
  handler_(req, conn);
  // A handler that reset the connection has closed it already.
  if (!conn.closed()) {
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

std::string HttpReply(int status, std::string_view body,
                      std::vector<std::pair<std::string, std::string>> headers) {
  std::string out = fmt::format("HTTP/1.1 {} Status\r\n", status);
  for (const auto& [n, v] : headers) out += fmt::format("{}: {}\r\n", n, v);
  // The length counts bytes, so "hello" gives 5. "Connection: close" matches Serve(), which
  // handles a single request and then closes.
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  out += body;
  return out;
}

}  // namespace tallowfen::testing
