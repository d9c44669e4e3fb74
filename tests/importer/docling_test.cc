/*
 * Drives the document conversion and chunking client from its pure rules up to whole calls over
 * loopback sockets. Rules, form builders and result parsers are checked directly; the client runs
 * against Standin, an HTTP service that records requests and can be told to fail, or against
 * RawServer where the connection itself must break. A job goes through submission, status polls
 * and result, and the recorded requests show what was sent. Back-off never really waits where a
 * case expects it: a Sleeper passed through ClientOptions notes the durations, so the cases can
 * compare exact delays.
 */
#include "importer/docling.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "convert-standin/standin.h"
#include "errors/user_facing.h"
#include "framework/http/body.h"

namespace tallowfen::importer {
namespace {

using namespace std::chrono_literals;
namespace hc = framework::httpclient;
using convert_standin::Standin;

// One background context for all cases, returned by reference and alive until the process ends.
const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Gives the code of the outermost AppError in the chain. Without one it returns the error's text
// in a form that cannot be mistaken for a code, so a failed comparison shows what really came
// back.
std::string Code(const base::Error& err) {
  const errors::AppError* e = base::As<errors::AppError>(err);
  return e ? e->code : "(none: " + err.Text() + ")";
}

// Records the back-off waits without waiting.
struct Waits {
  // Shared with the sleepers that Fn hands out: the client's copy of the function and the case see
  // the same list.
  std::shared_ptr<std::vector<base::Duration>> seen =
      std::make_shared<std::vector<base::Duration>>();
  Sleeper Fn() const {
    return [seen = seen](const base::Context&, base::Duration d) {
      seen->push_back(d);
      // True tells the client that the wait ran to its end and the next attempt may start; false
      // would stop the retries.
      return true;
    };
  }
};

// The timeout bounds a whole request. The default is generous for loopback; the case with a silent
// server passes a short one.
std::shared_ptr<hc::Client> Http(std::chrono::milliseconds timeout = 10s) {
  hc::ClientOptions o;
  o.default_timeout = timeout;
  return std::make_shared<hc::Client>(o);
}

// The base delay of 5 s gives waits of 5, 10 and 20 s, the numbers the retry cases expect.
Config ConfigFor(const std::string& url) {
  Config c;
  c.url = url;
  c.retry_delay = 5s;
  return c;
}

// A loopback TCP server that reads one request per connection and then either resets the
// connection halfway through a reply, or says nothing.
class RawServer {
 public:
  enum class Mode { kResetMidReply, kSilent };
  // The port in the address stays 0, so the system picks a free one and getsockname reads it back.
  // The thread starts last, in the body, when the socket listens and the members declared after
  // thread_ are initialised as well.
  explicit RawServer(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The join must come before the sockets are closed: the thread still polls fd_ and adds to
  // silent_, which has no lock. After the join the destructor is the sole user of both.
  ~RawServer() {
    stop_ = true;
    thread_.join();
    for (int c : silent_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Atomic behind the accessor, since a case reads the count while the serving thread is still
  // running.
  int connections() const { return connections_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop look at stop_ again when nobody connects, so destruction
      // does not hang in poll.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      std::string got;
      char buf[4096];
      // Reads to the blank line that ends the request head. The head may arrive in several pieces,
      // so the search runs over all the bytes collected so far.
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, n);
      }
      if (mode_ == Mode::kSilent) {
        // The socket is kept open, not closed: a close would reach the client as an end of stream,
        // and the case needs a reply that never comes.
        silent_.push_back(c);
        continue;
      }
      // The head promises 100 bytes of body but 7 follow, so the client is still reading when the
      // connection is reset.
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Content-Length: 100\r\n\r\n{\"task_";
      (void)!::write(c, head.data(), head.size());
      linger l{1, 0};  // close with a reset
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(c);
    }
  }

  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<int> silent_;
};

// Gives a port that refuses connections: the system assigns it, the number is read back, and the
// socket is closed without ever listening.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---- Rules

TEST(RulesTest, BaseURLRetryDelaysAndRetryTest) {
  // An empty URL falls back to the local default. One trailing slash is removed, not all of them,
  // as the third line shows.
  EXPECT_EQ(NormalizeBaseURL(""), "http://localhost:5001");
  EXPECT_EQ(NormalizeBaseURL("http://docling:5001/"), "http://docling:5001");
  EXPECT_EQ(NormalizeBaseURL("http://docling:5001//"), "http://docling:5001/");

  // The delay is the base doubled once per earlier retry: 5 s at attempt 2 gives 5 * 4 = 20 s. A
  // base of zero or less is replaced by 2 s, so attempt 1 gives 4 s. The result is capped at 120
  // s, which 100 * 2 exceeds.
  EXPECT_EQ(RetryDelay(5s, 0), 5s);
  EXPECT_EQ(RetryDelay(5s, 2), 20s);
  EXPECT_EQ(RetryDelay(0s, 1), 4s);
  EXPECT_EQ(RetryDelay(-1s, 0), 2s);
  EXPECT_EQ(RetryDelay(100s, 1), 120s);
  EXPECT_EQ(RetryDelay(1500ms, 3), 12s);

  // A text naming an unreachable target wins over one naming a passing fault, so "connection
  // reset" together with "no route to host" is not retried. A refused connection is not retried
  // either.
  const std::pair<const char*, bool> retry[] = {
      {"Post \"http://h/x\": dial tcp 127.0.0.1:1: connection refused", false},
      {"read tcp: connection reset by peer", true},
      {"dial tcp: i/o timeout", true},
      {"lookup docling: no such host", true},
      {"write: broken pipe", true},
      {"connection reset but also no route to host", false},
      {"Timeout waiting", false},  // case-sensitive
      {"unexpected EOF", false},
  };
  for (const auto& [text, want] : retry) EXPECT_EQ(IsRetryableError(text), want) << text;
  // Unlike the retry test, this match ignores case.
  EXPECT_TRUE(IsConnectionError("dial tcp: Connection Refused"));
  EXPECT_FALSE(IsConnectionError("connection reset by peer"));
}

// The HTTP client's class of a transport failure decides, whatever its text says; an error of
// another client, or of the class kOther, is judged by its text.
TEST(RulesTest, TheTransportFailureClassDecidesRetryAndUnreachable) {
  using Kind = hc::TransportError::Kind;
  struct Case {
    Kind kind;
    bool retry;
    bool unreachable;
  };
  // No class is both retried and unreachable. An end of stream and a TLS failure are neither, so
  // they end the call without being reported as a connection problem.
  const Case cases[] = {
      {Kind::kTimeout, true, false},
      {Kind::kConnectionReset, true, false},
      {Kind::kBrokenPipe, true, false},
      {Kind::kNoSuchHost, true, false},
      {Kind::kConnectionRefused, false, true},
      {Kind::kNetworkUnreachable, false, true},
      {Kind::kHostUnreachable, false, true},
      {Kind::kEof, false, false},
      {Kind::kTls, false, false},
  };
  for (const Case& c : cases) {
    // A text that says the opposite of the class, wrapped as a call's failure.
    const char* text = c.retry ? "dial tcp: connection refused" : "read tcp: connection reset";
    // The class sits on the inner error, so both functions must look through the wrapping to find
    // it.
    base::Error err("Post \"http://h/x\"",
                    base::Error::WithPayload(std::string(text), hc::TransportError{c.kind}));
    EXPECT_EQ(IsRetryableError(err), c.retry) << static_cast<int>(c.kind);
    EXPECT_EQ(IsConnectionError(err), c.unreachable) << static_cast<int>(c.kind);
  }
  // The class kOther says nothing about the cause, so the text decides, and "connection reset" is
  // retried.
  const base::Error other = base::Error::WithPayload(std::string("read tcp: connection reset"),
                                                     hc::TransportError{Kind::kOther});
  EXPECT_TRUE(IsRetryableError(other));
  EXPECT_TRUE(IsConnectionError(base::Error("dial tcp 127.0.0.1:1: connection refused")));
  EXPECT_FALSE(IsRetryableError(base::Error("dial tcp 127.0.0.1:1: connection refused")));
}

// ---- Forms

// The parts of a built form: (name, filename or "-", content).
std::vector<std::tuple<std::string, std::string, std::string>> Parts(const hc::Request& r) {
  // Splits the body with plain searches, independent of the code that built it; the boundary comes
  // from the request's own Content-Type.
  auto boundary = framework::http::MultipartBoundary(*r.headers.Get("Content-Type"));
  EXPECT_TRUE(boundary);
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  std::string delim = "--" + *boundary;
  std::string_view body = r.body;
  size_t pos = body.find(delim);
  // The closing delimiter is followed by two more dashes, and that ends the walk.
  while (pos != std::string_view::npos && body.substr(pos + delim.size(), 2) != "--") {
    // Skips the delimiter and the line break after it, to where the part's headers begin.
    size_t head = pos + delim.size() + 2;
    size_t head_end = body.find("\r\n\r\n", head);
    std::string_view headers = body.substr(head, head_end - head);
    // The line break before a delimiter belongs to the delimiter, so it is searched for together
    // with it and stays out of the content.
    size_t next = body.find("\r\n" + delim, head_end);
    std::string content(body.substr(head_end + 4, next - head_end - 4));
    auto disposition = headers.substr(0, headers.find("\r\n"));
    // The two fallbacks differ on purpose in the output: "?" marks a part without a name, "-" a
    // plain field without a file name.
    auto name = framework::http::HeaderParam(disposition, "name").value_or("?");
    auto filename = framework::http::HeaderParam(disposition, "filename").value_or("-");
    out.emplace_back(name, filename, content);
    // Steps over the line break, so that pos again points at the dashes of a delimiter, as the
    // loop condition expects.
    pos = next + 2;
  }
  return out;
}

TEST(FormTest, ConversionAndChunkingPartsInOrder) {
  ConversionRequest conv;
  // The length is given because the data contains a zero byte, where a plain literal would end: 4
  // + 1 + 3 = 8 bytes. The content must survive the form whole.
  conv.file_data = std::string("%PDF\0bin", 8);
  conv.mime_type = "application/pdf";
  auto built = NewDoclingConversionRequestBuilder()(Bg(), conv);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->method, "POST");
  // The builder leaves the address open; the client adds its base URL and the path given to
  // SubmitTask.
  EXPECT_TRUE(built->url.empty());
  ASSERT_EQ(built->headers.fields().size(), 1u);
  EXPECT_TRUE(built->headers.Get("Content-Type")->starts_with("multipart/form-data; boundary="));
  using P = std::tuple<std::string, std::string, std::string>;
  // No file name was set, so the part gets the stand-by name "file". The declared type is a PDF,
  // which switches text recognition on.
  EXPECT_EQ(Parts(*built), (std::vector<P>{{"files", "file", conv.file_data},
                                           {"to_formats", "-", "md"},
                                           {"do_ocr", "-", "true"}}));
  // The file part is sent as plain bytes whatever the request's MIME type is; that type shows in
  // do_ocr instead.
  EXPECT_NE(built->body.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  conv.mime_type = "text/markdown";
  // Index 2 is the do_ocr field, which turns to "false" for a Markdown source.
  EXPECT_EQ(std::get<2>(Parts(*NewDoclingConversionRequestBuilder()(Bg(), conv))[2]), "false");

  ChunkingRequest chunk{.max_tokens = 512,
                        .tokenizer = "sentence-transformers/all-MiniLM-L6-v2",
                        .merge_peers = true,
                        .content = "# Title\n\ntext",
                        .filename = "doc.md"};
  auto form = NewDoclingChunkingRequestBuilder()(Bg(), chunk);
  ASSERT_TRUE(form);
  // The comparison covers order, names and values. The first four values after the file name come
  // partly from the request; the rest are fixed settings that the builder adds itself.
  EXPECT_EQ(Parts(*form), (std::vector<P>{{"files", "doc.md", "# Title\n\ntext"},
                                          {"chunking_max_tokens", "-", "512"},
                                          {"chunking_tokenizer", "-", chunk.tokenizer},
                                          {"chunking_merge_peers", "-", "true"},
                                          {"chunking_include_raw_text", "-", "false"},
                                          {"chunking_use_markdown_tables", "-", "false"},
                                          {"include_converted_doc", "-", "false"},
                                          {"target_type", "-", "inbody"},
                                          {"convert_to_formats", "-", "md"},
                                          {"convert_do_ocr", "-", "false"},
                                          {"convert_force_ocr", "-", "false"},
                                          {"convert_include_images", "-", "true"}}));
}

TEST(FormTest, FileNameIsEscapedAndBoundaryAvoidsTheContent) {
  ConversionRequest conv;
  // The quote and the backslash need escaping inside the quoted file name. The line break has to
  // disappear, or the rest of the name would become a header line of its own.
  conv.file_name = "a\"b\\c\r\nContent-Type: text/evil.pdf";
  conv.file_data = "data";
  auto built = NewDoclingConversionRequestBuilder()(Bg(), conv);
  ASSERT_TRUE(built);
  EXPECT_NE(built->body.find("filename=\"a\\\"b\\\\cContent-Type: text/evil.pdf\"\r\n"),
            std::string::npos)
      << built->body;
  // Reading the parameter back undoes the escaping but does not bring the line break back.
  EXPECT_EQ(std::get<1>(Parts(*built)[0]), "a\"b\\cContent-Type: text/evil.pdf");
}

// ---- Against the stand-in service

TEST(ClientTest, ConvertAndChunkThroughTheService) {
  // With one pending poll, the first status request of a job answers "pending" and the second
  // gives the final state.
  Standin service({.pending_polls = 1});
  ASSERT_TRUE(service.ok());
  // The extra slash must vanish when the paths are joined; the recorded paths below would
  // otherwise start with two slashes.
  Config config = ConfigFor(service.url() + "/");
  auto conversion = NewConversionService(config, Http());
  ConversionRequest conv{
      .file_data = "# Hello\n\nWorld", .file_name = "hello.md", .mime_type = "text/markdown"};
  auto id = conversion->SubmitTask(Bg(), conv);
  ASSERT_TRUE(id) << id.error().Text();
  auto pending = conversion->GetTaskStatus(Bg(), *id);
  ASSERT_TRUE(pending) << pending.error().Text();
  EXPECT_EQ(pending->task_status, "pending");
  EXPECT_EQ(pending->task_id, *id);
  auto done = conversion->GetTaskStatus(Bg(), *id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->task_status, "success");
  EXPECT_FALSE(done->error);
  auto result = conversion->GetTaskResult(Bg(), *id);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_NE(result->markdown.find("Hello"), std::string::npos);
  EXPECT_EQ(result->metadata, (std::map<std::string, std::string>{{"provider", "docling"}}));

  std::vector<convert_standin::RecordedRequest> seen = service.Requests();
  // One submission, two polls and one result: four requests, so the chunking submission further
  // down is at index 4.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].path, "/v1/convert/file/async");
  EXPECT_EQ(seen[0].file_names, std::vector<std::string>{"hello.md"});
  EXPECT_EQ(seen[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                {"to_formats", "md"}, {"do_ocr", "false"}}));
  EXPECT_EQ(seen[1].path, "/v1/status/poll/" + *id);
  EXPECT_EQ(seen[3].path, "/v1/result/" + *id);

