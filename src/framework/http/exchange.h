// Internal: the link between a request's Event and the connection that carries it, and the
// shared state of a streamed reply. Free of Asio so that the public headers stay light.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "framework/http/headers.h"
#include "framework/http/stream.h"

namespace tallowfen::framework::http::internal {

class StreamCore;

// Implemented by the connection: wakes it to send what a stream queued. Thread-safe.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual void Kick() = 0;
  // Called by a producer that holds the wake-up of `core`'s quiet connection (one that
  // TryWriteDeferred handed out): sends on the calling thread what the socket takes at once, and
  // wakes the connection only for what is left. Waking it is the default.
  virtual void SendNow(StreamCore& core) {
    (void)core;
    Kick();
  }
};

// Counts the connections a StreamBatch woke that have not yet taken their bytes. Thread-safe.
class WakeTicket {
 public:
  void Add() {
    std::lock_guard<std::mutex> g(mu_);
    ++outstanding_;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (outstanding_ > 0) --outstanding_;
      if (outstanding_ != waiting_for_) return;
    }
    cv_.notify_all();
  }
  // True when at most `n` woken connections still had to take their bytes before `deadline`.
  bool WaitAtMost(size_t n, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> l(mu_);
    waiting_for_ = n;
    bool ok = cv_.wait_until(l, deadline, [&] { return outstanding_ <= n; });
    waiting_for_ = 0;
    return ok;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t outstanding_ = 0;
  size_t waiting_for_ = 0;  // what the waiter waits for: only reaching it wakes it
};

class StreamCore {
 public:
  StreamCore(const base::Context& request_ctx, StreamOptions options);

  // The connection attaches itself before the reply head is sent; while it is attached and has
  // not gone quiet (Take returned nothing), producers do not need to wake it. `chunked`: the
  // connection frames the bytes as chunks.
  void Attach(std::shared_ptr<StreamSink> sink, bool chunked);
  bool chunked() const { return chunked_; }

  // Producer side (any thread).
  base::Status Write(const base::Context& ctx, std::string_view bytes);
  bool TryWrite(std::string_view bytes);
  // As TryWrite, but a connection that went quiet is not woken: it is returned in `*wake`
  // for the caller to wake, and `ticket` is released once the connection took the bytes.
  bool TryWriteDeferred(std::string_view bytes, std::shared_ptr<StreamSink>* wake,
                        const std::shared_ptr<WakeTicket>& ticket);
  void Close();
  bool Done() const;
  bool ClientGone() const;
  size_t Buffered() const;
  const base::Context& context() const { return ctx_; }
  const StreamOptions& options() const { return options_; }

  // Connection side.
  struct Batch {
    std::string data;
    bool end = false;  // the stream was closed: after `data` the reply ends
  };
  // Takes everything queued; nullopt when there is nothing to send (the connection then waits
  // for the next Kick).
  std::optional<Batch> Take();
  // For a producer holding the wake-up of the quiet connection (StreamSink::SendNow): kTaken
  // with everything queued in `*data` (whose buffer is reused), to be written on the producer's
  // thread; kQuiet when nothing is queued (the connection went quiet again, or is gone);
  // kConnection when the stream was closed, whose end the connection writes: the caller wakes it.
  enum class ProducerTake { kQuiet, kTaken, kConnection };
  ProducerTake TakeForProducer(std::string* data);
  // `n` bytes of a taken batch reached the socket.
  void Sent(size_t n);
  // The reply ended (its end was written); drops the connection.
  void Finished();
  // The client left or the server stopped: writes fail from now on.
  void Gone();
  // True when a content length was declared and exactly that many bytes were queued.
  bool Complete() const;

 private:
  // Returns the sink to wake (outside the lock) when the connection went quiet.
  std::shared_ptr<StreamSink> QueueLocked(std::string_view bytes);
  bool RefusesLocked(std::string_view bytes) const;
  // Releases the ticket of a deferred wake-up (the connection took the bytes or went away).
  void ReleaseTicketLocked(std::shared_ptr<WakeTicket>* out);

  const StreamOptions options_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<StreamSink> sink_;
  std::string pending_;
  std::shared_ptr<WakeTicket> ticket_;  // of the deferred wake-up that is not yet answered
  size_t in_flight_ = 0;
  uint64_t queued_total_ = 0;
  bool chunked_ = false;   // set by Attach, before any producer has the stream
  bool scheduled_ = true;  // the connection will call Take again without a Kick
  bool closed_ = false;
  bool gone_ = false;
  bool finished_ = false;
};

// Implemented by the connection for the request it is serving.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Sends the reply head and hands the rest of the reply to the returned stream.
  virtual base::Result<std::shared_ptr<StreamCore>> OpenStream(int status, const Headers& headers,
                                                               const StreamOptions& options) = 0;
};

}  // namespace tallowfen::framework::http::internal
