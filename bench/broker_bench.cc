// The realtime broker's own cost per record event: clients that are connected but subscribed to
// nothing the event concerns, and subscribers of its collection (half of them admitted by the
// rule), with sinks that only count. Run on demand, not a test:
//   broker_bench [idle clients] [subscribers] [events]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/realtime/broker.h"

namespace {

using tallowfen::framework::realtime::AuthIdentity;
using tallowfen::framework::realtime::Broker;
using tallowfen::framework::realtime::ClientSink;
using tallowfen::framework::realtime::Message;
using tallowfen::framework::realtime::RecordAction;
using tallowfen::framework::realtime::RecordChange;
using tallowfen::framework::realtime::TopicKind;

// Takes each message at once and says it is alive, so the measured time is the broker's own and
// not that of a client's connection.
class CountingSink : public ClientSink {
 public:
  bool Send(const Message&) override {
    ++sent_;
    return true;
  }
  bool Heartbeat() override { return true; }
  bool Alive() const override { return true; }
  void Close() override {}
  size_t sent() const { return sent_; }

 private:
  size_t sent_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int idle = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const int subscribers = argc > 2 ? std::atoi(argv[2]) : 100;
  const int events = argc > 3 ? std::atoi(argv[3]) : 2'000;
  Broker broker;
  const AuthIdentity owner{"users", "owner"};
  // Admits only a client whose identity equals owner; one without an identity is refused. owner is
  // captured by reference and must outlive the publishing.
  broker.SetRecordPermission([&](const std::optional<AuthIdentity>& auth, const RecordChange&,
                                 TopicKind) { return auth && *auth == owner; });
  std::vector<std::shared_ptr<CountingSink>> sinks;
  for (int i = 0; i < idle + subscribers; ++i) {
    auto sink = std::make_shared<CountingSink>();
    // Idle clients take the first indexes and subscribers the rest. With the defaults the
    // subscribers are 10,000 to 10,099, and the 50 even ones get the owner identity.
    const bool subscribes = i >= idle;
    std::optional<AuthIdentity> auth;
    if (subscribes && i % 2 == 0) auth = owner;
    auto client = broker.Register(auth, sink);
    if (!client) return 1;
    if (subscribes && !broker.SetSubscriptions((*client)->id(), auth, {"notes/*"})) return 1;
    sinks.push_back(sink);
  }
  // Built once and shared by all events, so that making the JSON stays out of the timing.
  auto record = std::make_shared<const nlohmann::json>(
      nlohmann::json{{"id", "n1"}, {"owner", "owner"}, {"title", "a note"}});
  const auto start = std::chrono::steady_clock::now();
  size_t delivered = 0;
  for (int i = 0; i < events; ++i) {
    // The sum shows whether the rule took effect: if each admitted subscriber gets each event, the
    // defaults give 50 * 2,000 = 100,000.
    delivered += broker.PublishRecord(RecordChange{RecordAction::kUpdate, "notes", "n1", record});
  }
  // 200 ms over 2,000 events, for example, prints as 100 us per event and, with 100 subscribers,
  // 1,000 ns for each. Refused subscribers count in that division too.
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "%d idle clients, %d subscribers: %.1f us per event, %.0f ns per subscriber; %zu delivered\n",
      idle, subscribers, ns / events / 1e3, subscribers ? ns / events / subscribers : 0.0,
      delivered);
  return 0;
}
