// Internal: the link between a request's Event and the connection that carries it, and the
// shared state of a streamed reply. Free of Asio so that the public headers stay light.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "framework/http/headers.h"
#include "framework/http/stream.h"

namespace tallowfen::framework::http::internal {

// Implemented by the connection: wakes it to send what a stream queued. Thread-safe.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual void Kick() = 0;
};

class StreamCore {
 public:
  StreamCore(const base::Context& request_ctx, StreamOptions options);

  // The connection attaches itself before the reply head is sent; while it is attached and has
  // not gone quiet (Take returned nothing), producers do not need to wake it.
  void Attach(std::shared_ptr<StreamSink> sink);

  // Producer side (any thread).
  base::Status Write(const base::Context& ctx, std::string_view bytes);
  bool TryWrite(std::string_view bytes);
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

  const StreamOptions options_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<StreamSink> sink_;
  std::string pending_;
  size_t in_flight_ = 0;
  uint64_t queued_total_ = 0;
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
