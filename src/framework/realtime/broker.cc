/*
 * Tracks realtime clients with their topics and delivers two kinds of events: record changes,
 * admitted per identity by a permission callback, and custom messages, sent only to their owner's
 * clients. clients_ holds the entries and subscribers_ indexes them by topic with pointers into
 * them, so both change together under mu_. EnqueueRecord hands record changes to a RunFanOut task,
 * or delivers them on the calling thread when no task can take them. The queue has its own mutex,
 * never held together with mu_. Clients whose sink refuses a message are collected and removed
 * after mu_ is released.
 */
#include "framework/realtime/broker.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "framework/security/random.h"

namespace tallowfen::framework::realtime {

namespace {
constexpr size_t kClientIdLength = 40;
}

const base::Error& ErrClientNotFound() {
  // Built on first use, so the error can also be used while other static objects are being
  // initialised.
  static const base::Error e("realtime client not found");
  return e;
}
const base::Error& ErrAuthMismatch() {
  static const base::Error e("realtime client auth mismatch");
  return e;
}
const base::Error& ErrInvalidTopic() {
  static const base::Error e("invalid realtime topic");
  return e;
}

std::string_view RecordActionName(RecordAction action) {
  switch (action) {
    case RecordAction::kCreate:
      return "create";
    case RecordAction::kUpdate:
      return "update";
    case RecordAction::kDelete:
      return "delete";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

bool IsRecordTopic(std::string_view topic) {
  size_t slash = topic.find('/');
  return slash != std::string_view::npos && slash > 0 && slash + 1 < topic.size() &&
         topic.find('/', slash + 1) == std::string_view::npos;
}

Broker::Broker(BrokerOptions options)
    : options_(options), clock_(options.clock ? *options.clock : base::Clock::Real()) {}

Broker::~Broker() {
  std::vector<std::shared_ptr<Client>> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The copied pointers keep the clients alive after the maps are cleared, so their sinks can be
    // closed without the lock.
    for (auto& [id, entry] : clients_) all.push_back(entry.client);
    // Cleared before clients_, because the index holds pointers to its entries and views of its
    // keys.
    subscribers_.clear();
    clients_.clear();
    client_count_.store(0, std::memory_order_relaxed);
  }
  for (auto& c : all) c->sink().Close();
}

void Broker::SetRecordPermission(RecordPermission permission) {
  std::lock_guard<std::mutex> g(mu_);
  permission_ = std::move(permission);
}

base::Result<std::shared_ptr<Client>> Broker::Register(std::optional<AuthIdentity> auth,
                                                       std::shared_ptr<ClientSink> sink) {
  auto id = security::RandomString(kClientIdLength, security::kAlphabetAlphanumeric);
  if (!id) return base::Fail(base::Wrap("failed to create realtime client id", id.error()));
  auto client = std::make_shared<Client>(*id, std::move(auth), std::move(sink));
  std::lock_guard<std::mutex> g(mu_);
  // The identity was moved into the client above, so the entry's copy is read back from there.
  // Deliveries compare this copy, which changes only under mu_.
  clients_.emplace(*id, ClientEntry{client, client->auth(), {}});
  client_count_.store(clients_.size(), std::memory_order_relaxed);
  return client;
}

void Broker::Unregister(std::string_view client_id) {
  std::shared_ptr<Client> removed;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = clients_.find(client_id);
    if (it == clients_.end()) return;
    // Taking the client out first keeps it alive past the erase, for the Close below. EraseLocked
    // needs only the entry's id and topics.
    removed = std::move(it->second.client);
    EraseLocked(it);
    client_count_.store(clients_.size(), std::memory_order_relaxed);
  }
  removed->sink().Close();
}

size_t Broker::UnregisterIdentity(const AuthIdentity& auth) {
  std::vector<std::shared_ptr<Client>> removed;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      // Erasing invalidates `it`, so the successor is taken beforehand.
      auto next = std::next(it);
      if (it->second.auth == auth) {
        removed.push_back(it->second.client);
        EraseLocked(it);
      }
      it = next;
    }
    client_count_.store(clients_.size(), std::memory_order_relaxed);
  }
  for (const auto& c : removed) c->sink().Close();
  return removed.size();
}

