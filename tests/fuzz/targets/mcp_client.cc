// Replies of an MCP server to our client: a server on loopback answers every request with the
// input (its first byte picks a JSON reply or an event stream, and a session header; "@ID" in
// the body stands for the id of the request it answers), and the real client lists the tools
// and calls one. Whatever a server answers, the client returns a value or an error; a hostile
// server cannot make it crash, loop or recurse.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "fuzz/fuzz.h"
#include "mcp/client.h"

namespace tallowfen::fuzz::mcp_client_target {
namespace {

// The scripted server: one request per connection, every one answered with the current reply.
class ReplyServer {
 public:
  ReplyServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
    std::thread([this] { Accept(); }).detach();
  }

  int port() const { return port_; }
  void Script(bool sse, bool session, std::string body) {
    std::lock_guard<std::mutex> g(mu_);
    sse_ = sse;
    session_ = session;
    body_ = std::move(body);
  }

 private:
  void Accept() {
    while (true) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      Serve(fd);
      ::close(fd);
    }
  }

  void Serve(int fd) {
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t need = 0;
    while (true) {
      if (head_end == std::string::npos) {
        head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::string head = base::AsciiLower(in.substr(0, head_end));
          size_t at = head.find("content-length:");
          need = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 15, nullptr, 10);
        }
      }
      if (head_end != std::string::npos && in.size() >= head_end + 4 + need) break;
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string id = "null";
    auto request = nlohmann::json::parse(in.substr(head_end + 4, need), nullptr, false);
    if (request.is_object() && request.contains("id")) id = request["id"].dump();
    std::string body, type, session;
    {
      std::lock_guard<std::mutex> g(mu_);
      body = base::ReplaceAll(body_, "@ID", id);
      type = sse_ ? "text/event-stream" : "application/json";
      session = session_ ? "Mcp-Session-Id: s1\r\n" : "";
    }
    std::string reply = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n",
        type, session, body.size());
    reply += body;
    size_t sent = 0;
    while (sent < reply.size()) {
      ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  bool sse_ = false;
  bool session_ = false;
  std::string body_;
};

}  // namespace
}  // namespace tallowfen::fuzz::mcp_client_target

TALLOWFEN_FUZZ_TARGET(mcp_client) {
  using namespace tallowfen;
  using tallowfen::fuzz::mcp_client_target::ReplyServer;
  // Started on first use: in the fuzzer's forked children, not before the fork.
  static ReplyServer* server = new ReplyServer();
  static const auto http =
      std::make_shared<const framework::httpclient::Client>(framework::httpclient::ClientOptions{
          .default_timeout = std::chrono::seconds(5), .any_destination = true});
  fuzz::Input in(data);
  uint8_t mode = in.Byte();
  server->Script(mode & 1, mode & 2, std::string(in.Rest()));

  mcp::TransportOptions options;
  options.url = fmt::format("http://127.0.0.1:{}/mcp", server->port());
  options.timeout = std::chrono::seconds(5);
  options.max_response_bytes = 1 << 20;
  options.http = http;
  mcp::Client client(std::move(options));
  base::Context ctx = base::Context::Background();
  if (mode & 4) (void)client.Initialize(ctx);
  if (auto tools = client.ListTools(ctx, {.max_pages = 5, .max_tools = 50})) {
    for (const auto& tool : *tools) {
      FUZZ_CHECK(tool.input_schema.is_null() || tool.input_schema.is_object(),
                 "tool {} has an input schema that is no object", fuzz::Printable(tool.name));
    }
  }
  if (auto result = client.CallTool(ctx, "echo", {{"text", "hi"}})) {
    for (const auto& item : result->content) (void)item.text.size();
  }
  (void)client.Close(ctx);
}
