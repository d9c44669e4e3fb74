#include "framework/http/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <iterator>
#include <unordered_map>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "framework/http/body.h"
#include "framework/http/exchange.h"
#include "framework/http/multipart.h"
#include "framework/http/worker_pool.h"

namespace tallowfen::framework::http {
namespace {

// Bodies of these types are decoded into memory as one value.
bool IsDecodedWhole(std::string_view content_type) {
  std::string media = MediaType(content_type);
  return media == "application/json" || media.ends_with("+json") ||
         media == "application/x-www-form-urlencoded";
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::string_view_literals;

// A client that keeps sending after an early reply (413, 431) is read and ignored for this long,
// so that it sees the reply instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 8 << 20;
// A worker writes its reply itself while no more requests than this are in flight.
constexpr size_t kDirectWriteInFlight = 2;
// Writes a producer makes to a quiet stream in one SendNow (more come when other threads queued
// bytes meanwhile) before it leaves the rest to the connection.
constexpr int kProducerWrites = 4;

std::string_view View(beast::string_view s) { return std::string_view(s.data(), s.size()); }

std::string_view Reason(int status) {
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(unsigned(status)));
  if (reason.empty() || View(reason) == "<unknown-status>") return "Status";
  return View(reason);
}

bool BodyForbidden(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The Date header's value, formatted once a second on each thread.
const std::string& CurrentHttpDate() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::now();
  std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cached_second) {
    cached = FormatHttpDate(now);
    cached_second = second;
  }
  return cached;
}

// The status line and headers of a reply, in one pass. Length and connection fields are the
// server's own.
std::string BuildHead(int status, const Headers& headers, int version,
                      std::optional<uint64_t> content_length, bool chunked, bool close) {
  const std::string_view reason = Reason(status);
  // At most: the status line but its reason 23, Date 37, Content-Length 38, Transfer-Encoding
  // 28, Connection 24 and the blank line 2; each field its name and value and 4.
  size_t size = 160 + reason.size();
  for (const auto& [name, value] : headers.fields()) size += name.size() + value.size() + 4;
  std::string out;
  // Written in place, with the size written (within the room reserved) returned.
  out.resize_and_overwrite(size, [&](char* data, size_t) {
    char* w = data;
    auto put = [&w](std::string_view text) {
      if (text.empty()) return;  // (an empty view's data may be null, which memcpy must not get)
      std::memcpy(w, text.data(), text.size());
      w += text.size();
    };
    auto number = [&w](uint64_t n) { w = std::to_chars(w, w + 20, n).ptr; };
    put("HTTP/"sv);
    number(unsigned(version / 10));
    *w++ = '.';
    number(unsigned(version % 10));
    *w++ = ' ';
    if (status < 0) *w++ = '-';
    number(status < 0 ? 0 - uint64_t(int64_t(status)) : uint64_t(status));
    *w++ = ' ';
    put(reason);
    put("\r\n"sv);
    bool has_date = false;
    for (const auto& [name, value] : headers.fields()) {
      // Only names of these lengths need a closer look.
      switch (name.size()) {
        case 0:
          continue;
        case 4:
          has_date = has_date || EqualsIgnoreCase(name, "Date");
          break;
        case 10:
          if (EqualsIgnoreCase(name, "Connection")) continue;
          break;
        case 14:
          if (EqualsIgnoreCase(name, "Content-Length")) continue;
          break;
        case 17:
          if (EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
          break;
        default:
          break;
      }
      put(name);
      put(": "sv);
      put(value);
      put("\r\n"sv);
    }
    if (!has_date) {
      put("Date: "sv);
      put(CurrentHttpDate());
      put("\r\n"sv);
    }
    if (content_length && !BodyForbidden(status)) {
      put("Content-Length: "sv);
      number(*content_length);
      put("\r\n"sv);
    }
    if (chunked) put("Transfer-Encoding: chunked\r\n"sv);
    if (close) {
      put("Connection: close\r\n"sv);
    } else if (version == 10) {
      put("Connection: keep-alive\r\n"sv);
    }
    put("\r\n"sv);
    return static_cast<size_t>(w - data);
  });
  return out;
}

std::string ErrorBody(int status, std::string_view message) {
  return ApiError{status, std::string(message), nullptr}.ToJson().dump();
}

// The request body of the parser: read into memory, or, for a multipart form, fed to a streaming
// parser as it arrives (its files go to temporary files).
struct RequestBody {
  struct value_type {
    std::string text;
    std::shared_ptr<MultipartStreamParser> form;
  };

  class reader {
   public:
    template <bool kIsRequest, class Fields>
    reader(bhttp::header<kIsRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, ErrorCode& ec) {
      ec = {};
      if (!body_.form && length) body_.text.reserve(size_t(*length));
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, ErrorCode& ec) {
      ec = {};
      size_t used = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        std::string_view piece(static_cast<const char*>(b.data()), b.size());
        if (!body_.form) {
          body_.text.append(piece);
        } else if (auto st = body_.form->Feed(piece);
                   !st && base::Is(st.error(), ErrMultipartTooLarge())) {
          // Answered 413; another broken form is answered by the handler (Event::Multipart).
          ec = bhttp::error::body_limit;
          return used;
        }
        used += b.size();
      }
      return used;
    }

    void finish(ErrorCode& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

thread_local IoLoop::Runner* current_runner = nullptr;

// While an inline handler and its middleware run: marks the calling runner as inside it, with
// the request's socket and cancellation, for the stall watcher.
class InlineScope {
 public:
  InlineScope(IoLoop::Runner* runner, Shared& shared, int fd, const base::CancelFunc* cancel)
      : runner_(runner) {
    if (!runner_) return;
    {
      std::lock_guard<std::mutex> g(runner_->mu);
      runner_->fd = fd;
      runner_->cancel = cancel;
    }
    runner_->inline_since.store(SteadyNowNanos());
    if (shared.watcher_parked.load()) shared.WakeWatcher();
  }
  ~InlineScope() {
    if (!runner_) return;
    runner_->inline_since.store(0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(runner_->mu);
    runner_->fd = -1;
    runner_->cancel = nullptr;
  }
  InlineScope(const InlineScope&) = delete;
  InlineScope& operator=(const InlineScope&) = delete;

 private:
  IoLoop::Runner* runner_;
};

}  // namespace

IoLoop::Runner* CurrentRunner() { return current_runner; }
void SetCurrentRunner(IoLoop::Runner* runner) { current_runner = runner; }

std::string Endpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

class Connection : public std::enable_shared_from_this<Connection>, public internal::StreamSink {
 public:
  Connection(std::shared_ptr<Shared> shared, Socket socket, uint64_t id)
      : shared_(std::move(shared)),
        id_(id),
        socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        read_deadline_(socket_.get_executor()),
        write_deadline_(socket_.get_executor()) {
    ErrorCode ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) {
      remote_ = Endpoint(ep);
      host_ = ep.address().to_string();
    }
    socket_.set_option(tcp::no_delay(true), ec);
  }

  ~Connection() override {
    std::lock_guard<std::mutex> g(shared_->mu);
    shared_->conns.erase(id_);
    if (counted_host_) {
      auto it = shared_->per_address.find(host_);
      if (it != shared_->per_address.end() && --it->second == 0) shared_->per_address.erase(it);
    }
  }

  uint64_t id() const { return id_; }
  const std::string& host() const { return host_; }
  // Set (under shared->mu) once the connection counts for its host in shared->per_address.
  void SetCountedForHost() { counted_host_ = true; }
  // Waiting for a request head (between requests or while one arrives); read from any thread.
  bool WaitingForHead() const { return waiting_.load(std::memory_order_relaxed); }
  // Marks the connection for shedding; false when it was marked already.
  bool MarkShed() { return !shed_.exchange(true); }
  // Closes it if it still waits for a request head.
  void CloseIfWaiting() {
    shared_->shed_pending.fetch_sub(1);
    if (state_ == State::kReadingHead || state_ == State::kIdle) return Close();
    shed_ = false;
  }

  void Start() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->ReadHead(); });
  }