  auto chunking = NewChunkingService(config, Http());
  ChunkingRequest chunk{.max_tokens = 64,
                        .tokenizer = "t",
                        .merge_peers = true,
                        .content = "# A\n\nalpha\n\n# B\n\nbeta",
                        .filename = "doc.md"};
  auto cid = chunking->SubmitTask(Bg(), chunk);
  ASSERT_TRUE(cid) << cid.error().Text();
  // Two polls again, to get past the pending answer before the result is fetched.
  ASSERT_TRUE(chunking->GetTaskStatus(Bg(), *cid));
  ASSERT_TRUE(chunking->GetTaskStatus(Bg(), *cid));
  auto chunks = chunking->GetTaskResult(Bg(), *cid);
  ASSERT_TRUE(chunks) << chunks.error().Text();
  ASSERT_FALSE(chunks->chunks.empty());
  EXPECT_EQ(chunks->chunks[0].filename, "doc.md");
  EXPECT_EQ(service.Requests()[4].Field("chunking_max_tokens"), "64");

  // A failed job is a status, not an error.
  service.FailTasks("boom");
  auto failing = conversion->SubmitTask(Bg(), conv);
  ASSERT_TRUE(failing);
  // The first poll is the pending one; the failure and its text arrive with the second.
  ASSERT_TRUE(conversion->GetTaskStatus(Bg(), *failing));
  auto failed = conversion->GetTaskStatus(Bg(), *failing);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->task_status, "failure");
  EXPECT_EQ(failed->error, "boom");
}

TEST(ClientTest, ApiKeyAndHeadersGoOnEveryRequest) {
  Standin service;
  ASSERT_TRUE(service.ok());
  Config config = ConfigFor(service.url());
  // The key is sent in a header of its own, next to the headers from the configuration, on
  // submission, poll and result alike.
  config.api_key = "secret-key";
  config.headers = {{"x-tenant", "t1"}};
  auto conversion = NewConversionService(config, Http());
  auto id = conversion->SubmitTask(Bg(), {.file_data = "x", .file_name = "a.md"});
  ASSERT_TRUE(id) << id.error().Text();
  ASSERT_TRUE(conversion->GetTaskStatus(Bg(), *id));
  ASSERT_TRUE(conversion->GetTaskResult(Bg(), *id));
  auto seen = service.Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    // Header names do not depend on case in HTTP, so the lookup finds "x-tenant" as "X-Tenant"
    // too.
    EXPECT_EQ(r.Header("X-Api-Key"), "secret-key") << r.path;
    EXPECT_EQ(r.Header("X-Tenant"), "t1") << r.path;
  }
}

