// A fake SMTP server on 127.0.0.1 (port chosen by the system) that speaks enough ESMTP for a
// mail client (EHLO/HELO, AUTH PLAIN and LOGIN, MAIL, RCPT, DATA, RSET, NOOP, QUIT) and records
// what it received. No TLS: STARTTLS is not offered.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/task.h"

namespace tallowfen::fakes {

struct SmtpSinkOptions {
  // When set, MAIL is refused until AUTH succeeded with these credentials.
  std::string username;
  std::string password;
  std::vector<std::string> mechanisms = {"PLAIN", "LOGIN"};  // advertised in EHLO
  std::set<std::string> refused_recipients;                  // answered "550" at RCPT
};

struct SmtpReceived {
  std::string helo;            // the name given in EHLO or HELO
  std::string auth_mechanism;  // "PLAIN", "LOGIN" or empty
  std::string auth_username;
  std::string auth_password;
  std::string mail_from;             // the envelope sender, without angle brackets
  std::vector<std::string> rcpt_to;  // accepted envelope recipients
  std::string data;                  // the message, dot-unstuffed, with CRLF line ends
};

class SmtpSink {
 public:
  explicit SmtpSink(SmtpSinkOptions options = {});
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  int port() const { return port_; }
  // Transactions whose DATA was accepted, in order.
  std::vector<SmtpReceived> messages() const;
  // Every command line received, with AUTH payloads replaced by "***".
  std::vector<std::string> commands() const;
  int failed_logins() const;

 private:
  void AcceptLoop(const base::Context& ctx);
  void Serve(int fd);

  SmtpSinkOptions options_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<SmtpReceived> messages_;
  std::vector<std::string> commands_;
  int failed_logins_ = 0;
  std::unique_ptr<base::TaskGroup> tasks_;
};

}  // namespace tallowfen::fakes