std::shared_ptr<Client> Broker::Find(std::string_view client_id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = clients_.find(client_id);
  // The shared pointer stays usable if the client is unregistered meanwhile; holding it does not
  // mean the client is still registered.
  return it == clients_.end() ? nullptr : it->second.client;
}

// Reads the counter without mu_, so the result may lag behind a registration in progress.
size_t Broker::ClientCount() const { return client_count_.load(std::memory_order_relaxed); }

base::Status Broker::SetSubscriptions(std::string_view client_id,
                                      const std::optional<AuthIdentity>& auth,
                                      const std::vector<std::string>& topics) {
  // The set removes duplicates before the limit is checked, so a topic listed twice counts once.
  std::set<std::string, std::less<>> wanted(topics.begin(), topics.end());
  if (wanted.size() > options_.max_subscriptions) {
    return base::Fail(base::Error(fmt::format("{}: more than {} subscriptions",
                                              ErrInvalidTopic().Text(), options_.max_subscriptions),
                                  ErrInvalidTopic()));
  }
  for (const auto& t : wanted) {
    if (t.empty() || t.size() > options_.max_topic_bytes) {
      return base::Fail(base::Error(fmt::format("{}: a topic must hold 1 to {} bytes",
                                                ErrInvalidTopic().Text(), options_.max_topic_bytes),
                                    ErrInvalidTopic()));
    }
  }

  std::vector<std::shared_ptr<Client>> dead;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = clients_.find(client_id);
    if (it == clients_.end()) return base::Fail(ErrClientNotFound());
    ClientEntry& entry = it->second;
    const std::optional<AuthIdentity> current = entry.client->auth();
    // A client that already has an identity accepts changes only from that same identity, and a
    // call without one is refused too. A client without an identity is bound to the caller's if
    // there is one, and stays a guest otherwise.
    if (current ? current != auth : (auth && !entry.client->Bind(*auth))) {
      return base::Fail(ErrAuthMismatch());
    }
    // Bind may just have set the identity. The entry's copy has to be current before waiters are
    // notified, since WaitForSubscriber compares that copy.
    entry.auth = entry.client->auth();
    SetTopicsLocked(it, std::move(wanted));
    subscribed_.notify_all();

    // Replay, under the lock so that no live message of the topic overtakes the buffered ones.
    const std::optional<AuthIdentity> owner = entry.client->auth();
    if (owner && !replay_.empty()) {
      DropExpiredLocked(clock_.Now());
      for (const auto& topic : entry.topics) {
        auto rit = replay_.find(topic);
        if (rit == replay_.end()) continue;
        auto& msgs = rit->second.messages;
        bool ok = true;
        // Moves this owner's messages to the back and leaves other owners' in front, both in their
        // original order. The tail is then sent oldest first and erased, so a message is replayed
        // to one client only.
        auto keep = std::stable_partition(msgs.begin(), msgs.end(),
                                          [&](const Buffered& b) { return !(b.owner == *owner); });
        for (auto m = keep; m != msgs.end() && ok; ++m) {
          ok = entry.client->sink().Send(Message{topic, m->data});
        }
        msgs.erase(keep, msgs.end());
        if (msgs.empty()) replay_.erase(rit);
        if (!ok) {
          // Only noted here, because RemoveClients locks mu_ itself and would deadlock inside this
          // block.
          dead.push_back(entry.client);
          break;
        }
      }
    }
  }
  RemoveClients(dead);
  return base::Ok();
}

bool Broker::WaitForSubscriber(const base::Context& ctx, std::string_view topic,
                               const AuthIdentity& owner, base::Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  auto subscribed = [&] {
    for (const auto& [id, entry] : SubscribersLocked(topic)) {
      // A subscriber with another identity does not end the wait, and neither does a guest, whose
      // empty identity never equals an owner.
      if (entry->auth == owner) return true;
    }
    return false;
  };
  // SetSubscriptions signals subscribed_ after each change of topics, and the predicate is checked
  // under mu_. The deadline uses the steady clock, not clock_.
  return ctx.Wait(lock, subscribed_, subscribed, std::chrono::steady_clock::now() + timeout);
}

std::vector<std::string> Broker::Subscriptions(std::string_view client_id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = clients_.find(client_id);
  if (it == clients_.end()) return {};
  return {it->second.topics.begin(), it->second.topics.end()};
}