TEST(ClientTest, RetriesOverloadedRepliesWithBackOff) {
  Standin service;
  ASSERT_TRUE(service.ok());
  Waits waits;
  Config config = ConfigFor(service.url());
  auto api = std::make_shared<DoclingClient>(config.url, Http(), config,
                                             ClientOptions{.sleeper = waits.Fn()});
  // Builds a fresh request for each call, so that one submission cannot affect the next.
  auto submit = [&] {
    auto req = NewDoclingConversionRequestBuilder()(Bg(), {.file_data = "x", .file_name = "a.md"});
    return api->SubmitTask(Bg(), "/v1/convert/file/async", *req);
  };

  // 429 and 500 are retried, and the third attempt succeeds.
  service.FailSubmissions(429, 1);
  ASSERT_TRUE(submit());
  service.FailSubmissions(500, 2);
  ASSERT_TRUE(submit());
  // The first 5 s belong to the 429 call, the following 5 and 10 s to the one that failed twice.
  // The back-off starts afresh with each call.
  EXPECT_EQ(*waits.seen, (std::vector<base::Duration>{5s, 5s, 10s}));

  // A 503 on every attempt: four attempts, waits of 5, 10 and 20 s, then the status check.
  waits.seen->clear();
  service.FailStatusPolls(503, 4);
  // Counted before the call, so that the difference gives the attempts of this call alone.
  size_t before = service.CountRequests("/v1/status/poll/");
  auto st = api->GetTaskStatus(Bg(), "task-1");
  ASSERT_FALSE(st);
  EXPECT_EQ(Code(st.error()), "http_error");
  EXPECT_EQ(service.CountRequests("/v1/status/poll/") - before, 4u);
  EXPECT_EQ(*waits.seen, (std::vector<base::Duration>{5s, 10s, 20s}));
  const std::string url = service.url() + "/v1/status/poll/task-1";
  // After the last attempt the error holds the status, the URL and the reply's body, so the cause
  // can be read from the message.
  EXPECT_EQ(base::As<errors::AppError>(st.error())->message,
            "HTTP error 503: status check failed for URL " + url +
                " with status 503: {\"detail\":\"Injected failure\"}");

  // 501 is answered at once.
  waits.seen->clear();
  service.FailSubmissions(501, 1);
  auto not_implemented = submit();
  ASSERT_FALSE(not_implemented);
  EXPECT_EQ(Code(not_implemented.error()), "http_error");
  // No recorded wait proves that 501 is not treated like the retried 500 and 503.
  EXPECT_TRUE(waits.seen->empty());

  // A reply without a task id, or with one that is no path segment.
  const std::pair<const char*, const char*> replies[] = {
      {R"({"status":"pending"})", "task submission did not return task_id"},
      {R"({"task_id":""})", "task submission did not return task_id"},
      {R"({"task_id":"../result/x"})", "unusable task_id"},
      {R"({"task_id":7})", "failed to decode task submission response"},
      {"not json", "failed to decode task submission response"},
  };
  for (const auto& [body, want] : replies) {
    // An accepted status with a chosen body: the request itself works, and the fault lies in what
    // the reply says. The id "../result/x" is refused because ids are later put into a URL path.
    service.FailSubmissions(202, 1, body);
    auto r = submit();
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(Code(r.error()), "task_submission_failed");
    EXPECT_NE(r.error().Text().find(want), std::string::npos) << r.error().Text();
  }
  // 201 counts as accepted too, not just 202.
  service.FailSubmissions(201, 1, R"({"task_id":"t-201"})");
  EXPECT_EQ(submit().value_or(""), "t-201");
}

