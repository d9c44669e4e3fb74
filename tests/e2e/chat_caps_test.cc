// The caps on live chat sends and streamed search answers on the real binary, with a model server
// that does not answer: a stopped stream ends its model call and gives its place back at once;
// one account holds no more than its share while another account is served; synchronous sends
// count against the same caps as streamed ones, with the same answers; and those refusals are
// logged as the client's, not as the server's failures.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/harness.h"
#include "e2e/owner_fixture.h"
#include "fakes/openai_fake.h"
#include "testing/wait.h"

namespace tallowfen::e2e {
namespace {

using fakes::OpenAIFake;
using nlohmann::json;

constexpr char kCapsKey[] = "sk-e2e-chat-caps";
constexpr char kCapsPassword[] = "password123";
// Two live sends per user, three per account, five in all; the same for streamed answers.
constexpr int kCapsPerUser = 2;
constexpr int kCapsPerAccount = 3;
constexpr int kCapsTotal = 5;

constexpr std::string_view kUserFull =
    "You have too many replies streaming at once; wait for one to finish or stop it, then try "
    "again.";
constexpr std::string_view kAccountFull =
    "Your account has too many replies streaming at once; wait for one to finish or stop it, "
    "then try again.";
constexpr std::string_view kServerFull =
    "The server is streaming too many replies right now; try again in a moment.";
constexpr std::string_view kAccountAnswersFull =
    "Your account has too many search answers streaming at once; wait for one to finish, then "
    "try again.";

bool PollFor(const std::function<bool()>& probe,
             std::chrono::seconds timeout = std::chrono::seconds(30)) {
  return testing::WaitFor(probe, timeout, std::chrono::milliseconds(50));
}

class ChatCapsTest : public OwnerServerTest {
 protected:
  void SetUp() override {
    OwnerServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fake_.SetEmbeddingWidth(768);
    fake_.SetChatReply(OpenAIFake::TextReply("A chat"));
    ServerOptions o;
    o.config.llm_provider = "openai";
    o.config.llm_url = fake_.base_url();
    o.config.llm_api_key = kCapsKey;
    o.config.extra_yaml = fmt::format(
        "{}\n"
        "agent:\n  max_streams_per_user: {}\n  max_streams_per_account: {}\n  max_streams: {}\n"
        "search:\n  max_streams_per_user: {}\n  max_streams_per_account: {}\n"
        "  max_streams: {}\n",
        kQuickPipelineYaml, kCapsPerUser, kCapsPerAccount, kCapsTotal, kCapsPerUser,
        kCapsPerAccount, kCapsTotal);
    ASSERT_NO_FATAL_FAILURE(StartWithOwner(std::move(o)));
    account_ = owner_.record.value("account", "");
    ASSERT_NO_FATAL_FAILURE(SignInAdminMemberAndStranger(&admin_, &member_, &other_));
  }

  void TearDown() override {
    // Hung model calls end, so that the server's sends end before it is stopped.
    fake_.ReleaseChats();
    for (auto& t : waiting_) t.join();
  }

  HttpReply Stream(const Session& who, const std::string& chat = "new") const {
    return CallApi("POST", fmt::format("/agent/chats/{}/messages/stream", chat),
                   {{"content", "Tell me about the harbour."}}, who);
  }
  HttpReply Send(const Session& who, const std::string& chat = "new") const {
    return CallApi("POST", fmt::format("/agent/chats/{}/messages", chat),
                   {{"content", "Tell me about the harbour."}}, who);
  }
  HttpReply Stop(const std::string& chat, const std::string& session, const Session& who) const {
    return CallApi("POST", fmt::format("/agent/chats/{}/messages/stream/{}/stop", chat, session),
                   nullptr, who);
  }
  HttpReply Answer(const Session& who) const {
    return CallApi("POST", "/search/stream",
                   {{"query", "harbour"}, {"search_type", "keyword"}, {"generate_response", true}},
                   who);
  }
  // A synchronous send that waits for the held model on a thread of its own; its reply is
  // written to `out` when it ends (at the latest when the test releases the model).
  void SendInBackground(const Session& who, HttpReply* out) {
    waiting_.emplace_back([this, who, out] { *out = Send(who); });
  }
  // Waits until `n` model calls in all have begun to wait on the held model.
  void WaitForHeld(size_t n) {
    ASSERT_TRUE(PollFor([&] { return fake_.HeldChats() >= n; }))
        << fake_.HeldChats() << " held\n"
        << server_->Stderr().substr(0, 4000);
  }
  // A Markdown note of the owner's in a new workspace, run through the pipeline, so that a
  // keyword search of "harbour" finds it.
  void IngestNote() {
    const std::string ws = HttpJson("POST", Records("vq_workspaces"),
                                    {{"name", "Harbour"}, {"account", account_}}, owner_.Auth())
                               .Json()
                               .value("id", "");
    ASSERT_FALSE(ws.empty());
    const std::string text = "# Harbour\n\nThe harbour opens at dawn.\n";
    UploadedDocument up = UploadDocumentFile(*server_, owner_,
                                             {.workspace_id = ws,
                                              .account = account_,
                                              .filename = "harbour.md",
                                              .bytes = text,
                                              .checksum = fmt::format("{:064}", 1)});
    ASSERT_EQ(up.file.status, 200) << up.file.body;
    ASSERT_EQ(up.Count(), 1) << up.documents.dump();
    const std::string doc = up.DocumentId();
    HttpReply start = StartDocumentProcessing(*server_, owner_, ws, doc);
    ASSERT_EQ(start.status, 200) << start.body;
    ASSERT_TRUE(PollFor(
        [&] {
          return Http("GET", Records("vq_documents", doc), owner_.Auth())
                     .Json()
                     .value("status", "") == "processed";
        },
        std::chrono::seconds(120)))
        << server_->Stderr().substr(0, 4000);
  }
  static std::string Message(const HttpReply& r) { return r.Json().value("message", ""); }
  bool StillServing() const { return Http("GET", server_->Url("/api/health")).status == 200; }

