/*
 * Exercises the two mailers: NullMailer, which drops a message and logs that, and SmtpMailer,
 * which delivers it. SmtpMailer mostly talks to a fakes::SmtpSink inside the test process, which
 * records commands, logins and messages for the checks after Send. Bare loopback sockets stand in
 * for servers that refuse or stay silent, and the last test starts Postfix's smtp-sink as a child
 * process. A server must exist before its SmtpConfig is built, because the config takes the port
 * from it.
 */
#include "framework/mail/smtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "fakes/smtp_sink.h"
#include "framework/mail/mail.h"
#include "testing/mime_decode.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

// Handed to posix_spawn below, so that smtp-sink inherits the environment of the test.
extern char** environ;

namespace tallowfen::framework::mail {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The text holds a line that starts with a dot and a line that is only a dot. SMTP ends the
// message at a lone dot, so without stuffing the mail would be cut off before "Bye".
Message Welcome() {
  Message m;
  m.from = {"Tallowfen", "noreply@kb.example"};
  m.to = {{"Alice", "alice@example.org"}, {"", "bob@example.org"}};
  m.subject = "Verify your Tallowfen email";
  m.text = "Hello,\n.hidden line\n.\nBye";
  m.html = "<p>Hello, <a href=\"https://kb.example/confirm-email?t=T\">verify</a></p>";
  return m;
}

// With mail switched off a message is dropped, and the drop is logged without anything that
// could hold a link or a token: the recipients' domains only.
TEST(NullMailerTest, LogsEachDroppedMessageWithTheDomainsOnly) {
  auto writer = std::make_shared<log::CaptureWriter>();
  // The logger is shared by the whole process, so the old one is kept and put back.
  const log::Logger previous = log::ProcessLogger();
  log::SetProcessLogger(previous.Output(writer));
  Message m = Welcome();
  m.to.push_back({"Carol", "CAROL@Example.ORG"});
  m.to.push_back({"", "dave@other.example"});
  NullMailer mailer;
  EXPECT_TRUE(mailer.Send(base::Context::Background(), m));
  // Restored before the first ASSERT, because a failing ASSERT returns from the test at once and
  // would leave the capturing logger in place for later tests.
  log::SetProcessLogger(previous);
  ASSERT_EQ(writer->Lines().size(), 1u);
  const std::string line = writer->Lines()[0];
  auto entry = nlohmann::json::parse(line);
  EXPECT_EQ(entry["level"], "warn");
  EXPECT_EQ(entry["message"], "Mail not sent: SMTP is switched off");
  // Four recipients give two domains: "Example.ORG" is lowered and merged with the "example.org"
  // of Alice and Bob. The recipient count is still 4.
  EXPECT_EQ(entry["recipient_domains"], (nlohmann::json{"example.org", "other.example"}));
  EXPECT_EQ(entry["recipients"], 4);
  for (const char* secret : {"alice", "bob", "carol", "dave", "confirm-email", "Verify"})
    EXPECT_THAT(line, Not(HasSubstr(secret)));
}

SmtpConfig SinkConfig(const fakes::SmtpSink& sink) {
  return SmtpConfig{.host = "127.0.0.1",
                    .port = sink.port(),
                    .local_name = "kb.example",
                    .timeout = std::chrono::seconds(10)};
}

TEST(SmtpMailerTest, DeliversTheMessageToEveryRecipient) {
  fakes::SmtpSink sink;
  // Fixes the Date header to the value checked below, and is declared before the mailer so that it
  // outlives it.
  base::FakeClock clock(base::Time(std::chrono::seconds(1'700'000'000)));
  SmtpMailer mailer(SinkConfig(sink), clock);
  auto st = mailer.Send(base::Context::Background(), Welcome());
  ASSERT_TRUE(st.has_value()) << st.error().Text();

  auto got = sink.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].helo, "kb.example");
  EXPECT_EQ(got[0].auth_mechanism, "");
  EXPECT_EQ(got[0].mail_from, "noreply@kb.example");
  // Both recipients belong to the one recorded message, so the mail is sent once with two RCPT
  // commands, not once per address. They appear in the order of the To list and without display
  // names.
  EXPECT_THAT(got[0].rcpt_to, ElementsAre("alice@example.org", "bob@example.org"));
  const std::string& data = got[0].data;
  EXPECT_EQ(testing::HeaderValue(data, "Subject"), "Verify your Tallowfen email");
  EXPECT_EQ(testing::HeaderValue(data, "To"), "Alice <alice@example.org>, bob@example.org");
  EXPECT_EQ(testing::HeaderValue(data, "Date"), "Tue, 14 Nov 2023 22:13:20 +0000");
  EXPECT_THAT(testing::HeaderValue(data, "Message-ID"), HasSubstr("@kb.example>"));
  EXPECT_THAT(testing::HeaderValue(data, "Content-Type"), HasSubstr("multipart/alternative"));
  // Lines starting with a dot arrive intact (stuffed on the wire, unstuffed by the server).
  EXPECT_THAT(data, HasSubstr("\r\n.hidden line\r\n.\r\nBye\r\n"));
  EXPECT_THAT(data, HasSubstr("confirm-email?t=3DT"));
}

TEST(SmtpMailerTest, AuthenticatesWithPlainAndLogin) {
  struct Case {
    SmtpConfig::Auth auth;
    std::vector<std::string> offered;
    std::string used;
  };
  // A fixed choice is used even when the server offers both mechanisms, while kAuto takes the one
  // that is offered. These rows do not settle what kAuto prefers when both are there.
  for (const Case& c : std::vector<Case>{{SmtpConfig::Auth::kPlain, {"PLAIN", "LOGIN"}, "PLAIN"},
                                         {SmtpConfig::Auth::kLogin, {"PLAIN", "LOGIN"}, "LOGIN"},
                                         {SmtpConfig::Auth::kAuto, {"LOGIN"}, "LOGIN"},
                                         {SmtpConfig::Auth::kAuto, {"PLAIN"}, "PLAIN"}}) {
    SCOPED_TRACE(c.used);
    // The password contains '@', a blank, a colon and a non-ASCII letter, so the check at the end
    // shows that it reaches the server byte for byte.
    fakes::SmtpSink sink(
        {.username = "mailer@kb.example", .password = "p@ss w0rd:é", .mechanisms = c.offered});
    SmtpConfig config = SinkConfig(sink);
    config.username = "mailer@kb.example";
    config.password = "p@ss w0rd:é";
    config.auth = c.auth;
    SmtpMailer mailer(config);
    auto st = mailer.Send(base::Context::Background(), Welcome());
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    auto got = sink.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].auth_mechanism, c.used);
    EXPECT_EQ(got[0].auth_username, "mailer@kb.example");
    EXPECT_EQ(got[0].auth_password, "p@ss w0rd:é");
  }
}

