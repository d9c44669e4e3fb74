// Reading chats back: the timeline of a fixture chat, the replay window and its repairs, the
// message list of a send, and generated titles.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "agent/chat_store.h"
#include "agent/errors.h"
#include "agent/history.h"
#include "llm/fake_service.h"
#include "llm/store_fixture.h"

namespace tallowfen::agent {
namespace {

using nlohmann::json;

// Checks what comes back when stored chats are read. SetUp() makes two users of one account and a
// chat owned by the first; the tests write message and feedback rows straight into the tables with
// fixed times, then read them through ChatHistoryLoader or the message builder. Calls() and
// Results() build the metadata that ties a tool call to its result by id, which the replay tests
// break on purpose. The title test at the end needs no store and drives a fake model service
// instead.
class HistoryTest : public llm::testing::StoreFixture {
 protected:
  void SetUp() override {
    // Runs first because the lines below use the base fixture's records_ and store_.
    StoreFixture::SetUp();
    a_ = records_.NewAccount("a@example.com");
    // Same account as the first user, so the access test shows that sharing an account does not
    // open a chat.
    b_user_ = records_.Put("users", {{"email", "b@example.com"}, {"account", a_.account}});
    // Fetches the pointer at each call instead of capturing it once here.
    source_ = [this] { return store_.get(); };
    loader_ = std::make_shared<ChatHistoryLoader>(source_);
    CallerInfo a = A();
    // Created as the first user, which is what makes the second user's reads fail later.
    chat_ = StoreChatManager(source_).CreateChat(base::Context::Background(), {}, &a)->id;
  }
  // Callers keep the result in a local, because the loader takes the caller's address.
  CallerInfo A() const { return {a_.account, a_.user, false}; }

  // Stores one message at second `at` of a fixed minute.
  std::string Msg(const std::string& role, const std::string& content, json metadata, int at) {
    std::string id = records_.Put("agent_messages", {{"chat_id", chat_},
                                                     {"account", a_.account},
                                                     {"user", a_.user},
                                                     {"role", role},
                                                     {"content", content},
                                                     {"metadata", metadata},
                                                     {"status", "completed"}});
    // The insert gives no created value, so the time is overwritten right after it.
    Stamp("agent_messages", id, at);
    return id;
  }
  // Stores a tool-call row in the feedback table, which the timeline merges with the messages.
  // Type and content are the same for each row, so what sets the events apart is the metadata.
  std::string Fb(json metadata, int at) {
    std::string id = records_.Put("agent_feedbacks", {{"chat_id", chat_},
                                                      {"account", a_.account},
                                                      {"user", a_.user},
                                                      {"feedback_type", "tool_call"},
                                                      {"content", "Executed tool"},
                                                      {"metadata", metadata}});
    Stamp("agent_feedbacks", id, at);
    return id;
  }
  void Stamp(const std::string& table, const std::string& id, int at) {
    // A table name cannot be a bound parameter, so it is joined into the SQL, while time and id
    // are bound. Seconds wrap at 60: 65 would be stored as 05 and sort before 59, so tests keep
    // their times below 60.
    auto n =
        store_->Exec("UPDATE `" + table + "` SET created = {:c} WHERE id = {:id}",
                     {{"c", fmt::format("2025-03-07 14:05:{:02d}.000Z", at % 60)}, {"id", id}});
    // ASSERT_TRUE returns from the enclosing function, which must therefore be void. It leaves
    // Stamp() alone; Msg() or Fb() carries on and returns the id.
    ASSERT_TRUE(n) << n.error().Text();
  }
  // The extra brace level makes tool_calls an array holding one object. A call counts as answered
  // when Results() is stored with the same id.
  static json Calls(const std::string& id) {
    return {{"tool_calls",
             {{{"name", "t"}, {"tool", "t"}, {"arguments", json::object()}, {"id", id}}}}};
  }
  static json Results(const std::string& id) {
    return {{"tool_results", {{{"tool_use_id", id}, {"content", "r"}, {"is_error", false}}}}};
  }
  // Passes 0 as the limit, leaving the window size to the loader. A failed load is recorded as a
  // test failure and gives an empty list, so callers check the size before indexing.
  std::vector<llm::Message> Replay() {
    CallerInfo a = A();
    auto r = loader_->LoadChatReplayMessages(base::Context::Background(), chat_, 0, &a);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<llm::Message>{};
  }

