// The agent chat on the real binary against what a hostile or careless client does: another
// account and another user of the account reaching a chat, a stream or a pending tool call; a
// flood of streamed sends and streamed answers; a server killed while a tool call waits for its
// decision; a stop just before a call's approval wait. Also every built-in tool's own progress
// titles in a chat's history, and a reopened chat answered by the agent it was started with.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "e2e/harness.h"
#include "e2e/owner_fixture.h"
#include "fakes/openai_fake.h"
#include "testing/wait.h"

namespace tallowfen::e2e {
namespace {

using fakes::OpenAIFake;
using nlohmann::json;

constexpr char kKey[] = "sk-e2e-agent-hostile";
constexpr char kPassword[] = "password123";
constexpr int kPerUser = 4;
constexpr int kTotal = 6;

bool WaitFor(const std::function<bool()>& probe,
             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return testing::WaitFor(probe, timeout, std::chrono::milliseconds(50));
}

// What the process holds: threads, open descriptors, resident memory.
struct Footprint {
  int64_t threads = -1;
  int64_t descriptors = -1;
  int64_t rss_kb = -1;
  std::string Text() const {
    return fmt::format("threads {}, descriptors {}, RSS {} kB", threads, descriptors, rss_kb);
  }
};
Footprint FootprintOf(pid_t pid) {
  Footprint f;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) f.threads = std::stoll(line.substr(8));
    if (line.starts_with("VmRSS:")) f.rss_kb = std::stoll(line.substr(6));
  }
  std::error_code ec;
  f.descriptors = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++f.descriptors;
  return f;
}

class AgentHostileTest : public OwnerServerTest {
 protected:
  void SetUp() override {
    OwnerServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fake_.SetEmbeddingWidth(768);
    fake_.SetChatReply(OpenAIFake::TextReply("A chat"));
    ServerOptions o;
    o.config.llm_provider = "openai";
    o.config.llm_url = fake_.base_url();
    o.config.llm_api_key = kKey;
    o.config.log_level = "debug";  // each tool call's handling
    // One account may take every place here: these tests are of the per-user and server caps.
    o.config.extra_yaml = fmt::format(
        "agent:\n  max_streams_per_user: {}\n  max_streams: {}\n  max_streams_per_account: {}\n"
        "search:\n  max_streams_per_user: {}\n  max_streams: {}\n"
        "  max_streams_per_account: {}\n",
        kPerUser, kTotal, kTotal, kPerUser, kTotal, kTotal);
    ASSERT_NO_FATAL_FAILURE(StartWithOwner(std::move(o)));
    account_ = owner_.record.value("account", "");
    ASSERT_NO_FATAL_FAILURE(SignInAdminMemberAndStranger(&admin_, &member_, &stranger_));
  }