void SinkRound::SendToMany(const Message& message, std::span<ClientSink* const> sinks,
                           std::vector<char>& accepted) {
  accepted.resize(sinks.size());
  // The plain fallback for sinks without a transport of their own for batches: one Send each, with
  // the answer at the same index as the sink.
  for (size_t i = 0; i < sinks.size(); ++i) accepted[i] = sinks[i]->Send(message);
}

std::unique_ptr<SinkRound> ClientSink::StartRound() { return std::make_unique<SinkRound>(); }

// The rounds of one delivery, one per batch kind met, finished together.
class Broker::Rounds {
 public:
  Rounds() = default;
  Rounds(const Rounds&) = delete;
  Rounds& operator=(const Rounds&) = delete;
  // Finishing here covers early returns and exceptions, so a caller such as PublishRecord needs no
  // explicit call.
  ~Rounds() { Finish(); }

  // Returns the open round of this kind, or has the sink start one. The linear search suits the
  // few kinds expected in one delivery, and the round is reused by later changes until Finish.
  SinkRound& For(ClientSink& sink, const void* kind) {
    for (auto& [k, round] : rounds_) {
      if (k == kind) return *round;
    }
    rounds_.emplace_back(kind, sink.StartRound());
    return *rounds_.back().second;
  }
  void Finish() {
    for (auto& [kind, round] : rounds_) round->Finish();
    rounds_.clear();
    bytes = 0;
  }
  size_t bytes = 0;  // message data queued since the last Finish

 private:
  std::vector<std::pair<const void*, std::unique_ptr<SinkRound>>> rounds_;
};

size_t Broker::PublishRecord(const RecordChange& change) {
  Rounds rounds;
  return DeliverRecord(change, rounds);
}

void Broker::DeliverQueued(std::span<const RecordChange> changes) {
  Rounds rounds;
  size_t events = 0;
  for (const RecordChange& change : changes) {
    DeliverRecord(change, rounds);
    // Whichever limit is met first ends the round, so a long queue goes out in bounded portions.
    // Finish resets the byte count itself, while the event count is reset here.
    if (++events >= kRoundEvents || rounds.bytes >= kRoundBytes) {
      rounds.Finish();
      events = 0;
    }
  }
}

