// Search on the real binary over a fake OpenAI-compatible server: a document goes through the
// pipeline into chunks and vectors, then the plain route answers with a cited answer and the
// stream route streams one to the asking user's realtime clients; request checks, rate limits
// and mention lookup by name.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "e2e/harness.h"
#include "fakes/openai_fake.h"
#include "framework/realtime/sse_client.h"
#include "testing/wait.h"

namespace tallowfen::e2e {
namespace {

using framework::realtime::testing::SseClient;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kApi = "/api/tallowfen/v1";
// The same key goes into the fake's constructor and into the server's llm_api_key, so the two
// sides agree on it.
constexpr char kKey[] = "sk-e2e-search";
// Sets both the width of the fake's embeddings and the server's vector_dimensions. Change it here
// and not at one of the uses, or the vectors the fake returns no longer fit the size the server is
// configured for.
constexpr int kDims = 8;

// Builds the JSON text of one streamed chat chunk, with `choices` as an array of one. The
// finish_reason key is left out unless a reason is given, so StreamPiece("", "stop") is an empty
// delta that closes the answer, while StreamPiece("") is an empty delta in the middle of it.
std::string StreamPiece(const std::string& content, const std::string& finish = "") {
  json choice = {{"index", 0}, {"delta", {{"content", content}}}};
  if (!finish.empty()) choice["finish_reason"] = finish;
  return json{{"id", "c"}, {"model", "gpt-test"}, {"choices", {choice}}}.dump();
}

class SearchE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
    ASSERT_TRUE(convert_.ok());
    fake_.SetEmbeddingWidth(kDims);
    // Later assertions depend on this canned reply: the "[Source 1]" marker is what yields a
    // citation, and prompt_tokens 30 comes back as input_tokens 30 in the plain search test.
    fake_.SetChatReply(json::parse(R"({"model":"gpt-test","choices":[{"index":0,
      "finish_reason":"stop","message":{"role":"assistant",
      "content":"Upgrades roll out node by node [Source 1]."}}],
      "usage":{"prompt_tokens":30,"completion_tokens":9}})"));
    ServerOptions o;
    o.config.importer_url = convert_.url();
    o.config.llm_provider = "openai";
    o.config.llm_url = fake_.base_url();
    o.config.llm_api_key = kKey;
    o.config.embedding_model = "house-embedder";
    o.config.vector_dimensions = kDims;
    o.config.extra_yaml = std::string(kQuickPipelineYaml);
    server_ = std::make_unique<Server>(std::move(o));
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    user_ = InitializeFirstUser(*server_, "ada@example.com", "password123");
    ASSERT_FALSE(user_.token.empty()) << user_.record.dump();
    account_ = user_.record.value("account", "");
    // Post sends the user's auth, so this probe has to come after the sign-in. Just a 404 counts
    // as a missing route; with any other status the tests go on.
    if (Post("/search", json{{"query", "x"}}).status == 404)
      GTEST_SKIP() << "the search routes are not part of this build";
    // The mention test looks this workspace up by its name, and the plain search test expects its
    // id in the reply.
    ws_ = Create("vq_workspaces", {{"name", "Guides"}, {"account", account_}});
    ASSERT_FALSE(ws_.empty());
  }

  std::string Records(std::string_view collection) const {
    return server_->Url(fmt::format("/api/collections/{}/records", collection));
  }
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
  // reply without an id gives "", which a caller that needs the id has to check, as SetUp does for
  // ws_.
  std::string Create(std::string_view collection, const json& body) {
    HttpReply r = HttpJson("POST", Records(collection), body, user_.Auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("id", "");
  }
  // `route` is relative to kApi. With `auth` false the user's headers are left out but those in
  // `extra` are still sent, which is how the 401 checks are made.
  HttpReply Post(std::string_view route, const json& body,
                 std::vector<std::pair<std::string, std::string>> extra = {}, bool auth = true) {
    auto headers = auth ? user_.Auth() : std::vector<std::pair<std::string, std::string>>{};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return HttpJson("POST", server_->Url(std::string(kApi) + std::string(route)), body, headers);
  }
  uint16_t Port() const {
    std::string url = server_->Url();
    return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  // Polls about every 200 ms and probes once more after the deadline, so a result that arrives
  // during the last sleep still counts. The probe therefore runs at least once, even with a zero
  // timeout.
  template <class F>
  bool WaitFor(F probe, std::chrono::seconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (probe()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return probe();
  }

  // Uploads a Markdown file and runs it through the pipeline: chunks, full-text rows, vectors.
  void Ingest(const std::string& name, const std::string& text) {
    // The checksum is the upload counter padded with zeros to 64 characters, so the first upload
    // gets 63 zeros and a 1. Counting up keeps the checksums of one test's files distinct.
    UploadedDocument up = UploadDocumentFile(*server_, user_,
                                             {.workspace_id = ws_,
                                              .account = account_,
                                              .filename = name,
                                              .bytes = text,
                                              .checksum = fmt::format("{:064}", ++uploads_)});
    ASSERT_EQ(up.file.status, 200) << up.file.body;
    ASSERT_EQ(up.Count(), 1) << up.documents.dump();
    std::string doc = up.DocumentId();
    // The upload does not by itself stand for a processed document: processing is requested here,
    // and the document's status is then polled until it reads "processed". Searches made before
    // that could miss its chunks.
    HttpReply start = StartDocumentProcessing(*server_, user_, ws_, doc);
    ASSERT_EQ(start.status, 200) << start.body;
    ASSERT_TRUE(WaitFor(
        [&] {
          return Http("GET", Records("vq_documents") + "/" + doc, user_.Auth())
                     .Json()
                     .value("status", "") == "processed";
        },
        std::chrono::seconds(120)))
        << server_->Stderr();
  }

  // Two sections on different subjects give the tests words that match, such as "kubernetes" and
  // "nightly", while "zebra" occurs nowhere and serves as the query without results.
  void IngestGuide() {
    Ingest("guide.md",
           "# Cluster guide\n\nKubernetes upgrades roll out node by node.\n\n"
           "## Backups\n\nNightly backups of the postgres database run at two.\n");
  }

  // An event-stream client of the signed-in user that subscribed to `topic`: it connects as a
  // guest (as a browser does) and its subscription carries the user's auth.
  std::unique_ptr<SseClient> Subscribe(const std::string& topic, bool with_auth = true) {
    // The first event has to be "connect", since it carries the client id that the subscription
    // names. A guest's subscription is expected to be answered 204 as well, so a missing
    // permission shows up as silence on the stream and not as an error here.
    auto client = std::make_unique<SseClient>(Port());
    auto hello = client->Next();
    EXPECT_TRUE(hello && hello->event == "connect");
    // EXPECT does not stop the function, so `hello` is tested again before it is read.
    std::string id = hello ? json::parse(hello->data).value("clientId", "") : "";
    HttpReply r = HttpJson(
        "POST", server_->Url("/api/realtime"), {{"clientId", id}, {"subscriptions", {topic}}},
        with_auth ? user_.Auth() : std::vector<std::pair<std::string, std::string>>{});
    EXPECT_EQ(r.status, 204) << r.body;
    return client;
  }

  // The chunks of one streamed answer, up to and including its last chunk.
  static std::vector<json> ReadAnswer(SseClient& client, const std::string& topic) {
    // Stops at the last chunk and leaves anything sent after it in the client, where NoEventWithin
    // can find it. If 30 seconds pass without an event the loop ends too, so the result may be
    // empty or lack a last chunk, and callers check for that.
    std::vector<json> chunks;
    while (auto ev = client.Next(std::chrono::seconds(30))) {
      EXPECT_EQ(ev->event, topic);
      chunks.push_back(json::parse(ev->data));
      if (chunks.back().value("is_last", false)) break;
    }
    return chunks;
  }

  // Members are destroyed in reverse order, so declaring the converter and the fake model before
  // server_ keeps both alive until the server object is gone.
  Standin convert_;
  fakes::OpenAIFake fake_{kKey};
  std::unique_ptr<Server> server_;
  Session user_;
  std::string account_, ws_;
  int uploads_ = 0;
};

TEST_F(SearchE2ETest, PlainSearchEchoesTheRequestIdAndCitesItsSources) {
  IngestGuide();
  HttpReply r = Post(
      "/search",
      {{"query", "kubernetes upgrades"}, {"search_type", "hybrid"}, {"generate_response", true}},
      {{"X-Request-ID", "abc-123_X"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("x-request-id"), "abc-123_X");
  json body = r.Json();
  EXPECT_EQ(body["search_type"], "hybrid");
  ASSERT_FALSE(body["results"].empty()) << body.dump();
  EXPECT_EQ(body["workspace_ids"], json::array({ws_}));
  const json& top = body["results"][0];
  EXPECT_NE(top.value("content", "").find("Kubernetes upgrades"), std::string::npos) << top.dump();
  // A hybrid search runs the vector and the text side. Both scores above zero show that this chunk
  // was found by each of them and not by one alone.
  EXPECT_GT(top.value("vector_score", 0.0), 0.0) << top.dump();  // found by both sides
  EXPECT_GT(top.value("text_score", 0.0), 0.0) << top.dump();
  const json& answer = body["ai_response"];
  EXPECT_EQ(answer["status"], "completed");
  EXPECT_EQ(answer["content"], "Upgrades roll out node by node [Source 1].");
  ASSERT_EQ(answer["citations"].size(), 1u) << answer.dump();
  // Marker 1 stands for the first result, so the citation has to carry the text of the top hit.
  EXPECT_EQ(answer["citations"][0]["text"], top["content"]);
  EXPECT_EQ(answer["citations"][0]["document_name"], "guide.md");
  EXPECT_EQ(answer["usage"]["input_tokens"], 30);

  // The model got the system prompt, then the numbered sources and the question.
  json sent;
  // The fake records other calls as well, such as those for embeddings, so the path picks out the
  // chat ones and the last of them wins. With no chat call `sent` stays null, which the is_object
  // check catches.
  for (const auto& req : fake_.Requests())
    if (req.path.starts_with("/v1/chat/completions")) sent = req.body;
  ASSERT_TRUE(sent.is_object());
  EXPECT_TRUE(sent["messages"][0]["content"].get<std::string>().starts_with(
      "You are a helpful assistant that answers questions using the provided context."));
  const std::string user_msg = sent["messages"][1]["content"];
  EXPECT_TRUE(user_msg.starts_with("Context:\n[Source 1]\n")) << user_msg;
  EXPECT_TRUE(user_msg.ends_with("Question: kubernetes upgrades")) << user_msg;
  // The request set no max_tokens, so 1000 is the server's own default.
  EXPECT_EQ(sent["max_tokens"], 1000);

  // A request id that is not acceptable is replaced by a fresh one.
  for (const std::string& bad : {std::string("has blank"), std::string(129, 'a')}) {
    // The 129 letters are all of an allowed kind, so it is the length that makes that id
    // unacceptable. Neither bad id has 16 characters, so an echoed one could not match the pattern
    // below.
    HttpReply other = Post("/search", {{"query", "nightly"}, {"search_type", "keyword"}},
                           {{"X-Request-ID", bad}});
    EXPECT_EQ(other.status, 200);
    EXPECT_TRUE(std::regex_match(other.Header("x-request-id"), std::regex("[A-Za-z0-9_-]{16}")))
        << other.Header("x-request-id");
  }
}

TEST_F(SearchE2ETest, RequestChecks) {
  // The cases also fix the order of the checks: an empty query together with max_tokens -1 reports
  // max_tokens, so that is looked at before the query. 2147483647 is the largest 32-bit signed
  // value and is accepted; one more is refused.
  struct Case {
    json body;
    int status;
    std::string message;
  } cases[] = {
      {{{"query", "q"}, {"max_tokens", -1}}, 400, "Max_tokens must be non-negative, got -1."},
      {{{"query", "q"}, {"max_tokens", 2147483648LL}},
       400,
       "Max_tokens exceeds maximum value (2147483647)."},
      {{{"query", ""}, {"max_tokens", -1}}, 400, "Max_tokens must be non-negative, got -1."},
      {json::object(), 400, "Query is required."},
      {{{"query", 5}}, 400, "Invalid request body."},
      {{{"query", "q"}, {"search_type", "keyword"}, {"max_tokens", 2147483647}}, 200, ""},
  };
  for (std::string route : {"/search", "/search/stream"}) {
    for (const Case& c : cases) {
      json body = c.body;
      // The stream route refuses a request without a search type, so the shared cases get one
      // here. Without it the case that expects 200 would fail with 400 on that route.
      if (route == "/search/stream" && !body.contains("search_type"))
        body["search_type"] = "keyword";
      HttpReply r = Post(route, body, {{"X-Request-ID", "checks-1"}});
      EXPECT_EQ(r.status, c.status) << route << " " << c.body.dump() << " " << r.body;
      EXPECT_EQ(r.Header("x-request-id"), "checks-1") << route;  // on errors too
      // An empty message marks the case that succeeds and has no error text to compare.
      if (!c.message.empty()) {
        EXPECT_EQ(r.Json().value("message", ""), c.message) << r.body;
      }
    }
    EXPECT_EQ(Post(route, {{"query", "q"}}, {}, false).status, 401) << route;
  }
  // The plain route defaults an empty type to vector; the stream route takes none.
  EXPECT_EQ(Post("/search", {{"query", "q"}}).Json()["search_type"], "vector");
  HttpReply no_type = Post("/search/stream", {{"query", "q"}});
  EXPECT_EQ(no_type.status, 400);
  EXPECT_EQ(no_type.Json().value("message", ""),
            "Invalid search_type: it must be one of vector, keyword, hybrid.");
  // Only another account's workspace (or none that exists): refused.
  HttpReply foreign = Post("/search", {{"query", "q"}, {"workspace_ids", {"zzzzzzzzzzzzzzz"}}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.Json().value("message", ""), "No access to the requested workspaces.");
}

TEST_F(SearchE2ETest, StreamedAnswerReachesOnlyTheAskingUser) {
  IngestGuide();
  // The events are queued before the request, because the request is what sets the answer going.
  // The empty piece in the middle checks that a delta without text neither ends the answer nor
  // alters the joined text.
  fake_.PushStreamEvents({StreamPiece("Upgrades roll "), StreamPiece(""),
                          StreamPiece("node by node [Source 1]."), StreamPiece("", "stop")});
  HttpReply r =
      Post("/search/stream",
           {{"query", "kubernetes"}, {"search_type", "keyword"}, {"generate_response", true}},
           {{"X-Request-ID", "stream-1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json reply = r.Json();
  const std::string session = reply.value("session_id", "");
  const std::string topic = reply.value("topic", "");
  EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{16}"))) << session;
  EXPECT_EQ(topic, "search_stream_" + session);
  ASSERT_FALSE(reply["search_response"]["results"].empty());
  EXPECT_FALSE(reply["search_response"].contains("ai_response"));

  // A guest that subscribes without auth, and then the user's own client.
  auto guest = Subscribe(topic, false);
  auto mine = Subscribe(topic);
  std::vector<json> chunks = ReadAnswer(*mine, topic);
  ASSERT_GE(chunks.size(), 2u);
  std::string text;
  int lasts = 0;
  for (const json& c : chunks) {
    EXPECT_EQ(c.value("request_id", ""), "stream-1") << c.dump();
    text += c.value("content", "");
    lasts += c.value("is_last", false) ? 1 : 0;
  }
  EXPECT_EQ(lasts, 1);
  EXPECT_EQ(text, "Upgrades roll node by node [Source 1].");
  const json& last = chunks.back();
  ASSERT_EQ(last["citations"].size(), 1u) << last.dump();
  EXPECT_EQ(last["citations"][0]["document_name"], "guide.md");
  EXPECT_TRUE(mine->NoEventWithin(std::chrono::milliseconds(500)));  // nothing after the last
  EXPECT_TRUE(guest->NoEventWithin(std::chrono::milliseconds(200)));

  // Without an answer nothing is published; without results exactly one empty last chunk.
  HttpReply quiet = Post("/search/stream", {{"query", "kubernetes"}, {"search_type", "keyword"}});
  auto quiet_client = Subscribe(quiet.Json().value("topic", ""));
  EXPECT_TRUE(quiet_client->NoEventWithin(std::chrono::milliseconds(1000)));
  HttpReply none =
      Post("/search/stream",
           {{"query", "zebra"}, {"search_type", "keyword"}, {"generate_response", true}},
           {{"X-Request-ID", "none-1"}});
  ASSERT_EQ(none.status, 200);
  const std::string none_topic = none.Json().value("topic", "");
  auto none_client = Subscribe(none_topic);
  std::vector<json> only = ReadAnswer(*none_client, none_topic);
  ASSERT_EQ(only.size(), 1u);
  // Comparing the whole object also rules out extra keys, such as citations or an error.
  EXPECT_EQ(only[0], (json{{"content", ""}, {"is_last", true}, {"request_id", "none-1"}}));
}

TEST_F(SearchE2ETest, RateLimitedModelGivesTheUserFacingError) {
  IngestGuide();
  // Set after the ingest, which needs the model server's embeddings itself. Both searches below
  // are keyword searches, so the failure is met when the answer is generated and the results still
  // come back with status 200.
  fake_.FailNext(429, 10);
  HttpReply r =
      Post("/search/stream",
           {{"query", "kubernetes"}, {"search_type", "keyword"}, {"generate_response", true}},
           {{"X-Request-ID", "limited-1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string topic = r.Json().value("topic", "");
  auto client = Subscribe(topic);
  std::vector<json> chunks = ReadAnswer(*client, topic);
  ASSERT_FALSE(chunks.empty());
  // Only the final chunk is compared, and as a whole: a failed answer still ends with is_last, so
  // a client waiting for the end is not left hanging.
  EXPECT_EQ(chunks.back(),
            (json{{"content", ""},
                  {"is_last", true},
                  {"error", "Too many requests. Please wait a moment and try again."},
                  {"error_code", "S_SRCH_E_RATE_LIMIT"},
                  {"request_id", "limited-1"}}));

  // The plain route answers with the canned failure; its error is the sentence, nothing of the
  // upstream reply.
  fake_.FailNext(429, 10);
  HttpReply plain =
      Post("/search",
           {{"query", "kubernetes"}, {"search_type", "keyword"}, {"generate_response", true}});
  ASSERT_EQ(plain.status, 200) << plain.body;
  json answer = plain.Json()["ai_response"];
  EXPECT_EQ(answer["id"], "ai_resp_failed");
  EXPECT_EQ(answer["status"], "failed");
  EXPECT_EQ(answer["error"], "Too many requests. Please wait a moment and try again.");
  // Searching the raw body covers all fields of the reply, not just the error text.
  EXPECT_EQ(plain.body.find("injected failure"), std::string::npos) << plain.body;
  EXPECT_EQ(plain.body.find("127.0.0.1"), std::string::npos) << plain.body;
}

TEST_F(SearchE2ETest, MentionsOrderByMatchAndMatchWildcardsLiterally) {
  // For "Report" the names match at the start, at a later word and inside a word, and they are
  // created in another order than the expected one. The other pairs expose wildcards: as LIKE
  // patterns, a_b would also match "axb plan" and 50% would also match "500 things".
  for (std::string name : {"Misreported", "Monthly report", "report.pdf", "a_b plan", "axb plan",
                           "50% off", "500 things"}) {
    Create("vq_documents", {{"name", name},
                            {"path", name},
                            {"workspace_id", ws_},
                            {"account", account_},
                            {"status", "pending"}});
  }
  auto names = [&](const std::string& query) {
    HttpReply r = Post("/mentions/search", {{"query", query}});
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    // The parsed body is kept in a named variable because the loop refers into it; a temporary
    // from r.Json() could be gone before the first pass.
    const json body = r.Json();
    for (const json& d : body["documents"]) out.push_back(d.value("name", ""));
    return out;
  };
  EXPECT_EQ(names("Report"),
            (std::vector<std::string>{"report.pdf", "Monthly report", "Misreported"}));
  EXPECT_EQ(names("a_b"), std::vector<std::string>{"a_b plan"});
  EXPECT_EQ(names("50%"), std::vector<std::string>{"50% off"});
  HttpReply guides = Post("/mentions/search", {{"query", "guid"}, {"limit", 200}});
  ASSERT_EQ(guides.status, 200);
  ASSERT_EQ(guides.Json()["workspaces"].size(), 1u);
  EXPECT_EQ(guides.Json()["workspaces"][0]["name"], "Guides");
  // None of the documents has "guid" in its name, so the total is the one workspace.
  EXPECT_EQ(guides.Json()["total"], 1);
  HttpReply empty = Post("/mentions/search", {{"query", ""}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.Json().value("message", ""), "Query is required.");
  EXPECT_EQ(Post("/mentions/search", {{"query", "x"}}, {}, false).status, 401);
}

// A query of 100 kB, with LIKE wildcards in it: the mention lookup refuses it with 400 before any
// match, searches of it answer without a fault, and no log line keeps more than a short prefix of
// it, even at the most detailed log level.
TEST_F(SearchE2ETest, LongQueriesAreRefusedOrAnsweredAndReachTheLogOnlyAsAPrefix) {
  // The options are changed while the server is down so that the new process starts with them. The
  // user's token and workspace from SetUp are used again afterwards, so the test relies on both
  // surviving the restart.
  ASSERT_EQ(server_->Stop(), 0);
  server_->options().config.log_level = "trace";
  server_->options().env["VQ_LOG_LEVEL"] = "trace";
  ASSERT_TRUE(server_->Start()) << server_->Stderr();
  IngestGuide();
  // The repeated text is 25 bytes long, so the loop ends at exactly 100,000 bytes after 4,000
  // repeats. Its words also occur in the guide.
  std::string query;
  while (query.size() < 100'000) query += "backups%_of the postgres ";
  HttpReply mention = Post("/mentions/search", {{"query", query}});
  EXPECT_EQ(mention.status, 400) << mention.body.substr(0, 500);
  EXPECT_EQ(mention.Json().value("message", ""),
            "Query is too long: a mention query has at most 2048 characters.");
  // The bound counts characters, not bytes.
  std::string wide;
  // This character takes three bytes in UTF-8, so the text is 2048 characters but 6144 bytes. A
  // bound on bytes would refuse it, while one more character must tip it over.
  for (int i = 0; i < 2048; ++i) wide += "第";
  HttpReply longest = Post("/mentions/search", {{"query", wide}});
  EXPECT_EQ(longest.status, 200) << longest.body.substr(0, 500);
  EXPECT_EQ(Post("/mentions/search", {{"query", wide + "x"}}).status, 400);
  for (const char* type : {"keyword", "semantic", "hybrid"}) {
    HttpReply r = Post("/search", {{"query", query}, {"search_type", type}});
    // Either a refusal or an answer is fine here; what must not happen is a server error.
    EXPECT_LT(r.status, 500) << type << ": " << r.body.substr(0, 500);
  }
  // Asking for an answer takes the long query through the answer step as well, where it could also
  // be logged.
  HttpReply answered =
      Post("/search", {{"query", query}, {"search_type", "keyword"}, {"generate_response", true}});
  EXPECT_LT(answered.status, 500) << answered.body.substr(0, 500);
  // The last lines reach the log.
  EXPECT_TRUE(tallowfen::testing::WaitFor(
      [&] { return server_->Stderr().find("backups%_of the postgres") != std::string::npos; }));
  const std::string log = server_->Stderr();
  // The preview keeps 48 bytes; three repeats of the text are 75.
  EXPECT_EQ(log.find(query.substr(0, 75)), std::string::npos) << log.size() << " bytes of log";
  // These 24 bytes fit within the 48 of the preview. Finding them shows that the query was logged
  // at all, without which the check above would pass for nothing.
  EXPECT_NE(log.find("backups%_of the postgres"), std::string::npos);  // the prefix is there
}

}  // namespace
}  // namespace tallowfen::e2e
