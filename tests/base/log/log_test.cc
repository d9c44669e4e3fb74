/*
 * Drives the logger from its settings to its outputs and checks what reaches each: captured lines,
 * a fake framework sink, standard error and the exit action. All but the last test use a fixture
 * that resets process-wide logging state, then typically call SetupFromSettings, point a logger at
 * a CaptureWriter and parse the line back. Context fields come from extractors registered once, so
 * a test adds them by setting context values. Several tests work out the expected caller line with
 * __LINE__, so nothing may be inserted between that line and the logging call it measures.
 */
#include "base/log/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace tallowfen::log {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// ordered_json keeps fields in the order they were read, so comparing this list checks their order
// on the line as well as their names.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// With the third argument false, parse does not throw on bad input but gives a discarded value,
// which the check reports together with the line.
Json ParseLine(const std::string& line) {
  Json j = Json::parse(line, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << line;
  return j;
}

struct Entry {
  base::Context ctx;
  int level;
  std::string message;
  std::vector<Attr> attrs;

  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const Attr& a : attrs) keys.push_back(a.key);
    return keys;
  }
  const Value* Find(std::string_view key) const {
    for (const Attr& a : attrs)
      if (a.key == key) return &a.value;
    return nullptr;
  }
};

// Keeps what the logger forwards in order of arrival and counts flushes. One mutex guards both,
// and entries() returns a copy, so a test can hold references into it while the sink goes on
// recording.
class FakeSink : public FrameworkSink {
 public:
  void Log(const base::Context& ctx, int level, std::string_view message,
           std::span<const Attr> attrs) override {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(
        Entry{ctx, level, std::string(message), std::vector<Attr>(attrs.begin(), attrs.end())});
  }
  void Flush(const base::Context&) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++flushes_;
  }
  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  int flushes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return flushes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  int flushes_ = 0;
};

// Keys of this test's own, registered once for the whole binary: the trace keys through
// ContextKeysExtractor, and an extractor that adds "account_id" only when its key is set.
#define TEST_KEY(fn, name)                \
  const LogContextKey& fn() {             \
    static const LogContextKey key(name); \
    return key;                           \
  }
TEST_KEY(RequestIdKey, "request_id")
TEST_KEY(ChatSessionIdKey, "chat_session_id")
TEST_KEY(AgentIdKey, "agent_id")
TEST_KEY(ToolCallIdKey, "tool_call_id")
TEST_KEY(SectionKey, "section")
TEST_KEY(AccountKey, "account")
#undef TEST_KEY

void RegisterExtractorsOnce() {
  // A static local is initialised once per process, so the first call registers the extractors and
  // later calls do nothing. Without it each test would register them again; the later tests rely
  // on that first registration outlasting ResetForTesting.
  static bool done = [] {
    // The order of this list, not the order in which a context got its values, decides the order
    // of the fields on the line.
    RegisterCtxExtractor(ContextKeysExtractor(
        {&RequestIdKey(), &ChatSessionIdKey(), &AgentIdKey(), &ToolCallIdKey(), &SectionKey()}));
    RegisterCtxExtractor([](const base::Context& ctx) -> std::vector<Attr> {
      const std::string* account = ctx.Value(AccountKey());
      if (account == nullptr) return {};
      return {StringAttr("account_id", *account), StringAttr("user_id", "")};
    });
    return true;
  }();
  (void)done;
}

// The exit action only records the status, so a Fatal event returns and the test can go on to look
// at what was written. The action captures this, so it must not run once the fixture is gone.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    previous_stderr_ = SetStderrWriter(stderr_);
    SetExitAction([this](int status) { exits_.push_back(status); });
    RegisterExtractorsOnce();
  }
  void TearDown() override {
    SetStderrWriter(previous_stderr_);
    ResetForTesting();
  }

  std::shared_ptr<CaptureWriter> stderr_ = std::make_shared<CaptureWriter>();
  std::shared_ptr<Writer> previous_stderr_;
  std::vector<int> exits_;
};

