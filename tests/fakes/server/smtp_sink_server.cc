// The fake SMTP server as a program, for tests that run outside a gtest binary (the browser
// journeys).
//
//   smtp-sink-server
//
// It prints "listening on 127.0.0.1:<port>" once it accepts connections, then one line
// "mail <JSON>" per accepted message ({"from", "to": [...], "data"}), and runs until SIGTERM or
// SIGINT.
#include <signal.h>

#include <ctime>
#include <iostream>

#include <nlohmann/json.hpp>

#include "fakes/smtp_sink.h"

int main() {
  // Block the stop signals before any thread starts, so that sigtimedwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  tallowfen::fakes::SmtpSink sink;
  std::cout << "listening on 127.0.0.1:" << sink.port() << std::endl;
  size_t printed = 0;
  const timespec tick{0, 50'000'000};
  while (sigtimedwait(&stop, nullptr, &tick) < 0) {
    auto messages = sink.messages();
    for (; printed < messages.size(); ++printed) {
      const auto& m = messages[printed];
      nlohmann::json line = {{"from", m.mail_from}, {"to", m.rcpt_to}, {"data", m.data}};
      std::cout << "mail " << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                << std::endl;
    }
  }
  return 0;
}
