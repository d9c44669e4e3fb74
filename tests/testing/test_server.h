// An in-process server on 127.0.0.1 with a free port, for tests and fake services (under the
// framework's HTTP namespace, beside the Server it wraps).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "framework/http/router.h"
#include "framework/http/server.h"

namespace tallowfen::framework::http {

// Started and stopped by one thread; url() and port() may be read from any thread.
class TestServer {
 public:
  // Starts at once; a failure to start (a bad route, no port) is kept in status().
  explicit TestServer(const Router& router, ServerOptions options = {});
  ~TestServer();  // Stop()
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  const base::Status& status() const { return status_; }
  bool ok() const { return status_.has_value(); }
  // "http://127.0.0.1:PORT"
  std::string url() const;
  uint16_t port() const { return server_.port(); }
  Server& server() { return server_; }

  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  Server server_;
  base::Status status_;
};

}  // namespace tallowfen::framework::http
