// The realtime broker: connected clients, their subscriptions, and delivery of messages.
//
// Two kinds of topics:
//  - Record topics "<collection>/<id>" and "<collection>/*" carry create, update and delete
//    events of records. Each event is delivered to a subscriber only when the record permission
//    callback admits that client for that record (the collection's view rule for an id topic,
//    its list rule for a wildcard topic, as decided by whoever installs the callback).
//  - Custom topics (names without "/") are published by server code together with the identity
//    the topic belongs to. Only clients authenticated as that owner receive them, whoever else
//    subscribes. A message that reaches no client is kept in a short bounded buffer for its
//    topic and delivered once to the first owner's client that subscribes.
//
// Every message is {name: topic, data: JSON text}. Delivery goes through the client's sink,
// which must never block; a sink that refuses a message (the client left or cannot keep up)
// gets its client removed. Every function is safe for concurrent use (the class is
// thread-safe).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tallowfen::framework::realtime {

// Who a client is authenticated as: an auth collection and a record id.
struct AuthIdentity {
  std::string collection;
  std::string id;
  bool operator==(const AuthIdentity&) const = default;
};

struct Message {
  std::string name;  // the topic
  std::string data;  // JSON text
};

class SinkRound;

// The transport of one client. Implementations are thread-safe and never block.
class ClientSink {
 public:
  virtual ~ClientSink() = default;
  // Queues the message; false when the client is gone or cannot keep up.
  virtual bool Send(const Message& message) = 0;
  // Queues a keep-alive; false when the client is gone.
  virtual bool Heartbeat() = 0;
  // False once the client has gone away.
  virtual bool Alive() const = 0;
  // Ends the connection (the client was removed).
  virtual void Close() = 0;

  // Sinks of one transport may take messages together: the broker hands every subscriber of a
  // record event whose sink has the same non-null kind to one SendToMany call of a round of
  // that kind, so that the transport encodes the message once, and gathers the messages of
  // several events for one client when the fan-out delivers a backlog of them.
  virtual const void* BatchKind() const { return nullptr; }
  // A round for sinks of this kind (called on one of them when its kind has a batch kind). The
  // default round sends each message one by one, at once.
  virtual std::unique_ptr<SinkRound> StartRound();
};

// The deliveries of one fan-out round to the sinks of one transport. The transport may hold
// what it queued back until Finish and then send each client's share of the round together;
// a client's messages keep their order. Not thread-safe: one fan-out uses it.
class SinkRound {
 public:
  virtual ~SinkRound() = default;
  // Queues `message` for each of `sinks` (all of the round's kind) in order and sets
  // `accepted[i]` to what Send would have returned for sinks[i].
  virtual void SendToMany(const Message& message, std::span<ClientSink* const> sinks,
                          std::vector<char>& accepted);
  // Sends what the round holds back. Called once, after its last SendToMany.
  virtual void Finish() {}
};

// One connected client. Thread-safe: its identity may be bound once while others read it.
class Client {
 public:
  Client(std::string id, std::optional<AuthIdentity> auth, std::shared_ptr<ClientSink> sink)
      : id_(std::move(id)), auth_(std::move(auth)), sink_(std::move(sink)) {}
  const std::string& id() const { return id_; }
  // Who the client is authenticated as: the identity it connected with, or the one its first
  // authenticated subscription bound it to; nullopt for a guest.
  std::optional<AuthIdentity> auth() const {
    std::lock_guard<std::mutex> g(mu_);
    return auth_;
  }
  ClientSink& sink() const { return *sink_; }

 private:
  friend class Broker;
  // Binds a guest to `auth`; false when the client already has another identity.
  bool Bind(const AuthIdentity& auth) {
    std::lock_guard<std::mutex> g(mu_);
    if (auth_) return *auth_ == auth;
    auth_ = auth;
    return true;
  }

  std::string id_;
  mutable std::mutex mu_;
  std::optional<AuthIdentity> auth_;
  std::shared_ptr<ClientSink> sink_;
};

enum class RecordAction { kCreate, kUpdate, kDelete };
// "create", "update", "delete".
std::string_view RecordActionName(RecordAction action);