TEST(SmtpMailerTest, WrongPasswordFailsWithoutShowingIt) {
  fakes::SmtpSink sink({.username = "u", .password = "right"});
  SmtpConfig config = SinkConfig(sink);
  config.username = "u";
  config.password = "wrong-secret";
  auto st = SmtpMailer(config).Send(base::Context::Background(), Welcome());
  ASSERT_FALSE(st.has_value());
  // Comparing the whole text proves that the error carries the server's reply and nothing of the
  // password. The single failed login below shows that Send does not try again.
  EXPECT_EQ(st.error().Text(),
            "smtp: authentication failed: 535 5.7.8 Authentication credentials invalid");
  EXPECT_EQ(sink.failed_logins(), 1);
  EXPECT_TRUE(sink.messages().empty());
}

TEST(SmtpMailerTest, RefusedRecipientFailsTheSend) {
  // Only the second of two recipients is refused, yet the sink ends up with no message: Send
  // delivers to all recipients or to none.
  fakes::SmtpSink sink({.refused_recipients = {"bob@example.org"}});
  auto st = SmtpMailer(SinkConfig(sink)).Send(base::Context::Background(), Welcome());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "smtp: RCPT failed: 550 5.1.1 <bob@example.org>: Recipient address rejected: User "
            "unknown");
  EXPECT_TRUE(sink.messages().empty());
}

TEST(SmtpMailerTest, HeaderInjectionIsRefusedBeforeConnecting) {
  fakes::SmtpSink sink;
  Message m = Welcome();
  m.subject = "Hello\r\nBcc: everyone@example.org";
  auto st = SmtpMailer(SinkConfig(sink)).Send(base::Context::Background(), m);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "mail: line break in the Subject header");
  // Not even a greeting command reached the sink, so the message is built and checked before the
  // SMTP dialogue starts.
  EXPECT_TRUE(sink.commands().empty());
}

TEST(SmtpMailerTest, RequiredStartTlsFailsAgainstAPlainServer) {
  fakes::SmtpSink sink({.username = "u", .password = "p"});
  SmtpConfig config = SinkConfig(sink);
  config.security = SmtpConfig::Security::kStartTlsRequired;
  // Credentials are set so that a fallback to the unencrypted connection would show up as an AUTH
  // command in the loop below.
  config.username = "u";
  config.password = "p";
  auto st = SmtpMailer(config).Send(base::Context::Background(), Welcome());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "smtp: the server does not offer STARTTLS");
  // Commands sent before the refusal are allowed. What must not appear is a login or the start of
  // a mail transaction.
  for (const std::string& cmd : sink.commands()) {
    EXPECT_THAT(cmd, Not(HasSubstr("AUTH")));
    EXPECT_THAT(cmd, Not(HasSubstr("MAIL")));
  }
}

