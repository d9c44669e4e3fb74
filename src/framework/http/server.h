// The HTTP/1.1 server: I/O threads read and write, handlers run on a worker pool (those of
// routes that run inline on the I/O thread that read the request).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "framework/http/router.h"

namespace tallowfen::framework::http {

enum class LogLevel { kDebug, kInfo, kWarn, kError };
// Where the server writes what it logs (handler failures with their hidden cause, accept errors).
using LogSink =
    std::function<void(LogLevel level, std::string_view message, const nlohmann::json& fields)>;

struct ServerOptions {
  // Each I/O thread runs its own event loop, and each connection stays on one of them; 0: one
  // per CPU this process may use.
  size_t io_threads = 0;
  // An inline handler (Route::RunInline) running this long holds up the other connections of
  // its I/O thread: the server then adds a thread to serve them until it returns.
  std::chrono::milliseconds inline_stall_time{20};
  // Handlers may block for a long time (waiting for a person), so the pool is large; idle
  // workers leave after worker_idle_timeout.
  size_t max_workers = 2048;
  std::chrono::milliseconds worker_idle_timeout{30'000};
  // Workers started at once for waiting requests; beyond them a worker is added when the busy
  // ones are blocked (see WorkerPool). 0: twice the number of CPUs, at least 4.
  size_t eager_workers = 0;
  // A request head larger than this is answered 431.
  size_t max_header_bytes = 64 * 1024;
  // Body limit of routes that set none (BodyLimit middleware); a larger body is answered 413.
  size_t default_body_limit = 32 * 1024 * 1024;
  // JSON and URL-encoded bodies are decoded whole into memory: whatever a route allows, such a
  // body larger than this is answered 413 before it is read (uploads go as multipart forms).
  size_t json_body_limit = 1024 * 1024;
  // Multipart forms are parsed as they arrive, their files spooled to temporary files in
  // upload_dir (the system's temporary directory when empty) that go when the request ends;
  // whatever a route allows, a larger form is answered 413.
  size_t multipart_body_limit = 110'100'480;
  std::filesystem::path upload_dir;
  // Connections one client address (without the port) may hold open at once; another one is
  // answered 503 and closed. 0: no cap (the application sets its configured cap).
  size_t max_connections_per_address = 0;
  // When fewer descriptors than this are left below the process's limit (which Start raises to
  // the hard limit), the newest connections waiting for a request head are closed, so that new
  // requests are still served.
  size_t descriptor_reserve = 64;
  // Waiting for and reading a request head (also the keep-alive idle time).
  std::chrono::milliseconds idle_timeout{15'000};
  // Reading a request body.
  std::chrono::milliseconds read_timeout{600'000};
  // Each write of a reply (a client that stops reading for this long is dropped).
  std::chrono::milliseconds write_timeout{600'000};
  LogSink log;
};

// A TCP socket bound to an address and listening, whose connections wait until a server takes
// it (Server::Start). Binding first lets a process learn that its address is taken before it
// starts work that must not run then. Closed when dropped. Not thread-safe.
class ListeningSocket {
 public:
  // "127.0.0.1:0", "[::1]:8090", ":8090" (every interface); fails as "listen tcp ADDRESS: ...".
  static base::Result<ListeningSocket> Bind(std::string_view address);

  ListeningSocket() = default;
  ListeningSocket(ListeningSocket&& other) noexcept;
  ListeningSocket& operator=(ListeningSocket&& other) noexcept;
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  ~ListeningSocket();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The descriptor, which the caller then owns.
  int Release();

 private:
  explicit ListeningSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  // Stops at once (see Stop) if still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Compiles the router's routes, binds `address` ("127.0.0.1:0", "[::1]:8090", ":8090" for
  // every interface) and starts serving. Routes added to the router later are not seen.
  base::Status Start(const Router& router, std::string_view address);
  base::Status Start(std::shared_ptr<const CompiledRoutes> routes, std::string_view address);
  // Serves the connections of a socket bound already (ListeningSocket::Bind).
  base::Status Start(std::shared_ptr<const CompiledRoutes> routes, ListeningSocket socket);

  // The bound port and "host:port" (after Start).
  uint16_t port() const;
  std::string address() const;

  // Stops accepting and closes idle connections; requests in flight (streams included, unless
  // they asked to end on shutdown) may finish until `grace` has passed. Then every request
  // context is cancelled, every connection closed, and Stop waits for the handlers to return.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  bool Running() const;

  struct Stats {
    size_t connections = 0;
    size_t in_flight = 0;  // requests read and not yet answered, open streams included
    size_t streams = 0;    // of those, the streamed replies being written
    size_t workers = 0;
    size_t idle_workers = 0;
  };
  Stats stats() const;

  // Ends when Stop begins; long-lived handlers may watch it to finish early.
  const base::Context& stopping() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowfen::framework::http