  std::string Create(std::string_view collection, json body, const Session& who) {
    HttpReply r = HttpJson("POST", Records(collection), body, who.Auth());
    EXPECT_EQ(r.status, 200) << collection << ": " << r.body;
    return r.Json().value("id", "");
  }
  // An agent of the owner's account; document_tool's "info" waits for approval when asked.
  std::string NewAgent(bool approval) {
    json config = {{"allow_all", true}, {"default_for_unlisted", "allow"}};
    if (approval)
      config["entries"] = {{{"kind", "internal"},
                            {"tool_name", "document_tool"},
                            {"actions", {{{"name", "info"}, {"mode", "requires_approval"}}}}}};
    return Create("agents",
                  {{"account", account_},
                   {"name", approval ? "careful" : "helper"},
                   {"system_prompt", "You help."},
                   {"tool_config", config}},
                  owner_);
  }
  // A workspace of the owner with a text document "notes.md"; the document's id.
  std::string NewDocument() {
    std::string ws = Create("vq_workspaces", {{"name", "Harbour"}, {"account", account_}}, owner_);
    return Create("vq_documents",
                  {{"workspace_id", ws},
                   {"account", account_},
                   {"name", "notes.md"},
                   {"title", "notes.md"},
                   {"path", "notes.md"},
                   {"status", "processed"},
                   {"text_content", "The harbour opens at dawn."}},
                  owner_);
  }
  HttpReply Stream(const std::string& chat, const std::string& agent, const Session& who,
                   const std::string& content = "Tell me about the notes.") {
    return CallApi("POST", fmt::format("/agent/chats/{}/messages/stream", chat),
                   {{"content", content}, {"options", {{"agent_id", agent}}}}, who);
  }
  // The owner's pending tool calls, as the record API lists them.
  json PendingOf(const Session& who) {
    HttpReply r = Http("GET", Records("agent_pending_tool_calls"), who.Auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("items", json::array());
  }
  std::string WaitForPending() {
    std::string id;
    EXPECT_TRUE(WaitFor([&] {
      json items = PendingOf(owner_);
      for (const json& p : items)
        if (p.value("state", "") == "pending") id = p.value("id", "");
      return !id.empty();
    })) << server_->Stderr().substr(0, 4000);
    return id;
  }
  // The events of the chat's history once it holds the answer `text`.
  json HistoryHolding(const std::string& chat, const std::string& text) {
    json events;
    EXPECT_TRUE(WaitFor([&] {
      HttpReply h = CallApi("GET", fmt::format("/agent/chats/{}/history", chat), nullptr, owner_);
      events = h.Json().value("events", json::array());
      return h.body.find("\"" + text + "\"") != std::string::npos;
    })) << events.dump()
        << server_->Stderr().substr(0, 4000);
    return events;
  }
  bool StillServing() const { return Http("GET", server_->Url("/api/health")).status == 200; }

  OpenAIFake fake_{kKey};
  std::string account_;
  Session admin_, member_, stranger_;
};

TEST_F(AgentHostileTest, ABuiltInToolsOwnTitleReachesTheChatHistory) {
  const std::string doc = NewDocument();
  const std::string agent = NewAgent(false);
  fake_.PushStreamEvents(OpenAIFake::ToolCallStream("call_1", "document_tool",
                                                    {{"action", "info"}, {"document_id", doc}}));
  fake_.PushStreamEvents(OpenAIFake::TextStream({"It holds one line."}));
  HttpReply sent = Stream("new", agent, owner_);
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string chat = sent.Json().value("chat_id", "");
  const json events = HistoryHolding(chat, "It holds one line.");
  const json* tool = nullptr;
  for (const json& e : events)
    if (e.value("type", "") == "tool_execution") tool = &e["tool_execution"];
  ASSERT_NE(tool, nullptr) << events.dump();
  EXPECT_EQ(tool->value("tool_name", ""), "document_tool");
  EXPECT_EQ(tool->value("status", ""), "completed");
  // The document tool's own words, not the generic "Checking Document Tool result...".
  EXPECT_EQ(tool->value("title", ""), "Retrieved document info in 'notes.md'") << tool->dump();
}

// Every built-in tool, called in a streamed and in a synchronous send: each call's title in the
// stored history is the tool's own (or the generic one for a tool without titles of its own).
TEST_F(AgentHostileTest, EveryBuiltInToolsOwnTitlesReachTheChatHistory) {
  const std::string doc = NewDocument();
  const std::string ws =
      Http("GET", Records("vq_documents", doc), owner_.Auth()).Json().value("workspace_id", "");
  const std::string agent = NewAgent(false);
  struct Call {
    std::string tool;
    json arguments;
    std::string title;
  };
  const Call calls[] = {
      {"document_tool",
       {{"action", "info"}, {"document_id", doc}},
       "Retrieved document info in 'notes.md'"},
      {"workspace_tool", {{"action", "list"}, {"workspace_id", ws}}, "Found 1 document(s)"},
      {"workspace_tool", {{"action", "info"}, {"workspace_id", ws}}, "Workspace inspected"},
      {"metadata_tool",
       {{"action", "list"}, {"document_id", doc}},
       "Checking Metadata Tool result..."},
      {"search_tool",
       {{"scope", "selected_documents"},
        {"query", "harbour"},
        {"document_ids", {doc}},
        {"workspace_ids", {ws}}},
       ""},
      {"workflow_tool",
       {{"action", "validate_yaml"}, {"yaml", "name: x\n"}},
       "Checking Workflow Tool result..."},
  };
  // A streamed send, as the web app makes, and a synchronous one, as a workflow's agent step.
  for (bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "synchronous");
    int n = 0;
    for (const Call& c : calls) {
      const std::string id = fmt::format("call_{}{}", streamed ? "s" : "y", n++);
      if (streamed)
        fake_.PushStreamEvents(OpenAIFake::ToolCallStream(id, c.tool, c.arguments));
      else
        fake_.PushChatReply(OpenAIFake::ToolCallReply(id, c.tool, c.arguments));
    }
    if (streamed)
      fake_.PushStreamEvents(OpenAIFake::TextStream({"All done."}));
    else
      fake_.PushChatReply(OpenAIFake::TextReply("All done."));
    HttpReply sent =
        streamed
            ? Stream("new", agent, owner_)
            : CallApi("POST", "/agent/chats/new/messages",
                      {{"content", "Use every tool."}, {"options", {{"agent_id", agent}}}}, owner_);
    ASSERT_EQ(sent.status, 200) << sent.body;
    const std::string chat = sent.Json().value("chat_id", "");
    const json events = HistoryHolding(chat, "All done.");
    std::vector<json> tools;
    for (const json& e : events)
      if (e.value("type", "") == "tool_execution") tools.push_back(e["tool_execution"]);
    ASSERT_EQ(tools.size(), std::size(calls)) << events.dump();
    for (size_t i = 0; i < tools.size(); ++i) {
      SCOPED_TRACE(calls[i].tool + " " + calls[i].arguments.dump());
      EXPECT_EQ(tools[i].value("tool_name", ""), calls[i].tool);
      EXPECT_EQ(tools[i].value("status", ""), "completed") << tools[i].dump();
      const std::string title = tools[i].value("title", "");
      EXPECT_FALSE(title.starts_with("Used ")) << tools[i].dump();
      if (!calls[i].title.empty()) {
        EXPECT_EQ(title, calls[i].title) << tools[i].dump();
      }
    }
  }
}

