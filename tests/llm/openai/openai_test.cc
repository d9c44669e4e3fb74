// The OpenAI-compatible provider against the fake server over loopback HTTP.
#include "llm/openai/openai.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "errors/app_error.h"
#include "fakes/openai_fake.h"
#include "llm/session.h"
#include "log/log.h"

namespace tallowfen::llm::openai {
namespace {

using nlohmann::json;

// Drives the provider against a fake server owned by the fixture and checks both directions: the
// JSON that goes out, and the reply, callbacks or error code that come back. A test usually
// scripts the fake first (a reply, stream events, a run of failures), then calls the service, then
// reads the requests that the fake recorded. Failures are compared by application code, which the
// helper below takes from an error; it gives an empty string when the error carries none. The
// fixture also captures the log, and the last test searches it for credentials.
std::string Code(const base::Error& e) {
  const errors::AppError* app = base::As<errors::AppError>(e);
  return app ? app->code : "";
}

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Trace is set so that the captured log also holds the most detailed lines; at a higher level
    // the credential test at the end would search less than the code can write.
    log::SetGlobalLevel(log::Level::kTrace);
    log::SetProcessLogger(log::ProcessLogger().Output(lines_));
  }
  // The level and the writer are process-wide, so without this reset they would carry over into
  // whatever test runs next in the same process.
  void TearDown() override { log::ResetForTesting(); }

  Config BaseConfig() {
    Config c;
    c.url = fake_.base_url();
    c.api_key = "sk-test";
    c.model = "gpt-test";
    c.embedding_model = "emb-1";
    // Two retries mean at most three requests for one call. The request counts in the retry test
    // rest on this number.
    c.max_retries = 2;
    c.timeout = 10;
    c.headers = {{"X-Org", "org-secret-header"}, {"X-Empty", ""}};
    return c;
  }
  std::unique_ptr<Provider> Service(Config c) {
    auto s = NewOpenAIService(c, ServiceOptions{std::chrono::milliseconds(5)});
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    return std::move(*s);
  }
  std::unique_ptr<Provider> Service() { return Service(BaseConfig()); }

  fakes::OpenAIFake fake_;
  // Shared with the process logger, so a test can read the lines while the logger still writes to
  // the same object.
  std::shared_ptr<log::CaptureWriter> lines_ = std::make_shared<log::CaptureWriter>();
};

TEST_F(Fixture, ConstructionNeedsUrlAndKey) {
  Config c = BaseConfig();
  // Blanks count as missing. The key is still valid here, so the message can only come from the
  // check of the address.
  c.url = "   ";
  EXPECT_EQ(base::As<errors::AppError>(NewOpenAIService(c).error())->message,
            "url (OpenAI base URL) is required for openai provider");
  c = BaseConfig();
  c.url = "https://api.example.com/v1";
  c.api_key = " \t";
  EXPECT_EQ(base::As<errors::AppError>(NewOpenAIService(c).error())->message,
            "api_key is required for openai provider");
  // A server on this machine may take no key.
  c.url = "http://127.0.0.1:8000/v1";
  // The key is still the blank one set above and only the address has changed, from a remote host
  // to loopback. Success here shows that the need for a key depends on the host.
  EXPECT_TRUE(NewOpenAIService(c));
  EXPECT_EQ(ProviderARN(nullptr), "openai:unknown");
  c = BaseConfig();
  c.url = "https://user:pw@api.example.com:8443/v1";
  // Only the host is taken from the address: scheme, user and password, port and path must not
  // appear, so credentials written into a url do not spread with this name. The two model names
  // follow it.
  EXPECT_EQ(ProviderARN(&c), "openai:api.example.com:chat=gpt-test:embed=emb-1");
}

// A tool that declares no parameters: its schema is null, not an empty object. The completion test
// uses it to check which schema is sent in its place.
class SchemaLessTool : public tools::Tool {
 public:
  std::string Description() const override { return "lists"; }
  base::Result<tools::ToolResult> Execute(const base::Context&, const json&,
                                          const auth::CallerInfo*,
                                          const std::vector<tools::Reference>&) const override {
    return tools::ToolResult{};
  }
  std::string ID() const override { return "list_all"; }
  json InputSchema() const override { return nullptr; }
  std::string Name() const override { return "list_all"; }
  std::string Namespace() const override { return "user"; }
  std::string Package() const override { return "search"; }
  std::string Title() const override { return "List"; }
};

