#include "framework/realtime/broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "testing/wait.h"

namespace tallowfen::framework::realtime {
namespace {

using nlohmann::json;

class FakeSink : public ClientSink {
 public:
  bool Send(const Message& m) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!alive_ || refuse_) return false;
    messages_.push_back(m);
    return true;
  }
  bool Heartbeat() override {
    std::lock_guard<std::mutex> g(mu_);
    ++heartbeats_;
    return alive_;
  }
  bool Alive() const override {
    std::lock_guard<std::mutex> g(mu_);
    return alive_;
  }
  void Close() override {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> g(mu_);
    return messages_;
  }
  std::vector<std::string> data() const {
    std::vector<std::string> out;
    for (const auto& m : messages()) out.push_back(m.data);
    return out;
  }
  void Die() {
    std::lock_guard<std::mutex> g(mu_);
    alive_ = false;
  }
  void Refuse() {
    std::lock_guard<std::mutex> g(mu_);
    refuse_ = true;
  }
  bool closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }
  int heartbeats() const {
    std::lock_guard<std::mutex> g(mu_);
    return heartbeats_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Message> messages_;
  bool alive_ = true;
  bool refuse_ = false;
  bool closed_ = false;
  int heartbeats_ = 0;
};

const AuthIdentity kAlice{"users", "alice"};
const AuthIdentity kBob{"users", "bob"};

struct Connected {
  std::shared_ptr<FakeSink> sink;
  std::string id;
};

Connected Connect(Broker& broker, std::optional<AuthIdentity> auth) {
  auto sink = std::make_shared<FakeSink>();
  auto client = broker.Register(std::move(auth), sink);
  EXPECT_TRUE(client.has_value());
  return {sink, (*client)->id()};
}

RecordChange Note(RecordAction action, std::string id, std::string owner) {
  return RecordChange{action, "notes", id,
                      std::make_shared<const json>(json{{"id", id}, {"owner", owner}})};
}

// Admits a client to a note when it owns it; the id topic additionally admits "public" notes.
bool OwnerRule(const std::optional<AuthIdentity>& auth, const RecordChange& change,
               TopicKind kind) {
  const std::string owner = (*change.record)["owner"];
  if (kind == TopicKind::kRecord && owner == "public") return true;
  return auth && auth->id == owner;
}

TEST(BrokerRecords, DeliversOnlyWhatThePermissionAdmits) {
  Broker broker;
  broker.SetRecordPermission(OwnerRule);
  auto alice = Connect(broker, kAlice);
  auto bob = Connect(broker, kBob);
  auto guest = Connect(broker, std::nullopt);
  ASSERT_TRUE(broker.SetSubscriptions(alice.id, kAlice, {"notes/*"}));
  ASSERT_TRUE(broker.SetSubscriptions(bob.id, kBob, {"notes/*", "notes/n2"}));
  ASSERT_TRUE(broker.SetSubscriptions(guest.id, std::nullopt, {"notes/n2", "other/*"}));

  EXPECT_EQ(broker.PublishRecord(Note(RecordAction::kCreate, "n1", "alice")), 1u);
  EXPECT_EQ(broker.PublishRecord(Note(RecordAction::kUpdate, "n2", "public")), 2u);
  EXPECT_EQ(broker.PublishRecord(Note(RecordAction::kDelete, "n3", "bob")), 1u);

  auto a = alice.sink->messages();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].name, "notes/*");
  EXPECT_EQ(*base::ParseJson(a[0].data),
            (json{{"action", "create"}, {"record", {{"id", "n1"}, {"owner", "alice"}}}}));

  auto b = bob.sink->messages();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].name, "notes/n2");  // by the id topic only: the list rule refuses "public"
  EXPECT_EQ((*base::ParseJson(b[1].data))["action"], "delete");
  EXPECT_EQ(guest.sink->messages().size(), 1u);
  EXPECT_EQ(guest.sink->messages()[0].name, "notes/n2");
}

