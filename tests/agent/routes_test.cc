// The agent routes on an in-process server with the real agent service, record store and tool
// registry, against the fake OpenAI-compatible model server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include <future>

#include "agent/env.h"
#include "agent/errors.h"
#include "agent/orchestrator.h"

namespace tallowfen::agent {
namespace {

using fakes::OpenAIFake;
using nlohmann::json;
using testing::AgentEnv;
using testing::RealtimeClient;

// Fixture for the route tests. A test scripts the model's replies on fake_, calls routes through
// env_->Api as alice_, then checks the reply, the rows in the store and the requests the fake
// model recorded. SetUp gives each test a default environment; a test that needs other limits,
// timeouts or another service calls Start again.
class AgentRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  // Replaces the whole environment. The old one is destroyed before the new one is built, since
  // otherwise make_unique would build the second while the first was still alive. The user and
  // agent are created again because the ids and token held so far belong to the old environment.
  // Replies queued on fake_ are not touched here.
  void Start(testing::EnvOptions options) {
    env_.reset();
    env_ = std::make_unique<AgentEnv>(fake_, std::move(options));
    alice_ = env_->NewUser("alice@example.com");
    agent_ = env_->NewAgent(alice_.account);
  }
  // Builds a request body only; the chat a message goes to is chosen by the path the test passes
  // to Api.
  json Send(const std::string& content, const std::string& chat = "new") {
    return {{"content", content}, {"options", {{"agent_id", agent_}}}};
  }
  // Runs a query with one bound parameter, {:chat}, and returns each row as an object of strings.
  // The SQL decides which column the parameter is compared with, so a caller may pass another kind
  // of id, as the approval test does with a pending call's id.
  std::vector<json> Rows(const std::string& sql, const std::string& chat) {
    std::vector<json> out;
    auto rows = env_->store().Query(sql, {{"chat", chat}});
    EXPECT_TRUE(rows) << rows.error().Text();
    for (const auto& r : *rows) {
      json row = json::object();
      // Keys are the column names of the result, so an alias such as "AS call" sets the key a test
      // reads. Values are read as text, so numbers compare as strings.
      for (size_t i = 0; i < r.size(); ++i) row[r.Columns()[i]] = r.Text(i);
      out.push_back(row);
    }
    return out;
  }
  // Reads the state straight from the store, without the routes' checks on the caller. A missing
  // row gives an empty string, so a comparison with a state name fails instead of reading an
  // absent row.
  std::string PendingState(const std::string& id) {
    auto row = env_->store().QueryOne("SELECT state FROM agent_pending_tool_calls WHERE id = {:id}",
                                      {{"id", id}});
    return row ? row->Text(0) : "";
  }
  // Polls until a pending call has been stored, because the row is written by the server while the
  // test runs on. It takes the newest row in the whole table, so a row left from before would be
  // returned at once. If none appears, the expectation fails and the result is empty.
  std::string WaitPendingId() {
    std::string id;
    EXPECT_TRUE(AgentEnv::Eventually([&] {
      auto row = env_->store().QueryOne(
          "SELECT id FROM agent_pending_tool_calls ORDER BY rowid DESC LIMIT 1");
      if (row) id = row->Text(0);
      return row.has_value();
    }));
    return id;
  }

