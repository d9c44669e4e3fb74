// A blocking loopback HTTP/1.1 client for the realtime endpoints: an event-stream reader that
// decodes chunks and splits events, and one-shot requests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tallowfen::framework::realtime::testing {

struct SseEvent {
  std::string event;
  std::string data;
};

class SseClient {
 public:
  // Opens GET /api/realtime with the given Authorization (none when empty) and reads the head.
  SseClient(uint16_t port, std::string_view authorization = {});
  ~SseClient();
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;

  // The reply's status (0 when the connection failed).
  int status() const { return status_; }
  const std::string& head() const { return head_; }
  // The next event (keep-alive comments skipped); nullopt on timeout or a closed stream (at
  // once when the reply has ended).
  std::optional<SseEvent> Next(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // True once the server ended the reply (its last chunk arrived).
  bool Ended() const { return ended_; }
  // True when no event arrives within `quiet`.
  bool NoEventWithin(std::chrono::milliseconds quiet);
  void Disconnect();

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);
  bool DecodeChunks();

  int fd_ = -1;
  int status_ = 0;
  std::string head_;
  std::string raw_;      // undecoded chunked bytes
  std::string decoded_;  // event-stream text
  bool ended_ = false;
};

struct SimpleResponse {
  int status = 0;
  std::string body;
};

// One request on a fresh connection ("Connection: close").
SimpleResponse Request(uint16_t port, std::string_view method, std::string_view path,
                       std::string_view body = {}, std::string_view authorization = {});

}  // namespace tallowfen::framework::realtime::testing