  llm::testing::AccountIds a_;
  std::string b_user_;
  framework::store::StoreSource source_;
  std::shared_ptr<ChatHistoryLoader> loader_;
  std::string chat_;
};

// Nine rows go in and five events come out. The assistant row with the call, the tool row with its
// result, the assistant row with an error and the feedback without a tool name yield none.
TEST_F(HistoryTest, TimelineOfAChatWithMessagesAndToolCalls) {
  Msg("user", "find the report", nullptr, 1);
  Msg("assistant", "Tool: search_tool", Calls("c1"), 2);
  // The 31-character query is long enough to be cut: its details line shows 27 characters and
  // three dots, 30 in total.
  Fb({{"tool", "search_tool"},
      {"arguments", {{"query", std::string(31, 'q')}}},
      {"id", "c1"},
      {"result",
       {{"text", "found"},
        {"post_execute_actions",
         {{{"name", "reload-document"}, {"action_data", {{"id", "d1"}}}}}}}},
      {"pre_notification_title", "Searching"},
      {"post_notification_title", "Searched"}},
     3);
  Msg("tool", "found", Results("c1"), 3);
  // Has no result, which is what makes the event pending.
  Fb({{"tool", "document_tool"}, {"arguments", {{"action", "read"}}}, {"id", "c2"}}, 4);
  // An error inside the result gives the status "error". The row also lacks arguments, which must
  // not stop it from becoming an event.
  Fb({{"tool", "metadata_tool"},
      {"id", "c3"},
      {"result", {{"error", "denied"}}},
      {"ui_outcome", "rejected_by_user"}},
     5);
  Msg("assistant", "Error executing tool search_tool: boom", json{{"error", "boom"}}, 6);
  Fb({{"arguments", json::object()}}, 6);  // no tool name: skipped
  Msg("assistant", "Here it is.", nullptr, 7);

  CallerInfo a = A();
  auto h = loader_->LoadChatTimeline(base::Context::Background(), chat_, &a);
  ASSERT_TRUE(h) << h.error().Text();
  nlohmann::ordered_json j = *h;
  // Must stop the test on a mismatch: e is const, and indexing a const JSON array past its end is
  // undefined.
  ASSERT_EQ(j["events"].size(), 5u) << j.dump(2);
  const auto& e = j["events"];
  EXPECT_EQ(j["chat_id"], chat_);
  EXPECT_EQ(e[0]["type"], "message");
  EXPECT_EQ(e[0]["message"]["content"], "find the report");
  // Stored with a space between date and time, reported with a "T".
  EXPECT_EQ(e[0]["timestamp"], "2025-03-07T14:05:01.000Z");
  EXPECT_EQ(e[1]["type"], "tool_execution");
  // The title for after the run wins over "Searching", the one for before it.
  EXPECT_EQ(e[1]["tool_execution"]["title"], "Searched");
  EXPECT_EQ(e[1]["tool_execution"]["status"], "completed");
  EXPECT_EQ(e[1]["tool_execution"]["details"], "Query: " + std::string(27, 'q') + "...");
  // Converted to json, whose sorted keys make the comparison independent of key order. The result
  // text "found" is not passed on.
  EXPECT_EQ(json(e[1]["tool_execution"]["result"]),
            json::parse(R"({"title":"Searched","tool_name":"search_tool"})"));
  EXPECT_EQ(e[1]["tool_execution"]["follow_up_actions"][0]["name"], "reload-document");
  EXPECT_EQ(e[2]["tool_execution"]["status"], "pending");
  // With no stored titles, one is made from the tool name: "Using ..." while pending, "Used ..."
  // once there is a result, even a failed one.
  EXPECT_EQ(e[2]["tool_execution"]["title"], "Using Document tool...");
  EXPECT_EQ(e[2]["tool_execution"]["details"], "Action: read");
  EXPECT_EQ(e[3]["tool_execution"]["status"], "error");
  EXPECT_EQ(e[3]["tool_execution"]["title"], "Used Metadata tool");
  EXPECT_EQ(e[3]["tool_execution"]["ui_outcome"], "rejected_by_user");
  // A failed result has its own title, "Error in ...", next to the event's "Used ...".
  EXPECT_EQ(
      json(e[3]["tool_execution"]["result"]),
      json::parse(
          R"({"title":"Error in Metadata tool","tool_name":"metadata_tool","details":"denied","error":true,"ui_outcome":"rejected_by_user"})"));
  EXPECT_EQ(e[4]["message"]["content"], "Here it is.");
  // No model was stored; the key is still present, with an empty string.
  EXPECT_EQ(e[4]["message"]["model"], "");
}

TEST_F(HistoryTest, OnlyTheChatsOwnUserReadsIt) {
  Msg("user", "private", nullptr, 1);
  CallerInfo b{a_.account, b_user_, false};
  auto timeline = loader_->LoadChatTimeline(base::Context::Background(), chat_, &b);
  ASSERT_FALSE(timeline);
  EXPECT_EQ(CodeOf(timeline.error()), "chat_access_denied");
  EXPECT_FALSE(loader_->LoadChatReplayMessages(base::Context::Background(), chat_, 10, &b));
  // An id that cannot name a chat gets its own code, not chat_access_denied, although this caller
  // could not read the chat either.
  EXPECT_EQ(CodeOf(loader_->LoadChatTimeline(base::Context::Background(), "new", &b).error()),
            "invalid_chat_id");
  EXPECT_EQ(loader_->LoadChatTimeline(base::Context::Background(), chat_, nullptr).error().Text(),
            "validation_failed: caller info is required");
}

// 26 rows: a question, twelve call and result pairs, an answer. The last ten rows would open at
// the result of c7, in the middle of the exchange, so the window has to reach back to the
// question.
TEST_F(HistoryTest, ReplayGrowsItsWindowUntilItStartsOutsideAToolExchange) {
  Msg("user", "go", nullptr, 0);
  for (int i = 0; i < 12; ++i) {
    Msg("assistant", "", Calls("c" + std::to_string(i)), 1 + 2 * i);
    Msg("tool", "r", Results("c" + std::to_string(i)), 2 + 2 * i);
  }
  Msg("assistant", "all done", nullptr, 30);
  auto m = Replay();
  // The twelve calls are folded into one message and their results into the next, so 26 rows give
  // four messages.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].role, "user");
  EXPECT_EQ(m[1].metadata->tool_calls.size(), 12u);
  EXPECT_EQ(m[2].metadata->tool_results.size(), 12u);
  EXPECT_EQ(m[3].content, "all done");
}

TEST_F(HistoryTest, ReplayRepairsOrphans) {
  // Exactly ten messages whose oldest is a tool result: it is dropped.
  Msg("tool", "r", Results("c0"), 0);
  Msg("assistant", "", Calls("lead"), 1);  // then an orphan call without its result
  // Six plain rows at seconds 2 to 7, starting with a user row; after the repairs they are m[0] to
  // m[5].
  for (int i = 0; i < 6; ++i)
    Msg(i % 2 ? "assistant" : "user", "m" + std::to_string(i), nullptr, 2 + i);
  Msg("assistant", "", Calls("c8"), 8);
  Msg("tool", "r", Results("c8"), 8);  // same second as its call: insertion order keeps them paired
  auto m = Replay();
  // Ten rows less the leading result and the unanswered "lead" call leave eight, with the c8 pair
  // at indexes 6 and 7.
  ASSERT_EQ(m.size(), 8u);
  EXPECT_EQ(m.front().content, "m0");
  EXPECT_TRUE(m[6].HasToolCalls());
  EXPECT_TRUE(m[7].HasToolResults());
  // A trailing call whose result never came (a cancelled send) is not replayed.
  Msg("assistant", "", Calls("c9"), 9);
  m = Replay();
  // Calling back() on an empty vector is undefined, so an empty replay has to end the test here.
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back().role, "tool");
}

TEST_F(HistoryTest, MessagesForTheModel) {
  Msg("user", "earlier", nullptr, 1);
  LLMMessageBuilderImpl builder(std::make_shared<DefaultSystemMessageBuilder>(), loader_);
  AgentRequestOptions opts;
  // Two of the four entries reach the text: the unknown name and the empty optional add no line.
  opts.references = {Reference{"document_id", "d1"}, Reference{"other", "x"}, std::nullopt,
                     Reference{"selected_text", "some words"}};
  Agent agent;
  // An empty prompt is replaced by the default text, so the system message is still there.
  agent.system_prompt = "";
  CallerInfo a = A();
  auto msgs = builder.BuildLLMMessages(base::Context::Background(), &agent, chat_, "now", opts,
                                       std::nullopt, &a);
  // System prompt, stored history, then the new text with its references.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].content, "You are a helpful AI assistant.");
  EXPECT_EQ(msgs[1].content, "earlier");
  EXPECT_EQ(msgs[2].content,
            "now\n\nReferences:\n- Document ID: d1\n- Selected Text: some words\n");
  // A failing replay (another user's chat) sends no history.
  CallerInfo b{a_.account, b_user_, false};
  agent.system_prompt = "Be brief.";
  // The builder returns a plain vector with no way to report an error, so the failed replay shows
  // just as the missing "earlier".
  msgs = builder.BuildLLMMessages(base::Context::Background(), &agent, chat_, "now", std::nullopt,
                                  std::nullopt, &b);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].content, "Be brief.");
}

