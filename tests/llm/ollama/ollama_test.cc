// The Ollama provider against the fake server over loopback HTTP.
#include "llm/ollama/ollama.h"

#include <gtest/gtest.h>

#include "auth/caller.h"
#include "errors/app_error.h"
#include "fakes/ollama_fake.h"
#include "llm/session.h"
#include "log/log.h"

namespace tallowfen::llm::ollama {
namespace {

using nlohmann::json;

// An error that holds no AppError gives "", so a comparison fails with a readable mismatch and no
// null pointer is read.
std::string Code(const base::Error& e) {
  const errors::AppError* app = base::As<errors::AppError>(e);
  return app ? app->code : "";
}

// GoogleTest builds a new fixture for each test, so queued replies, failures and recorded requests
// do not carry over from one test to the next.
class Fixture : public ::testing::Test {
 protected:
  Config BaseConfig() {
    Config c;
    c.url = fake_.url();
    c.model = "qwen3:4b";
    c.embedding_model = "custom-embed";
    c.timeout = 10;
    c.headers = {{"x-api-token", "header-secret"}};
    return c;
  }
  // The result is dereferenced without a check, so the config passed in must be one the provider
  // accepts.
  std::unique_ptr<Provider> Service(Config c) { return std::move(*NewOllamaService(c)); }
  std::unique_ptr<Provider> Service() { return Service(BaseConfig()); }

