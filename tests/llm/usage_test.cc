// The usage-tracking decorator over the store-backed tracker, and the composite service.
#include <gtest/gtest.h>

#include "auth/caller.h"
#include "llm/fake_service.h"
#include "llm/session.h"
#include "llm/store_fixture.h"
#include "llm/tracked.h"
#include "llm/usage_tracker.h"
#include "log/log.h"

namespace tallowfen::llm {
namespace {

namespace store = framework::store;
using nlohmann::json;
using testing::FakeService;

// Stacks the tracking decorator on a fake service and a tracker that writes to the fixture's real
// store, so the tests can compare what a call returned with the rows it left in llm_usage. Derived
// members are destroyed before the base's, so this fixture drops its tracker before the store goes
// away.
class UsageTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Debug level lets low-severity messages through to the captured lines that Logged() searches.
    log::SetGlobalLevel(log::Level::kDebug);
    log::SetProcessLogger(log::ProcessLogger().Output(lines_));
    account_ = records_.NewAccount("owner@example.com").account;
    store::Store* s = store_.get();
    // The tracker asks for the store through a function, so the base SetUp must have opened it
    // before this pointer is taken.
    tracker_ = NewUsageTracker([s] { return s; });
    fake_ = std::make_shared<FakeService>("openai:gpt");
    tracked_ = NewTrackedLLMService(fake_, tracker_);
  }
  // Level and logger are process-wide, so they are reset to keep this test's capture from reaching
  // later tests.
  void TearDown() override { log::ResetForTesting(); }

  std::vector<store::Record> UsageRows() {
    auto all = store_->FindAllRecords("llm_usage");
    EXPECT_TRUE(all) << all.error().Text();
    return all ? *all : std::vector<store::Record>{};
  }
  // Matches a substring of a line, so other text around the message does not matter.
  bool Logged(std::string_view message) const {
    for (const std::string& line : lines_->Lines())
      if (line.find(message) != std::string::npos) return true;
    return false;
  }
  // A session that answers every tool call at once.
  std::shared_ptr<LLMStreamingSession> Session(std::optional<auth::CallerInfo> caller,
                                               std::string model) {
    // The callback needs the session that is only being built, so it gets a shared cell that is
    // filled in below. The cell holds a raw pointer: a shared one would make the session own
    // itself through its callback and never be freed.
    auto holder = std::make_shared<LLMStreamingSession*>(nullptr);
    auto session = NewLLMStreamingSession(
        "s1", "chat1", std::move(caller), {Message{"user", "hi", "", std::nullopt}},
        StreamingSessionConfig{std::move(model), 0, 0}, {},
        [holder](const base::Context&, const ToolCall& call) {
          return (*holder)->SendToolResult(tools::ToolCallResult{call.name, true, true, "", "ok"});
        },
        nullptr, nullptr, nullptr);
    *holder = session.get();
    return session;
  }

  std::shared_ptr<log::CaptureWriter> lines_ = std::make_shared<log::CaptureWriter>();
  std::string account_;
  std::shared_ptr<UsageTracker> tracker_;
  std::shared_ptr<FakeService> fake_;
  std::shared_ptr<LLMService> tracked_;
};

// The request names neither a caller nor a model. The account, section, agent, session and request
// ids must come from the context, and the model from the service's reply.
TEST_F(UsageTest, EmbeddingWithoutRequestCallerTakesTheContextCallerAndItsValues) {
  base::Context ctx = auth::WithCaller(base::Context::Background(), {account_, "u1", false})
                          .WithValue(log::SectionKey(), std::string("search"))
                          .WithValue(log::AgentIdKey(), std::string("agent-7"))
                          .WithValue(log::ChatSessionIdKey(), std::string("sess-3"))
                          .WithValue(log::RequestIdKey(), std::string("req-9"));
  auto resp = tracked_->GenerateEmbeddings(ctx, EmbeddingRequest{{"a"}, "", 0, std::nullopt});
  ASSERT_TRUE(resp) << resp.error().Text();

  auto rows = UsageRows();
  ASSERT_EQ(rows.size(), 1u);
  const store::Record& r = rows[0];
  EXPECT_EQ(r.GetString("account"), account_);
  EXPECT_EQ(r.GetString("action"), "embedding");
  EXPECT_EQ(r.GetString("model"), "embed-model");
  EXPECT_EQ(r.GetString("provider"), "openai:gpt");
  EXPECT_EQ(r.GetInt("input_tokens"), 4);
  EXPECT_GE(r.GetInt("duration"), 1);  // an instant call is still recorded
  EXPECT_EQ(r.GetString("section"), "search");
  EXPECT_EQ(r.GetString("agent_id"), "agent-7");
  EXPECT_EQ(r.GetString("session_id"), "sess-3");
  EXPECT_EQ(r.GetString("request_id"), "req-9");
}