TEST(ClientTest, LoggedUrlsCarryNoUserInfo) {
  Standin service;
  ASSERT_TRUE(service.ok());
  // Four failures use up all four attempts, so both the retry lines and the final failure line are
  // logged.
  service.FailSubmissions(503, 4);
  auto writer = std::make_shared<log::CaptureWriter>();
  Waits waits;
  std::string url = service.url();
  // Puts a user and a password right after the two slashes, the place where a URL carries them.
  url.insert(url.find("//") + 2, "user:hunter2@");
  auto api = std::make_shared<DoclingClient>(
      url, Http(), ConfigFor(url),
      ClientOptions{.sleeper = waits.Fn(), .logger = log::Logger().Output(writer)});
  auto req = NewDoclingConversionRequestBuilder()(Bg(), {.file_data = "x"});
  auto r = api->SubmitTask(Bg(), "/v1/convert/file/async", *req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("hunter2"), std::string::npos) << r.error().Text();
  std::vector<std::string> lines = writer->Lines();
  ASSERT_EQ(lines.size(), 4u);  // three retries, then the failed reply
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    // The address itself must stay in the line; leaving the whole URL out would also hide the
    // password but make the log useless.
    EXPECT_NE(line.find(service.url() + "/v1/convert/file/async"), std::string::npos) << line;
  }
}