  fakes::OllamaFake fake_;
  base::Context ctx_ = base::Context::Background();
};

// A tool call as the server sends it: the arguments are an object and there is no id. The provider
// has to make up the ids itself.
json Call(std::string name, json args) {
  return {{"function", {{"name", std::move(name)}, {"arguments", std::move(args)}}}};
}

TEST(OllamaPureTest, ThinkingDedupModelsAndIdentity) {
  // The think block is cut out and trimmed. In the rest, runs of blanks and tabs shrink to one
  // space and runs of newlines to one newline, but the single space at the end stays.
  auto [visible, thinking] =
      ExtractThinkingContent("<think>\n plan it \n</think>Answer  is\t\there\n\n\nok ");
  EXPECT_EQ(visible, "Answer is here\nok ");
  EXPECT_EQ(thinking, "plan it");
  // Without a think block the text comes back untouched, double blanks and empty lines included.
  auto [same, none] = ExtractThinkingContent("keep  this\n\nspacing");
  EXPECT_EQ(same, "keep  this\n\nspacing");
  EXPECT_EQ(none, "");

  // The first two calls differ only in key order and id. JSON objects compare by content and the
  // id is ignored, so they count as one call; the third has another value for "a" and stays.
  std::vector<ToolCall> calls = {{"f", "f", json{{"a", 1}, {"b", "x"}}, "0", ""},
                                 {"f", "f", json{{"b", "x"}, {"a", 1}}, "1", ""},
                                 {"f", "f", json{{"a", 2}}, "2", ""}};
  auto unique = DeduplicateToolCalls(calls);
  ASSERT_EQ(unique.size(), 2u);
  EXPECT_EQ(unique[1].id, "2");

  EXPECT_TRUE(IsEmbeddingModel("Nomic-Embed-Text"));
  // This name has no "embed" in it, so looking for that word alone would not be enough.
  EXPECT_TRUE(IsEmbeddingModel("all-minilm"));
  EXPECT_FALSE(IsEmbeddingModel("qwen3:4b"));

  struct Case {
    const char* url;
    const char* want;
  };
  // The identity is built from host and port. A missing port becomes 443 for https but 11434,
  // Ollama's own default, for http. An explicit port is kept and a trailing slash is dropped. An
  // empty or unreadable URL gives a fixed marker instead of an error.
  for (const Case& c :
       {Case{"", "ollama:unknown"}, Case{"https://gpu.example", "ollama:gpu.example:443"},
        Case{"http://gpu.example/", "ollama:gpu.example:11434"},
        Case{"http://10.0.0.5:9000", "ollama:10.0.0.5:9000"},
        Case{"not a url", "ollama:invalid-url"}}) {
    Config cfg;
    cfg.url = c.url;
    EXPECT_EQ(ProviderARN(&cfg), c.want) << c.url;
  }
}

TEST_F(Fixture, PlainCompletion) {
  // One object with done set is the whole reply. It carries thinking in two ways, in its own field
  // and inside the content, to check that both are collected.
  fake_.PushChat({{{"message",
                    {{"role", "assistant"},
                     {"content", "<think>hmm</think>Hello"},
                     {"thinking", "native"},
                     {"tool_calls", {Call("search", {{"q", "x"}})}}}},
                   {"done", true},
                   {"prompt_eval_count", 12},
                   {"eval_count", 3},
                   {"total_duration", 5000}}});
  auto svc = Service();
  ChatRequest req;
  req.messages.push_back({"user", "hi", "", std::nullopt});
  req.temperature = 0.3;
  req.max_tokens = 100;
  // The chat session id travels in the context and becomes the prefix of the tool call ids, which
  // is where "S-0" comes from.
  auto resp = svc->CompleteChat(ctx_.WithValue(log::ChatSessionIdKey(), std::string("S")), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  const Choice& c = resp->choices[0];
  EXPECT_EQ(c.message.content, "Hello");
  // The native field comes first, then the text cut from the content, joined by a newline.
  EXPECT_EQ(c.reasoning_content, "native\nhmm");
  // The presence of tool calls decides the finish reason, even though the server only said that it
  // was done.
  EXPECT_EQ(c.finish_reason, "tool_calls");
  EXPECT_EQ(c.message.metadata->tool_calls[0],
            (ToolCall{"search", "search", json{{"q", "x"}}, "S-0", ""}));
  // The prompt and output counts fill the first two fields, and total_duration goes unchanged into
  // the last.
  EXPECT_EQ(resp->usage, (Usage{12, 3, 0, 0, 5000}));

  auto sent = fake_.Requests().back();
  EXPECT_EQ(sent.body["stream"], false);
  // Ollama takes the token limit as num_predict inside options, next to the temperature, and not
  // as a top-level field.
  EXPECT_EQ(sent.body["options"], (json{{"temperature", 0.3}, {"num_predict", 100}}));
  bool header = false;
  for (const auto& [n, v] : sent.headers)
    header |= n == "X-Api-Token" || (n == "x-api-token" && v == "header-secret");
  EXPECT_TRUE(header);
}

// Each queued reply answers one model call, so the session runs three turns. The id counter goes
// on across turns: the first turn uses 0 to 2 and the second gets 3. Restarting it per turn would
// give two different calls the id S-0.
TEST_F(Fixture, StreamedTurnsKeepToolCallIdsUniqueWithinTheChat) {
  // Turn 1: thinking, then two tool calls (plus an exact duplicate) in one object, then done.
  fake_.PushChat({
      {{"message", {{"role", "assistant"}, {"content", "Let me "}, {"thinking", "planning"}}},
       {"done", false}},
      {{"message",
        {{"role", "assistant"},
         {"content", ""},
         {"tool_calls",
          {Call("search", {{"q", "a"}, {"n", 1}}), Call("search", {{"n", 1}, {"q", "a"}}),
           Call("read", {{"id", "d1"}})}}}},
       {"done", false}},
      {{"message", {{"role", "assistant"}, {"content", ""}}},
       {"done", true},
       {"prompt_eval_count", 100},
       {"eval_count", 20}},
  });
  // Turn 2: one more tool call; turn 3: the answer.
  fake_.PushChat(
      {{{"message", {{"role", "assistant"}, {"tool_calls", {Call("read", {{"id", "d2"}})}}}},
        {"done", true},
        {"prompt_eval_count", 150},
        {"eval_count", 30}}});
  fake_.PushChat({{{"message", {{"role", "assistant"}, {"content", "All done"}}},
                   {"done", true},
                   {"prompt_eval_count", 10},
                   {"eval_count", 5}}});

  auto svc = Service();
  std::vector<StreamChunk> chunks;
  std::vector<std::string> ids;
  // The tool callback needs the session, which does not exist yet while its own constructor
  // arguments are written. The pointer is captured by reference and filled in afterwards.
  LLMStreamingSession* self = nullptr;
  LLMStreamingSession session(
      "S", "chat", auth::CallerInfo{"acc", "u", false}, {{"user", "go", "", std::nullopt}},
      {"", 0, 0}, {},
      [&](const base::Context&, const ToolCall& c) -> base::Status {
        ids.push_back(c.id);
        // The result is sent from inside the callback, and its text contains the call id so that
        // outputs can be told apart.
        return self->SendToolResult({c.name, true, true, "", "out-" + c.id});
      },
      [&](const base::Context&, const StreamChunk& c) -> base::Status {
        chunks.push_back(c);
        return base::Ok();
      },
      nullptr, nullptr);
  // This has to happen before the session starts, since the first tool call goes through the
  // pointer.
  self = &session;
  auto ctx = ctx_.WithValue(log::ChatSessionIdKey(), std::string("S"));
  auto st = svc->StartStreamingSession(ctx, &session);
  ASSERT_TRUE(st) << st.error().Text();

  // Numbers are given out before duplicates are removed, so the dropped call leaves a gap between
  // S-0 and S-2.
  EXPECT_EQ(ids, (std::vector<std::string>{"S-0", "S-2", "S-3"}));  // duplicate S-1 executed once
  // One chunk per server object: three in the first turn and one in each of the other two.
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[0].choices[0].delta.reasoning_content, "planning");
  EXPECT_EQ(chunks[1].choices[0].finish_reason, "tool_calls");
  // The streamed chunk still shows all three calls, the duplicate included; only execution leaves
  // it out.
  EXPECT_EQ(chunks[1].choices[0].tool_calls.size(), 3u);
  // This closing object has no calls of its own. The reason comes from what the turn has seen so
  // far.
  EXPECT_EQ(chunks[2].choices[0].finish_reason, "tool_calls");
  EXPECT_EQ(chunks[2].usage, (Usage{100, 20, 0, 0, 0}));
  // The sum over the three turns: 100 + 150 + 10 = 260 and 20 + 30 + 5 = 55.
  EXPECT_EQ(session.GetAccumulatedUsage(), (Usage{260, 55, 0, 0, 0}));

  std::vector<Message> m = session.GetMessages();
  // The user message, then an assistant message and a batch of results for each of the two tool
  // turns, then the answer. Both results of the first turn share one message.
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[1].content, "Let me ");
  EXPECT_EQ(m[5].content, "All done");
  // The replayed history names each result's tool.
  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // On the wire each result is a message of its own. The first turn's batch becomes entries 2 and
  // 3, the second assistant message is entry 4, and its result is entry 5.
  const json& replay = requests[2].body["messages"];
  EXPECT_EQ(replay[2]["tool_call_id"], "S-0");
  EXPECT_EQ(replay[2]["tool_name"], "search");
  EXPECT_EQ(replay[3]["tool_name"], "read");
  EXPECT_EQ(replay[5]["tool_call_id"], "S-3");
}

TEST_F(Fixture, ToolsGoOutOnlyWithACaller) {
  // A minimal tool that only has to be described to the model; no reply here asks for it to be
  // run.
  class T : public tools::Tool {
   public:
    std::string Description() const override { return "d"; }
    base::Result<tools::ToolResult> Execute(const base::Context&, const json&,
                                            const auth::CallerInfo*,
                                            const std::vector<tools::Reference>&) const override {
      return tools::ToolResult{};
    }
    std::string ID() const override { return "t"; }
    json InputSchema() const override { return json::object(); }
    std::string Name() const override { return "t"; }
    std::string Namespace() const override { return "user"; }
    std::string Package() const override { return "edit"; }
    std::string Title() const override { return ""; }
  };
  auto svc = Service();
  ChatRequest req;
  req.messages.push_back({"user", "hi", "", std::nullopt});
  req.tools = {std::make_shared<T>()};
  // The same request goes out twice and only the context differs. Without a caller the call still
  // succeeds, but the tools are left out.
  ASSERT_TRUE(svc->CompleteChat(ctx_, req));
  EXPECT_FALSE(fake_.Requests().back().body.contains("tools"));
  // An account with an empty user name is enough to count as a caller.
  ASSERT_TRUE(svc->CompleteChat(auth::WithCaller(ctx_, {"acc", "", true}), req));
  EXPECT_TRUE(fake_.Requests().back().body.contains("tools"));
}

TEST_F(Fixture, EmbeddingsOneRequestPerText) {
  auto svc = Service();
  auto resp = svc->GenerateEmbeddings(ctx_, {{"a", "b", "c"}, "", 0, {}});
  ASSERT_TRUE(resp) << resp.error().Text();
  ASSERT_EQ(resp->embeddings.size(), 3u);
  // The vectors keep the order of the input texts, so the third one belongs to "c".
  EXPECT_EQ(resp->embeddings[2][0], 3.0f);
  // Tokens and duration are totals over the three requests.
  EXPECT_EQ(resp->usage, (Usage{6, 0, 0, 0, 3000}));
  EXPECT_EQ(fake_.CountRequests("/api/embed"), 3u);

  fake_.FailEmbedNumber(3);
  auto failed = svc->GenerateEmbeddings(ctx_, {{"a", "b", "c"}, "", 0, {}});
  // One failing text fails the whole call; the vectors already received are not returned as a
  // partial result.
  ASSERT_FALSE(failed);
  EXPECT_EQ(Code(failed.error()), "embedding_failed");

  // Start-up probe: one request, and a mismatch names the width to configure.
  fake_.SetEmbeddingWidth(1024);
  // The fake has already counted the requests above, so the probe is measured as a difference.
  size_t before = fake_.CountRequests("/api/embed");
  auto st = svc->ValidateEmbeddingDimensions(ctx_, 768);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("update VQ_VECTOR_DIMENSIONS to 1024"), std::string::npos);
  EXPECT_EQ(fake_.CountRequests("/api/embed"), before + 1);
}

