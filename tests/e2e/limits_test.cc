// What a client may make the real binary hold: idle connections past the descriptor limit, more
// connections from one address than it allows, uploads far larger than a buffer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "e2e/harness.h"
#include "testing/wait.h"

namespace tallowfen::e2e {
namespace {

using nlohmann::json;
using tallowfen::testing::WaitFor;
using Clock = std::chrono::steady_clock;

// A raw TCP connection to 127.0.0.1:port from a chosen loopback source address.
class RawConn {
 public:
  RawConn(int port, const char* source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(size_t(n));
    }
    return true;
  }

  // What the server sent until it closed the connection or `timeout` passed (`closed` tells).
  std::string Read(Millis timeout, bool& closed) {
    std::string out;
    closed = false;
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(std::max<long>(left, 0))) <= 0) {
        if (Clock::now() >= deadline) return out;
        continue;
      }
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        return out;
      }
      out.append(buf, size_t(n));
    }
  }

  // A request with "Connection: close"; the reply as sent.
  std::string Get(std::string_view path, Millis timeout = Millis(60'000)) {
    if (!Send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", path)))
      return {};
    bool closed = false;
    return Read(timeout, closed);
  }

 private:
  int fd_ = -1;
};

int PortOf(const Server& server) {
  std::string url = server.Url();
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// A line of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long ProcStatusKib(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(std::string(key) + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Bytes that are no text (and hold no line that could end a form part).
std::string Content(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = char((i * 131) >> 7);
  return out;
}

size_t LogCount(std::string_view output, std::string_view message) {
  size_t n = 0;
  for (const json& e : LogEntries(output)) n += e.value("message", "") == message;
  return n;
}

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
    ASSERT_TRUE(convert_.ok());
    // This process holds hundreds of sockets below.
    rlimit rl{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }

  std::unique_ptr<Server> StartServer(std::string server_yaml,
                                      std::optional<uint64_t> max_open_files = std::nullopt) {
    ServerOptions o;
    o.config.importer_url = convert_.url();
    o.config.server_yaml = std::move(server_yaml);
    o.max_open_files = max_open_files;
    // Under AddressSanitizer freed memory waits in a quarantine, which counts as resident; a
    // small one keeps the memory figures about what the server holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = asan ? asan : "";
    o.env["ASAN_OPTIONS"] =
        asan_options + (asan_options.empty() ? "" : ":") + "quarantine_size_mb=1";
    auto server = std::make_unique<Server>(std::move(o));
    EXPECT_TRUE(server->Start()) << server->Stderr();
    return server;
  }

  Standin convert_;
};

TEST_F(LimitsTest, IdleConnectionsPastTheDescriptorLimitLeaveTheServerServing) {
  constexpr uint64_t kLimit = 256;
  auto server = StartServer("  max_connections_per_address: -1\n", kLimit);
  ASSERT_TRUE(server->process() && server->process()->Running());
  bool logged_limit = false;
  for (const json& e : LogEntries(server->Stderr()))
    logged_limit |= e.value("message", "") == "Open file limit" && e.value("limit", 0) == kLimit;
  EXPECT_TRUE(logged_limit) << "the limit in force is logged at start";

  const int port = PortOf(*server);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (uint64_t i = 0; i < 3 * kLimit; ++i) {
    idle.push_back(std::make_unique<RawConn>(port, "127.0.0.2"));
    ASSERT_TRUE(idle.back()->ok()) << i;
  }
  // Health is answered while every idle connection is still held by the client.
  for (int i = 0; i < 3; ++i) {
    HttpReply health = Http("GET", server->Url("/api/health"));
    EXPECT_EQ(health.status, 200) << health.body;
  }
  // The server made room by closing idle connections, the newest ones first: the oldest are kept.
  size_t shed = 0;
  for (auto& c : idle) {
    bool closed = false;
    c->Read(Millis(1), closed);
    shed += closed;
  }
  EXPECT_GT(shed, 0u);
  bool oldest_closed = false;
  idle.front()->Read(Millis(1), oldest_closed);
  EXPECT_FALSE(oldest_closed);

  idle.clear();
  EXPECT_TRUE(WaitFor([&] { return Http("GET", server->Url("/api/health")).status == 200; },
                      std::chrono::seconds(30), std::chrono::milliseconds(100)));
  HttpReply records = Http("GET", server->Url("/api/collections/users/records"));
  EXPECT_NE(records.status, 0) << records.body;
  EXPECT_LT(records.status, 500) << records.body;
  // Accept failures, if any, are logged once per burst, not once per attempt.
  EXPECT_LE(LogCount(server->Stderr(), "Failed to accept a connection"), 5u);
  EXPECT_EQ(server->Stop(), 0) << server->Stderr().substr(0, 4000);
}

TEST_F(LimitsTest, ConnectionsOverTheCapOfAnAddressAreRefused) {
  auto server = StartServer("  max_connections_per_address: 8\n");
  const int port = PortOf(*server);
  // The harness's own calls come from 127.0.0.1; this client is 127.0.0.3.
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawConn>(port, "127.0.0.3"));
    ASSERT_TRUE(held.back()->ok());
  }
  for (int i = 0; i < 3; ++i) {
    RawConn extra(port, "127.0.0.3");
    ASSERT_TRUE(extra.ok());
    bool closed = false;
    std::string reply = extra.Read(Millis(30'000), closed);
    EXPECT_TRUE(closed) << "connection " << i << " over the cap was left open";
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << reply;
    std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    EXPECT_EQ(
        json::parse(body, nullptr, false),
        json({{"status", 503}, {"message", "Too many connections."}, {"data", json::object()}}))
        << body;
  }
  // The held connections still work, and other addresses are served.
  EXPECT_TRUE(held[0]->Get("/api/health").starts_with("HTTP/1.1 200 "));
  RawConn other(port, "127.0.0.4");
  EXPECT_TRUE(other.Get("/api/health").starts_with("HTTP/1.1 200 "));
  // A place freed by a closed connection is taken again.
  held.clear();
  EXPECT_TRUE(WaitFor(
      [&] { return RawConn(port, "127.0.0.3").Get("/api/health").starts_with("HTTP/1.1 200 "); },
      std::chrono::seconds(30), std::chrono::milliseconds(50)));
  EXPECT_EQ(server->Stop(), 0);
}

TEST_F(LimitsTest, UploadsAreNotHeldInMemoryAndOversizedOnesAreRefused) {
  auto server = StartServer("  multipart_body_limit: 50000000\n");
  Session user = InitializeFirstUser(*server, "ada@example.com", "password123");
  ASSERT_FALSE(user.token.empty()) << user.record.dump();
  std::string account = user.record.value("account", "");
  HttpReply ws = HttpJson("POST", server->Url("/api/collections/vq_workspaces/records"),
                          {{"name", "big"}, {"account", account}}, user.Auth());
  ASSERT_EQ(ws.status, 200) << ws.body;

  constexpr size_t kFileBytes = 40 << 20;
  auto form_with = [&](size_t file_bytes) {
    MultipartForm form;
    form.AddField("workspace_id", ws.Json().value("id", ""));
    form.AddField("account", account);
    form.AddField("original_filename", "big.bin");
    form.AddField("binary_checksum", std::string(64, 'a'));
    form.AddFile("file_data", "big.bin", "application/octet-stream", Content(file_bytes));
    return form;
  };
  MultipartForm form = form_with(kFileBytes);
  const std::string body = form.Body();
  const pid_t pid = server->process()->pid();

  // Sent slowly on a raw connection: while most of the body has arrived, the server holds little
  // of it.
  RawConn conn(PortOf(*server), "127.0.0.1");
  ASSERT_TRUE(conn.ok());
  std::string head = fmt::format(
      "POST /api/collections/vq_document_files/records HTTP/1.1\r\nHost: x\r\n"
      "Authorization: {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      user.token, form.ContentType(), body.size());
  long rss_before = ProcStatusKib(pid, "VmRSS");
  ASSERT_GT(rss_before, 0);
  ASSERT_TRUE(conn.Send(head));
  const size_t most = body.size() - (1 << 20);
  for (size_t at = 0; at < most; at += 1 << 20)
    ASSERT_TRUE(conn.Send(std::string_view(body).substr(at, std::min<size_t>(1 << 20, most - at))));
  std::this_thread::sleep_for(Millis(500));
  long rss_during = ProcStatusKib(pid, "VmRSS");
  std::cout << "[ upload ] " << most << " of " << body.size() << " bytes sent: server RSS "
            << rss_before << " kB -> " << rss_during << " kB\n";
  EXPECT_LT(rss_during - rss_before, long(kFileBytes / 1024 / 4))
      << "KiB before " << rss_before << ", with " << most << " bytes sent " << rss_during;
  ASSERT_TRUE(conn.Send(std::string_view(body).substr(most)));
  bool closed = false;
  std::string reply = conn.Read(Millis(30'000), closed);
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply.substr(0, 2000);
  json record = json::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false);
  std::string id = record.value("id", "");
  ASSERT_FALSE(id.empty()) << reply.substr(0, 2000);

  // The stored file is the uploaded one.
  HttpReply token = Http("POST", server->Url("/api/files/token"), user.Auth());
  ASSERT_EQ(token.status, 200) << token.body;
  HttpReply file = Http(
      "GET",
      server->Url(fmt::format("/api/files/vq_document_files/{}/{}?token={}", id,
                              record.value("file_data", ""), token.Json().value("token", ""))));
  ASSERT_EQ(file.status, 200) << file.body.substr(0, 500);
  EXPECT_EQ(file.body.size(), kFileBytes);
  EXPECT_TRUE(file.body == Content(kFileBytes));

  // Over the limit, whatever the route allows: 413 with the error reply, before the body is read.
  RawConn over(PortOf(*server), "127.0.0.1");
  ASSERT_TRUE(over.Send(
      fmt::format("POST /api/collections/vq_document_files/records HTTP/1.1\r\nHost: x\r\n"
                  "Authorization: {}\r\nContent-Type: {}\r\nContent-Length: 50000001\r\n\r\n",
                  user.token, form.ContentType())));
  reply = over.Read(Millis(30'000), closed);
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply;
  EXPECT_EQ(
      json::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false),
      json({{"status", 413}, {"message", "Request body too large."}, {"data", json::object()}}))
      << reply;
  EXPECT_EQ(Http("GET", server->Url("/api/health")).status, 200);
  EXPECT_EQ(server->Stop(), 0);
}

}  // namespace
}  // namespace tallowfen::e2e