  // Declared before env_, which is built with it: members are destroyed in reverse order, so the
  // model server outlives the environment that uses it.
  OpenAIFake fake_{testing::kApiKey};
  std::unique_ptr<AgentEnv> env_;
  AgentEnv::User alice_;
  std::string agent_;
};

// A synchronous send makes three model requests, and the queued replies are used in this order:
// the tool call, the final answer, the chat's title.
TEST_F(AgentRoutesTest, SynchronousSendRunsTheToolStoresTheExchangeAndTitlesTheChat) {
  fake_.PushChatReply(OpenAIFake::ToolCallReply("call_1", "echo_tool", {{"text", "hi"}}));
  // The padding is deliberate: both the reply and the stored message must hold the trimmed text
  // "The answer is 42."
  fake_.PushChatReply(OpenAIFake::TextReply("  The answer is 42.  "));
  // The quotes belong to the model's text; the stored title must be Echo Test without them.
  fake_.PushChatReply(OpenAIFake::TextReply("\"Echo Test\""));
  // The body carries a chat_id as well, although the path already says that this send starts a new
  // chat.
  auto reply = env_->Api(
      "POST", "/agent/chats/new/messages",
      json{{"content", "echo hi"}, {"chat_id", "ignored"}, {"options", {{"agent_id", agent_}}}},
      alice_.token);
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  // The caller sent no request id, so the server made one of 16 characters.
  EXPECT_EQ(reply.request_id.size(), 16u);
  std::string chat = reply.body["chat_id"];
  ASSERT_FALSE(chat.empty());
  EXPECT_EQ(reply.body["message"]["content"], "The answer is 42.");
  EXPECT_EQ(env_->echo().calls.load(), 1);

  auto messages =
      Rows("SELECT role, content FROM agent_messages WHERE chat_id = {:chat} ORDER BY rowid", chat);
  // Only the user's message and the final answer become messages here. The tool run is kept in
  // agent_feedbacks, unlike a streamed send, which also stores messages for the tool call and its
  // result.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], json({{"role", "user"}, {"content", "echo hi"}}));
  EXPECT_EQ(messages[1], json({{"role", "assistant"}, {"content", "The answer is 42."}}));
  auto feedback = Rows(
      "SELECT content, json_extract(metadata, '$.id') AS call FROM agent_feedbacks WHERE chat_id = "
      "{:chat}",
      chat);
  ASSERT_EQ(feedback.size(), 1u);
  // The id the model gave its tool call is kept in the metadata, which ties the stored run to that
  // call.
  EXPECT_EQ(feedback[0]["call"], "call_1");
  auto title = Rows(
      "SELECT title, json_extract(context, '$.agent_id') AS agent FROM agent_chats WHERE id = "
      "{:chat}",
      chat);
  EXPECT_EQ(title[0]["title"], "Echo Test");
  // The chat names the agent that answers it.
  EXPECT_EQ(title[0]["agent"], agent_);
  // The model's second request carried the tool's result.
  auto requests = fake_.Requests();
  // Also guards the index below: entry 1 is the request made after the tool ran, and entry 2 is
  // the one for the title.
  ASSERT_EQ(requests.size(), 3u);
  const json& second = requests[1].body["messages"];
  EXPECT_EQ(second.back()["role"], "tool");
  EXPECT_NE(second.back()["content"].get<std::string>().find("ran echo_tool"), std::string::npos);

  auto history = env_->Api("GET", "/agent/chats/" + chat + "/history", nullptr, alice_.token);
  ASSERT_EQ(history.status, 200) << history.body.dump();
  // In time order; events of the same millisecond have no defined order among them.
  std::map<std::string, std::string> at;  // kind -> timestamp
  std::vector<std::string> times;
  for (const json& e : history.body["events"]) {
    // Gives each event a key such as "message:user" or "tool_execution:echo_tool". An event that
    // is not a message is read as a tool execution.
    std::string kind =
        e["type"].get<std::string>() + ":" +
        (e["type"] == "message" ? e["message"]["role"].get<std::string>()
                                : e["tool_execution"]["tool_name"].get<std::string>());
    at[kind] = e["timestamp"].get<std::string>();
    times.push_back(at[kind]);
  }
  // The times are in the order the route returned the events, so this checks the route's own
  // ordering. They are compared as strings.
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  ASSERT_EQ(times.size(), 3u);
  // As many distinct kinds as events means that each of the three kinds came exactly once, so no
  // entry in the map was overwritten.
  ASSERT_EQ(at.size(), 3u);
  // Less-or-equal rather than less, because two steps of a quick exchange can fall in the same
  // millisecond.
  EXPECT_LE(at["message:user"], at["tool_execution:echo_tool"]);
  EXPECT_LE(at["tool_execution:echo_tool"], at["message:assistant"]);
}

// The byte 0xFF cannot occur in UTF-8, and the JSON library's dump throws on invalid UTF-8 by
// default. One bad stored row must not make the whole history unreadable.
TEST_F(AgentRoutesTest, HistoryWithInvalidUtf8IsWrittenWithReplacementCharacters) {
  std::string chat = env_->records().Put(
      "agent_chats", {{"account", alice_.account}, {"user", alice_.user}, {"status", "active"}});
  // Written directly to the record store, so the bad byte gets there without passing through a
  // JSON request body.
  env_->records().Put("agent_messages", {{"chat_id", chat},
                                         {"account", alice_.account},
                                         {"user", alice_.user},
                                         {"role", "user"},
                                         {"content", std::string("bad \xff byte")},
                                         {"status", "completed"}});
  auto history = env_->Api("GET", "/agent/chats/" + chat + "/history", nullptr, alice_.token);
  ASSERT_EQ(history.status, 200) << history.body.dump();
  // EF BF BD is U+FFFD in UTF-8: the one bad byte becomes one replacement character and the text
  // around it stays. The space after the escape matters, as a hex digit such as the b of "byte"
  // would otherwise be read as part of it.
  EXPECT_EQ(history.body["events"][0]["message"]["content"], "bad \xEF\xBF\xBD byte");
}

// The first send carries no references and succeeds. The second goes to the same chat and names a
// document of another account, which shows that an existing chat does not exempt a send from the
// check.
TEST_F(AgentRoutesTest, ReferencesAreCheckedOnEverySend) {
  fake_.PushChatReply(OpenAIFake::TextReply("hello"));
  auto first = env_->Api("POST", "/agent/chats/new/messages", Send("hi"), alice_.token);
  ASSERT_EQ(first.status, 200);
  std::string chat = first.body["chat_id"];
  auto eve = env_->NewUser("eve@example.com");
  std::string ws = env_->records().Put("vq_workspaces", {{"name", "w"}, {"account", eve.account}});
  std::string doc = env_->records().Put(
      "vq_documents", {{"name", "d"}, {"account", eve.account}, {"workspace_id", ws}});
  // Taken just before the refused send. An unchanged count afterwards proves that the refusal came
  // before any model request.
  size_t before = fake_.Requests().size();
  json body = {{"content", "read it"},
               {"options", {{"references", {{{"type", "document_id"}, {"value", doc}}}}}}};
  auto refused = env_->Api("POST", "/agent/chats/" + chat + "/messages", body, alice_.token);
  // Any client error will do; the test does not fix the exact status.
  EXPECT_GE(refused.status, 400);
  EXPECT_LT(refused.status, 500);
  EXPECT_EQ(fake_.Requests().size(), before);
  // Nor does another account's document decide the workspace of a send.
  StoreWorkspaceIDResolver resolver(env_->source());
  // The resolver is called directly with one request and two callers, so the caller is the only
  // thing that can change the answer.
  SendAgentRequest req;
  // The options are optional and must be given a value before the reference is added, since
  // reading through an empty optional is undefined.
  req.options = AgentRequestOptions{};
  req.options->references.push_back(Reference{"document_id", doc});
  CallerInfo alice{alice_.account, alice_.user, false};
  // An empty workspace id is the answer for a document the caller's account does not own.
  EXPECT_EQ(resolver.ResolveWorkspaceID(base::Context::Background(), req, &alice), "");
  CallerInfo owner{eve.account, eve.user, false};
  EXPECT_EQ(resolver.ResolveWorkspaceID(base::Context::Background(), req, &owner), ws);
}

// Reads events until one of `type` arrives; returns every event read.
std::vector<json> ReadUntil(RealtimeClient& rt, const std::string& type) {
  // Events are consumed as they are read, so a second call goes on after the last one returned. If
  // Next yields nothing the loop ends too, so the last element need not have the wanted type, and
  // the result may be empty.
  std::vector<json> out;
  while (auto ev = rt.Next()) {
    out.push_back(ev->second);
    if (ev->second.value("type", "") == type) break;
  }
  return out;
}

// Follows one streamed send through to its end: the opening events, the wait for approval, the
// tool's result, the text chunks and finally the stored rows. Nothing may run the tool before the
// approval.
TEST_F(AgentRoutesTest, StreamedSendPublishesItsProgressAndWaitsForApproval) {
  // The title is an ordinary chat reply while the answer is streamed. The two kinds are queued
  // separately, so their relative order here does not matter.
  fake_.PushChatReply(OpenAIFake::TextReply("Stream Title"));
  fake_.PushStreamEvents(OpenAIFake::ToolCallStream("call_a", "approval_tool", {{"action", "x"}}));
  fake_.PushStreamEvents(OpenAIFake::TextStream({"Done", " now."}));
  // The client connects before the send but can only subscribe after it, because the topic is
  // named in the send's reply.
  RealtimeClient rt(env_->port(), alice_.token);
  auto reply = env_->Api("POST", "/agent/chats/new/messages/stream", Send("do it"), alice_.token);
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  std::string topic = reply.body["topic"], session = reply.body["session_id"];
  EXPECT_EQ(topic, "agent_stream_" + session);
  EXPECT_EQ(session.size(), 16u);
  std::string chat = reply.body["chat_id"];
  // Subscribing after the send started: its first events are replayed.
  auto sub =
      env_->Request("POST", "/api/realtime",
                    json{{"clientId", rt.client_id()}, {"subscriptions", {topic}}}, alice_.token);
  ASSERT_EQ(sub.status, 204);

  auto events = ReadUntil(rt, "pending_tool_approval");
  // At least the user message, the tool call's details and the approval request. This also makes
  // the index from the end below valid.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0]["type"], "user_message");
  EXPECT_EQ(events[0]["user_message"]["content"], "do it");
  // The title reaches the client as an action attached to the first event, so it does not have to
  // ask for the chat again.
  EXPECT_EQ(events[0]["follow_up_actions"][0]["name"], "reload-chat-title");
  EXPECT_EQ(events[0]["follow_up_actions"][0]["action_data"]["title"], "Stream Title");
  // The details come immediately before the approval request, so that the user can see what the
  // call would do. The text "Action: x" below is made from the scripted argument action = x.
  json details = events[events.size() - 2];
  EXPECT_EQ(details["type"], "tool_call_details");
  EXPECT_EQ(details["tool_call_details"]["tool_name"], "approval_tool");
  EXPECT_EQ(details["tool_call_details"]["details"], "Action: x");
  json pending = events.back()["pending_tool_approval"];
  EXPECT_EQ(pending["tool_use_id"], "call_a");
  EXPECT_EQ(pending["session_id"], session);
  EXPECT_EQ(env_->approval().calls.load(), 0);

  auto approved = env_->Api(
      "POST", "/agent/pending-tool-calls/" + pending["pending_id"].get<std::string>() + "/approve",
      nullptr, alice_.token);
  ASSERT_EQ(approved.status, 200) << approved.body.dump();
  EXPECT_EQ(approved.body, json({{"status", "approved"}}));
  std::vector<json> rest;
  // ReadUntil would stop at the first text chunk, since it looks only at the type. This loop goes
  // on until the chunk marked as the last.
  while (auto ev = rt.Next()) {
    rest.push_back(ev->second);
    if (ev->second.value("type", "") == "message_chunk" &&
        ev->second["message_chunk"]["is_last"] == true)
      break;
  }
  ASSERT_FALSE(rest.empty());
  // After the approval the tool's result is the next event, ahead of any text from the model.
  EXPECT_EQ(rest[0]["type"], "tool_result");
  EXPECT_EQ(rest[0]["tool_result_notification"]["tool_name"], "approval_tool");
  std::string text;
  // Counts closing chunks. The two scripted pieces and an empty closing chunk give "Done" + "
  // now." + "" = "Done now.", with is_last set exactly once, on the empty one.
  int last = 0;
  for (const json& e : rest)
    if (e["type"] == "message_chunk") {
      text += e["message_chunk"]["content"].get<std::string>();
      if (e["message_chunk"]["is_last"] == true) ++last;
    }
  EXPECT_EQ(text, "Done now.");
  EXPECT_EQ(last, 1);
  EXPECT_EQ(rest.back()["message_chunk"]["content"], "");
  EXPECT_EQ(env_->approval().calls.load(), 1);
  // Waits for the session itself to end before reading the store, rather than relying on the last
  // chunk having reached the client.
  ASSERT_TRUE(AgentEnv::Eventually([&] { return env_->sessions().Count() == 0; }));
  auto stored =
      Rows("SELECT role, content FROM agent_messages WHERE chat_id = {:chat} ORDER BY rowid", chat);
  // In order: the user's message, the tool call, the tool's result and the answer.
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[1]["content"], "Tool: approval_tool");
  EXPECT_EQ(stored[2]["role"], "tool");
  EXPECT_EQ(stored[3]["content"], "Done now.");
  auto titles = Rows(
      "SELECT json_extract(metadata, '$.post_notification_title') AS t FROM agent_feedbacks WHERE "
      "chat_id = {:chat}",
      chat);
  // One tool run, one feedback row. Its title is only required to be present, whatever its
  // wording.
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_FALSE(titles[0]["t"].get<std::string>().empty());
}