// Works in three steps: collects subscribers under mu_, asks the permission callback without the
// lock, then sends. Without the lock a slow callback holds up no other broker call, but a client
// may unsubscribe in between and still get this event. The result counts accepted messages, so a
// client on both topics can count twice.
size_t Broker::DeliverRecord(const RecordChange& change, Rounds& rounds) {
  // [0]: the record's own topic (view rule); [1]: its collection's (list rule).
  const std::string topics[2] = {change.collection + "/" + change.record_id,
                                 change.collection + "/*"};
  constexpr TopicKind kKinds[2] = {TopicKind::kRecord, TopicKind::kCollection};
  // Subscribers share the answers of their identity: one per identity and topic kind.
  struct Group {
    std::optional<AuthIdentity> auth;
    bool wants[2] = {false, false};
    bool admitted[2] = {false, false};
  };
  struct Target {
    std::shared_ptr<Client> client;
    size_t group;
    bool wants[2];
  };
  std::vector<Group> groups;
  std::vector<Target> targets;
  RecordPermission permission;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Until a permission callback is set, record changes reach nobody.
    if (!permission_) return 0;
    // Copied so that SetRecordPermission may replace it while this delivery is still asking.
    permission = permission_;
    // Keys view into the entries' identities, which stay put while the lock is held.
    std::map<std::tuple<bool, std::string_view, std::string_view>, size_t> by_identity;
    // The subscribers of either topic, in the order of their ids.
    const Subscribers& own = SubscribersLocked(topics[0]);
    const Subscribers& all = SubscribersLocked(topics[1]);
    auto a = own.begin();
    auto b = all.begin();
    while (a != own.end() || b != all.end()) {
      bool wants[2] = {false, false};
      const ClientEntry* next;
      if (b == all.end() || (a != own.end() && a->first < b->first)) {
        next = (a++)->second;
        wants[0] = true;
      } else if (a == own.end() || b->first < a->first) {
        next = (b++)->second;
        wants[1] = true;
      } else {
        next = a->second;
        ++a;
        ++b;
        wants[0] = wants[1] = true;
      }
      const ClientEntry& entry = *next;
      const std::optional<AuthIdentity>& who = entry.auth;
      // The leading flag keeps guests apart from an identity with empty strings. A thousand guests
      // share one group, and so at most two permission calls.
      auto key = std::make_tuple(who.has_value(),
                                 who ? std::string_view(who->collection) : std::string_view(),
                                 who ? std::string_view(who->id) : std::string_view());
      auto [it, fresh] = by_identity.try_emplace(key, groups.size());
      if (fresh) groups.push_back(Group{who});
      Group& group = groups[it->second];
      for (int k = 0; k < 2; ++k) group.wants[k] = group.wants[k] || wants[k];
      // Holds the client itself rather than its entry, since the entry may be erased once the lock
      // is released.
      targets.push_back(Target{entry.client, it->second, {wants[0], wants[1]}});
    }
  }
  if (targets.empty()) return 0;

  bool any = false;
  for (Group& group : groups) {
    for (int k = 0; k < 2; ++k) {
      if (!group.wants[k]) continue;
      try {
        // Asked only for topic kinds somebody in the group wants, and separately for each, as the
        // view and list rules may differ.
        group.admitted[k] = permission(group.auth, change, kKinds[k]);
      } catch (...) {
        group.admitted[k] = false;  // a failing check never admits
      }
      any = any || group.admitted[k];
    }
  }
  // Nobody may see the change, so the record is not serialised at all.
  if (!any) return 0;

  // Formatted once for every subscriber; sinks of one transport take it together.
  nlohmann::json body = {{"action", RecordActionName(change.action)},
                         {"record", change.record ? *change.record : nlohmann::json::object()}};
  const std::string data = base::DumpJson(body);
  // Counts the text once per change, however many subscribers receive it.
  rounds.bytes += data.size();
  size_t delivered = 0;
  std::vector<std::shared_ptr<Client>> dead;
  std::vector<ClientSink*> batch;
  std::vector<const Target*> batch_targets;
  std::vector<char> accepted;
  for (int k = 0; k < 2; ++k) {
    const Message message{topics[k], data};
    const void* kind = nullptr;
    auto send_batch = [&] {
      if (batch.empty()) return;
      accepted.clear();
      rounds.For(*batch.front(), kind).SendToMany(message, batch, accepted);
      for (size_t i = 0; i < batch.size(); ++i) {
        // A sink for which the round gave no answer counts as having refused the message.
        if (i < accepted.size() && accepted[i]) {
          ++delivered;
        } else {
          dead.push_back(batch_targets[i]->client);
        }
      }
      batch.clear();
      batch_targets.clear();
    };
    for (const Target& t : targets) {
      if (!t.wants[k] || !groups[t.group].admitted[k]) continue;
      ClientSink& sink = t.client->sink();
      const void* sink_kind = sink.BatchKind();
      if (sink_kind != kind) {
        // Must run before `kind` changes, because send_batch looks up the round by the old value.
        send_batch();  // keeps the order of the subscribers across kinds
        kind = sink_kind;
      }
      // A null kind marks a sink that takes no part in batches and is sent to directly.
      if (!kind) {
        if (sink.Send(message)) {
          ++delivered;
        } else {
          dead.push_back(t.client);
        }
        continue;
      }
      batch.push_back(&sink);
      batch_targets.push_back(&t);
    }
    // The loop flushes only when the kind changes, so the last batch is still waiting here.
    send_batch();
  }
  RemoveClients(dead);
  return delivered;
}

void Broker::EnqueueRecord(RecordChange change) {
  {
    std::lock_guard<std::mutex> g(fanout_mu_);
    // With no task running, or with the queue full, the change is delivered on the caller's thread
    // instead. A full queue thus slows its producers rather than growing or dropping events.
    if (fanout_tasks_ > 0 && queued_.size() < kMaxQueuedRecords) {
      queued_.push_back(std::move(change));
      // A task that is gathering a round, or delivering one, takes it without a wake-up.
      if (fanout_idle_ > 0) fanout_cv_.notify_one();
      return;
    }
  }
  PublishRecord(change);
}

bool Broker::FanOutRunning() const {
  std::lock_guard<std::mutex> g(fanout_mu_);
  return fanout_tasks_ > 0;
}