  // From any thread.
  void Post(std::function<void(Connection&)> fn) {
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
  }

  void Kick() override {
    Post([](Connection& c) { c.PumpStream(); });
  }
  void SendNow(internal::StreamCore& core) override;

  // Server stop began: idle connections go, streams that asked for it end.
  void OnStopping() {
    if (state_ == State::kReadingHead || state_ == State::kIdle) {
      Close();
    } else if (stream_ && stream_->options().end_on_shutdown) {
      stream_->Close();
    }
  }

  void Close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    ErrorCode ec;
    Cancel(read_deadline_);
    Cancel(write_deadline_);
    {
      // A worker may be writing a reply straight to the descriptor (SendFromWorker).
      std::lock_guard<std::mutex> g(fd_mu_);
      fd_ = -1;
      socket_.shutdown(tcp::socket::shutdown_both, ec);
      socket_.close(ec);
    }
    if (stream_) {
      stream_->Gone();
      stream_.reset();
      shared_->streams.fetch_sub(1, std::memory_order_relaxed);
    }
    EndRequest();
  }

  // Called by a worker once the handler returned.
  struct Reply {
    std::string head;
    std::shared_ptr<const std::string> body;
    size_t offset = 0;
    size_t size = 0;
    bool close = false;
    size_t sent = 0;  // bytes of head and body that a worker already wrote
  };
  void SendReply(std::shared_ptr<Reply> reply) {
    if (state_ == State::kClosed) return;
    state_ = State::kWriting;
    if (reply->close) keep_alive_ = false;
    std::vector<asio::const_buffer> bufs;
    size_t skip = reply->sent;
    if (skip < reply->head.size()) {
      bufs.emplace_back(asio::buffer(reply->head.data() + skip, reply->head.size() - skip));
      skip = 0;
    } else {
      skip -= reply->head.size();
    }
    if (reply->size > skip)
      bufs.emplace_back(
          asio::buffer(reply->body->data() + reply->offset + skip, reply->size - skip));
    ArmWriteTimer();
    asio::async_write(socket_, bufs,
                      [self = shared_from_this(), reply](const ErrorCode& ec, size_t) {
                        self->DisarmWriteTimer();
                        self->EndRequest();
                        if (ec) return self->Close();
                        self->AfterExchange();
                      });
  }

  // Called (on the strand) by the stream opened for the current request.
  void StartStream(std::shared_ptr<internal::StreamCore> core, std::string head, bool chunked,
                   bool no_body) {
    if (state_ == State::kClosed) {
      core->Gone();
      return;
    }
    state_ = State::kStreaming;
    // A stream may be held for hours: the read buffer the request head needed goes meanwhile,
    // and so does the wait of the head's read deadline (a stream has none).
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    Cancel(read_deadline_);
    stream_ = std::move(core);
    shared_->streams.fetch_add(1, std::memory_order_relaxed);
    stream_chunked_ = chunked;
    stream_no_body_ = no_body;
    auto buf = std::make_shared<std::string>(std::move(head));
    ArmWriteTimer();
    writing_ = true;
    asio::async_write(socket_, asio::buffer(*buf),
                      [self = shared_from_this(), buf, no_body](const ErrorCode& ec, size_t) {
                        self->writing_ = false;
                        self->DisarmWriteTimer();
                        if (ec) return self->Close();
                        if (no_body) return self->FinishStream();
                        self->PumpStream();
                      });
  }

  // On the worker that ran the handler, while the connection waits for the reply (nothing else
  // writes to the socket then). A reply the socket takes whole is written here, and the I/O
  // thread only learns that the exchange is over; the rest of a larger one is written by the
  // I/O thread as before.
  void SendFromWorker(Reply reply);
  // Writes as much of the reply as the socket takes without waiting (into reply.sent); true
  // when that was all of it.
  bool WriteNow(Reply& reply);
  // From a thread off the strand (a worker, a stream's producer) while nothing else writes to
  // the socket: one non-blocking send; -1 on an error or once the connection closed.
  ssize_t SendWithoutWaiting(iovec* parts, int count);

  // On the strand, after an inline handler: writes what the socket takes now and leaves the rest
  // to an asynchronous write.
  void SendInline(Reply reply);

  // On the strand: a worker wrote the whole reply.
  void ReplySent(bool close) {
    if (state_ == State::kClosed) return;
    if (close) keep_alive_ = false;
    EndRequest();
    AfterExchange();
  }

  const std::string& remote() const { return remote_; }

 private:
  enum class State {
    kReadingHead,
    kReadingBody,
    kHandling,
    kWriting,
    kStreaming,
    kIdle,
    kLingering,
    kClosed
  };

  // A deadline closes the connection when it passes. Setting one costs no timer operation while
  // the wait in flight ends no later than the new deadline: it is moved on when it fires. A
  // generation number tells a superseded wait from the current one.
  struct Deadline {
    explicit Deadline(const Strand& ex) : timer(ex) {}
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand> timer;
    Clock::time_point due = Clock::time_point::max();    // max: none
    Clock::time_point armed = Clock::time_point::max();  // end of the wait in flight
    uint64_t gen = 0;
  };

  void Arm(Deadline& d, Clock::duration timeout) {
    d.due = Clock::now() + timeout;
    if (d.armed <= d.due) return;
    StartWait(d);
  }
  void Disarm(Deadline& d) { d.due = Clock::time_point::max(); }
  void Cancel(Deadline& d) {
    d.due = Clock::time_point::max();
    if (d.armed == Clock::time_point::max()) return;
    d.armed = Clock::time_point::max();
    ++d.gen;
    d.timer.cancel();
  }
  void StartWait(Deadline& d) {
    d.armed = d.due;
    uint64_t gen = ++d.gen;
    d.timer.expires_at(d.armed);  // ends the wait in flight, if any
    bool read = &d == &read_deadline_;
    d.timer.async_wait([weak = weak_from_this(), gen, read](const ErrorCode& ec) {
      auto self = weak.lock();
      if (!self) return;
      Deadline& dl = read ? self->read_deadline_ : self->write_deadline_;
      if (dl.gen != gen) return;
      dl.armed = Clock::time_point::max();
      if (ec || dl.due == Clock::time_point::max()) return;
      if (Clock::now() >= dl.due) return self->Close();
      self->StartWait(dl);
    });
  }

  void ArmReadTimer(std::chrono::milliseconds d) { Arm(read_deadline_, d); }
  void DisarmReadTimer() { Disarm(read_deadline_); }
  void ArmWriteTimer() { Arm(write_deadline_, shared_->opts.write_timeout); }
  void DisarmWriteTimer() { Disarm(write_deadline_); }

  void ReadHead() {
    if (state_ == State::kClosed) return;
    if (shared_->stopping) return Close();
    state_ = State::kReadingHead;
    waiting_.store(true, std::memory_order_relaxed);
    parser_ = std::make_unique<bhttp::request_parser<RequestBody>>();
    parser_->header_limit(uint32_t(std::min<size_t>(shared_->opts.max_header_bytes, UINT32_MAX)));
    // Checked against the route's limit once routed. (Not boost::none: Beast 1.74 compares
    // a content length against an empty limit as larger.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    ArmReadTimer(shared_->opts.idle_timeout);
    bhttp::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](const ErrorCode& ec, size_t n) { self->OnHead(ec); });
  }

  void OnHead(const ErrorCode& ec) {
    DisarmReadTimer();
    waiting_.store(false, std::memory_order_relaxed);
    if (state_ == State::kClosed) return;
    if (ec) {
      if (ec == bhttp::error::header_limit)
        return EarlyError(431, "Request header fields too large");
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == bhttp::error::partial_message ||
          ec.category() == asio::error::get_system_category())
        return Close();
      return EarlyError(400, "Malformed request");
    }
    auto& msg = parser_->get();
    int version = int(msg.version());
    version_ = version == 10 ? 10 : 11;
    keep_alive_ = msg.keep_alive();
    method_ = std::string(View(msg.method_string()));
    Headers headers;
    headers.Reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
    // The parser accepted no field with a line break or a NUL in it.
    for (const auto& field : msg)
      headers.AddVerbatim(View(field.name_string()), View(field.value()));
    in_ = std::make_unique<Incoming>();
    in_->request =
        Request(method_, View(msg.target()), std::move(headers), nullptr, remote_, version_);
    shared_->RequestBegan();
    request_active_ = true;
    state_ = State::kReadingBody;

    in_->match = shared_->routes->Match(method_, in_->request.raw_path());
    size_t limit = in_->match.body_limit.value_or(shared_->opts.default_body_limit);
    std::string content_type = in_->request.Header("Content-Type");
    if (IsDecodedWhole(content_type)) limit = std::min(limit, shared_->opts.json_body_limit);
    if (MediaType(content_type) == "multipart/form-data") limit = StartForm(content_type, limit);
    if (auto length = parser_->content_length(); length && *length > limit)
      return EarlyError(413, "Request body too large");
    parser_->body_limit(limit);
    if (parser_->is_done()) return OnBody({});

    if (version_ == 11 && EqualsIgnoreCase(View(msg[bhttp::field::expect]), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      ArmWriteTimer();
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this()](const ErrorCode& write_ec, size_t) {
                          self->DisarmWriteTimer();
                          if (write_ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (state_ == State::kClosed) return;
    ArmReadTimer(shared_->opts.read_timeout);
    bhttp::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](const ErrorCode& ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(const ErrorCode& ec) {
    DisarmReadTimer();
    if (state_ == State::kClosed) return;
    if (ec) {
      if (ec == bhttp::error::body_limit) return EarlyError(413, "Request body too large");
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == bhttp::error::partial_message ||
          ec.category() == asio::error::get_system_category())
        return Close();
      return EarlyError(400, "Malformed request body");
    }
    RequestBody::value_type& value = parser_->get().body();
    // (An empty body is no form at all, as before: the handler reads it as an empty one.)
    if (value.form && value.form->fed() > 0) {
      in_->request.SetStreamedForm(
          std::make_shared<const base::Result<MultipartForm>>(value.form->Finish()));
      parser_.reset();
      return Dispatch();
    }
    std::shared_ptr<const std::string> body;
    if (!value.text.empty()) body = std::make_shared<const std::string>(std::move(value.text));
    parser_.reset();
    in_->request.SetBody(std::move(body));
    Dispatch();
  }

  // A multipart form is parsed as it arrives, its files spooled to temporary files; the body
  // limit for it (a form whose boundary is unusable is read whole, as a small body, to be
  // refused by the handler).
  size_t StartForm(const std::string& content_type, size_t limit) {
    limit = std::min(limit, shared_->opts.multipart_body_limit);
    auto boundary = MultipartBoundary(content_type);
    if (!boundary) return std::min(limit, shared_->opts.json_body_limit);
    MultipartStreamOptions options;
    options.max_bytes = limit;
    options.temp_dir = shared_->opts.upload_dir;
    parser_->get().body().form = std::make_shared<MultipartStreamParser>(*boundary, options);
    return limit;
  }

  void Dispatch() {
    state_ = State::kHandling;
    auto [ctx, cancel] = base::WithCancel(shared_->force_ctx);
    req_cancel_ = cancel;
    std::unique_ptr<Incoming> in = std::move(in_);
    if (in->match.run_inline && CurrentRunner()) {
      // Here and now, on this loop's thread, which reads nothing else for the connection
      // meanwhile (a client that leaves while a long one runs is noticed by the server's stall
      // watcher); the reply is written from here.
      Request request = std::move(in->request);
      RouteMatch match = std::move(in->match);
      in.reset();
      return RunHandler(std::move(request), match, ctx, version_, keep_alive_, method_ == "HEAD",
                        true);
    }
    if (buffer_.size() == 0) StartRead();

    auto job = [self = shared_from_this(), request = std::move(in->request),
                match = std::move(in->match), ctx, version = version_, keep_alive = keep_alive_,
                head = method_ == "HEAD"]() mutable {
      self->RunHandler(std::move(request), match, ctx, version, keep_alive, head, false);
    };
    in.reset();
    if (!shared_->Submit(std::move(job))) {
      auto reply = std::make_shared<Reply>();
      std::string body = ErrorBody(503, "The server is shutting down");
      reply->head = BuildHead(503, Headers{{"Content-Type", "application/json"}}, version_,
                              body.size(), false, true);
      reply->size = body.size();
      reply->body = std::make_shared<const std::string>(std::move(body));
      reply->close = true;
      SendReply(std::move(reply));
    }
  }

  // On a worker thread, or on the strand for a route that runs inline.
  // The match's pattern and values move into the request.
  void RunHandler(Request request, RouteMatch& match, const base::Context& ctx, int version,
                  bool keep_alive, bool head, bool on_strand);

  // A reply before the request was dispatched; the connection closes after it.
  void EarlyError(int status, std::string_view message) {
    keep_alive_ = false;
    parser_.reset();
    state_ = State::kWriting;
    auto reply = std::make_shared<Reply>();
    std::string body = ErrorBody(status, message);
    reply->head = BuildHead(status, Headers{{"Content-Type", "application/json"}}, version_,
                            body.size(), false, true);
    reply->size = body.size();
    reply->body = std::make_shared<const std::string>(std::move(body));
    reply->close = true;
    SendReply(std::move(reply));
  }

  void EndRequest() {
    if (!request_active_) return;
    request_active_ = false;
    if (req_cancel_) {
      req_cancel_();
      req_cancel_ = nullptr;
    }
    shared_->RequestEnded();
  }

  // After a reply or stream was fully written: the next request, or the end.
  void AfterExchange() {
    if (state_ == State::kClosed) return;
    if (!keep_alive_ || peer_eof_ || shared_->stopping) return Linger();
    if (reading_) {
      // The read that watches for the client leaving is still out; it delivers the next
      // request's first bytes.
      state_ = State::kIdle;
      waiting_.store(true, std::memory_order_relaxed);
      ArmReadTimer(shared_->opts.idle_timeout);
      return;
    }
    ReadHead();
  }

  // Shuts the sending side and reads what the client still sends for a short while.
  void Linger() {
    if (state_ == State::kClosed) return;
    state_ = State::kLingering;
    ErrorCode ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    ArmReadTimer(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
    if (!reading_) {
      buffer_.consume(buffer_.size());
      StartRead();
    }
  }

  // One read outside request parsing: while a handler runs or a stream is open it tells when the
  // client leaves; between requests it brings the next request; while lingering it discards.
  // It waits for the socket to become readable before it takes buffer space, so that a
  // connection held open while its client says nothing (an event stream) keeps no read buffer.
  void StartRead() {
    reading_ = true;
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const ErrorCode& ec) { self->OnReadable(ec); });
  }

  void OnReadable(const ErrorCode& ec) {
    if (ec || state_ == State::kClosed) return OnRead(ec, 0);
    auto space = buffer_.prepare(4096);
    ssize_t n = ::recv(socket_.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) return OnRead({}, size_t(n));
    if (n == 0) return OnRead(asio::error::eof, 0);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return StartRead();
    OnRead(ErrorCode(errno, asio::error::get_system_category()), 0);
  }

  void OnRead(const ErrorCode& ec, size_t n) {
    reading_ = false;
    if (state_ == State::kClosed) return;
    if (!ec) {
      buffer_.commit(n);
      if (state_ == State::kLingering) {
        lingered_ += n;
        buffer_.consume(buffer_.size());
        if (lingered_ > kLingerBytes) return Close();
        return StartRead();
      }
      if (state_ == State::kIdle) {
        DisarmReadTimer();
        ReadHead();
      }
      // Otherwise the bytes wait in the buffer for the next request (pipelining).
      return;
    }
    // The client closed its side or the connection broke.
    peer_eof_ = true;
    if (state_ == State::kLingering || state_ == State::kIdle || stream_ || ec != asio::error::eof)
      return Close();
    // A half-closed client may still read the reply of the running handler; its context ends.
    if (req_cancel_) req_cancel_();
  }

  void PumpStream() {
    if (state_ == State::kClosed || !stream_ || writing_) return;
    auto buf = std::make_shared<std::string>();
    size_t payload = 0;
    bool end = false;
    if (!carry_.empty()) {
      // The rest of a write a producer began (SendNow) goes before anything queued after it.
      buf->swap(carry_);
      payload = std::exchange(carry_payload_, 0);
    } else {
      auto batch = stream_->Take();
      if (!batch) {
        // Quiet until the producer writes again: no wait of the write deadline is kept.
        Cancel(write_deadline_);
        return;
      }
      payload = batch->data.size();
      if (stream_chunked_) {
        if (payload > 0) {
          *buf = fmt::format("{:x}\r\n", payload);
          *buf += batch->data;
          *buf += "\r\n";
        }
        if (batch->end) *buf += "0\r\n\r\n";
      } else {
        *buf = std::move(batch->data);
      }
      end = batch->end;
      if (buf->empty()) {
        if (end) FinishStream();
        return;
      }
    }
    writing_ = true;
    ArmWriteTimer();
    asio::async_write(socket_, asio::buffer(*buf),
                      [self = shared_from_this(), buf, payload, end](const ErrorCode& ec, size_t) {
                        self->writing_ = false;
                        self->DisarmWriteTimer();
                        if (ec) return self->Close();
                        if (self->stream_) self->stream_->Sent(payload);
                        if (end) return self->FinishStream();
                        self->PumpStream();
                      });
  }

  void FinishStream() {
    if (!stream_) return;
    bool reusable = stream_chunked_ || stream_no_body_ || stream_->Complete();
    stream_->Finished();
    stream_.reset();
    shared_->streams.fetch_sub(1, std::memory_order_relaxed);
    EndRequest();
    if (!reusable) keep_alive_ = false;
    AfterExchange();
  }

  std::shared_ptr<Shared> shared_;
  const uint64_t id_;
  Socket socket_;
  std::mutex fd_mu_;  // guards fd_ and closing the socket
  int fd_;            // -1 once closed
  Deadline read_deadline_;
  Deadline write_deadline_;
  beast::flat_buffer buffer_;
  // Only while a request is read: a connection held open (a stream) keeps none.
  std::unique_ptr<bhttp::request_parser<RequestBody>> parser_;
  std::string remote_;
  std::string host_;  // the client's address without the port
  bool counted_host_ = false;
  std::atomic<bool> waiting_{true};
  std::atomic<bool> shed_{false};
  State state_ = State::kReadingHead;
  int version_ = 11;
  bool keep_alive_ = false;
  bool peer_eof_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool request_active_ = false;
  size_t lingered_ = 0;
  std::string method_;
  // The request being read and its route, until it is dispatched (a connection held open by
  // a stream keeps neither).
  struct Incoming {
    Request request;
    RouteMatch match;
  };
  std::unique_ptr<Incoming> in_;
  base::CancelFunc req_cancel_;
  std::shared_ptr<internal::StreamCore> stream_;
  // What a producer's write (SendNow) left unsent, framed, and the stream bytes it carries. The
  // producer sets them before it wakes the connection, which sends them first.
  std::string carry_;
  size_t carry_payload_ = 0;
  bool stream_chunked_ = false;
  bool stream_no_body_ = false;
};

