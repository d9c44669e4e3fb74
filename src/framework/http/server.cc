#include "framework/http/server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "framework/http/connection.h"
#include "framework/http/worker_pool.h"

namespace tallowfen::framework::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// Connections closed at once when descriptors run short.
constexpr size_t kShedBatch = 16;

// Raises the soft limit of open descriptors to the hard one (once per process); the limit in
// force.
size_t RaiseDescriptorLimit(Shared& shared) {
  static std::once_flag once;
  std::call_once(once, [&] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    if (rl.rlim_cur < rl.rlim_max) {
      rlimit raised = rl;
      raised.rlim_cur = rl.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    shared.Log(LogLevel::kInfo, "Open file limit", {{"limit", uint64_t(rl.rlim_cur)}});
  });
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return size_t(rl.rlim_cur);
}

// The stall watcher sleeps without a deadline after this many looks that found no inline
// handler running.
constexpr int kQuietLooksBeforeSleep = 100;

bool OutOfDescriptors(const ErrorCode& ec) {
  return ec == asio::error::no_descriptors ||
         (ec.category() == asio::error::get_system_category() && ec.value() == ENFILE);
}

}  // namespace

// --- Server

struct Server::Impl {
  explicit Impl(ServerOptions opts) : shared(std::make_shared<Shared>(std::move(opts))) {}

