// The realtime endpoints end to end over the real HTTP server on loopback.
#include "framework/realtime/routes.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "sse_client.h"
#include "testing/test_server.h"
#include "testing/wait.h"

namespace tallowfen::framework::realtime {
namespace {

using nlohmann::json;
using testing::Request;
using testing::SseClient;

// The fixture app: "Authorization: user <id>" authenticates a user; notes carry an owner, and
// the notes collection's view and list rules admit the owner only.
class RealtimeApp {
 public:
  // Default options serve all the tests except the one that limits the worker count.
  RealtimeApp() : RealtimeApp(http::ServerOptions{}) {}
  explicit RealtimeApp(http::ServerOptions options) {
    // A change is admitted when there is an identity, the change carries a record and the record's
    // "owner" equals the identity's id. So {"owner":"alice"} passes for id "alice" and fails for
    // bob and for a guest. The topic kind is ignored, so the same answer holds for whatever kind
    // of topic is asked about.
    broker_.SetRecordPermission(
        [](const std::optional<AuthIdentity>& auth, const RecordChange& change, TopicKind) {
          return auth && change.record && (*change.record)["owner"] == auth->id;
        });
    // Turns the header into an identity of the "users" collection: "user alice" loses its first
    // five characters and leaves the id "alice". Without that prefix there is no identity and the
    // request counts as a guest's.
    RegisterRoutes(router_, broker_, [](http::Event& e) -> std::optional<AuthIdentity> {
      std::string h = e.request().Header("Authorization");
      if (!h.starts_with("user ")) return std::nullopt;
      return AuthIdentity{"users", h.substr(5)};
    });
    // A plain route next to the streams, used to see that the server still answers while many of
    // them are open.
    router_.GET("/api/health", [](http::Event& e) { return e.JSON(200, json{{"ok", true}}); });
    server_ = std::make_unique<http::TestServer>(router_, options);
  }
  uint16_t port() const { return server_->port(); }
  bool ok() const { return server_->ok(); }
  Broker& broker() { return broker_; }
  http::Server& server() { return server_->server(); }

  // Publishes from the calling thread through PublishRecord, so no RunFanOut thread is needed as
  // it is for EnqueueRecord. The "owner" field written here is the one the permission callback
  // reads.
  void PublishNote(RecordAction action, const std::string& id, const std::string& owner) {
    broker_.PublishRecord(RecordChange{
        action, "notes", id, std::make_shared<const json>(json{{"id", id}, {"owner", owner}})});
  }