// The first call leaves one row with the action "batch". The cases after it each lack an account
// or fail upstream, so the row count must stay at one throughout.
TEST_F(UsageTest, CompletionsAreBatchRecordsOnlyWhenTheyCarryAnAccountAndSucceed) {
  const base::Context bg = base::Context::Background();
  ChatRequest with_caller;
  with_caller.messages = {Message{"user", "q", "", std::nullopt}};
  with_caller.caller = auth::CallerInfo{account_, "u1", false};
  ASSERT_TRUE(tracked_->CompleteChat(bg, with_caller));
  auto rows = UsageRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].GetString("action"), "batch");
  EXPECT_EQ(rows[0].GetString("model"), "chat-model");
  EXPECT_EQ(rows[0].GetInt("output_tokens"), 3);
  EXPECT_EQ(rows[0].GetInt("cache_read_input_tokens"), 2);
  // The background context carries no section, and the field is stored empty.
  EXPECT_EQ(rows[0].GetString("section"), "");

  struct Case {
    const char* name;
    std::optional<auth::CallerInfo> request_caller;
    std::optional<auth::CallerInfo> context_caller;
    bool fail;
  } cases[] = {
      {"no account anywhere", std::nullopt, std::nullopt, false},
      {"blank request account, none in context", auth::CallerInfo{"", "u1", false}, std::nullopt,
       false},
      {"context caller without account", std::nullopt, auth::CallerInfo{"", "u1", false}, false},
      {"failed call", with_caller.caller, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned on each pass, also to clear it, because the fake is shared by all the cases.
    fake_->fail = c.fail ? std::optional<base::Error>(base::Error("upstream down")) : std::nullopt;
    ChatRequest req = with_caller;
    req.caller = c.request_caller;
    base::Context ctx = c.context_caller ? auth::WithCaller(bg, *c.context_caller) : bg;
    auto resp = tracked_->CompleteChat(ctx, req);
    EXPECT_EQ(resp.has_value(), !c.fail);
    if (c.fail) {
      // The upstream error reaches the caller unchanged through the decorator.
      EXPECT_EQ(resp.error().Text(), "upstream down");
    }
    EXPECT_EQ(UsageRows().size(), 1u);
  }
  EXPECT_TRUE(Logged("Skipping usage tracking: no account ID"));
}

TEST_F(UsageTest, AStreamingSessionWritesOneChatRecordWithItsTotal) {
  // Two turns in one session. The single row holds their sums: 100 + 150 = 250 input, 20 + 30 = 50
  // output and 0 + 5 = 5 cache-write tokens.
  fake_->turn_usage = {Usage{100, 20, 0, 0, 0}, Usage{150, 30, 0, 5, 0}};
  auto session = Session(auth::CallerInfo{account_, "u1", false}, "sonnet-x");
  ASSERT_TRUE(tracked_->StartStreamingSession(base::Context::Background(), session.get()));
  auto rows = UsageRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].GetString("action"), "chat");
  EXPECT_EQ(rows[0].GetString("model"), "sonnet-x");
  EXPECT_EQ(rows[0].GetInt("input_tokens"), 250);
  EXPECT_EQ(rows[0].GetInt("output_tokens"), 50);
  EXPECT_EQ(rows[0].GetInt("cache_write_input_tokens"), 5);

  // No usage reported: nothing written. A session without a model of its own is recorded under
  // "unknown" rather than being refused for an empty model.
  fake_->turn_usage = {std::nullopt};
  // The session is a temporary that lives until the end of the full expression, so the raw pointer
  // stays valid for the whole call.
  ASSERT_TRUE(tracked_->StartStreamingSession(
      base::Context::Background(), Session(auth::CallerInfo{account_, "u", false}, "").get()));
  EXPECT_EQ(UsageRows().size(), 1u);
  fake_->turn_usage = {Usage{1, 1, 0, 0, 0}};
  // The next session has no caller of its own, so the account in its row can only come from this
  // context.
  base::Context ctx = auth::WithCaller(base::Context::Background(), {account_, "u1", false});
  ASSERT_TRUE(tracked_->StartStreamingSession(ctx, Session(std::nullopt, "").get()));
  rows = UsageRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].GetString("model"), "unknown");
  EXPECT_EQ(rows[1].GetString("account"), account_);
}