// A chat opened again goes on with the agent it was started with, not the account's default
// agent, unless a send names another; the scripted model records which model each call asked
// for.
TEST_F(AgentHostileTest, AReopenedChatIsAnsweredByItsOwnAgent) {
  const std::string helper = Create("agents",
                                    {{"account", account_},
                                     {"name", "Tool helper"},
                                     {"system_prompt", "You are the tool helper."},
                                     {"llm_model", "helper-model"}},
                                    owner_);
  const std::string fallback = Create("agents",
                                      {{"account", account_},
                                       {"name", "Everyday"},
                                       {"system_prompt", "You are the everyday agent."},
                                       {"llm_model", "everyday-model"}},
                                      owner_);
  HttpReply set = HttpJson("PATCH", Records("accounts", account_), {{"default_agent", fallback}},
                           admin_.Auth());
  ASSERT_EQ(set.status, 200) << set.body;
  // The model of the last call to the model whose messages hold `needle`.
  auto model_for = [&](std::string_view needle) {
    std::string model;
    for (const auto& r : fake_.Requests())
      if (r.path.starts_with("/v1/chat/completions") && r.body.is_object() &&
          r.body.dump().find(needle) != std::string::npos)
        model = r.body.value("model", "");
    return model;
  };
  fake_.PushChatReply(OpenAIFake::TextReply("Hello."));
  fake_.PushChatReply(OpenAIFake::TextReply("Greeting"));
  HttpReply first = CallApi("POST", "/agent/chats/new/messages",
                            {{"content", "Hi"}, {"options", {{"agent_id", helper}}}}, owner_);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string chat = first.Json().value("chat_id", "");
  json record = Http("GET", Records("agent_chats", chat), owner_.Auth()).Json();
  EXPECT_EQ(record["context"].value("agent_id", ""), helper) << record.dump();

  // Opened again from the chat list: the web app names no agent.
  fake_.PushChatReply(OpenAIFake::TextReply("Still here."));
  HttpReply again = CallApi("POST", fmt::format("/agent/chats/{}/messages", chat),
                            {{"content", "Still there?"}}, owner_);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(model_for("Still there?"), "helper-model");
  // Streamed, as the web app sends.
  fake_.PushStreamEvents(OpenAIFake::TextStream({"Yes."}));
  HttpReply streamed = CallApi("POST", fmt::format("/agent/chats/{}/messages/stream", chat),
                               {{"content", "Still there? (streamed)"}}, owner_);
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  ASSERT_TRUE(WaitFor([&] { return !model_for("(streamed)").empty(); }));
  EXPECT_EQ(model_for("(streamed)"), "helper-model");
  // A send that names another agent is answered by that one.
  fake_.PushChatReply(OpenAIFake::TextReply("Everyday here."));
  HttpReply named = CallApi(
      "POST", fmt::format("/agent/chats/{}/messages", chat),
      {{"content", "Still there? (everyday)"}, {"options", {{"agent_id", fallback}}}}, owner_);
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(model_for("(everyday)"), "everyday-model");
}