namespace {

// The Event's view of its connection: opens the stream for the request.
class RequestExchange : public internal::Exchange {
 public:
  RequestExchange(std::shared_ptr<Connection> conn, base::Context ctx, int version, bool keep_alive,
                  bool head)
      : conn_(std::move(conn)),
        ctx_(std::move(ctx)),
        version_(version),
        keep_alive_(keep_alive),
        head_(head) {}

  base::Result<std::shared_ptr<internal::StreamCore>> OpenStream(
      int status, const Headers& headers, const StreamOptions& options) override {
    if (opened_) return base::Fail("http: a stream was already opened");
    if (status < 200 || status > 999) return base::Failf("http: invalid stream status {}", status);
    opened_ = true;
    auto core = std::make_shared<internal::StreamCore>(ctx_, options);
    bool no_body = head_ || BodyForbidden(status);
    bool chunked = !options.content_length && version_ == 11 && !no_body;
    // Without a length or chunking the body ends with the connection.
    bool close = !keep_alive_ || (!options.content_length && !chunked && !no_body);
    std::string head = BuildHead(status, headers, version_, options.content_length, chunked, close);
    core->Attach(conn_, chunked);
    conn_->Post([core, head = std::move(head), chunked, no_body](Connection& c) mutable {
      c.StartStream(std::move(core), std::move(head), chunked, no_body);
    });
    return core;
  }

