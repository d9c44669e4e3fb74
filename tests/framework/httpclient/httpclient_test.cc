#include "framework/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/httpclient/sse.h"
#include "testing/loopback_server.h"

namespace tallowfen::framework::httpclient {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using testing::LoopbackServer;
using ::testing::Not;
using testing::RawRequest;
using testing::ServerConn;

auto Elapsed(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(HttpClientTest, SendsMethodHeadersAndBodyAndReadsReply) {
  LoopbackServer server([](const RawRequest& req, ServerConn& conn) {
    conn.Write(
        testing::HttpReply(201, "echo:" + req.method + ":" + req.body,
                           {{"X-Reply", "one"}, {"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}}));
  });
  struct Case {
    std::string method;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", ""}, {"POST", R"({"a":1})"}, {"PUT", "x"}, {"PATCH", "y"}, {"DELETE", ""}}) {
    SCOPED_TRACE(c.method);
    Request req;
    req.method = c.method;
    req.url = server.Url("/v1/things?q=1");
    req.body = c.body;
    req.headers.Add("Authorization", "Bearer k");
    req.headers.Add("X-Empty", "");
    if (!c.body.empty()) req.headers.Add("Content-Type", "application/json");
    auto resp = Do(base::Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->body, "echo:" + c.method + ":" + c.body);
    EXPECT_EQ(resp->headers.Get("x-REPLY"), "one");
    EXPECT_THAT(resp->headers.Values("SET-COOKIE"), ::testing::ElementsAre("a=1", "b=2"));

    RawRequest got = server.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/v1/things?q=1");
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.Header("authorization"), "Bearer k");
    EXPECT_TRUE(got.HasHeader("X-Empty"));
    EXPECT_EQ(got.Header("User-Agent"), "tallowfen");
    EXPECT_FALSE(got.HasHeader("Expect"));
    // No form content type is made up for a body without one.
    EXPECT_EQ(got.Header("Content-Type"), c.body.empty() ? "" : "application/json");
  }
}

TEST(HttpClientTest, HeadReadsStatusWithoutBody) {
  LoopbackServer server([](const RawRequest&, ServerConn& conn) {
    conn.Write("HTTP/1.1 204 No Content\r\nX-A: b\r\nConnection: close\r\n\r\n");
  });
  Request req{.method = "HEAD", .url = server.Url("/")};
  auto resp = Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 204);
  EXPECT_EQ(resp->headers.Get("x-a"), "b");
  EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

TEST(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  LoopbackServer server([&](const RawRequest& req, ServerConn& conn) {
    if (req.target == "/old")
      conn.Write(testing::HttpReply(302, "moved", {{"Location", "/new"}}));
    else
      conn.Write(testing::HttpReply(200, "here"));
  });
  Request req{.url = server.Url("/old")};
  auto plain = Do(base::Context::Background(), req);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->headers.Get("location"), "/new");

  req.follow_redirects = true;
  auto followed = Do(base::Context::Background(), req);
  ASSERT_TRUE(followed.has_value()) << followed.error().Text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "here");
}

TEST(HttpClientTest, RefusesHeaderInjectionBeforeSending) {
  LoopbackServer server(
      [](const RawRequest&, ServerConn& conn) { conn.Write(testing::HttpReply(200, "")); });
  struct Case {
    std::string name, value;
  };
  for (const Case& c : std::vector<Case>{{"X-A", "v\r\nX-Injected: 1"},
                                         {"X-A", "v\nInjected"},
                                         {"X A", "v"},
                                         {"X-A:", "v"},
                                         {"", "v"}}) {
    Request req{.url = server.Url("/")};
    req.headers.Add(c.name, c.value);
    auto resp = Do(base::Context::Background(), req);
    ASSERT_FALSE(resp.has_value()) << c.name;
    EXPECT_THAT(resp.error().Text(), HasSubstr("invalid header field"));
    EXPECT_THAT(resp.error().Text(), Not(HasSubstr("Injected")));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTest, OnlyHttpSchemesAreAllowed) {
  Request req{.url = "file:///etc/passwd"};
  auto resp = Do(base::Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(), "Get \"file:///etc/passwd\": unsupported protocol scheme");
}

TEST(HttpClientTest, StreamsSseWrittenInOddChunksWithPauses) {
  const std::string stream =
      ": keep-alive\r\n\r\n"
      "data: {\"n\":1}\r\n\r\n"
      "event: delta\r\ndata: line one\r\ndata: line two\r\n\r\n"
      "id: 7\ndata: [DONE]\n";  // the last event has no blank line after it
  LoopbackServer server([&](const RawRequest&, ServerConn& conn) {
    conn.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    size_t sizes[] = {1, 7, 3, 13, 2, 5};
    for (size_t pos = 0, i = 0; pos < stream.size(); ++i) {
      size_t n = std::min(sizes[i % 6], stream.size() - pos);
      if (!conn.Write(fmt::format("{:x}\r\n{}\r\n", n, stream.substr(pos, n)))) return;
      pos += n;
      conn.context().SleepFor(milliseconds(2));
    }
    conn.Write("0\r\n\r\n");
  });

  SseParser parser;
  std::vector<SseEvent> events;
  int status = 0;
  std::string content_type;
  Request req{.method = "POST", .url = server.Url("/chat"), .body = "{}"};
  auto st = DoStream(
      base::Context::Background(), req,
      [&](const Response& head) {
        status = head.status;
        content_type = head.headers.Get("content-type").value_or("");
        return true;
      },
      [&](std::string_view chunk) {
        auto got = parser.Feed(chunk);
        EXPECT_TRUE(got.has_value());
        for (auto& e : *got) events.push_back(e);
        return true;
      });
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  auto rest = parser.Finish();
  ASSERT_TRUE(rest.has_value());
  events.insert(events.end(), rest->begin(), rest->end());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(content_type, "text/event-stream");
  EXPECT_EQ(events,
            (std::vector<SseEvent>{
                {"", R"({"n":1})", ""}, {"delta", "line one\nline two", ""}, {"", "[DONE]", "7"}}));
}

// A server that sends one chunk and then holds the stream open until the client leaves.
LoopbackServer::Handler HoldOpen(std::atomic<bool>* peer_closed = nullptr) {
  return [peer_closed](const RawRequest&, ServerConn& conn) {
    conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    bool closed = conn.WaitPeerClosed();
    if (peer_closed) *peer_closed = closed;
  };
}

TEST(HttpClientTest, CancellingTheContextEndsAStreamPromptly) {
  std::atomic<bool> peer_closed{false};
  LoopbackServer server(HoldOpen(&peer_closed));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::chrono::steady_clock::time_point cancelled_at;
  Request req{.url = server.Url("/stream")};
  auto st = DoStream(ctx, req, nullptr, [&](std::string_view chunk) {
    EXPECT_EQ(chunk, "first");
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
    return true;
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_LT(Elapsed(cancelled_at), milliseconds(20'000));
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
  EXPECT_EQ(st.error().Text(), fmt::format("Get \"{}\": context canceled", req.url));
}

TEST(HttpClientTest, CancellationFromAnotherThreadEndsAWaitingCall) {
  LoopbackServer server(HoldOpen());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> got_first{false};
  base::TaskGroup group;
  std::chrono::steady_clock::time_point cancelled_at;
  group.Go("canceller", [&](const base::Context& c) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    while (!got_first && !c.Done())
      c.Wait(
          lock, cv, [&] { return got_first.load(); },
          std::chrono::steady_clock::now() + milliseconds(5));
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  auto st = DoStream(ctx, Request{.url = server.Url("/")}, nullptr, [&](std::string_view) {
    got_first = true;
    return true;
  });
  group.Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_LT(Elapsed(cancelled_at), milliseconds(20'000));
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
}

TEST(HttpClientTest, AnAlreadyCancelledContextSendsNothing) {
  LoopbackServer server(HoldOpen());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto resp = Do(ctx, Request{.url = server.Url("/")});
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled()));
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTest, DeadlinesOfTheContextAndTheRequestEndTheCall) {
  LoopbackServer server(HoldOpen());
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(150));
    auto start = std::chrono::steady_clock::now();
    auto resp = Do(ctx, Request{.method = "POST", .url = server.Url("/slow")});
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadlineExceeded()));
    EXPECT_EQ(resp.error().Text(),
              fmt::format("Post \"{}\": context deadline exceeded", server.Url("/slow")));
    EXPECT_LT(Elapsed(start), milliseconds(20'000));
  }
  {
    // The request's own limit applies when it is earlier than the context's.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::hours(1));
    Request req{.url = server.Url("/slow"), .timeout = milliseconds(150)};
    auto start = std::chrono::steady_clock::now();
    auto st = DoStream(ctx, req, nullptr, [](std::string_view) { return true; });
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded()));
    EXPECT_LT(Elapsed(start), milliseconds(20'000));
  }
  {
    // And the client's default when neither has one.
    Client client(ClientOptions{.default_timeout = milliseconds(150)});
    auto resp = client.Do(base::Context::Background(), Request{.url = server.Url("/slow")});
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadlineExceeded()));
  }
}

TEST(HttpClientTest, ConnectionRefusedHasTheCanonicalTextAndARedactedUrl) {
  // A bound socket that does not listen refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  Request req{.method = "POST",
              .url = fmt::format("http://user:s3cret@127.0.0.1:{}/api/chat?key=s3cret", port)};
  auto resp = Do(base::Context::Background(), req);
  ::close(fd);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(),
            fmt::format("Post \"http://127.0.0.1:{0}/api/chat\": dial tcp 127.0.0.1:{0}: "
                        "connection refused",
                        port));
  const TransportError* te = base::As<TransportError>(resp.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind, TransportError::Kind::kConnectionRefused);
  // No answer at all: an outside service that is not available.
  EXPECT_EQ(base::KindOf(resp.error()), base::ErrorKind::kUnavailable);

  // IPv6 literals keep their brackets once.
  int fd6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr6{};
  addr6.sin6_family = AF_INET6;
  addr6.sin6_addr = in6addr_loopback;
  if (fd6 < 0 || ::bind(fd6, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) != 0) {
    if (fd6 >= 0) ::close(fd6);
    return;  // no IPv6 loopback here
  }
  len = sizeof addr6;
  ::getsockname(fd6, reinterpret_cast<sockaddr*>(&addr6), &len);
  int port6 = ntohs(addr6.sin6_port);
  auto resp6 =
      Do(base::Context::Background(), Request{.url = fmt::format("http://[::1]:{}/x", port6)});
  ::close(fd6);
  ASSERT_FALSE(resp6.has_value());
  EXPECT_EQ(
      resp6.error().Text(),
      fmt::format("Get \"http://[::1]:{0}/x\": dial tcp [::1]:{0}: connection refused", port6));
}

TEST(HttpClientTest, UnknownHostIsNoSuchHost) {
  auto resp = Do(base::Context::Background(), Request{.url = "http://no-such-host.invalid/"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().Text(), HasSubstr("no such host"));
  const TransportError* te = base::As<TransportError>(resp.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind, TransportError::Kind::kNoSuchHost);
}

TEST(HttpClientTest, ResetByPeerAndEarlyCloseAreTransportErrors) {
  struct Case {
    std::string name;
    LoopbackServer::Handler handler;
    std::string text;
    TransportError::Kind kind;
  };
  std::vector<Case> cases = {
      {"reset before reply", [](const RawRequest&, ServerConn& conn) { conn.Reset(); },
       "connection reset by peer", TransportError::Kind::kConnectionReset},
      {"reset mid body",
       [](const RawRequest&, ServerConn& conn) {
         conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
         conn.Reset();
       },
       "connection reset by peer", TransportError::Kind::kConnectionReset},
      {"closed before reply", [](const RawRequest&, ServerConn&) {}, "EOF",
       TransportError::Kind::kEof},
      {"closed mid body",
       [](const RawRequest&, ServerConn& conn) {
         conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
       },
       "unexpected EOF", TransportError::Kind::kEof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.handler);
    auto resp = Do(base::Context::Background(), Request{.url = server.Url("/x")});
    ASSERT_FALSE(resp.has_value());
    EXPECT_THAT(resp.error().Text(), ::testing::EndsWith(": " + c.text));
    EXPECT_THAT(resp.error().Text(), ::testing::StartsWith("Get \"" + server.Url("/x") + "\": "));
    const TransportError* te = base::As<TransportError>(resp.error());
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->kind, c.kind);
  }
}

TEST(HttpClientTest, ResponseSizeCapAppliesWithAndWithoutContentLength) {
  const std::string big(1000, 'x');
  LoopbackServer server([&](const RawRequest& req, ServerConn& conn) {
    if (req.target == "/length") {
      conn.Write(testing::HttpReply(200, big));
    } else {
      conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (int i = 0; i < 10; ++i) conn.Write(fmt::format("64\r\n{}\r\n", big.substr(0, 100)));
      conn.Write("0\r\n\r\n");
    }
  });
  for (std::string path : {"/length", "/chunked"}) {
    SCOPED_TRACE(path);
    Request req{.url = server.Url(path), .max_response_bytes = 999};
    auto resp = Do(base::Context::Background(), req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(base::Is(resp.error(), ErrResponseTooLarge()));
    EXPECT_EQ(resp.error().Text(),
              fmt::format("Get \"{}\": response body exceeds 999 bytes", req.url));

    req.max_response_bytes = 1000;  // exactly at the cap is fine
    auto ok = Do(base::Context::Background(), req);
    ASSERT_TRUE(ok.has_value()) << ok.error().Text();
    EXPECT_EQ(ok->body, big);
  }
}

TEST(HttpClientTest, StoppingFromACallbackEndsTheCallSuccessfully) {
  LoopbackServer server(HoldOpen());
  int chunks = 0;
  auto st = DoStream(base::Context::Background(), Request{.url = server.Url("/")}, nullptr,
                     [&](std::string_view) {
                       ++chunks;
                       return false;
                     });
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(chunks, 1);

  // A headers callback that declines (say, on an error status) stops before any chunk.
  chunks = 0;
  st = DoStream(
      base::Context::Background(), Request{.url = server.Url("/")},
      [](const Response& head) { return head.status != 200; },
      [&](std::string_view) {
        ++chunks;
        return true;
      });
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(chunks, 0);

  // An exception from a callback comes back to the caller, after the transfer is cleaned up.
  EXPECT_THROW(DoStream(base::Context::Background(), Request{.url = server.Url("/")}, nullptr,
                        [](std::string_view) -> bool { throw std::runtime_error("boom"); }),
               std::runtime_error);
}

TEST(HttpClientTest, RedactUrlDropsUserInfoQueryAndFragment) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"https://u:p@host:8443/a/b?key=1#f", "https://host:8443/a/b"},
           {"http://host/path", "http://host/path"},
           {"http://u@host?x=@y", "http://host"},
           {"http://host/p@th?q", "http://host/p@th"},
       }) {
    EXPECT_EQ(RedactUrl(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tallowfen::framework::httpclient
