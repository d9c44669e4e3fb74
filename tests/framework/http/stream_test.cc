#include <gtest/gtest.h>
#include <malloc.h>

#include <fstream>
#include <future>
#include <iostream>

#include "base/task.h"
#include "framework/http/stream.h"
#include "test_util.h"
#include "testing/test_server.h"
#include "testing/wire_client.h"

namespace tallowfen::framework::http {
namespace {

using namespace std::chrono_literals;
using testing::MakeRequest;
using testing::WaitFor;
using testing::WireClient;

// "Threads:" and "VmRSS:" (kB) of this process.
long ProcStatus(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

// Streams opened by the handler, kept for the test to write to later.
struct StreamHub {
  std::mutex mu;
  std::vector<std::shared_ptr<Stream>> streams;
  void Add(std::shared_ptr<Stream> s) {
    std::lock_guard<std::mutex> g(mu);
    streams.push_back(std::move(s));
  }
  std::shared_ptr<Stream> At(size_t i) {
    std::lock_guard<std::mutex> g(mu);
    return i < streams.size() ? streams[i] : nullptr;
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return streams.size();
  }
};

TEST(StreamTest, FiveHundredIdleEventStreamsHoldNoWorkers) {
  StreamHub hub;
  Router r;
  r.GET("/events", [&](Event& e) -> base::Status {
    e.response().headers().Set("Content-Type", "text/event-stream");
    e.response().headers().Set("Cache-Control", "no-store");
    auto stream = e.OpenStream(200, StreamOptions{.end_on_shutdown = true});
    if (!stream) return base::Fail(stream.error());
    // Kept before the first event goes out: a client connects only after the one before it got
    // that event, so stream i is client i's.
    hub.Add(*stream);
    if (auto st = (*stream)->Write(FormatSseEvent("PB_CONNECT", R"({"clientId":"c"})")); !st)
      return st;
    return base::Ok();  // the stream lives on without this thread
  });
  r.GET("/ping", [](Event& e) { return e.String(200, "pong"); });
  auto server = std::make_unique<TestServer>(r);
  ASSERT_TRUE(server->ok());

  long threads_before = ProcStatus("Threads:");
  long rss_before = ProcStatus("VmRSS:");
  constexpr size_t kStreams = 500;
  std::vector<std::unique_ptr<WireClient>> clients;
  for (size_t i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<WireClient>(server->port()));
    ASSERT_TRUE(clients.back()->Send(MakeRequest("GET", "/events")));
    auto head = clients.back()->ReadHead();
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 200);
    ASSERT_EQ(head->headers.Get("Transfer-Encoding"), "chunked");
    ASSERT_EQ(head->headers.Get("Content-Type"), "text/event-stream");
    auto first = clients.back()->ReadChunk();
    ASSERT_TRUE(first);
    ASSERT_EQ(*first, "event:PB_CONNECT\ndata:{\"clientId\":\"c\"}\n\n");
  }
  ASSERT_TRUE(WaitFor([&] { return hub.size() == kStreams; }));
  ASSERT_TRUE(WaitFor(
      [&] { return server->server().stats().idle_workers == server->server().stats().workers; }));
  long threads_after = ProcStatus("Threads:");
  long rss_after = ProcStatus("VmRSS:");
  auto stats = server->server().stats();
  std::cout << "[ streams ] " << kStreams << " open: process threads " << threads_before << " -> "
            << threads_after << ", workers " << stats.workers << ", RSS " << rss_before << " kB -> "
            << rss_after << " kB (+" << (rss_after - rss_before) / 1024
            << " MB, client side included)\n";
  RecordProperty("threads_before", int(threads_before));
  RecordProperty("threads_after", int(threads_after));
  RecordProperty("rss_delta_kb", int(rss_after - rss_before));
  EXPECT_LT(threads_after - threads_before, 32);
  EXPECT_LT(rss_after - rss_before, 64 * 1024);
  EXPECT_EQ(stats.in_flight, kStreams);
  EXPECT_EQ(stats.streams, kStreams);

