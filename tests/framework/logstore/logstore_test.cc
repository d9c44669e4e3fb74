#include "framework/logstore/logstore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "base/json.h"
#include "base/task.h"
#include "framework/db/database.h"
#include "framework/settings/settings.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace tallowfen::framework::logstore {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class LogStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path() / "data"; }

  std::shared_ptr<LogStore> Open(Options o = {}) {
    if (!o.clock) o.clock = &clock_;
    return LogStore::OpenDataDir(dir_, o).value();
  }
  static void Info(LogStore& s, std::string message) {
    s.Log(base::Context::Background(), 0, message, {});
  }
  static std::vector<std::string> Messages(const LogStore& s, ListOptions o = {}) {
    std::vector<std::string> out;
    auto entries = s.List(o).value();
    for (const auto& e : entries) out.push_back(e.message);
    return out;
  }
  static bool WaitFor(const std::function<bool()>& pred) {
    return tallowfen::testing::WaitFor(pred, std::chrono::seconds(30));
  }

  tallowfen::testing::TempDir tmp_{"tf_logstore"};
  fs::path dir_;
  base::FakeClock clock_;
};

TEST_F(LogStoreTest, WritesAFullBatchAtOnceAndListsNewestFirst) {
  Options o;
  o.batch_size = 3;
  auto s = Open(o);
  EXPECT_TRUE(fs::exists(dir_ / "auxiliary.db"));
  Info(*s, "one");
  clock_.Advance(std::chrono::milliseconds(5));
  Info(*s, "two");
  EXPECT_TRUE(Messages(*s).empty());
  EXPECT_EQ(s->Pending(), 2u);
  clock_.Advance(std::chrono::milliseconds(5));
  Info(*s, "three");  // the writer takes the full batch
  EXPECT_TRUE(WaitFor([&] { return s->Pending() == 0; }));
  EXPECT_EQ(Messages(*s), (std::vector<std::string>{"three", "two", "one"}));
  EXPECT_EQ(Messages(*s, {.limit = 1}), std::vector<std::string>{"three"});
}

// A batch is written many rows per statement: every size, the last chunks shorter ones, keeps
// every entry with its own values, in order.
TEST_F(LogStoreTest, BatchesOfEverySizeKeepEveryEntryInOrder) {
  for (size_t size : {1u, 2u, 63u, 64u, 65u, 131u, 200u}) {
    SCOPED_TRACE(size);
    std::filesystem::remove_all(dir_);
    Options o;
    o.batch_size = size;
    auto s = Open(o);
    for (size_t i = 0; i < size; ++i) {
      clock_.Advance(std::chrono::milliseconds(1));
      std::vector<log::Attr> attrs = {log::Int64Attr("i", int64_t(i))};
      s->Log(base::Context::Background(), int(i % 9), "entry " + std::to_string(i), attrs);
    }
    EXPECT_TRUE(WaitFor([&] { return s->Pending() == 0; }));
    auto entries = s->List({.limit = 1000}).value();
    ASSERT_EQ(entries.size(), size);
    for (size_t k = 0; k < size; ++k) {
      const size_t i = size - 1 - k;  // newest first
      EXPECT_EQ(entries[k].message, "entry " + std::to_string(i));
      EXPECT_EQ(entries[k].level, int(i % 9));
      EXPECT_EQ(entries[k].data, (json{{"i", i}}));
      if (k > 0) {
        EXPECT_LT(entries[k].id, entries[k - 1].id);
        EXPECT_LT(entries[k].created, entries[k - 1].created);
      }
    }
  }
}

TEST_F(LogStoreTest, FlusherWritesEveryIntervalAndOnceMoreWhenStopped) {
  auto s = Open();
  base::TaskGroup group;
  group.Go("log flusher", [&](const base::Context& ctx) { s->RunFlusher(ctx); });
  Info(*s, "first");
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  EXPECT_TRUE(Messages(*s).empty());
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(WaitFor([&] { return Messages(*s).size() == 1; }));
  Info(*s, "at shutdown");
  group.Close();
  EXPECT_EQ(Messages(*s).size(), 2u);
}

