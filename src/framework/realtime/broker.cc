#include "framework/realtime/broker.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "framework/security/random.h"

namespace tallowfen::framework::realtime {

namespace {
constexpr size_t kClientIdLength = 40;
}

const base::Error& ErrClientNotFound() {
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
    for (auto& [id, entry] : clients_) all.push_back(entry.client);
    clients_.clear();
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
  clients_.emplace(*id, ClientEntry{client, {}});
  return client;
}

void Broker::Unregister(std::string_view client_id) {
  std::shared_ptr<Client> removed;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = clients_.find(client_id);
    if (it == clients_.end()) return;
    removed = std::move(it->second.client);
    clients_.erase(it);
  }
  removed->sink().Close();
}

std::shared_ptr<Client> Broker::Find(std::string_view client_id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = clients_.find(client_id);
  return it == clients_.end() ? nullptr : it->second.client;
}

size_t Broker::ClientCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return clients_.size();
}

base::Status Broker::SetSubscriptions(std::string_view client_id,
                                      const std::optional<AuthIdentity>& auth,
                                      const std::vector<std::string>& topics) {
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
    if (current ? current != auth : (auth && !entry.client->Bind(*auth))) {
      return base::Fail(ErrAuthMismatch());
    }
    entry.topics = std::move(wanted);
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
        auto keep = std::stable_partition(msgs.begin(), msgs.end(),
                                          [&](const Buffered& b) { return !(b.owner == *owner); });
        for (auto m = keep; m != msgs.end() && ok; ++m) {
          ok = entry.client->sink().Send(Message{topic, m->data});
        }
        msgs.erase(keep, msgs.end());
        if (msgs.empty()) replay_.erase(rit);
        if (!ok) {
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
    for (const auto& [id, entry] : clients_) {
      if (entry.topics.contains(topic) && entry.client->auth() == owner) return true;
    }
    return false;
  };
  return ctx.Wait(lock, subscribed_, subscribed, std::chrono::steady_clock::now() + timeout);
}

std::vector<std::string> Broker::Subscriptions(std::string_view client_id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = clients_.find(client_id);
  if (it == clients_.end()) return {};
  return {it->second.topics.begin(), it->second.topics.end()};
}

size_t Broker::PublishRecord(const RecordChange& change) {
  const std::string id_topic = change.collection + "/" + change.record_id;
  const std::string all_topic = change.collection + "/*";
  struct Target {
    std::shared_ptr<Client> client;
    const std::string* topic;
    TopicKind kind;
  };
  std::vector<Target> targets;
  RecordPermission permission;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!permission_) return 0;
    permission = permission_;
    for (const auto& [id, entry] : clients_) {
      if (entry.topics.contains(id_topic)) {
        targets.push_back({entry.client, &id_topic, TopicKind::kRecord});
      }
      if (entry.topics.contains(all_topic)) {
        targets.push_back({entry.client, &all_topic, TopicKind::kCollection});
      }
    }
  }
  if (targets.empty()) return 0;

  nlohmann::json body = {{"action", RecordActionName(change.action)},
                         {"record", change.record ? *change.record : nlohmann::json::object()}};
  const std::string data = base::DumpJson(body);
  size_t delivered = 0;
  std::vector<std::shared_ptr<Client>> dead;
  for (const auto& t : targets) {
    bool allowed = false;
    try {
      allowed = permission(t.client->auth(), change, t.kind);
    } catch (...) {
      allowed = false;  // a failing check never admits
    }
    if (!allowed) continue;
    if (t.client->sink().Send(Message{*t.topic, data})) {
      ++delivered;
    } else {
      dead.push_back(t.client);
    }
  }
  RemoveClients(dead);
  return delivered;
}

base::Result<size_t> Broker::Publish(std::string_view topic, const AuthIdentity& owner,
                                     std::string data) {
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
    for (const auto& [id, entry] : clients_) {
      if (entry.client->auth() != owner || !entry.topics.contains(topic)) continue;
      if (entry.client->sink().Send(Message{std::string(topic), data})) {
        ++delivered;
      } else {
        dead.push_back(entry.client);
      }
    }
    if (delivered == 0 && options_.replay_messages > 0) {
      const base::Time now = clock_.Now();
      auto it = replay_.find(topic);
      if (it == replay_.end()) {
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
    std::erase_if(msgs, [&](const Buffered& b) { return now - b.at > options_.replay_ttl; });
    it = msgs.empty() ? replay_.erase(it) : std::next(it);
  }
}

void Broker::RemoveClients(const std::vector<std::shared_ptr<Client>>& dead) {
  if (dead.empty()) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& c : dead) {
      auto it = clients_.find(c->id());
      if (it != clients_.end() && it->second.client == c) clients_.erase(it);
    }
  }
  for (const auto& c : dead) c->sink().Close();
}

void Broker::Sweep() {
  std::vector<std::shared_ptr<Client>> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    DropExpiredLocked(clock_.Now());
    all.reserve(clients_.size());
    for (const auto& [id, entry] : clients_) all.push_back(entry.client);
  }
  std::vector<std::shared_ptr<Client>> dead;
  for (const auto& c : all) {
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
  return replay_.size();
}

}  // namespace tallowfen::framework::realtime
