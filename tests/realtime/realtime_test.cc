/*
 * Checks how realtime sessions get their topic, how realtime errors are worded, and who receives a
 * published message. The publishing test runs a real broker with Recorder sinks in place of client
 * connections. A client is first registered under an identity and then subscribed to the session's
 * topic. After that a publish names both the topic and the owner, and the test reads what each
 * sink collected.
 */
#include "realtime/realtime.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

namespace tallowfen::realtime {
namespace {

namespace rt = framework::realtime;

// Keeps each message it is sent and reports itself alive, so the broker gets no sign of failure
// from it. Send locks mu but the test reads got without it, which relies on delivery being over
// when the publish call returns.
class Recorder : public rt::ClientSink {
 public:
  bool Send(const rt::Message& m) override {
    std::lock_guard<std::mutex> g(mu);
    got.push_back(m);
    return true;
  }
  bool Heartbeat() override { return true; }
  bool Alive() const override { return true; }
  void Close() override {}
  std::mutex mu;
  std::vector<rt::Message> got;
};

TEST(CreateSession, TopicIsThePrefixAndSixteenRandomHexDigits) {
  auto a = CreateSession("agent_stream");
  auto b = CreateSession("agent_stream");
  ASSERT_TRUE(a && b);
  // "agent_stream_" has 13 characters and the id 16, which makes 29.
  EXPECT_EQ(a->topic.size(), 29u);
  EXPECT_TRUE(RE2::FullMatch(a->topic, "agent_stream_[0-9a-f]{16}")) << a->topic;
  EXPECT_EQ(a->topic, "agent_stream_" + a->session_id);
  EXPECT_NE(a->session_id, b->session_id);
  auto empty = CreateSession("");
  ASSERT_TRUE(empty);
  // The underscore stays even when the prefix is empty.
  EXPECT_TRUE(RE2::FullMatch(empty->topic, "_[0-9a-f]{16}"));
  // High half first.
  auto fixed = CreateSession("p", [](size_t n) -> base::Result<std::string> {
    // The length is passed because the bytes include a zero, which would otherwise end the string
    // after two. The literal holds eight bytes, enough for sixteen digits.
    return std::string("\x01\xab\x00\xff\x10\x20\x30\x40", n);
  });
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->topic, "p_01ab00ff10203040");
}

TEST(CreateSession, FailsWhenTheRandomSourceFails) {
  // The second source reports success but returns three bytes. A short read has to fail just as an
  // error does, or the id would carry less randomness than its length suggests.
  for (auto source : std::vector<RandomSource>{
           [](size_t) -> base::Result<std::string> { return base::Fail("entropy gone"); },
           [](size_t) -> base::Result<std::string> { return std::string("abc"); }}) {
    auto s = CreateSession("search_stream", source);
    ASSERT_FALSE(s.has_value());
    const RealtimeError* e = base::As<RealtimeError>(s.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, "random_failed");
    EXPECT_TRUE(s.error().Text().starts_with("random_failed: failed to create a session id ("));
  }
}

TEST(RealtimeErrorText, WithAndWithoutCause) {
  EXPECT_EQ(NewRealtimeError("c", "m").Text(), "c: m");
  auto marshal = ErrMarshalFailed(base::Error("bad value"));
  EXPECT_EQ(marshal.Text(), "marshal_failed: failed to marshal data (bad value)");
  EXPECT_EQ(base::As<RealtimeError>(marshal)->code, "marshal_failed");
}

struct Unencodable {};
// Found by argument-dependent lookup when the value is turned into JSON, so the throw happens
// inside PublishValue.
void to_json(nlohmann::json&, const Unencodable&) { throw std::runtime_error("cannot encode"); }

TEST(FrameworkPublisher, PublishesToTheOwnersSubscribersOnly) {
  rt::Broker broker;
  auto alice = std::make_shared<Recorder>();
  auto bob = std::make_shared<Recorder>();
  auto ca = broker.Register(rt::AuthIdentity{"users", "alice"}, alice).value();
  auto cb = broker.Register(rt::AuthIdentity{"users", "bob"}, bob).value();
  auto session = CreateSession("search_stream").value();
  ASSERT_TRUE(broker.SetSubscriptions(ca->id(), ca->auth(), {session.topic}));
  // Both clients hold the same topic, so the owner passed to the publisher is all that separates
  // them.
  ASSERT_TRUE(broker.SetSubscriptions(cb->id(), cb->auth(), {session.topic}));

  FrameworkPublisher one(broker), two(broker);
  ASSERT_TRUE(one.PublishToTopic(session.topic, "alice", {{"chunk", "hi"}}));
  ASSERT_EQ(alice->got.size(), 1u);
  EXPECT_EQ(alice->got[0].name, session.topic);
  EXPECT_EQ(alice->got[0].data, R"({"chunk":"hi"})");
  EXPECT_TRUE(bob->got.empty());

  // Nobody subscribed: success, nothing sent.
  EXPECT_TRUE(one.PublishToTopic("agent_stream_ffffffffffffffff", "alice", 1));
  EXPECT_TRUE(two.PublishToTopic("agent_stream_ffffffffffffffff", "alice", 2));
  EXPECT_EQ(alice->got.size(), 1u);

  auto bad = one.PublishValue(session.topic, "alice", Unencodable{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(base::As<RealtimeError>(bad.error())->code, "marshal_failed");
  // The exception came back as an error value, and the count is unchanged because encoding fails
  // before anything is sent.
  EXPECT_EQ(alice->got.size(), 1u);
}

}  // namespace
}  // namespace tallowfen::realtime