// A rejection does not end the send. The tool is skipped, the client sees a result marked as an
// error, and the model gets a further turn in which it is told of the refusal.
TEST_F(AgentRoutesTest, RejectedCallReachesTheModelAsItsOutcome) {
  fake_.PushChatReply(OpenAIFake::TextReply("T"));
  fake_.PushStreamEvents(OpenAIFake::ToolCallStream("call_r", "approval_tool", json::object()));
  fake_.PushStreamEvents(OpenAIFake::TextStream({"Understood."}));
  RealtimeClient rt(env_->port(), alice_.token);
  auto reply = env_->Api("POST", "/agent/chats/new/messages/stream", Send("do it"), alice_.token);
  ASSERT_EQ(reply.status, 200);
  std::string topic = reply.body["topic"];
  ASSERT_EQ(
      env_->Request("POST", "/api/realtime",
                    json{{"clientId", rt.client_id()}, {"subscriptions", {topic}}}, alice_.token)
          .status,
      204);
  auto events = ReadUntil(rt, "pending_tool_approval");
  ASSERT_FALSE(events.empty());
  std::string pending = events.back()["pending_tool_approval"]["pending_id"];
  ASSERT_EQ(
      env_->Api("POST", "/agent/pending-tool-calls/" + pending + "/reject", nullptr, alice_.token)
          .status,
      200);
  // Goes on reading where the previous call stopped, so this is the result that follows the
  // rejection.
  auto result = ReadUntil(rt, "tool_result");
  ASSERT_FALSE(result.empty());
  EXPECT_EQ(result.back()["tool_result_notification"]["ui_outcome"], "rejected_by_user");
  EXPECT_EQ(result.back()["tool_result_notification"]["error"], true);
  EXPECT_EQ(env_->approval().calls.load(), 0);
  // The three requests are the title, the stream that asked for the tool, and the one made after
  // the rejection. The wait is needed because the client can see the tool result before that last
  // request has arrived.
  ASSERT_TRUE(
      AgentEnv::Eventually([&] { return fake_.CountRequests("/v1/chat/completions") >= 3; }));
  // The last message of the newest request is the outcome the model was given for its tool call.
  auto second = fake_.Requests().back().body["messages"];
  EXPECT_NE(second.back()["content"].get<std::string>().find(
                "The user declined to authorize tool 'approval_tool'"),
            std::string::npos);
  // A decision on a call that is no longer pending is refused.
  auto again =
      env_->Api("POST", "/agent/pending-tool-calls/" + pending + "/approve", nullptr, alice_.token);
  // The row still exists, so the answer is 400 and not the 404 given for an unknown id.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["message"], "Validation_failed: pending tool call is no longer pending.");
}

