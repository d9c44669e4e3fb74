/*
 * Drives the Bedrock provider end to end against a local fake of the AWS endpoints, covering chat,
 * streaming, embeddings, model listing and the choice of credentials. A test queues replies or
 * failures on the fake, builds a service whose endpoints point at it, makes a call, and checks
 * both the result and the requests the fake recorded. Inference profiles are read while the
 * service is being built, so they have to be set before that. Waits go through a sleeper that only
 * records them, which lets the retry test check its delays without real time passing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "errors/app_error.h"
#include "fakes/aws_fake.h"
#include "llm/bedrock/bedrock.h"
#include "llm/session.h"
#include "testing/temp_dir.h"

namespace tallowfen::llm::bedrock {
namespace {

using fakes::StreamFrame;
using nlohmann::json;

// base::As gives null when the error holds no AppError; the empty string then fails the comparison
// with the expected code instead of crashing the test.
std::string Code(const base::Error& e) {
  const errors::AppError* app = base::As<errors::AppError>(e);
  return app ? app->code : "";
}

// The bare model id, with no region prefix. Putting us., eu. or apac. in front of it gives the id
// of an inference profile.
constexpr const char* kHaiku = "anthropic.claude-3-haiku-20240307-v1:0";

class BedrockTest : public ::testing::Test {
 protected:
  // A complete config with static keys, returned by value, so each test can change or blank single
  // fields without touching the others.
  Config BaseConfig() {
    Config c;
    c.provider = "bedrock";
    c.model = "amazon.nova-lite-v1:0";
    c.aws = AWSConfig{};
    c.aws->region = "us-east-1";
    c.aws->access_key_id = fakes::kTestAccessKey;
    c.aws->secret_access_key = fakes::kTestSecret;
    return c;
  }
  ServiceOptions Options() {
    ServiceOptions o;
    o.runtime_endpoint = o.control_endpoint = o.sts_endpoint = fake_.url();
    // The explicit environment and a home folder that does not exist keep the AWS settings of the
    // machine running the tests out of the result.
    o.env = aws::Environment::Of({{"HOME", "/nonexistent"}});
    // Notes the wait and returns at once. The result turns false when the context is done, so a
    // cancelled call is not reported as a finished wait.
    o.sleeper = [this](const base::Context& ctx, base::Duration d) {
      std::lock_guard<std::mutex> g(mu_);
      sleeps_.push_back(d);
      return !ctx.Done();
    };
    // Zero takes the jitter out of the backoff, so the delays can be compared exactly.
    o.random = [] { return 0.0; };
    // With one attempt per runtime call, repeated requests seen by the fake come from the
    // provider's own backoff loop, and requests and recorded waits can be matched up.
    o.runtime_max_attempts = 1;
    return o;
  }
  // GoogleTest's ASSERT macros cannot be used in a function that returns a value, so a failure is
  // recorded here and null is returned.
  std::unique_ptr<Provider> Service(Config c, ServiceOptions o) {
    auto s = NewBedrockService(&c, std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    return s ? std::move(*s) : nullptr;
  }
  std::unique_ptr<Provider> Service() { return Service(BaseConfig(), Options()); }

  static json Body(const fakes::AwsRequest& r) { return json::parse(r.body); }

  fakes::BedrockFake fake_;
  std::mutex mu_;
  // Filled by the sleeper, which captures this fixture, so a service built with Options must not
  // outlive the test.
  std::vector<base::Duration> sleeps_;
};

TEST_F(BedrockTest, CompletionThroughTheRegionsInferenceProfile) {
  // Two regional profiles of one base model over two pages: the one listed last wins.
  fake_.SetInferenceProfiles(
      json::array({{{"inferenceProfileId", std::string("us.") + kHaiku},
                    {"inferenceProfileName", "US Claude 3 Haiku"}},
                   {{"inferenceProfileId", std::string("apac.") + kHaiku},
                    {"inferenceProfileName", "APAC Claude 3 Haiku"}},
                   {{"inferenceProfileId", "eu.anthropic.claude-3-haiku-20240307-v1:0"},
                    {"inferenceProfileName", "EU Claude 3 Haiku"}},
                   {{"inferenceProfileId", "us.amazon.nova-lite-v1:0"},
                    {"inferenceProfileName", "US Nova Lite"}}}),
      1);
  fake_.SetConverseReply(
      {{"output",
        {{"message",
          {{"role", "assistant"},
           {"content",
            json::array(
                {{{"text", "Let me "}},
                 {{"text", "check."}},
                 {{"toolUse",
                   {{"toolUseId", "tu-1"}, {"name", "lookup"}, {"input", {{"q", "rain"}}}}}}})}}}}},
       {"stopReason", "tool_use"},
       {"usage", {{"inputTokens", 11}, {"outputTokens", 4}, {"cacheReadInputTokens", 3}}}});
  auto svc = Service();
  // The page size of 1 puts each of the four profiles on its own page, and all four requests are
  // made while the service is built.
  EXPECT_EQ(fake_.RequestsTo("/inference-profiles").size(), 4u);

  ChatRequest req;
  req.model = kHaiku;
  req.temperature = 0.5;
  req.max_tokens = 100;
  req.messages = {{"system", "be brief", "", std::nullopt}, {"user", "weather?", "", std::nullopt}};
  auto resp = svc->CompleteChat(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  // The us., apac. and eu. ids all reduce to the same base model, and each later one replaces the
  // mapping before it. List order decides here, not the us-east-1 of the config.
  EXPECT_EQ(resp->model, "eu.anthropic.claude-3-haiku-20240307-v1:0");
  ASSERT_EQ(resp->choices.size(), 1u);
  // The text blocks are joined with nothing between them, and the toolUse block goes to the
  // message metadata instead of the text.
  EXPECT_EQ(resp->choices[0].message.content, "Let me check.");
  EXPECT_EQ(resp->choices[0].finish_reason, "tool_calls");
  ASSERT_TRUE(resp->choices[0].message.HasToolCalls());
  EXPECT_EQ(resp->choices[0].message.metadata->tool_calls[0].arguments, json({{"q", "rain"}}));
  EXPECT_EQ(resp->usage, (Usage{11, 4, 3, 0, 0}));

  auto calls = fake_.RequestsTo("/model/");
  ASSERT_EQ(calls.size(), 1u);
  // The colon in the model id has to travel as %3A, so the path is compared in its raw form; a
  // decoded path would hide a missing escape.
  EXPECT_EQ(calls[0].raw_path, "/model/eu.anthropic.claude-3-haiku-20240307-v1%3A0/converse");
  EXPECT_EQ(calls[0].auth_error, "");
  json body = Body(calls[0]);
  // Bedrock takes system text in a field of its own, so the system message is lifted out of the
  // message list.
  EXPECT_EQ(body["system"], json::array({{{"text", "be brief"}}}));
  EXPECT_EQ(body["inferenceConfig"]["maxTokens"], 100);
  EXPECT_FLOAT_EQ(body["inferenceConfig"]["temperature"].get<float>(), 0.5f);
  // The request offers no tools, so the key must be left out altogether and not sent with an empty
  // list.
  EXPECT_FALSE(body.contains("toolConfig"));

  // Resolution rules: region-prefixed ids, unknown ids and nova names.
  ProfileMap map{{kHaiku, "us.x"}, {"us nova lite", "us.amazon.nova-lite-v1:0"}};
  // An empty answer means no mapping. This id gets one although its base model maps to us.x,
  // because its us. prefix already makes it a regional id.
  EXPECT_EQ(GetInferenceProfileID(map, "us.anthropic.claude-3-haiku-20240307-v1:0"), "");
  EXPECT_EQ(GetInferenceProfileID(map, "anthropic.claude-unknown-v1:0"), "");
  EXPECT_EQ(GetInferenceProfileID(map, "us nova lite"), "us.amazon.nova-lite-v1:0");
  // A missing map is allowed and behaves like an empty one.
  EXPECT_EQ(GetInferenceProfileID(std::nullopt, kHaiku), "");
  EXPECT_EQ(ExtractBaseModelIDFromProfile("eu.amazon.nova-pro-v1:0"), "amazon.nova-pro-v1:0");
  // Without a region prefix there is nothing to strip, and the answer is empty, not the id that
  // was passed in.
  EXPECT_EQ(ExtractBaseModelIDFromProfile("amazon.nova-pro-v1:0"), "");

  // The rest of the request stays as in the good call above, so the token limit is the only
  // possible cause of the failure.
  req.max_tokens = -1;
  auto negative = svc->CompleteChat(base::Context::Background(), req);
  ASSERT_FALSE(negative);
  EXPECT_EQ(Code(negative.error()), "invalid_max_tokens");
  EXPECT_EQ(base::As<errors::AppError>(negative.error())->message,
            "max_tokens must be positive, got -1");
}

// A stub tool to offer to the model. What counts is its name and schema, which go into toolConfig;
// Execute returns an empty result, and the tool answer in the streaming test comes from the
// session callback instead.
class Lookup : public tools::Tool {
 public:
  std::string Description() const override { return "looks up"; }
  base::Result<tools::ToolResult> Execute(const base::Context&, const json&,
                                          const auth::CallerInfo*,
                                          const std::vector<tools::Reference>&) const override {
    return tools::ToolResult{};
  }
  std::string ID() const override { return "lookup"; }
  json InputSchema() const override {
    return {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}};
  }
  std::string Name() const override { return "lookup"; }
  std::string Namespace() const override { return "user"; }
  std::string Package() const override { return "test"; }
  std::string Title() const override { return "Lookup"; }
};

// Frames of one full text turn: a start, one delta per piece, the stop and then the usage, so two
// pieces make five frames. The usage comes after messageStop, so a reader that quit at the stop
// would miss the 10 input and 5 output tokens.
std::vector<StreamFrame> Text(std::vector<std::string> pieces, std::string stop = "end_turn") {
  std::vector<StreamFrame> out{StreamFrame::Event("messageStart", {{"role", "assistant"}})};
  for (auto& p : pieces)
    out.push_back(StreamFrame::Event("contentBlockDelta",
                                     {{"contentBlockIndex", 0}, {"delta", {{"text", p}}}}));
  out.push_back(StreamFrame::Event("messageStop", {{"stopReason", stop}}));
  out.push_back(StreamFrame::Event(
      "metadata", {{"usage", {{"inputTokens", 10}, {"outputTokens", 5}}}, {"metrics", {}}}));
  return out;
}

TEST_F(BedrockTest, StreamedTurnsWithToolInputInFragments) {
  // The tool input arrives as {"q": and then "rain"}, neither of which is valid JSON alone, so the
  // fragments must be joined before parsing. The text delta carries no contentBlockIndex and must
  // still be read as text.
  std::vector<StreamFrame> first = {
      StreamFrame::Event("messageStart", {{"role", "assistant"}}),
      StreamFrame::Event("contentBlockDelta", {{"delta", {{"text", "Checking"}}}}),
      StreamFrame::Event("contentBlockStart",
                         {{"contentBlockIndex", 1},
                          {"start", {{"toolUse", {{"toolUseId", "tu-7"}, {"name", "lookup"}}}}}}),
      StreamFrame::Event("contentBlockDelta", {{"contentBlockIndex", 1},
                                               {"delta", {{"toolUse", {{"input", "{\"q\":"}}}}}}),
      StreamFrame::Event(
          "contentBlockDelta",
          {{"contentBlockIndex", 1}, {"delta", {{"toolUse", {{"input", " \"rain\"}"}}}}}}),
      StreamFrame::Event("contentBlockStop", {{"contentBlockIndex", 1}}),
      StreamFrame::Event("messageStop", {{"stopReason", "tool_use"}}),
      StreamFrame::Event("metadata", {{"usage", {{"inputTokens", 20}, {"outputTokens", 7}}}}),
  };
  // Streams are served in the order they are pushed: first the turn that asks for the tool, then
  // the one that answers with its result.
  fake_.PushStream(first);
  fake_.PushStream(Text({"It ", "rains."}));
  auto svc = Service();

  std::vector<std::string> pieces;
  std::vector<ToolCall> handed;
  // Declared before it is assigned because the tool callback captures it by reference. The
  // callback runs only once streaming has started, when the pointer is already set.
  std::shared_ptr<LLMStreamingSession> session;
  session = NewLLMStreamingSession(
      "s1", "c1", std::nullopt, {{"user", "weather?", "", std::nullopt}},
      StreamingSessionConfig{"amazon.nova-lite-v1:0", 0, 0}, {std::make_shared<Lookup>()},
      [&](const base::Context&, const ToolCall& call) {
        handed.push_back(call);
        tools::ToolCallResult result;
        result.tool = call.name;
        result.has_result = true;
        result.call_succeeded = true;
        result.content = "drizzle";
        // The result goes into the session from within the callback, so it is there when the
        // provider builds the request for the second turn.
        return session->SendToolResult(result);
      },
      [&](const base::Context&, const StreamChunk& chunk) {
        pieces.push_back(chunk.choices.at(0).delta.content);
        return base::Ok();
      },
      nullptr, nullptr);
  // Both turns are over when this call returns, so everything the callbacks collected can be read
  // straight away.
  ASSERT_TRUE(svc->StartStreamingSession(base::Context::Background(), session.get()));

  // The exact list also shows that tool fragments, stops and usage produce no chunks of their own,
  // since those would add empty strings here.
  EXPECT_EQ(pieces, (std::vector<std::string>{"Checking", "It ", "rains."}));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].id, "tu-7");
  EXPECT_EQ(handed[0].arguments, json({{"q", "rain"}}));
  auto messages = session->GetMessages();
  // The user's question, the assistant's tool call, the tool's answer and the final reply.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1].content, "Checking");
  EXPECT_EQ(messages[1].metadata->tool_calls[0].name, "lookup");
  EXPECT_EQ(messages[2].role, "tool");
  EXPECT_EQ(messages[2].content, "drizzle");
  EXPECT_EQ(messages[3].content, "It rains.");
  // Usage is summed over both turns: 20 + 10 input tokens and 7 + 5 output tokens.
  EXPECT_EQ(session->GetAccumulatedUsage(), (Usage{30, 12, 0, 0, 0}));

  // The second turn sends the tool round and the tool definitions.
  auto calls = fake_.RequestsTo("/model/amazon.nova-lite-v1%3A0/converse-stream");
  ASSERT_EQ(calls.size(), 2u);
  json second = Body(calls[1]);
  // The input goes back as a JSON object, not as the string fragments it came in. The result after
  // it must carry the same tu-7, which is how Bedrock pairs a result with its call.
  EXPECT_EQ(second["messages"][1]["content"][0]["toolUse"]["input"], json({{"q", "rain"}}));
  EXPECT_EQ(second["messages"][2]["content"][0]["toolResult"]["toolUseId"], "tu-7");
  EXPECT_EQ(second["toolConfig"]["tools"][0]["toolSpec"]["name"], "lookup");
}

TEST_F(BedrockTest, StreamFailuresBeforeAndAfterEvents) {
  // A row with a code expects the start to fail. Without one the session must end well, and text
  // is compared only if no tool call was handed over.
  struct Case {
    const char* name;
    std::vector<StreamFrame> frames;
    const char* code;  // nullptr: success with the text so far
    const char* text;
  } cases[] = {
      {"exception before any event",
       {StreamFrame::Exception("modelStreamErrorException", "boom")},
       "stream_error",
       ""},
      {"broken frame after some text",
       {StreamFrame::Event("contentBlockDelta", {{"delta", {{"text", "partial"}}}}),
        StreamFrame::Truncate()},
       nullptr,
       "partial"},
      {"tool input that is not JSON",
       {StreamFrame::Event("contentBlockStart",
                           {{"start", {{"toolUse", {{"toolUseId", "t"}, {"name", "lookup"}}}}}}),
        StreamFrame::Event("contentBlockDelta", {{"delta", {{"toolUse", {{"input", "{oops"}}}}}}),
        StreamFrame::Event("contentBlockStop", json::object())},
       nullptr,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::BedrockFake fake;
    fake.PushStream(c.frames);
    ServiceOptions o = Options();
    // Options points at the fixture's fake, so both endpoints are moved to the one made for this
    // row. The STS endpoint can stay, as no role is assumed here.
    o.runtime_endpoint = o.control_endpoint = fake.url();
    auto svc = Service(BaseConfig(), o);
    std::optional<ToolCall> handed;
    std::shared_ptr<LLMStreamingSession> session = NewLLMStreamingSession(
        "s", "c", std::nullopt, {{"user", "hi", "", std::nullopt}},
        StreamingSessionConfig{"amazon.nova-lite-v1:0", 0, 0}, {std::make_shared<Lookup>()},
        [&](const base::Context&, const ToolCall& call) {
          handed = call;
          // Ends the session without a tool result. Only one stream is queued, so a further turn
          // would have no reply to read.
          session->Stop();
          return base::Ok();
        },
        nullptr, nullptr, nullptr);
    auto st = svc->StartStreamingSession(base::Context::Background(), session.get());
    if (c.code) {
      ASSERT_FALSE(st);
      EXPECT_EQ(Code(st.error()), c.code) << st.error().Text();
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    if (handed) {
      // The fragment {oops cannot be parsed, and the call is still handed over, with an empty
      // object as its arguments.
      EXPECT_EQ(handed->arguments, json::object());
    } else {
      // Text that arrived before the stream broke is kept as the last message and the call
      // succeeds; the exception row fails because nothing had come in yet.
      EXPECT_EQ(session->GetMessages().back().content, c.text);
    }
  }
}

TEST_F(BedrockTest, ThrottledStreamStartsAreRetriedWithBackoff) {
  // Two throttled replies leave the third call to read the queued stream, which makes two waits.
  fake_.FailNext("/model/", 429, "ThrottlingException", 2);
  fake_.PushStream(Text({"ok"}));
  auto svc = Service();
  auto session = NewLLMStreamingSession("s", "c", std::nullopt, {{"user", "hi", "", std::nullopt}},
                                        StreamingSessionConfig{"amazon.nova-lite-v1:0", 0, 0}, {},
                                        nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(svc->StartStreamingSession(base::Context::Background(), session.get()));
  EXPECT_EQ(session->GetMessages().back().content, "ok");
  using std::chrono::seconds;
  EXPECT_EQ(sleeps_, (std::vector<base::Duration>{seconds(1), seconds(2)}));

  // Persistent throttling: six calls, waits of 1, 2, 4, 8 and 16 s, then the failure.
  sleeps_.clear();
  fake_.FailNext("/model/", 429, "ThrottlingException", 6);
  // The fake keeps the requests of the first session too, so the calls are counted as a
  // difference.
  size_t before = fake_.RequestsTo("/model/").size();
  auto again = NewLLMStreamingSession("s", "c", std::nullopt, {{"user", "hi", "", std::nullopt}},
                                      StreamingSessionConfig{"amazon.nova-lite-v1:0", 0, 0}, {},
                                      nullptr, nullptr, nullptr, nullptr);
  auto st = svc->StartStreamingSession(base::Context::Background(), again.get());
  ASSERT_FALSE(st);
  // Six calls have five gaps between them: the last failure is returned at once, with no wait
  // after it.
  EXPECT_EQ(fake_.RequestsTo("/model/").size() - before, 6u);
  EXPECT_EQ(sleeps_, (std::vector<base::Duration>{seconds(1), seconds(2), seconds(4), seconds(8),
                                                  seconds(16)}));
  // By this attempt the doubled delay is past the 30 s limit and is cut to it. Jitter of up to a
  // quarter is added afterwards, so the result may exceed the limit: 0.25 * 0.99 adds 24.75 %,
  // which gives 37.425 s.
  EXPECT_EQ(CalculateBackoffDelay(6, seconds(1), seconds(30), 0.99),
            std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(30 * 1.2475)));

  // A validation failure is not retried.
  sleeps_.clear();
  fake_.FailNext("/model/", 400, "ValidationException", 1);
  auto invalid = NewLLMStreamingSession("s", "c", std::nullopt, {{"user", "hi", "", std::nullopt}},
                                        StreamingSessionConfig{"amazon.nova-lite-v1:0", 0, 0}, {},
                                        nullptr, nullptr, nullptr, nullptr);
  auto refused = svc->StartStreamingSession(base::Context::Background(), invalid.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(Code(refused.error()), "bedrock_validation_error");
  // No recorded wait means the first refusal ended the call; the same request would only be
  // refused again.
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(BedrockTest, EmbeddingBodiesPerModelFamily) {
  // The Nova row sets no size and still sends 1024, a default the provider fills in. Titan v1 is
  // given 512 and sends no size at all. The width 8 appears only where the request names none, so
  // it comes from the fake and not from the config.
  struct Case {
    const char* model;
    int dimensions;
    const char* expect_key;  // where the width goes, nullptr: none
    size_t width;
  } cases[] = {
      {"amazon.nova-2-multimodal-embeddings-v1:0", 0, "embeddingDimension", 1024},
      {"amazon.titan-embed-text-v2:0", 0, nullptr, 8},
      {"amazon.titan-embed-text-v2:0", 256, "dimensions", 256},
      {"amazon.titan-embed-text-v1", 512, nullptr, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.dimensions));
    fakes::BedrockFake fake;
    ServiceOptions o = Options();
    o.runtime_endpoint = o.control_endpoint = fake.url();
    Config cfg = BaseConfig();
    cfg.embedding_model = c.model;
    cfg.vector_dimensions = c.dimensions;
    auto svc = Service(cfg, o);
    auto resp = svc->GenerateEmbeddings(base::Context::Background(), {{"a", "b"}, "", 0, {}});
    ASSERT_TRUE(resp) << resp.error().Text();
    ASSERT_EQ(resp->embeddings.size(), 2u);
    EXPECT_EQ(resp->embeddings[0].size(), c.width);
    auto calls = fake.RequestsTo("/model/");
    // Two texts make two requests, one for each text, while the vectors come back together in one
    // response.
    ASSERT_EQ(calls.size(), 2u);
    json body = Body(calls[0]);
    std::string dumped = body.dump();
    if (c.expect_key) {
      EXPECT_NE(dumped.find(c.expect_key), std::string::npos) << dumped;
    } else {
      // Leaving off the first letter lets one search catch both "dimensions" and
      // "embeddingDimension".
      EXPECT_EQ(dumped.find("imension"), std::string::npos) << dumped;
    }
  }
  auto svc = Service();
  // Asking for no texts is an error, not a success with an empty list.
  auto empty = svc->GenerateEmbeddings(base::Context::Background(), {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(Code(empty.error()), "empty_text");
}

TEST_F(BedrockTest, ModelListTypesAndProfileIds) {
  fake_.SetInferenceProfiles(json::array({{{"inferenceProfileId", "us.amazon.nova-lite-v1:0"},
                                           {"inferenceProfileName", "US Nova Lite"}}}),
                             10);
  fake_.SetFoundationModels(json::array({{{"modelId", "amazon.titan-embed-text-v2:0"},
                                          {"modelName", "Titan Embeddings V2"},
                                          {"outputModalities", {"EMBEDDING"}},
                                          {"inferenceTypesSupported", {"ON_DEMAND"}}},
                                         {{"modelId", "amazon.titan-embed-g1-text-02"},
                                          {"modelName", "Titan Embeddings G1"},
                                          {"inputModalities", {"TEXT"}},
                                          {"outputModalities", {"EMBEDDING"}},
                                          {"inferenceTypesSupported", {"PROVISIONED"}},
                                          {"responseStreamingSupported", false}},
                                         {{"modelId", "amazon.nova-lite-v1:0"},
                                          {"modelName", "Nova Lite"},
                                          {"inputModalities", {"TEXT", "IMAGE"}},
                                          {"outputModalities", {"TEXT"}},
                                          {"responseStreamingSupported", true}},
                                         {{"modelName", "no id"}}}));
  auto svc = Service();
  auto models = svc->ListModels(base::Context::Background());
  ASSERT_TRUE(models) << models.error().Text();
  // Four entries went in and the one without a modelId is dropped. The rest come back ordered by
  // name, so Nova Lite, listed third, is now first.
  ASSERT_EQ(models->size(), 3u);
  EXPECT_EQ((*models)[0].name, "Nova Lite");
  // The listed id had no prefix; where a profile exists for the model, the list shows the profile
  // id instead.
  EXPECT_EQ((*models)[0].id, "us.amazon.nova-lite-v1:0");
  EXPECT_EQ((*models)[0].type, "multimodal");
  EXPECT_EQ((*models)[1].name, "Titan Embeddings G1");
  EXPECT_EQ((*models)[1].type, "embedding");
  EXPECT_EQ((*models)[1].dimensions, 1536);
  // Type and is_embedding are set separately: this model is typed as chat and still flagged as
  // embedding, so code looking for embedding models should read the flag and not the type.
  EXPECT_EQ((*models)[2].type, "chat");
  EXPECT_TRUE((*models)[2].is_embedding);
  EXPECT_EQ((*models)[2].dimensions, 0);

  // This id is not in the list, yet the call succeeds and describes the model from the id alone.
  auto unknown = svc->GetModel(base::Context::Background(), "meta.llama-embed");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->dimensions, 768);
  EXPECT_TRUE(unknown->is_embedding);
  EXPECT_EQ(Code(svc->GetModel(base::Context::Background(), "").error()), "invalid_model_id");

  Config cfg = BaseConfig();
  cfg.model.clear();
  // Missing parts are written as "unknown", and a null config is accepted as well, with both parts
  // unknown.
  EXPECT_EQ(ProviderARN(&cfg), "bedrock:us-east-1:unknown");
  EXPECT_EQ(ProviderARN(nullptr), "bedrock:unknown:unknown");
  EXPECT_EQ(MapBedrockStopReason("model_context_window_exceeded"), "length");
  EXPECT_EQ(MapBedrockStopReason("content_filtered"), "content_filter");
  // A reason the mapping does not know counts as a normal stop, so a new one from Bedrock does not
  // turn into an error.
  EXPECT_EQ(MapBedrockStopReason("whatever"), "stop");
}

TEST_F(BedrockTest, CredentialsFromEachSource) {
  tallowfen::testing::TempDir home_dir("tf_bedrock_home");
  const std::string home = home_dir.path().string();
  home_dir.Write(
      ".aws/credentials",
      "[team]\naws_access_key_id = AKIDPROFILE\naws_secret_access_key = profile-secret\n");
  // The fake has to know each key pair used below, so that it can check the signing of requests
  // made with it.
  fake_.AddKey("AKIDPROFILE", "profile-secret");
  fake_.AddKey("AKIDENV", "env-secret");
  fake_.SetAssumedRole("ASIAROLE", "role-secret", "role-token");

  // Each row sets config fields and environment, then names the key that the model request must be
  // signed with. An assumed role wins over static keys, and half a static pair is passed over in
  // favour of the environment.
  struct Case {
    const char* name;
    std::string key, secret, profile, role;
    std::map<std::string, std::string> env;
    const char* used_key;
    const char* token;
  } cases[] = {
      {"static keys",
       fakes::kTestAccessKey,
       fakes::kTestSecret,
       "",
       "",
       {},
       fakes::kTestAccessKey,
       ""},
      {"only one static key: the default chain",
       fakes::kTestAccessKey,
       "",
       "",
       "",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "env-secret"}},
       "AKIDENV",
       ""},
      {"shared profile", "", "", "team", "", {}, "AKIDPROFILE", ""},
      {"assumed role over static keys",
       fakes::kTestAccessKey,
       fakes::kTestSecret,
       "",
       "arn:aws:iam::1:role/r",
       {},
       "ASIAROLE",
       "role-token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = BaseConfig();
    cfg.aws->access_key_id = c.key;
    cfg.aws->secret_access_key = c.secret;
    cfg.aws->aws_profile = c.profile;
    cfg.aws->role_arn = c.role;
    ServiceOptions o = Options();
    // The row is const, so its environment is copied before HOME is added; HOME leads to the
    // folder with the credentials file written above.
    auto env = c.env;
    env["HOME"] = home;
    o.env = aws::Environment::Of(env);
    // The rows share one fake, so each counts only the requests made after this point.
    size_t before = fake_.RequestsTo("/model/").size();
    auto svc = Service(cfg, o);
    ASSERT_TRUE(svc);
    ChatRequest req;
    req.messages = {{"user", "hi", "", std::nullopt}};
    ASSERT_TRUE(svc->CompleteChat(base::Context::Background(), req));
    auto calls = fake_.RequestsTo("/model/");
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().auth_error, "");
    EXPECT_EQ(calls.back().access_key, c.used_key);
    // Temporary credentials from a role are valid only together with their session token; the
    // long-lived keys in the other rows send none.
    EXPECT_EQ(calls.back().session_token, c.token);
  }
  // The path is matched as a prefix, so "/" returns all requests. The filter keeps those sent to
  // the root path, where STS is asked for the role.
  auto sts = fake_.RequestsTo("/");
  std::erase_if(sts, [](const fakes::AwsRequest& r) { return r.raw_path != "/"; });
  ASSERT_EQ(sts.size(), 1u);
  // The static keys are still needed with a role: they sign the request that obtains it, and the
  // role's own keys then sign the model call.
  EXPECT_EQ(sts[0].access_key, fakes::kTestAccessKey);

  Config unknown = BaseConfig();
  // Blanking the key breaks up the static pair, so the named profile decides. It is not in the
  // credentials file, and building the service fails instead of falling back to another source.
  unknown.aws->access_key_id.clear();
  unknown.aws->aws_profile = "nope";
  ServiceOptions o = Options();
  o.env = aws::Environment::Of({{"HOME", home}});
  auto failed = NewBedrockService(&unknown, o);
  ASSERT_FALSE(failed);
  EXPECT_EQ(Code(failed.error()), "aws_config_failed");
  Config no_region = BaseConfig();
  no_region.aws->region.clear();
  EXPECT_EQ(base::As<errors::AppError>(NewBedrockService(&no_region).error())->message,
            "AWS region is required for Bedrock provider");
  EXPECT_EQ(base::As<errors::AppError>(NewBedrockService(nullptr).error())->message,
            "config is required");
}

}  // namespace
}  // namespace tallowfen::llm::bedrock