// A stop that lands after the model asked for a tool and before the call's approval wait
// begins: the call is never offered for approval and never runs, and the send's stream place is
// free at once. The test holds the database's writer while the server stores the tool-call
// message, so that the stop lands exactly there.
TEST_F(AgentHostileTest, AStopBeforeTheApprovalWaitRunsNoToolAndFreesItsPlace) {
  const std::string doc = NewDocument();
  const std::string agent = NewAgent(true);
  // Every later streamed reply takes 20 seconds, so the sends of the place check stay live.
  std::vector<std::string> pieces(100, "word ");
  fake_.SetStreamEvents(OpenAIFake::TextStream(pieces), std::chrono::milliseconds(200));
  // The model's tool name carries a channel tag, which the server repairs (and logs) as the
  // first step of handling the call, just before it stores the call.
  fake_.PushStreamEvents(OpenAIFake::ToolCallStream("call_w", "document_tool<|channel|>commentary",
                                                    {{"action", "info"}, {"document_id", doc}}));
  fake_.PushChatReply(OpenAIFake::TextReply("A title"));
  DataDb db(server_->DataDir() / "data.db", DataDb::Mode::kReadWrite);
  ASSERT_TRUE(db.ok());
  HttpReply sent = Stream("new", agent, owner_);
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string chat = sent.Json().value("chat_id", "");
  const std::string session = sent.Json().value("session_id", "");
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& r : fake_.Requests())
      if (r.body.is_object() && r.body.value("stream", false)) return true;
    return false;
  }));
  ASSERT_TRUE(WaitFor([&] {
    return Http("GET", Records("agent_chats", chat), owner_.Auth()).Json().value("title", "") ==
           "A title";
  }));
  // Taken once the send's stream has been asked for and its title stored.
  ASSERT_EQ(db.Exec("BEGIN IMMEDIATE"), "");
  // The server has begun to handle the call: it logs that just before it stores the call, which
  // waits for the writer.
  ASSERT_TRUE(WaitFor([&] { return HasLogMessage(server_->Stderr(), "Handling tool call"); }))
      << server_->Stderr().substr(0, 4000);
  HttpReply stopped =
      CallApi("POST", fmt::format("/agent/chats/{}/messages/stream/{}/stop", chat, session),
              nullptr, owner_);
  ASSERT_EQ(db.Exec("ROLLBACK"), "");
  ASSERT_EQ(stopped.status, 200) << stopped.body;

  // The send ends with the stop: the call neither waits for approval nor runs.
  ASSERT_TRUE(WaitFor([&] {
    return HasLogMessage(server_->Stderr(), "Streaming session ended after a stop");
  })) << server_->Stderr().substr(0, 4000);
  // Its place is free: the owner has every place of the cap again.
  for (int i = 1; i < kPerUser; ++i)
    ASSERT_EQ(Stream("new", agent, owner_, "A fresh question").status, 200) << i;
  EXPECT_TRUE(WaitFor([&] { return Stream("new", agent, owner_, "One more").status == 200; }))
      << server_->Stderr().substr(0, 4000);
  EXPECT_TRUE(PendingOf(owner_).empty()) << PendingOf(owner_).dump();
  EXPECT_TRUE(StillServing());
}