  OpenAIFake fake_{kCapsKey};
  std::string account_;
  Session admin_, member_, other_;
  std::vector<std::thread> waiting_;
};

// A user at their cap stops one stream whose model call hangs: the call is cancelled (the model
// server sees its client leave) and the user's next send is accepted, for a stream stopped in
// its reply's model call and one stopped while its new chat's title was asked for.
TEST_F(ChatCapsTest, AStoppedStreamEndsItsHungModelCallAndFreesItsPlace) {
  // A chat of the owner's, answered before the model hangs.
  HttpReply first = Send(owner_);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string chat = first.Json().value("chat_id", "");
  ASSERT_FALSE(chat.empty()) << first.body;

  fake_.HoldChats();
  HttpReply in_reply = Stream(owner_, chat);  // asks for its reply at once
  ASSERT_EQ(in_reply.status, 200) << in_reply.body;
  WaitForHeld(1);
  HttpReply in_title = Stream(owner_);  // a new chat: asks for its title first
  ASSERT_EQ(in_title.status, 200) << in_title.body;
  WaitForHeld(2);
  HttpReply over = Stream(owner_);
  ASSERT_EQ(over.status, 429) << over.body;
  EXPECT_EQ(Message(over), kUserFull);

  struct {
    const HttpReply& sent;
    const char* where;
  } stops[] = {{in_reply, "in the reply's model call"}, {in_title, "in the title's model call"}};
  size_t abandoned = 0;
  size_t held = 2;
  for (const auto& s : stops) {
    SCOPED_TRACE(s.where);
    const std::string stopped_chat = s.sent.Json().value("chat_id", "");
    const std::string session = s.sent.Json().value("session_id", "");
    HttpReply stopped = Stop(stopped_chat, session, owner_);
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    // The hung call ends with the stop, not with the model's answer.
    ++abandoned;
    ASSERT_TRUE(PollFor([&] { return fake_.AbandonedChats() >= abandoned; }))
        << fake_.AbandonedChats() << " abandoned\n"
        << server_->Stderr().substr(0, 4000);
    // A second stop finds nothing left to stop and frees no second place.
    EXPECT_EQ(Stop(stopped_chat, session, owner_).status, 404);
    // The place is free again: the next send is accepted (it waits on the model in turn).
    HttpReply next;
    ASSERT_TRUE(PollFor([&] {
      next = Stream(owner_, chat);
      return next.status == 200;
    })) << next.body;
    WaitForHeld(++held);
  }
  // The owner holds their two places again, and no more.
  HttpReply still_over = Stream(owner_);
  EXPECT_EQ(still_over.status, 429) << still_over.body;
  EXPECT_EQ(Message(still_over), kUserFull);
  // A stop of a stream that is gone is the client's mistake: a warning, not the server's error.
  const json stop_failed = {{"message", "Failed to stop message stream session"}};
  json as_warning = stop_failed, as_error = stop_failed;
  as_warning["level"] = "warn";
  as_error["level"] = "error";
  EXPECT_TRUE(FindLogEntry(server_->Stderr(), as_warning)) << server_->Stderr().substr(0, 4000);
  EXPECT_FALSE(FindLogEntry(server_->Stderr(), as_error));
  EXPECT_TRUE(StillServing());
}

// Account A's two users hold every place A may have; a user of account B is served beside them
// until the server-wide cap, for streamed sends and streamed search answers alike.
TEST_F(ChatCapsTest, AnAccountHoldsOnlyItsShareAndAnotherAccountIsServed) {
  ASSERT_NO_FATAL_FAILURE(IngestNote());
  fake_.HoldChats();
  for (int i = 0; i < kCapsPerUser; ++i) ASSERT_EQ(Stream(owner_).status, 200) << i;
  ASSERT_EQ(Stream(member_).status, 200);
  HttpReply account_full = Stream(member_);
  ASSERT_EQ(account_full.status, 429) << account_full.body;
  EXPECT_EQ(Message(account_full), kAccountFull);
  WaitForHeld(kCapsPerAccount);

  // B is served while A is at its share.
  for (int i = 0; i < kCapsPerUser; ++i) {
    HttpReply b = Stream(other_);
    ASSERT_EQ(b.status, 200) << i << ": " << b.body;
  }
  // Now every place of the server is taken: a third account's user is told so.
  Session third = AddUserInNewAccount(*server_, admin_, "zoe@example.com", kCapsPassword, "Third");
  ASSERT_FALSE(third.token.empty()) << third.record.dump();
  HttpReply server_full = Stream(third);
  ASSERT_EQ(server_full.status, 429) << server_full.body;
  EXPECT_EQ(Message(server_full), kServerFull);

  // The refusals are the client's: logged as warnings, none as the server's failure.
  EXPECT_TRUE(PollFor([&] {
    return FindLogEntry(server_->Stderr(),
                        {{"message", "Failed to send message stream"}, {"level", "warn"}})
        .has_value();
  })) << server_->Stderr().substr(0, 4000);
  EXPECT_FALSE(FindLogEntry(server_->Stderr(),
                            {{"message", "Failed to send message stream"}, {"level", "error"}}))
      << server_->Stderr().substr(0, 4000);

  // Streamed search answers: A's share, then B beside it. Each answer of A is built from A's
  // note and waits on the held model, so it keeps its place.
  const size_t before_answers = fake_.HeldChats();
  for (const Session* who : {&owner_, &owner_, &member_}) {
    HttpReply a = Answer(*who);
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_FALSE(a.Json()["search_response"].value("results", json::array()).empty()) << a.body;
  }
  WaitForHeld(before_answers + kCapsPerAccount);
  HttpReply answers_full = Answer(member_);
  ASSERT_EQ(answers_full.status, 429) << answers_full.body;
  EXPECT_EQ(Message(answers_full), kAccountAnswersFull);
  HttpReply b_answer = Answer(other_);
  EXPECT_EQ(b_answer.status, 200) << b_answer.body;
  EXPECT_TRUE(StillServing());
}

// Synchronous sends take their places from the same caps as streamed ones and are refused past
// them with the same answers; each keeps its place until it has answered.
TEST_F(ChatCapsTest, SynchronousSendsAreRefusedPastTheSameCaps) {
  fake_.HoldChats();
  std::vector<HttpReply> replies(kCapsTotal);
  SendInBackground(owner_, &replies[0]);
  WaitForHeld(1);
  ASSERT_EQ(Stream(owner_).status, 200);  // the owner's second place
  WaitForHeld(2);
  HttpReply mine = Send(owner_);
  ASSERT_EQ(mine.status, 429) << mine.body;
  EXPECT_EQ(Message(mine), kUserFull);

  SendInBackground(member_, &replies[1]);
  WaitForHeld(3);
  HttpReply account_full = Send(member_);
  ASSERT_EQ(account_full.status, 429) << account_full.body;
  EXPECT_EQ(Message(account_full), kAccountFull);
  HttpReply account_stream = Stream(member_);
  ASSERT_EQ(account_stream.status, 429) << account_stream.body;
  EXPECT_EQ(Message(account_stream), kAccountFull);

  // Another account is served meanwhile, synchronously, up to the server's cap.
  SendInBackground(other_, &replies[2]);
  SendInBackground(other_, &replies[3]);
  WaitForHeld(5);
  Session third = AddUserInNewAccount(*server_, admin_, "zoe@example.com", kCapsPassword, "Third");
  ASSERT_FALSE(third.token.empty()) << third.record.dump();
  HttpReply server_full = Send(third);
  ASSERT_EQ(server_full.status, 429) << server_full.body;
  EXPECT_EQ(Message(server_full), kServerFull);
  EXPECT_TRUE(
      FindLogEntry(server_->Stderr(), {{"message", "Failed to send message"}, {"level", "warn"}}))
      << server_->Stderr().substr(0, 4000);
  EXPECT_FALSE(
      FindLogEntry(server_->Stderr(), {{"message", "Failed to send message"}, {"level", "error"}}));
  EXPECT_TRUE(StillServing());

  // Answered, each gives its place back: the third account's send then goes through.
  fake_.ReleaseChats();
  for (auto& t : waiting_) t.join();
  waiting_.clear();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(replies[i].status, 200) << i << ": " << replies[i].body;
  HttpReply later;
  EXPECT_TRUE(PollFor([&] {
    later = Send(third);
    return later.status == 200;
  })) << later.body;
}

}  // namespace
}  // namespace tallowfen::e2e
