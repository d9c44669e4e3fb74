/*
 * Tests the binary event-stream format by encoding messages and feeding the bytes to a decoder
 * whole, in pieces or damaged. A decoder keeps unfinished bytes and its failed state between
 * calls, so each run starts with a new one.
 */
#include <gtest/gtest.h>

#include "aws/eventstream.h"

namespace tallowfen::aws {
namespace {

using T = EventHeaderValue::Type;

TEST(EventStreamTest, Crc32CheckValue) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  // The checksum of the first part is passed on as the start of the second, so it can be computed
  // piecewise with the same result.
  EXPECT_EQ(Crc32("56789", Crc32("1234")), 0xCBF43926u);
}

TEST(EventStreamTest, DecodesMessagesFedInAnyPieces) {
  std::string a = EncodeEventMessage({{":message-type", StringHeader("event")},
                                      {":event-type", StringHeader("contentBlockDelta")},
                                      {"flag", {T::kBoolTrue, 1, ""}},
                                      {"n16", {T::kInt16, -2, ""}},
                                      {"n32", {T::kInt32, 70000, ""}},
                                      {"ts", {T::kTimestamp, 1700000000123, ""}},
                                      {"raw", {T::kBytes, 0, std::string("\0\1", 2)}}},
                                     R"({"delta":{"text":"Hel"}})");
  std::string b = EncodeEventMessage({{":message-type", StringHeader("event")}}, "");
  std::string wire = a + b;

  // Single bytes cut through every field, and the full size delivers both messages in one call.
  for (size_t step : {size_t(1), size_t(7), wire.size()}) {
    SCOPED_TRACE(step);
    EventStreamDecoder d;
    std::vector<EventMessage> got;
    for (size_t i = 0; i < wire.size(); i += step) {
      auto r = d.Feed(std::string_view(wire).substr(i, step));
      ASSERT_TRUE(r) << r.error().Text();
      for (auto& m : *r) got.push_back(std::move(m));
    }
    ASSERT_EQ(got.size(), 2u);
    // No bytes of an unfinished message may remain.
    EXPECT_TRUE(d.Idle());
    EXPECT_EQ(got[0].EventType(), "contentBlockDelta");
    EXPECT_EQ(got[0].payload, R"({"delta":{"text":"Hel"}})");
    ASSERT_EQ(got[0].headers.size(), 7u);
    EXPECT_EQ(got[0].headers[2].second.number, 1);
    EXPECT_EQ(got[0].headers[3].second.number, -2);
    EXPECT_EQ(got[0].headers[4].second.number, 70000);
    EXPECT_EQ(got[0].headers[5].second.number, 1700000000123);
    EXPECT_EQ(got[0].headers[6].second.text, std::string("\0\1", 2));
    EXPECT_EQ(got[1].MessageType(), "event");
    EXPECT_TRUE(got[1].payload.empty());
  }
}

TEST(EventStreamTest, ChecksumMismatchesFailTheStream) {
  std::string msg = EncodeEventMessage({{":message-type", StringHeader("event")}}, "payload");
  struct Case {
    size_t offset;
    // Offset 2 lies in the total length and turns 45 into 301, which must fail at once and not
    // wait for more bytes. The last four bytes are the message checksum, so six from the end hits
    // the payload.
    const char* error;
  } cases[] = {{2, "prelude checksum mismatch"}, {msg.size() - 6, "message checksum mismatch"}};
  for (const Case& c : cases) {
    std::string bad = msg;
    bad[c.offset] ^= 0x01;
    EventStreamDecoder d;
    auto r = d.Feed(bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    // The stream stays failed.
    EXPECT_FALSE(d.Feed(msg));
  }
  // A length below the minimum is refused before waiting for more bytes.
  std::string tiny = msg.substr(0, 12);
  // Byte 3 is the low byte of the big-endian length, which becomes 4, while the prelude and final
  // checksum alone take 16.
  tiny[3] = 4;
  EventStreamDecoder d;
  EXPECT_FALSE(d.Feed(tiny));
}

}  // namespace
}  // namespace tallowfen::aws