// No client subscribes here; the test finds the pending call through the store. Only one stream is
// scripted, as the model should get no further turn after the stop.
TEST_F(AgentRoutesTest, StoppingAStreamMidApprovalEndsItCleanly) {
  fake_.PushChatReply(OpenAIFake::TextReply("T"));
  fake_.PushStreamEvents(OpenAIFake::ToolCallStream("call_s", "approval_tool", json::object()));
  auto reply = env_->Api("POST", "/agent/chats/new/messages/stream", Send("do it"), alice_.token);
  ASSERT_EQ(reply.status, 200);
  std::string chat = reply.body["chat_id"], session = reply.body["session_id"];
  std::string pending = WaitPendingId();
  // Makes sure that the stop below lands during the approval wait and not before it.
  ASSERT_EQ(PendingState(pending), "pending");
  std::string path = "/agent/chats/" + chat + "/messages/stream/" + session + "/stop";
  auto stopped = env_->Api("POST", path, nullptr, alice_.token);
  ASSERT_EQ(stopped.status, 200) << stopped.body.dump();
  EXPECT_EQ(stopped.body, json({{"status", "stopped"}, {"session_id", session}}));
  // The first stop removed the session, so a repeated one is answered as for a session that never
  // was.
  auto again = env_->Api("POST", path, nullptr, alice_.token);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body["message"], "Session not found.");
  // The wait ended with the stop: the call expired and the task is gone.
  ASSERT_TRUE(AgentEnv::Eventually([&] { return PendingState(pending) == "expired"; }));
  // Checked apart from the call's state, since a row marked expired does not by itself show that
  // the task behind the send has finished.
  ASSERT_TRUE(AgentEnv::Eventually([&] { return env_->sessions().Tasks().Running() == 0; }));
  // An approval that comes after the stop must neither revive the call nor run the tool.
  auto late =
      env_->Api("POST", "/agent/pending-tool-calls/" + pending + "/approve", nullptr, alice_.token);
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(env_->approval().calls.load(), 0);
}

// A stop that lands after the model asked for a tool and before the call's approval wait begins
// (here: while the tool-call message is being stored): the call is neither offered for approval
// nor run, whether it needs approval or not, and the send's stream place is free at once.
TEST_F(AgentRoutesTest, AStopBeforeTheCallIsHandledRunsNoToolAndFreesThePlace) {
  // Makes the hook below act once per round. It is atomic because the hook runs in the server's
  // work while the test thread sets and polls it.
  std::atomic<bool> armed{true};
  // The hook runs when a message has just been created, which places the stop exactly between the
  // model's request for the tool and its handling. No sleep could hit that gap reliably.
  env_->app().OnRecordAfterCreateSuccess().Bind(
      [&](framework::store::RecordEvent& e, const framework::store::Next& next) {
        // The order of the conditions matters: exchange comes last, so the user's message, which
        // is stored earlier and does not start with "Tool: ", leaves the hook armed.
        if (e.record && e.record->GetString("content").starts_with("Tool: ") &&
            armed.exchange(false))
          (void)env_->sessions().StopAllSessions(base::Context::Background());
        // Passes control on in either case, so the other handlers of the event still run.
        return next();
      },
      {"agent_messages"});
  // One tool that needs approval and one that does not, as the two take different ways after the
  // tool-call message is stored.
  for (testing::FakeTool* tool : {&env_->approval(), &env_->echo()}) {
    SCOPED_TRACE(tool->Name());
    armed = true;
    fake_.PushChatReply(OpenAIFake::TextReply("T"));
    fake_.PushStreamEvents(OpenAIFake::ToolCallStream("call_w", tool->Name(), json::object()));
    auto reply = env_->Api("POST", "/agent/chats/new/messages/stream", Send("do it"), alice_.token);
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    // Shows that the hook really fired. A count of zero streams alone could also come from a send
    // that ended in some other way.
    ASSERT_TRUE(AgentEnv::Eventually([&] { return !armed.load(); }));
    ASSERT_TRUE(AgentEnv::Eventually([&] { return env_->sessions().ReservedStreams() == 0; }));
    EXPECT_EQ(tool->calls.load(), 0);
    // Counts the whole table, without a filter, so a call recorded in either round would show.
    auto pending = env_->store().QueryOne("SELECT COUNT(*) FROM agent_pending_tool_calls");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->Int(0), 0);
  }
}

TEST_F(AgentRoutesTest, AWaitingApprovalBlocksOnlyItsOwnRequest) {
  fake_.PushChatReply(OpenAIFake::ToolCallReply("call_w", "approval_tool", json::object()));
  fake_.PushChatReply(OpenAIFake::TextReply("Approved and done."));
  fake_.PushChatReply(OpenAIFake::TextReply("Title"));
  // The send does not return until the call is decided, so it needs its own thread. A future from
  // std::async waits in its destructor: if an assertion fails before the approval, leaving the
  // test still waits for this send to end.
  auto blocked = std::async(std::launch::async, [&] {
    return env_->Api("POST", "/agent/chats/new/messages", Send("needs approval"), alice_.token);
  });
  std::string pending = WaitPendingId();
  // The pending row exists by now, so a send still unfinished after 100 ms is one that is waiting
  // for the decision.
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  auto no_session = Rows(
      "SELECT session_id, message_id FROM agent_pending_tool_calls WHERE id = {:chat}", pending);
  // A synchronous send has no stream session, and the call is not tied to a message, so both
  // columns are empty.
  EXPECT_EQ(no_session[0], json({{"session_id", ""}, {"message_id", ""}}));
  // Other requests are served while the send waits.
  std::vector<std::future<int>> others;
  // Several requests at once, so that a send holding up the server would show even if a single
  // request could still slip through.
  for (int i = 0; i < 8; ++i)
    others.push_back(std::async(std::launch::async, [&] {
      return env_->Api("GET", "/agent/tool-catalog", nullptr, alice_.token).status;
    }));
  for (auto& f : others) EXPECT_EQ(f.get(), 200);
  auto catalog = env_->Api("GET", "/agent/tool-catalog", nullptr, alice_.token);
  // The exact number of internal tools in this environment; registering another one there changes
  // it.
  EXPECT_EQ(catalog.body["internal"].size(), 6u);
  // A second client approves.
  ASSERT_EQ(
      env_->Api("POST", "/agent/pending-tool-calls/" + pending + "/approve", nullptr, alice_.token)
          .status,
      200);
  // Collected only after the approval, since waiting for it earlier would block the very thread
  // that has to approve.
  auto done = blocked.get();
  ASSERT_EQ(done.status, 200) << done.body.dump();
  EXPECT_EQ(done.body["message"]["content"], "Approved and done.");
  EXPECT_EQ(env_->approval().calls.load(), 1);
}

