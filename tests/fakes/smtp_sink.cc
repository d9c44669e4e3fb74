/*
 * Runs a small SMTP server for tests: one accept task hands each connection to its own task, which
 * reads commands line by line and answers them until the client quits, leaves or the sink stops.
 * The envelope and login details of a connection stay in locals of its task; finished messages,
 * command lines and the login failure count are shared and guarded by one mutex. A pipe wakes
 * blocked tasks at shutdown, and its descriptors may be closed only after the tasks have ended.
 */
#include "fakes/smtp_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace tallowfen::fakes {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Old bits shifted out of the top are harmless: the accumulator is unsigned and just its low
    // bits are still needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Line-oriented reading of one connection, ending when the peer leaves or the sink stops.
class LineConn {
 public:
  LineConn(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  // Returns the next line without its CRLF, or nullopt at the end. Bytes after the CRLF stay in
  // buf_, so "NOOP\r\nQU" yields "NOOP" and keeps "QU" for the next call. An unfinished last line
  // is dropped when the peer closes.
  std::optional<std::string> ReadLine() {
    while (true) {
      size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return line;
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The wake pipe is looked at before the socket, so a stopping sink does not wait for a
      // client that keeps sending.
      if (n < 0 || fds[1].revents) return std::nullopt;
      char chunk[4096];
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(got));
    }
  }
  void Reply(std::string_view text) {
    std::string out = std::string(text) + "\r\n";
    std::string_view rest = out;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a write to a departed client into an error instead of a SIGPIPE that
      // would end the test process. Short writes continue with the rest; an error drops the reply.
      ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  // Borrowed: the connection task in AcceptLoop closes it after Serve returns.
  int fd_;
  int wake_fd_;
  std::string buf_;
};

// The text between "<" and ">" after "FROM:" / "TO:".
std::string PathArgument(std::string_view args) {
  // For "FROM:<a@b> SIZE=10", open is 5 and close is 9, so the three characters "a@b" are
  // returned. Missing brackets and the empty path "<>" both give "".
  size_t open = args.find('<');
  size_t close = args.find('>', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return "";
  return std::string(args.substr(open + 1, close - open - 1));
}

}  // namespace

SmtpSink::SmtpSink(SmtpSinkOptions options) : options_(std::move(options)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("smtp sink: cannot listen");
  // The port was left at 0 for the system to choose, so the real one has to be read back. The
  // socket already listens here, so clients can connect as soon as the constructor returns.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  tasks_ = std::make_unique<base::TaskGroup>();
  tasks_->Go("smtp-sink-accept", [this](const base::Context& ctx) { AcceptLoop(ctx); });
}

SmtpSink::~SmtpSink() {
  tasks_->Cancel();
  // One byte is enough for all tasks: nothing reads it, so the pipe stays readable for each poll
  // on it. The descriptors are closed after tasks_->Close(), or a task could still be polling a
  // number that has been reused.
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  tasks_->Close();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<SmtpReceived> SmtpSink::messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

std::vector<std::string> SmtpSink::commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

int SmtpSink::failed_logins() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_logins_;
}

void SmtpSink::AcceptLoop(const base::Context& ctx) {
  while (!ctx.Done()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // If the group refuses the task, the lambda never runs, so the descriptor must be closed here
    // instead.
    if (!tasks_->Go("smtp-sink-conn", [this, fd](const base::Context&) {
          Serve(fd);
          ::close(fd);
        }))
      ::close(fd);
  }
}

void SmtpSink::Serve(int fd) {
  LineConn conn(fd, wake_[0]);
  auto record = [this](std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    commands_.push_back(std::move(line));
  };
  // Without a configured username, MAIL needs no login and AUTH accepts whatever credentials
  // decode.
  const bool auth_required = !options_.username.empty();
  bool authed = false;
  SmtpReceived tx;
  std::string helo, mechanism, user, password;

  // Checks the credentials of one AUTH exchange.
  auto finish_auth = [&](std::string mech, std::string u, std::string p) {
    bool ok = !auth_required || (u == options_.username && p == options_.password);
    if (!ok) {
      std::lock_guard<std::mutex> lock(mu_);
      ++failed_logins_;
      conn.Reply("535 5.7.8 Authentication credentials invalid");
      return;
    }
    // The login lasts for the connection: EHLO and RSET clear the transaction but not these
    // values, and each later message gets a copy.
    authed = true;
    mechanism = std::move(mech);
    user = std::move(u);
    password = std::move(p);
    conn.Reply("235 2.7.0 Authentication successful");
  };

  conn.Reply("220 sink.test ESMTP fake");
  while (auto line = conn.ReadLine()) {
    std::string verb = Upper(line->substr(0, line->find(' ')));
    std::string args =
        line->find(' ') == std::string::npos ? "" : line->substr(line->find(' ') + 1);
    // For AUTH just the mechanism is kept, which keeps credentials sent with the command out of
    // the log. Continuation lines of AUTH and DATA are read elsewhere and do not pass through
    // here.
    record(verb == "AUTH" ? "AUTH " + Upper(args.substr(0, args.find(' '))) : *line);

    if (verb == "EHLO") {
      helo = args;
      tx = SmtpReceived();
      std::string reply = "250-sink.test\r\n";
      if (!options_.mechanisms.empty()) {
        reply += "250-AUTH";
        for (const auto& m : options_.mechanisms) reply += " " + m;
        reply += "\r\n";
      }
      // "250-" marks a line with more to follow and "250 " the last one, so the SIZE line must
      // stay at the end.
      reply += "250-8BITMIME\r\n250 SIZE 10485760";
      conn.Reply(reply);
    } else if (verb == "HELO") {
      helo = args;
      conn.Reply("250 sink.test");
    } else if (verb == "AUTH") {
      std::string mech = Upper(args.substr(0, args.find(' ')));
      std::string initial =
          args.find(' ') == std::string::npos ? "" : args.substr(args.find(' ') + 1);
      bool offered = false;
      for (const auto& m : options_.mechanisms) offered = offered || m == mech;
      if (!offered) {
        conn.Reply("504 5.5.4 Unrecognized authentication type");
      } else if (mech == "PLAIN") {
        if (initial.empty()) {
          conn.Reply("334 ");
          auto resp = conn.ReadLine();
          if (!resp) return;
          initial = *resp;
        }
        auto decoded = Base64Decode(initial);
        // PLAIN carries three fields separated by NUL bytes. For "\0user\0pw", a is 0 and b is 5,
        // giving "user" and "pw"; text before the first NUL is ignored. A failed decoding or a
        // missing NUL leaves b at npos and leads to 501.
        size_t a = decoded ? decoded->find('\0') : std::string::npos;
        size_t b = a == std::string::npos ? a : decoded->find('\0', a + 1);
        if (b == std::string::npos) {
          conn.Reply("501 5.5.2 Cannot decode response");
        } else {
          finish_auth("PLAIN", decoded->substr(a + 1, b - a - 1), decoded->substr(b + 1));
        }
      } else if (mech == "LOGIN") {
        std::optional<std::string> u64 = initial.empty() ? std::nullopt : std::optional(initial);
        if (!u64) {
          conn.Reply("334 VXNlcm5hbWU6");
          u64 = conn.ReadLine();
          if (!u64) return;
        }
        conn.Reply("334 UGFzc3dvcmQ6");
        auto p64 = conn.ReadLine();
        if (!p64) return;
        auto u = Base64Decode(*u64);
        auto p = Base64Decode(*p64);
        if (!u || !p) {
          conn.Reply("501 5.5.2 Cannot decode response");
        } else {
          finish_auth("LOGIN", *u, *p);
        }
      } else {
        conn.Reply("504 5.5.4 Unrecognized authentication type");
      }
    } else if (verb == "MAIL") {
      if (auth_required && !authed) {
        conn.Reply("530 5.7.0 Authentication required");
        continue;
      }
      tx = SmtpReceived();
      tx.mail_from = PathArgument(args);
      conn.Reply("250 2.1.0 Ok");
    } else if (verb == "RCPT") {
      std::string to = PathArgument(args);
      if (options_.refused_recipients.count(to)) {
        conn.Reply("550 5.1.1 <" + to + ">: Recipient address rejected: User unknown");
      } else {
        tx.rcpt_to.push_back(to);
        conn.Reply("250 2.1.5 Ok");
      }
    } else if (verb == "DATA") {
      // Refused recipients are not stored, so a transaction in which all were refused ends here.
      if (tx.rcpt_to.empty()) {
        conn.Reply("503 5.5.1 No valid recipients");
        continue;
      }
      conn.Reply("354 End data with <CR><LF>.<CR><LF>");
      std::string data;
      while (true) {
        auto l = conn.ReadLine();
        if (!l) return;
        if (*l == ".") break;
        // Clients double a leading dot so that text cannot look like the end mark: "..x" is stored
        // as ".x". A connection lost before the lone "." records no message.
        data += (l->starts_with(".") ? l->substr(1) : *l) + "\r\n";
      }
      tx.data = std::move(data);
      tx.helo = helo;
      tx.auth_mechanism = mechanism;
      tx.auth_username = user;
      tx.auth_password = password;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Stored before the 250 reply, so a client that has seen the reply will find its message
        // in messages().
        messages_.push_back(tx);
      }
      tx = SmtpReceived();
      conn.Reply("250 2.0.0 Ok: queued");
    } else if (verb == "RSET") {
      tx = SmtpReceived();
      conn.Reply("250 2.0.0 Ok");
    } else if (verb == "NOOP") {
      conn.Reply("250 2.0.0 Ok");
    } else if (verb == "QUIT") {
      conn.Reply("221 2.0.0 Bye");
      return;
    } else {
      conn.Reply("502 5.5.2 Error: command not recognized");
    }
  }
}

}  // namespace tallowfen::fakes