TEST_F(LogTest, LineCarriesContextFieldsInOrder) {
  // The third argument turns forwarding to a framework sink on, and the fourth turns console
  // output on, as DevModeSuppressionNeedsForwarding shows.
  SetupFromSettings("info", false, false, true);
  auto out = std::make_shared<CaptureWriter>();
  SetProcessLogger(ProcessLogger().With().Str("service", "search").Logger().Output(out));

  base::Context ctx = base::Context::Background()
                          .WithValue(RequestIdKey(), std::string("req-1"))
                          .WithValue(SectionKey(), std::string("agent"))
                          .WithValue(ChatSessionIdKey(), std::string("chat-9"))
                          .WithValue(AgentIdKey(), std::string(""))  // empty: dropped
                          .WithValue(AccountKey(), std::string("acc-1"));
  // Must stay directly above the logging statement: the caller field holds the line of that call,
  // worked out here as this line plus one.
  int line = __LINE__ + 1;
  Ctx(ctx).Info().Str("topic", "t1").Int("hits", 3).Msg("Search finished");

  ASSERT_EQ(out->Lines().size(), 1u);
  Json j = ParseLine(out->Lines()[0]);
  // Level leads, then the logger's own field, the context's fields, the event's fields, and last
  // time, caller and message. chat_session_id precedes section although the context got section
  // first, and the empty user_id from the second extractor is left out like agent_id.
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"level", "service", "request_id", "chat_session_id",
                                               "section", "account_id", "topic", "hits", "time",
                                               "caller", "message"}));
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["request_id"], "req-1");
  EXPECT_EQ(j["account_id"], "acc-1");
  EXPECT_EQ(j["hits"], 3);
  EXPECT_EQ(j["caller"], fmt::format("log_test.cc:{}", line));
  EXPECT_EQ(j["message"], "Search finished");
  EXPECT_TRUE(j["time"].get<std::string>().ends_with("Z"));

  // A value under a different key object with the same name is not found.
  static const base::ContextKey<std::string> kLookalike("request_id");
  out->Clear();
  Ctx(base::Context::Background().WithValue(kLookalike, std::string("x"))).Info().Send();
  ASSERT_EQ(out->Lines().size(), 1u);
  EXPECT_FALSE(ParseLine(out->Lines()[0]).contains("request_id"));
  EXPECT_FALSE(ParseLine(out->Lines()[0]).contains("message"));  // Send: no message
}

TEST_F(LogTest, ChildOfContextLoggerAndLateExtractorAddNothing) {
  SetupFromSettings("info", false, false, true);
  auto out = std::make_shared<CaptureWriter>();
  SetProcessLogger(ProcessLogger().Output(out));
  base::Context ctx = base::Context::Background().WithValue(RequestIdKey(), std::string("r"));

  // With() derives an ordinary logger: it carries component, but its events no longer take the
  // request id from ctx.
  Logger child = Ctx(ctx).With().Str("component", "x").Logger();
  child.Info().Msg("child");
  ASSERT_EQ(out->Lines().size(), 1u);
  Json j = ParseLine(out->Lines()[0]);
  EXPECT_FALSE(j.contains("request_id"));
  EXPECT_EQ(j["component"], "x");

  // Fields are taken when the event is bound; an extractor registered later does not apply.
  static const base::ContextKey<std::string> kLate("late");
  base::Context late_ctx = ctx.WithValue(kLate, std::string("v"));
  Event ev = Ctx(late_ctx).Info();
  // The lambda can use kLate without capturing it because it is static. For a context without this
  // key the extractor adds nothing.
  RegisterCtxExtractor([](const base::Context& c) -> std::vector<Attr> {
    const std::string* v = c.Value(kLate);
    if (v == nullptr) return {};
    return {StringAttr("late", *v)};
  });
  ev.Msg("bound before");
  Ctx(late_ctx).Info().Msg("bound after");
  ASSERT_EQ(out->Lines().size(), 3u);
  EXPECT_FALSE(ParseLine(out->Lines()[1]).contains("late"));
  EXPECT_EQ(ParseLine(out->Lines()[2])["late"], "v");
}