// Nobody decides here. The send ends its own wait after 200 ms, marks the call as expired and lets
// the model answer without the tool, so the reply is still 200.
TEST_F(AgentRoutesTest, AnApprovalThatTimesOutExpiresAndTheModelIsTold) {
  testing::EnvOptions options;
  // Short enough for a test; the environment must be started again for it to apply.
  options.pending.wait_timeout = std::chrono::milliseconds(200);
  Start(options);
  fake_.PushChatReply(OpenAIFake::ToolCallReply("call_t", "approval_tool", json::object()));
  fake_.PushChatReply(OpenAIFake::TextReply("Skipped it."));
  fake_.PushChatReply(OpenAIFake::TextReply("Title"));
  auto reply = env_->Api("POST", "/agent/chats/new/messages", Send("needs approval"), alice_.token);
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  EXPECT_EQ(reply.body["message"]["content"], "Skipped it.");
  // The send is already over, but the row of an expired call stays in the store, so the lookup
  // succeeds at once.
  std::string pending = WaitPendingId();
  EXPECT_EQ(PendingState(pending), "expired");
  auto requests = fake_.Requests();
  ASSERT_GE(requests.size(), 2u);
  // Request 1 is the model's turn after the tool call, and its last message tells the model how
  // that call ended.
  EXPECT_EQ(requests[1].body["messages"].back()["content"],
            "Tool 'approval_tool' was not approved in time. Ask the user if they still want this "
            "action, or continue without it.");
  EXPECT_EQ(env_->approval().calls.load(), 0);
}

TEST_F(AgentRoutesTest, TheIterationCapEndsASendThatNeverStopsCallingTools) {
  // SetChatReply gives a standing reply, unlike the queued ones, so every turn of the model asks
  // for the tool again.
  fake_.SetChatReply(OpenAIFake::ToolCallReply("call_loop", "echo_tool", json::object()));
  auto reply = env_->Api("POST", "/agent/chats/new/messages", Send("loop"), alice_.token);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body["message"], "Failed to send message.");
  // The cap is 50 turns. Each turn is one model request and one tool run, so both counts are 50,
  // and the exact number also shows that no title was requested after the failure.
  EXPECT_EQ(fake_.CountRequests("/v1/chat/completions"), 50u);
  EXPECT_EQ(env_->echo().calls.load(), 50);
}

// One table for requests that are refused before the model is asked for anything, then the
// caller's token and the request id.
TEST_F(AgentRoutesTest, PathAndBodyChecks) {
  struct Case {
    std::string method, path;
    json body;
    int status;
    std::string message;
  };
  // A wrong type and a wrong value are told apart: content 3 cannot be read as a body, while an
  // empty content can be read but fails validation. The word "new" is accepted as a chat only for
  // sending; history and stop need a real id.
  const Case cases[] = {
      {"POST", "/agent/chats/new/messages", json{{"content", 3}}, 400, "Invalid request body."},
      {"POST", "/agent/chats/new/messages", json{{"content", "x"}, {"edited_message_id", ""}}, 400,
       "Edited_message_id cannot be empty."},
      {"POST", "/agent/chats/new/messages", json{{"content", ""}}, 400, "Validation failed."},
      {"GET", "/agent/chats/new/history", nullptr, 400, "Valid chat ID is required."},
      {"POST", "/agent/chats/new/messages/stream/abc/stop", nullptr, 400, "Invalid chat ID."},
      {"POST", "/agent/chats/nosuchchat00000/messages", json{{"content", "x"}}, 404,
       "Chat not found."},
      {"GET", "/agent/chats/nosuchchat00000/history", nullptr, 404, "Chat not found."},
      {"POST", "/agent/pending-tool-calls/nosuchpending00/approve", nullptr, 404,
       "Pending tool call not found."},
  };
  for (const Case& c : cases) {
    auto r = env_->Api(c.method, c.path, c.body, alice_.token);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body.dump();
    EXPECT_EQ(r.body["message"], c.message) << c.path;
  }
  // An empty token stands for a caller who is not signed in.
  auto anonymous = env_->Api("GET", "/agent/tool-catalog", nullptr, "");
  EXPECT_EQ(anonymous.status, 401);
  // An oversized request id is replaced.
  auto fresh = env_->Api("GET", "/agent/chats/new/history", nullptr, alice_.token,
                         "X-Request-ID: " + std::string(129, 'a') + "\r\n");
  // The id sent has 129 characters, and the server puts one of its own, 16 characters long, in its
  // place. The route itself answers 400 here, which shows that error replies carry a request id
  // too.
  EXPECT_EQ(fresh.request_id.size(), 16u);
  auto kept = env_->Api("GET", "/agent/chats/new/history", nullptr, alice_.token,
                        "X-Request-ID: my-req_1\r\n");
  // A short id from the caller comes back unchanged.
  EXPECT_EQ(kept.request_id, "my-req_1");
}

// A service that fails every send and stop with one scripted error.
class FailingService : public AgentService {
 public:
  // Returned by every method, whatever the arguments. The test sets it from its own thread with no
  // lock, so it may only be changed while no request is running.
  base::Error error = base::Error("unset");
  base::Result<Chat> CreateChat(const base::Context&, const CreateChatRequest&,
                                const CallerInfo*) override {
    return base::Fail(error);
  }
  base::Result<Chat> GetChat(const base::Context&, std::string_view, const CallerInfo*) override {
    return base::Fail(error);
  }
  base::Status PersistFeedback(const base::Context&, const Feedback&, std::string_view,
                               std::string_view, const CallerInfo*) override {
    return base::Fail(error);
  }
  base::Result<MessageResponse> SendMessage(const base::Context&, const SendAgentRequest&,
                                            const CallerInfo*) override {
    return base::Fail(error);
  }
  base::Result<StreamingMessageResponse> SendMessageStream(const base::Context&,
                                                           const SendAgentRequest&,
                                                           const CallerInfo*) override {
    return base::Fail(error);
  }
  base::Status StopSession(const base::Context&, std::string_view, std::string_view,
                           const CallerInfo*) override {
    return base::Fail(error);
  }
  base::Status UpdateChat(const base::Context&, std::string_view, const ChatUpdate&,
                          const CallerInfo*) override {
    return base::Fail(error);
  }
  base::Status UpdateFeedbackWithPostExecutionTitle(const base::Context&, std::string_view,
                                                    std::string_view, std::string_view) override {
    return base::Fail(error);
  }
};

