/*
 * Speaks HTTP/1.1 over one blocking loopback socket and keeps whatever was received but not yet
 * consumed in buf_. Fill is the one place that adds to that buffer; ReadUntil and Need call it
 * until enough has arrived, and the readers above them cut their part off the front. Bytes past
 * the current reply therefore stay for the next read, so calls must follow the order of the
 * stream: the head first, then its body or chunks.
 */
#include "testing/wire_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tallowfen::framework::http::testing {

using Clock = std::chrono::steady_clock;

WireClient::WireClient(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Sends small writes at once instead of letting the kernel hold them back to join them, so a
  // test decides when its bytes leave.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

WireClient::~WireClient() { Close(); }

void WireClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting the descriptor makes a second Close, such as the destructor's, do nothing.
  fd_ = -1;
}

void WireClient::ShutdownWrite() {
  // Ends only the sending side; replies can still be read.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void WireClient::SetReceiveBuffer(int bytes) {
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

bool WireClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

bool WireClient::Fill(Clock::time_point deadline) {
  if (fd_ < 0) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Less than a whole millisecond left rounds down to 0 and counts as a timeout.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(tmp, size_t(n));
    return true;
  }
}

bool WireClient::Need(size_t n, Clock::time_point deadline) {
  // Bytes left from earlier reads count, so this may return without touching the socket.
  while (buf_.size() < n)
    if (!Fill(deadline)) return false;
  return true;
}

std::optional<std::string> WireClient::ReadUntil(std::string_view needle,
                                                 std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  size_t pos;
  while ((pos = buf_.find(needle)) == std::string::npos)
    if (!Fill(deadline)) return std::nullopt;
  // Only the part up to the end of the needle is consumed. With "ab\r\ncd" buffered and "\r\n"
  // sought, "ab\r\n" is returned and "cd" stays.
  std::string out = buf_.substr(0, pos + needle.size());
  buf_.erase(0, pos + needle.size());
  return out;
}

std::optional<WireResponse> WireClient::ReadHead(std::chrono::milliseconds timeout) {
  auto head = ReadUntil("\r\n\r\n", timeout);
  if (!head) return std::nullopt;
  WireResponse r;
  std::string_view h = *head;
  size_t eol = h.find("\r\n");
  std::string_view status_line = h.substr(0, eol);
  // In "HTTP/1.1 200 OK" the code stands at offsets 9 to 11, so a usable status line has at least
  // 12 characters.
  if (status_line.substr(0, 5) != "HTTP/" || status_line.size() < 12) return std::nullopt;
  r.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  h.remove_prefix(eol + 2);
  // The head ends with an empty line, so each find in this loop meets a line end and the empty
  // line stops it.
  while (!h.empty()) {
    eol = h.find("\r\n");
    std::string_view line = h.substr(0, eol);
    h.remove_prefix(eol + 2);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.Add(line.substr(0, colon), value);
  }
  return r;
}

std::optional<std::string> WireClient::ReadChunk(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto size_line = ReadUntil("\r\n", timeout);
  if (!size_line) return std::nullopt;
  // The size is hexadecimal, and parsing stops at the first character that is not a hex digit, so
  // the line end does no harm.
  size_t size = std::stoul(*size_line, nullptr, 16);
  // The two extra bytes are the line end after the data: for "5\r\nhello\r\n" it waits for 7
  // bytes, returns "hello" and drops all 7.
  if (!Need(size + 2, deadline)) return std::nullopt;
  std::string data = buf_.substr(0, size);
  buf_.erase(0, size + 2);
  return data;
}

std::optional<WireResponse> WireClient::Read(bool head_request, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto r = ReadHead(timeout);
  if (!r) return std::nullopt;
  if (r->status / 100 == 1) return Read(head_request, timeout);  // 100 Continue
  // These replies have no body even when their headers give a length; waiting for one would run
  // into the timeout.
  if (head_request || r->status == 204 || r->status == 304) return r;
  if (r->headers.Get("Transfer-Encoding") == "chunked") {
    for (;;) {
      // Every chunk gets only what remains of the one deadline, so a slow stream cannot stretch
      // the total wait.
      auto chunk =
          ReadChunk(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!chunk) return std::nullopt;
      if (chunk->empty()) break;
      r->body += *chunk;
    }
    return r;
  }
  std::string length = r->headers.Get("Content-Length");
  if (!length.empty()) {
    size_t n = std::stoul(length);
    if (!Need(n, deadline)) return std::nullopt;
    r->body = buf_.substr(0, n);
    buf_.erase(0, n);
    return r;
  }
  // With neither chunks nor a length, the end of the connection marks the end of the body.
  while (Fill(deadline)) {
  }
  r->body.swap(buf_);
  buf_.clear();
  return r;
}

bool WireClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  if (fd_ < 0) return true;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // Received bytes are dropped and the loop goes on; only the end of the stream or an error
    // counts as closed.
    if (n <= 0) return true;
  }
}

std::string MakeRequest(std::string_view method, std::string_view target, std::string_view body,
                        std::string_view extra_headers) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  // Inserted as it stands, so each extra header line must bring its own "\r\n".
  out += extra_headers;
  // These methods announce a length even for an empty body, as "Content-Length: 0".
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::optional<WireResponse> Fetch(uint16_t port, std::string_view method, std::string_view target,
                                  std::string_view body, std::string_view extra_headers) {
  WireClient c(port);
  if (!c.connected() || !c.Send(MakeRequest(method, target, body, extra_headers)))
    return std::nullopt;
  return c.Read(method == "HEAD");
}

}  // namespace tallowfen::framework::http::testing