TEST_F(AgentHostileTest, APendingCallIsItsChatOwnersAlone) {
  const std::string doc = NewDocument();
  const std::string agent = NewAgent(true);
  fake_.PushStreamEvents(OpenAIFake::ToolCallStream("call_p", "document_tool",
                                                    {{"action", "info"}, {"document_id", doc}}));
  fake_.PushStreamEvents(OpenAIFake::TextStream({"Done."}));
  HttpReply sent = Stream("new", agent, owner_);
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string chat = sent.Json().value("chat_id", "");
  const std::string session = sent.Json().value("session_id", "");
  const std::string pending = WaitForPending();
  ASSERT_FALSE(pending.empty());

  // Another user of the account, and another account, get what an id of nothing gets.
  HttpReply nothing =
      CallApi("POST", "/agent/pending-tool-calls/nosuchpending00/approve", nullptr, member_);
  EXPECT_EQ(nothing.status, 404) << nothing.body;
  EXPECT_EQ(nothing.Json().value("message", ""), "Pending tool call not found.");
  for (const Session* who : {&member_, &stranger_}) {
    for (const char* decision : {"approve", "reject"}) {
      HttpReply r = CallApi(
          "POST", fmt::format("/agent/pending-tool-calls/{}/{}", pending, decision), nullptr, *who);
      EXPECT_EQ(r.status, 404) << decision << ": " << r.body;
      EXPECT_EQ(r.Json(), nothing.Json()) << decision;
    }
    EXPECT_TRUE(PendingOf(*who).empty());
    EXPECT_EQ(Http("GET", Records("agent_pending_tool_calls", pending), who->Auth()).status, 404);
  }
  // Nor does the other user stop the owner's stream: to them the chat does not exist.
  const std::string stop = fmt::format("/agent/chats/{}/messages/stream/{}/stop", chat, session);
  HttpReply stopped = CallApi("POST", stop, nullptr, member_);
  EXPECT_EQ(stopped.status, 404) << stopped.body;
  EXPECT_EQ(stopped.Json().value("message", ""), "Chat not found.");

  ASSERT_EQ(PendingOf(owner_).size(), 1u);
  HttpReply approved = CallApi("POST", fmt::format("/agent/pending-tool-calls/{}/approve", pending),
                               nullptr, owner_);
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_TRUE(WaitFor([&] {
    HttpReply h = CallApi("GET", fmt::format("/agent/chats/{}/history", chat), nullptr, owner_);
    return h.body.find("\"Done.\"") != std::string::npos;
  })) << server_->Stderr().substr(0, 4000);
  EXPECT_TRUE(StillServing());
}