// Serves the service a test has set. While it is null, GetLLMService() fails, but
// GetEmbeddingService() returns the null pointer, as its return type cannot carry an error.
class FakeLocator : public llm::LLMServiceLocator {
 public:
  std::shared_ptr<llm::LLMService> service;
  base::Result<std::shared_ptr<llm::LLMService>> GetLLMService(const base::Context&,
                                                               std::string_view,
                                                               std::string_view) override {
    if (!service) return base::Fail("no provider");
    return service;
  }
  std::shared_ptr<llm::LLMService> GetEmbeddingService(const base::Context&,
                                                       std::string_view) override {
    return service;
  }
};

TEST(ChatTitles, GeneratedCleanedOrTimestamped) {
  struct Clean {
    std::string raw, want;
  };
  // A lone quote has no partner and stays; a pair with nothing inside leaves an empty title;
  // nested pairs of different quotes are both removed.
  for (const Clean& c : {Clean{"\"Budget\"", "Budget"}, Clean{"\"", "\""}, Clean{"\"\"", ""},
                         Clean{"'Q3 plan'", "Q3 plan"}, Clean{"\"'nested'\"", "nested"},
                         Clean{"  spaced  ", "spaced"}})
    EXPECT_EQ(CleanGeneratedTitle(c.raw), c.want) << c.raw;

  auto locator = std::make_shared<FakeLocator>();
  auto fake = std::make_shared<llm::testing::FakeService>();
  // The quotes in the reply show that GenerateTitle() also cleans what the model returns.
  fake->chat_reply.choices = {
      llm::Choice{0, {"assistant", "\"Quarterly numbers\"", "", {}}, "stop", ""}};
  locator->service = fake;
  ChatTitleGeneratorImpl titles(locator);
  AgentLLMConfig cfg;
  CallerInfo a{"acc", "u", false};
  EXPECT_EQ(titles.GenerateTitle(base::Context::Background(), "numbers?", &a, cfg, ""),
            "Quarterly numbers");
  // A pattern, because the fallback title follows the clock; "chat-2025-03-07-14-05" would match.
  const RE2 stamp("chat-\\d{4}-\\d{2}-\\d{2}-\\d{2}-\\d{2}");
  // First of three ways to end up without a title: a reply with no choices, a failing model call,
  // and no service at all. Each gives the timestamp title instead of an error.
  fake->chat_reply.choices.clear();
  EXPECT_TRUE(
      RE2::FullMatch(titles.GenerateTitle(base::Context::Background(), "x", &a, cfg, ""), stamp));
  fake->fail = base::Error("model down");
  EXPECT_TRUE(
      RE2::FullMatch(titles.GenerateTitle(base::Context::Background(), "x", &a, cfg, ""), stamp));
  locator->service.reset();
  EXPECT_TRUE(
      RE2::FullMatch(titles.GenerateTitle(base::Context::Background(), "x", &a, cfg, ""), stamp));
}

}  // namespace
}  // namespace tallowfen::agent
