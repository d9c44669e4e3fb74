// Incremental parser of a server-sent event stream (text/event-stream).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tallowfen::framework::httpclient {

struct SseEvent {
  std::string event;  // the "event" field; empty means "message"
  std::string data;   // the "data" lines joined with "\n"
  std::string id;     // the last "id" seen in the stream so far
  bool operator==(const SseEvent&) const = default;
};

// Bytes go in as they arrive, split anywhere; complete events come out. Lines end in "\n",
// "\r\n" or "\r"; lines starting with ":" are comments; a blank line ends an event, and an event
// without data is dropped. A leading UTF-8 byte-order mark is skipped.
class SseParser {
 public:
  // `max_event_bytes` bounds the text buffered for one event (a line or its data).
  explicit SseParser(size_t max_event_bytes = 16 << 20) : max_event_bytes_(max_event_bytes) {}

  // The events completed by `bytes`. An event larger than the limit is an error; the parser
  // then drops that event and continues with the next.
  base::Result<std::vector<SseEvent>> Feed(std::string_view bytes);

  // End of stream: the last event, when the stream ended without a blank line after it.
  base::Result<std::vector<SseEvent>> Finish();

 private:
  void Line(std::string_view line, std::vector<SseEvent>& out);
  void Dispatch(std::vector<SseEvent>& out);

  size_t max_event_bytes_;
  std::string line_;
  bool after_cr_ = false;
  bool started_ = false;
  bool skipping_ = false;  // dropping an oversized event up to its blank line
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
};

}  // namespace tallowfen::framework::httpclient