TEST_F(Fixture, PlainCompletionSendsConvertedHistoryAndReadsTheReply) {
  auto svc = Service();
  ChatRequest req;
  req.messages.push_back({"system", "be brief", "", std::nullopt});
  Message assistant{"assistant", "", "", MessageMetadata{}};
  assistant.metadata->tool_calls = {{"search", "search", json{{"q", "a"}}, "c1", ""},
                                    {"read docs", "read docs", json{{"id", 7}}, "c2", ""}};
  Message tool{"tool", "joined", "", MessageMetadata{}};
  // One stored message carries three results, and c3 answers no call in the assistant message
  // above. It is still expected to go out like the other two.
  tool.metadata->tool_results = {{"c1", "r1", false}, {"c2", "r2", true}, {"c3", "r3", false}};
  req.messages.push_back(assistant);
  req.messages.push_back(tool);
  req.messages.push_back({"user", "and now?", "", std::nullopt});
  req.tools = {std::make_shared<SchemaLessTool>()};
  req.temperature = 0.5;

  auto resp = svc->CompleteChat(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->model, "gpt-test");
  EXPECT_EQ(resp->usage, (Usage{5, 2, 0, 0, 0}));
  ASSERT_EQ(resp->choices.size(), 1u);
  EXPECT_EQ(resp->choices[0].message.content, "hello");
  EXPECT_EQ(resp->choices[0].finish_reason, "stop");
  // A reply without tool calls leaves the metadata unset, so readers must test for it before they
  // look for tool calls there.
  EXPECT_FALSE(resp->choices[0].message.metadata.has_value());

  auto sent = fake_.Requests().back();
  EXPECT_EQ(sent.authorization, "Bearer sk-test");
  bool org_header = false, empty_header = false;
  for (const auto& [n, v] : sent.headers) {
    org_header |= n == "X-Org" && v == "org-secret-header";
    // A configured header with an empty value must be left out of the request altogether, not sent
    // blank, so its name alone is enough to fail the test.
    empty_header |= n == "X-Empty";
  }
  EXPECT_TRUE(org_header);
  EXPECT_FALSE(empty_header);
  EXPECT_EQ(sent.body["model"], "gpt-test");
  EXPECT_EQ(sent.body["temperature"], 0.5);
  // The request did not set a token limit, so the key itself has to be absent; a zero or null in
  // its place would also fail here.
  EXPECT_FALSE(sent.body.contains("max_tokens"));
  const json& msgs = sent.body["messages"];
  // Four stored messages become six: system, assistant, one for each of the three tool results,
  // and user. The indexes used below depend on this layout.
  ASSERT_EQ(msgs.size(), 6u);
  // The assistant message has tool calls and empty text, and then the content key is dropped
  // instead of being sent as an empty string.
  EXPECT_FALSE(msgs[1].contains("content"));
  // Arguments are held as JSON but travel as a string of JSON text, so the comparison is with text
  // and not with an object.
  EXPECT_EQ(msgs[1]["tool_calls"][0]["function"]["arguments"], R"({"q":"a"})");
  EXPECT_EQ(msgs[1]["tool_calls"][1]["function"]["name"], "read");  // repaired on the way out
  // The results sit at indexes 2 to 4 and keep their stored order, with ids c1, c2 and c3. The
  // joined text of the stored message has no message of its own.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(msgs[2 + i]["role"], "tool");
    EXPECT_EQ(msgs[2 + i]["tool_call_id"], "c" + std::to_string(i + 1));
  }
  EXPECT_EQ(sent.body["tools"][0]["function"]["parameters"],
            json::parse(R"({"type":"object","properties":{},"additionalProperties":false})"));

  // Tool calls make the finish reason "tool_calls" whatever the API said; "end_turn" is "stop".
  fake_.SetChatReply(json::parse(R"({"model":"m","choices":[{"index":0,"finish_reason":"stop",
    "message":{"content":"","tool_calls":[{"id":"x1","type":"function",
    "function":{"name":" search ","arguments":"{\"q\":1}"}},{"id":"x2","type":"function",
    "function":{"name":"","arguments":"{}"}}]}}],"usage":{}})"));
  resp = svc->CompleteChat(base::Context::Background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->choices[0].finish_reason, "tool_calls");
  // Two calls came in and one is left: the second has an empty name and is dropped. The first
  // keeps its id, its name " search " loses the blanks, and its argument text is parsed into an
  // object.
  ASSERT_EQ(resp->choices[0].message.metadata->tool_calls.size(), 1u);
  EXPECT_EQ(resp->choices[0].message.metadata->tool_calls[0],
            (ToolCall{"search", "search", json{{"q", 1}}, "x1", ""}));
  fake_.SetChatReply(json::parse(
      R"({"choices":[{"index":0,"finish_reason":"end_turn","message":{"content":"ok"}}]})"));
  // This body has neither a model nor usage, and a completion is still built from it.
  EXPECT_EQ(svc->CompleteChat(base::Context::Background(), req)->choices[0].finish_reason, "stop");
  fake_.SetChatReply(json::parse(R"({"choices":[]})"));
  // An empty list of choices is an error even though the server answered normally, so a caller
  // does not get a success with nothing to read at index 0.
  EXPECT_EQ(Code(svc->CompleteChat(base::Context::Background(), req).error()), "empty_response");
}

