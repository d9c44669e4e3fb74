/*
 * Passes bytes from writer threads to the connection that sends them. A write appends to pending_;
 * Take or TakeForProducer moves the bytes out and counts them in in_flight_ until Sent, and both
 * amounts count against the buffer limit. scheduled_ records that the connection has been woken or
 * is still sending, so only a write to a quiet stream needs a wake-up. One mutex guards this
 * state, while sinks, tickets and the cancel function are called after it is released. Stream is
 * the handle for handlers; StreamBatch gathers the wake-ups of many streams.
 */
#include "framework/http/stream.h"

#include <algorithm>

#include "framework/http/exchange.h"

namespace tallowfen::framework::http {

const base::Error& ErrStreamClosed() {
  static const base::Error e("stream closed");
  return e;
}

namespace internal {

namespace {
// Set on the threads that take streamed bytes (the I/O threads): a batch flushed there does not
// wait for its wake-ups, which that very thread would have to answer.
thread_local bool takes_stream_bytes = false;
// A pending buffer of this capacity is kept across batches (its bytes are copied out), so a
// stream that gets small writes from a producer thread does not allocate for each one and frees
// nothing across threads; a larger one is handed over whole, and a tiny one (an idle stream's
// first event) is not kept.
constexpr size_t kKeptBufferMin = 128;
constexpr size_t kKeptBufferMax = 4096;
}  // namespace

StreamCore::StreamCore(const base::Context& request_ctx, StreamOptions options)
    : options_(std::move(options)) {
  // A child context: closing the stream cancels only this one, while the end of the request
  // reaches it too.
  auto [ctx, cancel] = base::WithCancel(request_ctx);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// Bytes written earlier are already in pending_, with scheduled_ still false for lack of a sink.
// Attaching wakes nothing by itself. A stream that has ended takes no sink, because Finished and
// Gone have already dropped theirs.
void StreamCore::Attach(std::shared_ptr<StreamSink> sink, bool chunked) {
  std::lock_guard<std::mutex> g(mu_);
  chunked_ = chunked;
  if (!gone_ && !finished_) sink_ = std::move(sink);
}

// Returns the sink only when the stream was quiet, and the caller must wake it after unlocking.
// Three writes before the next Take thus give one wake-up: the first sets scheduled_, the others
// return null.
std::shared_ptr<StreamSink> StreamCore::QueueLocked(std::string_view bytes) {
  pending_.append(bytes);
  queued_total_ += bytes.size();
  if (scheduled_ || !sink_) return nullptr;
  scheduled_ = true;
  return sink_;
}

// Room means being below the limit before the bytes are added, so one write may overshoot it: with
// a limit of 100 and 99 bytes buffered, a write of 50 is accepted and leaves 149.
base::Status StreamCore::Write(const base::Context& ctx, std::string_view bytes) {
  std::shared_ptr<StreamSink> wake;
  {
    std::unique_lock<std::mutex> lock(mu_);
    auto room = [&] {
      return closed_ || gone_ || pending_.size() + in_flight_ < options_.buffer_limit;
    };
    if (!room()) {
      // Wake on either context: the caller's and the stream's own (client gone). The
      // registration is made and dropped without the lock, which its callback takes.
      lock.unlock();
      {
        // Taking and dropping mu_ before the notify closes a gap: otherwise the cancellation could
        // fall between a writer's check of the condition and its sleep, and the wake-up would be
        // lost.
        base::CancelRegistration reg = ctx_.OnCancel([this] {
          { std::lock_guard<std::mutex> g(mu_); }
          cv_.notify_all();
        });
        std::unique_lock<std::mutex> wait_lock(mu_);
        ctx.Wait(wait_lock, cv_, [&] { return room() || ctx_.Done(); });
      }
      lock.lock();
    }
    if (closed_ || gone_ || ctx_.Done()) return base::Fail(ErrStreamClosed());
    if (!room()) return base::Fail(ctx.Err().value_or(ErrStreamClosed()));
    // An oversized write is refused whole: with a length of 10 and 8 bytes queued, 3 more fail and
    // nothing is added, while 2 more fit exactly.
    if (options_.content_length && queued_total_ + bytes.size() > *options_.content_length)
      return base::Fail("stream: write beyond the declared content length");
    wake = QueueLocked(bytes);
  }
  if (wake) wake->Kick();
  return base::Ok();
}

// The checks of Write in a form that never waits: a full buffer, which Write waits out, is a
// refusal here. The caller holds mu_.
bool StreamCore::RefusesLocked(std::string_view bytes) const {
  if (closed_ || gone_ || ctx_.Done() || pending_.size() + in_flight_ >= options_.buffer_limit)
    return true;
  return options_.content_length && queued_total_ + bytes.size() > *options_.content_length;
}

bool StreamCore::TryWrite(std::string_view bytes) {
  std::shared_ptr<StreamSink> wake;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (RefusesLocked(bytes)) return false;
    wake = QueueLocked(bytes);
  }
  if (wake) wake->Kick();
  return true;
}

bool StreamCore::TryWriteDeferred(std::string_view bytes, std::shared_ptr<StreamSink>* wake,
                                  const std::shared_ptr<WakeTicket>& ticket) {
  std::shared_ptr<WakeTicket> stale;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (RefusesLocked(bytes)) return false;
    *wake = QueueLocked(bytes);
    if (*wake) {
      // The ticket is stored and counted while mu_ is held, so a Take that follows at once finds
      // it and its Release cannot come before this Add.
      ReleaseTicketLocked(&stale);
      ticket_ = ticket;
      ticket->Add();
    }
  }
  if (stale) stale->Release();
  return true;
}

// Hands the ticket out so that the caller can release it after unlocking.
void StreamCore::ReleaseTicketLocked(std::shared_ptr<WakeTicket>* out) {
  *out = std::move(ticket_);
  ticket_.reset();
}

void StreamCore::Close() {
  std::shared_ptr<StreamSink> wake;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || gone_) return;
    closed_ = true;
    // A quiet connection is woken even with nothing queued, since it learns of the end from the
    // batch that Take returns. If it is already scheduled, its next Take sees closed_.
    if (!scheduled_ && sink_) {
      scheduled_ = true;
      wake = sink_;
    }
  }
  cv_.notify_all();
  cancel_();
  if (wake) wake->Kick();
}