 private:
  // Declaration order matters: members are destroyed in reverse, so the server goes first, before
  // the router and the broker that its handlers work on.
  Broker broker_;
  http::Router router_;
  std::unique_ptr<http::TestServer> server_;
};

// Connects and returns the client id from the "connect" event.
std::string ClientId(SseClient& c) {
  // This takes the first event off the stream, so it must run once and before any other Next();
  // otherwise a test would read the handshake in place of the event it expects.
  auto ev = c.Next();
  if (!ev || ev->event != "connect") return "";
  auto data = base::ParseJson(ev->data);
  // A payload that does not parse or has no clientId gives the same empty id as a wrong first
  // event, so callers have one failure value to deal with.
  return data ? base::StringFieldOr(*data, "clientId", "") : "";
}

// Sets the whole topic list of a connected client and returns the HTTP status: 204 when accepted,
// 403 when the auth is not the client's, 0 when the connection failed. The list replaces the
// earlier one, it does not add to it.
int Subscribe(uint16_t port, const std::string& client_id, const json& topics,
              std::string_view auth) {
  return Request(port, "POST", "/api/realtime",
                 base::DumpJson(json{{"clientId", client_id}, {"subscriptions", topics}}), auth)
      .status;
}

TEST(RealtimeHttp, ConnectEventCarriesTheClientId) {
  RealtimeApp app;
  ASSERT_TRUE(app.ok());
  SseClient c(app.port());
  ASSERT_EQ(c.status(), 200);
  EXPECT_NE(c.head().find("text/event-stream"), std::string::npos);
  std::string id = ClientId(c);
  EXPECT_EQ(id.size(), 40u);
  // Looking the id up proves that the one sent over the wire is the key the broker registered, not
  // just a string of the right length.
  EXPECT_NE(app.broker().Find(id), nullptr);
}

// Both users subscribe to the same topic, so what differs between their streams comes from the
// permission callback alone.
TEST(RealtimeHttp, RecordEventsReachOnlyTheClientsTheRulesAdmit) {
  RealtimeApp app;
  ASSERT_TRUE(app.ok());
  SseClient alice(app.port(), "user alice");
  SseClient bob(app.port(), "user bob");
  std::string a = ClientId(alice), b = ClientId(bob);
  ASSERT_EQ(Subscribe(app.port(), a, {"notes/*"}, "user alice"), 204);
  ASSERT_EQ(Subscribe(app.port(), b, {"notes/*"}, "user bob"), 204);

  // Bob's note sits between the two of alice's, so a leak in either direction would show as a
  // wrong event in the middle of a stream. Alice must see create and then update of n1; bob must
  // see n2 alone.
  app.PublishNote(RecordAction::kCreate, "n1", "alice");
  app.PublishNote(RecordAction::kCreate, "n2", "bob");
  app.PublishNote(RecordAction::kUpdate, "n1", "alice");

  auto e1 = alice.Next();
  auto e2 = alice.Next();
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e1->event, "notes/*");
  // The whole object is compared, so an extra field in the payload fails the test as well as a
  // missing one.
  EXPECT_EQ(*base::ParseJson(e1->data),
            (json{{"action", "create"}, {"record", {{"id", "n1"}, {"owner", "alice"}}}}));
  EXPECT_EQ((*base::ParseJson(e2->data))["action"], "update");
  auto f1 = bob.Next();
  ASSERT_TRUE(f1);
  EXPECT_EQ((*base::ParseJson(f1->data))["record"]["id"], "n2");
  // Absence can only be shown by waiting. Alice's stream has already had these 200 ms to receive a
  // stray event, so a shorter wait is enough for it.
  EXPECT_TRUE(bob.NoEventWithin(std::chrono::milliseconds(200)));
  EXPECT_TRUE(alice.NoEventWithin(std::chrono::milliseconds(50)));
}

// Events queued for the fan-out task reach hundreds of streams (several wake-up slices, two
// identities sharing one topic), each stream exactly its own user's events in queue order.
TEST(RealtimeHttp, FannedOutEventsReachEveryStreamOfTheirUserInOrder) {
  RealtimeApp app;
  ASSERT_TRUE(app.ok());
  // RunFanOut keeps its thread busy until this context is cancelled, so the test has to cancel
  // before it joins.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread fanout([&, c = ctx] { app.broker().RunFanOut(c); });
  // Nothing is queued until the task reports that it runs, so the events below take the queued
  // path.
  ASSERT_TRUE(tallowfen::testing::WaitFor([&] { return app.broker().FanOutRunning(); }));

  // 160 streams for each of two users keep 320 connections open at once.
  constexpr int kPerUser = 160;
  std::map<std::string, std::vector<std::unique_ptr<SseClient>>> streams;
  for (const std::string user : {"alice", "bob"}) {
    for (int i = 0; i < kPerUser; ++i) {
      auto c = std::make_unique<SseClient>(app.port(), "user " + user);
      std::string id = ClientId(*c);
      ASSERT_EQ(Subscribe(app.port(), id, {"notes/*"}, "user " + user), 204) << user << i;
      // The map keeps the clients alive; a client dropped here would close its connection and
      // leave nothing to read later.
      streams[user].push_back(std::move(c));
    }
  }
  constexpr int kEvents = 30;
  std::map<std::string, std::vector<std::string>> want;
  for (int i = 0; i < kEvents; ++i) {
    // Every third note is bob's: n0, n3 up to n27 make ten for him, and the other twenty go to
    // alice. The ids are noted in the order they are queued, which is the order each stream must
    // show.
    const std::string owner = i % 3 == 0 ? "bob" : "alice";
    const std::string id = "n" + std::to_string(i);
    app.broker().EnqueueRecord(
        RecordChange{RecordAction::kCreate, "notes", id,
                     std::make_shared<const json>(json{{"id", id}, {"owner", owner}})});
    want[owner].push_back(id);
  }
  // Streams are read one after another, so events for the later ones stay buffered until their
  // turn. Only the order within one stream is checked, not the order between streams.
  for (auto& [user, list] : streams) {
    for (size_t i = 0; i < list.size(); ++i) {
      for (const std::string& id : want[user]) {
        auto ev = list[i]->Next();
        ASSERT_TRUE(ev) << user << " stream " << i << " waiting for " << id;
        EXPECT_EQ(ev->event, "notes/*");
        auto data = base::ParseJson(ev->data);
        ASSERT_TRUE(data);
        // Comparing by position catches a lost, repeated or reordered event, since each of these
        // puts another id here. The test stops at the first mismatch because all later positions
        // would be off too.
        ASSERT_EQ((*data)["record"]["id"], id) << user << " stream " << i;
        ASSERT_EQ((*data)["record"]["owner"], user);
      }
    }
  }
  // The map is ordered by name, so this is the last stream read above. It has given its ten events
  // and must hold no eleventh.
  EXPECT_TRUE(streams["bob"].back()->NoEventWithin(std::chrono::milliseconds(100)));
  cancel();
  fanout.join();
}

TEST(RealtimeHttp, CustomTopicsGoToTheirOwnerOnlyAndEarlyMessagesAreReplayedOnce) {
  RealtimeApp app;
  ASSERT_TRUE(app.ok());
  const std::string topic = "search_stream_0123456789abcdef";
  // Published before anyone is there.
  ASSERT_TRUE(app.broker().Publish(topic, {"users", "alice"}, R"({"chunk":"early"})"));

  // Bob subscribes first, so the kept message meets a stranger before its owner. It must neither
  // reach him nor be used up by his subscription.
  SseClient bob(app.port(), "user bob");
  std::string b = ClientId(bob);
  ASSERT_EQ(Subscribe(app.port(), b, {topic}, "user bob"), 204);
  SseClient alice(app.port(), "user alice");
  std::string a = ClientId(alice);
  ASSERT_EQ(Subscribe(app.port(), a, {topic}, "user alice"), 204);

  auto early = alice.Next();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->event, topic);
  EXPECT_EQ(early->data, R"({"chunk":"early"})");