// Builds one event by joining text, so choices must be a complete JSON array, and extra must bring
// its own leading comma, as the usage events below do.
std::string Chunk(const std::string& choices, const std::string& extra = "") {
  return R"({"id":"c","model":"gpt-test","choices":)" + choices + extra + "}";
}

TEST_F(Fixture, StreamedSessionAssemblesFragmentedToolCallsAndCountsUsageOnce) {
  // The first answer. The arguments of call_1 come in two pieces, {"qu and ery": "x"}, which are
  // valid JSON only once joined. The second piece has no id or name; its index 0 is what ties it
  // to the first, while index 1 opens another call.
  fake_.PushStreamEvents({
      Chunk(R"([{"index":0,"delta":{"role":"assistant","content":"Let me "}}])"),
      Chunk(
          R"([{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"search","arguments":"{\"qu"}}]}}])"),
      Chunk(
          R"([{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"ery\": \"x\"}"}}]}}])"),
      Chunk(
          R"([{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_2","type":"function","function":{"name":"read","arguments":"{}"}}]},"finish_reason":"tool_calls"}])"),
      Chunk("[]"),  // neither choice nor usage: reaches no callback
      Chunk("[]", R"(,"usage":{"prompt_tokens":11,"completion_tokens":4,"total_tokens":15})"),
  });
  // The second answer, served to the follow-up request that goes out once both tool results are
  // in.
  fake_.PushStreamEvents({
      Chunk(R"([{"index":0,"delta":{"content":"done"},"finish_reason":"stop"}])"),
      Chunk("[]", R"(,"usage":{"prompt_tokens":20,"completion_tokens":3,"total_tokens":23})"),
  });
  auto svc = Service();
  std::vector<StreamChunk> chunks;
  std::vector<Usage> usages;
  std::vector<ToolCall> handed_out;
  // The tool callback needs the session, which does not exist yet when the callback is created.
  // The pointer is captured by reference and must be set before the session is started, since
  // calls may arrive from then on.
  LLMStreamingSession* self = nullptr;
  LLMStreamingSession session(
      "s", "chat", std::nullopt, {{"user", "find x", "", std::nullopt}}, {"", 0.2, 64}, {},
      [&](const base::Context&, const ToolCall& c) -> base::Status {
        handed_out.push_back(c);
        // The result is delivered from inside the callback, so the session has to accept it before
        // the callback has returned.
        return self->SendToolResult({c.name, true, true, "", "found " + c.id});
      },
      [&](const base::Context&, const StreamChunk& c) -> base::Status {
        chunks.push_back(c);
        return base::Ok();
      },
      [&](const base::Context&, const Usage& u) -> base::Status {
        usages.push_back(u);
        return base::Ok();
      },
      nullptr);
  self = &session;
  // Both rounds are over when this returns, the tool calls and the follow-up request included, so
  // the checks below need no waiting.
  auto st = svc->StartStreamingSession(base::Context::Background(), &session);
  ASSERT_TRUE(st) << st.error().Text();

  ASSERT_EQ(handed_out.size(), 2u);
  EXPECT_EQ(handed_out[0], (ToolCall{"search", "search", json{{"query", "x"}}, "call_1", ""}));
  EXPECT_EQ(handed_out[1].id, "call_2");
  ASSERT_EQ(chunks.size(), 7u);  // 5 + 2, the empty chunk skipped
  ASSERT_EQ(chunks[1].choices[0].tool_calls.size(), 1u);
  // A fragment cannot be parsed alone, so its chunk shows an empty object. Whole arguments are
  // found in the call handed to the tool callback, not in the chunks.
  EXPECT_EQ(chunks[1].choices[0].tool_calls[0].arguments, json::object());  // partial text
  EXPECT_EQ(chunks[3].choices[0].finish_reason, "tool_calls");
  // The usage event is passed on although it has no choices, so a chunk callback must not read
  // index 0 without looking at the size.
  EXPECT_TRUE(chunks[4].choices.empty());
  EXPECT_EQ(chunks[4].usage, (Usage{11, 4, 0, 0, 0}));
  EXPECT_EQ(usages.size(), 2u);
  // The sum over both rounds: 11 + 20 prompt tokens and 4 + 3 completion tokens. A round counted
  // twice would show here.
  EXPECT_EQ(session.GetAccumulatedUsage(), (Usage{31, 7, 0, 0, 0}));

  std::vector<Message> m = session.GetMessages();
  // User, assistant with the calls, one message joining both results, and the final assistant
  // text.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[1].content, "Let me ");
  EXPECT_EQ(m[2].content, "found call_1\n---\nfound call_2");
  EXPECT_EQ(m[3].content, "done");

  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body["stream_options"]["include_usage"], true);
  EXPECT_EQ(requests[0].body["max_tokens"], 64);
  // The joined message is split again for the wire: after user and assistant, index 2 answers
  // call_1 alone.
  EXPECT_EQ(requests[1].body["messages"][2]["tool_call_id"], "call_1");
}

