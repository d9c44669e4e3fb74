// The system's realtime publisher: sessions with a random topic, and JSON published on a topic
// to the clients of the user the topic belongs to.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "framework/realtime/broker.h"

namespace tallowfen::realtime {

struct SessionResult {
  std::string topic;       // "<prefix>_<session id>"
  std::string session_id;  // 16 lower-case hexadecimal digits
};

// The payload of realtime failures. Text: "code: message (cause)", or "code: message".
struct RealtimeError {
  std::string code;
  std::string message;
  std::optional<base::Error> err;
  std::string Text() const;
};

base::Error NewRealtimeError(std::string code, std::string message,
                             std::optional<base::Error> cause = std::nullopt);
// {"marshal_failed", "failed to marshal data", cause}.
base::Error ErrMarshalFailed(const base::Error& cause);

// Fills `n` bytes with cryptographic randomness.
using RandomSource = std::function<base::Result<std::string>(size_t n)>;

// A fresh session: 8 random bytes as the id, "<prefix>_<id>" as the topic. Fails with a
// RealtimeError "random_failed" when the random source fails; never falls back to a guessable
// id, since the topic is the only key to the stream.
base::Result<SessionResult> CreateSession(std::string_view prefix);
base::Result<SessionResult> CreateSession(std::string_view prefix, const RandomSource& random);

class RealtimePublisher {
 public:
  virtual ~RealtimePublisher() = default;
  // Sends `payload` on `topic` to the clients authenticated as the user `owner_user_id`. No
  // subscriber is no error.
  virtual base::Status PublishToTopic(std::string_view topic, std::string_view owner_user_id,
                                      const nlohmann::json& payload) = 0;

  // Waits until a client of the user `owner_user_id` is subscribed to `topic`, so that a stream
  // does not start before anyone can receive it. True when one is; false when `timeout` passed,
  // `ctx` ended, or the publisher cannot tell (this default).
  virtual bool WaitForSubscriber(const base::Context& ctx, std::string_view topic,
                                 std::string_view owner_user_id, base::Duration timeout) {
    (void)ctx, (void)topic, (void)owner_user_id, (void)timeout;
    return false;
  }

  // Encodes a value with its to_json first; an encoding failure is ErrMarshalFailed.
  template <class T>
  base::Status PublishValue(std::string_view topic, std::string_view owner_user_id,
                            const T& payload) {
    nlohmann::json encoded;
    try {
      encoded = payload;
    } catch (const std::exception& e) {
      return base::Fail(ErrMarshalFailed(base::Error(e.what())));
    }
    return PublishToTopic(topic, owner_user_id, encoded);
  }
};

// Publishes through the framework's broker; owners are records of `user_collection`.
class FrameworkPublisher : public RealtimePublisher {
 public:
  explicit FrameworkPublisher(framework::realtime::Broker& broker,
                              std::string user_collection = "users")
      : broker_(broker), user_collection_(std::move(user_collection)) {}
  base::Status PublishToTopic(std::string_view topic, std::string_view owner_user_id,
                              const nlohmann::json& payload) override;
  bool WaitForSubscriber(const base::Context& ctx, std::string_view topic,
                         std::string_view owner_user_id, base::Duration timeout) override;

 private:
  framework::realtime::Broker& broker_;
  std::string user_collection_;
};

}  // namespace tallowfen::realtime