TEST(BrokerRecords, NothingWithoutPermissionAndAThrowingCheckNeverAdmits) {
  Broker broker;
  auto alice = Connect(broker, kAlice);
  ASSERT_TRUE(broker.SetSubscriptions(alice.id, kAlice, {"notes/*"}));
  EXPECT_EQ(broker.PublishRecord(Note(RecordAction::kCreate, "n1", "alice")), 0u);
  broker.SetRecordPermission([](auto&, auto&, auto) -> bool { throw std::runtime_error("db"); });
  EXPECT_EQ(broker.PublishRecord(Note(RecordAction::kCreate, "n1", "alice")), 0u);
  EXPECT_TRUE(alice.sink->messages().empty());
}

TEST(BrokerCustom, OnlyTheOwnersClientsReceive) {
  Broker broker;
  auto alice1 = Connect(broker, kAlice);
  auto alice2 = Connect(broker, kAlice);
  auto bob = Connect(broker, kBob);
  auto guest = Connect(broker, std::nullopt);
  ASSERT_TRUE(broker.SetSubscriptions(alice1.id, kAlice, {"search_stream_ab"}));
  ASSERT_TRUE(broker.SetSubscriptions(alice2.id, kAlice, {"search_stream_ab"}));
  ASSERT_TRUE(broker.SetSubscriptions(bob.id, kBob, {"search_stream_ab"}));
  ASSERT_TRUE(broker.SetSubscriptions(guest.id, std::nullopt, {"search_stream_ab"}));

  EXPECT_EQ(broker.Publish("search_stream_ab", kAlice, R"({"chunk":1})").value(), 2u);
  EXPECT_EQ(alice1.sink->data(), std::vector<std::string>{R"({"chunk":1})"});
  EXPECT_EQ(alice2.sink->data().size(), 1u);
  EXPECT_TRUE(bob.sink->messages().empty());
  EXPECT_TRUE(guest.sink->messages().empty());
  // Another collection's record with the same id is another identity.
  auto admin = Connect(broker, AuthIdentity{"_superusers", "alice"});
  ASSERT_TRUE(broker.SetSubscriptions(admin.id, AuthIdentity{"_superusers", "alice"},
                                      {"search_stream_ab"}));
  EXPECT_EQ(broker.Publish("search_stream_ab", kAlice, "2").value(), 2u);
  EXPECT_TRUE(admin.sink->messages().empty());
}

TEST(BrokerCustom, RefusesRecordTopicsAndMissingOwners) {
  Broker broker;
  for (std::string_view topic : {"notes/*", "notes/abc", "", "a/b/c"}) {
    auto r = broker.Publish(topic, kAlice, "1");
    ASSERT_FALSE(r.has_value()) << topic;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidTopic()));
  }
  EXPECT_FALSE(broker.Publish("t", AuthIdentity{"users", ""}, "1").has_value());
  EXPECT_TRUE(IsRecordTopic("notes/*"));
  EXPECT_FALSE(IsRecordTopic("/x"));
  EXPECT_FALSE(IsRecordTopic("search_stream_x"));
}