void Broker::RunFanOut(const base::Context& ctx) {
  // The fan-out yields to the requests: it only delays events, they would delay replies.
  if (options_.fanout_nice > 0) {
    // getpriority may return -1 as a valid nice value, so only errno tells a failure apart. The
    // check below only ever raises the value, since lowering it normally needs privileges.
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    if (errno == 0 && now < options_.fanout_nice) {
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), options_.fanout_nice);
    }
  }
  const base::Duration interval = options_.round_interval;
  std::vector<RecordChange> batch;
  std::unique_lock<std::mutex> lock(fanout_mu_);
  ++fanout_tasks_;
  // Set back by one interval so that the first change is delivered without a gathering pause.
  auto last_round = std::chrono::steady_clock::now() - interval;
  while (true) {
    // Counts only tasks waiting for a first change. A task in the gathering pause below is left
    // out, so EnqueueRecord does not wake it for each addition.
    ++fanout_idle_;
    ctx.Wait(lock, fanout_cv_, [&] { return !queued_.empty(); });
    --fanout_idle_;
    // A finished context ends the loop only when the queue is empty, so changes queued before the
    // end are still delivered.
    if (queued_.empty() && ctx.Done()) break;
    if (interval > base::Duration::zero()) {
      // Soon after the last round: gather what else comes until the next may start.
      const auto next = last_round + interval;
      // With an interval of 50 ms and a change arriving 20 ms after the last round, the task
      // gathers for another 30 ms. After a longer quiet spell it goes on at once.
      if (std::chrono::steady_clock::now() < next) {
        ctx.Wait(
            lock, fanout_cv_, [] { return false; }, next);
      }
      last_round = std::chrono::steady_clock::now();
    }
    // Takes the whole queue in one step and leaves the emptied vector in its place, so both
    // buffers keep their capacity from round to round.
    batch.swap(queued_);
    lock.unlock();
    DeliverQueued(batch);
    batch.clear();
    lock.lock();
  }
  // Lowered while the lock is still held: once the last task is gone, EnqueueRecord delivers by
  // itself instead of filling a queue nobody reads.
  --fanout_tasks_;
  batch.swap(queued_);
  lock.unlock();
  DeliverQueued(batch);
}

base::Result<size_t> Broker::Publish(std::string_view topic, const AuthIdentity& owner,
                                     std::string data) {
  // A slash marks a record topic. Publishing on one here would reach its subscribers without the
  // record permission check.
  if (topic.empty() || topic.size() > options_.max_topic_bytes ||
      topic.find('/') != std::string_view::npos) {
    return base::Fail(base::Error(
        fmt::format("{}: \"{}\" is not a custom topic name", ErrInvalidTopic().Text(), topic),
        ErrInvalidTopic()));
  }
  if (owner.id.empty()) {
    return base::Fail(
        base::Error(fmt::format("{}: a custom topic needs an owner", ErrInvalidTopic().Text()),
                    ErrInvalidTopic()));
  }
  size_t delivered = 0;
  std::vector<std::shared_ptr<Client>> dead;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [id, entry] : SubscribersLocked(topic)) {
      if (entry->auth != owner) continue;
      if (entry->client->sink().Send(Message{std::string(topic), data})) {
        ++delivered;
      } else {
        dead.push_back(entry->client);
      }
    }
    // Buffers only when no client of the owner accepted the message, which includes the case where
    // all of them refused it. SetSubscriptions replays it once the owner subscribes.
    if (delivered == 0 && options_.replay_messages > 0) {
      const base::Time now = clock_.Now();
      auto it = replay_.find(topic);
      if (it == replay_.end()) {
        // Expired messages go first, so a live topic is evicted only if the map is still full; the
        // one published to longest ago then makes room.
        DropExpiredLocked(now);
        if (replay_.size() >= options_.max_replay_topics) {
          auto oldest = std::min_element(replay_.begin(), replay_.end(), [](auto& a, auto& b) {
            return a.second.last < b.second.last;
          });
          if (oldest != replay_.end()) replay_.erase(oldest);
        }
        it = replay_.emplace(std::string(topic), Replay{}).first;
      }
      auto& msgs = it->second.messages;
      std::erase_if(msgs, [&](const Buffered& b) { return now - b.at > options_.replay_ttl; });
      if (msgs.size() >= options_.replay_messages) {
        // Leaves room for exactly one more: with a limit of 3 and 3 messages held, the oldest 1
        // goes. The limit covers the topic as a whole, across its owners.
        msgs.erase(msgs.begin(), msgs.begin() + (msgs.size() - options_.replay_messages + 1));
      }
      msgs.push_back(Buffered{now, owner, std::move(data)});
      it->second.last = now;
    }
  }
  RemoveClients(dead);
  return delivered;
}

