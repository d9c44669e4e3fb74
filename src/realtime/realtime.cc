/*
 * Makes session ids and hands JSON payloads to a broker, reporting its own failures as errors that
 * carry a RealtimeError. CreateSession turns random bytes into a hex id and a topic, while
 * FrameworkPublisher dumps the payload to a string before it calls the broker. A publish error
 * from the broker is passed on as it came, without a code from here.
 */
#include "realtime/realtime.h"

#include <fmt/format.h>

#include "base/json.h"
#include "framework/security/random.h"

namespace tallowfen::realtime {

namespace {
constexpr size_t kSessionIdBytes = 8;
}

std::string RealtimeError::Text() const {
  if (err) return fmt::format("{}: {} ({})", code, message, err->Text());
  return fmt::format("{}: {}", code, message);
}

base::Error NewRealtimeError(std::string code, std::string message,
                             std::optional<base::Error> cause) {
  // The cause is copied, not moved, because it is attached to the error again below.
  RealtimeError payload{std::move(code), std::move(message), cause};
  // The text has to be built before the payload is moved into the error, since it reads the
  // payload's strings.
  std::string text = payload.Text();
  if (cause) return base::Error::WithPayload(std::move(text), std::move(payload), *cause);
  return base::Error::WithPayload(std::move(text), std::move(payload));
}

base::Error ErrMarshalFailed(const base::Error& cause) {
  return NewRealtimeError("marshal_failed", "failed to marshal data", cause);
}

base::Result<SessionResult> CreateSession(std::string_view prefix) {
  return CreateSession(prefix, [](size_t n) { return framework::security::RandomBytes(n); });
}

base::Result<SessionResult> CreateSession(std::string_view prefix, const RandomSource& random) {
  auto bytes = random(kSessionIdBytes);
  if (!bytes) {
    return base::Fail(
        NewRealtimeError("random_failed", "failed to create a session id", bytes.error()));
  }
  // The length is checked as well, since fewer bytes would give a shorter, more guessable id
  // without an error.
  if (bytes->size() != kSessionIdBytes) {
    return base::Fail(NewRealtimeError("random_failed", "failed to create a session id",
                                       base::Error("short read from the random source")));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * kSessionIdBytes);
  // Reading the bytes as unsigned keeps c >> 4 within 0 to 15, so it can index kHex; byte 0xa7
  // becomes "a7".
  for (unsigned char c : *bytes) {
    id.push_back(kHex[c >> 4]);
    id.push_back(kHex[c & 0x0f]);
  }
  return SessionResult{fmt::format("{}_{}", prefix, id), id};
}

base::Status FrameworkPublisher::PublishToTopic(std::string_view topic,
                                                std::string_view owner_user_id,
                                                const nlohmann::json& payload) {
  std::string data;
  try {
    // A throw here returns before the broker is reached, so nothing is sent.
    data = base::DumpJson(payload);
  } catch (const std::exception& e) {
    return base::Fail(ErrMarshalFailed(base::Error(e.what())));
  }
  auto sent = broker_.Publish(
      topic, framework::realtime::AuthIdentity{user_collection_, std::string(owner_user_id)},
      std::move(data));
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

bool FrameworkPublisher::WaitForSubscriber(const base::Context& ctx, std::string_view topic,
                                           std::string_view owner_user_id, base::Duration timeout) {
  return broker_.WaitForSubscriber(
      ctx, topic, framework::realtime::AuthIdentity{user_collection_, std::string(owner_user_id)},
      timeout);
}

}  // namespace tallowfen::realtime
