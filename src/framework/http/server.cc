#include "framework/http/server.h"

#include <sys/resource.h>

#include <cerrno>
#include <future>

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

bool OutOfDescriptors(const ErrorCode& ec) {
  return ec == asio::error::no_descriptors ||
         (ec.category() == asio::error::get_system_category() && ec.value() == ENFILE);
}

}  // namespace

// --- Server

struct Server::Impl {
  explicit Impl(ServerOptions opts) : shared(std::make_shared<Shared>(std::move(opts))) {}

  void Accept() {
    acceptor->async_accept(asio::make_strand(shared->ioc), [this](const ErrorCode& ec,
                                                                  tcp::socket socket) {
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
      Accept();
    });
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
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  base::TaskGroup io_tasks;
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

base::Status Server::Start(std::shared_ptr<const CompiledRoutes> routes, std::string_view address) {
  std::lock_guard<std::mutex> g(impl_->stop_mu);
  if (impl_->started) return base::Fail("http: the server was already started");
  Shared& shared = *impl_->shared;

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

  shared.fd_limit = RaiseDescriptorLimit(shared);
  impl_->accept_strand.emplace(asio::make_strand(shared.ioc));
  impl_->acceptor = std::make_unique<tcp::acceptor>(*impl_->accept_strand);
  impl_->retry_timer = std::make_unique<asio::steady_timer>(*impl_->accept_strand);
  auto& acc = *impl_->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    impl_->acceptor.reset();
    return base::Failf("listen tcp {}: {}", address, ec.message());
  }
  impl_->bound = acc.local_endpoint(ec);

  shared.routes = std::move(routes);
  WorkerPoolOptions pool_options;
  pool_options.max_workers = shared.opts.max_workers;
  pool_options.idle_timeout = shared.opts.worker_idle_timeout;
  pool_options.eager_workers = shared.opts.eager_workers;
  impl_->pool = std::make_unique<WorkerPool>(pool_options);
  shared.pool.store(impl_->pool.get(), std::memory_order_release);
  impl_->work.emplace(shared.ioc.get_executor());
  impl_->started = true;
  asio::post(*impl_->accept_strand, [impl = impl_.get()] { impl->Accept(); });
  for (size_t i = 0; i < std::max<size_t>(1, shared.opts.io_threads); ++i) {
    impl_->io_tasks.Go("http-io", [sh = impl_->shared](const base::Context&) {
      for (;;) {
        try {
          sh->ioc.run();
          return;
        } catch (const std::exception& e) {
          sh->Log(LogLevel::kError, "HTTP I/O thread caught an exception", {{"error", e.what()}});
        } catch (...) {
          sh->Log(LogLevel::kError, "HTTP I/O thread caught an exception", {{"error", "unknown"}});
        }
      }
    });
  }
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

  // 4. The I/O threads end once no operation is left.
  impl_->work.reset();
  impl_->io_tasks.Close();
}

}  // namespace tallowfen::framework::http