TEST_F(LogTest, FieldEncodingsStayOneValidLine) {
  SetupFromSettings("trace", false, false, true);
  auto out = std::make_shared<CaptureWriter>();
  Logger logger = ProcessLogger().Output(out);
  std::vector<std::string> names = {"a", "b\"c"};
  std::vector<std::optional<base::Error>> errs = {base::Error("e1"), std::nullopt};
  logger.Debug()
      .Str("bad_utf8", "ok\xff\xfe end")
      .Str("ctrl", "line1\nline2\t\x01")
      .Strs("names", names)
      .Bools("flags", {true, false})
      .RawJSON("raw", "{\"x\":\n 1}")
      .RawJSON("not_json", "{oops")
      .RawJSON("empty_raw", "")
      .Hex("hex", "\x01\xab")
      .Float64("nan", std::nan(""))
      .Float32("f", 1.5f)
      .Dur("took", 1500us)
      .Time("at", base::Time(std::chrono::milliseconds(1'700'000'000'123)))
      .Err(base::Wrap("outer", base::Error("inner")))
      .Errs("errs", errs)
      .Any("obj", nlohmann::json{{"k", "v\xc3"}})
      .Uint64("big", 18446744073709551615ull)
      .Msgf("done {} of {}", 2, 3);

  ASSERT_EQ(out->Lines().size(), 1u);
  std::string line = out->Lines()[0];
  EXPECT_EQ(line.find('\n'), std::string::npos);
  Json j = ParseLine(line);
  // The bytes ff and fe can never occur in UTF-8, so each becomes its own replacement character
  // U+FFFD (EF BF BD), which makes two here.
  EXPECT_EQ(j["bad_utf8"], "ok\xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(j["ctrl"], "line1\nline2\t\x01");
  EXPECT_EQ(j["names"], Json::array({"a", "b\"c"}));
  EXPECT_EQ(j["flags"], Json::array({true, false}));
  // The raw text has a newline between key and value. The value must survive but the newline must
  // not, or the entry would take two lines.
  EXPECT_EQ(j["raw"], Json({{"x", 1}}));
  // Raw text that does not parse is written as a string, and empty raw text as null; putting
  // either in unchanged would break the whole line.
  EXPECT_EQ(j["not_json"], "{oops");
  EXPECT_TRUE(j["empty_raw"].is_null());
  EXPECT_EQ(j["hex"], "01ab");
  EXPECT_EQ(j["nan"], "NaN");
  EXPECT_EQ(j["f"], 1.5);
  // Durations are written in milliseconds with a fraction: 1500us gives 1.5.
  EXPECT_EQ(j["took"], 1.5);
  // 1700000000 seconds after the epoch is 22:13:20 UTC on 14 November 2023, and the remaining 123
  // ms become the fraction.
  EXPECT_EQ(j["at"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(j["error"], "outer: inner");
  EXPECT_EQ(j["errs"], Json::parse(R"(["e1",null])"));
  EXPECT_EQ(j["obj"]["k"], "v\xEF\xBF\xBD");
  EXPECT_EQ(j["big"], 18446744073709551615ull);
  EXPECT_EQ(j["message"], "done 2 of 3");
}

TEST_F(LogTest, FilteredEventIsAbsent) {
  SetupFromSettings("warn", false, false, true);
  auto out = std::make_shared<CaptureWriter>();
  Logger logger = ProcessLogger().Output(out);
  // Info is below warn, so this event is off: it still accepts fields and a message, but writes
  // nothing.
  Event ev = logger.Info();
  EXPECT_FALSE(ev.Enabled());
  ev.Str("k", "v").Int("n", 1).Msg("hidden");
  EXPECT_TRUE(logger.Warn().Enabled());
  logger.Warn().Discard().Msg("discarded");
  logger.WithLevel(Level::kDisabled).Msg("never");
  EXPECT_TRUE(out->Lines().empty());
  logger.Error().Msg("shown");
  EXPECT_EQ(out->Lines().size(), 1u);
}

// Reads the same setting in two ways: as the process level, and as the framework's minimum level,
// which rises in steps of 4 from -8. Case and surrounding spaces do not matter, as " DEBUG "
// shows. For "warning" the process level falls back to info while the framework level is 4.
// Unknown or empty text gives info for the process and no framework level.
TEST_F(LogTest, LevelSettings) {
  struct Case {
    std::string text;
    Level process;
    std::optional<int> framework;
  };
  std::vector<Case> cases = {
      {"trace", Level::kTrace, -8},
      {" DEBUG ", Level::kDebug, -4},
      {"info", Level::kInfo, 0},
      {"warn", Level::kWarn, 4},
      {"warning", Level::kInfo, 4},
      {"error", Level::kError, 8},
      {"fatal", Level::kFatal, 12},
      {"panic", Level::kPanic, 16},
      {"disabled", Level::kDisabled, std::nullopt},
      {"verbose", Level::kInfo, std::nullopt},
      {"", Level::kInfo, std::nullopt},
  };
  for (const Case& c : cases) {
    SetupFromSettings(c.text, false, false, false);
    EXPECT_EQ(GlobalLevel(), c.process) << c.text;
    EXPECT_EQ(FrameworkMinLevelFromEnvName(c.text), c.framework) << c.text;
  }
}

TEST_F(LogTest, ForwardedEntries) {
  SetupFromSettings("trace", false, true, false);
  auto sink = std::make_shared<FakeSink>();
  Info().Msg("before attach");  // never forwarded
  AttachFramework(sink);
  auto out = std::make_shared<CaptureWriter>();
  Logger logger = ProcessLogger().With().Str("service", "pipeline").Logger().Output(out);

  base::Context ctx = base::Context::Background()
                          .WithValue(RequestIdKey(), std::string(""))
                          .WithValue(ToolCallIdKey(), std::string("call-1"));
  int line = __LINE__ + 1;
  Ctx(ctx).Trace().Str("stage", "chunking").Float32("ratio", 0.5f).Msg("Stage done");
  logger.Warn().Str("file", "upload.pdf").Err(std::nullopt).Msg("Odd file");

  std::vector<Entry> entries = sink->entries();
  ASSERT_EQ(entries.size(), 2u);
  const Entry& trace = entries[0];
  EXPECT_EQ(trace.level, -8);
  EXPECT_EQ(trace.message, "Stage done");
  EXPECT_EQ(trace.Keys(), (std::vector<std::string>{"file", "line", "tool_call_id", "stage",
                                                    "ratio"}));  // no empty request_id
  EXPECT_EQ(trace.Find("file")->string(), "log_test.cc");
  EXPECT_EQ(trace.Find("line")->int64(), line);
  EXPECT_EQ(trace.Find("ratio")->kind(), Value::Kind::kFloat64);
  // The sink receives the event's context as well as its attributes, so it can look values up
  // itself.
  ASSERT_NE(trace.ctx.Value(ToolCallIdKey()), nullptr);

  const Entry& warn = entries[1];
  EXPECT_EQ(warn.level, 4);
  // The event's own "file" suppresses the caller attributes; the logger's fields come first.
  EXPECT_EQ(warn.Keys(), (std::vector<std::string>{"service", "file", "error"}));
  EXPECT_EQ(warn.Find("file")->string(), "upload.pdf");
  EXPECT_EQ(warn.Find("error")->kind(), Value::Kind::kAny);
  // An event given no error still forwards the attribute, holding a JSON null.
  EXPECT_EQ(warn.Find("error")->json(), "null");
  // The line itself has no "error" field.
  ASSERT_EQ(out->Lines().size(), 1u);
  EXPECT_FALSE(ParseLine(out->Lines()[0]).contains("error"));
  // Console output is off: nothing reached standard error for these levels.
  EXPECT_TRUE(stderr_->Lines().empty());
}

TEST_F(LogTest, PanicIsForwardedMirroredAndThrown) {
  SetupFromSettings("info", false, true, false);
  auto sink = std::make_shared<FakeSink>();
  AttachFramework(sink);
  // Plus two, because the try line stands between this one and the Panic() call.
  int line = __LINE__ + 2;
  try {
    ProcessLogger().Panic().Str("step", "s1").Msg("Unrecoverable state");
    FAIL() << "no PanicError";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "Unrecoverable state");
  }
  std::vector<Entry> entries = sink->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, 16);
  EXPECT_EQ(entries[0].Keys(), (std::vector<std::string>{"file", "line", "step"}));
  // The sink must have been flushed by the time the exception arrives, or an entry it buffers
  // could be lost if the process then ends.
  EXPECT_GE(sink->flushes(), 1);

  ASSERT_EQ(stderr_->Lines().size(), 1u);
  Json j = ParseLine(stderr_->Lines()[0]);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"level", "step", "file", "line", "time", "caller",
                                               "message"}));
  EXPECT_EQ(j["level"], "panic");
  EXPECT_EQ(j["line"], line);
  EXPECT_EQ(j["caller"], fmt::format("log_test.cc:{}", line));
}