// Checks how the routes turn the service's error codes into a status and a message. The service is
// replaced, so any code can be produced without bringing about its real cause.
TEST_F(AgentRoutesTest, ErrorCodesMapToStatuses) {
  // The test keeps its own pointer to the service it hands over, so it can change the error
  // between requests.
  auto failing = std::make_shared<FailingService>();
  testing::EnvOptions options;
  options.service = failing;
  Start(options);
  // A chat of the caller's own, so that the stop route reaches the service.
  std::string chat = env_->records().Put(
      "agent_chats", {{"account", alice_.account}, {"user", alice_.user}, {"status", "active"}});
  // Sending and stopping have separate expectations because the same code can map differently:
  // validation_failed is 400 for a send but 500 for a stop.
  struct Case {
    std::string code, message;
    int send_status;
    std::string send_message;
    int stop_status;
    std::string stop_message;
  };
  // Most messages do not reach the caller, as the "m" entries show. The stream limit's does, made
  // into a sentence: "too many at once" becomes "Too many at once."
  const Case cases[] = {
      {"chat_not_found", "m", 400, "Invalid chat ID.", 400, "Invalid chat ID."},
      {"invalid_chat_id", "m", 400, "Invalid chat ID.", 400, "Invalid chat ID."},
      {"session_not_found", "m", 404, "Session not found.", 404, "Session not found."},
      {"validation_failed", "m", 400, "Validation failed.", 500, "Failed to stop session."},
      {"invalid_account_id", "m", 400, "Invalid account.", 400, "Invalid account."},
      {"chat_validation_failed", "invalid chat ID", 400, "Invalid chat ID.", 500,
       "Failed to stop session."},
      {"message_send_failed", "failed to edit message", 500, "Failed to send message.", 500,
       "Failed to stop session."},
      // Another user's stream of the account reads as one that does not exist.
      {"chat_access_denied", "m", 500, "Failed to send message.", 404, "Session not found."},
      {"stream_limit_reached", "too many at once", 429, "Too many at once.", 500,
       "Failed to stop session."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " / " + c.message);
    failing->error = errors::NewAppError(c.code, c.message);
    // Both ways of sending must give the same answer for the same error.
    for (const char* route : {"/messages", "/messages/stream"}) {
      auto r =
          env_->Api("POST", "/agent/chats/" + chat + route, json{{"content", "x"}}, alice_.token);
      EXPECT_EQ(r.status, c.send_status) << route;
      EXPECT_EQ(r.body["message"], c.send_message) << route;
    }
    // The session id names nothing; the service fails before that could matter.
    auto stop = env_->Api("POST", "/agent/chats/" + chat + "/messages/stream/s1/stop", nullptr,
                          alice_.token);
    EXPECT_EQ(stop.status, c.stop_status);
    EXPECT_EQ(stop.body["message"], c.stop_message);
  }
  // A wrapped application error is not looked into.
  failing->error = base::Wrap("outer", base::Error(errors::NewAppError("chat_not_found", "m")));
  // Unwrapped, chat_not_found gives 400, as in the table. Wrapped in another error it falls to the
  // general 500.
  EXPECT_EQ(
      env_->Api("POST", "/agent/chats/" + chat + "/messages", json{{"content", "x"}}, alice_.token)
          .status,
      500);
}

// Ownership is checked at three levels while one send waits: the decision routes, the generic
// records API, and the store called directly.
TEST_F(AgentRoutesTest, OnlyTheChatsOwnerSeesAndDecidesItsPendingCalls) {
  fake_.PushChatReply(OpenAIFake::ToolCallReply("call_o", "approval_tool", json::object()));
  fake_.PushChatReply(OpenAIFake::TextReply("Done."));
  fake_.PushChatReply(OpenAIFake::TextReply("Title"));
  auto blocked = std::async(std::launch::async, [&] {
    return env_->Api("POST", "/agent/chats/new/messages", Send("needs approval"), alice_.token);
  });
  std::string pending = WaitPendingId();
  // Bob shares alice's account and eve has her own, so the test covers both the user check and the
  // account check.
  auto bob = env_->NewUser("bob@example.com", alice_.account);
  auto eve = env_->NewUser("eve@example.com");
  // To another user of the account, and to another account, the call does not exist: the same
  // answer as for an id that names nothing, and nothing changes.
  auto missing =
      env_->Api("POST", "/agent/pending-tool-calls/nosuchpending00/approve", nullptr, bob.token);
  ASSERT_EQ(missing.status, 404) << missing.body.dump();
  for (const auto* who : {&bob, &eve}) {
    for (const char* decision : {"/approve", "/reject"}) {
      auto r =
          env_->Api("POST", "/agent/pending-tool-calls/" + pending + decision, nullptr, who->token);
      EXPECT_EQ(r.status, 404) << decision << " " << r.body.dump();
      // The whole body is compared, so nothing in the answer lets the caller tell a hidden call
      // from an unknown id.
      EXPECT_EQ(r.body, missing.body) << decision;
    }
  }
  // Four refused decisions, two users with two routes each, have left the state alone.
  EXPECT_EQ(PendingState(pending), "pending");
  // The number of pending calls the records API shows to a token. The fallback of -1 keeps a reply
  // without totalItems from passing as an empty list.
  auto listed = [&](const std::string& token) {
    auto r =
        env_->Request("GET", "/api/collections/agent_pending_tool_calls/records", nullptr, token);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body.value("totalItems", -1);
  };
  EXPECT_EQ(listed(bob.token), 0);
  EXPECT_EQ(listed(eve.token), 0);
  // The same query finds the row for its owner, so the zeros above come from the access rule and
  // not from an empty table.
  EXPECT_EQ(listed(alice_.token), 1);
  EXPECT_EQ(env_->Request("GET", "/api/collections/agent_pending_tool_calls/records/" + pending,
                          nullptr, bob.token)
                .status,
            404);
  // The store refuses another user too, before it looks at the state; server code of the
  // account may decide.
  PendingToolStore store(env_->source());
  CallerInfo bob_caller{alice_.account, bob.user, false};
  auto refused = store.Transition(pending, &bob_caller, kPendingStateRejected);
  // Must stop the test on failure, because the next line reads the error, which exists only if the
  // transition was refused.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrPendingToolNotAllowed())) << refused.error().Text();

  auto approved =
      env_->Api("POST", "/agent/pending-tool-calls/" + pending + "/approve", nullptr, alice_.token);
  ASSERT_EQ(approved.status, 200) << approved.body.dump();
  auto done = blocked.get();
  ASSERT_EQ(done.status, 200) << done.body.dump();
  EXPECT_EQ(env_->approval().calls.load(), 1);
  // An empty user with the last field set to true marks server code: it acts for the account and
  // not for one person.
  CallerInfo server{alice_.account, "", true};
  // A second call is needed because the first has been approved and can no longer change state.
  // The far expiry date keeps time from playing any part.
  std::string other =
      env_->records().Put("agent_pending_tool_calls", {{"account", alice_.account},
                                                       {"user", alice_.user},
                                                       {"chat_id", done.body["chat_id"]},
                                                       {"tool_use_id", "t"},
                                                       {"tool_name", "approval_tool"},
                                                       {"state", "pending"},
                                                       {"expires_at", "2099-01-01 00:00:00.000Z"}});
  EXPECT_TRUE(store.Transition(other, &server, kPendingStateRejected));
}