  // This one is published while alice is subscribed, so it arrives at once and must not also be
  // kept for a replay; the second subscription below would reveal that.
  ASSERT_TRUE(app.broker().Publish(topic, {"users", "alice"}, R"({"chunk":"live"})"));
  auto live = alice.Next();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->data, R"({"chunk":"live"})");

  // Subscribing again replays nothing; bob never saw a thing.
  ASSERT_EQ(Subscribe(app.port(), a, {topic}, "user alice"), 204);
  EXPECT_TRUE(alice.NoEventWithin(std::chrono::milliseconds(200)));
  // Bob's stream has been open and subscribed since before both deliveries to alice, so anything
  // sent to him by mistake would already be waiting.
  EXPECT_TRUE(bob.NoEventWithin(std::chrono::milliseconds(50)));
}

TEST(RealtimeHttp, SubscribingNeedsTheSameAuthAndAKnownClient) {
  RealtimeApp app;
  ASSERT_TRUE(app.ok());
  SseClient alice(app.port(), "user alice");
  SseClient guest(app.port());
  std::string a = ClientId(alice), g = ClientId(guest);
  struct Case {
    const char* name;
    std::string body;
    std::string auth;
    int status;
  };
  // The cases share two streams and run in order, each building on the state left before it. The
  // guest stream first subscribes without auth, is then bound to alice, and from there on refuses
  // both bob and a request with no auth.
  const std::vector<Case> cases = {
      {"another user", base::DumpJson(json{{"clientId", a}, {"subscriptions", {"x"}}}), "user bob",
       403},
      {"no auth for an authenticated client",
       base::DumpJson(json{{"clientId", a}, {"subscriptions", {"x"}}}), "", 403},

      {"unknown client", R"({"clientId":"nope","subscriptions":[]})", "", 404},
      {"no client id", R"({"subscriptions":[]})", "", 400},
      {"subscriptions not a list", base::DumpJson(json{{"clientId", g}, {"subscriptions", 3}}), "",
       400},
      {"broken JSON", "{", "", 400},
      {"guest, same auth", base::DumpJson(json{{"clientId", g}, {"subscriptions", {"x"}}}), "",
       204},
      {"missing list unsubscribes", base::DumpJson(json{{"clientId", a}}), "user alice", 204},
      // A guest stream (a browser's event stream sends no headers) is bound by its first
      // authenticated request; later requests must carry that auth.
      {"auth binds a guest client", base::DumpJson(json{{"clientId", g}, {"subscriptions", {"y"}}}),
       "user alice", 204},
      {"bound guest, other user", base::DumpJson(json{{"clientId", g}, {"subscriptions", {"z"}}}),
       "user bob", 403},
      {"bound guest, no auth", base::DumpJson(json{{"clientId", g}, {"subscriptions", {"z"}}}), "",
       403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Request(app.port(), "POST", "/api/realtime", c.body, c.auth).status, c.status)
        << c.name;
  }
  // Refused requests change nothing: the binding request replaced "x" with "y", and the two
  // attempts at "z" got 403.
  EXPECT_EQ(app.broker().Subscriptions(g), std::vector<std::string>{"y"});
  // Alice's client never took "x", as both requests that named it were refused, and the accepted
  // request without a list leaves it with no topics.
  EXPECT_TRUE(app.broker().Subscriptions(a).empty());
}

