#include "framework/realtime/routes.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "framework/http/api_error.h"
#include "framework/http/stream.h"

namespace tallowfen::framework::realtime {

namespace {

// Streams whose sockets were full, woken together before the fan-out waits for the I/O threads
// to take them: bounds what a record event puts ahead of the requests on those threads.
constexpr size_t kWakeSlice = 32;
constexpr char kStreamSinkKind = 0;

class StreamSink;

// A fan-out round over event streams: each event is formatted once and queued on every stream
// without waking it; when the round finishes, each stream is sent what the round queued for it
// in one write, by the fan-out's own thread (only streams whose sockets are full are left to
// their I/O threads, woken a slice at a time).
class StreamRound : public SinkRound {
 public:
  void SendToMany(const Message& message, std::span<ClientSink* const> sinks,
                  std::vector<char>& accepted) override;
  void Finish() override { batch_.Flush(kWakeSlice); }

 private:
  http::StreamBatch batch_;
};

// Delivers messages as SSE events onto an HTTP stream; never waits for a client.
class StreamSink : public ClientSink {
 public:
  explicit StreamSink(std::shared_ptr<http::Stream> stream) : stream_(std::move(stream)) {}
  bool Send(const Message& message) override {
    return stream_->TryWrite(http::FormatSseEvent(message.name, message.data));
  }
  const void* BatchKind() const override { return &kStreamSinkKind; }
  std::unique_ptr<SinkRound> StartRound() override { return std::make_unique<StreamRound>(); }
  http::Stream& stream() { return *stream_; }
  bool Heartbeat() override { return stream_->TryWrite(":\n\n"); }
  bool Alive() const override { return !stream_->Done(); }
  void Close() override { stream_->Close(); }

 private:
  std::shared_ptr<http::Stream> stream_;
};

void StreamRound::SendToMany(const Message& message, std::span<ClientSink* const> sinks,
                             std::vector<char>& accepted) {
  const std::string bytes = http::FormatSseEvent(message.name, message.data);
  accepted.assign(sinks.size(), 0);
  for (size_t i = 0; i < sinks.size(); ++i) {
    accepted[i] = batch_.TryWrite(static_cast<StreamSink*>(sinks[i])->stream(), bytes);
  }
}

base::Status Connect(http::Event& e, Broker& broker, const AuthResolver& resolve,
                     const RouteOptions& options) {
  std::optional<AuthIdentity> auth = resolve ? resolve(e) : std::nullopt;
  auto& headers = e.response().headers();
  headers.Set("Content-Type", "text/event-stream");
  headers.Set("Cache-Control", "no-store");
  headers.Set("X-Accel-Buffering", "no");
  http::StreamOptions stream_options;
  stream_options.buffer_limit = options.client_buffer_limit;
  stream_options.end_on_shutdown = true;
  auto stream = e.OpenStream(200, stream_options);
  if (!stream) return base::Fail(stream.error());
  auto sink = std::make_shared<StreamSink>(*stream);
  auto client = broker.Register(std::move(auth), sink);
  if (!client) {
    (*stream)->Close();
    return base::Fail(client.error());
  }
  nlohmann::json hello = {{"clientId", (*client)->id()}};
  if (!(*stream)->TryWrite(http::FormatSseEvent("connect", base::DumpJson(hello)))) {
    broker.Unregister((*client)->id());
  }
  return base::Ok();
}

base::Status Subscribe(http::Event& e, Broker& broker, const AuthResolver& resolve) {
  auto data = e.BodyData();
  if (!data) return base::Fail(data.error());
  const nlohmann::json* body = *data;
  auto client_id = base::StringField(*body, "clientId");
  if (!client_id || client_id->empty()) {
    return base::Fail(http::NewBadRequestError(
        "Failed to load the submitted data due to invalid formatting.",
        {{"clientId", {{"code", "validation_required"}, {"message", "Cannot be blank."}}}}));
  }
  std::vector<std::string> topics;
  if (const nlohmann::json* subs = base::FindField(*body, "subscriptions");
      subs && !subs->is_null()) {
    bool ok = subs->is_array();
    if (ok) {
      for (const auto& t : *subs) {
        if (!t.is_string()) {
          ok = false;
          break;
        }
        topics.push_back(t.get<std::string>());
      }
    }
    if (!ok) {
      return base::Fail(http::NewBadRequestError(
          "Failed to load the submitted data due to invalid formatting.",
          {{"subscriptions",
            {{"code", "validation_invalid"}, {"message", "Must be a list of topic names."}}}}));
    }
  }
  std::optional<AuthIdentity> auth = resolve ? resolve(e) : std::nullopt;
  auto st = broker.SetSubscriptions(*client_id, auth, topics);
  if (!st) {
    const base::Error& err = st.error();
    if (base::Is(err, ErrClientNotFound())) {
      return base::Fail(http::NewNotFoundError("Missing or invalid client id.", nullptr, err));
    }
    if (base::Is(err, ErrAuthMismatch())) {
      return base::Fail(http::NewForbiddenError(
          "The current and the previous request authorization don't match.", nullptr, err));
    }
    if (base::Is(err, ErrInvalidTopic())) {
      return base::Fail(http::NewBadRequestError("Invalid subscriptions.", nullptr, err));
    }
    return base::Fail(err);
  }
  return e.NoContent(204);
}

}  // namespace

void RegisterRoutes(http::RouterGroup& router, Broker& broker, AuthResolver auth_resolver,
                    RouteOptions options) {
  router.GET("/api/realtime", [&broker, auth_resolver, options](http::Event& e) {
    return Connect(e, broker, auth_resolver, options);
  });
  router.POST("/api/realtime", [&broker, auth_resolver](http::Event& e) {
    return Subscribe(e, broker, auth_resolver);
  });
}

}  // namespace tallowfen::framework::realtime
