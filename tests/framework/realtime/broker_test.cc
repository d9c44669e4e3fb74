#include "framework/realtime/broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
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
  // What Send would answer now.
  bool Accepts() const {
    std::lock_guard<std::mutex> g(mu_);
    return alive_ && !refuse_;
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

// Several clients per identity: each identity's answer is asked once per event and topic kind,
// and no client receives what its own identity's answer refuses.
TEST(BrokerRecords, SharedAnswersReachOnlyTheClientsOfTheirIdentity) {
  const AuthIdentity root{"_superusers", "root"};
  std::atomic<int> asked{0};
  Broker broker;
  broker.SetRecordPermission(
      [&](const std::optional<AuthIdentity>& auth, const RecordChange& change, TopicKind kind) {
        ++asked;
        if (auth && auth->collection == "_superusers") return true;
        return OwnerRule(auth, change, kind);
      });
  struct Who {
    std::string name;
    std::optional<AuthIdentity> auth;
  } identities[] = {{"alice", kAlice}, {"bob", kBob}, {"guest", std::nullopt}, {"root", root}};
  std::map<std::string, std::vector<Connected>> clients;
  for (const auto& who : identities) {
    for (int i = 0; i < 3; ++i) {
      auto c = Connect(broker, who.auth);
      ASSERT_TRUE(broker.SetSubscriptions(c.id, who.auth, {"notes/*", "notes/n1"}));
      clients[who.name].push_back(c);
    }
  }
  struct Case {
    std::string owner;
    // Messages each identity's clients get: by the list topic, then by the id topic.
    std::map<std::string, std::pair<int, int>> want;
  } cases[] = {
      {"alice", {{"alice", {1, 1}}, {"bob", {0, 0}}, {"guest", {0, 0}}, {"root", {1, 1}}}},
      {"bob", {{"alice", {0, 0}}, {"bob", {1, 1}}, {"guest", {0, 0}}, {"root", {1, 1}}}},
      {"public", {{"alice", {0, 1}}, {"bob", {0, 1}}, {"guest", {0, 1}}, {"root", {1, 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    std::map<std::string, size_t> before;
    for (const auto& [name, list] : clients) before[name] = list[0].sink->messages().size();
    asked = 0;
    broker.PublishRecord(Note(RecordAction::kUpdate, "n1", c.owner));
    EXPECT_EQ(asked.load(), 8);  // four identities, two topic kinds
    for (const auto& [name, list] : clients) {
      SCOPED_TRACE(name);
      for (const auto& client : list) {
        auto got = client.sink->messages();
        int by_list = 0, by_id = 0;
        for (size_t i = before[name]; i < got.size(); ++i) {
          (got[i].name == "notes/*" ? by_list : by_id)++;
          EXPECT_EQ((*base::ParseJson(got[i].data))["record"]["owner"], c.owner);
        }
        EXPECT_EQ(std::make_pair(by_list, by_id), c.want.at(name));
      }
    }
  }
}

// Queued events are delivered by the fan-out task in order, without the publisher waiting for
// the permission checks; what is queued when the task ends is still delivered.
TEST(BrokerRecords, QueuedEventsAreDeliveredInOrderOffThePublisher) {
  Broker broker;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  broker.SetRecordPermission(
      [&](const std::optional<AuthIdentity>& auth, const RecordChange& change, TopicKind kind) {
        std::unique_lock<std::mutex> l(gate_mu);
        gate_cv.wait(l, [&] { return open; });
        return OwnerRule(auth, change, kind);
      });
  auto alice = Connect(broker, kAlice);
  auto bob = Connect(broker, kBob);
  ASSERT_TRUE(broker.SetSubscriptions(alice.id, kAlice, {"notes/*"}));
  ASSERT_TRUE(broker.SetSubscriptions(bob.id, kBob, {"notes/*"}));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread fanout([&, c = ctx] { broker.RunFanOut(c); });
  ASSERT_TRUE(tallowfen::testing::WaitFor([&] { return broker.FanOutRunning(); }));
  for (int i = 0; i < 5; ++i) {
    broker.EnqueueRecord(Note(RecordAction::kCreate, "n" + std::to_string(i), "alice"));
  }
  broker.EnqueueRecord(Note(RecordAction::kCreate, "b", "bob"));
  // Every check is still held at the gate, yet the publisher has returned.
  EXPECT_TRUE(alice.sink->messages().empty());
  {
    std::lock_guard<std::mutex> g(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  EXPECT_TRUE(tallowfen::testing::WaitFor([&] { return alice.sink->messages().size() == 5; }));
  auto a = alice.sink->messages();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ((*base::ParseJson(a[i].data))["record"]["id"], "n" + std::to_string(i));
  }
  cancel();
  fanout.join();
  EXPECT_EQ(bob.sink->messages().size(), 1u);
  // Without a fan-out task an event is delivered before EnqueueRecord returns.
  broker.EnqueueRecord(Note(RecordAction::kCreate, "late", "bob"));
  EXPECT_EQ(bob.sink->messages().size(), 2u);
}

// A sink of a transport that takes a message for many clients at once (as the event streams do)
// and holds back what a round queued until the round finishes.
class BatchingSink : public FakeSink {
 public:
  struct Call {
    std::string topic;
    std::vector<const ClientSink*> sinks;
  };
  struct Log {
    std::vector<Call> calls;
    int rounds_finished = 0;
  };
  explicit BatchingSink(std::vector<Call>* calls, Log* log = nullptr) : calls_(calls), log_(log) {}
  const void* BatchKind() const override { return calls_; }
  std::unique_ptr<SinkRound> StartRound() override { return std::make_unique<Round>(calls_, log_); }

 private:
  class Round : public SinkRound {
   public:
    Round(std::vector<Call>* calls, Log* log) : calls_(calls), log_(log) {}
    void SendToMany(const Message& message, std::span<ClientSink* const> sinks,
                    std::vector<char>& accepted) override {
      calls_->push_back({message.name, {sinks.begin(), sinks.end()}});
      // Accepted or refused now; sent when the round finishes.
      accepted.resize(sinks.size());
      for (size_t i = 0; i < sinks.size(); ++i) {
        accepted[i] = static_cast<FakeSink*>(sinks[i])->Accepts();
      }
      held_.emplace_back(message, std::vector<ClientSink*>(sinks.begin(), sinks.end()));
    }
    void Finish() override {
      for (auto& [message, sinks] : held_) {
        for (ClientSink* sink : sinks) sink->Send(message);
      }
      held_.clear();
      if (log_) ++log_->rounds_finished;
    }

   private:
    std::vector<Call>* calls_;
    Log* log_;
    std::vector<std::pair<Message, std::vector<ClientSink*>>> held_;
  };
  std::vector<Call>* calls_;
  Log* log_;
};

// Holds the fan-out task's permission checks until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> checks{0};
  void Pass() {
    ++checks;
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> g(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// The broker's fan-out task on a thread of its own, from construction to Stop.
class FanOutTask {
 public:
  explicit FanOutTask(Broker& broker) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = std::move(cancel);
    thread_ = std::thread([&broker, c = ctx] { broker.RunFanOut(c); });
    EXPECT_TRUE(tallowfen::testing::WaitFor([&] { return broker.FanOutRunning(); }));
  }
  ~FanOutTask() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
  }

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
};

// A client of alice's on a batching sink, subscribed to "notes/*".
std::shared_ptr<BatchingSink> BatchedSubscriber(Broker& broker, BatchingSink::Log& log) {
  auto sink = std::make_shared<BatchingSink>(&log.calls, &log);
  auto client = broker.Register(kAlice, sink);
  EXPECT_TRUE(client);
  if (client) {
    EXPECT_TRUE(broker.SetSubscriptions((*client)->id(), kAlice, {"notes/*"}));
  }
  return sink;
}

// Events that queued up while the fan-out task was busy go out in rounds: each round's messages
// reach the clients when it finishes, in the order of the events, and a round holds at most
// kRoundEvents events. A lone event is a round of its own.
TEST(BrokerRecords, ABacklogIsDeliveredInRoundsInOrder) {
  Broker broker;
  Gate gate;
  broker.SetRecordPermission(
      [&](const std::optional<AuthIdentity>& auth, const RecordChange& change, TopicKind kind) {
        gate.Pass();
        return OwnerRule(auth, change, kind);
      });
  BatchingSink::Log log;  // written by the fan-out thread only, read after it stopped
  std::vector<std::shared_ptr<BatchingSink>> sinks;
  for (int i = 0; i < 3; ++i) sinks.push_back(BatchedSubscriber(broker, log));

  FanOutTask fanout(broker);
  // The first event holds the task at its check while the rest queue up behind it.
  broker.EnqueueRecord(Note(RecordAction::kCreate, "n0", "alice"));
  ASSERT_TRUE(tallowfen::testing::WaitFor([&] { return gate.checks.load() == 1; }));
  const int total = 1 + 2 * static_cast<int>(Broker::kRoundEvents) + 1;
  for (int i = 1; i < total; ++i) {
    broker.EnqueueRecord(Note(RecordAction::kCreate, "n" + std::to_string(i), "alice"));
  }
  gate.Open();
  ASSERT_TRUE(tallowfen::testing::WaitFor(
      [&] { return sinks[2]->messages().size() == static_cast<size_t>(total); }));
  fanout.Stop();
  for (const auto& sink : sinks) {
    auto got = sink->messages();
    ASSERT_EQ(got.size(), static_cast<size_t>(total));
    for (int i = 0; i < total; ++i) {
      EXPECT_EQ((*base::ParseJson(got[i].data))["record"]["id"], "n" + std::to_string(i));
    }
  }
  // n0 alone, then the backlog of 2 * kRoundEvents + 1 in three rounds.
  EXPECT_EQ(log.rounds_finished, 4);
  EXPECT_EQ(log.calls.size(), static_cast<size_t>(total));  // one call per event for all three
}

// An event after a quiet spell goes out at once; events that come soon after a round wait for
// the round interval to pass and go out together.
TEST(BrokerRecords, EventsSoonAfterARoundWaitForTheIntervalAndGoTogether) {
  // Long enough that the first event's way out at once cannot be mistaken for a round's wait.
  constexpr auto kInterval = std::chrono::seconds(5);
  Broker broker(BrokerOptions{.round_interval = kInterval});
  broker.SetRecordPermission(OwnerRule);
  BatchingSink::Log log;
  auto sink = BatchedSubscriber(broker, log);
  FanOutTask fanout(broker);

  const auto start = std::chrono::steady_clock::now();
  broker.EnqueueRecord(Note(RecordAction::kCreate, "n0", "alice"));
  ASSERT_TRUE(tallowfen::testing::WaitFor([&] { return sink->messages().size() == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kInterval);
  broker.EnqueueRecord(Note(RecordAction::kCreate, "n1", "alice"));
  broker.EnqueueRecord(Note(RecordAction::kCreate, "n2", "alice"));
  ASSERT_TRUE(tallowfen::testing::WaitFor([&] { return sink->messages().size() == 3; },
                                          std::chrono::seconds(60)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kInterval);
  fanout.Stop();
  EXPECT_EQ(log.rounds_finished, 2);
  auto got = sink->messages();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*base::ParseJson(got[i].data))["record"]["id"], "n" + std::to_string(i));
  }
}

// A round also ends once the events it holds carry about kRoundBytes of data, so that what is
// held back for a client stays well below what it may have queued.
TEST(BrokerRecords, LargeEventsEndARoundEarly) {
  Broker broker;
  BatchingSink::Log log;
  auto sink = BatchedSubscriber(broker, log);
  Gate gate;
  broker.SetRecordPermission([&](auto&, auto&, auto) {
    gate.Pass();
    return true;
  });
  FanOutTask fanout(broker);
  static_assert(Broker::kRoundEvents > 2);
  const std::string big(Broker::kRoundBytes / 2, 'x');
  auto change = [&](int i) {
    return RecordChange{RecordAction::kUpdate, "notes", "n" + std::to_string(i),
                        std::make_shared<const json>(json{{"id", "n"}, {"body", big}})};
  };
  broker.EnqueueRecord(change(0));
  ASSERT_TRUE(tallowfen::testing::WaitFor([&] { return gate.checks.load() == 1; }));
  for (int i = 1; i <= 8; ++i) broker.EnqueueRecord(change(i));
  gate.Open();
  ASSERT_TRUE(tallowfen::testing::WaitFor([&] { return sink->messages().size() == 9u; }));
  fanout.Stop();
  // n0 alone; then the eight others, two to a round.
  EXPECT_EQ(log.rounds_finished, 5);
}

// Subscribers of one transport get an event through one call per topic, in the order of the
// clients; other sinks still get theirs one by one; a batched client that refuses is removed.
TEST(BrokerRecords, BatchedSinksTakeAnEventTogetherAndRefusalsRemoveThem) {
  Broker broker;
  broker.SetRecordPermission(OwnerRule);
  std::vector<BatchingSink::Call> calls;
  std::vector<std::shared_ptr<BatchingSink>> batched;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto sink = std::make_shared<BatchingSink>(&calls);
    auto client = broker.Register(i == 3 ? kBob : kAlice, sink);
    ASSERT_TRUE(client);
    ASSERT_TRUE(
        broker.SetSubscriptions((*client)->id(), i == 3 ? kBob : kAlice, {"notes/*", "notes/n1"}));
    batched.push_back(sink);
    ids.push_back((*client)->id());
  }
  auto plain = Connect(broker, kAlice);
  ASSERT_TRUE(broker.SetSubscriptions(plain.id, kAlice, {"notes/*"}));

  EXPECT_EQ(broker.PublishRecord(Note(RecordAction::kCreate, "n1", "alice")), 7u);
  // One call for the record's topic; the plain sink may split the collection topic's in two
  // (the clients' order is kept across kinds). Bob's sink is refused by the rule.
  std::map<std::string, std::vector<const ClientSink*>> by_topic;
  for (const auto& call : calls) {
    auto& got = by_topic[call.topic];
    got.insert(got.end(), call.sinks.begin(), call.sinks.end());
  }
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().topic, "notes/n1");
  EXPECT_EQ(by_topic["notes/n1"].size(), 3u);  // in one call
  EXPECT_LE(calls.size(), 3u);
  for (const std::string topic : {"notes/n1", "notes/*"}) {
    EXPECT_EQ(std::set<const ClientSink*>(by_topic[topic].begin(), by_topic[topic].end()),
              (std::set<const ClientSink*>{batched[0].get(), batched[1].get(), batched[2].get()}))
        << topic;
  }
  for (int i = 0; i < 3; ++i) {
    auto got = batched[i]->messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "notes/n1");  // the record's own topic first, as for a single sink
    EXPECT_EQ(got[1].name, "notes/*");
    EXPECT_EQ(got[0].data, got[1].data);
  }
  EXPECT_TRUE(batched[3]->messages().empty());
  EXPECT_EQ(plain.sink->messages().size(), 1u);

  batched[1]->Refuse();
  calls.clear();
  EXPECT_EQ(broker.PublishRecord(Note(RecordAction::kUpdate, "n1", "alice")), 5u);
  EXPECT_EQ(broker.Find(ids[1]), nullptr);
  EXPECT_TRUE(batched[1]->closed());
  EXPECT_NE(broker.Find(ids[0]), nullptr);
  EXPECT_EQ(batched[2]->messages().size(), 4u);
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

// Replacing, dropping and removing subscriptions change who an event reaches at once, for record
// and custom topics alike, and clients that left are never reached again.
TEST(BrokerSubscriptions, ChangedSubscriptionsDecideWhoIsReached) {
  Broker broker;
  broker.SetRecordPermission([](auto&, auto&, auto) { return true; });
  std::vector<Connected> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(Connect(broker, kAlice));
  auto counts = [&] {
    std::vector<size_t> out;
    for (const auto& c : clients) out.push_back(c.sink->messages().size());
    return out;
  };
  auto publish = [&] {
    broker.PublishRecord(Note(RecordAction::kUpdate, "n1", "alice"));
    (void)broker.Publish("own", kAlice, "{}");
  };
  // 0: the collection; 1: the record; 2: both; 3: the custom topic; 4, 5: nothing.
  ASSERT_TRUE(broker.SetSubscriptions(clients[0].id, kAlice, {"notes/*"}));
  ASSERT_TRUE(broker.SetSubscriptions(clients[1].id, kAlice, {"notes/n1"}));
  ASSERT_TRUE(broker.SetSubscriptions(clients[2].id, kAlice, {"notes/*", "notes/n1", "own"}));
  ASSERT_TRUE(broker.SetSubscriptions(clients[3].id, kAlice, {"own"}));
  publish();
  EXPECT_EQ(counts(), (std::vector<size_t>{1, 1, 3, 1, 0, 0}));

  ASSERT_TRUE(broker.SetSubscriptions(clients[0].id, kAlice, {"notes/n2"}));  // replaced
  ASSERT_TRUE(broker.SetSubscriptions(clients[2].id, kAlice, {}));            // dropped
  ASSERT_TRUE(broker.SetSubscriptions(clients[4].id, kAlice, {"notes/*", "own"}));
  broker.Unregister(clients[3].id);
  broker.Unregister(clients[1].id);
  publish();
  EXPECT_EQ(counts(), (std::vector<size_t>{1, 1, 3, 1, 2, 0}));
  EXPECT_TRUE(broker.Subscriptions(clients[2].id).empty());
  EXPECT_EQ(broker.Subscriptions(clients[4].id), (std::vector<std::string>{"notes/*", "own"}));
  // A client the broker removed because it refused a message is gone from its topics too.
  clients[4].sink->Refuse();
  publish();
  ASSERT_TRUE(broker.SetSubscriptions(clients[5].id, kAlice, {"notes/*"}));
  clients[4].sink->Die();
  publish();
  EXPECT_EQ(broker.Find(clients[4].id), nullptr);
  EXPECT_EQ(counts(), (std::vector<size_t>{1, 1, 3, 1, 2, 1}));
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
      [&] { seen = broker.WaitForSubscriber(bg, "t", kAlice, std::chrono::seconds(60)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(broker.SetSubscriptions(alice.id, kAlice, {"other", "t"}));
  waiter.join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(broker.WaitForSubscriber(bg, "t", kAlice, std::chrono::milliseconds(0)));

  // A cancelled context ends the wait at once.
  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(broker.WaitForSubscriber(ctx, "u", kAlice, std::chrono::seconds(120)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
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

// The identity's tokens ended (a password change): its clients go, whether they connected
// authenticated or were bound later, and nobody else's.
TEST(BrokerClients, UnregisterIdentityRemovesEveryClientOfIt) {
  Broker broker;
  auto connected = Connect(broker, kAlice);
  auto bound = Connect(broker, std::nullopt);
  auto bob = Connect(broker, kBob);
  auto guest = Connect(broker, std::nullopt);
  ASSERT_TRUE(broker.SetSubscriptions(bound.id, kAlice, {"t"}));
  ASSERT_TRUE(broker.SetSubscriptions(bob.id, kBob, {"t"}));

  EXPECT_EQ(broker.UnregisterIdentity(kAlice), 2u);
  EXPECT_EQ(broker.Find(connected.id), nullptr);
  EXPECT_EQ(broker.Find(bound.id), nullptr);
  EXPECT_TRUE(connected.sink->closed());
  EXPECT_TRUE(bound.sink->closed());
  EXPECT_TRUE(
      base::Is(broker.SetSubscriptions(bound.id, kAlice, {"t"}).error(), ErrClientNotFound()));
  EXPECT_EQ(broker.Publish("t", kAlice, "gone").value(), 0u);  // buffered, reaches no one

  EXPECT_FALSE(bob.sink->closed());
  EXPECT_NE(broker.Find(guest.id), nullptr);
  EXPECT_EQ(broker.Publish("t", kBob, "still").value(), 1u);
  EXPECT_EQ(broker.ClientCount(), 2u);
  EXPECT_EQ(broker.UnregisterIdentity(kAlice), 0u);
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
    tallowfen::testing::WaitFor([&] { return c.sink->heartbeats() >= i; });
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