TEST_F(Fixture, ModelsListAndShow) {
  fake_.SetModels({"qwen3:4b", "nomic-embed-text:latest"});
  auto svc = Service();
  auto models = svc->ListModels(ctx_);
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 2u);
  // The name is recognized with its ":latest" tag, and the width of 768 is filled in for it.
  EXPECT_TRUE((*models)[1].is_embedding);
  EXPECT_EQ((*models)[1].dimensions, 768);
  EXPECT_EQ(base::FormatTimestamp((*models)[0].created_at), "2025-01-02 02:04:05.500Z");

  EXPECT_EQ(svc->GetModel(ctx_, "qwen3:4b")->name, "qwen3:4b");
  // While the server lists models, an id missing from the list is an error, not a guess.
  EXPECT_EQ(Code(svc->GetModel(ctx_, "other").error()), "model_not_found");
  fake_.SetModels({});
  // With an empty list, the lookup falls back to the configured model and still succeeds.
  EXPECT_EQ(svc->GetModel(ctx_, "qwen3:4b")->id, "qwen3:4b");  // the configured model

  // An unreachable server degrades to the configured model.
  Config down = BaseConfig();
  // Nothing normally listens on port 1, so the connection is refused at once and the test does not
  // wait for a timeout.
  down.url = "http://127.0.0.1:1";
  auto unreachable = Service(down);
  auto fallback = unreachable->ListModels(ctx_);
  ASSERT_TRUE(fallback);
  ASSERT_EQ(fallback->size(), 1u);
  EXPECT_EQ((*fallback)[0].id, "qwen3:4b");
  // A caller that asks for the server's own answer gets the failure instead.
  auto strict = unreachable->ListModels(ctx_.WithValue(ListModelsWithoutFallback(), true));
  ASSERT_FALSE(strict);
  EXPECT_EQ(Code(strict.error()), "list_models_failed");
}

