// Streamed replies (server-sent events, downloads) written by the I/O threads.
//
// A handler turns its reply into a Stream and may return at once: the stream holds no worker
// thread. Any thread may write to it. Writes are queued and sent in order; the queue is bounded
// (StreamOptions::buffer_limit) and Write waits while it is full. The stream's context ends when
// the client goes away, the stream ends or the server stops.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tallowfen::framework::http {

namespace internal {
class StreamCore;
class StreamSink;
class WakeTicket;
}  // namespace internal

struct StreamOptions {
  // With a length the reply carries Content-Length and may be followed by another request on the
  // connection; without one it is chunked (HTTP/1.1) or ends with the connection (HTTP/1.0).
  std::optional<uint64_t> content_length;
  // Bytes queued but not yet sent above which Write waits and TryWrite refuses.
  size_t buffer_limit = 1 << 20;
  // End the stream as soon as the server begins to stop (event streams), instead of letting it
  // run to the stop deadline like other requests (downloads).
  bool end_on_shutdown = false;
};

// The error of writes to a stream that has ended or whose client left.
const base::Error& ErrStreamClosed();  // "stream closed"

class Stream {
 public:
  explicit Stream(std::shared_ptr<internal::StreamCore> core);
  // Ends the stream (as Close) when the last handle goes.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Queues `bytes`; waits while the queue is full. Fails with ErrStreamClosed() when the stream
  // ended or the client left, or with the context's error. Never call the waiting form on an
  // I/O thread (from a stream's own callbacks); use TryWrite there.
  base::Status Write(std::string_view bytes);
  base::Status Write(const base::Context& ctx, std::string_view bytes);
  // Queues `bytes` unless the stream ended or its queue is full; never waits.
  bool TryWrite(std::string_view bytes);
  // Sends what is queued, then ends the reply. Later writes fail.
  void Close();
  // True once the stream ended or its client left.
  bool Done() const;
  // True when the client left (or the server stopped) before the stream was closed.
  bool ClientGone() const;
  // Bytes queued and not yet written to the socket.
  size_t Buffered() const;
  const base::Context& context() const;

 private:
  friend class StreamBatch;
  std::shared_ptr<internal::StreamCore> core_;
};

// Writes from one producer to many streams (a few messages to thousands of event streams), with
// the sending gathered: each write queues its bytes at once, and Flush sends to the connections
// that went quiet (that have nothing left to send) on the producer's own thread, as much as
// their sockets take without waiting. Only a connection whose socket is full, or whose stream
// ended, is woken to send the rest on its I/O thread; those are woken a slice at a time, waiting
// between slices (at most `max_wait` each) until the I/O threads took what was queued. So a
// fan-out puts no work ahead of the requests served by the I/O threads; a stream written several
// times before Flush sends it all in one write. Connections that are busy sending are not
// written to, woken or waited for: a slow client holds up no one. Not thread-safe: one producer
// uses it. Flushed by the destructor (without waiting).
class StreamBatch {
 public:
  StreamBatch();
  ~StreamBatch();
  StreamBatch(const StreamBatch&) = delete;
  StreamBatch& operator=(const StreamBatch&) = delete;

  // As Stream::TryWrite, except that sending waits for Flush.
  bool TryWrite(Stream& stream, std::string_view bytes);
  // Sends to the gathered connections `slice` at a time (0: all at once). After each slice it
  // waits until no more than `slice` of the connections this batch had to wake have still to
  // take their bytes (at most `max_wait` each time; not at all on an I/O thread), so that one
  // slice is sent while the next is woken.
  void Flush(size_t slice = 0, std::chrono::nanoseconds max_wait = std::chrono::milliseconds(50));

 private:
  void Wake();

  std::shared_ptr<internal::WakeTicket> ticket_;
  // The connections that went quiet, with their streams.
  std::vector<
      std::pair<std::shared_ptr<internal::StreamSink>, std::shared_ptr<internal::StreamCore>>>
      wake_;
  bool timed_out_ = false;
};

// One server-sent event: "id:", "event:" (each when not empty) and one "data:" line per line of
// `data`, then an empty line.
std::string FormatSseEvent(std::string_view event, std::string_view data, std::string_view id = {});

}  // namespace tallowfen::framework::http