TEST_F(LogTest, FatalReachesStderrWithConsoleOffAndExits) {
  SetupFromSettings("info", false, false, false);
  Info().Msg("nowhere");
  EXPECT_TRUE(stderr_->Lines().empty());

  int line = __LINE__ + 1;
  Fatal()
      .Str("path", "/tmp/x")
      .Err(base::Error("circular reference detected"))
      .Msg("Failed to seed database");
  EXPECT_EQ(exits_, std::vector<int>{1});
  ASSERT_EQ(stderr_->Lines().size(), 1u);
  Json j = ParseLine(stderr_->Lines()[0]);
  // Its fields too, without forwarding: they say why the process ends.
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"level", "path", "error", "file", "line", "time",
                                               "caller", "message"}));
  EXPECT_EQ(j["path"], "/tmp/x");
  EXPECT_EQ(j["error"], "circular reference detected");
  EXPECT_EQ(j["file"], "log_test.cc");
  EXPECT_EQ(j["line"], line);
  EXPECT_EQ(j["message"], "Failed to seed database");

  // With console output on the line itself reaches standard error, and is not doubled.
  stderr_->Clear();
  SetupFromSettings("info", false, false, true);
  Fatal().Msg("once");
  EXPECT_EQ(stderr_->Lines().size(), 1u);

  // A filtered-out fatal event still ends the process, writing nothing.
  stderr_->Clear();
  // Drops the statuses of the two fatal events above, so that the check below sees the third one
  // alone.
  exits_.clear();
  SetupFromSettings("disabled", false, false, false);
  // When the level is off, making the event is enough to run the exit action: no Msg call follows,
  // and the status is already recorded.
  Event ev = Fatal();
  EXPECT_FALSE(ev.Enabled());
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_TRUE(stderr_->Lines().empty());
}

