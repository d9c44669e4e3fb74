// A tiny HTTP/1.1 server on 127.0.0.1 for client tests: each connection reads one request and
// hands it to a scripted handler that writes the raw reply.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/task.h"

namespace tallowfen::testing {

struct RawRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of the header (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// One accepted connection, used by the handler that received it (not shared between threads).
class ServerConn {
 public:
  ServerConn(int fd, int wake_fd, const base::Context& ctx)
      : fd_(fd), wake_fd_(wake_fd), ctx_(ctx) {}
  // Writes all of `bytes`; false once the peer is gone.
  bool Write(std::string_view bytes);
  // Blocks until the peer closes its side (or the server stops); true when the peer did.
  bool WaitPeerClosed();
  // Closes with a TCP reset.
  void Reset();
  bool closed() const { return fd_ < 0; }
  const base::Context& context() const { return ctx_; }

 private:
  int fd_;
  int wake_fd_;
  base::Context ctx_;
};

// Serves on tasks of its own; requests() may be called from any thread.
class LoopbackServer {
 public:
  using Handler = std::function<void(const RawRequest&, ServerConn&)>;
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();

  int port() const { return port_; }
  std::string Url(std::string_view path) const;
  std::vector<RawRequest> requests() const;

 private:
  void AcceptLoop(const base::Context& ctx);
  void Serve(const base::Context& ctx, int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
  std::unique_ptr<base::TaskGroup> tasks_;
};

// Formats a complete reply with a Content-Length.
std::string HttpReply(int status, std::string_view body,
                      std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace tallowfen::testing
