// What a streamed agent answer adds between the bytes of the fake OpenAI-compatible server and
// the realtime publisher: per chunk (fake send -> chunk published on the send's topic) and to the
// first token, beside the fake's own pacing. The whole send runs through the agent service over a
// record store in a temporary directory. Plain timed program:
//   agent_stream_bench [sends] [chunks] [interval_us]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/chat_store.h"
#include "agent/service.h"
#include "agent/sessions.h"
#include "fakes/openai_fake.h"
#include "framework/db/database.h"
#include "framework/store/migrations.h"
#include "framework/store/store.h"
#include "llm/openai/openai.h"
#include "llm/provider.h"
#include "log/log.h"
#include "migrations/migrations.h"
#include "realtime/realtime.h"

namespace {

using namespace tallowfen;
using Clock = std::chrono::steady_clock;

// Keeps the fraction: 1,500 ns gives 1.5, where a cast to whole microseconds would give 1.
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Summary {
  double p50, p90, p99, max, mean;
};

// Takes the samples by value because it sorts them; the caller's vector keeps its order. It needs
// at least one sample, as neither v.back() nor the mean has a value for an empty vector.
Summary Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Cuts q * size down to an index into the sorted samples, without interpolating. With 10 samples
  // p50 is index 5, the sixth smallest, and p99 is index 9 (from 9.9), the same as max. The clamp
  // keeps a q of 1 inside the vector.
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  double sum = 0;
  for (double x : v) sum += x;
  return {at(0.5), at(0.9), at(0.99), v.back(), sum / v.size()};
}

void Print(const char* label, const Summary& s) {
  std::printf("%-48s p50 %8.1f  p90 %8.1f  p99 %8.1f  max %8.1f  mean %8.1f  (us)\n", label, s.p50,
              s.p90, s.p99, s.max, s.mean);
}

// Records when each text chunk was published; signals the last one.
class TimingPublisher : public realtime::RealtimePublisher {
 public:
  // Called from the sending side while main waits on cv, so what it records is shared between
  // threads and goes through mu.
  base::Status PublishToTopic(std::string_view, std::string_view,
                              const nlohmann::json& payload) override {
    // The time is taken before the lock, so that waiting for mu does not count as overhead of the
    // chunk.
    auto now = Clock::now();
    std::lock_guard<std::mutex> g(mu);
    if (payload.value("type", "") != "message_chunk") return base::Ok();
    const auto& chunk = payload["message_chunk"];
    // The closing chunk sets the flag and wakes main but is not timed, so chunks holds text chunks
    // only, in the order of their publishing.
    if (chunk.value("is_last", false)) {
      done = true;
      cv.notify_all();
    } else {
      chunks.push_back(now);
    }
    return base::Ok();
  }
  // Guards chunks and done. main takes it as well, to reset them before a send and to copy the
  // times after it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> chunks;
  // The condition main waits for. It stays true after a send until main clears it for the next
  // one.
  bool done = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Counts the warm-up send too, so at least 2 are needed to get any samples.
  const int sends = argc > 1 ? std::atoi(argv[1]) : 20;
  const int chunks = argc > 2 ? std::atoi(argv[2]) : 200;
  const int interval_us = argc > 3 ? std::atoi(argv[3]) : 200;
  log::SetGlobalLevel(log::Level::kError);

  char tmpl[] = "/tmp/tf_agent_bench_XXXXXX";
  // mkdtemp writes the chosen name over the X's and returns the same buffer, so tmpl has to be a
  // writable array and not a pointer to a literal.
  std::filesystem::path dir = mkdtemp(tmpl);
  auto db = framework::db::Database::OpenDataDir(dir);
  // The comma operator prints the message and then yields 1, the exit code; the later error
  // returns work the same way.
  if (!db) return std::fprintf(stderr, "db: %s\n", db.error().Text().c_str()), 1;
  auto store = framework::store::Store::Open(**db);
  if (!store) return std::fprintf(stderr, "store: %s\n", store.error().Text().c_str()), 1;
  framework::store::MigrationList list;
  migrations::Register(list);
  if (auto up = framework::store::MigrationRunner(**store, list).Up(); !up)
    return std::fprintf(stderr, "migrate: %s\n", up.error().Text().c_str()), 1;
  framework::store::Store* s = store->get();
  // The lambda holds a plain pointer and owns nothing, so the store has to stay open for as long
  // as a service made from source is used.
  framework::store::StoreSource source = [s] { return s; };

  // A user with an account, and one chat to send to (an existing chat needs no title).
  auto user = s->NewRecord("users");
  user->Set("email", "bench@example.com");
  (void)s->SaveNoValidate(*user);
  // Made after the user, whose id it stores as its owner.
  auto account = s->NewRecord("accounts");
  account->Set("name", "bench");
  account->Set("owner", user->Id());
  (void)s->SaveNoValidate(*account);
  auth::CallerInfo caller{account->Id(), user->Id(), false};
  auto chat = agent::StoreChatManager(source).CreateChat(base::Context::Background(), {}, &caller);
  if (!chat) return std::fprintf(stderr, "chat: %s\n", chat.error().Text().c_str()), 1;

  fakes::OpenAIFake fake("sk-bench");
  std::vector<std::string> pieces;
  for (int i = 0; i < chunks; ++i) pieces.push_back("tok" + std::to_string(i) + " ");
  fake.SetStreamEvents(fakes::OpenAIFake::TextStream(pieces),
                       std::chrono::microseconds(interval_us));

