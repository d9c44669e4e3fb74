/*
 * Turns event-stream bytes into events, one byte at a time, so any chunk split gives the same
 * lines. Feed collects a line in line_ and hands it to Line, which stores its field; a blank line
 * makes Dispatch emit the event. All of this state lasts between calls, and Finish flushes what is
 * left.
 */
#include "framework/httpclient/sse.h"

namespace tallowfen::framework::httpclient {

base::Result<std::vector<SseEvent>> SseParser::Feed(std::string_view bytes) {
  std::vector<SseEvent> out;
  bool overflow = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (!started_) {
      // A byte-order mark may be split across chunks: hold its bytes in line_ until decided.
      static constexpr std::string_view kBom = "\xEF\xBB\xBF";
      if (line_.size() < kBom.size() && c == kBom[line_.size()]) {
        line_ += c;
        if (line_.size() == kBom.size()) {
          line_.clear();
          started_ = true;
        }
        continue;
      }
      started_ = true;
    }
    // A "\r" already ended the line, so the "\n" of a "\r\n" pair is swallowed, even in the next
    // chunk; otherwise it would count as a blank line and end the event early.
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      if (skipping_) {
        // Only a blank line ends the oversized event; the marker left in line_ shows the line had
        // content.
        if (line_.empty()) skipping_ = false;
        line_.clear();
        continue;
      }
      Line(line_, out);
      line_.clear();
      continue;
    }
    if (skipping_) {
      line_.assign(1, 'x');  // remembers the line is not blank
      continue;
    }
    line_ += c;
    if (line_.size() + data_.size() > max_event_bytes_) {
      overflow = true;
      skipping_ = true;
      line_.assign(1, 'x');
      event_.clear();
      data_.clear();
      has_data_ = false;
    }
  }
  if (overflow) return base::Failf("sse: event exceeds {} bytes", max_event_bytes_);
  return out;
}

base::Result<std::vector<SseEvent>> SseParser::Finish() {
  std::vector<SseEvent> out;
  if (!started_) {
    line_.clear();  // an incomplete byte-order mark alone
  }
  if (!skipping_ && !line_.empty()) Line(line_, out);
  line_.clear();
  if (!skipping_) Dispatch(out);
  skipping_ = false;
  after_cr_ = false;
  event_.clear();
  data_.clear();
  has_data_ = false;
  return out;
}

void SseParser::Line(std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) {
    Dispatch(out);
    return;
  }
  if (line.front() == ':') return;  // comment
  std::string_view field = line;
  std::string_view value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    // Only one space is dropped: "data:  a" gives " a".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // Tests the flag rather than data_, so an empty first data line still gets its newline: "",
    // "b" gives "\nb".
    if (has_data_) data_ += '\n';
    data_ += value;
    has_data_ = true;
  } else if (field == "event") {
    event_ = value;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = value;
  }
  // "retry" and unknown fields are ignored.
}

void SseParser::Dispatch(std::vector<SseEvent>& out) {
  // The id is copied, not moved, because later events without their own id carry it too.
  if (has_data_) out.push_back(SseEvent{std::move(event_), std::move(data_), last_id_});
  event_.clear();
  data_.clear();
  has_data_ = false;
}

}  // namespace tallowfen::framework::httpclient