// Tracking is secondary to the call: a row the store refuses shows up in the log, while the caller
// still gets the embeddings.
TEST_F(UsageTest, ARefusedRecordIsLoggedAndTheCallStillSucceeds) {
  fake_->embedding_reply.model = "";  // the store requires a model
  EmbeddingRequest req{{"a"}, "", 0, auth::CallerInfo{account_, "u1", false}};
  auto resp = tracked_->GenerateEmbeddings(base::Context::Background(), req);
  ASSERT_TRUE(resp);
  EXPECT_TRUE(UsageRows().empty());
  EXPECT_TRUE(Logged("Failed to save LLM usage record"));
  EXPECT_TRUE(Logged("Failed to track LLM usage"));
}

// Only embeddings, completions and streaming sessions are seen to write usage in these tests. The
// operations here pass straight to the fake, and even with an account in the context they leave no
// row.
TEST_F(UsageTest, ForwardedOperationsWriteNothing) {
  const base::Context ctx = auth::WithCaller(base::Context::Background(), {account_, "u", false});
  EXPECT_TRUE(tracked_->ValidateEmbeddingDimensions(ctx, 768));
  EXPECT_TRUE(tracked_->ListModels(ctx));
  EXPECT_EQ(tracked_->GetModel(ctx, "m1")->id, "m1");
  EXPECT_EQ(tracked_->RecognizeQueryIntent("what is x", ctx).first, "question");
  EXPECT_EQ(fake_->validations.load(), 1);
  EXPECT_TRUE(UsageRows().empty());
}

// Fractions are cut off, not rounded, and the result is raised to at least 1: 1900 µs gives 1, 400
// µs would give 0 and becomes 1, and 2,500,999 µs gives 2500.
TEST(UsageDurationTest, WholeMillisecondsButNeverZero) {
  using std::chrono::microseconds;
  struct Case {
    base::Duration elapsed;
    int64_t ms;
  } cases[] = {{microseconds(1900), 1},
               {microseconds(400), 1},
               {base::Duration(0), 1},
               {microseconds(2'500'999), 2500}};
  for (const Case& c : cases) EXPECT_EQ(UsageDurationMillis(c.elapsed), c.ms) << c.elapsed.count();
}

// A store getter that returns null has to turn into an error result, not a crash.
TEST(TrackerTest, WithoutAnOpenStoreTheWriteFails) {
  auto tracker = NewUsageTracker([] { return nullptr; });
  UsageRecord r;
  r.account_id = "a";
  EXPECT_FALSE(tracker->TrackUsage(base::Context::Background(), r));
}

// ---- Composite -------------------------------------------------------------------------------

// Offers nothing but embeddings.
class EmbedOnly : public EmbeddingGenerator {
 public:
  int calls = 0;
  base::Result<EmbeddingResponse> GenerateEmbeddings(const base::Context&,
                                                     const EmbeddingRequest&) override {
    ++calls;
    return EmbeddingResponse{{{1.0f}}, "e", {}};
  }
  base::Status ValidateEmbeddingDimensions(const base::Context&, int) override {
    ++calls;
    return base::Ok();
  }
};

// Offers nothing but completions.
class ChatOnly : public ChatCompleter {
 public:
  base::Result<ChatResponse> CompleteChat(const base::Context&, const ChatRequest&) override {
    return ChatResponse{{}, "c", {}};
  }
};