TEST_F(AgentHostileTest, AnotherAccountsRecordsAreRefusedWithEachRoutesOwnAnswer) {
  const std::string doc = NewDocument();
  const std::string ws =
      Http("GET", Records("vq_documents", doc), owner_.Auth()).Json().value("workspace_id", "");
  const std::string agent = NewAgent(true);
  fake_.PushStreamEvents(OpenAIFake::ToolCallStream("call_q", "document_tool",
                                                    {{"action", "info"}, {"document_id", doc}}));
  HttpReply sent = Stream("new", agent, owner_);
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string chat = sent.Json().value("chat_id", "");
  const std::string session = sent.Json().value("session_id", "");
  const std::string pending = WaitForPending();
  const size_t model_calls = fake_.Requests().size();

  struct Probe {
    std::string name, method, path;
    json body;
    int status;
    std::string message;
    bool chat_route = false;  // answered so to another user of the account too
  };
  const Probe probes[] = {
      {"history", "GET", fmt::format("/agent/chats/{}/history", chat), nullptr, 404,
       "Chat not found.", true},
      {"send",
       "POST",
       fmt::format("/agent/chats/{}/messages", chat),
       {{"content", "mine"}},
       404,
       "Chat not found.",
       true},
      {"streamed send",
       "POST",
       fmt::format("/agent/chats/{}/messages/stream", chat),
       {{"content", "mine"}},
       404,
       "Chat not found.",
       true},
      {"stop", "POST", fmt::format("/agent/chats/{}/messages/stream/{}/stop", chat, session),
       nullptr, 404, "Chat not found.", true},
      {"keyword search",
       "POST",
       "/search",
       {{"query", "harbour"}, {"search_type", "keyword"}, {"workspace_ids", {ws}}},
       403,
       "No access to the requested workspaces."},
      {"download", "GET", fmt::format("/workspaces/{}/documents/{}/download", ws, doc), nullptr,
       404, "Document not found."},
      {"approve", "POST", fmt::format("/agent/pending-tool-calls/{}/approve", pending), nullptr,
       404, "Pending tool call not found."},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.name);
    HttpReply r = CallApi(p.method, p.path, p.body, stranger_);
    EXPECT_EQ(r.status, p.status) << r.body;
    EXPECT_EQ(r.Json().value("message", ""), p.message) << r.body;
    // Another user of the same account gets exactly the same answer on every chat route.
    if (p.chat_route) {
      HttpReply m = CallApi(p.method, p.path, p.body, member_);
      EXPECT_EQ(m.status, r.status) << m.body;
      EXPECT_EQ(m.Json(), r.Json()) << m.body;
    }
  }
  // Nothing of the owner's was touched: the call still waits, no model was asked.
  EXPECT_EQ(PendingOf(owner_).size(), 1u);
  EXPECT_EQ(fake_.Requests().size(), model_calls);
  EXPECT_TRUE(StillServing());
}

TEST_F(AgentHostileTest, ACallLeftWaitingByAKilledServerExpiresAtTheNextStart) {
  const std::string doc = NewDocument();
  const std::string agent = NewAgent(true);
  fake_.PushStreamEvents(OpenAIFake::ToolCallStream("call_k", "document_tool",
                                                    {{"action", "info"}, {"document_id", doc}}));
  ASSERT_EQ(Stream("new", agent, owner_).status, 200);
  const std::string pending = WaitForPending();
  ASSERT_FALSE(pending.empty());

  server_->process()->Signal(SIGKILL);
  EXPECT_EQ(server_->process()->Wait(), 128 + SIGKILL);
  ASSERT_TRUE(server_->Start()) << server_->Stderr();
  HttpReply late = CallApi("POST", fmt::format("/agent/pending-tool-calls/{}/approve", pending),
                           nullptr, owner_);
  EXPECT_EQ(late.status, 400) << late.body;
  EXPECT_EQ(late.Json().value("message", ""),
            "Validation_failed: pending tool call is no longer pending.");
  json record = Http("GET", Records("agent_pending_tool_calls", pending), owner_.Auth()).Json();
  EXPECT_EQ(record.value("state", ""), "expired") << record.dump();
  EXPECT_TRUE(
      FindLogEntry(server_->Stderr(), {{"message",
                                        "Expired pending tool calls whose send ended with an "
                                        "earlier run"},
                                       {"count", 1}}))
      << server_->Stderr().substr(0, 4000);
  EXPECT_TRUE(StillServing());
}

