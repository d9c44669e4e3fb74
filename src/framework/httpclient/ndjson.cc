/*
 * Splits a byte stream at newlines and parses each line as one JSON value. Feed gathers a line in
 * line_, which survives between calls, and Line turns it into a result; Finish must follow the
 * last Feed to release an unterminated line.
 */
#include "framework/httpclient/ndjson.h"

namespace tallowfen::framework::httpclient {

std::vector<base::Result<nlohmann::json>> NdjsonParser::Feed(std::string_view bytes) {
  std::vector<base::Result<nlohmann::json>> out;
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    if (!overflow_) {
      // Past the limit the text is freed at once, but the error waits for the newline, so a line
      // spanning many chunks yields one error.
      if (line_.size() + piece.size() > max_line_bytes_) {
        overflow_ = true;
        line_.clear();
      } else {
        line_ += piece;
      }
    }
    if (nl == std::string_view::npos) break;
    Line(out);
    bytes.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<base::Result<nlohmann::json>> NdjsonParser::Finish() {
  std::vector<base::Result<nlohmann::json>> out;
  // With nothing buffered this adds no result, since Line ignores blank text.
  Line(out);
  return out;
}

void NdjsonParser::Line(std::vector<base::Result<nlohmann::json>>& out) {
  if (overflow_) {
    overflow_ = false;
    line_.clear();
    out.push_back(base::Failf("ndjson: line exceeds {} bytes", max_line_bytes_));
    return;
  }
  std::string_view text = line_;
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (!text.empty()) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
      out.push_back(base::Failf("ndjson: invalid JSON line of {} bytes", text.size()));
    } else {
      out.push_back(std::move(value));
    }
  }
  line_.clear();
}

}  // namespace tallowfen::framework::httpclient