TEST_F(Fixture, NoRetriesAndADeadline) {
  auto svc = Service();
  ChatRequest req;
  req.messages.push_back({"user", "hi", "", std::nullopt});
  // A server error, a rate limit and a bad request. Only one request is set to fail, so a retry
  // would both raise the count and let the call succeed.
  for (int status : {503, 429, 400}) {
    size_t before = fake_.CountRequests("/api/chat");
    fake_.FailNext(status, 1);
    auto resp = svc->CompleteChat(ctx_, req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(fake_.CountRequests("/api/chat"), before + 1) << status;
  }
  fake_.FailNext(503, 1);
  // A 503 has its own code, so callers can tell an overloaded server from other failures.
  EXPECT_EQ(Code(svc->CompleteChat(ctx_, req).error()), "service_unavailable");

  Config c = BaseConfig();
  c.timeout = 1;  // the per-call deadline when the caller sets none
  auto slow = Service(c);
  // The reply is held back far longer than the one-second timeout, so only the deadline can end
  // the call early.
  fake_.SetDelay(std::chrono::seconds(60));
  auto start = std::chrono::steady_clock::now();
  auto resp = slow->GenerateEmbeddings(ctx_, {{"a"}, "", 0, {}});
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Text().find("deadline"), std::string::npos) << resp.error().Text();
  // The limit is generous for slow machines but well below the 60-second delay, so passing it
  // means that the call did not wait for the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace tallowfen::llm::ollama
