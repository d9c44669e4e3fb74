// Private to the HTTP server: the state the server shares with its connections, and the
// connections themselves (connection.cc). A connection belongs to one I/O loop; it reads
// requests on its strand there, runs their handlers on the worker pool (or, for routes that run
// inline, on the loop's thread) and writes replies and streams.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "framework/http/router.h"
#include "framework/http/server.h"
#include "framework/http/worker_pool.h"

namespace tallowfen::framework::http {

class Connection;

// A connection's socket runs on its own strand of its loop's io_context. Named by its concrete
// executor type, its operations need no type-erased (allocated) copies of the executor.
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strand>;

// One I/O thread's event loop. Each connection is served by one loop, so its reads, writes and
// inline handlers stay on one thread. Its own thread runs it; while every thread running it is
// stuck in an inline handler for long, the server adds a helper thread that runs it too and
// leaves once another runner is free again.
struct IoLoop {
  struct Runner {
    // Start of the inline handler this thread runs (steady clock, ns), 0 between them.
    std::atomic<int64_t> inline_since{0};
    // While its handler and middleware run: the socket of that request's connection and the
    // cancellation of its context. The connection's own reads wait for the handler, so the
    // watcher looks at a long one's socket and ends the request when the client left.
    std::mutex mu;
    int fd = -1;
    const base::CancelFunc* cancel = nullptr;
  };
  boost::asio::io_context ioc;
  std::mutex mu;
  std::vector<Runner*> runners;  // the threads running ioc now
  size_t starting = 0;           // helpers started and not yet running
};

// The runner of the calling thread, null off the I/O threads.
IoLoop::Runner* CurrentRunner();
void SetCurrentRunner(IoLoop::Runner* runner);

// State shared by the server and its connections; connections keep it alive, so a stream held
// by application code after the server went away stays safe to use (its writes just fail).
struct Shared {
  explicit Shared(ServerOptions o) : opts(std::move(o)) {
    auto [fc, fcancel] = base::WithCancel(base::Context::Background());
    force_ctx = fc;
    force_cancel = fcancel;
    auto [sc, scancel] = base::WithCancel(base::Context::Background());
    stopping_ctx = sc;
    stopping_cancel = scancel;
  }

  void Log(LogLevel level, std::string_view message, const nlohmann::json& fields) {
    if (!opts.log) return;
    try {
      opts.log(level, message, fields);
    } catch (...) {
    }
  }

  bool Submit(std::function<void()> job) {
    WorkerPool* p = pool.load(std::memory_order_acquire);
    return p && p->Submit(std::move(job));
  }

  // The stall watcher sleeps while no inline handler runs; the first to begin wakes it.
  void WakeWatcher() {
    {
      std::lock_guard<std::mutex> g(watch_mu);
      watcher_parked.store(false);
    }
    watch_cv.notify_one();
  }

  void RequestBegan() { in_flight.fetch_add(1); }
  void RequestEnded() {
    // Stop sets `stopping` before it waits for in_flight to reach 0; one of the two sides sees
    // the other's write, so the last request never ends unnoticed.
    if (in_flight.fetch_sub(1) == 1 && stopping.load()) {
      std::lock_guard<std::mutex> g(mu);
      cv.notify_all();
    }
  }

  const ServerOptions opts;
  std::vector<std::unique_ptr<IoLoop>> loops;  // fixed once the server started
  std::shared_ptr<const CompiledRoutes> routes;
  std::atomic<bool> stopping{false};
  base::Context force_ctx;  // every request context derives from it; cancelled at the deadline
  base::CancelFunc force_cancel;
  base::Context stopping_ctx;
  base::CancelFunc stopping_cancel;

  // Cleared when the server stops; the pool itself lives until the I/O threads were joined, so
  // a Submit that still saw it finds it closed.
  std::atomic<WorkerPool*> pool{nullptr};
  std::atomic<size_t> in_flight{0};
  // Of those, the streams being written (counted once the stream's head is on its way).
  std::atomic<size_t> streams{0};

  // Set (sequentially consistent, as the runners' inline_since) by the watcher before it sleeps
  // without a deadline: a handler beginning then either sees it and wakes the watcher, or is
  // seen by the watcher's last look.
  std::atomic<bool> watcher_parked{false};
  std::mutex watch_mu;
  std::condition_variable watch_cv;

  std::mutex mu;
  std::condition_variable cv;  // in_flight reached 0 while stopping
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> conns;
  uint64_t next_id = 1;
  std::unordered_map<std::string, size_t> per_address;  // open connections by client host

  // The process's descriptor limit, as Start found it after raising it.
  std::atomic<size_t> fd_limit{0};
  // Connections picked by ShedIdleConnections whose closing has not run yet.
  std::atomic<size_t> shed_pending{0};
};

// Registers a connection of an accepted socket in `shared->conns` and counts it for its client
// host. A host that holds max_connections_per_address connections already gets nullptr: its
// socket was answered 503 and closed.
std::shared_ptr<Connection> AdmitConnection(const std::shared_ptr<Shared>& shared, Socket socket);
// Closes up to `count` of the newest connections that wait for a request head (keep-alive ones
// between requests, and those still sending a head), never `spare`, unless the closing of those
// picked last time is still pending. Returns how many.
size_t ShedIdleConnections(Shared& shared, size_t count, const Connection* spare = nullptr);

// A connection of `shared` over an accepted socket; the caller registers it in `shared->conns`
// and then starts it.
std::shared_ptr<Connection> NewConnection(std::shared_ptr<Shared> shared, Socket socket,
                                          uint64_t id);
// Each posts to the connection's strand, so it may be called from any thread.
void StartConnection(const std::shared_ptr<Connection>& connection);
// The server stops: an idle connection closes, a stream that asked for it ends.
void NotifyStopping(const std::shared_ptr<Connection>& connection);
void CloseConnection(const std::shared_ptr<Connection>& connection);

// "host:port", "[v6]:port".
std::string Endpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace tallowfen::framework::http