// A live stream gives the stop route something real to hit, so a missing check would end alice's
// session and show up in the counts at the end.
TEST_F(AgentRoutesTest, AnotherAccountsOrAnotherUsersChatReadsAsMissingOnEveryRoute) {
  fake_.PushChatReply(OpenAIFake::TextReply("T"));
  fake_.PushStreamEvents(OpenAIFake::ToolCallStream("call_x", "approval_tool", json::object()));
  auto stream = env_->Api("POST", "/agent/chats/new/messages/stream", Send("go"), alice_.token);
  ASSERT_EQ(stream.status, 200) << stream.body.dump();
  std::string chat = stream.body["chat_id"], session = stream.body["session_id"];
  // Only the wait matters, not the id. Once the call is pending, the title and the stream have
  // both been requested, which makes the later count of two exact.
  WaitPendingId();
  auto eve = env_->NewUser("eve@example.com");
  auto bob = env_->NewUser("bob@example.com", alice_.account);
  const std::string stop = "/messages/stream/" + session + "/stop";
  // Each route answers a chat that is not the caller's exactly as one that does not exist,
  // whether it is another account's or another user's of the same account.
  struct Route {
    // A null body stands for a request without content.
    std::string method, suffix;
    json body;
  };
  const Route routes[] = {
      {"GET", "/history", nullptr},
      {"POST", "/messages", json{{"content", "x"}}},
      {"POST", "/messages/stream", json{{"content", "x"}}},
      {"POST", stop, nullptr},
  };
  for (const AgentEnv::User* who : {&eve, &bob}) {
    for (const Route& r : routes) {
      auto theirs = env_->Api(r.method, "/agent/chats/" + chat + r.suffix, r.body, who->token);
      // The same route and caller with a chat id that names nothing, as the reference for the
      // comparison.
      auto none =
          env_->Api(r.method, "/agent/chats/nosuchchat00000" + r.suffix, r.body, who->token);
      EXPECT_EQ(theirs.status, 404) << r.suffix << " " << theirs.body.dump();
      EXPECT_EQ(theirs.body["message"], "Chat not found.") << r.suffix;
      EXPECT_EQ(none.status, 404) << r.suffix;
      EXPECT_EQ(none.body, theirs.body) << r.suffix;
    }
  }
  // Neither outsider's stop reached the session.
  EXPECT_EQ(env_->sessions().Count(), 1u);
  EXPECT_EQ(fake_.CountRequests("/v1/chat/completions"), 2u);  // the title and the stream only
  // The same path works for the owner, so the refusals above were due to the caller and not to a
  // wrong path or session.
  EXPECT_EQ(env_->Api("POST", "/agent/chats/" + chat + stop, nullptr, alice_.token).status, 200);
}

// With two places per user and three in all, alice fills her two, bob takes the third, and carol
// is refused although she has no stream of her own.
TEST_F(AgentRoutesTest, StreamedSendsAreCappedPerUserAndInAllBeforeAnyWork) {
  testing::EnvOptions options;
  options.limits = StreamLimits{2, 3};
  Start(options);
  // Every stream calls the tool that waits for approval, so each stays live.
  fake_.SetChatReply(OpenAIFake::TextReply("Title"));
  fake_.SetStreamEvents(OpenAIFake::ToolCallStream("call_c", "approval_tool", json::object()));
  // One agent per account. Bob shares alice's entry, while carol's agent is created on her first
  // attempt and used again on her second.
  std::map<std::string, std::string> agents = {{alice_.account, agent_}};
  auto stream = [&](const AgentEnv::User& who) {
    // Looking up an account that is not in the map inserts an empty id, and the reference lets the
    // next line fill it in place.
    std::string& agent = agents[who.account];
    if (agent.empty()) agent = env_->NewAgent(who.account);
    return env_->Api("POST", "/agent/chats/new/messages/stream",
                     {{"content", "wait"}, {"options", {{"agent_id", agent}}}}, who.token);
  };
  auto chats = [&] { return *env_->store().CountRecords("agent_chats"); };
  auto first = stream(alice_);
  ASSERT_EQ(first.status, 200) << first.body.dump();
  ASSERT_EQ(stream(alice_).status, 200);
  // Lets both streams come to rest before the counts are taken. Until then their model requests
  // could still be arriving and would be blamed on the refused send.
  ASSERT_TRUE(AgentEnv::Eventually(
      [&] { return *env_->store().CountRecords("agent_pending_tool_calls") == 2; }));
  const int64_t chats_before = chats();
  const size_t model_calls = fake_.Requests().size();
  // Alice's third send: one place is still free overall, so it is her own limit that refuses it.
  auto over = stream(alice_);
  EXPECT_EQ(over.status, 429) << over.body.dump();
  EXPECT_EQ(over.body["message"], std::string(kTooManyUserStreamsMessage));
  // Another user of the account has a place of their own, until all places are taken.
  auto bob = env_->NewUser("bob@example.com", alice_.account);
  // Bob belongs to the same account as alice, which shows that the limit counts users and not
  // accounts.
  ASSERT_EQ(stream(bob).status, 200);
  auto carol = env_->NewUser("carol@example.com");
  auto full = stream(carol);
  EXPECT_EQ(full.status, 429) << full.body.dump();
  EXPECT_EQ(full.body["message"], std::string(kTooManyStreamsMessage));
  // Two of alice's and one of bob's; the refused sends hold no place.
  EXPECT_EQ(env_->sessions().ReservedStreams(), 3u);
  // A refused send made nothing: no chat, no model call, no message.
  EXPECT_EQ(chats(), chats_before + 1);  // bob's
  // Bob's stream has to reach its approval wait before the model requests are counted again.
  ASSERT_TRUE(AgentEnv::Eventually(
      [&] { return *env_->store().CountRecords("agent_pending_tool_calls") == 3; }));
  EXPECT_EQ(fake_.Requests().size(), model_calls + 2);  // bob's title and stream
  // A send that ends gives its place back.
  std::string path = "/agent/chats/" + first.body["chat_id"].get<std::string>() +
                     "/messages/stream/" + first.body["session_id"].get<std::string>() + "/stop";
  ASSERT_EQ(env_->Api("POST", path, nullptr, alice_.token).status, 200);
  // The place may be given back a little after the stop is answered, so the test waits for the
  // count to fall from 3 to 2 before carol tries again.
  ASSERT_TRUE(AgentEnv::Eventually([&] { return env_->sessions().ReservedStreams() == 2; }));
  EXPECT_EQ(stream(carol).status, 200);
}