// Checks three pairings: two full services, a chat service that only completes, and two minimal
// services. Where both could serve a shared operation such as listing models, the chat service is
// preferred.
TEST(CompositeTest, RoutesEachOperationToTheServiceThatOffersIt) {
  const base::Context ctx = base::Context::Background();
  auto embed = std::make_shared<FakeService>("embed:arn");
  auto chat = std::make_shared<FakeService>("chat:arn");
  auto both = NewCompositeLLMService(embed, chat);
  ASSERT_TRUE(both->GenerateEmbeddings(ctx, {{"a"}, "", 0, std::nullopt}));
  ASSERT_TRUE(both->ValidateEmbeddingDimensions(ctx, 4));
  ASSERT_TRUE(both->CompleteChat(ctx, {}));
  ASSERT_TRUE(both->ListModels(ctx));
  EXPECT_EQ(*both->FormatEmbeddingTemplate(PromptTemplate::New("x"), json::object()),
            "formatted by chat:arn");
  // Two calls reached the embedding service, one embedding and one validation, and the next line
  // shows that no completion or listing went there.
  EXPECT_EQ(embed->embeddings.load() + embed->validations.load(), 2);
  EXPECT_EQ(embed->chats.load() + embed->listings.load(), 0);
  EXPECT_EQ(chat->chats.load() + chat->listings.load(), 2);
  // A cast to a reference throws std::bad_cast when the type does not match, so this also fails
  // the test if the composite stops offering ProviderIdentity.
  EXPECT_EQ(dynamic_cast<ProviderIdentity&>(*both).GetProviderARN(), "chat:arn");

  // Views the chat service lacks come from the embedding service.
  auto mixed = NewCompositeLLMService(embed, std::make_shared<ChatOnly>());
  EXPECT_TRUE(mixed->ListModels(ctx));
  EXPECT_EQ(dynamic_cast<ProviderIdentity&>(*mixed).GetProviderARN(), "embed:arn");
  // Streaming does not fall back the way ListModels does: the embedding fake can run sessions, yet
  // the composite reports no handler when the chat service lacks one. The error comes before the
  // null session matters.
  EXPECT_EQ(mixed->StartStreamingSession(ctx, nullptr).error().Text(),
            "streaming session handler not available");

  // Neither offers them.
  auto bare = NewCompositeLLMService(std::make_shared<EmbedOnly>(), std::make_shared<ChatOnly>());
  EXPECT_EQ(bare->ListModels(ctx).error().Text(), "model provider not available");
  EXPECT_EQ(bare->GetModel(ctx, "x").error().Text(), "model provider not available");
  EXPECT_EQ(bare->FormatEmbeddingTemplate(PromptTemplate::New("x"), json::object()).error().Text(),
            "template formatter not available");
  // This operation returns a pair instead of a Result, so the caller gets the usable default
  // "search" along with the error.
  auto [intent, err] = bare->RecognizeQueryIntent("q", ctx);
  EXPECT_EQ(intent, "search");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "query intent recognizer not available");
  EXPECT_EQ(dynamic_cast<ProviderIdentity&>(*bare).GetProviderARN(), "composite:unknown");
  // Closing succeeds even though neither of the two minimal classes defines a close of its own.
  EXPECT_TRUE(CloseService(bare));
}

TEST(CompositeTest, CloseClosesEachServiceOnceAndCollectsFailures) {
  auto one = std::make_shared<FakeService>();
  // The same object fills both roles. It must be closed once, not once per role.
  auto same = NewCompositeLLMService(one, one);
  ASSERT_TRUE(CloseService(same));
  EXPECT_EQ(one->closes.load(), 1);

  auto embed = std::make_shared<FakeService>();
  auto chat = std::make_shared<FakeService>();
  // Both closes fail, so the combined error has to mention each of them, and the first failure
  // must not keep the second service from being closed.
  embed->on_close = [] { return base::Status(base::Fail("socket stuck")); };
  chat->on_close = [] { return base::Status(base::Fail("pool busy")); };
  // Closed through a tracking decorator, as the factory does.
  auto tracked = NewTrackedLLMService(NewCompositeLLMService(embed, chat), nullptr);
  // The close has to pass through the decorator to the composite; the null tracker plays no part
  // in it.
  auto st = CloseService(tracked);
  ASSERT_FALSE(st);
  const std::string text = st.error().Text();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // two causes are looked up separately, which leaves their order open.
  EXPECT_EQ(text.rfind("composite service close errors: [", 0), 0u) << text;
  EXPECT_NE(text.find("service close error: socket stuck"), std::string::npos) << text;
  EXPECT_NE(text.find("service close error: pool busy"), std::string::npos) << text;
  EXPECT_EQ(embed->closes.load() + chat->closes.load(), 2);
}

}  // namespace
}  // namespace tallowfen::llm