TEST_F(Fixture, StreamCallbackErrorIsReturnedAsItIs) {
  fake_.PushStreamEvents({Chunk(R"([{"index":0,"delta":{"content":"x"}}])")});
  auto svc = Service();
  const base::Error refused("client went away");
  LLMStreamingSession session(
      "s", "chat", std::nullopt, {{"user", "hi", "", std::nullopt}}, {}, {}, nullptr,
      [&](const base::Context&, const StreamChunk&) { return base::Status(base::Fail(refused)); },
      nullptr, nullptr);
  auto st = svc->StartStreamingSession(base::Context::Background(), &session);
  ASSERT_FALSE(st);
  // The callback's own error has to come back recognisable, not replaced by a provider error, so
  // the caller can tell its own refusal from a failure of the server.
  EXPECT_TRUE(base::Is(st.error(), refused));
}

TEST_F(Fixture, EmbeddingsOfABatchInOneCall) {
  Config c = BaseConfig();
  c.vector_dimensions = 4;
  auto svc = Service(c);
  auto resp = svc->GenerateEmbeddings(base::Context::Background(), {{"a", "b", "c"}, "", 0, {}});
  ASSERT_TRUE(resp) << resp.error().Text();
  ASSERT_EQ(resp->embeddings.size(), 3u);
  // The first element of each vector gives its position, 1, 2 and 3, so this loop catches vectors
  // returned in the wrong order.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(resp->embeddings[i][0], static_cast<float>(i + 1));
  EXPECT_EQ(resp->model, "emb-1");
  EXPECT_EQ(resp->usage, (Usage{9, 0, 0, 0, 0}));
  EXPECT_EQ(fake_.CountRequests("/v1/embeddings"), 1u);
  EXPECT_EQ(fake_.Requests().back().body["dimensions"], 4);
  EXPECT_EQ(Code(svc->GenerateEmbeddings(base::Context::Background(), {}).error()), "empty_texts");

  // The start-up probe: a model unknown to the registry whose vectors are too long.
  fake_.SetEmbeddingWidth(1024);
  // Vectors of 1024 elements are measured against a wanted 768, so the probe has to fail with its
  // own code.
  auto st = svc->ValidateEmbeddingDimensions(base::Context::Background(), 768);
  ASSERT_FALSE(st);
  EXPECT_EQ(Code(st.error()), "unsupported_dimensions");
  // The batch and the probe make two. The empty list refused in between was turned away before a
  // request was sent.
  EXPECT_EQ(fake_.CountRequests("/v1/embeddings"), 2u);
}

