/*
 * Drives the HTTP server over loopback connections through refused input, body limits, keep-alive,
 * exact reply bytes, timeouts, connection caps, large replies, cancellation and shutdown. A test
 * registers handlers on a Router, starts a server on it and talks to it as a client, reading the
 * server's stats for what the wire does not show. Several tests run twice, with handlers on the
 * worker pool and then inline on the I/O thread, and expect the same outcome. Handlers that must
 * stay busy wait on a Gate together with the request's context, so opening the gate or cancelling
 * the request frees them. State that other threads reach is waited for with WaitFor.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "framework/http/middleware.h"
#include "test_util.h"
#include "testing/test_server.h"
#include "testing/wire_client.h"

namespace tallowfen::framework::http {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::Gate;
using testing::MakeRequest;
using testing::WaitFor;
using testing::WireClient;

// Answers with what the server made of the request, so tests can check parsing through the reply.
// The body is reported by its length alone.
Handler Echo() {
  return [](Event& e) -> base::Status {
    return e.JSON(200, nlohmann::json{{"method", e.request().method()},
                                      {"path", e.request().path()},
                                      {"query", e.request().Query("q")},
                                      {"bytes", e.request().body().size()},
                                      {"ua", e.request().Header("user-agent")}});
  };
}

// The cases below run with handlers on the worker pool and with the same handlers run inline on
// the I/O thread that read the request.
constexpr bool kWhereHandlersRun[] = {false, true};
const char* Where(bool inline_route) { return inline_route ? "inline" : "on a worker"; }
// Returns the same route either way, so a registration can be wrapped in place. With false the
// route keeps its default, the worker pool.
Route& RunsInlineIf(bool inline_route, Route& route) {
  return inline_route ? route.RunInline() : route;
}

// Needs a "/ping" route that answers "pong". A missing reply or another status counts as false, so
// it can serve as a WaitFor condition while the server is still refusing.
bool ServesPing(uint16_t port) {
  auto res = Fetch(port, "GET", "/ping");
  return res && res->status == 200 && res->body == "pong";
}

TEST(ServerTest, BadInputGetsAClearClientErrorAndTheServerKeepsServing) {
  Router r;
  r.GET("/ping", [](Event& e) { return e.String(200, "pong"); });
  r.POST("/small", Echo()).SetBodyLimit(1024);
  r.GET("/files/{path...}", Echo());
  ServerOptions opts;
  // The oversized header below is 1 MiB, 16 times this cap.
  opts.max_header_bytes = 64 * 1024;
  TestServer server(r, opts);
  ASSERT_TRUE(server.ok());

  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::string big_header = "X-Big: " + std::string(1 << 20, 'a') + "\r\n";
  // The chunk size 800 is hexadecimal: 2048 bytes against the route's limit of 1024. A chunked
  // request announces no total, so the limit has to be applied while the body arrives. "%5C" is a
  // backslash, and dot-dot beside one is refused just as it is beside a slash.
  const std::vector<Case> cases = {
      {"body over the route's limit", MakeRequest("POST", "/small", std::string(64 * 1024, 'x')),
       413},
      {"chunked body over the limit",
       "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
           std::string(0x800, 'x') + "\r\n0\r\n\r\n",
       413},
      {"1 MB header", MakeRequest("GET", "/ping", "", big_header), 431},
      {"dot-dot segment", MakeRequest("GET", "/files/a/../../etc/passwd"), 400},
      {"escaped dot-dot", MakeRequest("GET", "/files/%2e%2e/secret"), 400},
      {"dot-dot behind an escaped slash", MakeRequest("GET", "/files/a%2F..%2Fb"), 400},
      {"dot-dot between escaped backslashes", MakeRequest("GET", "/files/a%5C..%5Cb"), 400},
      {"dot-dot last, behind an escaped backslash", MakeRequest("GET", "/files/a%5C.."), 400},
      {"escaped NUL", MakeRequest("GET", "/files/a%00.txt"), 400},
      {"broken escape", MakeRequest("GET", "/files/%zz"), 400},
      {"garbage request line", "NOT HTTP AT ALL\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case has its own connection, since the server may close one after refusing its input.
    WireClient c(server.port());
    ASSERT_TRUE(c.Send(tc.request));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    auto body = nlohmann::json::parse(res->body, nullptr, false);
    EXPECT_EQ(body["status"], tc.status) << res->body;
    // Asked after each case, so a failure here names the input that stopped the server.
    EXPECT_TRUE(ServesPing(server.port()));
  }
  // A body under the limit passes; so does a chunked one.
  auto ok = Fetch(server.port(), "POST", "/small", std::string(1024, 'x'));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  WireClient c(server.port());
  ASSERT_TRUE(
      c.Send("POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto chunked = c.Read();
  ASSERT_TRUE(chunked);
  // 3 + 2 bytes of payload; the chunk framing is not counted.
  EXPECT_EQ(nlohmann::json::parse(chunked->body)["bytes"], 5);
}

TEST(ServerTest, BodyLimitsComeFromTheInnermostSetting) {
  Router r;
  r.SetBodyLimit(10);
  RouterGroup& uploads = r.Group("/uploads").SetBodyLimit(100);
  uploads.POST("/a", Echo());
  // This limit is set by middleware on the route, and it must be able to raise the group's 100 as
  // well as lower it.
  uploads.POST("/b", Echo()).Use(BodyLimit(1000));
  r.POST("/c", Echo());
  TestServer server(r);
  ASSERT_TRUE(server.ok());
  // Each limit is tried at its exact size and one byte above. "/c" has no setting of its own and
  // gets the router's 10, "/uploads/a" gets the group's 100, and "/uploads/b" its own 1000.
  const std::vector<std::tuple<std::string, size_t, int>> cases = {
      {"/c", 10, 200},          {"/c", 11, 413},           {"/uploads/a", 100, 200},
      {"/uploads/a", 101, 413}, {"/uploads/b", 1000, 200}, {"/uploads/b", 1001, 413},
  };
  for (const auto& [path, size, status] : cases) {
    auto res = Fetch(server.port(), "POST", path, std::string(size, 'x'));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << path << " " << size;
  }
}

TEST(ServerTest, KeepAliveCarriesSeveralRequestsOnOneConnection) {
  for (bool inline_route : kWhereHandlersRun) {
    SCOPED_TRACE(Where(inline_route));
    Router r;
    RunsInlineIf(inline_route, r.Any("/{path...}", Echo()));
    TestServer server(r);
    ASSERT_TRUE(server.ok());

    WireClient c(server.port());
    for (int i = 0; i < 3; ++i) {
      // The path differs on each pass, so a stale reply or leftover state from the previous
      // request would show.
      ASSERT_TRUE(c.Send(MakeRequest("POST", "/n/" + std::to_string(i) + "?q=a%20b", "body")));
      auto res = c.Read();
      ASSERT_TRUE(res);
      auto body = nlohmann::json::parse(res->body);
      EXPECT_EQ(body["path"], "/n/" + std::to_string(i));
      EXPECT_EQ(body["query"], "a b");
      EXPECT_EQ(body["bytes"], 4);
    }
    // One connection after three requests shows that it was reused and not quietly replaced.
    EXPECT_EQ(server.server().stats().connections, 1u);

    // Two requests in one write are answered in order.
    ASSERT_TRUE(c.Send(MakeRequest("GET", "/first") + MakeRequest("GET", "/second")));
    auto first = c.Read();
    auto second = c.Read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(nlohmann::json::parse(first->body)["path"], "/first");
    EXPECT_EQ(nlohmann::json::parse(second->body)["path"], "/second");

    // "Connection: close" and HTTP/1.0 end the connection after the reply.
    ASSERT_TRUE(c.Send(MakeRequest("GET", "/last", "", "Connection: close\r\n")));
    auto last = c.Read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->headers.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
    WireClient old(server.port());
    // There is no Connection header here: closing after the reply is the default of HTTP/1.0.
    ASSERT_TRUE(old.Send("GET /old HTTP/1.0\r\n\r\n"));
    auto res10 = old.Read();
    ASSERT_TRUE(res10);
    EXPECT_EQ(res10->status, 200);
    EXPECT_TRUE(old.WaitClosed());
  }
}

// Sends `request` on a new connection and reads the reply's bytes until the head (and
// `body_bytes` after it) arrived or the server closed.
std::string RawExchange(uint16_t port, const std::string& request, size_t body_bytes) {
  // Plain sockets keep the reply unparsed, so a test can compare the field order and the exact
  // bytes. If connecting or sending fails, the result is empty and the comparison fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end
  // the test process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buf[4096];
    for (;;) {
      size_t end = got.find("\r\n\r\n");
      // The 4 steps over the blank line that ends the head; a kept-alive connection stays open, so
      // the byte count has to end the loop.
      if (end != std::string::npos && got.size() >= end + 4 + body_bytes) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // 0 means the server closed and a negative value is an error; in both cases the caller gets
      // what has arrived.
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
  }
  ::close(fd);
  return got;
}

// The bytes of reply heads: the status line, the handler's fields in order without the length
// and connection fields the server writes itself, one Date, the length, the connection field.
TEST(ServerTest, ReplyHeadsHaveTheirFieldsInOrder) {
  Router r;
  r.GET("/set", [](Event& e) {
    e.response().headers().Add("X-A", "1");
    // The server writes the length, connection and transfer fields itself, so these three must not
    // reach the wire. The handler's date is kept, and then the server adds none.
    e.response().headers().Add("content-length", "99");
    e.response().headers().Add("Connection", "upgrade");
    e.response().headers().Add("transfer-encoding", "gzip");
    e.response().headers().Add("date", "Thu, 01 Jan 2026 00:00:00 GMT");
    return e.String(201, "hi");
  });
  r.GET("/empty", [](Event& e) { return e.NoContent(204); });
  // 799 has no standard reason phrase, so the status line must fall back to "Status".
  r.GET("/odd", [](Event& e) { return e.Blob(799, "application/json", "{}"); });
  TestServer server(r);
  ASSERT_TRUE(server.ok());
  // The server's own Date field, of the form "Thu, 01 Jan 2026 00:00:00 GMT", becomes "<date>".
  auto dated = [](std::string reply) {
    // The match is case-sensitive, so a handler's lowercase "date" is left alone. "\r\nDate: " is
    // 8 bytes and the date 29, which gives the 37 that must be present before replacing.
    size_t at = reply.find("\r\nDate: ");
    if (at != std::string::npos && reply.size() >= at + 37) reply.replace(at + 8, 29, "<date>");
    return reply;
  };
  struct Case {
    std::string request;
    size_t body_bytes;
    // Compared as a prefix of the reply. The 404 case stops after "Content-Length: ", which leaves
    // the size of the error body open.
    std::string want;
  } cases[] = {
      {"GET /set HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2,
       "HTTP/1.1 201 Created\r\nX-A: 1\r\ndate: Thu, 01 Jan 2026 00:00:00 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"
       "hi"},
      {"GET /empty HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 0,
       "HTTP/1.0 204 No Content\r\nDate: <date>\r\nConnection: keep-alive\r\n\r\n"},
      {"GET /odd HTTP/1.1\r\nHost: x\r\n\r\n", 2,
       "HTTP/1.1 799 Status\r\nContent-Type: application/json\r\nDate: <date>\r\n"
       "Content-Length: 2\r\n\r\n{}"},
      {"GET /none HTTP/1.1\r\nHost: x\r\n\r\n", 0,
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nDate: <date>\r\n"
       "Content-Length: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::string got = dated(RawExchange(server.port(), c.request, c.body_bytes));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
  }
}

TEST(ServerTest, SlowClientsAreDropped) {
  Router r;
  r.POST("/upload", Echo());
  ServerOptions opts;
  opts.idle_timeout = 100ms;
  opts.read_timeout = 100ms;
  TestServer server(r, opts);
  ASSERT_TRUE(server.ok());
  // The three clients stall at different stages: before any byte, inside the head, and inside the
  // body after 3 of 10 bytes.
  WireClient silent(server.port());  // connects, sends nothing
  WireClient half_head(server.port());
  ASSERT_TRUE(half_head.Send("POST /upload HTTP/1.1\r\nHost: t\r\n"));
  WireClient half_body(server.port());
  ASSERT_TRUE(half_body.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  // 30 s is a generous ceiling for slow machines; the timeouts under test are 100 ms.
  EXPECT_TRUE(silent.WaitClosed(30s));
  EXPECT_TRUE(half_head.WaitClosed(30s));
  EXPECT_TRUE(half_body.WaitClosed(30s));
  // A client can see its connection close before the server has updated its count.
  EXPECT_TRUE(WaitFor([&] { return server.server().stats().connections == 0; }));
}

TEST(ServerTest, ConnectionsOverTheCapOfAnAddressAreAnswered503) {
  Router r;
  r.GET("/ping", [](Event& e) { return e.String(200, "pong"); });
  ServerOptions opts;
  // The clients all connect over loopback, so they count against a single address.
  opts.max_connections_per_address = 3;
  TestServer server(r, opts);
  ASSERT_TRUE(server.ok());
  std::vector<std::unique_ptr<WireClient>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<WireClient>(server.port()));
  // connect() can succeed before the server has accepted the connection. Waiting for all three
  // makes sure that the next client is the one over the cap.
  ASSERT_TRUE(WaitFor([&] { return server.server().stats().connections == 3; }));
  WireClient extra(server.port());
  // The client has sent nothing: the refusal comes on connecting, without a request.
  auto refused = extra.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(nlohmann::json::parse(refused->body),
            (nlohmann::json{{"status", 503},
                            {"message", "Too many connections."},
                            {"data", nlohmann::json::object()}}));
  EXPECT_TRUE(extra.WaitClosed(30s));
  // The held ones are served; once one goes, its place is free again.
  ASSERT_TRUE(held[0]->Send(MakeRequest("GET", "/ping")));
  auto pong = held[0]->Read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->status, 200);
  held.pop_back();
  // The ping needs a new connection, which is refused until the server notices that the dropped
  // client has left.
  EXPECT_TRUE(WaitFor([&] { return ServesPing(server.port()); }, 30s));
}

// With the descriptor reserve set so that the limit is near after a few connections, idle ones
// are closed newest first and requests are still answered.
TEST(ServerTest, IdleConnectionsAreShedNewestFirstNearTheDescriptorLimit) {
  Router r;
  r.GET("/ping", [](Event& e) { return e.String(200, "pong"); });
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  // open() returns the lowest free descriptor, so this number tells roughly how many the process
  // already uses.
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  ServerOptions opts;
  // Clients and server share this process's descriptors: the limit is near once the two sides
  // hold 300 between them.
  opts.descriptor_reserve = size_t(rl.rlim_max) - size_t(probe) - 300;
  TestServer server(r, opts);
  ASSERT_TRUE(server.ok());
  std::vector<std::unique_ptr<WireClient>> idle;
  // 200 clients and their server ends would need 400 descriptors, well over the 300 left.
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<WireClient>(server.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ServesPing(server.port()));
  // Closing a connection frees just the server's descriptor, as the test still holds the client's.
  // The bound of 180 is loose: it shows that shedding took place, not how far it went.
  EXPECT_TRUE(WaitFor([&] { return server.server().stats().connections < 180; }, 30s))
      << server.server().stats().connections;
  // The oldest were kept, and serve.
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(idle[i]->WaitClosed(10ms)) << i;
  // An idle connection that survived must still be usable, not merely open.
  ASSERT_TRUE(idle.front()->Send(MakeRequest("GET", "/ping")));
  auto pong = idle.front()->Read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->status, 200);
}

// A reply larger than the socket takes at once is written in parts (the worker's first write,
// then the I/O thread's), byte for byte and in order with the next reply on the connection.
TEST(ServerTest, LargeRepliesArriveWholeAndInOrder) {
  for (bool inline_route : kWhereHandlersRun) {
    SCOPED_TRACE(Where(inline_route));
    std::string big(8 << 20, '\0');
    // The pattern repeats after 23 bytes, which divides no power of two, so a lost, repeated or
    // swapped block shows as a mismatch. A shift of 4096 bytes, for example, moves the pattern by
    // 2.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
    Router r;
    RunsInlineIf(inline_route, r.GET("/big", [&](Event& e) {
      return e.Blob(200, "application/octet-stream", big);
    }));
    RunsInlineIf(inline_route, r.GET("/small", Echo()));
    TestServer server(r);
    ASSERT_TRUE(server.ok());
    WireClient c(server.port());
    // The small buffer fills quickly while the client is not reading, which forces the server into
    // partial writes.
    c.SetReceiveBuffer(64 << 10);
    // Sent together, so the second request is waiting while the first reply is stuck half written.
    ASSERT_TRUE(c.Send(MakeRequest("GET", "/big") + MakeRequest("GET", "/small")));
    std::this_thread::sleep_for(100ms);  // the server's writes fill the socket meanwhile
    auto first = c.Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body.size(), big.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print 8 MiB twice.
    EXPECT_TRUE(first->body == big);
    auto second = c.Read();
    ASSERT_TRUE(second);
    EXPECT_EQ(nlohmann::json::parse(second->body)["path"], "/small");
  }
}

// The idle time counts from the end of the last reply: a client that comes back within it keeps
// its connection for longer than one idle time in all.
TEST(ServerTest, IdleTimeRestartsWithEveryRequest) {
  Router r;
  r.POST("/upload", Echo());
  ServerOptions opts;
  opts.idle_timeout = 3s;
  TestServer server(r, opts);
  ASSERT_TRUE(server.ok());
  WireClient c(server.port());
  // Three pauses of 1.2 s make 3.6 s in all, more than one idle time of 3 s, though each pause is
  // shorter than that. Counted from the connect, the idle time would run out before the fourth
  // request.
  for (int i = 0; i < 4; ++i) {
    if (i > 0) std::this_thread::sleep_for(1200ms);  // the pause under test, not a wait for state
    ASSERT_TRUE(c.Send(MakeRequest("POST", "/upload", "abc"))) << i;
    auto res = c.Read();
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200);
  }
  // With no further request the idle time does run out, and the server closes.
  EXPECT_TRUE(c.WaitClosed(30s));
}

TEST(ServerTest, ExpectContinueGetsAnInterimReply) {
  Router r;
  r.POST("/upload", Echo());
  TestServer server(r);
  ASSERT_TRUE(server.ok());
  WireClient c(server.port());
  // The client holds the body back, so a server that waited for it before answering would stall
  // both sides.
  ASSERT_TRUE(
      c.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
             "Expect: 100-continue\r\n\r\n"));
  auto interim = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(interim);
  // The interim reply is a bare status line with no fields; the final reply follows it on the same
  // connection.
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("hello"));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(nlohmann::json::parse(res->body)["bytes"], 5);
}

TEST(ServerTest, BlockingHandlersDoNotHoldUpOthers) {
  for (bool inline_route : kWhereHandlersRun) {
    SCOPED_TRACE(Where(inline_route));
    // Declared before the router and the server, so it outlives the handlers that refer to it.
    Gate gate;
    Router r;
    RunsInlineIf(inline_route, r.GET("/block", [&](Event& e) -> base::Status {
      gate.Wait(e.context());
      return e.String(200, "released");
    }));
    RunsInlineIf(inline_route, r.GET("/ping", [](Event& e) { return e.String(200, "pong"); }));
    ServerOptions opts;
    // With a single I/O thread, one blocked inline handler would stop all others unless the server
    // makes up for the thread it holds.
    opts.io_threads = 1;
    TestServer server(r, opts);
    ASSERT_TRUE(server.ok());

    constexpr int kBlocked = 16;
    std::vector<std::unique_ptr<WireClient>> blocked;
    for (int i = 0; i < kBlocked; ++i) {
      blocked.push_back(std::make_unique<WireClient>(server.port()));
      ASSERT_TRUE(blocked.back()->Send(MakeRequest("GET", "/block")));
    }
    // All 16 handlers are inside Wait at the same moment, so none of them is queued behind
    // another.
    ASSERT_TRUE(WaitFor([&] { return gate.waiting() == kBlocked; }));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ServesPing(server.port()));
    // The bound is wide for slow machines; what counts is that the ping came back while the gate
    // was still shut.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // (Inline, each blocked handler holds a thread that the server added to the I/O loop.)
    if (!inline_route) {
      // One worker for each blocked handler and one more that served the ping: at least 17.
      EXPECT_GE(server.server().stats().workers, size_t(kBlocked + 1));
    }
    gate.Open();
    for (auto& c : blocked) {
      auto res = c->Read();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body, "released");
    }
  }
}

TEST(ServerTest, ClientLeavingCancelsTheRequestContext) {
  for (bool inline_route : kWhereHandlersRun) {
    SCOPED_TRACE(Where(inline_route));
    // Made anew on each pass, since a promise can be set just once.
    std::promise<bool> cancelled;
    Router r;
    RunsInlineIf(inline_route, r.GET("/wait", [&](Event& e) -> base::Status {
      // Nothing opens this gate, so Wait can return only when the context is cancelled, and it
      // then reports false.
      Gate never;
      bool opened = never.Wait(e.context());
      cancelled.set_value(!opened && e.context().Done());
      return base::Ok();
    }));
    TestServer server(r);
    ASSERT_TRUE(server.ok());
    auto c = std::make_unique<WireClient>(server.port());
    ASSERT_TRUE(c->Send(MakeRequest("GET", "/wait")));
    // The request has to be under way before the client leaves; otherwise there might be no
    // context to cancel.
    ASSERT_TRUE(WaitFor([&] { return server.server().stats().in_flight == 1; }));
    c.reset();  // the client goes away
    auto result = cancelled.get_future();
    // Bounded, because get() alone would hang the test if the cancellation did not come.
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_TRUE(WaitFor([&] { return server.server().stats().in_flight == 0; }));
  }
}

TEST(ServerTest, GracefulStopLetsInFlightRequestsFinish) {
  Gate gate;
  Router r;
  r.GET("/slow", [&](Event& e) -> base::Status {
    gate.Wait(e.context());
    // The text shows whether the context was cancelled: a graceful stop must leave it alone while
    // the deadline has not passed.
    return e.String(200, e.context().Done() ? "cancelled" : "finished");
  });
  r.GET("/ping", [](Event& e) { return e.String(200, "pong"); });
  auto server = std::make_unique<TestServer>(r);
  ASSERT_TRUE(server->ok());
  uint16_t port = server->port();

  WireClient idle(port);  // a keep-alive connection between requests
  ASSERT_TRUE(idle.Send(MakeRequest("GET", "/ping")));
  // Reading the reply finishes the request, so this connection is truly idle when the stop begins.
  ASSERT_TRUE(idle.Read());
  WireClient slow(port);
  ASSERT_TRUE(slow.Send(MakeRequest("GET", "/slow")));
  // The slow handler must have started before the stop, or its request might be turned away as
  // new.
  ASSERT_TRUE(WaitFor([&] { return gate.waiting() == 1; }));

  // Stop blocks until the requests in flight are done, so it runs on a thread of its own while the
  // test goes on checking.
  auto stopped = std::async(std::launch::async, [&] { server->Stop(30s); });
  EXPECT_TRUE(idle.WaitClosed());  // idle connections go at once
  ASSERT_TRUE(WaitFor([&] { return !WireClient(port).connected(); }));  // no new ones
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);         // still waiting
  // Opened only after the checks above, which depend on one request still being held.
  gate.Open();
  auto res = slow.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "finished");
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

TEST(ServerTest, StopDeadlineCancelsRequestsThatDoNotFinish) {
  for (bool inline_route : kWhereHandlersRun) {
    SCOPED_TRACE(Where(inline_route));
    Gate never;
    Router r;
    RunsInlineIf(inline_route, r.GET("/stuck", [&](Event& e) -> base::Status {
      never.Wait(e.context());
      return e.String(200, "late");
    }));
    TestServer server(r);
    ASSERT_TRUE(server.ok());
    WireClient c(server.port());
    ASSERT_TRUE(c.Send(MakeRequest("GET", "/stuck")));
    ASSERT_TRUE(WaitFor([&] { return never.waiting() == 1; }));
    auto start = std::chrono::steady_clock::now();
    // The handler does not finish within 100 ms, so the stop cancels its context, and that ends
    // the Wait.
    server.Stop(100ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // Checked without waiting: when Stop returns, the handler must already have left the gate.
    EXPECT_EQ(never.waiting(), 0);
    // Whether the "late" reply still got out is left open; the connection has to end either way.
    EXPECT_TRUE(c.WaitClosed());
  }
}

TEST(ServerTest, RequestLoggerSeesEveryRequest) {
  // Guards the entries, which the logger adds while the server handles requests.
  std::mutex mu;
  std::vector<RequestLogEntry> entries;
  Router r;
  r.Use(RequestLogger([&](const RequestLogEntry& e) {
    std::lock_guard<std::mutex> g(mu);
    entries.push_back(e);
  }));
  r.GET("/items/{id}", [](Event& e) { return e.String(201, "x"); });
  r.GET("/bad", [](Event&) -> base::Status { return base::Fail(NewForbiddenError()); });
  TestServer server(r);
  ASSERT_TRUE(server.ok());
  // Each call waits for its reply before the next one starts, so the entries have a fixed order.
  ASSERT_TRUE(Fetch(server.port(), "GET", "/items/7?token=secret", "", "User-Agent: t/1\r\n"));
  ASSERT_TRUE(Fetch(server.port(), "GET", "/bad"));
  ASSERT_TRUE(Fetch(server.port(), "GET", "/missing"));
  std::lock_guard<std::mutex> g(mu);
  // Nothing waits here, so each entry must have been logged before its reply reached the client.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, "/items/7");  // never the query
  EXPECT_EQ(entries[0].pattern, "/items/{id}");
  EXPECT_EQ(entries[0].status, 201);
  EXPECT_EQ(entries[0].user_agent, "t/1");
  // rfind with position 0 tests for a prefix; the client's port after it changes from run to run.
  EXPECT_EQ(entries[0].remote_addr.rfind("127.0.0.1:", 0), 0u);
  // The handler wrote no reply here but returned an error, and the entry must still show the
  // status the client got.
  EXPECT_EQ(entries[1].status, 403);
  ASSERT_TRUE(entries[1].error);
  // A path that no route matches is logged too, since the logger is the router's own middleware.
  EXPECT_EQ(entries[2].status, 404);
}

TEST(ServerTest, StartFailsOnBadAddressAndBusyPort) {
  Router r;
  r.GET("/", [](Event& e) { return e.NoContent(); });
  TestServer first(r);
  ASSERT_TRUE(first.ok());
  // A bare Server is used from here on, as the result of Start is what is being tested.
  Server busy;
  // The first server still holds this port, so binding it again must fail and come back as an
  // error value.
  auto st = busy.Start(r, fmt::format("127.0.0.1:{}", first.port()));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("listen tcp"), std::string::npos);
  Server bad;
  EXPECT_FALSE(bad.Start(r, "nonsense"));
  Server v6;
  // The host may have no IPv6, in which case the check is skipped. Port 0 asks the system for a
  // free port, so just the bracketed prefix of the address is compared.
  if (v6.Start(r, "[::1]:0")) {
    EXPECT_EQ(v6.address().rfind("[::1]:", 0), 0u);
  }
}

}  // namespace
}  // namespace tallowfen::framework::http