TEST_F(AgentHostileTest, StreamsAreCappedPerUserAndInAllWhileOthersAreServed) {
  const std::string agent = NewAgent(false);
  // Every streamed reply takes 20 seconds to arrive, so the sends stay live.
  std::vector<std::string> pieces(100, "word ");
  fake_.SetStreamEvents(OpenAIFake::TextStream(pieces), std::chrono::milliseconds(200));
  const pid_t pid = server_->process()->pid();
  const Footprint idle = FootprintOf(pid);

  for (int i = 0; i < kPerUser; ++i) ASSERT_EQ(Stream("new", agent, owner_).status, 200) << i;
  HttpReply over = Stream("new", agent, owner_);
  EXPECT_EQ(over.status, 429) << over.body;
  EXPECT_EQ(over.Json().value("message", ""),
            "You have too many replies streaming at once; wait for one to finish or stop it, "
            "then try again.");
  for (int i = kPerUser; i < kTotal; ++i) ASSERT_EQ(Stream("new", agent, member_).status, 200);
  // Each live send has asked for its chat's title and started its stream.
  ASSERT_TRUE(WaitFor([&] { return fake_.CountRequests("/v1/chat/completions") >= 2 * kTotal; }));
  const Footprint at_cap = FootprintOf(pid);
  const size_t chats = fake_.CountRequests("/v1/chat/completions");

  // A flood from one user: each answered 429 before anything is made or asked.
  for (int i = 0; i < 200; ++i) {
    HttpReply r = Stream("new", agent, i % 2 ? member_ : owner_);
    ASSERT_EQ(r.status, 429) << i << ": " << r.body;
  }
  HttpReply full = Stream("new", "", stranger_);
  EXPECT_EQ(full.status, 429) << full.body;
  EXPECT_EQ(full.Json().value("message", ""),
            "The server is streaming too many replies right now; try again in a moment.");
  // Streamed search answers have their own cap, checked before the search.
  for (int i = 0; i < kPerUser; ++i) {
    HttpReply r = CallApi(
        "POST", "/search/stream",
        {{"query", "harbour"}, {"search_type", "keyword"}, {"generate_response", true}}, stranger_);
    ASSERT_EQ(r.status, 200) << i << ": " << r.body;
  }
  HttpReply answers = CallApi(
      "POST", "/search/stream",
      {{"query", "harbour"}, {"search_type", "keyword"}, {"generate_response", true}}, stranger_);
  EXPECT_EQ(answers.status, 429) << answers.body;
  EXPECT_EQ(answers.Json().value("message", ""),
            "You have too many search answers streaming at once; wait for one to finish, then try "
            "again.");
  // Another account is served meanwhile.
  EXPECT_EQ(Http("GET", Records("vq_workspaces"), stranger_.Auth()).status, 200);
  EXPECT_EQ(CallApi("GET", "/agent/tool-catalog", nullptr, stranger_).status, 200);
  const Footprint after = FootprintOf(pid);
  EXPECT_EQ(fake_.CountRequests("/v1/chat/completions"), chats);
  // The refused sends hold nothing: no thread or descriptor per refusal.
  EXPECT_LE(after.threads, at_cap.threads + kPerUser + 8) << after.Text();
  EXPECT_LE(after.descriptors, at_cap.descriptors + 2 * kPerUser + 8) << after.Text();
  RecordProperty("idle", idle.Text());
  RecordProperty("at_cap", at_cap.Text());
  RecordProperty("after_flood", after.Text());
  std::cout << "idle: " << idle.Text() << "\nat the cap (" << kTotal
            << " streamed sends): " << at_cap.Text() << "\nafter 201 refused sends and " << kPerUser
            << " streamed answers: " << after.Text() << "\n";
  EXPECT_TRUE(StillServing());
}

}  // namespace
}  // namespace tallowfen::e2e