TEST(ClientTest, TaskIdsAreOnePathSegment) {
  Standin service;
  ASSERT_TRUE(service.ok());
  auto api = std::make_shared<DoclingClient>(service.url(), Http(), ConfigFor(service.url()));
  // These ids would climb out of the path, add a segment, start a query or fragment, or leave the
  // segment empty. Both calls refuse them before anything is sent, as the empty request list below
  // shows.
  for (const char* bad : {"..", ".", "a/b", "a?b", "a#b", ""}) {
    auto st = api->GetTaskStatus(Bg(), bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(Code(st.error()), "task_status_check_failed");
    auto r = api->GetTaskResult(Bg(), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(Code(r.error()), "task_result_retrieval_failed");
  }
  EXPECT_TRUE(service.Requests().empty());
  // A blank and a percent sign are allowed. They are escaped on the way and the service records
  // the decoded path, so the id arrives unchanged.
  auto spaced = api->GetTaskStatus(Bg(), "a b%");
  ASSERT_FALSE(spaced);  // unknown task: 404
  EXPECT_EQ(Code(spaced.error()), "http_error");
  EXPECT_EQ(service.Requests().back().path, "/v1/status/poll/a b%");
}

TEST(ClientTest, TransportFailures) {
  Waits waits;
  // Connection refused ends the call at once.
  const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort());
  auto api = std::make_shared<DoclingClient>(refused, Http(), ConfigFor(refused),
                                             ClientOptions{.sleeper = waits.Fn()});
  // The form does not matter here, since no connection is made to send it.
  auto r = api->SubmitTask(Bg(), "/v1/convert/file/async", hc::Request{.method = "POST"});
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "connection_failed");
  EXPECT_NE(r.error().Text().find("connection refused"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(waits.seen->empty());
  // Through a status request it arrives wrapped.
  auto st = api->GetTaskStatus(Bg(), "t");
  ASSERT_FALSE(st);
  EXPECT_EQ(Code(st.error()), "task_status_check_failed");
  // The codes are listed from the outside in: the status check wraps the connection failure, so
  // Code sees the outer one while the cause stays available.
  EXPECT_EQ(errors::CollectAppErrorCodes(st.error()),
            (std::vector<std::string>{"task_status_check_failed", "connection_failed"}));

  // A reset in the middle of a reply is retried, then reported with the attempts made.
  RawServer reset(RawServer::Mode::kResetMidReply);
  auto reset_api = std::make_shared<DoclingClient>(reset.url(), Http(), ConfigFor(reset.url()),
                                                   ClientOptions{.sleeper = waits.Fn()});
  auto rr = reset_api->SubmitTask(Bg(), "/v1/convert/file/async", hc::Request{.method = "POST"});
  ASSERT_FALSE(rr);
  EXPECT_EQ(Code(rr.error()), "task_submission_failed");
  // One first attempt and three retries make four, and the server counts one connection for each.
  EXPECT_NE(rr.error().Text().find("request failed after 4 attempts"), std::string::npos)
      << rr.error().Text();
  EXPECT_NE(rr.error().Text().find("connection reset"), std::string::npos) << rr.error().Text();
  EXPECT_EQ(reset.connections(), 4);
  // The refused connection added no waits, so the list holds those of this call alone.
  EXPECT_EQ(*waits.seen, (std::vector<base::Duration>{5s, 10s, 20s}));

  // A reply that never comes ends at the client's own deadline, which is not retried.
  waits.seen->clear();
  RawServer silent(RawServer::Mode::kSilent);
  auto silent_api = std::make_shared<DoclingClient>(
      silent.url(), Http(300ms), ConfigFor(silent.url()), ClientOptions{.sleeper = waits.Fn()});
  // The deadline of 300 ms belongs to the client. It ends the call after one attempt, although a
  // timeout reported by the transport is of a class that is retried.
  auto sr = silent_api->GetTaskResult(Bg(), "t");
  ASSERT_FALSE(sr);
  EXPECT_EQ(Code(sr.error()), "task_result_retrieval_failed");
  EXPECT_NE(sr.error().Text().find("request failed after 1 attempts"), std::string::npos)
      << sr.error().Text();
  EXPECT_TRUE(waits.seen->empty());
}

TEST(ClientTest, CancelDuringBackOff) {
  Standin service;
  ASSERT_TRUE(service.ok());
  // More failures than a call has attempts, so the service cannot start succeeding, and a single
  // recorded request shows that cancelling stopped the retries.
  service.FailSubmissions(503, 10);
  auto [ctx, cancel] = base::WithCancel(Bg());
  // Cancels in the middle of the wait and then returns false, as a real sleeper does when its
  // context ends early.
  Sleeper cancelling = [&cancel](const base::Context& c, base::Duration) {
    cancel();
    return !c.Done();
  };
  Config config = ConfigFor(service.url());
  auto api = std::make_shared<DoclingClient>(service.url(), Http(), config,
                                             ClientOptions{.sleeper = cancelling});
  auto req = NewDoclingConversionRequestBuilder()(ctx, {.file_data = "x"});
  auto r = api->SubmitTask(ctx, "/v1/convert/file/async", *req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().Text();
  // A code would mean that the cancellation had been wrapped in an AppError, and Code starts with
  // "(none" when there is none.
  EXPECT_EQ(Code(r.error()).rfind("(none", 0), 0u);  // the context's own error, unwrapped
  EXPECT_EQ(service.CountRequests("/v1/convert"), 1u);

  auto st = api->GetTaskStatus(ctx, "t");  // already cancelled
  ASSERT_FALSE(st);
  // Here the cancellation is wrapped, in contrast to the submission, but base::Is still finds it
  // inside.
  EXPECT_EQ(Code(st.error()), "task_status_check_failed");
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
}

// A provider that names another client after a failure.
class SwitchingProvider : public APIProvider {
 public:
  // Passing the same client twice stands for a provider that has no alternative to offer.
  SwitchingProvider(std::shared_ptr<DoclingAPI> first, std::shared_ptr<DoclingAPI> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  base::Result<std::shared_ptr<DoclingAPI>> GetService() override { return first_; }
  // The answer does not depend on the error; the service compares it with the client that failed.
  base::Result<std::shared_ptr<DoclingAPI>> OnErrorService(const base::Error&) override {
    return second_;
  }
  base::Status Close() override { return base::Ok(); }

 private:
  std::shared_ptr<DoclingAPI> first_, second_;
};

TEST(TaskServiceTest, FailedSubmissionIsRepeatedOnceOnTheAlternative) {
  Standin primary, fallback;
  ASSERT_TRUE(primary.ok() && fallback.ok());
  // 501 is not retried by the client, so the failure reaches the service at once and no real
  // back-off is waited for.
  primary.FailSubmissions(501, 1);
  auto a = std::make_shared<DoclingClient>(primary.url(), Http(), ConfigFor(primary.url()));
  auto b = std::make_shared<DoclingClient>(fallback.url(), Http(), ConfigFor(fallback.url()));
  auto service = NewAsyncTaskService<ConversionRequest, ConversionResponse>(
      std::make_shared<SwitchingProvider>(a, b), "/v1/convert/file/async",
      NewDoclingConversionRequestBuilder(), NewDoclingConversionResponseParser());
  auto id = service->SubmitTask(Bg(), {.file_data = "# x", .file_name = "x.md"});
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(primary.CountRequests("/v1/convert"), 1u);
  EXPECT_EQ(fallback.CountRequests("/v1/convert"), 1u);
  // The repeated submission carries the file as well, not just the path, so the alternative gets a
  // complete form.
  EXPECT_EQ(fallback.Requests()[0].file_names, std::vector<std::string>{"x.md"});

  // The same client after the failure: the first error is returned.
  primary.FailSubmissions(501, 1);
  auto same = NewAsyncTaskService<ConversionRequest, ConversionResponse>(
      std::make_shared<SwitchingProvider>(a, a), "/v1/convert/file/async",
      NewDoclingConversionRequestBuilder(), NewDoclingConversionResponseParser());
  auto failed = same->SubmitTask(Bg(), {.file_data = "# x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(Code(failed.error()), "http_error");
  // The count rose by one, from 1 to 2: with the same client on offer the submission is not
  // repeated.
  EXPECT_EQ(primary.CountRequests("/v1/convert"), 2u);
}

// ---- Result parsers

TEST(ParserTest, ConversionAndChunkingResults) {
  auto conv = NewDoclingConversionResponseParser();
  // The service gives the time in seconds as a fraction; 1.5 becomes 1500 ms.
  auto ok = conv(hc::Response{
      200, {}, R"({"status":"success","processing_time":1.5,"document":{"md_content":"# A"}})"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->markdown, "# A");
  EXPECT_EQ(ok->processing_time, 1500ms);
  // A missing document and an empty Markdown text have messages of their own. A value of the wrong
  // type and a body that is no JSON share the decoding message.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"status":"success"})", "document not found in result response"},
      {R"({"document":{"md_content":""}})", "failed to get markdown from result response"},
      {R"({"document":{"md_content":3}})", "failed to decode conversion result"},
      {R"({"document":"x"})", "failed to decode conversion result"},
      {"[", "failed to decode conversion result"},
  };
  for (const auto& [body, want] : bad) {
    auto r = conv(hc::Response{200, {}, body});
    ASSERT_FALSE(r) << body;
    // The wanted text must stand at the start; details of the cause may follow it.
    EXPECT_EQ(r.error().Text().rfind(want, 0), 0u) << r.error().Text();
  }

  auto chunking = NewDoclingChunkingResponseParser();
  // An empty list of chunks is a valid result, while empty Markdown is an error in a conversion.
  auto empty = chunking(hc::Response{200, {}, R"({"chunks":[],"processing_time":0.25})"});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->chunks.empty());
  EXPECT_EQ(empty->processing_time, 250ms);
  auto full = chunking(hc::Response{200, {}, R"({"chunks":[
      {"filename":"d.md","chunk_index":4,"text":"t","num_tokens":2,"headings":["H"],
       "page_numbers":[1,2],"metadata":{"k":1}}],"documents":[{"x":1}]})"});
  ASSERT_TRUE(full) << full.error().Text();
  ASSERT_EQ(full->chunks.size(), 1u);
  // The index is taken from the reply, not from the position in the list, where this chunk would
  // be 0.
  EXPECT_EQ(full->chunks[0].chunk_index, 4);
  EXPECT_EQ(full->chunks[0].page_numbers, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(full->documents.size(), 1u);
  // A fraction is not rounded to an index; the whole result is refused.
  auto wrong = chunking(hc::Response{200, {}, R"({"chunks":[{"chunk_index":1.5}]})"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text().rfind("failed to decode chunking result", 0), 0u);

  // The stored form: optional keys left out, nanoseconds, and read back whole.
  nlohmann::ordered_json stored = ChunkingResultToJson(*full);
  // The reply had no processing time, and it is stored as 0, not left out. The text also fixes the
  // order of the keys, which ordered_json keeps as written.
  EXPECT_EQ(stored.dump(),
            R"({"chunks":[{"filename":"d.md","chunk_index":4,"text":"t","num_tokens":2,)"
            R"("headings":["H"],"page_numbers":[1,2],"metadata":{"k":1}}],"documents":[{"x":1}],)"
            R"("processing_time":0})");
  auto back = ChunkingResultFromJson(nlohmann::json::parse(stored.dump()));
  ASSERT_TRUE(back);
  // Compares the stored forms, so a field lost while reading back would show up as a missing or
  // changed key.
  EXPECT_EQ(ChunkingResultToJson(*back), stored);
}

}  // namespace
}  // namespace tallowfen::importer
