/*
 * Encodes and decodes checksummed binary event-stream messages. Feed appends incoming bytes to a
 * buffer and takes complete messages off its front: it checks the prelude, waits for the whole
 * message, checks the second checksum, then splits headers from payload. An incomplete tail stays
 * buffered for the next call, while an error is kept and ends the stream for that decoder.
 * EncodeEventMessage builds the same layout in the opposite direction, using the same CRC
 * function.
 */
#include "aws/eventstream.h"

#include <array>
#include <optional>

#include <fmt/format.h>

namespace tallowfen::aws {
namespace {

constexpr size_t kPreludeBytes = 12;
constexpr size_t kMinMessageBytes = 16;  // prelude and message CRC

const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

uint32_t ReadU32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

uint64_t ReadBE(const char* p, int n) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

void PutBE(std::string& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

base::Result<std::vector<std::pair<std::string, EventHeaderValue>>> DecodeHeaders(
    std::string_view h) {
  std::vector<std::pair<std::string, EventHeaderValue>> out;
  size_t i = 0;
  auto need = [&](size_t n) { return i + n <= h.size(); };
  while (i < h.size()) {
    size_t name_len = static_cast<unsigned char>(h[i++]);
    // The extra byte is the value type, read right after the name without another check.
    if (name_len == 0 || !need(name_len + 1)) return base::Fail("event stream: malformed header");
    std::string name(h.substr(i, name_len));
    i += name_len;
    EventHeaderValue v;
    uint8_t type = static_cast<uint8_t>(h[i++]);
    if (type > 9) return base::Failf("event stream: unknown header type {}", type);
    v.type = static_cast<EventHeaderValue::Type>(type);
    using T = EventHeaderValue::Type;
    switch (v.type) {
      case T::kBoolTrue:
        v.number = 1;
        break;
      case T::kBoolFalse:
        v.number = 0;
        break;
      case T::kByte:
      case T::kInt16:
      case T::kInt32:
      case T::kInt64:
      case T::kTimestamp: {
        int n = v.type == T::kByte ? 1 : v.type == T::kInt16 ? 2 : v.type == T::kInt32 ? 4 : 8;
        if (!need(n)) return base::Fail("event stream: truncated header value");
        // Example: int16 bytes FF FE read as 65534; bit 15 is set, so the upper 48 bits are filled
        // and number becomes -2. Eight-byte values skip this, since a shift by 64 would be
        // undefined.
        uint64_t raw = ReadBE(h.data() + i, n);
        // Sign-extend.
        if (n < 8 && (raw >> (8 * n - 1)) & 1) raw |= ~uint64_t(0) << (8 * n);
        v.number = static_cast<int64_t>(raw);
        i += n;
        break;
      }
      case T::kBytes:
      case T::kString: {
        if (!need(2)) return base::Fail("event stream: truncated header value");
        size_t len = ReadBE(h.data() + i, 2);
        i += 2;
        if (!need(len)) return base::Fail("event stream: truncated header value");
        v.text = std::string(h.substr(i, len));
        i += len;
        break;
      }
      case T::kUuid:
        if (!need(16)) return base::Fail("event stream: truncated header value");
        v.text = std::string(h.substr(i, 16));
        i += 16;
        break;
    }
    out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

}  // namespace

uint32_t Crc32(std::string_view data, uint32_t crc) {
  const auto& t = CrcTable();
  // Complementing on entry and exit lets calls be chained: Crc32(b, Crc32(a)) equals the CRC of a
  // followed by b.
  crc = ~crc;
  for (unsigned char c : data) crc = t[(crc ^ c) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// The first match wins, and a decoded numeric header gives an empty string because its value is in
// number, not text.
std::string EventMessage::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v.text;
  return "";
}

base::Result<std::vector<EventMessage>> EventStreamDecoder::Feed(std::string_view bytes) {
  if (failed_) return base::Fail(*failed_);
  buffer_.append(bytes);
  std::vector<EventMessage> out;
  auto fail = [&](base::Error e) -> base::Result<std::vector<EventMessage>> {
    // Kept so later calls fail at once: after a bad length or checksum the next message boundary
    // is unknown.
    failed_ = e;
    buffer_.clear();
    return base::Fail(std::move(e));
  };
  size_t pos = 0;
  while (buffer_.size() - pos >= kPreludeBytes) {
    const char* p = buffer_.data() + pos;
    uint32_t total = ReadU32(p);
    uint32_t headers_len = ReadU32(p + 4);
    // The prelude is verified before its lengths are used, so a corrupted length is caught here
    // instead of leaving the decoder waiting for more bytes.
    if (Crc32(std::string_view(p, 8)) != ReadU32(p + 8))
      return fail(base::Error("event stream: prelude checksum mismatch"));
    // The lower bound on total is tested first, so the unsigned subtraction of 16 cannot wrap.
    if (total < kMinMessageBytes || total > kMaxMessageBytes ||
        headers_len > total - kMinMessageBytes)
      return fail(base::Error(fmt::format("event stream: bad message length {}", total)));
    if (buffer_.size() - pos < total) break;
    std::string_view msg(p, total);
    if (Crc32(msg.substr(0, total - 4)) != ReadU32(p + total - 4))
      return fail(base::Error("event stream: message checksum mismatch"));
    auto headers = DecodeHeaders(msg.substr(kPreludeBytes, headers_len));
    if (!headers) return fail(headers.error());
    EventMessage m;
    m.headers = std::move(*headers);
    // With total 40 and headers_len 10, the payload starts at offset 22 and is 40 - 16 - 10 = 14
    // bytes long.
    m.payload = std::string(
        msg.substr(kPreludeBytes + headers_len, total - kMinMessageBytes - headers_len));
    out.push_back(std::move(m));
    pos += total;
  }
  // Erased once after the loop, since p and msg point into the buffer while messages are being
  // read.
  buffer_.erase(0, pos);
  return out;
}

EventHeaderValue StringHeader(std::string text) {
  return EventHeaderValue{EventHeaderValue::Type::kString, 0, std::move(text)};
}

std::string EncodeEventMessage(const std::vector<std::pair<std::string, EventHeaderValue>>& headers,
                               std::string_view payload) {
  std::string h;
  using T = EventHeaderValue::Type;
  for (const auto& [name, v] : headers) {
    // The length field is one byte and DecodeHeaders rejects zero, so a name must have 1 to 255
    // bytes; bytes and string values have a two-byte length, up to 65535.
    h.push_back(static_cast<char>(name.size()));
    h += name;
    h.push_back(static_cast<char>(v.type));
    switch (v.type) {
      case T::kBoolTrue:
      case T::kBoolFalse:
        break;
      case T::kByte:
        PutBE(h, static_cast<uint64_t>(v.number), 1);
        break;
      case T::kInt16:
        PutBE(h, static_cast<uint64_t>(v.number), 2);
        break;
      case T::kInt32:
        PutBE(h, static_cast<uint64_t>(v.number), 4);
        break;
      case T::kInt64:
      case T::kTimestamp:
        PutBE(h, static_cast<uint64_t>(v.number), 8);
        break;
      case T::kBytes:
      case T::kString:
        PutBE(h, v.text.size(), 2);
        h += v.text;
        break;
      case T::kUuid:
        h += v.text.substr(0, 16);
        break;
    }
  }
  uint32_t total = static_cast<uint32_t>(kMinMessageBytes + h.size() + payload.size());
  std::string out;
  PutBE(out, total, 4);
  PutBE(out, h.size(), 4);
  // At this point out holds just the 8 length bytes, which is what the prelude CRC covers; the
  // final CRC then covers the prelude CRC too.
  PutBE(out, Crc32(out), 4);
  out += h;
  out.append(payload);
  PutBE(out, Crc32(out), 4);
  return out;
}

}  // namespace tallowfen::aws