TEST_F(LogTest, FatalEndsTheProcessWithStatusOne) {
  // In this style the child process starts the test binary afresh and runs this test up to the
  // statement, instead of carrying on from a fork in which other threads would be missing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child, so its changes to the writer and exit action do not reach
  // this process. The pattern is matched against the child's real standard error, and the status
  // comes from its real exit.
  EXPECT_EXIT(
      {
        SetStderrWriter(nullptr);  // the real standard error
        SetExitAction(nullptr);    // the real exit
        SetupFromSettings("info", false, false, false);
        Fatal().Msg("Failed to seed database");
      },
      ::testing::ExitedWithCode(1), "\"level\":\"fatal\".*\"message\":\"Failed to seed database\"");
}

// Suppression takes effect only when forwarding and the dev mode flag are both on; with either one
// off, console output stays enabled.
TEST_F(LogTest, DevModeSuppressionNeedsForwarding) {
  SetupFromSettings("info", false, false, true);
  SuppressStderrDuplicateFrameworkDevMode(true);
  EXPECT_TRUE(ConsoleOutputEnabled());

  SetupFromSettings("info", false, true, true);
  SuppressStderrDuplicateFrameworkDevMode(false);
  EXPECT_TRUE(ConsoleOutputEnabled());
  SuppressStderrDuplicateFrameworkDevMode(true);
  EXPECT_FALSE(ConsoleOutputEnabled());
  Info().Msg("dropped");
  EXPECT_TRUE(stderr_->Lines().empty());
}

// The console form puts level, caller and message first, then the fields as key=value. A value
// with a space is quoted, while the colons and slashes in the url value need no quotes.
TEST_F(LogTest, ConsoleForm) {
  auto out = std::make_shared<CaptureWriter>();
  SetupFromSettings("info", false, false, true);
  Logger plain = ProcessLogger().Output(ConsoleWriter(out, false));
  int line = __LINE__ + 1;
  plain.Warn().Str("url", "http://x:1").Str("note", "two words").Msg("Switched");
  ASSERT_EQ(out->Lines().size(), 1u);
  EXPECT_TRUE(out->Lines()[0].ends_with(
      fmt::format("WRN log_test.cc:{} > Switched url=http://x:1 note=\"two words\"", line)))
      << out->Lines()[0];

  out->Clear();
  ProcessLogger().Output(ConsoleWriter(out, true)).Error().Msg("coloured");
  EXPECT_NE(out->Lines()[0].find("\x1b["), std::string::npos);
}

// Eight threads share one logger and descriptor, each writing 100 lines of more than 8000 bytes.
// If two writes mixed, a line would fail to parse or the count would differ from 8 * 100 = 800.
TEST(FdWriterTest, ConcurrentLinesNeverInterleave) {
  // mkstemp replaces the X characters in place, so this must be a writable array; afterwards it
  // holds the real name, used for reading and for unlink.
  char path[] = "/tmp/tallowfen-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  Logger logger = ProcessLogger().Output(FdWriter(fd));
  std::string big(8000, 'x');  // larger than a pipe's atomic write size
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) logger.Info().Int("t", t).Str("pad", big).Msg("line");
    });
  }
  for (auto& th : threads) th.join();
  close(fd);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    Json j = Json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "line " << count;
    ++count;
  }
  EXPECT_EQ(count, 800);
  unlink(path);
}

}  // namespace
}  // namespace tallowfen::log
