/*
 * Checks how a search answer is carried to a client as realtime messages. A Job goes through
 * AnswerStreamer to ScriptedSearch, whose chunks are published to a real broker and end up in the
 * Sink of a subscribed user. Tests that subscribe beforehand may call Run directly, while Launch
 * works in the background and holds the answer back until the owner has subscribed. The rest
 * covers stopping and the limits on simultaneous answers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "errors/app_error.h"
#include "framework/http/api_error.h"
#include "framework/realtime/broker.h"
#include "realtime/realtime.h"
#include "search/routes.h"
#include "testing/wait.h"

namespace tallowfen::search {
namespace {

using framework::realtime::AuthIdentity;
using nlohmann::json;

// Streams the scripted pieces and a last chunk, or fails after them; optionally blocks until
// its context ends.
class ScriptedSearch : public SearchService {
 public:
  // pieces, fail and block are read without a lock while an answer runs, so a test must set them
  // before it starts one.
  std::vector<std::string> pieces = {"Hello ", "world"};
  std::optional<base::Error> fail;
  bool block = false;
  // Atomic because the answering thread writes these while the test thread polls them.
  std::atomic<bool> saw_cancel{false};
  std::atomic<int> calls{0};
  // Several answers may run at once: the last request is kept under a lock.
  RAGRequest LastRequest() {
    std::lock_guard<std::mutex> g(last_request_mu);
    return last_request;
  }
  std::mutex last_request_mu;
  RAGRequest last_request;

  base::Status StreamRAGResponse(const base::Context& ctx, const RAGRequest& request,
                                 const RAGResponseStreamHandler& handler) override {
    // Counted and recorded before any blocking, so a test can wait for calls to change and know
    // that the answer is under way.
    ++calls;
    {
      std::lock_guard<std::mutex> g(last_request_mu);
      last_request = request;
    }
    if (block) {
      std::mutex mu;
      std::condition_variable cv;
      std::unique_lock<std::mutex> lock(mu);
      // The predicate is always false and nobody else knows this condition variable, so the wait
      // ends only when the context does. Err() therefore has a value by the time it is
      // dereferenced below.
      ctx.Wait(lock, cv, [] { return false; });
      saw_cancel = ctx.Done();
      return base::Fail(*ctx.Err());
    }
    for (const auto& p : pieces) {
      RAGResponseChunk c;
      c.content = p;
      // A handler that returns an error ends the stream at once, without a last chunk.
      if (auto st = handler(c); !st) return st;
    }
    // Comes after the loop, so a scripted failure happens when the pieces are already out.
    if (fail) return base::Fail(*fail);
    RAGResponseChunk last;
    last.is_last = true;
    last.citations.push_back(Citation{"d1", "Doc", 0, 0.5f, "text"});
    return handler(last);
  }
  // From here on the overrides just complete the interface. A call to one fails, so it could not
  // pass for a real answer.
  base::Result<RAGResponse> GenerateRAGResponse(const base::Context&, const RAGRequest&) override {
    return base::Fail("unused");
  }
  base::Result<SearchResponse> Search(const base::Context&, const SearchRequest&) override {
    return base::Fail("unused");
  }
  base::Result<HybridSearchResponse> SearchHybrid(const base::Context&,
                                                  const SearchRequest&) override {
    return base::Fail("unused");
  }
  base::Result<SearchResultsResponse> SearchKeywords(const base::Context&,
                                                     const SearchRequest&) override {
    return base::Fail("unused");
  }
  base::Result<SearchResultsResponse> SearchVectors(const base::Context&,
                                                    const VectorSearchRequest&) override {
    return base::Fail("unused");
  }
  base::Result<SearchResponse> SearchWithoutAIResponse(const base::Context&,
                                                       const SearchRequest&) override {
    return base::Fail("unused");
  }
};

// Records what the broker delivers to one client. It always reports itself alive and accepts each
// message, so delivery does not end on its account, and the lock lets the test read while the
// broker sends.
class Sink : public framework::realtime::ClientSink {
 public:
  bool Send(const framework::realtime::Message& m) override {
    std::lock_guard<std::mutex> g(mu_);
    messages_.push_back(m);
    cv_.notify_all();
    return true;
  }
  bool Heartbeat() override { return true; }
  bool Alive() const override { return true; }
  void Close() override {}
  // The messages once `n` arrived (or what came within a few seconds).
  std::vector<framework::realtime::Message> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // A timeout is not reported; the caller simply gets fewer messages. That is why the tests
    // assert the size before they index.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return messages_.size() >= n; });
    return messages_;
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mu_);
    return messages_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<framework::realtime::Message> messages_;
};

class StreamerTest : public ::testing::Test {
 protected:
  // Each job is for alice and uses one fixed topic ending in the session id, which is the topic
  // Subscribe asks for. The results are empty objects, since only their number matters here.
  AnswerStreamer::Job Job(size_t results = 2) {
    AnswerStreamer::Job job;
    job.topic = "search_stream_00112233aabbccdd";
    job.session_id = "00112233aabbccdd";
    job.request_id = "req-42";
    job.caller = auth::CallerInfo{"acct", "alice", false};
    job.request.query = "q";
    job.request.max_tokens = 55;
    job.results.resize(results);
    return job;
  }
  // A client of `user` subscribed to the job's topic.
  std::shared_ptr<Sink> Subscribe(const std::string& user) {
    auto sink = std::make_shared<Sink>();
    // The user id given here is what the job's caller is matched against, so only "alice" counts
    // as the owner.
    AuthIdentity who{"users", user};
    auto client = broker_.Register(who, sink);
    EXPECT_TRUE(broker_.SetSubscriptions((*client)->id(), who, {Job().topic}));
    return sink;
  }
  static json Data(const framework::realtime::Message& m) { return *base::ParseJson(m.data); }

  // Declared before streamer_ and so destroyed after it, which keeps the broker alive for as long
  // as the streamer's publisher exists.
  framework::realtime::Broker broker_;
  std::shared_ptr<ScriptedSearch> search_ = std::make_shared<ScriptedSearch>();
  std::shared_ptr<AnswerStreamer> streamer_ = std::make_shared<AnswerStreamer>(
      search_, std::make_shared<realtime::FrameworkPublisher>(broker_));
};

TEST_F(StreamerTest, PiecesThenOneLastChunkForTheOwnerOnly) {
  auto alice = Subscribe("alice");
  auto bob = Subscribe("bob");
  // Twelve results go in so that the cut to ten, checked at the end, has something to remove.
  streamer_->Run(base::Context::Background(), Job(12));
  auto got = alice->WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& m : got) {
    EXPECT_EQ(m.name, Job().topic);
    EXPECT_EQ(Data(m)["request_id"], "req-42");
  }
  // Comparing the whole object also proves that an ordinary piece carries no citations or error
  // field.
  EXPECT_EQ(Data(got[0]),
            (json{{"content", "Hello "}, {"is_last", false}, {"request_id", "req-42"}}));
  EXPECT_TRUE(Data(got[2])["is_last"].get<bool>());
  EXPECT_EQ(Data(got[2])["citations"].size(), 1u);
  // bob subscribed to the same topic, so knowing the topic is not enough: messages go to the job's
  // own user.
  EXPECT_EQ(bob->size(), 0u);
  const RAGRequest last = search_->LastRequest();
  EXPECT_EQ(last.search_results.size(), 10u);  // at most 10 results
  EXPECT_EQ(last.max_tokens, 55);
  EXPECT_TRUE(last.include_citations);
}

TEST_F(StreamerTest, NoResultsGiveOneEmptyLastChunkAndFailuresAnErrorChunk) {
  auto alice = Subscribe("alice");
  streamer_->Run(base::Context::Background(), Job(0));
  auto got = alice->WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Data(got[0]), (json{{"content", ""}, {"is_last", true}, {"request_id", "req-42"}}));
  // Without results the search service is not asked at all; the streamer itself sends the closing
  // chunk.
  EXPECT_EQ(search_->calls, 0);

  // The coded error is wrapped in another one, so the streamer has to look through the wrapping to
  // find the message and error_code expected below.
  search_->fail = base::Wrap("streaming_failed: failed to stream AI response",
                             errors::NewAppError("rate_limit_exceeded", "429 from upstream"));
  streamer_->Run(base::Context::Background(), Job());
  // The sink still holds the chunk from the first run: 1 + 2 pieces + 1 error chunk = 4. So got[2]
  // is the second piece and got[3] the error.
  got = alice->WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(Data(got[2])["is_last"].get<bool>());
  EXPECT_EQ(Data(got[3]), (json{{"content", ""},
                                {"is_last", true},
                                {"error", "Too many requests. Please wait a moment and try again."},
                                {"error_code", "S_SRCH_E_RATE_LIMIT"},
                                {"request_id", "req-42"}}));
}

// The answer waits for its owner's subscription instead of a fixed delay: nothing is published
// (not even into the replay buffer) before the client subscribes.
TEST_F(StreamerTest, AnswerStartsOnceTheOwnerSubscribed) {
  search_->pieces.assign(100, "x");  // more than the replay buffer holds
  ASSERT_TRUE(streamer_->Launch(Job()));
  // Gives a wrongly eager answer time to show itself before the two checks that nothing has
  // happened.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(search_->calls, 0);
  EXPECT_EQ(broker_.BufferedTopics(), 0u);
  auto alice = Subscribe("alice");
  auto got = alice->WaitFor(101);
  // All hundred pieces and the closing chunk arrive, which would fail if the early ones had only
  // passed through the smaller replay buffer.
  ASSERT_EQ(got.size(), 101u);
  EXPECT_TRUE(Data(got.back())["is_last"].get<bool>());
}

TEST_F(StreamerTest, StopCancelsAndJoinsRunningAnswers) {
  search_->block = true;
  Subscribe("alice");
  ASSERT_TRUE(streamer_->Launch(Job()));
  // Stop must meet an answer that is already inside the service; otherwise saw_cancel might never
  // be set.
  ASSERT_TRUE(tallowfen::testing::WaitFor([&] { return search_->calls != 0; }));
  ASSERT_EQ(search_->calls, 1);
  EXPECT_EQ(streamer_->Running(), 1u);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(streamer_->Stop(base::Context::Background()));
  // The scripted answer never ends by itself, so returning at all shows that it was cancelled. The
  // bound is wide to allow for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(search_->saw_cancel);
  EXPECT_EQ(streamer_->Running(), 0u);
  // Once stopped, the streamer takes no new work.
  EXPECT_FALSE(streamer_->Launch(Job()));
}

TEST_F(StreamerTest, AnswersAreCappedPerUserAndInAllUntilTheyEnd) {
  // The total is smaller than two full users, so both limits can be reached with three callers.
  AnswerStreamerOptions options;
  options.max_streams_per_user = 2;
  options.max_streams = 3;
  auto streamer = std::make_shared<AnswerStreamer>(
      search_, std::make_shared<realtime::FrameworkPublisher>(broker_), options);
  search_->block = true;
  Subscribe("alice");
  const auth::CallerInfo alice{"acct", "alice", false}, bob{"acct", "bob", false},
      carol{"other", "carol", false};
  for (int i = 0; i < 2; ++i) {
    auto slot = streamer->Reserve(alice);
    ASSERT_TRUE(slot) << i;
    AnswerStreamer::Job job = Job();
    // The job shares the reservation, so the place stays taken when the local slot goes out of
    // scope at the end of each round.
    job.slot = *slot;
    ASSERT_TRUE(streamer->Launch(std::move(job)));
  }
  // alice holds 2 of her 2 places while only 2 of 3 are taken in all, so it is the limit per user
  // that refuses her.
  auto mine = streamer->Reserve(alice);
  ASSERT_FALSE(mine);
  auto reply = framework::http::ToApiError(mine.error());
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.message, std::string(kTooManyUserAnswersMessage));
  auto bobs = streamer->Reserve(bob);
  ASSERT_TRUE(bobs);
  // bob's reservation is the third of three. carol has none, and belongs to another account, so
  // this refusal comes from the overall limit.
  auto all = streamer->Reserve(carol);
  ASSERT_FALSE(all);
  EXPECT_EQ(framework::http::ToApiError(all.error()).message, std::string(kTooManyAnswersMessage));
  // A reservation that never ran gives its place back when dropped, an answer when it ends.
  bobs->reset();
  // The returned reservation is a temporary and gives its place back at the end of this statement.
  EXPECT_TRUE(streamer->Reserve(carol));
  ASSERT_TRUE(streamer->Stop(base::Context::Background()));
  // Stopping ended alice's two answers and freed her places. Reserving still works on a stopped
  // streamer, although launching does not.
  EXPECT_TRUE(streamer->Reserve(alice));
}

}  // namespace
}  // namespace tallowfen::search