TEST_F(LogStoreTest, EntriesSurviveClosingAndKeepTheirAttributes) {
  {
    auto s = Open();
    std::vector<log::Attr> attrs = {log::StringAttr("topic", "t"), log::Int64Attr("n", 3),
                                    log::BoolAttr("ok", true),
                                    log::GroupAttr("g", {log::Int64Attr("x", 1)}),
                                    log::Attr{"raw", log::Value::RawJson(R"({"a":[1]})")}};
    s->Log(base::Context::Background(), 8, "failed", attrs);
  }  // closing flushes
  auto s = Open();
  auto entries = s->List().value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, 8);
  EXPECT_EQ(entries[0].created, base::FormatTimestamp(clock_.Now()));
  EXPECT_EQ(
      entries[0].data,
      (json{{"topic", "t"}, {"n", 3}, {"ok", true}, {"g", {{"x", 1}}}, {"raw", {{"a", {1}}}}}));
}

// Holds the write lock of the log database from a connection of its own until Release.
class LogWriteBlocker {
 public:
  explicit LogWriteBlocker(const fs::path& dir)
      : db_(db::Database::Open((dir / kFileName).string()).value()) {
    thread_ = std::thread([this] {
      (void)db_->RunInTransaction([this]() -> base::Status {
        std::unique_lock<std::mutex> lock(mu_);
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
        return base::Ok();
      });
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return held_; });
  }
  ~LogWriteBlocker() { Release(); }
  void Release() {
    {
      std::lock_guard<std::mutex> g(mu_);
      released_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<db::Database> db_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
  std::thread thread_;
};

// The queue's slots keep their texts' buffers from one round to the next: each round's entries,
// longer or shorter than those the slots held, fewer or more than the slots kept, are written
// with their own texts and levels alone.
TEST_F(LogStoreTest, EntriesQueuedInReusedSlotsKeepTheirOwnTexts) {
  Options o;
  o.batch_size = 4;  // slots kept: 8
  auto s = Open(o);
  int64_t written = 0;
  for (auto [count, width] : {std::pair{6, 300}, {3, 1}, {20, 40}, {2, 500}, {9, 0}}) {
    SCOPED_TRACE(count);
    for (int i = 0; i < count; ++i) {
      const std::string text(static_cast<size_t>(width), static_cast<char>('a' + i % 26));
      std::vector<log::Attr> attrs = {log::StringAttr("t", text)};
      s->Log(base::Context::Background(), (count + i) % 3 * 4, fmt::format("{}/{}", count, i),
             attrs);
    }
    ASSERT_TRUE(s->FlushNow());
    auto entries = s->List({.limit = static_cast<size_t>(count)}).value();
    ASSERT_EQ(entries.size(), static_cast<size_t>(count));
    for (int k = 0; k < count; ++k) {
      const int i = count - 1 - k;  // newest first
      const std::string text(static_cast<size_t>(width), static_cast<char>('a' + i % 26));
      EXPECT_EQ(entries[k].message, fmt::format("{}/{}", count, i));
      EXPECT_EQ(entries[k].level, (count + i) % 3 * 4);
      EXPECT_EQ(entries[k].data, (json{{"t", text}}));
    }
    written += count;
    EXPECT_EQ(s->Count().value(), written);
  }
}

// Logging only queues: while another connection holds the database's write lock (the writer
// waits for it, or fails and keeps the batch), full batches and a full queue cost the caller
// nothing; what does not fit is dropped, counted and reported, and what was kept is written in
// the order it was logged once the lock goes.
TEST_F(LogStoreTest, LoggingNeverWaitsForTheWriterAndDropsWhatDoesNotFit) {
  Options o;
  o.batch_size = 2;
  o.max_pending = 5;
  auto s = Open(o);
  LogWriteBlocker blocker(dir_);
  std::atomic<bool> logged{false};
  std::thread caller([&] {
    for (int i = 0; i < 40; ++i) Info(*s, "entry " + std::to_string(i));
    logged = true;
  });
  // The writer waits up to the busy timeout (30 s) for the lock: a caller writing a batch
  // itself would still be waiting.
  EXPECT_TRUE(tallowfen::testing::WaitFor([&] { return logged.load(); }, std::chrono::seconds(20)));
  blocker.Release();
  caller.join();
  // The warning of the drops is queued by the round that wrote the entries before it.
  EXPECT_TRUE(WaitFor([&] { return s->FlushNow() && s->Pending() == 0; }));
  const uint64_t dropped = s->Dropped();
  EXPECT_GE(dropped, 40u - 2 * 5);  // at most a queue and the batch being written are kept

  auto entries = s->List({.limit = 100}).value();
  std::reverse(entries.begin(), entries.end());  // oldest first
  uint64_t reported = 0;
  std::vector<int> kept;
  for (const auto& e : entries) {
    if (e.level == kWarnLevel) {
      reported += e.data["dropped"].get<uint64_t>();
      EXPECT_EQ(e.data["droppedTotal"].get<uint64_t>(), reported);
      continue;
    }
    kept.push_back(std::stoi(e.message.substr(std::string_view("entry ").size())));
  }
  EXPECT_EQ(reported, dropped);
  EXPECT_EQ(kept.size() + dropped, 40u);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept[0], 0);  // the first entries are never the ones dropped
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end())) << ::testing::PrintToString(kept);
}

