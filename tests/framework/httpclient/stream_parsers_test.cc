/*
 * Checks that the SSE and NDJSON parsers give results that depend only on the bytes received, not
 * on how they were cut into chunks. Streams are fed whole, in two pieces at every cut, and for SSE
 * also byte by byte, then compared with one expected list. Finish comes after the last Feed, since
 * input may end without its terminator. Two further tests set small size limits and check that
 * parsing recovers after oversized input.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/httpclient/ndjson.h"
#include "framework/httpclient/sse.h"

namespace tallowfen::framework::httpclient {
namespace {

// Runs one parser over the pieces in order, so state left by one piece carries into the next. A
// failed Feed or Finish fails the test but does not stop the loop, and the events gathered so far
// are still returned.
std::vector<SseEvent> ParseSse(const std::vector<std::string_view>& pieces) {
  SseParser parser;
  std::vector<SseEvent> out;
  for (std::string_view p : pieces) {
    auto got = parser.Feed(p);
    EXPECT_TRUE(got.has_value());
    if (got) out.insert(out.end(), got->begin(), got->end());
  }
  // Delivers an event the stream ended without a blank line, such as the closing "[DONE]" case.
  auto rest = parser.Finish();
  EXPECT_TRUE(rest.has_value());
  if (rest) out.insert(out.end(), rest->begin(), rest->end());
  return out;
}

TEST(SseParserTest, SameEventsWhereverTheStreamIsSplit) {
  struct Case {
    std::string name;
    std::string stream;
    std::vector<SseEvent> want;
  };
  std::vector<Case> cases = {
      {"simple", "data: hello\n\n", {{"", "hello", ""}}},
      {"crlf and multi-line data",
       "event: delta\r\ndata: a\r\ndata:b\r\ndata:  c\r\n\r\n",
       {{"delta", "a\nb\n c", ""}}},
      {"lone cr line ends", "data: x\rdata: y\r\r", {{"", "x\ny", ""}}},
      {"comments and unknown fields ignored",
       ": ping\n\nretry: 10\nfoo: bar\ndata: z\n\n",
       {{"", "z", ""}}},
      {"event without data is dropped", "event: lonely\n\ndata: next\n\n", {{"", "next", ""}}},
      {"empty data field counts", "data\n\ndata:\n\n", {{"", "", ""}, {"", "", ""}}},
      {"id persists until changed",
       "id: 1\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
       {{"", "a", "1"}, {"", "b", "1"}, {"", "c", ""}}},
      {"event name resets after each event",
       "event: e1\ndata: a\n\ndata: b\n\n",
       {{"e1", "a", ""}, {"", "b", ""}}},
      {"final event without blank line",
       "data: a\n\ndata: [DONE]",
       {{"", "a", ""}, {"", "[DONE]", ""}}},
      {"byte-order mark skipped",
       "\xEF\xBB\xBF"
       "data: bom\n\n",
       {{"", "bom", ""}}},
      {"utf-8 and colons in values", "data: {\"k\":\"é:ü\"}\n\n", {{"", "{\"k\":\"é:ü\"}", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseSse({c.stream}), c.want);
    // Both ends are included, so an empty first or last piece is fed too. Cuts also fall inside
    // CRLF pairs, the three-byte mark and UTF-8 characters.
    for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
      std::string_view s = c.stream;
      EXPECT_EQ(ParseSse({s.substr(0, cut), s.substr(cut)}), c.want) << "cut at " << cut;
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < c.stream.size(); ++i)
      bytes.push_back(std::string_view(c.stream).substr(i, 1));
    EXPECT_EQ(ParseSse(bytes), c.want) << "byte by byte";
  }
}

TEST(SseParserTest, OversizedEventIsAnErrorAndTheStreamGoesOn) {
  // The 40-byte value exceeds the limit of 16. The "data: more" line belongs to the same event, so
  // the blank line ends both and "data: ok" starts afresh.
  SseParser parser(16);
  auto first = parser.Feed("data: " + std::string(40, 'x') + "\ndata: more\n\n");
  EXPECT_FALSE(first.has_value());
  auto next = parser.Feed("data: ok\n\n");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, (std::vector<SseEvent>{{"", "ok", ""}}));
}

TEST(NdjsonParserTest, LinesAcrossChunksWithBadLinesAsErrorValues) {
  // Empty and whitespace-only lines yield nothing, and the last object has no newline, so it needs
  // Finish.
  const std::string stream =
      "{\"a\":1}\r\n\n  \n{\"b\":[1,2]}\nnot json\n{\"c\":\"x\ny\"}\n{\"d\":true}";
  // The string value with a raw newline is split into two bad lines.
  const std::vector<std::string> want = {R"({"a":1})", R"({"b":[1,2]})", "error",
                                         "error",      "error",          R"({"d":true})"};
  auto run = [&](std::string_view a, std::string_view b) {
    NdjsonParser parser;
    std::vector<std::string> got;
    auto take = [&](std::vector<base::Result<nlohmann::json>> rs) {
      for (auto& r : rs) got.push_back(r ? r->dump() : "error");
    };
    take(parser.Feed(a));
    take(parser.Feed(b));
    take(parser.Finish());
    return got;
  };
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    std::string_view s = stream;
    EXPECT_EQ(run(s.substr(0, cut), s.substr(cut)), want) << "cut at " << cut;
  }
}

TEST(NdjsonParserTest, OverlongLineIsOneErrorThenParsingContinues) {
  NdjsonParser parser(8);
  // Already 59 bytes against a limit of 8, yet nothing is reported until the newline arrives. The
  // following object is 7 bytes and fits.
  auto got = parser.Feed("{\"long\":\"" + std::string(50, 'x'));
  EXPECT_TRUE(got.empty());
  got = parser.Feed("\"}\n{\"k\":1}\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].has_value());
  EXPECT_EQ(got[0].error().Text(), "ndjson: line exceeds 8 bytes");
  ASSERT_TRUE(got[1].has_value());
  EXPECT_EQ((*got[1])["k"], 1);
}

}  // namespace
}  // namespace tallowfen::framework::httpclient
