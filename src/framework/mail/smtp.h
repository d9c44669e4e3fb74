// Sending mail through an SMTP server with libcurl.
#pragma once

#include <chrono>
#include <string>

#include "base/clock.h"
#include "framework/mail/mail.h"

namespace tallowfen::framework::mail {

struct SmtpConfig {
  enum class Security {
    kStartTlsOptional,  // smtp://, STARTTLS when the server offers it
    kStartTlsRequired,  // smtp://, fails unless STARTTLS succeeds
    kImplicitTls,       // smtps://
  };
  enum class Auth { kAuto, kPlain, kLogin };

  std::string host;
  int port = 0;          // 0: 465 with implicit TLS, else 587
  std::string username;  // empty: no AUTH
  std::string password;
  Security security = Security::kStartTlsOptional;
  Auth auth = Auth::kAuto;
  std::string local_name;  // the name given in EHLO; empty: "localhost"
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::string ca_file;  // extra trusted certificates (PEM) in place of the system's
};

// Credentials are only sent over TLS or to a loopback server: with a username and optional
// STARTTLS towards any other host, STARTTLS becomes required.
class SmtpMailer : public Mailer {
 public:
  explicit SmtpMailer(SmtpConfig config, const base::Clock& clock = base::Clock::Real());
  // Errors read "smtp: <cause>", such as "smtp: dial tcp 127.0.0.1:25: connection refused" or
  // "smtp: RCPT failed: 550 5.1.1 <x@y>: Recipient address rejected". The password never
  // appears in them.
  base::Status Send(const base::Context& ctx, const Message& message) override;

 private:
  SmtpConfig config_;
  const base::Clock& clock_;
};

}  // namespace tallowfen::framework::mail