bool StreamCore::Done() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_ || gone_;
}

bool StreamCore::ClientGone() const {
  std::lock_guard<std::mutex> g(mu_);
  return gone_ && !finished_;
}

size_t StreamCore::Buffered() const {
  std::lock_guard<std::mutex> g(mu_);
  return pending_.size() + in_flight_;
}

// A returned batch leaves scheduled_ set, so the taker must come back until it gets nullopt.
// Stopping earlier would leave later writes without a wake-up.
std::optional<StreamCore::Batch> StreamCore::Take() {
  takes_stream_bytes = true;
  std::shared_ptr<WakeTicket> answered;
  std::optional<Batch> batch;
  {
    std::lock_guard<std::mutex> g(mu_);
    ReleaseTicketLocked(&answered);
    if (gone_ || finished_) {
      // Nothing more is sent.
    } else if (pending_.empty() && !closed_) {
      scheduled_ = false;
    } else {
      batch.emplace();
      // A capacity of 1000 is copied and kept for the next writes; one of 5000 is swapped out,
      // leaving pending_ with the new batch's empty string.
      if (pending_.capacity() >= kKeptBufferMin && pending_.capacity() <= kKeptBufferMax) {
        batch->data.assign(pending_);
        pending_.clear();
      } else {
        batch->data.swap(pending_);
      }
      batch->end = closed_;
      // Taken bytes keep counting against the limit until Sent, so a slow socket still holds
      // writers back.
      in_flight_ += batch->data.size();
    }
  }
  if (answered) answered->Release();
  return batch;
}

StreamCore::ProducerTake StreamCore::TakeForProducer(std::string* data) {
  std::shared_ptr<WakeTicket> answered;
  ProducerTake result = ProducerTake::kTaken;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Only Take reports the end of the stream, so a closed one is left to the connection with its
    // bytes, its scheduled_ flag and its ticket untouched.
    if (closed_ && !gone_ && !finished_) return ProducerTake::kConnection;
    ReleaseTicketLocked(&answered);
    if (gone_ || finished_) {
      result = ProducerTake::kQuiet;
    } else if (pending_.empty()) {
      scheduled_ = false;
      result = ProducerTake::kQuiet;
    } else {
      data->assign(pending_);
      pending_.clear();
      in_flight_ += data->size();
    }
  }
  if (answered) answered->Release();
  return result;
}

void StreamCore::Sent(size_t n) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Gone sets in_flight_ to zero, so a Sent that arrives after it must be clamped or the count
    // would wrap.
    in_flight_ -= std::min(n, in_flight_);
  }
  cv_.notify_all();
}

void StreamCore::Finished() {
  std::shared_ptr<StreamSink> sink;
  std::shared_ptr<WakeTicket> answered;
  {
    std::lock_guard<std::mutex> g(mu_);
    finished_ = true;
    // Setting closed_ as well lets writers waiting for room wake up and fail with ErrStreamClosed.
    closed_ = true;
    sink = std::move(sink_);
    ReleaseTicketLocked(&answered);
  }
  if (answered) answered->Release();
  cv_.notify_all();
  cancel_();
}