void Broker::DropExpiredLocked(base::Time now) {
  for (auto it = replay_.begin(); it != replay_.end();) {
    auto& msgs = it->second.messages;
    // A message exactly replay_ttl old is still kept.
    std::erase_if(msgs, [&](const Buffered& b) { return now - b.at > options_.replay_ttl; });
    it = msgs.empty() ? replay_.erase(it) : std::next(it);
  }
}

// Locks mu_, so it must be called without it. Sinks are closed after the lock is released,
// including those of clients that another thread has already unregistered.
void Broker::RemoveClients(const std::vector<std::shared_ptr<Client>>& dead) {
  if (dead.empty()) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& c : dead) {
      auto it = clients_.find(c->id());
      // A client refused on both topics is listed twice, and the second lookup finds nothing.
      // Comparing pointers ensures that only this very client is erased.
      if (it != clients_.end() && it->second.client == c) EraseLocked(it);
    }
    client_count_.store(clients_.size(), std::memory_order_relaxed);
  }
  for (const auto& c : dead) c->sink().Close();
}

// Applies only the difference between old and new topics, so entries for unchanged topics stay in
// place. The caller holds mu_.
void Broker::SetTopicsLocked(Clients::iterator it, std::set<std::string, std::less<>> topics) {
  ClientEntry& entry = it->second;
  const std::string_view id = it->first;
  for (const auto& topic : entry.topics) {
    if (topics.contains(topic)) continue;
    auto s = subscribers_.find(topic);
    if (s == subscribers_.end()) continue;
    s->second.erase(id);
    // Empty topics are dropped, so the index holds only topics with subscribers.
    if (s->second.empty()) subscribers_.erase(s);
  }
  for (const auto& topic : topics) {
    if (entry.topics.contains(topic)) continue;
    auto s = subscribers_.find(topic);
    if (s == subscribers_.end()) s = subscribers_.emplace(topic, Subscribers{}).first;
    // Both the key view and the pointer refer into the clients_ element, which therefore must
    // neither move nor go away while it is indexed.
    s->second.emplace(id, &entry);
  }
  entry.topics = std::move(topics);
}

const Broker::Subscribers& Broker::SubscribersLocked(std::string_view topic) const {
  // A shared empty set lets callers iterate over the result without a check. Any other result is a
  // reference into the index and holds only under mu_.
  static const Subscribers kNone;
  auto it = subscribers_.find(topic);
  return it == subscribers_.end() ? kNone : it->second;
}

void Broker::EraseLocked(Clients::iterator it) {
  // Takes the entry out of the index while it still exists; erasing it first would leave dangling
  // pointers in subscribers_.
  SetTopicsLocked(it, {});
  clients_.erase(it);
}

void Broker::Sweep() {
  std::vector<std::shared_ptr<Client>> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Clears out buffers of topics that nobody publishes or subscribes to any more, which no other
    // call would visit.
    DropExpiredLocked(clock_.Now());
    all.reserve(clients_.size());
    for (const auto& [id, entry] : clients_) all.push_back(entry.client);
  }
  std::vector<std::shared_ptr<Client>> dead;
  for (const auto& c : all) {
    // Runs on the copied list without mu_, so a slow heartbeat does not block publishing. A sink
    // that is no longer alive gets no heartbeat.
    if (!c->sink().Alive() || !c->sink().Heartbeat()) dead.push_back(c);
  }
  RemoveClients(dead);
}

void Broker::RunHeartbeats(const base::Context& ctx) {
  base::Ticker ticker(clock_, options_.heartbeat_interval);
  while (ticker.Next(ctx)) Sweep();
}

size_t Broker::BufferedTopics() const {
  std::lock_guard<std::mutex> g(mu_);
  // May include topics whose messages have expired but have not been dropped yet.
  return replay_.size();
}

}  // namespace tallowfen::framework::realtime