 private:
  std::shared_ptr<Connection> conn_;
  base::Context ctx_;
  int version_;
  bool keep_alive_;
  bool head_;
  bool opened_ = false;
};

}  // namespace

void Connection::RunHandler(Request request, RouteMatch& match, const base::Context& ctx,
                            int version, bool keep_alive, bool head, bool on_strand) {
  auto exchange =
      std::make_shared<RequestExchange>(shared_from_this(), ctx, version, keep_alive, head);
  // Shared only when the socket does not take it whole at once.
  std::optional<Reply> reply;
  {
    Event e(std::move(request), ctx, exchange);
    e.request().SetPattern(std::move(match.pattern));
    for (auto& [name, value] : match.values) e.request().SetPathValue(name, std::move(value));
    if (match.kind == RouteMatch::Kind::kMethodNotAllowed)
      e.response().headers().Set("Allow", match.allow);

    base::Status st;
    try {
      InlineScope running(on_strand ? CurrentRunner() : nullptr, *shared_, fd_, &req_cancel_);
      st = RunChain(e, *match.chain, *match.handler);
    } catch (const std::exception& ex) {
      st = base::Fail(
          NewInternalServerError({}, nullptr, base::Error(fmt::format("panic: {}", ex.what()))));
    } catch (...) {
      st = base::Fail(NewInternalServerError({}, nullptr, base::Error("panic: unknown exception")));
    }

    if (!st) {
      const base::Error& err = st.error();
      const ApiError* api = base::As<ApiError>(err);
      ApiError reply_error = ToApiError(err);
      // An ApiError without a cause says everything in its reply; anything else hides its text
      // from the client, so the log gets it.
      bool hidden = !api || err.Text() != api->message;
      if (reply_error.status >= 500 || hidden) {
        shared_->Log(reply_error.status >= 500 ? LogLevel::kError : LogLevel::kWarn,
                     "Request failed",
                     {{"method", e.request().method()},
                      {"path", e.request().raw_path()},
                      {"status", reply_error.status},
                      {"error", err.Text()}});
      }
      if (!e.response().written()) {
        e.response().headers().Del("Content-Disposition");
        (void)e.Error(err);
      } else if (e.stream()) {
        e.stream()->Close();
      }
    }

    if (!e.response().streamed()) {
      Response& res = e.response();
      reply.emplace();
      int status = res.written() ? res.status() : 200;
      size_t size = res.body().size();
      bool no_body = head || BodyForbidden(status);
      reply->close = res.close() || !keep_alive;
      reply->head = BuildHead(status, res.headers(), version, size, false, reply->close);
      if (!no_body) {
        reply->body = res.body_storage();
        reply->offset = res.body_offset();
        reply->size = size;
      }
    }
  }
  if (!reply) return;
  if (on_strand) return SendInline(std::move(*reply));
  // With few requests in flight the I/O threads sleep, and waking one to write the reply adds a
  // hop to every request's latency; under load they are awake and write replies in passing,
  // which costs less CPU than writing here. Open streams (idle event streams, mostly) keep no
  // I/O thread awake and do not count.
  const size_t in_flight = shared_->in_flight.load(std::memory_order_relaxed);
  const size_t streams = shared_->streams.load(std::memory_order_relaxed);
  if (in_flight <= streams + kDirectWriteInFlight) {
    SendFromWorker(std::move(*reply));
  } else {
    Post([reply = std::make_shared<Reply>(std::move(*reply))](Connection& c) {
      c.SendReply(reply);
    });
  }
}