void StreamCore::Gone() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (finished_ || gone_) return;
  }
  // The context ends first, so that whoever sees ClientGone() also finds its callbacks run.
  cancel_();
  std::shared_ptr<StreamSink> sink;
  std::shared_ptr<WakeTicket> answered;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Checked again because mu_ was free while the context was cancelled, and Finished may have
    // run meanwhile.
    if (finished_) return;
    gone_ = true;
    // Swapping with an empty string gives the memory back, which clear() need not do.
    std::string().swap(pending_);
    in_flight_ = 0;
    sink = std::move(sink_);
    ReleaseTicketLocked(&answered);
  }
  if (answered) answered->Release();
  cv_.notify_all();
}

// Counts bytes queued, not bytes sent; without a declared length it is false.
bool StreamCore::Complete() const {
  std::lock_guard<std::mutex> g(mu_);
  return options_.content_length && queued_total_ == *options_.content_length;
}

}  // namespace internal

Stream::Stream(std::shared_ptr<internal::StreamCore> core) : core_(std::move(core)) {}
Stream::~Stream() { core_->Close(); }

base::Status Stream::Write(std::string_view bytes) { return core_->Write(core_->context(), bytes); }
base::Status Stream::Write(const base::Context& ctx, std::string_view bytes) {
  return core_->Write(ctx, bytes);
}
bool Stream::TryWrite(std::string_view bytes) { return core_->TryWrite(bytes); }
void Stream::Close() { core_->Close(); }
bool Stream::Done() const { return core_->Done(); }
bool Stream::ClientGone() const { return core_->ClientGone(); }
size_t Stream::Buffered() const { return core_->Buffered(); }
const base::Context& Stream::context() const { return core_->context(); }

StreamBatch::StreamBatch() : ticket_(std::make_shared<internal::WakeTicket>()) {}

StreamBatch::~StreamBatch() { Wake(); }

bool StreamBatch::TryWrite(Stream& stream, std::string_view bytes) {
  std::shared_ptr<internal::StreamSink> wake;
  if (!stream.core_->TryWriteDeferred(bytes, &wake, ticket_)) return false;
  // The entry holds the core too, so the stream's state lives until the flush even if the caller
  // drops its Stream. A busy connection yields no entry, as its own next Take picks the bytes up.
  if (wake) wake_.emplace_back(std::move(wake), stream.core_);
  return true;
}

void StreamBatch::Wake() {
  for (auto& [sink, core] : wake_) sink->SendNow(*core);
  wake_.clear();
}

void StreamBatch::Flush(size_t slice, std::chrono::nanoseconds max_wait) {
  // With 250 entries and a slice of 100 the passes cover 0-99, 100-199 and 200-249. A slice of 0
  // makes one pass, after which the wait is for no outstanding wake-ups at all.
  const size_t step = slice == 0 ? wake_.size() : slice;
  for (size_t start = 0; start < wake_.size(); start += step) {
    const size_t end = std::min(wake_.size(), start + step);
    for (size_t i = start; i < end; ++i) wake_[i].first->SendNow(*wake_[i].second);
    // Once the I/O threads did not answer in time (the server is stopping, say), the rest of the
    // batch is woken without waiting again.
    if (!internal::takes_stream_bytes && !timed_out_) {
      // timed_out_ is not set back, so later flushes of this batch do not wait either.
      timed_out_ = !ticket_->WaitAtMost(slice, std::chrono::steady_clock::now() + max_wait);
    }
  }
  wake_.clear();
}

// Event "ping" with data "a\nb" gives "event:ping\ndata:a\ndata:b\n\n". Empty data still gives one
// "data:" line, and data ending in a newline gives an extra empty one.
std::string FormatSseEvent(std::string_view event, std::string_view data, std::string_view id) {
  std::string out;
  // A line break inside an id or event name would start a new field, so both characters are
  // dropped there.
  auto clean = [](std::string_view s) {
    std::string v;
    for (char c : s)
      if (c != '\r' && c != '\n') v.push_back(c);
    return v;
  };
  if (!id.empty()) out += "id:" + clean(id) + "\n";
  if (!event.empty()) out += "event:" + clean(event) + "\n";
  size_t start = 0;
  for (;;) {
    size_t nl = data.find('\n', start);
    std::string_view line = data.substr(start, nl == std::string_view::npos ? nl : nl - start);
    // Data with CRLF line ends loses the CR here, as the split is on the LF alone.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += "data:";
    out += line;
    out += "\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += "\n";
  return out;
}

}  // namespace tallowfen::framework::http
