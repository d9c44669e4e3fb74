// A tiny blocking HTTP/1.1 client over a loopback socket, for talking to the server byte by byte.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "framework/http/headers.h"

namespace tallowfen::framework::http::testing {

struct WireResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// Not thread-safe: one connection, used by one thread.
class WireClient {
 public:
  explicit WireClient(uint16_t port);
  ~WireClient();
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends everything; false when the peer refused it.
  bool Send(std::string_view bytes);
  // Reads one response; nullopt on timeout, a closed connection or a malformed reply.
  std::optional<WireResponse> Read(bool head_request = false,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Only the status line and headers (for streamed replies); then ReadChunk for each chunk.
  std::optional<WireResponse> ReadHead(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The next chunk's data of a chunked body; "" for the last chunk, nullopt on failure.
  std::optional<std::string> ReadChunk(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Raw bytes until `needle` was seen (returned including it).
  std::optional<std::string> ReadUntil(
      std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // True when the server closes the connection within the timeout (pending bytes discarded).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void ShutdownWrite();
  void Close();
  // Smaller receive buffer (before sending), to make back-pressure visible sooner.
  void SetReceiveBuffer(int bytes);

 private:
  // Reads more bytes into buf_; false on EOF, error or timeout.
  bool Fill(std::chrono::steady_clock::time_point deadline);
  bool Need(size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buf_;
};

// "METHOD target HTTP/1.1" with Host, the extra header lines and, with a body, Content-Length.
std::string MakeRequest(std::string_view method, std::string_view target,
                        std::string_view body = {}, std::string_view extra_headers = {});

// One request on a fresh connection.
std::optional<WireResponse> Fetch(uint16_t port, std::string_view method, std::string_view target,
                                  std::string_view body = {}, std::string_view extra_headers = {});

}  // namespace tallowfen::framework::http::testing