TEST(BrokerReplay, BufferedMessagesReachTheOwnersFirstSubscriptionOnce) {
  Broker broker;
  broker.Publish("agent_stream_1", kAlice, "1").value();
  broker.Publish("agent_stream_1", kAlice, "2").value();
  EXPECT_EQ(broker.BufferedTopics(), 1u);

  // Someone else subscribing neither receives nor consumes the buffer.
  auto bob = Connect(broker, kBob);
  ASSERT_TRUE(broker.SetSubscriptions(bob.id, kBob, {"agent_stream_1"}));
  EXPECT_TRUE(bob.sink->messages().empty());
  EXPECT_EQ(broker.BufferedTopics(), 1u);

  auto alice = Connect(broker, kAlice);
  ASSERT_TRUE(broker.SetSubscriptions(alice.id, kAlice, {"agent_stream_1"}));
  EXPECT_EQ(alice.sink->data(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(alice.sink->messages()[0].name, "agent_stream_1");
  EXPECT_EQ(broker.BufferedTopics(), 0u);

  // Live messages follow; subscribing again replays nothing.
  broker.Publish("agent_stream_1", kAlice, "3").value();
  ASSERT_TRUE(broker.SetSubscriptions(alice.id, kAlice, {"agent_stream_1"}));
  auto later = Connect(broker, kAlice);
  ASSERT_TRUE(broker.SetSubscriptions(later.id, kAlice, {"agent_stream_1"}));
  EXPECT_EQ(alice.sink->data(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(later.sink->messages().empty());
}

TEST(BrokerReplay, BoundedByCountAndAge) {
  base::FakeClock clock;
  BrokerOptions options;
  options.clock = &clock;
  options.replay_messages = 3;
  options.replay_ttl = std::chrono::seconds(30);
  options.max_replay_topics = 2;
  Broker broker(options);
  for (int i = 1; i <= 5; ++i) broker.Publish("t", kAlice, std::to_string(i)).value();
  broker.Publish("old", kAlice, "x").value();
  clock.Advance(std::chrono::seconds(31));
  broker.Publish("fresh", kAlice, "y").value();
  broker.Publish("newest", kAlice, "z").value();  // over max_replay_topics: the oldest goes

  auto alice = Connect(broker, kAlice);
  ASSERT_TRUE(broker.SetSubscriptions(alice.id, kAlice, {"t", "old", "fresh", "newest"}));
  EXPECT_EQ(alice.sink->data(), (std::vector<std::string>{"y", "z"}));

  // Count bound, without expiry.
  Broker counted(options);
  for (int i = 1; i <= 5; ++i) counted.Publish("t", kAlice, std::to_string(i)).value();
  auto a2 = Connect(counted, kAlice);
  ASSERT_TRUE(counted.SetSubscriptions(a2.id, kAlice, {"t"}));
  EXPECT_EQ(a2.sink->data(), (std::vector<std::string>{"3", "4", "5"}));
}

TEST(BrokerSubscriptions, SameAuthRequiredAndLimitsChecked) {
  BrokerOptions options;
  options.max_subscriptions = 2;
  Broker broker(options);
  auto alice = Connect(broker, kAlice);
  auto guest = Connect(broker, std::nullopt);

  auto st = broker.SetSubscriptions(alice.id, kBob, {"x"});
  EXPECT_TRUE(base::Is(st.error(), ErrAuthMismatch()));
  st = broker.SetSubscriptions(alice.id, std::nullopt, {"x"});
  EXPECT_TRUE(base::Is(st.error(), ErrAuthMismatch()));
  st = broker.SetSubscriptions("nobody", kAlice, {"x"});
  EXPECT_TRUE(base::Is(st.error(), ErrClientNotFound()));
  st = broker.SetSubscriptions(alice.id, kAlice, {"a", "b", "c"});
  EXPECT_TRUE(base::Is(st.error(), ErrInvalidTopic()));
  st = broker.SetSubscriptions(alice.id, kAlice, {""});
  EXPECT_TRUE(base::Is(st.error(), ErrInvalidTopic()));
  EXPECT_TRUE(broker.Subscriptions(alice.id).empty());

  ASSERT_TRUE(broker.SetSubscriptions(alice.id, kAlice, {"b", "a", "a"}));
  EXPECT_EQ(broker.Subscriptions(alice.id), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(broker.SetSubscriptions(alice.id, kAlice, {}));
  EXPECT_TRUE(broker.Subscriptions(alice.id).empty());
}

// A browser's event stream opens without headers: the first authenticated subscription binds
// the guest, and from then on it is that user's client and no other's.
TEST(BrokerSubscriptions, GuestsAreBoundByTheirFirstAuthenticatedRequest) {
  Broker broker;
  auto guest = Connect(broker, std::nullopt);
  ASSERT_TRUE(broker.SetSubscriptions(guest.id, std::nullopt, {"t"}));
  ASSERT_TRUE(broker.Publish("t", kAlice, "early"));
  EXPECT_TRUE(guest.sink->messages().empty());  // a guest receives no custom topic

  ASSERT_TRUE(broker.SetSubscriptions(guest.id, kAlice, {"t"}));
  EXPECT_EQ(guest.sink->data(), std::vector<std::string>{"early"});  // replayed once bound
  EXPECT_EQ(broker.Find(guest.id)->auth(), kAlice);
  EXPECT_EQ(broker.Publish("t", kAlice, "live").value(), 1u);

  auto st = broker.SetSubscriptions(guest.id, kBob, {"t"});
  EXPECT_TRUE(base::Is(st.error(), ErrAuthMismatch()));
  st = broker.SetSubscriptions(guest.id, std::nullopt, {"t"});
  EXPECT_TRUE(base::Is(st.error(), ErrAuthMismatch()));
  EXPECT_EQ(broker.Publish("t", kBob, "not for alice").value(), 0u);
  EXPECT_EQ(guest.sink->data(), (std::vector<std::string>{"early", "live"}));
}

TEST(BrokerSubscriptions, WaitForSubscriberSeesOnlyTheOwnersSubscription) {
  Broker broker;
  auto bob = Connect(broker, kBob);
  auto alice = Connect(broker, kAlice);
  ASSERT_TRUE(broker.SetSubscriptions(bob.id, kBob, {"t"}));
  const base::Context bg = base::Context::Background();
  EXPECT_FALSE(broker.WaitForSubscriber(bg, "t", kAlice, std::chrono::milliseconds(20)));

  std::atomic<bool> seen{false};
  std::thread waiter(
      [&] { seen = broker.WaitForSubscriber(bg, "t", kAlice, std::chrono::seconds(10)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(broker.SetSubscriptions(alice.id, kAlice, {"other", "t"}));
  waiter.join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(broker.WaitForSubscriber(bg, "t", kAlice, std::chrono::milliseconds(0)));

  // A cancelled context ends the wait at once.
  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(broker.WaitForSubscriber(ctx, "u", kAlice, std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(BrokerClients, DeadClientsAreRemovedAndClosed) {
  Broker broker;
  broker.SetRecordPermission([](auto&, auto&, auto) { return true; });
  auto slow = Connect(broker, kAlice);
  auto gone = Connect(broker, kBob);
  auto fine = Connect(broker, std::nullopt);
  ASSERT_TRUE(broker.SetSubscriptions(slow.id, kAlice, {"t", "notes/*"}));
  ASSERT_NE(slow.id, gone.id);
  EXPECT_EQ(slow.id.size(), 40u);

  slow.sink->Refuse();  // cannot keep up: removed on the first refused message
  EXPECT_EQ(broker.Publish("t", kAlice, "1").value(), 0u);
  EXPECT_EQ(broker.Find(slow.id), nullptr);
  EXPECT_TRUE(slow.sink->closed());

  gone.sink->Die();  // found by the sweep
  broker.Sweep();
  EXPECT_EQ(broker.Find(gone.id), nullptr);
  EXPECT_TRUE(gone.sink->closed());
  EXPECT_NE(broker.Find(fine.id), nullptr);
  EXPECT_EQ(fine.sink->heartbeats(), 1);
  EXPECT_EQ(broker.ClientCount(), 1u);
}

TEST(BrokerClients, HeartbeatsFollowTheClock) {
  base::FakeClock clock;
  BrokerOptions options;
  options.clock = &clock;
  options.heartbeat_interval = std::chrono::seconds(25);
  Broker broker(options);
  auto c = Connect(broker, std::nullopt);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, ctx = ctx] { broker.RunHeartbeats(ctx); });
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock.AwaitSleepers(1));
    clock.Advance(std::chrono::seconds(25));
    tallowfen::testing::WaitFor([&] { return c.sink->heartbeats() >= i; }, std::chrono::seconds(5));
    EXPECT_EQ(c.sink->heartbeats(), i);
  }
  cancel();
  loop.join();
}

TEST(BrokerConcurrency, ManyPublishersWhileClientsComeAndGo) {
  Broker broker;
  broker.SetRecordPermission([](auto& auth, auto&, auto) { return auth.has_value(); });
  auto alice = Connect(broker, kAlice);
  ASSERT_TRUE(broker.SetSubscriptions(alice.id, kAlice, {"own", "notes/*"}));
  constexpr int kThreads = 8;
  constexpr int kEach = 300;
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      auto c = Connect(broker, kBob);
      (void)broker.SetSubscriptions(c.id, kBob, {"own", "notes/*"});
      broker.Unregister(c.id);
    }
  });
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        (void)broker.Publish("own", kAlice, std::to_string(i));
        broker.PublishRecord(Note(RecordAction::kUpdate, "n" + std::to_string(t), "alice"));
      }
    });
  }
  for (auto& p : publishers) p.join();
  stop = true;
  churn.join();
  EXPECT_EQ(alice.sink->messages().size(), size_t{2 * kThreads * kEach});
  EXPECT_EQ(broker.ClientCount(), 1u);
}

}  // namespace
}  // namespace tallowfen::framework::realtime