  void Accept() {
    // Connections go to the loops in turn.
    IoLoop& loop = *shared->loops[next_loop++ % shared->loops.size()];
    acceptor->async_accept(asio::make_strand(loop.ioc), [this](const ErrorCode& ec, Socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || shared->stopping) return;
        // Once per burst of failures.
        if (!accept_failing) {
          accept_failing = true;
          shared->Log(LogLevel::kError, "Failed to accept a connection", {{"error", ec.message()}});
        }
        if (OutOfDescriptors(ec)) ShedIdleConnections(*shared, kShedBatch);
        // Out of descriptors and the like: try again shortly instead of spinning.
        retry_timer->expires_after(std::chrono::milliseconds(50));
        retry_timer->async_wait([this](const ErrorCode& timer_ec) {
          if (!timer_ec && !shared->stopping) Accept();
        });
        return;
      }
      if (shared->stopping) {
        ErrorCode ignored;
        socket.close(ignored);
        return;
      }
      accept_failing = false;
      // Descriptors are handed out lowest first: the new one tells how many are open.
      size_t fd = size_t(socket.native_handle());
      if (auto conn = AdmitConnection(shared, std::move(socket))) {
        StartConnection(conn);
        if (fd + shared->opts.descriptor_reserve >= shared->fd_limit.load())
          ShedIdleConnections(*shared, kShedBatch, conn.get());
      }
      AcceptOnceShed();
    });
  }

  // Connections picked for shedding close on their own loops: accepting more before they did
  // would use up the descriptors they free.
  void AcceptOnceShed() {
    if (shared->shed_pending.load() == 0) return Accept();
    retry_timer->expires_after(std::chrono::milliseconds(1));
    retry_timer->async_wait([this](const ErrorCode& timer_ec) {
      if (!timer_ec && !shared->stopping) AcceptOnceShed();
    });
  }

  // Runs `run` on an I/O thread; false when a handler threw, which is logged (the loop goes on).
  template <class Run>
  bool RunLogged(Run&& run) {
    try {
      run();
      return true;
    } catch (const std::exception& e) {
      shared->Log(LogLevel::kError, "HTTP I/O thread caught an exception", {{"error", e.what()}});
    } catch (...) {
      shared->Log(LogLevel::kError, "HTTP I/O thread caught an exception", {{"error", "unknown"}});
    }
    return false;
  }

  // The loop's own thread: runs it until it stops.
  void RunLoop(IoLoop& loop) {
    IoLoop::Runner self;
    Register(loop, self, false);
    while (!RunLogged([&] { loop.ioc.run(); })) {
    }
    Unregister(loop, self);
  }

  // A helper: runs the loop while the other runners are stuck, and leaves once one is free.
  void RunHelper(IoLoop& loop) {
    IoLoop::Runner self;
    Register(loop, self, true);
    for (;;) {
      RunLogged([&] { loop.ioc.run_one_for(std::chrono::milliseconds(10)); });
      if (loop.ioc.stopped()) break;
      std::lock_guard<std::mutex> g(loop.mu);
      bool other_free = std::any_of(loop.runners.begin(), loop.runners.end(), [&](auto* r) {
        return r != &self && r->inline_since.load() == 0;
      });
      if (other_free) break;
    }
    Unregister(loop, self);
  }

  void Register(IoLoop& loop, IoLoop::Runner& self, bool helper) {
    SetCurrentRunner(&self);
    std::lock_guard<std::mutex> g(loop.mu);
    if (helper) --loop.starting;
    loop.runners.push_back(&self);
  }
  void Unregister(IoLoop& loop, IoLoop::Runner& self) {
    SetCurrentRunner(nullptr);
    std::lock_guard<std::mutex> g(loop.mu);
    loop.runners.erase(std::find(loop.runners.begin(), loop.runners.end(), &self));
  }

  // Looks at the loops every quarter of the stall time while inline handlers run, and adds a
  // helper to a loop whose every runner has been in one for the stall time.
  void Watch() {
    const int64_t stall =
        std::chrono::duration_cast<std::chrono::nanoseconds>(shared->opts.inline_stall_time)
            .count();
    const auto interval = std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(stall / 4),
                                                             std::chrono::milliseconds(1));
    int quiet = 0;
    std::unique_lock<std::mutex> lock(shared->watch_mu);
    while (!watch_done) {
      if (quiet >= kQuietLooksBeforeSleep) {
        shared->watcher_parked.store(true);
        lock.unlock();
        bool running = Look(stall);
        lock.lock();
        if (!running)
          shared->watch_cv.wait(lock, [&] { return watch_done || !shared->watcher_parked.load(); });
        shared->watcher_parked.store(false);
        quiet = 0;
        continue;
      }
      shared->watch_cv.wait_for(lock, interval, [&] { return watch_done; });
      if (watch_done) break;
      lock.unlock();
      bool running = Look(stall);
      lock.lock();
      quiet = running ? 0 : quiet + 1;
    }
  }

  // Starts the helpers needed; whether any inline handler is running.
  bool Look(int64_t stall) {
    bool running = false;
    const int64_t now = SteadyNowNanos();
    for (auto& loop : shared->loops) {
      std::lock_guard<std::mutex> g(loop->mu);
      bool all_stuck = loop->starting == 0 && !loop->runners.empty();
      for (IoLoop::Runner* r : loop->runners) {
        int64_t since = r->inline_since.load();
        if (since != 0) running = true;
        if (since == 0 || now - since < stall) {
          all_stuck = false;
        } else {
          EndIfClientLeft(*r);
        }
      }
      if (!all_stuck || loop->runners.size() >= shared->opts.max_workers) continue;
      ++loop->starting;
      if (!io_tasks.Go("http-io-helper",
                       [this, l = loop.get()](const base::Context&) { RunHelper(*l); }))
        --loop->starting;
    }
    return running;
  }

  // A client that closed its side or whose connection broke no longer waits for the reply, as
  // the connection's own read would have told (bytes it sent meanwhile hide a close behind them
  // there as well).
  static void EndIfClientLeft(IoLoop::Runner& r) {
    std::lock_guard<std::mutex> g(r.mu);
    if (r.fd < 0 || !r.cancel) return;
    char byte;
    ssize_t n = ::recv(r.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
    if (*r.cancel) (*r.cancel)();
    r.cancel = nullptr;
  }

  std::vector<std::shared_ptr<Connection>> Connections() {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard<std::mutex> g(shared->mu);
    for (auto& [id, weak] : shared->conns)
      if (auto c = weak.lock()) out.push_back(std::move(c));
    return out;
  }

  std::shared_ptr<Shared> shared;
  std::unique_ptr<WorkerPool> pool;
  std::optional<asio::strand<asio::io_context::executor_type>> accept_strand;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> retry_timer;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  size_t next_loop = 0;  // on the accept strand
  base::TaskGroup io_tasks;
  base::TaskGroup watch_task;
  bool watch_done = false;  // under shared->watch_mu
  std::mutex stop_mu;
  bool started = false;
  bool stopped = false;
  bool accept_failing = false;  // on the accept strand
  tcp::endpoint bound;
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { Stop(std::chrono::milliseconds(0)); }

base::Status Server::Start(const Router& router, std::string_view address) {
  auto routes = router.Compile();
  if (!routes) return base::Fail(base::Wrap("invalid routes", routes.error()));
  return Start(std::move(*routes), address);
}

base::Result<ListeningSocket> ListeningSocket::Bind(std::string_view address) {
  // "host:port", "[v6]:port", ":port".
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Failf("listen tcp {}: missing port", address);
  std::string host(address.substr(0, colon));
  std::string port_text(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  unsigned long port = 0;
  try {
    size_t used = 0;
    port = std::stoul(port_text, &used);
    if (used != port_text.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return base::Failf("listen tcp {}: invalid port", address);
  }
  ErrorCode ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return base::Failf("listen tcp {}: invalid address", address);
  tcp::endpoint endpoint(ip, uint16_t(port));

  asio::io_context ioc;
  tcp::acceptor acc(ioc);
  acc.open(endpoint.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  int fd = ec ? -1 : acc.release(ec);
  if (ec) return base::Failf("listen tcp {}: {}", address, ec.message());
  return ListeningSocket(fd);
}

ListeningSocket::ListeningSocket(ListeningSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ListeningSocket::~ListeningSocket() {
  if (fd_ >= 0) ::close(fd_);
}

int ListeningSocket::Release() { return std::exchange(fd_, -1); }

base::Status Server::Start(std::shared_ptr<const CompiledRoutes> routes, std::string_view address) {
  auto socket = ListeningSocket::Bind(address);
  if (!socket) return base::Fail(socket.error());
  return Start(std::move(routes), std::move(*socket));
}

base::Status Server::Start(std::shared_ptr<const CompiledRoutes> routes, ListeningSocket socket) {
  std::lock_guard<std::mutex> g(impl_->stop_mu);
  if (impl_->started) return base::Fail("http: the server was already started");
  if (!socket.valid()) return base::Fail("http: no listening socket");
  Shared& shared = *impl_->shared;
  ErrorCode ec;
  sockaddr_storage local{};
  socklen_t local_size = sizeof(local);
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &local_size) != 0)
    return base::Failf("http: the listening socket has no address: {}", std::strerror(errno));
  const tcp protocol = local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();

  shared.fd_limit = RaiseDescriptorLimit(shared);
  size_t io_threads = shared.opts.io_threads ? shared.opts.io_threads : UsableCpus();
  shared.loops.clear();
  for (size_t i = 0; i < io_threads; ++i) shared.loops.push_back(std::make_unique<IoLoop>());
  impl_->accept_strand.emplace(asio::make_strand(shared.loops[0]->ioc));
  impl_->acceptor = std::make_unique<tcp::acceptor>(*impl_->accept_strand);
  impl_->retry_timer = std::make_unique<asio::steady_timer>(*impl_->accept_strand);
  auto& acc = *impl_->acceptor;
  const int fd = socket.Release();
  acc.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    impl_->acceptor.reset();
    return base::Failf("http: failed to take the listening socket: {}", ec.message());
  }
  impl_->bound = acc.local_endpoint(ec);

  shared.routes = std::move(routes);
  WorkerPoolOptions pool_options;
  pool_options.max_workers = shared.opts.max_workers;
  pool_options.idle_timeout = shared.opts.worker_idle_timeout;
  pool_options.eager_workers = shared.opts.eager_workers;
  impl_->pool = std::make_unique<WorkerPool>(pool_options);
  shared.pool.store(impl_->pool.get(), std::memory_order_release);
  for (auto& loop : shared.loops) impl_->work.emplace_back(loop->ioc.get_executor());
  impl_->started = true;
  asio::post(*impl_->accept_strand, [impl = impl_.get()] { impl->Accept(); });
  for (auto& loop : shared.loops) {
    impl_->io_tasks.Go("http-io", [impl = impl_.get(), l = loop.get()](const base::Context&) {
      impl->RunLoop(*l);
    });
  }
  impl_->watch_task.Go("http-io-watch",
                       [impl = impl_.get()](const base::Context&) { impl->Watch(); });
  return base::Ok();
}

uint16_t Server::port() const { return impl_->bound.port(); }

std::string Server::address() const { return Endpoint(impl_->bound); }

bool Server::Running() const {
  std::lock_guard<std::mutex> g(impl_->stop_mu);
  return impl_->started && !impl_->stopped;
}

const base::Context& Server::stopping() const { return impl_->shared->stopping_ctx; }

Server::Stats Server::stats() const {
  Stats s;
  {
    std::lock_guard<std::mutex> g(impl_->shared->mu);
    s.connections = impl_->shared->conns.size();
    s.in_flight = impl_->shared->in_flight.load();
    s.streams = impl_->shared->streams.load();
  }
  if (impl_->pool) {
    s.workers = impl_->pool->Workers();
    s.idle_workers = impl_->pool->Idle();
  }
  return s;
}

void Server::Stop(std::chrono::milliseconds grace) {
  std::lock_guard<std::mutex> g(impl_->stop_mu);
  if (!impl_->started || impl_->stopped) return;
  impl_->stopped = true;
  Shared& shared = *impl_->shared;
  auto deadline = std::chrono::steady_clock::now() + grace;

  // 1. No new connections; idle ones close; streams that asked for it end.
  shared.stopping = true;
  shared.stopping_cancel();
  {
    std::promise<void> closed;
    asio::post(*impl_->accept_strand, [&] {
      ErrorCode ec;
      impl_->acceptor->close(ec);
      impl_->retry_timer->cancel();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  for (auto& c : impl_->Connections()) NotifyStopping(c);

  // 2. Requests in flight may finish until the deadline.
  {
    std::unique_lock<std::mutex> lock(shared.mu);
    shared.cv.wait_until(lock, deadline, [&] { return shared.in_flight.load() == 0; });
  }

  // 3. Everything left is cancelled and closed; handlers are waited for.
  shared.force_cancel();
  for (auto& c : impl_->Connections()) CloseConnection(c);
  shared.pool.store(nullptr, std::memory_order_release);
  impl_->pool->Close();
  // Replies of handlers that ended just now find their connections closed.
  for (auto& c : impl_->Connections()) CloseConnection(c);

  // 4. No more helpers; the I/O threads end once no operation is left.
  {
    std::lock_guard<std::mutex> lock(shared.watch_mu);
    impl_->watch_done = true;
  }
  shared.watch_cv.notify_all();
  impl_->watch_task.Close();
  impl_->work.clear();
  impl_->io_tasks.Close();
}

}  // namespace tallowfen::framework::http