// Closing writes every entry still queued, each thread's entries in the order it logged them.
TEST_F(LogStoreTest, ClosingWritesEveryQueuedEntryInOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  {
    Options o;
    o.batch_size = 64;
    auto s = Open(o);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&s, t] {
        for (int i = 0; i < kEach; ++i) {
          std::vector<log::Attr> attrs = {log::Int64Attr("t", t), log::Int64Attr("i", i)};
          s->Log(base::Context::Background(), 0, "entry", attrs);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(s->Dropped(), 0u);
  }  // no flush: closing writes what is queued
  auto s = Open();
  auto entries = s->List({.limit = 10'000}).value();
  ASSERT_EQ(entries.size(), size_t{kThreads * kEach});
  std::vector<int64_t> next(kThreads, kEach - 1);  // newest first
  for (const auto& e : entries) {
    const int64_t t = e.data["t"].get<int64_t>();
    EXPECT_EQ(e.data["i"].get<int64_t>(), next[t]--) << "thread " << t;
  }
}

// The stored text of the attributes is the JSON library's, whichever way it is written.
TEST(AttrsToJsonTextTest, WritesWhatTheJsonLibraryWrites) {
  using log::Attr;
  using log::Value;
  std::vector<std::vector<Attr>> cases = {
      {},
      {log::StringAttr("method", "GET"), log::Int64Attr("status", 200),
       log::BoolAttr("auth", false), Attr{"big", Value::Uint64(18446744073709551615ull)}},
      // Keys sorted, the last of equal keys winning.
      {log::Int64Attr("z", 1), log::Int64Attr("a", 2), log::StringAttr("z", "last"),
       log::Int64Attr("m", -7)},
      // Escapes, control characters and DEL.
      {log::StringAttr("path", "/a\"b\\c\b\f\n\r\t\x01\x1f\x7f end"),
       log::StringAttr("k\"ey\n", "v")},
      // Through the JSON form: non-ASCII text, numbers, groups, raw JSON.
      {log::StringAttr("name", "Zoë"), log::Int64Attr("n", 1)},
      {log::StringAttr("bad", std::string("\xff\xfe", 2))},
      {Attr{"ratio", Value::Float64(0.25)}, log::StringAttr("a", "b")},
      {log::GroupAttr("g", {log::Int64Attr("x", 1)}), Attr{"raw", Value::RawJson(R"({"a":[1]})")}},
      {log::Int64Attr("clé", 1), log::Float64Attr("z", 1.5), log::StringAttr("z", "x"),
       log::Float64Attr("whole", 3.0), log::Float64Attr("tiny", 1e-7)},
      // Numbers whose shortest text reads back as an integer, as a float, or not as a number.
      {log::Float64Attr("a", -0.0), log::Float64Attr("b", 1e15), log::Float64Attr("c", 1e16),
       log::Float64Attr("d", -123456789.0), log::Float64Attr("e", 0.1),
       log::Float64Attr("f", -2.5e-10), log::Float64Attr("g", 1e300),
       log::Float64Attr("h", 0.259184), log::Float64Attr("i", 18446744073709551616.0),
       log::Float64Attr("j", std::nan("")), log::Float64Attr("k", -HUGE_VAL)},
      {log::DurationAttr("execTime", std::chrono::microseconds(259184)),
       log::DurationAttr("whole", std::chrono::milliseconds(3)),
       log::DurationAttr("none", base::Duration::zero()),
       log::DurationAttr("odd", std::chrono::nanoseconds(1))},
  };
  for (const auto& attrs : cases) {
    EXPECT_EQ(AttrsToJsonText(attrs), base::DumpJson(AttrsToJson(attrs)))
        << base::DumpJson(AttrsToJson(attrs));
  }
}

// Written member by member, an entry's text is the one AttrsToJsonText writes for the same
// attributes; the values that text takes through their JSON form are refused.
TEST(AttrsTextTest, WritesWhatAttrsToJsonTextWritesOrRefuses) {
  using Member = std::pair<std::string, std::variant<std::string, int64_t, double>>;
  struct Case {
    std::vector<Member> members;  // in key order
    bool refused;
  } cases[] = {
      {{}, false},
      {{{"auth", std::string("users")},
        {"execTime", 0.259184},
        {"method", std::string("GET")},
        {"status", int64_t{200}},
        {"type", std::string("request")},
        {"url", std::string("/api/collections/tags/records")},
        {"userAgent", std::string("")}},
       false},
      {{{"a", std::string("/a\"b\\c\b\f\n\r\t\x01\x1f\x7f end")}, {"b", int64_t{-7}}}, false},
      // Keys that need escapes, and texts longer than the room reserved at first.
      {{{"k\"ey", std::string("v")}, {"tab\tkey", int64_t{1}}, {"z\\", 2.5}}, false},
      {{{"a", std::string(600, 'x')}, {"b", std::string(300, 'y') + "\n"}}, false},
      {{{"a", -0.0},
        {"b", 1e15},
        {"c", 1e16},
        {"d", 3.0},
        {"d1", 9999999999999998.0},
        {"d2", 4503599627370495.5},
        {"d3", 0.30000000000000004},
        {"d4", -1234.5678},
        {"e", 1e-7},
        {"f", -2.5e-10},
        {"g", 1e300},
        {"h", int64_t{9223372036854775807}}},
       false},
      {{{"a", std::string("x")}, {"name", std::string("Zoë")}}, true},
      {{{"bad", std::string("\xff\xfe", 2)}}, true},
      {{{"a", std::nan("")}}, true},
      {{{"a", HUGE_VAL}}, true},
  };
  for (const auto& c : cases) {
    std::vector<log::Attr> attrs;
    AttrsText text;
    bool written = true;
    for (const auto& [key, value] : c.members) {
      if (const auto* s = std::get_if<std::string>(&value)) {
        attrs.push_back(log::StringAttr(key, *s));
        written = text.String(key, *s) && written;
      } else if (const auto* i = std::get_if<int64_t>(&value)) {
        attrs.push_back(log::Int64Attr(key, *i));
        text.Int64(key, *i);
      } else {
        attrs.push_back(log::Float64Attr(key, std::get<double>(value)));
        written = text.Float64(key, std::get<double>(value)) && written;
      }
    }
    const std::string want = AttrsToJsonText(attrs);
    EXPECT_EQ(!written, c.refused) << want;
    if (written) {
      EXPECT_EQ(std::move(text).Take(), want);
    }
  }
}

// A text's bytes are classed eight at a time and the rest one by one: a byte to escape, one
// outside ASCII and the ones beside either class is found at every place of texts of many
// lengths, as a key and as a value.
TEST(AttrsTextTest, EveryKindOfByteIsFoundWhereverItStands) {
  const std::vector<char> bytes = {'\0', '\x01', '\x1f', ' ',    '!',    '"',    '#', '[',
                                   '\\', ']',    '\x7f', '\x80', '\xc3', '\xff', 'a'};
  for (size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u}) {
    for (size_t at = 0; at < length; ++at) {
      for (char b : bytes) {
        std::string text(length, 'x');
        text[at] = b;
        const std::vector<log::Attr> attrs = {log::StringAttr("k", text)};
        const std::string expected = AttrsToJsonText(attrs);
        const bool ascii = static_cast<unsigned char>(b) < 0x80;
        SCOPED_TRACE(
            fmt::format("length {} at {} byte {:#04x}", length, at, static_cast<unsigned char>(b)));
        AttrsText value;
        EXPECT_EQ(value.String("k", text), ascii);
        if (ascii) {
          EXPECT_EQ(std::move(value).Take(), expected);
          AttrsText key;
          key.Int64(text, 1);
          EXPECT_EQ(std::move(key).Take(), AttrsToJsonText({{log::Int64Attr(text, 1)}}));
        }
      }
    }
  }
}

TEST_F(LogStoreTest, MinimumLevelAndRetentionFollowTheSettings) {
  auto db = db::Database::Open(":memory:").value();
  auto settings = settings::Manager::Open(*db).value();
  auto s = Open();
  FollowSettings(s, *settings);
  EXPECT_EQ(s->min_level(), 0);
  s->Log({}, -4, "debug dropped", {});
  s->Log({}, 4, "warn kept", {});
  ASSERT_TRUE(settings->Update([](settings::Settings& c) {
    c.logs.min_level = 8;
    c.logs.max_days = 1;
    return base::Ok();
  }));
  EXPECT_EQ(s->min_level(), 8);
  s->Log({}, 4, "warn dropped", {});
  s->Log({}, 12, "fatal kept", {});
  ASSERT_TRUE(s->FlushNow());
  EXPECT_EQ(Messages(*s), (std::vector<std::string>{"fatal kept", "warn kept"}));
  EXPECT_EQ(Messages(*s, {.min_level = 8}), std::vector<std::string>{"fatal kept"});

  // Pruning: entries older than one day go.
  clock_.Advance(std::chrono::hours(25));
  s->Log({}, 8, "recent", {});
  ASSERT_TRUE(s->FlushNow());
  EXPECT_EQ(s->Prune().value(), 2);
  EXPECT_EQ(Messages(*s), std::vector<std::string>{"recent"});

  // No retention: nothing is stored.
  ASSERT_TRUE(settings->Update([](settings::Settings& c) {
    c.logs.max_days = 0;
    return base::Ok();
  }));
  s->Log({}, 16, "not kept", {});
  EXPECT_EQ(s->Pending(), 0u);
}

TEST_F(LogStoreTest, TheFlusherPrunesOnTheClock) {
  Options o;
  o.max_days = 1;
  o.prune_interval = std::chrono::hours(1);
  auto s = Open(o);
  Info(*s, "old");
  ASSERT_TRUE(s->FlushNow());
  clock_.Advance(std::chrono::hours(30));
  base::TaskGroup group;
  group.Go("log flusher", [&](const base::Context& ctx) { s->RunFlusher(ctx); });
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(WaitFor([&] { return Messages(*s).empty(); }));
  group.Close();
}

TEST_F(LogStoreTest, TheLoggerForwardsAndFlushesIntoTheStore) {
  auto s = Open();
  log::ResetForTesting();
  log::SetupFromSettings("debug", false, /*forward=*/true, /*console=*/false);
  log::AttachFramework(s);
  log::Info().Str("workspace", "w1").Int("count", 2).Msg("Imported");
  EXPECT_TRUE(Messages(*s).empty());  // batched
  log::FlushFramework();
  log::ResetForTesting();
  auto entries = s->List().value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "Imported");
  EXPECT_EQ(entries[0].level, 0);
  EXPECT_EQ(entries[0].data["workspace"], "w1");
  EXPECT_EQ(entries[0].data["count"], 2);
  EXPECT_EQ(entries[0].data["file"], "logstore_test.cc");
  EXPECT_TRUE(entries[0].data["line"].is_number_integer());
}

// Entries two hours apart on the fake clock: info, a request, a warning request with a "%" in its
// path, an error.
class LogQueryTest : public LogStoreTest {
 protected:
  void SetUp() override {
    LogStoreTest::SetUp();
    clock_.Set(base::Time(std::chrono::seconds(1'700'000'000)));  // 2023-11-14 22:13:20Z
    s_ = Open();
    auto at = [&](int level, std::string message, std::vector<log::Attr> attrs) {
      s_->Log(base::Context::Background(), level, message, attrs);
      clock_.Advance(std::chrono::hours(2));
    };
    at(0, "started", {});
    at(0, "GET /api/health", {log::StringAttr("type", "request"), log::Int64Attr("status", 200)});
    at(4, "GET /100%_off", {log::StringAttr("type", "request"), log::Int64Attr("status", 404)});
    at(8, "disk full", {log::StringAttr("path", "/var/Data")});
    ASSERT_TRUE(s_->FlushNow());
  }
  std::vector<std::string> Found(ListOptions o) {
    std::vector<std::string> out;
    auto entries = s_->List(o).value();
    for (const auto& e : entries) out.push_back(e.message);
    EXPECT_EQ(s_->Count(o).value(), static_cast<int64_t>(out.size())) << "count of the same filter";
    return out;
  }
  std::shared_ptr<LogStore> s_;
};

TEST_F(LogQueryTest, FiltersByLevelTimeAndText) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    ListOptions options;
    V expected;  // newest first
  } cases[] = {
      {"all", {}, {"disk full", "GET /100%_off", "GET /api/health", "started"}},
      {"level", {.min_level = 4}, {"disk full", "GET /100%_off"}},
      // 22:13 + 2h = 2023-11-15 00:13; + 4h = 02:13; + 6h = 04:13.
      {"since", {.since = "2023-11-15 02:13:20.000Z"}, {"disk full", "GET /100%_off"}},
      {"until a prefix", {.until = "2023-11-15"}, {"started"}},
      {"both",
       {.since = "2023-11-15 00", .until = "2023-11-15 03"},
       {"GET /100%_off", "GET /api/health"}},
      {"text in the message", {.text = "health"}, {"GET /api/health"}},
      {"text in the data, any case", {.text = "var/data"}, {"disk full"}},
      {"percent is literal", {.text = "%_"}, {"GET /100%_off"}},
      {"underscore is literal", {.text = "a_i"}, {}},
      {"everything",
       {.min_level = 0, .since = "2023", .text = "GET"},
       {"GET /100%_off", "GET /api/health"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Found(c.options), c.expected) << c.name;

  ListOptions page;
  page.limit = 2;
  page.offset = 1;
  std::vector<std::string> paged;
  auto entries = s_->List(page).value();
  for (const auto& e : entries) paged.push_back(e.message);
  EXPECT_EQ(paged, (V{"GET /100%_off", "GET /api/health"}));
  EXPECT_EQ(s_->Count(page).value(), 4);  // the whole match, for the page count
}

TEST_F(LogQueryTest, CountsPerHourAndFindsOneEntry) {
  auto hours = s_->CountByHour().value();
  ASSERT_EQ(hours.size(), 4u);
  EXPECT_EQ(hours[0].hour, "2023-11-14 22:00:00.000Z");
  EXPECT_EQ(hours[3].hour, "2023-11-15 04:00:00.000Z");
  std::vector<std::tuple<int64_t, int64_t, int64_t>> counts;
  for (const auto& h : hours) counts.emplace_back(h.total, h.requests, h.errors);
  EXPECT_EQ(counts, (std::vector<std::tuple<int64_t, int64_t, int64_t>>{
                        {1, 0, 0}, {1, 1, 0}, {1, 1, 0}, {1, 0, 1}}));
  ListOptions o;
  o.min_level = 4;
  EXPECT_EQ(s_->CountByHour(o).value().size(), 2u);

  auto newest = s_->List().value().front();
  auto found = s_->Find(newest.id);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->message, "disk full");
  EXPECT_EQ(found->data["path"], "/var/Data");
  auto missing = s_->Find(newest.id + 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotFound()));
}

// Entries of every level around info's (0), which the level index leaves out: every lowest level
// finds what a look at each entry finds, alone and with a time or a text filter, listed and
// counted alike, also per hour.
TEST_F(LogStoreTest, EveryLowestLevelFindsTheEntriesAtOrAboveIt) {
  clock_.Set(base::Time(std::chrono::seconds(1'700'000'000)));  // 2023-11-14 22:13:20Z
  Options keep_all;
  keep_all.min_level = -100;
  auto s = Open(keep_all);
  const std::vector<int> levels = {0, -8, 4, 0, -4, 8, 0, -4, 12, 0};
  for (size_t i = 0; i < levels.size(); ++i) {
    s->Log(base::Context::Background(), levels[i], fmt::format("{} e{}", i % 2 ? "odd" : "even", i),
           {});
    clock_.Advance(std::chrono::hours(1));
  }
  ASSERT_TRUE(s->FlushNow());
  const std::string since = base::FormatTimestamp(base::Time(std::chrono::seconds(1'700'000'000)) +
                                                  std::chrono::hours(3));
  for (int min_level : {-100, -9, -8, -5, -4, -1, 0, 1, 4, 5, 8, 12, 13}) {
    for (int filter = 0; filter < 3; ++filter) {
      ListOptions o;
      o.min_level = min_level;
      if (filter == 1) o.since = since;
      if (filter == 2) o.text = "odd";
      std::vector<std::string> expected;  // newest first
      for (size_t i = levels.size(); i-- > 0;) {
        if (levels[i] < min_level || (filter == 1 && i < 3) || (filter == 2 && i % 2 == 0))
          continue;
        expected.push_back(fmt::format("{} e{}", i % 2 ? "odd" : "even", i));
      }
      const std::string name = fmt::format("level {} filter {}", min_level, filter);
      EXPECT_EQ(Messages(*s, o), expected) << name;
      EXPECT_EQ(s->Count(o).value(), static_cast<int64_t>(expected.size())) << name;
      int64_t per_hour = 0;
      const std::vector<HourCount> hours = s->CountByHour(o).value();
      for (const auto& h : hours) per_hour += h.total;
      EXPECT_EQ(per_hour, static_cast<int64_t>(expected.size())) << name;
    }
  }
}

// A store made with the index of every level is opened with the index of the levels other than
// info's in its place, its entries and their levels kept.
TEST_F(LogStoreTest, AnOlderStoresLevelIndexIsReplaced) {
  const std::string path = (dir_ / kFileName).string();
  fs::create_directories(dir_);
  {
    auto db = db::Database::Open(path).value();
    ASSERT_TRUE(db->Exec(
        "CREATE TABLE _logs (id INTEGER PRIMARY KEY AUTOINCREMENT, level INTEGER NOT NULL DEFAULT "
        "0, message TEXT NOT NULL DEFAULT '', data JSON NOT NULL DEFAULT '{}', created TEXT NOT "
        "NULL DEFAULT '');"
        "CREATE INDEX idx_logs_created ON _logs (created);"
        "CREATE INDEX idx_logs_level ON _logs (level);"
        "INSERT INTO _logs (level, message, created) VALUES (0, 'info', '2023-11-14 "
        "22:00:00.000Z'),"
        " (8, 'error', '2023-11-14 23:00:00.000Z'), (-4, 'debug', '2023-11-15 00:00:00.000Z');"));
  }
  auto s = Open();
  EXPECT_EQ(Messages(*s, {.min_level = 4}), std::vector<std::string>{"error"});
  EXPECT_EQ(Messages(*s, {.min_level = 0}), (std::vector<std::string>{"error", "info"}));
  EXPECT_EQ(s->Count({.min_level = 0}).value(), 2);
  EXPECT_EQ(s->Count({.min_level = -4}).value(), 3);
  s.reset();
  auto db = db::Database::Open(path).value();
  auto indexes = db->Query(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = '_logs' ORDER BY name");
  ASSERT_TRUE(indexes);
  std::vector<std::string> names;
  for (const auto& r : *indexes) names.push_back(r.Text("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"idx_logs_created", "idx_logs_level_not_info"}));
}

}  // namespace
}  // namespace tallowfen::framework::logstore