  // A plain request still answers quickly.
  auto start = std::chrono::steady_clock::now();
  auto ping = testing::Fetch(server->port(), "GET", "/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, "pong");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  // Another thread writes to a stream whose handler returned long ago.
  auto writer = std::async(std::launch::async, [&] {
    return hub.At(123)->Write(FormatSseEvent("topic", "line1\nline2", "7")).has_value();
  });
  EXPECT_TRUE(writer.get());
  auto event = clients[123]->ReadChunk();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, "id:7\nevent:topic\ndata:line1\ndata:line2\n\n");

  // A client that leaves ends its stream: the context ends and writes fail.
  std::atomic<bool> told{false};
  auto reg = hub.At(7)->context().OnCancel([&] { told = true; });
  clients[7].reset();
  ASSERT_TRUE(WaitFor([&] { return hub.At(7)->ClientGone(); }));
  EXPECT_TRUE(told);
  auto failed = hub.At(7)->Write("data:x\n\n");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), ErrStreamClosed()));
  ASSERT_TRUE(WaitFor([&] { return server->server().stats().in_flight == kStreams - 1; }));
  EXPECT_EQ(server->server().stats().streams, kStreams - 1);

  // Stopping ends event streams at once with a proper end of the body.
  auto stop_start = std::chrono::steady_clock::now();
  server->Stop(60s);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, 30s);
  auto last = clients[0]->ReadChunk();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "");
  EXPECT_TRUE(hub.At(0)->Done());
  EXPECT_FALSE(hub.At(0)->Write("late"));
}

// An event stream may be held for hours: its connection keeps no read buffer, request parser,
// request or pending deadline while the client says nothing, so a held stream costs the server
// little heap (counted by the allocator: resident memory moves in pages). Client side included.
TEST(StreamTest, AHeldEventStreamKeepsLittleHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep counts of their own";
#endif
  StreamHub hub;
  Router r;
  r.GET("/events", [&](Event& e) -> base::Status {
    e.response().headers().Set("Content-Type", "text/event-stream");
    auto stream = e.OpenStream(200, StreamOptions{.end_on_shutdown = true});
    if (!stream) return base::Fail(stream.error());
    hub.Add(*stream);
    return (*stream)->Write(FormatSseEvent("connect", "{}"));
  });
  auto server = std::make_unique<TestServer>(r);
  ASSERT_TRUE(server->ok());
  auto heap = [] { return mallinfo2().uordblks; };
  constexpr size_t kStreams = 200;
  std::vector<std::unique_ptr<WireClient>> clients;
  clients.reserve(kStreams);
  const size_t before = heap();
  for (size_t i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<WireClient>(server->port()));
    ASSERT_TRUE(clients.back()->Send(MakeRequest("GET", "/events")));
    ASSERT_TRUE(clients.back()->ReadHead());
    ASSERT_TRUE(clients.back()->ReadChunk());
  }
  ASSERT_TRUE(WaitFor([&] { return server->server().stats().streams == kStreams; }));
  const double per_stream = (double(heap()) - double(before)) / kStreams;
  std::cout << "[ streams ] heap per held stream: " << per_stream << " bytes\n";
  RecordProperty("heap_per_stream", int(per_stream));
  EXPECT_LT(per_stream, 6144);  // it was 9 KiB, of which the read buffer took 4
  // Still watched: a client that leaves ends its stream.
  clients[3].reset();
  EXPECT_TRUE(WaitFor([&] { return hub.At(3)->ClientGone(); }));
}