bool Connection::WriteNow(Reply& reply) {
  iovec parts[2];
  int count = 0;
  parts[count++] = {reply.head.data(), reply.head.size()};
  if (reply.size > 0)
    parts[count++] = {const_cast<char*>(reply.body->data() + reply.offset), reply.size};
  const size_t total = reply.head.size() + reply.size;
  // Errors are left to the asynchronous write, which closes the connection.
  ssize_t n = SendWithoutWaiting(parts, count);
  if (n > 0) reply.sent = size_t(n);
  return reply.sent == total;
}

ssize_t Connection::SendWithoutWaiting(iovec* parts, int count) {
  std::lock_guard<std::mutex> g(fd_mu_);
  if (fd_ < 0) return -1;
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = size_t(count);
  return ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void Connection::SendNow(internal::StreamCore& core) {
  using Take = internal::StreamCore::ProducerTake;
  // Reused across the streams a producer writes to.
  thread_local std::string data;
  for (int i = 0; i < kProducerWrites; ++i) {
    Take took = core.TakeForProducer(&data);
    if (took == Take::kQuiet) return;
    if (took == Take::kConnection) return Kick();
    char size_line[20];
    iovec parts[3];
    int count = 0;
    if (core.chunked()) {
      char* end = fmt::format_to(size_line, "{:x}\r\n", data.size());
      parts[count++] = {size_line, size_t(end - size_line)};
    }
    parts[count++] = {data.data(), data.size()};
    if (core.chunked()) parts[count++] = {const_cast<char*>("\r\n"), 2};
    size_t total = 0;
    for (int p = 0; p < count; ++p) total += parts[p].iov_len;
    ssize_t n = SendWithoutWaiting(parts, count);
    if (n >= 0 && size_t(n) == total) {
      core.Sent(data.size());
      continue;
    }
    // The socket is full (or failed, which the connection's own write finds and closes it for):
    // the connection sends the rest.
    size_t skip = n > 0 ? size_t(n) : 0;
    carry_.clear();
    for (int p = 0; p < count; ++p) {
      size_t len = parts[p].iov_len;
      if (skip >= len) {
        skip -= len;
        continue;
      }
      carry_.append(static_cast<const char*>(parts[p].iov_base) + skip, len - skip);
      skip = 0;
    }
    carry_payload_ = data.size();
    return Kick();
  }
  // Still more is queued: the connection takes it from here.
  Kick();
}

void Connection::SendInline(Reply reply) {
  if (state_ == State::kClosed) return;
  if (WriteNow(reply)) return ReplySent(reply.close);
  SendReply(std::make_shared<Reply>(std::move(reply)));
}

void Connection::SendFromWorker(Reply reply) {
  if (WriteNow(reply)) {
    Post([close = reply.close](Connection& c) { c.ReplySent(close); });
  } else {
    Post(
        [reply = std::make_shared<Reply>(std::move(reply))](Connection& c) { c.SendReply(reply); });
  }
}

namespace {

// Answers a connection over its host's cap without reading its request. The reply fits an empty
// send buffer, so the non-blocking write does not wait.
void RefuseConnection(Socket& socket) {
  static const std::string reply = [] {
    std::string body = ErrorBody(503, "Too many connections.");
    return BuildHead(503, Headers{{"Content-Type", "application/json"}}, 11, body.size(), false,
                     true) +
           body;
  }();
  ErrorCode ec;
  socket.non_blocking(true, ec);
  socket.write_some(asio::buffer(reply), ec);
  // What the client sent already is dropped, so that closing does not reset the reply away.
  char scratch[4096];
  while (!ec && socket.available(ec) > 0) socket.read_some(asio::buffer(scratch), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace

std::shared_ptr<Connection> AdmitConnection(const std::shared_ptr<Shared>& shared, Socket socket) {
  ErrorCode ec;
  auto ep = socket.remote_endpoint(ec);
  std::string host = ec ? std::string() : ep.address().to_string();
  {
    std::lock_guard<std::mutex> g(shared->mu);
    size_t cap = shared->opts.max_connections_per_address;
    auto counted = host.empty() ? shared->per_address.end() : shared->per_address.find(host);
    if (cap == 0 || counted == shared->per_address.end() || counted->second < cap) {
      auto conn = NewConnection(shared, std::move(socket), shared->next_id++);
      if (!host.empty() && conn->host() == host) {
        ++shared->per_address[host];
        conn->SetCountedForHost();
      }
      shared->conns.emplace(conn->id(), conn);
      return conn;
    }
  }
  RefuseConnection(socket);
  return nullptr;
}

size_t ShedIdleConnections(Shared& shared, size_t count, const Connection* spare) {
  // Descriptors freed by the last round are not seen yet: another round would close more than
  // needed.
  if (shared.shed_pending.load() > 0) return 0;
  std::vector<std::pair<uint64_t, std::shared_ptr<Connection>>> waiting;
  {
    std::lock_guard<std::mutex> g(shared.mu);
    for (const auto& [id, weak] : shared.conns) {
      auto c = weak.lock();
      if (c && c.get() != spare && c->WaitingForHead()) waiting.emplace_back(id, std::move(c));
    }
  }
  // Newest first: long-standing clients keep their connections, a flood loses its latest ones.
  std::sort(waiting.begin(), waiting.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  size_t shed = 0;
  for (auto& [id, c] : waiting) {
    if (shed == count) break;
    if (!c->MarkShed()) continue;
    shared.shed_pending.fetch_add(1);
    c->Post([](Connection& conn) { conn.CloseIfWaiting(); });
    ++shed;
  }
  return shed;
}

std::shared_ptr<Connection> NewConnection(std::shared_ptr<Shared> shared, Socket socket,
                                          uint64_t id) {
  return std::make_shared<Connection>(std::move(shared), std::move(socket), id);
}

void StartConnection(const std::shared_ptr<Connection>& connection) { connection->Start(); }

void NotifyStopping(const std::shared_ptr<Connection>& connection) {
  connection->Post([](Connection& c) { c.OnStopping(); });
}

void CloseConnection(const std::shared_ptr<Connection>& connection) {
  connection->Post([](Connection& c) { c.Close(); });
}

}  // namespace tallowfen::framework::http
