// End to end: the fixture program (tests/framework/fixture_app) runs as a child process on a
// free loopback port with a temporary data directory and is driven over HTTP.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "framework/http/body.h"
#include "testing/accounts.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/wire_client.h"

namespace tallowfen::framework {
namespace {

using http::testing::Fetch;
using http::testing::MakeRequest;
using http::testing::WireClient;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::filesystem::path FixtureBinary() {
  // The path is taken from the running test binary, so the tests do not depend on the working
  // directory. It needs a mounted /proc.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fixture_app" /
         "framework_fixture_app";
}

struct RunResult {
  // Stays -1 when the process was ended by a signal and so has no exit code.
  int exit_code = -1;
  std::string output;
};

// Starts the fixture with `args`; stdout (and stderr) are read through a pipe.
// With `log_file`, output goes there instead (a long-running child never blocks on a full pipe).
pid_t Spawn(const std::vector<std::string>& args, int* out_fd, const std::string& stdin_text = {},
            const std::string& log_file = {}) {
  // `out` carries the child's output to the test, `in` carries the test's text to the child's
  // stdin.
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return -1;
  // The child must not keep in[1]: as long as it held a write end of its own stdin, reading from
  // it would never reach end of file.
  pid_t pid = tallowfen::testing::Spawn({.program = FixtureBinary(),
                                         .args = args,
                                         .stdin_fd = in[0],
                                         .stdout_fd = out[1],
                                         .stderr_fd = out[1],
                                         .stdout_path = log_file,
                                         .stderr_path = log_file,
                                         .close_fds = {out[0], in[1], out[1]}});
  // The parent's copy of the write end has to go, or a read from out[0] would never see end of
  // file after the child exits. RunOnce relies on that.
  close(out[1]);
  close(in[0]);
  // The texts passed here are short enough for the pipe's buffer, so the write does not wait for
  // the child to read. The negation is there because GCC warns about an unused result even under a
  // plain cast to void.
  if (!stdin_text.empty()) (void)!write(in[1], stdin_text.data(), stdin_text.size());
  // Closing gives the child end of file after the text, or at once when there is none.
  close(in[1]);
  *out_fd = out[0];
  // The caller owns the read end, even when a log file takes the output, and has to reap the
  // process.
  return pid;
}

// Reads from `fd` until `needle` shows up or the deadline passes.
bool ReadUntil(int fd, std::string& buf, std::string_view needle, Clock::time_point deadline) {
  // The whole buffer is searched again after each read, so a needle split over two reads is found,
  // and one that is already in the buffer returns without reading.
  while (buf.find(needle) == std::string::npos) {
    // The time left is worked out anew each round, so output arriving in small pieces does not
    // push the deadline back. Less than a millisecond rounds down to 0 and counts as passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Both a timeout and an interrupted poll go back to the top, where the deadline decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    // End of file also returns false, but `buf` then holds everything that was read.
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Runs the fixture to its end and returns its exit code with all it printed, for commands that
// finish by themselves.
RunResult RunOnce(const std::vector<std::string>& args, const std::string& stdin_text = {}) {
  int fd = -1;
  pid_t pid = Spawn(args, &fd, stdin_text);
  RunResult r;
  // The needle is a text the output is not expected to contain, so reading goes on to end of file
  // or for 30 seconds. The result is ignored because end of file, the normal case, returns false.
  ReadUntil(fd, r.output, "\x01never", Clock::now() + std::chrono::seconds(30));
  close(fd);
  int status = 0;
  // The wait comes after the reading: a child with more output than the pipe holds would block on
  // its write and never exit if it were waited for first.
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// One server process serves the whole suite, so what a test stores is still there for the next
// one. For that reason each test signs up users under addresses no other test uses. Tests talk to
// the server through Call, or through EventStream for realtime events.
class E2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = std::make_unique<tallowfen::testing::TempDir>("tf_fw_e2e");
    dir_ = tmp_->path();
    std::string log = (dir_ / "server.log").string();
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The real port is
    // known only from the line the server prints, which is read from the log below.
    pid_ = Spawn({"--dir", (dir_ / "data").string(), "serve", "--http", "127.0.0.1:0"}, &out_fd_,
                 {}, log);
    // The bound address is announced on a line of its own.
    std::string buf;
    // npos stands for "not announced yet" and is what the assertion after the wait looks at.
    size_t at = std::string::npos;
    tallowfen::testing::WaitFor(
        [&] {
          // The file is opened and read from the start on each poll, as the server may have
          // written more since.
          std::ifstream in(log);
          buf.assign(std::istreambuf_iterator<char>(in), {});
          at = buf.find("LISTENING ");
          // The line counts only once its newline is there, otherwise a port caught half written,
          // such as 43 of 43121, would be taken for the whole number.
          if (at != std::string::npos && buf.find('\n', at) != std::string::npos) return true;
          // Without this reset, a line still unfinished at the deadline would leave `at` set and
          // get past the assertion.
          at = std::string::npos;
          return false;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(5));
    ASSERT_NE(at, std::string::npos) << buf;
    // Steps over the ten characters of "LISTENING ".
    at += 10;
    std::string addr = buf.substr(at, buf.find('\n', at) - at);
    port_ = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
  static void TearDownTestSuite() {
    // When the start failed pid_ is -1, and kill with -1 would signal every process this user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // With WNOHANG waitpid returns 0 while the child still runs. The call that reaps it also
      // fills in `status`, so no second wait is needed when it ends in time.
      bool ended =
          tallowfen::testing::WaitFor([&] { return waitpid(pid_, &status, WNOHANG) != 0; },
                                      std::chrono::seconds(15), std::chrono::milliseconds(10));
      // After SIGKILL the status is that of a signal, so the check below also reports a server
      // that ignored SIGTERM.
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      // A graceful stop exits with 0.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    if (out_fd_ >= 0) close(out_fd_);
    // Comes last, because the server's data and log lie in this directory.
    tmp_.reset();
  }

  // A status of 0 means that no reply came. `body` is a discarded JSON value when the reply is not
  // JSON; `raw` keeps the text for failure messages and for files.
  struct Reply {
    int status = 0;
    json body;
    std::string raw;
  };
  // Sends one request and waits for the reply. Without a token the caller is a guest, and the
  // content type is sent only along with a body.
  static Reply Call(std::string_view method, std::string_view target, const std::string& token = {},
                    std::string_view body = {}, std::string content_type = "application/json") {
    std::string headers;
    if (!token.empty()) headers += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty()) headers += "Content-Type: " + content_type + "\r\n";
    auto r = Fetch(port_, method, target, body, headers);
    // A missing reply becomes status 0, so a caller's status check fails instead of the test
    // reading an empty result.
    if (!r) return {};
    // The false turns parse exceptions off, as some replies are empty or plain file contents.
    Reply out{r->status, json::parse(r->body, nullptr, false), r->body};
    return out;
  }
  static bool Healthy() { return Call("GET", "/api/health").status == 200; }

  // One realtime event stream, read event by event.
  class EventStream {
   public:
    // Connects, asks for the stream and reads only the response head. The events stay on the
    // connection for Next, the first of them being the "connect" event whose clientId a
    // subscription needs.
    EventStream(uint16_t port, const std::string& token) : client_(port) {
      std::string headers = "Accept: text/event-stream\r\n";
      if (!token.empty()) headers += "Authorization: Bearer " + token + "\r\n";
      client_.Send(MakeRequest("GET", "/api/realtime", "", headers));
      auto head = client_.ReadHead();
      // 0 when no head arrived, which fails the callers' check for 200.
      status_ = head ? head->status : 0;
    }
    int status() const { return status_; }
    struct Sse {
      std::string name;
      json data;
    };
    // The next event (keep-alive comments skipped); nullopt when none comes in time.
    std::optional<Sse> Next() {
      // Serves a complete event from the buffer first and reads from the connection only when
      // there is none. One chunk may hold several events or just part of one, and what is left
      // over stays in buf_ for the next call.
      while (true) {
        // An empty line ends an event, so two newlines in a row mark the end of a block.
        size_t end = buf_.find("\n\n");
        if (end != std::string::npos) {
          std::string block = buf_.substr(0, end);
          buf_.erase(0, end + 2);
          Sse ev;
          std::string data;
          size_t at = 0;
          // Walks the block line by line: "event:connect\ndata:{}" yields the name "connect" and
          // the data "{}". The last line has no newline, so npos takes the rest and then ends the
          // loop.
          while (at <= block.size()) {
            size_t nl = block.find('\n', at);
            std::string line = block.substr(at, nl == std::string::npos ? nl : nl - at);
            // The text after the colon is taken as it is. A space after the colon would become
            // part of the name and break the comparisons in the tests.
            if (line.rfind("event:", 0) == 0) ev.name = line.substr(6);
            // Several data lines are joined without a newline, which makes no difference to JSON
            // split between its tokens.
            if (line.rfind("data:", 0) == 0) data += line.substr(5);
            if (nl == std::string::npos) break;
            at = nl + 1;
          }
          // A comment line starts with a colon and sets neither field, so such a block is dropped
          // and the search goes on.
          if (ev.name.empty() && data.empty()) continue;
          ev.data = json::parse(data, nullptr, false);
          return ev;
        }
        // The ten seconds hold for each chunk, so a keep-alive comment starts the wait again.
        auto chunk = client_.ReadChunk(std::chrono::seconds(10));
        if (!chunk || chunk->empty()) return std::nullopt;
        buf_ += *chunk;
      }
    }

   private:
    WireClient client_;
    // Bytes received but not yet returned; may end in the middle of an event.
    std::string buf_;
    int status_ = 0;
  };

  // Signs up (record create on users) and signs in; returns {id, token}.
  static std::pair<std::string, std::string> SignUp(const std::string& email) {
    auto created = Call("POST", "/api/collections/users/records", "",
                        tallowfen::testing::SignUpBody(email, "password123").dump());
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(created.status, 200) << created.raw;
    auto auth = Call("POST", "/api/collections/users/auth-with-password", "",
                     json{{"identity", email}, {"password", "password123"}}.dump());
    EXPECT_EQ(auth.status, 200) << auth.raw;
    // A key missing from the reply object gives an empty string, which callers can check before
    // going on.
    return {created.body.value("id", ""), auth.body.value("token", "")};
  }

  // The state is static because SetUpTestSuite runs before any test object exists and each test
  // gets an object of its own.
  static inline std::unique_ptr<tallowfen::testing::TempDir> tmp_;
  static inline std::filesystem::path dir_;
  static inline pid_t pid_ = -1;
  // Read end of the server's output pipe. The output goes to the log, so this is only kept to be
  // closed at the end.
  static inline int out_fd_ = -1;
  static inline uint16_t port_ = 0;
};

TEST_F(E2eTest, RecordsUnderRulesFilesAndHooks) {
  auto [u1, t1] = SignUp("one@example.com");
  auto [u2, t2] = SignUp("two@example.com");
  ASSERT_FALSE(t1.empty());
  ASSERT_FALSE(t2.empty());

  auto n1 = Call("POST", "/api/collections/notes/records", t1,
                 json{{"title", "first"}, {"owner", u1}, {"secret", "s1"}}.dump());
  ASSERT_EQ(n1.status, 200) << n1.raw;
  // The hidden field is missing even from the reply to the owner who has just set it.
  EXPECT_FALSE(n1.body.contains("secret"));
  // "shout" is not a field of the collection, so it can have an effect only through the hook,
  // which turns "second" into "SECOND".
  auto n2 = Call("POST", "/api/collections/notes/records", t2,
                 json{{"title", "second"}, {"owner", u2}, {"shout", true}}.dump());
  ASSERT_EQ(n2.status, 200) << n2.raw;
  EXPECT_EQ(n2.body["title"], "SECOND");  // the hook read a body key that is no field
  std::string id1 = n1.body["id"], id2 = n2.body["id"];

  // Each sees their own.
  auto list1 = Call("GET", "/api/collections/notes/records", t1);
  ASSERT_EQ(list1.status, 200);
  ASSERT_EQ(list1.body["totalItems"], 1);
  EXPECT_EQ(list1.body["items"][0]["id"], id1);
  EXPECT_EQ(Call("GET", "/api/collections/notes/records", t2).body["items"][0]["id"], id2);
  // The list rule filters and does not refuse: a guest gets a list with no items.
  EXPECT_EQ(Call("GET", "/api/collections/notes/records").body["totalItems"], 0);
  EXPECT_EQ(Call("GET", "/api/collections/notes/records/" + id2, t2).status, 200);
  // The reply is 404 and not 403, so it does not tell the caller that the record exists.
  EXPECT_EQ(Call("GET", "/api/collections/notes/records/" + id2, t1).status, 404);
  EXPECT_EQ(Call("GET", "/api/collections/notes/records/" + id2).status, 404);
  // Writing for someone else is refused.
  EXPECT_EQ(
      Call("POST", "/api/collections/notes/records", t1, json{{"title", "x"}, {"owner", u2}}.dump())
          .status,
      400);
  // A guest cannot create a note in a user's name either.
  EXPECT_EQ(
      Call("POST", "/api/collections/notes/records", "", json{{"title", "x"}, {"owner", u1}}.dump())
          .status,
      400);

  // A relation path in the rule.
  auto tag = Call("POST", "/api/collections/tags/records", t1,
                  json{{"note", id1}, {"label", "red"}}.dump());
  EXPECT_EQ(tag.status, 200) << tag.raw;
  // A tag has no owner of its own. The second user is refused because the rule follows the tag's
  // note to its owner, who is the first user.
  EXPECT_EQ(Call("POST", "/api/collections/tags/records", t2,
                 json{{"note", id1}, {"label", "blue"}}.dump())
                .status,
            400);
  EXPECT_EQ(Call("GET", "/api/collections/tags/records", t1).body["totalItems"], 1);
  EXPECT_EQ(Call("GET", "/api/collections/tags/records", t2).body["totalItems"], 0);

  // Request hook refusals.
  auto own = Call("POST", "/api/collections/notes/records", t1,
                  json{{"title", "forbidden"}, {"owner", u1}}.dump());
  // Two kinds of refusal from the hook: here its message reaches the client as written, while the
  // next one is replaced by a general sentence.
  EXPECT_EQ(own.status, 400);
  EXPECT_EQ(own.body["message"], "Notes may not be called forbidden.");
  auto plain = Call("POST", "/api/collections/notes/records", t1,
                    json{{"title", "plain"}, {"owner", u1}}.dump());
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body["message"], "Something went wrong while processing your request.");
  // The raw text is searched and not just the message, so the detail would be noticed in any field
  // of the reply.
  EXPECT_EQ(plain.raw.find("7f3a"), std::string::npos);

  // Multipart with a protected file; download with and without a file token.
  http::MultipartWriter form;
  // The content type passed along with the finished body names the boundary between its parts, so
  // both have to come from the same form.
  form.AddField("title", "with file");
  form.AddField("owner", u1);
  form.AddFile("attachment", "hello.txt", "text/plain", "hello file");
  auto withfile =
      Call("POST", "/api/collections/notes/records", t1, form.Finish(), form.ContentType());
  ASSERT_EQ(withfile.status, 200) << withfile.raw;
  // The stored name differs from the uploaded one, so the address takes it from the record in the
  // reply.
  std::string file_url = "/api/files/notes/" + withfile.body["id"].get<std::string>() + "/" +
                         withfile.body["attachment"].get<std::string>();
  // Without a file token the answer is 403, and a guest cannot get such a token.
  EXPECT_EQ(Call("GET", file_url).status, 403);
  EXPECT_EQ(Call("POST", "/api/files/token").status, 401);
  auto ft1 = Call("POST", "/api/files/token", t1);
  ASSERT_EQ(ft1.status, 200) << ft1.raw;
  // No Authorization header is sent, so the token in the address alone tells who is asking.
  auto download = Fetch(port_, "GET", file_url + "?token=" + ft1.body["token"].get<std::string>());
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 200);
  EXPECT_EQ(download->body, "hello file");
  auto ft2 = Call("POST", "/api/files/token", t2);
  // The second user's token is valid but the view rule does not admit that user, hence 404 where a
  // missing token gives 403.
  EXPECT_EQ(Call("GET", file_url + "?token=" + ft2.body["token"].get<std::string>()).status, 404);

  // A superuser made by the command, while the server runs, sees everything.
  auto made =
      RunOnce({"--dir", (dir_ / "data").string(), "superuser", "upsert", "root@example.com"},
              "rootpassword1\n");
  // The command reads the password from stdin, so it does not show up among the process arguments.
  ASSERT_EQ(made.exit_code, 0) << made.output;
  auto su = Call("POST", "/api/collections/_superusers/auth-with-password", "",
                 R"({"identity":"root@example.com","password":"rootpassword1"})");
  ASSERT_EQ(su.status, 200) << su.raw;
  // The three are "SECOND", "first" and "with file"; the refused creates left nothing behind. The
  // count also needs this test to run before the others that create notes.
  EXPECT_EQ(Call("GET", "/api/collections/notes/records", su.body["token"]).body["totalItems"], 3);
  EXPECT_EQ(Call("GET", "/api/collections/users/records", t1).status, 403);  // null list rule
  // The same list that the null rule closes to a user is open to a superuser.
  EXPECT_EQ(Call("GET", "/api/collections/users/records", su.body["token"]).status, 200);
  // Deleting the note takes its tag along.
  EXPECT_EQ(Call("DELETE", "/api/collections/notes/records/" + id1, t1).status, 204);
  EXPECT_EQ(Call("GET", "/api/collections/tags/records", t1).body["totalItems"], 0);
}

TEST_F(E2eTest, BadInputGetsAClearRefusalAndTheServerKeepsServing) {
  auto [uid, token] = SignUp("bad@example.com");
  // One header line of a little over 1 MiB.
  std::string big_header = "X-Big: " + std::string(1 << 20, 'a') + "\r\n";
  std::string bad_token = token;
  // Picks a letter that differs from the last one whatever that was, so the token is sure to
  // change.
  bad_token.back() = bad_token.back() == 'A' ? 'B' : 'A';
  http::MultipartWriter form;
  form.AddField("title", "t");
  std::string broken = form.Finish();
  broken.resize(broken.size() - 10);  // no final boundary
  // The title alone is 3145728 bytes, so the 413 below needs a body limit under 3 MiB. That case
  // sends no token: the size is refused whoever asks.
  std::string huge = json{{"title", std::string(3 << 20, 'x')}, {"owner", uid}}.dump();

  // One bad request with the status it must get. `headers` is raw text in which each line ends
  // with CRLF.
  struct Case {
    std::string name, method, target, headers, body;
    int status;
  } cases[] = {
      {"malformed json", "POST", "/api/collections/notes/records",
       "Content-Type: application/json\r\nAuthorization: " + token + "\r\n", "{\"title\": ", 400},
      {"body over the limit", "POST", "/api/collections/notes/records",
       "Content-Type: application/json\r\n", huge, 413},
      {"broken multipart", "POST", "/api/collections/notes/records",
       "Content-Type: " + form.ContentType() + "\r\nAuthorization: " + token + "\r\n", broken, 400},
      {"1 MB header", "GET", "/api/health", big_header, "", 431},
      {"dot-dot path", "GET", "/api/collections/notes/records/..%2F..%2Fetc", "", "", 400},
      {"NUL in path", "GET", "/api/collections/notes/records/a%00b", "", "", 400},
      {"filter that does not parse", "GET", "/api/collections/notes/records?filter=title%20%3D",
       "Authorization: " + token + "\r\n", "", 400},
      {"bad token signature", "POST", "/api/collections/users/auth-refresh",
       "Authorization: " + bad_token + "\r\n", "", 401},
      {"no token", "POST", "/api/collections/users/auth-refresh", "", "", 401},
  };
  for (const Case& c : cases) {
    auto r = Fetch(port_, c.method, c.target, c.body, c.headers);
    // A missing reply is recorded here without ending the test, so the health check below still
    // runs.
    if (c.status == 431 && !r) {
      // The server may close the connection right after its reply.
      ADD_FAILURE() << c.name << ": no reply";
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body.substr(0, 200);
    }
    // Asked after each case, so a server that died is put down to the request that caused it.
    EXPECT_TRUE(Healthy()) << "after " << c.name;
  }
  // The valid token still works.
  EXPECT_EQ(Call("POST", "/api/collections/users/auth-refresh", token).status, 200);
}

TEST_F(E2eTest, RealtimeDeliversRecordEventsOnlyToThoseTheRulesAdmit) {
  auto [u1, t1] = SignUp("rt1@example.com");
  auto [u2, t2] = SignUp("rt2@example.com");
  // Both streams are open and subscribed before the first note is created, so each event below has
  // a subscriber to reach.
  EventStream s1(port_, t1), s2(port_, t2);
  ASSERT_EQ(s1.status(), 200);
  ASSERT_EQ(s2.status(), 200);
  for (auto [stream, token] : {std::pair{&s1, t1}, std::pair{&s2, t2}}) {
    auto hello = stream->Next();
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->name, "connect");
    // The server gives out this id in the first event. The subscription is a separate request that
    // names the stream by it.
    std::string id = hello->data.value("clientId", "");
    auto sub = Call("POST", "/api/realtime", token,
                    json{{"clientId", id}, {"subscriptions", {"notes/*"}}}.dump());
    ASSERT_EQ(sub.status, 204) << sub.raw;
  }
  // Another client's authentication may not change a client's subscriptions: a guest stream is
  // bound by its first authenticated subscription, and another user is refused after that.
  {
    // The stream is opened without a token, so it belongs to nobody until the first request below
    // binds it to the first user.
    EventStream guest(port_, "");
    auto hello = guest.Next();
    ASSERT_TRUE(hello);
    std::string body =
        json{{"clientId", hello->data["clientId"]}, {"subscriptions", {"notes/*"}}}.dump();
    EXPECT_EQ(Call("POST", "/api/realtime", t1, body).status, 204);
    EXPECT_EQ(Call("POST", "/api/realtime", t2, body).status, 403);
    // Once bound, the stream is closed to guests as well, though it was opened by one.
    EXPECT_EQ(Call("POST", "/api/realtime", "", body).status, 403);
  }

