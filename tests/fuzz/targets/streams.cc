// The stream readers of outside services, fed the same bytes whole and in slices whose sizes
// come from the input: server-sent events (OpenAI and MCP replies), newline-delimited JSON
// (Ollama) and the AWS event stream (Bedrock). The first byte picks the reader and the slicing.
// Slicing never changes what comes out. For the event stream, the checksums are set right in a
// share of the inputs, so that the headers and payloads behind them are reached.
#include <nlohmann/json.hpp>

#include "aws/eventstream.h"
#include "framework/httpclient/ndjson.h"
#include "framework/httpclient/sse.h"
#include "fuzz/fuzz.h"

namespace tallowfen::fuzz::streams_target {
namespace {

using namespace tallowfen;

// The input cut into slices of 1 to `max` bytes, sizes drawn from `seed`.
std::vector<std::string_view> Slices(std::string_view data, uint8_t seed, size_t max) {
  std::vector<std::string_view> out;
  uint32_t state = seed * 2654435761u + 7;
  while (!data.empty()) {
    state = state * 1103515245u + 12345u;
    size_t n = 1 + (state >> 16) % max;
    out.push_back(data.substr(0, n));
    data.remove_prefix(std::min(n, data.size()));
  }
  return out;
}

// Each event, or the error text in its place.
std::vector<std::string> Sse(const std::vector<std::string_view>& pieces, size_t limit) {
  framework::httpclient::SseParser parser(limit);
  std::vector<std::string> out;
  auto take = [&](const base::Result<std::vector<framework::httpclient::SseEvent>>& events) {
    if (!events) {
      out.push_back("error: " + events.error().Text());
      return;
    }
    for (const auto& e : *events) out.push_back(e.event + "\n" + e.data + "\n" + e.id);
  };
  for (std::string_view piece : pieces) take(parser.Feed(piece));
  take(parser.Finish());
  return out;
}

std::vector<std::string> Ndjson(const std::vector<std::string_view>& pieces, size_t limit) {
  framework::httpclient::NdjsonParser parser(limit);
  std::vector<std::string> out;
  auto take = [&](const std::vector<base::Result<nlohmann::json>>& values) {
    for (const auto& v : values) {
      out.push_back(v ? v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                      : "error: " + v.error().Text());
    }
  };
  for (std::string_view piece : pieces) take(parser.Feed(piece));
  take(parser.Finish());
  return out;
}

// Frames whose prelude and message checksums are made right (lengths are left as they are).
std::string FixChecksums(std::string bytes) {
  size_t at = 0;
  while (at + 12 <= bytes.size()) {
    auto u32 = [&](size_t i) {
      return (uint32_t(uint8_t(bytes[i])) << 24) | (uint32_t(uint8_t(bytes[i + 1])) << 16) |
             (uint32_t(uint8_t(bytes[i + 2])) << 8) | uint32_t(uint8_t(bytes[i + 3]));
    };
    auto put = [&](size_t i, uint32_t v) {
      for (int k = 0; k < 4; ++k) bytes[i + k] = static_cast<char>(v >> (24 - 8 * k));
    };
    uint32_t total = u32(at);
    put(at + 8, aws::Crc32(std::string_view(bytes).substr(at, 8)));
    if (total < 16 || at + total > bytes.size()) break;
    put(at + total - 4, aws::Crc32(std::string_view(bytes).substr(at, total - 4)));
    at += total;
  }
  return bytes;
}

std::vector<std::string> Events(const std::vector<std::string_view>& pieces) {
  aws::EventStreamDecoder decoder;
  std::vector<std::string> out;
  for (std::string_view piece : pieces) {
    auto messages = decoder.Feed(piece);
    if (!messages) {
      out.push_back("error: " + messages.error().Text());
      continue;
    }
    for (const auto& m : *messages) {
      std::string flat = m.MessageType() + "|" + m.EventType() + "|" + m.ExceptionType();
      for (const auto& [name, value] : m.headers) {
        flat += fmt::format("|{}={}:{}:{}", name, int(value.type), value.number, value.text);
      }
      out.push_back(flat + "|" + m.payload);
    }
  }
  out.push_back(decoder.Idle() ? "idle" : "partial");
  return out;
}

}  // namespace
}  // namespace tallowfen::fuzz::streams_target

TALLOWFEN_FUZZ_TARGET(streams) {
  using namespace tallowfen::fuzz::streams_target;
  tallowfen::fuzz::Input in(data);
  uint8_t mode = in.Byte();
  uint8_t seed = in.Byte();
  std::string body(in.Rest());
  size_t max_slice = (mode & 0x10) ? 3 : 61;
  switch (mode % 3) {
    case 0: {
      size_t limit = (mode & 0x20) ? 16 : (16 << 20);
      auto whole = Sse({body}, limit);
      auto sliced = Sse(Slices(body, seed, max_slice), limit);
      // An oversized event is reported by the Feed call that overflows, so with a limit the
      // errors may move between calls; the events themselves may not.
      if (limit > body.size()) {
        FUZZ_CHECK(whole == sliced, "SSE events change with the slicing of {}",
                   tallowfen::fuzz::Printable(body));
      }
      break;
    }
    case 1: {
      size_t limit = (mode & 0x20) ? 16 : (16 << 20);
      auto whole = Ndjson({body}, limit);
      auto sliced = Ndjson(Slices(body, seed, max_slice), limit);
      FUZZ_CHECK(whole == sliced, "NDJSON values change with the slicing of {}",
                 tallowfen::fuzz::Printable(body));
      break;
    }
    default: {
      if (mode & 0x40) body = FixChecksums(std::move(body));
      auto whole = Events({body});
      auto sliced = Events(Slices(body, seed, max_slice));
      // A failure stays: every Feed after it repeats it. The Feed that fails returns no message,
      // so the messages completed before a failure in the same piece are not returned: with the
      // body in one piece there may be fewer of them, never others.
      auto split = [](const std::vector<std::string>& v) {
        std::pair<std::vector<std::string>, std::string> out;
        for (const auto& s : v) {
          if (s.starts_with("error: ")) {
            out.second = s;
            break;
          }
          if (s != "idle" && s != "partial") out.first.push_back(s);
        }
        return out;
      };
      auto [whole_messages, whole_error] = split(whole);
      auto [sliced_messages, sliced_error] = split(sliced);
      FUZZ_CHECK(whole_error == sliced_error, "event-stream failure changes with the slicing");
      bool prefix =
          whole_messages.size() <= sliced_messages.size() &&
          std::equal(whole_messages.begin(), whole_messages.end(), sliced_messages.begin());
      FUZZ_CHECK(whole_error.empty() ? whole_messages == sliced_messages : prefix,
                 "event-stream messages change with the slicing");
    }
  }
}