TEST(StreamTest, WritesWaitWhileTheClientDoesNotRead) {
  std::promise<std::shared_ptr<Stream>> opened;
  Router r;
  r.GET("/big", [&](Event& e) -> base::Status {
    auto stream = e.OpenStream(200, StreamOptions{.buffer_limit = 64 * 1024});
    if (!stream) return base::Fail(stream.error());
    opened.set_value(*stream);
    return base::Ok();
  });
  TestServer server(r);
  ASSERT_TRUE(server.ok());
  WireClient c(server.port());
  ASSERT_TRUE(c.Send(MakeRequest("GET", "/big")));
  auto stream = opened.get_future().get();
  ASSERT_TRUE(c.ReadHead());

  // The socket buffers fill up, then the stream's own queue: TryWrite refuses. (The kernel may
  // still grow a socket's buffer and take some of the queue between a refusal and the look at
  // it: the writes go on until a refusal finds the queue full.)
  const std::string chunk(16 * 1024, 'x');
  size_t written = 0;
  bool refused = false;
  size_t buffered = 0;
  int refusals = 0;  // a stream that refuses for another reason ends the loop too
  for (int i = 0; i < 256 * 64 && !refused && refusals < 1'000'000;) {  // at most 256 MB
    if (stream->TryWrite(chunk)) {
      written += chunk.size();
      ++i;
    } else {
      buffered = stream->Buffered();
      refused = buffered >= 64u * 1024;
      ++refusals;
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_GE(buffered, 64u * 1024);
  // Blocking writes wait for the client: more than any socket buffer can hold cannot be
  // written until it reads.
  constexpr size_t kMore = 64 << 20;
  auto blocked = std::async(std::launch::async, [&] {
    for (size_t n = 0; n < kMore; n += chunk.size())
      if (!stream->Write(chunk)) return false;
    return true;
  });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  size_t received = 0;
  while (received < written + kMore) {
    auto data = c.ReadChunk();
    ASSERT_TRUE(data);
    received += data->size();
  }
  EXPECT_TRUE(blocked.get());
  stream->Close();
  auto end = c.ReadChunk();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, "");
  EXPECT_EQ(received, written + kMore);
}

TEST(StreamTest, DownloadWithLengthKeepsTheConnection) {
  base::TaskGroup writers;
  std::atomic<int> overlong_accepted{0};
  Router r;
  r.GET("/download", [&](Event& e) -> base::Status {
    e.response().headers().Set("Content-Type", "application/zip");
    auto stream = e.OpenStream(200, StreamOptions{.content_length = 9});
    if (!stream) return base::Fail(stream.error());
    std::shared_ptr<Stream> s = *stream;
    // Written after the handler returned, from a thread of its own.
    writers.Go("writer", [s, &overlong_accepted](const base::Context&) {
      (void)s->Write("abc");
      (void)s->Write("def");
      if (s->Write("too long for the length")) ++overlong_accepted;
      (void)s->Write("ghi");
      s->Close();
    });
    return base::Ok();
  });
  r.GET("/short", [&](Event& e) -> base::Status {
    auto stream = e.OpenStream(200, StreamOptions{.content_length = 100});
    if (!stream) return base::Fail(stream.error());
    (void)(*stream)->Write("only this");
    return base::Ok();  // the last handle goes: the stream ends short
  });
  TestServer server(r);
  ASSERT_TRUE(server.ok());
  WireClient c(server.port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.Send(MakeRequest("GET", "/download")));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->headers.Get("Content-Length"), "9");
    EXPECT_EQ(res->body, "abcdefghi");
  }
  // A reply shorter than its declared length cannot be followed by another on the connection.
  ASSERT_TRUE(c.Send(MakeRequest("GET", "/short")));
  ASSERT_TRUE(c.ReadHead());
  EXPECT_TRUE(c.WaitClosed());
  writers.Wait();
  EXPECT_EQ(overlong_accepted, 0);
  // Finished and broken-off streams are no longer counted.
  EXPECT_TRUE(WaitFor([&] { return server.server().stats().streams == 0; }));
}

