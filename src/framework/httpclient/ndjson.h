// Incremental parser of newline-delimited JSON (one value per line).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tallowfen::framework::httpclient {

// Bytes go in as they arrive, split anywhere; one result per non-blank line comes out, in
// order. A line that is not JSON, or longer than the limit, is an error value in its place;
// parsing continues with the next line.
class NdjsonParser {
 public:
  explicit NdjsonParser(size_t max_line_bytes = 16 << 20) : max_line_bytes_(max_line_bytes) {}

  std::vector<base::Result<nlohmann::json>> Feed(std::string_view bytes);
  // End of stream: the last line, when it has no newline after it.
  std::vector<base::Result<nlohmann::json>> Finish();

 private:
  void Line(std::vector<base::Result<nlohmann::json>>& out);

  size_t max_line_bytes_;
  std::string line_;
  bool overflow_ = false;
};

}  // namespace tallowfen::framework::httpclient