  llm::Config config;
  config.provider = "openai";
  config.url = fake.base_url();
  config.api_key = "sk-bench";
  config.model = "bench";
  config.timeout = 30;
  auto service = llm::openai::NewOpenAIService(config);
  if (!service) return std::fprintf(stderr, "service: %s\n", service.error().Text().c_str()), 1;
  // Shared ownership, since both the locator and the agent service are given it.
  std::shared_ptr<llm::LLMService> llm_service = std::move(*service);
  auto fetcher = std::make_shared<llm::StoreProviderFetcher>(source);
  auto resolver = std::make_shared<llm::StoreProviderResolver>(source, config, fetcher);
  auto sessions = std::make_shared<agent::StreamingSessionManager>();
  auto publisher = std::make_shared<TimingPublisher>();
  agent::AgentServiceBundle bundle;
  bundle.locator = std::make_shared<llm::LLMServiceLocatorImpl>(resolver, nullptr, llm_service);
  // Set further down, once NoAuthorizer is declared, and before bundle is moved into the agent
  // service.
  bundle.authorizer = nullptr;
  bundle.publisher = publisher;
  // Answers Ok to each check without looking anything up, so authorization adds next to nothing to
  // the timed path.
  class NoAuthorizer : public auth::ResourceAuthorizer {
   public:
    base::Status AssertAgentAccessible(const base::Context&, const auth::CallerInfo*,
                                       std::string_view) const override {
      return base::Ok();
    }
    base::Status AssertBelongsToAccount(const base::Context&, const auth::CallerInfo*,
                                        std::string_view, std::string_view) const override {
      return base::Ok();
    }
    base::Status AssertDocumentAccessible(const base::Context&, const auth::CallerInfo*,
                                          std::string_view) const override {
      return base::Ok();
    }
    base::Status AssertLLMProviderAccessible(const base::Context&, const auth::CallerInfo*,
                                             std::string_view) const override {
      return base::Ok();
    }
    base::Status AssertMCPServerAccessible(const base::Context&, const auth::CallerInfo*,
                                           std::string_view) const override {
      return base::Ok();
    }
    base::Status AssertWorkflowAccessible(const base::Context&, const auth::CallerInfo*,
                                          std::string_view) const override {
      return base::Ok();
    }
    base::Status AssertWorkspaceAccessible(const base::Context&, const auth::CallerInfo*,
                                           std::string_view) const override {
      return base::Ok();
    }
  };
  bundle.authorizer = std::make_shared<NoAuthorizer>();
  auto agents = agent::NewAgentServiceWithDependencies(source, llm_service, nullptr, sessions,
                                                       resolver, nullptr, std::move(bundle));

  // All in microseconds. The first three hold differences between the fake's sends and the
  // publishes or the call; send_gaps holds the fake's own pacing to compare them with.
  std::vector<double> per_chunk, first_token, first_from_call, send_gaps;
  for (int i = 0; i < sends; ++i) {
    {
      // Reset before the call, because chunks may be published before it returns. A done left over
      // from the previous send would end the wait below at once.
      std::lock_guard<std::mutex> g(publisher->mu);
      publisher->chunks.clear();
      publisher->done = false;
    }
    // The fake's list of send times runs on over all sends, so its length now marks where this
    // send's part begins. If earlier sends left 201 entries, this one's start at index 201.
    const size_t sent_before = fake.StreamSendTimes().size();
    agent::SendAgentRequest req;
    req.chat_id = chat->id;
    req.content = "go";
    const Clock::time_point called = Clock::now();
    auto started = agents->SendMessageStream(base::Context::Background(), req, &caller);
    if (!started) return std::fprintf(stderr, "send: %s\n", started.error().Text().c_str()), 1;
    std::vector<Clock::time_point> published;
    {
      std::unique_lock<std::mutex> lock(publisher->mu);
      // A successful call only means the answer has started; the last chunk ends this wait. The
      // predicate also covers a last chunk published before the wait begins. The 60 s limit must
      // exceed chunks times interval, which is 40 ms with the defaults.
      if (!publisher->cv.wait_for(lock, std::chrono::seconds(60), [&] { return publisher->done; }))
        return std::fprintf(stderr, "send %d did not finish\n", i), 1;
      published = publisher->chunks;
    }
    std::vector<Clock::time_point> sent = fake.StreamSendTimes();
    sent.erase(sent.begin(), sent.begin() + static_cast<long>(sent_before));
    // Publishes and sends are paired by position, which relies on each text event giving one
    // chunk, in order. The longer list is cut at its end: 201 sends and 200 publishes give 200
    // pairs.
    const size_t n = std::min(published.size(), sent.size());
    if (n == 0 || i == 0) continue;  // warm-up
    for (size_t k = 0; k < n; ++k) per_chunk.push_back(Micros(published[k] - sent[k]));
    // Starts at 1, as n sends have n - 1 gaps between them.
    for (size_t k = 1; k < n; ++k) send_gaps.push_back(Micros(sent[k] - sent[k - 1]));
    // The same value as this send's first entry in per_chunk, kept apart so that the later chunks
    // do not hide it.
    first_token.push_back(Micros(published[0] - sent[0]));
    // Measured from before the call, so it also takes in the service's work ahead of the request
    // and the fake's delay before its first event.
    first_from_call.push_back(Micros(published[0] - called));
  }
  (void)sessions->Stop(base::Context::Background());
  if (per_chunk.empty()) return std::fprintf(stderr, "no samples\n"), 1;
  std::printf("sends %d (1 warm-up), chunks per send %d, fake interval %d us\n", sends, chunks + 1,
              interval_us);
  Print("fake: gap between its sends", Summarise(send_gaps));
  Print("overhead per chunk (fake send -> published)", Summarise(per_chunk));
  Print("overhead to first token (fake send -> published)", Summarise(first_token));
  Print("first token from the send call", Summarise(first_from_call));
  // The store was opened on the database, so it goes first, and the directory is removed only
  // after both.
  store->reset();
  db->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