// A socket that is bound, and listening or not.
struct Socket {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  // The port in addr stays zero, so the system picks a free one at bind. getsockname then reads it
  // back, and ntohs turns it from network into host byte order.
  explicit Socket(bool listen) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The kernel completes connections for a listening socket by itself, up to the backlog, so a
    // client can connect although nothing here calls accept.
    if (listen) ::listen(fd, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Socket() { ::close(fd); }
};

TEST(SmtpMailerTest, TransportFailuresAndDeadlines) {
  {
    // Bound but not listening: the port stays reserved for the length of this block, while
    // connecting to it is refused.
    Socket closed(false);
    SmtpConfig config{.host = "127.0.0.1", .port = closed.port};
    auto st = SmtpMailer(config).Send(base::Context::Background(), Welcome());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(),
              fmt::format("smtp: dial tcp 127.0.0.1:{}: connection refused", closed.port));
  }
  {
    // A server that accepts the connection and never greets.
    Socket silent(true);
    SmtpConfig config{
        .host = "127.0.0.1", .port = silent.port, .timeout = std::chrono::milliseconds(200)};
    auto start = std::chrono::steady_clock::now();
    auto st = SmtpMailer(config).Send(base::Context::Background(), Welcome());
    ASSERT_FALSE(st.has_value());
    // The caller's context has no deadline, so the error comes from config.timeout. The limit of
    // 20 s is a hundred times the 200 ms timeout; it only catches a hang and leaves room for slow
    // machines.
    EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded()));
    EXPECT_EQ(st.error().Text(), "smtp: context deadline exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    // Raised from 200 ms so that the cancelled context, not the timeout, is what ends this Send.
    config.timeout = std::chrono::seconds(10);
    st = SmtpMailer(config).Send(ctx, Welcome());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
  }
}

TEST(SmtpMailerTest, InvalidServerSettingsAreRefused) {
  // The port exceeds 65535, and the local name would carry a second command into the greeting. The
  // error starts with "smtp: invalid ", not with a dial failure, so the settings are checked
  // before connecting.
  for (SmtpConfig config : {SmtpConfig{.host = ""}, SmtpConfig{.host = "a/b"},
                            SmtpConfig{.host = "h", .local_name = "x\r\nMAIL FROM"},
                            SmtpConfig{.host = "h", .port = 70000}}) {
    auto st = SmtpMailer(config).Send(base::Context::Background(), Welcome());
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Text(), ::testing::StartsWith("smtp: invalid "));
  }
}

TEST(NullMailerTest, SendsNothingAndSucceeds) {
  NullMailer mailer;
  EXPECT_TRUE(mailer.Send(base::Context::Background(), Welcome()).has_value());
}

// Postfix's smtp-sink, when installed, as a real server to talk to.
std::string SmtpSinkBinary() {
  // Looks in two fixed places and takes the first file that may be executed. The empty result
  // makes the test below skip itself.
  for (const char* p : {"/usr/sbin/smtp-sink", "/usr/lib/postfix/sbin/smtp-sink"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

TEST(SmtpMailerTest, DeliversToPostfixSmtpSink) {
  std::string binary = SmtpSinkBinary();
  if (binary.empty()) GTEST_SKIP() << "postfix smtp-sink is not installed";

  tallowfen::testing::TempDir tmp("tf_smtp_sink");
  const std::filesystem::path& dir = tmp.path();
  std::filesystem::path dump = dir / "dump";
  // smtp-sink wants a port number: take one the system handed out, then free it.
  int port = Socket(false).port;
  std::vector<std::string> args = {binary, "-D", dump.string()};
  // smtp-sink refuses to run as root unless -u names a user to switch to. That user must be able
  // to create the dump file, so the directory is opened to everyone.
  if (::geteuid() == 0) {
    args.push_back("-u");
    args.push_back("nobody");
    std::filesystem::permissions(dir, std::filesystem::perms::all);
  }
  args.push_back(fmt::format("127.0.0.1:{}", port));
  args.push_back("10");
  std::vector<char*> argv;
  // The pointers refer into the strings of args, so args must not change from here until the
  // spawn. The closing null pointer marks the end of the list for posix_spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  // Stops the child on each way out of the test, including a failed ASSERT, and waits for it so
  // that no zombie is left. Being declared after tmp, it is destroyed first, so the child is gone
  // before its directory.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};

  // Wait (bounded) until it accepts connections.
  auto accepts = [port] {
    // Each attempt takes a new socket, since one whose connect failed cannot portably be used
    // again.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return up;
  };
  ASSERT_TRUE(
      tallowfen::testing::WaitFor(accepts, std::chrono::seconds(30), std::chrono::milliseconds(20)))
      << "smtp-sink did not start";

  SmtpConfig config{.host = "127.0.0.1", .port = port, .local_name = "kb.example"};
  auto st = SmtpMailer(config).Send(base::Context::Background(), Welcome());
  ASSERT_TRUE(st.has_value()) << st.error().Text();

  std::string content;
  // The dump may be written a little after Send returns, so it is read afresh every 20 ms for up
  // to 5 s. The result is ignored because content keeps the last read, and the check below prints
  // it on failure. A file that does not exist yet reads as empty.
  tallowfen::testing::WaitFor(
      [&] {
        std::ifstream in(dump);
        std::stringstream ss;
        ss << in.rdbuf();
        content = ss.str();
        return content.find("Verify your Tallowfen email") != std::string::npos;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(20));
  EXPECT_THAT(content, HasSubstr("Subject: Verify your Tallowfen email"));
}

}  // namespace
}  // namespace tallowfen::framework::mail
