// The decoding of an MCP server's reply to one request of ours, without a socket: the input's
// first byte picks a JSON body or an event stream and the size of the pieces the body arrives
// in; the rest is the body, "@ID" in it standing for our request's id. Whatever the body, the
// reader finds at most the one reply with our id, the same whatever the pieces, tells the
// server's own messages in the same order, and keeps a collected body within its limit; the
// reply's outcome is its result or an RPC error.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "fuzz/fuzz.h"
#include "mcp/client.h"
#include "mcp/reply.h"

namespace tallowfen::fuzz::mcp_reply_target {
namespace {

constexpr size_t kMaxBody = 1 << 16;

struct Decoded {
  std::optional<nlohmann::json> reply;
  std::vector<nlohmann::json> server_messages;
  bool too_large = false;
  bool invalid = false;
  std::string last_event_id;
};

// The body in pieces of `piece` bytes (0: whole).
Decoded Decode(std::string_view body, bool event_stream, size_t piece, const nlohmann::json& id) {
  Decoded out;
  mcp::ReplyReader reader(&id, kMaxBody,
                          [&](const nlohmann::json& m) { out.server_messages.push_back(m); });
  reader.Begin(event_stream);
  bool reading = true;
  for (size_t at = 0; reading && at < body.size();) {
    size_t n = piece == 0 ? body.size() : std::min(piece, body.size() - at);
    reading = reader.Feed(body.substr(at, n));
    at += n;
  }
  if (!reader.too_large()) {
    if (!event_stream)
      out.invalid = !reader.DecodeBody();
    else if (!reader.reply())
      reader.FinishEvents();
  }
  out.reply = reader.reply();
  out.too_large = reader.too_large();
  out.last_event_id = reader.last_event_id();
  return out;
}

}  // namespace
}  // namespace tallowfen::fuzz::mcp_reply_target

TALLOWFEN_FUZZ_TARGET(mcp_reply) {
  using namespace tallowfen;
  using namespace tallowfen::fuzz::mcp_reply_target;
  fuzz::Input in(data);
  uint8_t mode = in.Byte();
  const bool event_stream = mode & 1;
  const size_t piece = (mode >> 1) & 7 ? size_t{1} << (((mode >> 1) & 7) - 1) : 0;
  const nlohmann::json id = (mode & 0x10) ? nlohmann::json("r1") : nlohmann::json(1);
  const std::string body = base::ReplaceAll(in.Rest(), "@ID", id.dump());

  Decoded whole = Decode(body, event_stream, 0, id);
  Decoded split = Decode(body, event_stream, piece, id);
  if (!whole.too_large) {
    FUZZ_CHECK(whole.reply == split.reply && whole.server_messages == split.server_messages &&
                   whole.invalid == split.invalid,
               "the reply differs when the body {} arrives in pieces of {}", fuzz::Printable(body),
               piece);
  }
  FUZZ_CHECK(whole.too_large == (!event_stream && body.size() > kMaxBody),
             "a body of {} bytes is {}too large", body.size(), whole.too_large ? "" : "not ");
  for (const nlohmann::json& m : whole.server_messages) {
    FUZZ_CHECK(m.is_object() && m.contains("method"), "a server message without method: {}",
               fuzz::Printable(m.dump()));
  }
  if (!whole.reply) return;
  const nlohmann::json& reply = *whole.reply;
  FUZZ_CHECK(reply.is_object() && reply.contains("id") && reply["id"] == id &&
                 (reply.contains("result") || reply.contains("error")),
             "a reply that is not ours: {}", fuzz::Printable(reply.dump()));
  auto outcome = mcp::ReplyOutcome("tools/call", reply);
  if (outcome) {
    FUZZ_CHECK(!reply.contains("error"), "an error reply taken as a result: {}",
               fuzz::Printable(reply.dump()));
  } else {
    FUZZ_CHECK(outcome.error().Payload<mcp::RpcError>() != nullptr,
               "the error of {} carries no RPC error", fuzz::Printable(reply.dump()));
  }
}