// Rows are written as an earlier process would have left them. No send is waiting for them any
// more, so an approval could lead to nothing, and starting the sessions must close them.
TEST_F(AgentRoutesTest, CallsLeftPendingByAnEarlierRunExpireAtStart) {
  std::string chat = env_->records().Put(
      "agent_chats", {{"account", alice_.account}, {"user", alice_.user}, {"status", "active"}});
  std::vector<std::string> left;
  // The first two are pending and the third already rejected. All expire in 2099, so a change to
  // "expired" can only come from the start and not from the clock.
  for (int i = 0; i < 3; ++i)
    left.push_back(env_->records().Put("agent_pending_tool_calls",
                                       {{"account", alice_.account},
                                        {"user", alice_.user},
                                        {"chat_id", chat},
                                        {"tool_use_id", "t" + std::to_string(i)},
                                        {"tool_name", "approval_tool"},
                                        {"state", i == 2 ? "rejected" : "pending"},
                                        {"expires_at", "2099-01-01 00:00:00.000Z"}}));
  // Called directly to play the part of a process start, after the rows are in place.
  ASSERT_TRUE(env_->sessions().Start(base::Context::Background()));
  EXPECT_EQ(PendingState(left[0]), "expired");
  EXPECT_EQ(PendingState(left[1]), "expired");
  // Only pending calls are expired; a decision already made is kept.
  EXPECT_EQ(PendingState(left[2]), "rejected");
  auto late =
      env_->Api("POST", "/agent/pending-tool-calls/" + left[0] + "/approve", nullptr, alice_.token);
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.body["message"], "Validation_failed: pending tool call is no longer pending.");
}

// A policy with a wrong type or an unknown word is refused when it is saved, with a message that
// gives the path of the first problem.
TEST_F(AgentRoutesTest, AToolConfigTheChatCouldOnlyReadLenientlyIsRefusedOnSave) {
  // Saves through the public records API with the user's token, so the check runs as it would for
  // any client.
  auto create = [&](const json& config) {
    json body = {{"account", alice_.account}, {"name", "a"}, {"system_prompt", "p"}};
    // Assigned separately so that a config of any JSON shape, including a list or null, goes in
    // exactly as the case gives it.
    body["tool_config"] = config;
    return env_->Request("POST", "/api/collections/agents/records", body, alice_.token);
  };
  struct Case {
    json config;
    std::string problem;  // empty: stored
  };
  const json action = {{"name", "read"}, {"mode", "excluded"}};
  // The words are matched by case, so "Deny" and "Excluded" are refused. Indexes in the path start
  // at 0: the last refusal is in the second entry's first tool, hence entries[1].tools[0]. An
  // unknown key and a null list of entries are accepted.
  const Case cases[] = {
      {json{{"allow_all", "true"}}, "tool_config.allow_all must be true or false"},
      {json::array(), "tool_config must be an object"},
      {json{{"allow_all", false}, {"default_for_unlisted", "Deny"}},
       "tool_config.default_for_unlisted must be one of empty, \"allow\", \"deny\""},
      {json{{"entries", {{"kind", "internal"}}}}, "tool_config.entries must be a list"},
      {json{{"entries", {"document_tool"}}}, "tool_config.entries[0] must be an object"},
      {json{{"entries", {{{"kind", "internal"}, {"tool_name", 7}}}}},
       "tool_config.entries[0].tool_name must be a string"},
      {json{{"entries",
             {{{"kind", "internal"}, {"tool_name", "document_tool"}, {"actions", {action}}},
              {{"kind", "mcp"},
               {"server_id", "s1"},
               {"tools", {{{"name", "x"}, {"mode", "Excluded"}}}}}}}},
       "tool_config.entries[1].tools[0].mode must be one of empty, \"whitelisted\", "
       "\"requires_approval\", \"excluded\""},
      // What the web front end writes, and no policy at all.
      {json{{"allow_all", true},
            {"default_for_unlisted", "allow"},
            {"entries",
             {{{"kind", "internal"}, {"tool_name", "document_tool"}, {"actions", {action}}}}}},
       ""},
      {json{{"allow_all", false}, {"entries", nullptr}, {"future_key", 1}}, ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    auto r = create(c.config);
    if (c.problem.empty()) {
      EXPECT_EQ(r.status, 200) << r.body.dump();
      continue;
    }
    EXPECT_EQ(r.status, 400) << r.body.dump();
    // The fixed start, the case's problem and a full stop make up the whole message.
    std::string message = "Invalid tool_config: " + c.problem + ".";
    EXPECT_EQ(r.body["message"], message);
    // The error is also attached to the field, which lets a form show it in the right place.
    EXPECT_EQ(r.body["data"]["tool_config"]["code"], "validation_invalid_tool_config");
  }
  // An update is checked when it changes the policy; a stored policy from before is left alone
  // by an update of another field.
  std::string stored = env_->records().Put("agents", {{"account", alice_.account},
                                                      {"name", "old"},
                                                      {"system_prompt", "p"},
                                                      {"tool_config", {{"allow_all", "yes"}}}});
  const std::string path = "/api/collections/agents/records/" + stored;
  // The stored policy has the text "yes" for allow_all, which would be refused if it were sent
  // now. The rename passes because it does not touch the policy.
  EXPECT_EQ(env_->Request("PATCH", path, {{"name", "renamed"}}, alice_.token).status, 200);
  // A number is not taken for a truth value, so 1 is refused just as a string is.
  auto bad = env_->Request("PATCH", path, {{"tool_config", {{"allow_all", 1}}}}, alice_.token);
  EXPECT_EQ(bad.status, 400) << bad.body.dump();
  EXPECT_EQ(bad.body["message"],
            "Invalid tool_config: tool_config.allow_all must be true or false.");
  // A correct policy can replace the old invalid one, so such an agent can be repaired through the
  // same API.
  EXPECT_EQ(
      env_->Request("PATCH", path, {{"tool_config", {{"allow_all", true}}}}, alice_.token).status,
      200);
}

}  // namespace
}  // namespace tallowfen::agent