  // Creates a note and returns its id. The secret is set so that the events have something to
  // leave out.
  auto create = [&](const std::string& token, const std::string& owner, const std::string& title) {
    auto r = Call("POST", "/api/collections/notes/records", token,
                  json{{"title", title}, {"owner", owner}, {"secret", "s3cr3t"}}.dump());
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("id", "");
  };
  // The two users' writes alternate on purpose. A leak of A would come before the first user's own
  // B, and a leak of b's events would show up between the second user's A, C and D.
  std::string a = create(t2, u2, "A");
  std::string b = create(t1, u1, "B");
  EXPECT_EQ(Call("PATCH", "/api/collections/notes/records/" + b, t1, R"({"title":"B2"})").status,
            200);
  std::string c = create(t2, u2, "C");
  EXPECT_EQ(Call("DELETE", "/api/collections/notes/records/" + b, t1).status, 204);
  std::string d = create(t2, u2, "D");

  // Each stream carries its own user's events in order; the others' never come between.
  struct Want {
    EventStream* stream;
    std::string action, id, title;
  } wants[] = {
      {&s1, "create", b, "B"}, {&s1, "update", b, "B2"}, {&s1, "delete", b, "B2"},
      {&s2, "create", a, "A"}, {&s2, "create", c, "C"},  {&s2, "create", d, "D"},
  };
  // The first stream is read to its end before the second one; the second stream's events wait on
  // its own connection meanwhile.
  for (const Want& w : wants) {
    auto ev = w.stream->Next();
    ASSERT_TRUE(ev) << w.action << " " << w.title;
    EXPECT_EQ(ev->name, "notes/*");
    EXPECT_EQ(ev->data["action"], w.action) << ev->data.dump();
    EXPECT_EQ(ev->data["record"]["id"], w.id) << ev->data.dump();
    // The delete event still carries the record as it last was, so its title is "B2" and not "B".
    EXPECT_EQ(ev->data["record"]["title"], w.title);
    EXPECT_FALSE(ev->data["record"].contains("secret"));  // hidden fields stay hidden
  }
}

// Each subscriber is judged by its own auth record as it is now: two users on one topic get
// different answers, and a change to a user's record holds for the next event. A burst of
// creates arrives in the order of its commits.
TEST_F(E2eTest, RealtimeJudgesEachSubscriberByItsCurrentRecord) {
  auto [u1, t1] = SignUp("staff1@example.com");
  auto [u2, t2] = SignUp("staff2@example.com");
  // Users change their own record with their own token. The name decides who may see bulletins in
  // this test.
  auto rename = [&](const std::string& id, const std::string& token, const std::string& name) {
    auto r =
        Call("PATCH", "/api/collections/users/records/" + id, token, json{{"name", name}}.dump());
    EXPECT_EQ(r.status, 200) << r.raw;
  };
  auto post = [&](const std::string& collection, const std::string& token, const json& body) {
    auto r = Call("POST", "/api/collections/" + collection + "/records", token, body.dump());
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("id", "");
  };
  // A failed ASSERT leaves only this lambda and the test goes on, so one missing event may bring
  // further failures after it.
  auto expect_next = [](EventStream& stream, const std::string& topic, const std::string& id) {
    auto ev = stream.Next();
    ASSERT_TRUE(ev) << "waiting for " << topic << " " << id;
    EXPECT_EQ(ev->name, topic);
    EXPECT_EQ(ev->data["record"]["id"], id) << ev->data.dump();
  };
  rename(u1, t1, "staff");
  // Two streams for one user: each has to receive the events, not just one of them.
  EventStream a1(port_, t1), a2(port_, t1), b(port_, t2);
  for (auto [stream, token] : {std::pair{&a1, t1}, std::pair{&a2, t1}, std::pair{&b, t2}}) {
    auto hello = stream->Next();
    ASSERT_TRUE(hello);
    auto sub = Call("POST", "/api/realtime", token,
                    json{{"clientId", hello->data.value("clientId", "")},
                         {"subscriptions", json::array({"bulletins/*", "notes/*"})}}
                        .dump());
    ASSERT_EQ(sub.status, 204) << sub.raw;
  }

  // The second user posts the bulletins without being staff, so that user's own stream must not
  // show them.
  std::vector<std::string> burst;
  for (int i = 0; i < 20; ++i) {
    burst.push_back(post("bulletins", t2, json{{"text", "b" + std::to_string(i)}}));
  }
  // Serves as a marker: when it is the first event on `b`, no bulletin was sent before it, and
  // there is no need to wait for a timeout to prove that.
  std::string note2 = post("notes", t2, json{{"title", "two"}, {"owner", u2}});
  for (EventStream* s : {&a1, &a2}) {
    for (const std::string& id : burst) expect_next(*s, "bulletins/*", id);
  }
  expect_next(b, "notes/*", note2);  // none of the bulletins came before

  // The first user is no longer staff, the second now is.
  rename(u1, t1, "");
  rename(u2, t2, "staff");
  // The roles are now reversed: the author is no longer staff and must not see this bulletin,
  // while the second user must. No stream was reopened or subscribed again after the renames.
  std::string late = post("bulletins", t1, json{{"text", "late"}});
  std::string note1 = post("notes", t1, json{{"title", "one"}, {"owner", u1}});
  std::string note3 = post("notes", t2, json{{"title", "three"}, {"owner", u2}});
  // The next event is note1, so neither note2 nor the late bulletin reached the first user.
  for (EventStream* s : {&a1, &a2}) expect_next(*s, "notes/*", note1);
  expect_next(b, "bulletins/*", late);
  expect_next(b, "notes/*", note3);
}

TEST_F(E2eTest, ExpiredTokensAndTokensOfAChangedKeyAreRefused) {
  // A password change renews the record's token key: earlier tokens end.
  auto [uid, token] = SignUp("rotate@example.com");
  const std::string refresh = "/api/collections/users/auth-refresh";
  // Shows that the token works before the change, so the 401 further down is due to the new
  // password.
  ASSERT_EQ(Call("POST", refresh, token).status, 200);
  auto changed = Call("PATCH", "/api/collections/users/records/" + uid, token,
                      json{{"oldPassword", "password123"},
                           {"password", "password456"},
                           {"passwordConfirm", "password456"}}
                          .dump());
  ASSERT_EQ(changed.status, 200) << changed.raw;
  EXPECT_EQ(Call("POST", refresh, token).status, 401);
  auto again = Call("POST", "/api/collections/users/auth-with-password", "",
                    json{{"identity", "rotate@example.com"}, {"password", "password456"}}.dump());
  ASSERT_EQ(again.status, 200) << again.raw;
  // The fresh sign-in works, so the change ended the old tokens and not the account.
  EXPECT_EQ(Call("POST", refresh, again.body["token"]).status, 200);

  // Tokens of members live two seconds.
  auto member = Call("POST", "/api/collections/members/records", "",
                     json{{"email", "m@example.com"},
                          {"password", "password123"},
                          {"passwordConfirm", "password123"}}
                         .dump());
  ASSERT_EQ(member.status, 200) << member.raw;
  auto signed_in = Call("POST", "/api/collections/members/auth-with-password", "",
                        json{{"identity", "m@example.com"}, {"password", "password123"}}.dump());
  ASSERT_EQ(signed_in.status, 200) << signed_in.raw;
  std::string short_lived = signed_in.body["token"];
  const std::string member_refresh = "/api/collections/members/auth-refresh";
  // Has to run within the two seconds after the sign-in, while the token is still valid.
  EXPECT_EQ(Call("POST", member_refresh, short_lived).status, 200);
  int status = 0;
  // Polls with the same token until it is refused, which is quicker than a fixed sleep and allows
  // for a slow machine. If the time runs out `status` is still 200 and the check below fails.
  tallowfen::testing::WaitFor(
      [&] {
        status = Call("POST", member_refresh, short_lived).status;
        return status != 200;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
  EXPECT_EQ(status, 401);
}

// A child forked while other threads of the test process allocate starts and ends: between the
// fork and the exec it takes no lock another thread may have held (a malloc there hung about one
// child in 300 under the address sanitizer).
TEST(SpawnTest, ChildrenStartWhileOtherThreadsAllocate) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  // Four threads allocate and free without pause, so a fork is likely to fall while one of them is
  // inside the allocator.
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back([&stop] {
      while (!stop.load()) {
        std::vector<std::string> v;
        // A hundred characters and more do not fit in the string object itself, so each string
        // takes memory from the heap.
        for (int j = 0; j < 100; ++j) v.emplace_back(100 + j, 'x');
      }
    });
  }
  int ended = 0;
  for (int i = 0; i < 100; ++i) {
    pid_t pid = tallowfen::testing::Spawn(
        {.program = "/bin/sh", .args = {"-c", "exit 0"}, .env = {{"SPAWN_TEST", "1"}}});
    // The loop is left with break and not with an ASSERT: returning while the threads are still
    // joinable would end the whole process in std::terminate.
    if (pid <= 0) break;
    int status = -1;
    // Polling turns a child that hangs into a failure after 60 seconds, where a plain waitpid
    // would block for good.
    bool reaped = tallowfen::testing::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                              std::chrono::seconds(60));
    if (!reaped) {
      // Ends and reaps the hanging child so that it does not outlive the test.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) break;
    ++ended;
  }
  stop = true;
  for (std::thread& t : busy) t.join();
  // Reaches 100 only if no child failed to start, hung or exited with an error, since each of
  // these leaves the loop early.
  EXPECT_EQ(ended, 100);
}

}  // namespace
}  // namespace tallowfen::framework
