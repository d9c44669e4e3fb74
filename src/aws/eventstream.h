// The binary event-stream framing of streamed AWS replies (application/vnd.amazon.eventstream).
//
// A message: total length (4 bytes, big-endian), headers length (4), CRC32 of those 8 bytes,
// the headers, the payload, and the CRC32 of everything before it. A header: name length (1),
// name, value type (1), value.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tallowfen::aws {

// CRC-32 (IEEE 802.3, as zlib computes it), continuing from `crc`.
uint32_t Crc32(std::string_view data, uint32_t crc = 0);

// A header value: bool, byte, int16, int32, int64, bytes, string, timestamp (ms), uuid.
struct EventHeaderValue {
  enum class Type : uint8_t {
    kBoolTrue = 0,
    kBoolFalse = 1,
    kByte = 2,
    kInt16 = 3,
    kInt32 = 4,
    kInt64 = 5,
    kBytes = 6,
    kString = 7,
    kTimestamp = 8,
    kUuid = 9,
  };
  Type type = Type::kString;
  int64_t number = 0;  // bool (1/0), byte, ints, timestamp
  std::string text;    // bytes, string, uuid (16 raw bytes)
};

struct EventMessage {
  std::vector<std::pair<std::string, EventHeaderValue>> headers;
  std::string payload;

  // The text of a string header, or "" when absent.
  std::string Header(std::string_view name) const;
  // ":message-type" ("event", "exception", "error"), ":event-type", ":exception-type".
  std::string MessageType() const { return Header(":message-type"); }
  std::string EventType() const { return Header(":event-type"); }
  std::string ExceptionType() const { return Header(":exception-type"); }
};

// Decodes messages from bytes fed in arbitrary pieces.
class EventStreamDecoder {
 public:
  // Messages larger than this fail the stream.
  static constexpr uint32_t kMaxMessageBytes = 16 * 1024 * 1024;

  // Appends `bytes` and returns the messages completed by them, in order. A checksum mismatch
  // or a malformed message fails, and every later Feed fails with the same error.
  base::Result<std::vector<EventMessage>> Feed(std::string_view bytes);
  // True when no partial message is buffered.
  bool Idle() const { return buffer_.empty(); }

 private:
  std::string buffer_;
  std::optional<base::Error> failed_;
};

// One encoded message (for tests and fakes). A string header is given as its text.
std::string EncodeEventMessage(const std::vector<std::pair<std::string, EventHeaderValue>>& headers,
                               std::string_view payload);
EventHeaderValue StringHeader(std::string text);

}  // namespace tallowfen::aws