// A batch sends to quiet streams on the producer's thread, so it reaches clients while the I/O
// thread is busy; what a full socket does not take is left to the connection, in order.
TEST(StreamTest, ABatchSendsItselfAndLeavesFullSocketsToTheConnection) {
  StreamHub hub;
  std::promise<void> blocking;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Router r;
  r.GET("/events", [&](Event& e) -> base::Status {
    auto stream = e.OpenStream(200, StreamOptions{.buffer_limit = 256 * 1024});
    if (!stream) return base::Fail(stream.error());
    hub.Add(*stream);
    return (*stream)->Write("hello");
  });
  r.GET("/block", [&](Event& e) {
     blocking.set_value();
     released.wait();
     return e.String(200, "unblocked");
   }).RunInline();
  // One I/O thread, and no helper for it while the inline handler holds it.
  TestServer server(r, ServerOptions{.io_threads = 1, .inline_stall_time = std::chrono::hours(1)});
  ASSERT_TRUE(server.ok());

  WireClient fast(server.port());
  WireClient slow(server.port());
  for (WireClient* c : {&fast, &slow}) {
    ASSERT_TRUE(c->Send(MakeRequest("GET", "/events")));
    ASSERT_TRUE(c->ReadHead());
    ASSERT_EQ(c->ReadChunk(), "hello");
    ASSERT_TRUE(WaitFor([&] { return hub.size() == (c == &fast ? 1u : 2u); }));
  }
  auto fast_stream = hub.At(0);
  auto slow_stream = hub.At(1);
  ASSERT_TRUE(WaitFor([&] { return fast_stream->Buffered() + slow_stream->Buffered() == 0; }));

  WireClient blocker(server.port());
  ASSERT_TRUE(blocker.Send(MakeRequest("GET", "/block")));
  blocking.get_future().wait();

  {
    StreamBatch batch;
    ASSERT_TRUE(batch.TryWrite(*fast_stream, "event 1"));
    ASSERT_TRUE(batch.TryWrite(*fast_stream, " and 2"));
    batch.Flush(0, 5ms);
  }
  EXPECT_EQ(fast.ReadChunk(2s), "event 1 and 2");

  // The slow client's socket fills up; the rest waits for its connection, and then the queue.
  std::string accepted;
  for (int i = 0; i < 1000; ++i) {
    StreamBatch batch;
    std::string chunk(32 * 1024, char('a' + i % 26));
    if (!batch.TryWrite(*slow_stream, chunk)) break;
    accepted += chunk;
    batch.Flush(0, 1ms);
  }
  ASSERT_GE(accepted.size(), 256u * 1024);
  ASSERT_LT(accepted.size(), 1000u * 32 * 1024);

  release.set_value();
  auto unblocked = blocker.Read();
  ASSERT_TRUE(unblocked);
  EXPECT_EQ(unblocked->body, "unblocked");
  std::string received;
  while (received.size() < accepted.size()) {
    auto data = slow.ReadChunk();
    ASSERT_TRUE(data);
    ASSERT_FALSE(data->empty());
    received += *data;
  }
  EXPECT_TRUE(received == accepted) << received.size() << " bytes";

  // A stream closed after a batch queued on it: the connection writes the last bytes and the end.
  {
    StreamBatch batch;
    ASSERT_TRUE(batch.TryWrite(*fast_stream, "last"));
    fast_stream->Close();
    batch.Flush();
  }
  EXPECT_EQ(fast.ReadChunk(), "last");
  EXPECT_EQ(fast.ReadChunk(), "");
}

TEST(StreamTest, FormatsServerSentEvents) {
  EXPECT_EQ(FormatSseEvent("", "x"), "data:x\n\n");
  EXPECT_EQ(FormatSseEvent("a\nb", "1\r\n2\n", "i"), "id:i\nevent:ab\ndata:1\ndata:2\ndata:\n\n");
}

}  // namespace
}  // namespace tallowfen::framework::http