// One change of a record, as published by the record store's wiring.
struct RecordChange {
  RecordAction action = RecordAction::kCreate;
  std::string collection;  // the collection's name
  std::string record_id;
  // The record as the client sees it (its visible fields); also what the permission callback
  // judges. For a delete, the record as it was.
  std::shared_ptr<const nlohmann::json> record;
  // The publisher's own data for its permission callback (such as the record's values at the
  // change, since its row may have changed again or be gone by the time a queued change is
  // judged); the broker only carries it.
  std::shared_ptr<const void> origin;
};

// Which rule a delivery is judged by.
enum class TopicKind {
  kRecord,      // "<collection>/<id>": the view rule
  kCollection,  // "<collection>/*": the list rule
};

// "May this client see this record?" Called outside the broker's locks, once per event for
// each distinct (identity, topic kind) among the subscribers: clients with the same identity
// share its answer, so it must depend on nothing else. It may query the database.
using RecordPermission = std::function<bool(const std::optional<AuthIdentity>& auth,
                                            const RecordChange& change, TopicKind kind)>;

struct BrokerOptions {
  const base::Clock* clock = nullptr;  // default: the real clock
  // Messages kept per custom topic for a subscriber that is not there yet, and for how long.
  size_t replay_messages = 64;
  base::Duration replay_ttl = std::chrono::seconds(30);
  // Custom topics with buffered messages, at most (the oldest buffer goes first).
  size_t max_replay_topics = 10'000;
  // Per client.
  size_t max_subscriptions = 1000;
  size_t max_topic_bytes = 2048;
  // Keep-alives and the sweep of dead clients (RunHeartbeats).
  base::Duration heartbeat_interval = std::chrono::seconds(25);
  // The scheduling priority (nice value) the fan-out task's thread lowers itself to, so that
  // under load the requests go first and record events wait; 0 leaves it as it is.
  int fanout_nice = 10;
  // The least time between the starts of two fan-out rounds: events that come sooner after a
  // round wait for the next one and go out with the others that came in the meantime, so that
  // under a steady stream of events a client gets a few per write instead of one. An event
  // after a quiet spell goes out at once. 0 starts a round whenever one ends.
  base::Duration round_interval = std::chrono::milliseconds(5);
};

// The client id is unknown (it never connected, or it was removed).
const base::Error& ErrClientNotFound();  // "realtime client not found"
// The request setting subscriptions is not authenticated as the client that connected.
const base::Error& ErrAuthMismatch();  // "realtime client auth mismatch"
// Refused topic names and subscription lists; the text says why.
const base::Error& ErrInvalidTopic();  // "invalid realtime topic"

// True for "<collection>/<id>" and "<collection>/*" (one "/" with text on both sides).
bool IsRecordTopic(std::string_view topic);