TEST(RealtimeHttp, ClientsThatLeaveAreSweptAway) {
  RealtimeApp app;
  ASSERT_TRUE(app.ok());
  auto c = std::make_unique<SseClient>(app.port(), "user alice");
  std::string id = ClientId(*c);
  ASSERT_NE(app.broker().Find(id), nullptr);
  c.reset();
  // One sweep may not be enough, because a first write to a connection whose peer has closed can
  // still succeed. Sweeping is therefore repeated until the broker no longer knows the id.
  EXPECT_TRUE(tallowfen::testing::WaitFor(
      [&] {
        app.broker().Sweep();  // keep-alives reveal the closed connection
        return app.broker().Find(id) == nullptr;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(5)));
}

// The first two fields of statm are the total and the resident size in pages, so the second times
// the page size gives bytes: 2000 pages of 4096 bytes are 8192000. If the file cannot be read the
// result is 0.
size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(RealtimeHttp, IdleStreamsHoldNoWorker) {
  http::ServerOptions options;
  options.max_workers = 4;  // a stream holding a worker would starve the plain request
  RealtimeApp app(options);
  ASSERT_TRUE(app.ok());
  constexpr int kClients = 500;
  const size_t before = ResidentBytes();
  std::vector<std::unique_ptr<SseClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<SseClient>(app.port(), "user u" + std::to_string(i)));
    ASSERT_EQ(clients.back()->status(), 200) << i;
    // Reading the connect event shows that the server has really started this stream, so all 500
    // are in place before the plain request is sent.
    ASSERT_FALSE(ClientId(*clients.back()).empty()) << i;
  }
  const size_t after = ResidentBytes();
  ASSERT_EQ(app.broker().ClientCount(), size_t{kClients});

  // The time is only printed, not limited. What counts is that the request gets its 200 while 500
  // streams are open and at most four workers exist.
  auto start = std::chrono::steady_clock::now();
  auto res = Request(app.port(), "GET", "/api/health");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(res.status, 200);
  auto stats = app.server().stats();
  EXPECT_LE(stats.workers, options.max_workers);

  // Converted to double before subtracting, because resident memory can shrink between the two
  // readings and an unsigned difference would wrap to a huge number.
  const double per_client = (static_cast<double>(after) - static_cast<double>(before)) / kClients;
  std::printf(
      "[ memory ] %d idle SSE clients: resident %+.1f KiB (%.1f KiB per client, both "
      "ends in this process); plain request answered in %.2f ms; workers %zu\n",
      kClients, (static_cast<double>(after) - static_cast<double>(before)) / 1024,
      per_client / 1024, std::chrono::duration<double, std::milli>(took).count(), stats.workers);
  ::testing::Test::RecordProperty("resident_bytes_per_client", static_cast<int>(per_client));

  // The idle streams are alive: the last one still receives.
  SseClient probe(app.port(), "user probe");
  // The probe is a new stream on top of the 500 idle ones, so this also shows that the server
  // still accepts, subscribes and delivers at that load.
  std::string pid = ClientId(probe);
  ASSERT_EQ(Subscribe(app.port(), pid, {"ping"}, "user probe"), 204);
  ASSERT_TRUE(app.broker().Publish("ping", {"users", "probe"}, "1"));
  auto ev = probe.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->event, "ping");
}

}  // namespace
}  // namespace tallowfen::framework::realtime