TEST_F(Fixture, ModelsOverTwoPages) {
  // Three models at two per page take two requests, and the third model is found only if the
  // second page is followed.
  fake_.SetModels({"gpt-a", "Text-Embed-X", "gpt-b"}, 2);
  auto svc = Service();
  auto models = svc->ListModels(base::Context::Background());
  ASSERT_TRUE(models) << models.error().Text();
  ASSERT_EQ(models->size(), 3u);
  EXPECT_EQ((*models)[2].id, "gpt-b");
  // The fake is given only names, so the mark comes from the id, and the capital letters in it
  // must not matter.
  EXPECT_TRUE((*models)[1].is_embedding);
  EXPECT_FALSE((*models)[0].is_embedding);
  EXPECT_EQ((*models)[0].max_tokens, 50000);
  EXPECT_EQ(fake_.CountRequests("/v1/models"), 2u);

  EXPECT_EQ(svc->GetModel(base::Context::Background(), "gpt-a")->name, "gpt-a");
  EXPECT_EQ(Code(svc->GetModel(base::Context::Background(), "nope").error()), "model_not_found");
  // Far more failures than the two calls below can use up, at three requests each at most, so
  // neither gets a good answer by retrying.
  fake_.FailNext(500, 100);
  auto configured = svc->GetModel(base::Context::Background(), "gpt-test");
  ASSERT_TRUE(configured);
  // GetModel can still answer for the configured model while the server fails. ListModels has
  // nothing to fall back on and reports the error.
  EXPECT_EQ(configured->id, "gpt-test");
  EXPECT_EQ(Code(svc->ListModels(base::Context::Background()).error()), "list_models_failed");
}

TEST_F(Fixture, RetriesThrottledAndUnavailableButNotBadRequests) {
  // The fake refuses the given number of requests with the status and then answers normally;
  // requests is the total expected, first try included. Two refusals with 429 and then success
  // make 3, while a 400 ends the call after 1.
  struct Case {
    int status;
    int failures;
    bool succeeds;
    size_t requests;
    const char* code;
  };
  for (const Case& c :
       {Case{429, 2, true, 3, ""}, Case{503, 1, true, 2, ""},
        Case{503, 3, false, 3, "service_unavailable"}, Case{400, 1, false, 1, "invalid_request"},
        Case{429, 3, false, 3, "rate_limit_exceeded"}}) {
    SCOPED_TRACE(c.status);
    // A new fake for each row, hiding nothing from the fixture's own: unused failures and request
    // counts must not reach the next row.
    fakes::OpenAIFake fake;
    Config cfg = BaseConfig();
    cfg.url = fake.base_url();
    auto svc = Service(cfg);
    fake.FailNext(c.status, c.failures);
    ChatRequest req;
    req.messages.push_back({"user", "hi", "", std::nullopt});
    auto resp = svc->CompleteChat(base::Context::Background(), req);
    EXPECT_EQ(resp.has_value(), c.succeeds);
    if (!resp) {
      EXPECT_EQ(Code(resp.error()), c.code) << resp.error().Text();
      // The provider's refusals, its rate limit among them, are an outside service's: never one
      // of this server's caps (which routes answer 429).
      if (c.status != 400) {
        EXPECT_EQ(base::KindOf(resp.error()), base::ErrorKind::kUnavailable);
      }
    }
    EXPECT_EQ(fake.CountRequests("/v1/chat"), c.requests);
  }
}

TEST_F(Fixture, DeadlineAndWrongKey) {
  auto svc = Service();
  fake_.SetDelay(std::chrono::seconds(60));
  ChatRequest req;
  req.messages.push_back({"user", "hi", "", std::nullopt});
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto resp = svc->CompleteChat(ctx, req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(Code(resp.error()), "timeout") << resp.error().Text();
  // The fake holds its answer for 60 seconds, so anything under 30 proves that the call did not
  // wait for it, with ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(fake_.CountRequests("/v1/chat"), 1u);  // the caller's deadline ends the retries too

  fake_.SetDelay(std::chrono::milliseconds(0));
  Config c = BaseConfig();
  c.api_key = "sk-wrong";
  auto wrong = Service(c);
  resp = wrong->CompleteChat(base::Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(Code(resp.error()), "unauthorized");
}

TEST_F(Fixture, KeyAndHeaderValuesNeverReachTheLog) {
  auto svc = Service();
  ChatRequest req;
  req.messages.push_back({"user", "hi", "", std::nullopt});
  ASSERT_TRUE(svc->CompleteChat(base::Context::Background(), req));
  fake_.FailNext(401, 1);
  (void)svc->ListModels(base::Context::Background());
  // Five failures outlast the three tries, so the streaming call ends in an error and the lines of
  // that path are captured too.
  fake_.FailNext(503, 5);
  LLMStreamingSession session("s", "chat", std::nullopt, {{"user", "hi", "", std::nullopt}}, {}, {},
                              nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(svc->StartStreamingSession(base::Context::Background(), &session));
  // Without any captured lines the loop below would pass without checking anything.
  ASSERT_FALSE(lines_->Lines().empty());
  for (const std::string& line : lines_->Lines()) {
    EXPECT_EQ(line.find("sk-test"), std::string::npos) << line;
    EXPECT_EQ(line.find("org-secret-header"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tallowfen::llm::openai
