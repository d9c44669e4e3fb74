/*
 * Speaks HTTP/1.1 to a test server over blocking loopback sockets, as a long-lived event stream or
 * as a single request. Stream bytes pass through two buffers: ReadSome appends to raw_,
 * DecodeChunks moves complete chunks to decoded_, and Next cuts events off at blank lines. The
 * constructor strips the reply head from raw_ first, because chunk parsing starts at the front of
 * that buffer. A failed connection shows as status 0 rather than as an exception.
 */
#include "sse_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tallowfen::framework::realtime::testing {

namespace {

// Returns a connected descriptor that the caller must close, or -1; a socket that fails to connect
// is closed here.
int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so the sent prefix is dropped and the rest tried again.
// MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the whole
// test process.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads what is available within the deadline; false on timeout, error or end of stream.
bool ReadSome(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A negative timeout would make poll wait forever, so a passed deadline is refused here. Exactly
  // zero still polls once without waiting.
  if (left.count() < 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[16384];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  out.append(buf, static_cast<size_t>(n));
  return true;
}

// Returns a complete header line with its line end, or nothing, so it can be placed right before
// the blank line that ends a head.
std::string AuthHeader(std::string_view authorization) {
  return authorization.empty() ? "" : fmt::format("Authorization: {}\r\n", authorization);
}

// In "HTTP/1.1 200 OK" the code takes positions 9 to 11, so at least 12 characters are needed;
// anything else gives 0.
int ParseStatus(std::string_view head) {
  if (head.size() < 12 || !head.starts_with("HTTP/1.")) return 0;
  return std::atoi(std::string(head.substr(9, 3)).c_str());
}

}  // namespace

SseClient::SseClient(uint16_t port, std::string_view authorization) {
  fd_ = Dial(port);
  if (fd_ < 0) return;
  std::string req = fmt::format(
      "GET /api/realtime HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n{}\r\n",
      AuthHeader(authorization));
  if (!SendAll(fd_, req)) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // One read may bring the head and the first chunks together. Whatever follows the blank line
  // stays in raw_ for DecodeChunks.
  while (raw_.find("\r\n\r\n") == std::string::npos) {
    if (!ReadSome(fd_, raw_, deadline)) return;
  }
  size_t end = raw_.find("\r\n\r\n");
  head_ = raw_.substr(0, end);
  raw_.erase(0, end + 4);
  status_ = ParseStatus(head_);
}

SseClient::~SseClient() { Disconnect(); }

void SseClient::Disconnect() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting the descriptor keeps the destructor from closing it a second time and makes later
  // Fill calls fail.
  fd_ = -1;
}

bool SseClient::DecodeChunks() {
  bool progressed = false;
  for (;;) {
    size_t eol = raw_.find("\r\n");
    if (eol == std::string::npos) return progressed;
    size_t size = std::stoul(raw_.substr(0, eol), nullptr, 16);
    if (size == 0) {
      ended_ = true;
      return progressed;
    }
    // A chunk is a hex size, a line end, the data and another line end. For "5\r\nhello\r\n" eol
    // is 1, so 1 + 2 + 5 + 2 = 10 bytes are needed. With fewer, nothing is removed and the size is
    // parsed again after the next read.
    if (raw_.size() < eol + 2 + size + 2) return progressed;
    decoded_.append(raw_, eol + 2, size);
    raw_.erase(0, eol + 2 + size + 2);
    progressed = true;
  }
}

bool SseClient::Fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || !ReadSome(fd_, raw_, deadline)) return false;
  DecodeChunks();
  return true;
}

std::optional<SseEvent> SseClient::Next(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Chunks that came along with the head are decoded before any waiting.
  DecodeChunks();
  for (;;) {
    size_t end;
    while ((end = decoded_.find("\n\n")) != std::string::npos) {
      std::string block = decoded_.substr(0, end);
      decoded_.erase(0, end + 2);
      SseEvent ev;
      bool any = false;
      size_t pos = 0;
      while (pos <= block.size()) {
        size_t nl = block.find('\n', pos);
        std::string line =
            block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // Moving past the end after the last line, which has no newline of its own, is what stops
        // the loop.
        pos = nl == std::string::npos ? block.size() + 1 : nl + 1;
        if (line.starts_with("event:")) {
          ev.event = line.substr(line.starts_with("event: ") ? 7 : 6);
          any = true;
        } else if (line.starts_with("data:")) {
          // Several data lines form one value: "data: a" and "data: b" give "a\nb".
          if (!ev.data.empty()) ev.data += "\n";
          ev.data += line.substr(line.starts_with("data: ") ? 6 : 5);
          any = true;
        }
      }
      if (any) return ev;  // a block of comments only is a keep-alive
    }
    // Reached only when no complete event is buffered, so events received before the end of the
    // stream are still handed out.
    if (ended_ || !Fill(deadline)) return std::nullopt;
  }
}

// An event that does arrive is consumed and cannot be read again.
bool SseClient::NoEventWithin(std::chrono::milliseconds quiet) { return !Next(quiet).has_value(); }

SimpleResponse Request(uint16_t port, std::string_view method, std::string_view path,
                       std::string_view body, std::string_view authorization) {
  SimpleResponse res;
  int fd = Dial(port);
  if (fd < 0) return res;
  std::string req = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
      "application/json\r\nContent-Length: {}\r\n{}\r\n{}",
      method, path, body.size(), AuthHeader(authorization), body);
  std::string raw;
  // The request asks for the connection to be closed, so reading until ReadSome fails collects the
  // whole reply; a server that kept it open would cost the full 30 seconds.
  if (SendAll(fd, req)) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadSome(fd, raw, deadline)) {
    }
  }
  ::close(fd);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return res;
  res.status = ParseStatus(raw);
  res.body = raw.substr(end + 4);
  return res;
}

}  // namespace tallowfen::framework::realtime::testing