class Broker {
 public:
  explicit Broker(BrokerOptions options = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Installs the record permission callback. Without one no record event is delivered.
  void SetRecordPermission(RecordPermission permission);

  // Adds a client with a fresh random id. Fails only when the random source fails.
  base::Result<std::shared_ptr<Client>> Register(std::optional<AuthIdentity> auth,
                                                 std::shared_ptr<ClientSink> sink);
  // Removes the client and closes its sink. Unknown ids are ignored.
  void Unregister(std::string_view client_id);
  // Removes every client authenticated as `auth` and closes their sinks (its tokens ended: a
  // client must connect and subscribe again with a valid one). Returns how many went.
  size_t UnregisterIdentity(const AuthIdentity& auth);
  std::shared_ptr<Client> Find(std::string_view client_id) const;
  // Without the broker's lock (publishers ask it on every save).
  size_t ClientCount() const;

  // Replaces the client's subscriptions (an empty list unsubscribes from everything). A client
  // that connected as a guest (a browser's event stream carries no headers) is bound to the
  // identity of its first authenticated request; after that, and for a client that connected
  // authenticated, `auth` must be that identity (ErrAuthMismatch otherwise). Buffered messages
  // of custom topics owned by the client are then delivered to it, in order, and dropped from
  // the buffer.
  base::Status SetSubscriptions(std::string_view client_id, const std::optional<AuthIdentity>& auth,
                                const std::vector<std::string>& topics);

  // Waits until a client authenticated as `owner` is subscribed to the custom topic. True when
  // one is; false when `timeout` passed or `ctx` ended first.
  bool WaitForSubscriber(const base::Context& ctx, std::string_view topic,
                         const AuthIdentity& owner, base::Duration timeout);
  std::vector<std::string> Subscriptions(std::string_view client_id) const;

  // Delivers a record event to the subscribers of "<collection>/<id>" and "<collection>/*" that
  // the permission callback admits. Returns the number of messages delivered.
  size_t PublishRecord(const RecordChange& change);

  // Hands a record event to the fan-out task (RunFanOut), which delivers queued events in the
  // order they were enqueued, so the publisher does not wait for the subscribers. Events that
  // queued up while the task was busy, or within BrokerOptions::round_interval of the last
  // round's start, are delivered in rounds (at most kRoundEvents events and about kRoundBytes
  // of their data each), whose messages for one client go out together.
  // Without a running fan-out task, or while its queue is full, delivers at once like
  // PublishRecord.
  void EnqueueRecord(RecordChange change);
  // Delivers queued record events until `ctx` ends, then what is still queued. Start it once on
  // a TaskGroup.
  void RunFanOut(const base::Context& ctx);
  // True while a fan-out task runs (for tests and diagnostics).
  bool FanOutRunning() const;
  // Queued record events at most; beyond, EnqueueRecord delivers at once.
  static constexpr size_t kMaxQueuedRecords = 100'000;
  // A round's messages for a client go out in one write; larger rounds save little more and
  // hold a round's first events back longer.
  static constexpr size_t kRoundEvents = 16;
  static constexpr size_t kRoundBytes = 64 << 10;

  // Delivers `data` (JSON text) on the custom topic to the owner's subscribed clients; when
  // none is subscribed the message is buffered. Returns the number of clients reached. Refuses
  // record topic names and empty or oversized names.
  base::Result<size_t> Publish(std::string_view topic, const AuthIdentity& owner, std::string data);

  // Sends a keep-alive to every client and removes the clients that are gone; drops expired
  // replay buffers.
  void Sweep();
  // Runs Sweep every heartbeat interval of the clock until `ctx` ends. Start it on a TaskGroup.
  void RunHeartbeats(const base::Context& ctx);

  // Custom topics with buffered messages (for tests and diagnostics).
  size_t BufferedTopics() const;

 private:
  struct ClientEntry {
    std::shared_ptr<Client> client;
    // The client's identity as bound (a copy of Client::auth(), kept under the broker's lock so
    // that a fan-out reads it without taking each client's own lock).
    std::optional<AuthIdentity> auth;
    std::set<std::string, std::less<>> topics;
  };
  struct Buffered {
    base::Time at;
    AuthIdentity owner;
    std::string data;
  };
  struct Replay {
    std::vector<Buffered> messages;  // oldest first
    base::Time last;
  };

  using Clients = std::map<std::string, ClientEntry, std::less<>>;
  // A topic's subscribers by client id (views of clients_' keys).
  using Subscribers = std::map<std::string_view, const ClientEntry*>;
  const Subscribers& SubscribersLocked(std::string_view topic) const;
  // Replaces the entry's topics and keeps subscribers_ in step.
  void SetTopicsLocked(Clients::iterator it, std::set<std::string, std::less<>> topics);
  // Erases the entry and its subscriptions.
  void EraseLocked(Clients::iterator it);
  class Rounds;
  // Queues one record event's messages into `rounds`; returns the number of messages queued.
  size_t DeliverRecord(const RecordChange& change, Rounds& rounds);
  // Delivers `changes` in order in rounds of the sizes above.
  void DeliverQueued(std::span<const RecordChange> changes);
  void DropExpiredLocked(base::Time now);
  void RemoveClients(const std::vector<std::shared_ptr<Client>>& dead);

  BrokerOptions options_;
  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable subscribed_;  // signalled when subscriptions change
  Clients clients_;
  // The subscribers of each topic, in the order of clients_: an event looks up its topics'
  // subscribers instead of going through every client.
  std::map<std::string, Subscribers, std::less<>> subscribers_;
  std::atomic<size_t> client_count_{0};  // clients_.size(), set under mu_
  std::map<std::string, Replay, std::less<>> replay_;
  RecordPermission permission_;

  // The fan-out queue; its own lock, so publishers never wait for subscriptions or deliveries.
  mutable std::mutex fanout_mu_;
  std::condition_variable fanout_cv_;
  std::vector<RecordChange> queued_;
  int fanout_tasks_ = 0;
  int fanout_idle_ = 0;  // tasks waiting for an event (the others need no wake-up)
};

}  // namespace tallowfen::framework::realtime
