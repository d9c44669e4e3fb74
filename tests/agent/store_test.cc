// The chat store on a temporary database: chats for users and system callers, the owner rule,
// messages with usage, feedback titles and the edit that cuts the history.
#include <gtest/gtest.h>

#include "agent/chat_store.h"
#include "agent/errors.h"
#include "base/error.h"
#include "llm/store_fixture.h"

namespace tallowfen::agent {
namespace {

using nlohmann::json;

// The four objects under test reach the database through source_, while the tests also run SQL on
// store_ directly, to check stored columns and to set timestamps. SetUp provides three users to
// tell the access rules apart: the usual owner, a second user of the same account and one from
// another account.
class ChatStoreTest : public llm::testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    a_ = records_.NewAccount("a@example.com");
    // A second user of the same account.
    b_user_ = records_.Put("users", {{"email", "b@example.com"}, {"account", a_.account}});
    other_ = records_.NewAccount("o@example.com");
    // The lambda captures the fixture and looks up store_ when it is called, so it may be used
    // only while the fixture lives.
    source_ = [this] { return store_.get(); };
    chats_ = std::make_unique<StoreChatManager>(source_);
    messages_ = std::make_unique<StoreMessagePersister>(source_);
    feedback_ = std::make_unique<StoreFeedbackPersister>(source_);
    editor_ = std::make_unique<StoreMessageEditor>(source_);
  }
  // The fields are account, user and the system flag, in that order.
  CallerInfo A() const { return {a_.account, a_.user, false}; }
  CallerInfo B() const { return {a_.account, b_user_, false}; }
  // A system caller has an empty user and the flag set. The empty user alone is not enough: with
  // the flag false, CreateChat is expected to refuse it.
  CallerInfo System() const { return {a_.account, "", true}; }

  // Returns an empty id when the chat can't be created. EXPECT is used because a fatal ASSERT
  // returns without a value, which does not compile in a function that returns a string.
  std::string NewChat(const CallerInfo& who) {
    auto chat = chats_->CreateChat(base::Context::Background(), {}, &who);
    EXPECT_TRUE(chat) << chat.error().Text();
    return chat ? chat->id : "";
  }
  // Stores a message with no usage and an empty model; the usage test calls PersistMessage itself.
  std::string Msg(const std::string& chat, const std::string& role, const std::string& text,
                  const CallerInfo& who) {
    auto m = messages_->PersistMessage(base::Context::Background(), chat, role, text, std::nullopt,
                                       std::nullopt, "", &who);
    EXPECT_TRUE(m) << m.error().Text();
    return m ? m->id : "";
  }
  // Stores a tool call feedback and returns its row id. The call id goes into the metadata under
  // id, which is how the title update finds the record. The metadata title "old" is there to be
  // replaced by the title argument, "Using t...", as the title test checks.
  std::string Feedback(const std::string& chat, const std::string& call_id,
                       const std::string& message_id = "") {
    agent::Feedback f;
    f.chat_id = chat;
    f.message_id = message_id;
    f.feedback_type = "tool_call";
    f.content = "Executed tool t";
    f.metadata = {{"tool", "t"}, {"id", call_id}, {"pre_notification_title", "old"}};
    CallerInfo who = A();
    auto st = feedback_->PersistFeedback(base::Context::Background(), f, "Using t...", "", &who);
    EXPECT_TRUE(st) << st.error().Text();
    // The id is read back from the row with the highest rowid, which is the one just added as long
    // as nothing else inserts in between. Ordering by created would not do, as two rows can share
    // a millisecond.
    auto rows = store_->Query("SELECT id FROM agent_feedbacks ORDER BY rowid DESC LIMIT 1");
    return rows && !rows->empty() ? (*rows)[0].Text(0) : "";
  }
  // Replaces the stored timestamps with fixed ones, so that a test can force ties and gaps. A
  // failed ASSERT leaves only this helper; the calling test goes on.
  void SetCreated(const std::string& table, const std::vector<std::string>& ids,
                  const std::string& created) {
    for (const auto& id : ids) {
      // The table name is joined into the statement because SQL can't bind an identifier; the
      // values are bound.
      auto n = store_->Exec("UPDATE `" + table + "` SET created = {:c} WHERE id = {:id}",
                            {{"c", created}, {"id", id}});
      ASSERT_TRUE(n) << n.error().Text();
    }
  }
  // Sorted by rowid, so the result does not depend on the created values that SetCreated rewrites.
  std::vector<std::string> MessageIds(const std::string& chat) {
    std::vector<std::string> out;
    auto rows = store_->Query("SELECT id FROM agent_messages WHERE chat_id = {:c} ORDER BY rowid",
                              {{"c", chat}});
    for (const auto& r : *rows) out.push_back(r.Text(0));
    return out;
  }

  llm::testing::AccountIds a_, other_;
  std::string b_user_;
  framework::store::StoreSource source_;
  std::unique_ptr<StoreChatManager> chats_;
  std::unique_ptr<StoreMessagePersister> messages_;
  std::unique_ptr<StoreFeedbackPersister> feedback_;
  std::unique_ptr<StoreMessageEditor> editor_;
};

TEST_F(ChatStoreTest, ChatsForUsersAndSystemCallers) {
  auto ctx = base::Context::Background();
  CallerInfo a = A();
  CreateChatRequest scoped;
  scoped.title = "t";
  scoped.scope = ChatScope{"document", "doc1"};
  auto chat = chats_->CreateChat(ctx, scoped, &a);
  ASSERT_TRUE(chat) << chat.error().Text();
  EXPECT_EQ(chat->user, a_.user);
  EXPECT_EQ(chat->status, "active");
  EXPECT_EQ(chat->scope_type, "document");
  auto row = store_->QueryOne("SELECT user, system, scope_type FROM agent_chats WHERE id = {:id}",
                              {{"id", chat->id}});
  EXPECT_EQ(row->Text("user"), a_.user);
  EXPECT_FALSE(row->Bool("system"));

  CallerInfo sys = System();
  auto system_chat = chats_->CreateChat(ctx, {}, &sys);
  ASSERT_TRUE(system_chat) << system_chat.error().Text();
  // A system chat is marked by its system column and has no user. The request had no scope, so the
  // scope type reads as empty.
  row = store_->QueryOne("SELECT user, system, scope_type FROM agent_chats WHERE id = {:id}",
                         {{"id", system_chat->id}});
  EXPECT_EQ(row->Text("user"), "");
  EXPECT_TRUE(row->Bool("system"));
  EXPECT_EQ(row->Text("scope_type"), "");

  // Neither a user nor the system flag: the chat would have no owner, so an error is expected in
  // place of a chat.
  CallerInfo invalid{a_.account, "", false};
  auto refused = chats_->CreateChat(ctx, {}, &invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "invalid_account_id: invalid account ID: valid caller info is required");
}

TEST_F(ChatStoreTest, AChatIsSeenOnlyByItsUserOrTheSystemForSystemChats) {
  auto ctx = base::Context::Background();
  std::string chat = NewChat(A());
  std::string system_chat = NewChat(System());
  CallerInfo a = A(), b = B(), sys = System();
  CallerInfo stranger{other_.account, other_.user, false};
  EXPECT_TRUE(chats_->GetChat(ctx, chat, &a));
  // Access goes by user: sharing the owner's account does not open the chat.
  auto second_user = chats_->GetChat(ctx, chat, &b);
  ASSERT_FALSE(second_user);
  EXPECT_EQ(CodeOf(second_user.error()), "chat_access_denied");
  EXPECT_FALSE(chats_->GetChat(ctx, chat, &stranger));
  // The system flag gives no access to a user's chat either.
  EXPECT_FALSE(chats_->GetChat(ctx, chat, &sys));
  EXPECT_TRUE(chats_->GetChat(ctx, system_chat, &sys));
  // A system chat is open to a plain user of its account too, though B did not create it.
  EXPECT_TRUE(chats_->GetChat(ctx, system_chat, &b));
  // An unknown id has its own code, distinct from a denial, and the error must still match the
  // generic not-found error for callers that test with base::Is.
  auto missing = chats_->GetChat(ctx, "nosuchchat00000", &a);
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeOf(missing.error()), "chat_not_found");
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotFound()));

  ChatUpdate rename;
  rename.title = "renamed";
  // Updates follow the owner rule as well: B is refused with the same change that A may then make.
  EXPECT_FALSE(chats_->UpdateChat(ctx, chat, rename, &b));
  ASSERT_TRUE(chats_->UpdateChat(ctx, chat, rename, &a));
  EXPECT_EQ(chats_->GetChat(ctx, chat, &a)->title, "renamed");
}

TEST_F(ChatStoreTest, MessagesCarryUsageInWholeMilliseconds) {
  auto ctx = base::Context::Background();
  std::string chat = NewChat(A());
  CallerInfo a = A();
  // The last field is the duration in nanoseconds. Zero means none was measured, so the returned
  // message has no duration, while the stored column reads as 0.
  llm::Usage no_time{10, 4, 0, 0, 0};
  auto m1 = messages_->PersistMessage(ctx, chat, "assistant", "x", std::nullopt, no_time, "m", &a);
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->usage_input_tokens, 10);
  EXPECT_FALSE(m1->usage_duration_ms);
  // One nanosecond short of 2 ms: 1,999,999 / 1,000,000 is cut to 1, not rounded to 2.
  llm::Usage timed{1, 1, 0, 0, 1'999'999};
  auto m2 = messages_->PersistMessage(ctx, chat, "assistant", "y", std::nullopt, timed, "", &a);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->usage_duration_ms, 1);
  // An empty model name comes back as no value, not as an empty string.
  EXPECT_FALSE(m2->model);
  auto row = store_->QueryOne(
      "SELECT usage_duration, usage_output_tokens, model, metadata, status FROM agent_messages "
      "WHERE id = {:id}",
      {{"id", m2->id}});
  EXPECT_EQ(row->Int("usage_duration"), 1);
  EXPECT_EQ(row->Text("status"), "completed");
  // Without metadata the column reads as the JSON text null.
  EXPECT_EQ(row->Text("metadata"), "null");
  auto row1 = store_->QueryOne("SELECT usage_duration FROM agent_messages WHERE id = {:id}",
                               {{"id", m1->id}});
  EXPECT_EQ(row1->Int("usage_duration"), 0);
}

TEST_F(ChatStoreTest, PostExecutionTitleGoesToTheNewestFeedbackOfTheCall) {
  auto ctx = base::Context::Background();
  std::string chat = NewChat(A());
  std::string older = Feedback(chat, "c1");
  std::string newer = Feedback(chat, "c1");
  // Both in the same millisecond: insertion order decides.
  SetCreated("agent_feedbacks", {older, newer}, "2025-01-01 10:00:00.000Z");
  // The empty last argument means no message id, so both records of call c1 are candidates and the
  // later insert must win.
  ASSERT_TRUE(feedback_->UpdateFeedbackWithPostExecutionTitle(ctx, chat, "c1", "Done", ""));
  // Returns the post and pre titles of one record. A title that was not set reads as an empty
  // string.
  auto title = [&](const std::string& id) {
    auto row = store_->QueryOne(
        "SELECT json_extract(metadata, '$.post_notification_title') AS t, "
        "json_extract(metadata, '$.pre_notification_title') AS p FROM agent_feedbacks WHERE id = "
        "{:id}",
        {{"id", id}});
    return std::make_pair(row->Text("t"), row->Text("p"));
  };
  EXPECT_EQ(title(newer), std::make_pair(std::string("Done"), std::string("Using t...")));
  EXPECT_EQ(title(older).first, "");
  // With a message id only that message's record is considered.
  std::string m = Msg(chat, "assistant", "Tool: t", A());
  // The tagged record is inserted first, so picking the newest of the call would choose the
  // untagged one. The title landing on the tagged record shows that the message id narrows the
  // search.
  std::string tagged = Feedback(chat, "c1", m);
  std::string untagged = Feedback(chat, "c1");
  ASSERT_TRUE(feedback_->UpdateFeedbackWithPostExecutionTitle(ctx, chat, "c1", "Tagged", m));
  EXPECT_EQ(title(tagged).first, "Tagged");
  EXPECT_EQ(title(untagged).first, "");

  auto missing = feedback_->UpdateFeedbackWithPostExecutionTitle(ctx, chat, "zz", "x", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "feedback_publish_failed: feedback record not found for tool_call_id: zz");
  // An empty call id is rejected as bad input, with a different code from a search that finds
  // nothing.
  EXPECT_EQ(CodeOf(feedback_->UpdateFeedbackWithPostExecutionTitle(ctx, chat, "", "x", "").error()),
            "validation_failed");
}

TEST_F(ChatStoreTest, EditCutsTheHistoryFromTheEditedMessageOn) {
  auto ctx = base::Context::Background();
  std::string chat = NewChat(A());
  std::string m1 = Msg(chat, "user", "first", A());
  std::string m2 = Msg(chat, "assistant", "answer", A());
  std::string m3 = Msg(chat, "user", "second", A());
  std::string m4 = Msg(chat, "assistant", "answer 2", A());
  std::string f_early = Feedback(chat, "c1");
  std::string f_late = Feedback(chat, "c2");
  SetCreated("agent_messages", {m1}, "2025-01-01 10:00:00.000Z");
  // The answer before the edited message was stored in the same millisecond as it.
  SetCreated("agent_messages", {m2, m3}, "2025-01-01 10:00:01.000Z");
  SetCreated("agent_messages", {m4}, "2025-01-01 10:00:02.000Z");
  SetCreated("agent_feedbacks", {f_early}, "2025-01-01 10:00:00.500Z");
  SetCreated("agent_feedbacks", {f_late}, "2025-01-01 10:00:01.500Z");
  CallerInfo a = A();
  // The result carries the new text under the old id, but the row of m3 is removed along with what
  // follows it, so the edit is not an update in place.
  auto edited = editor_->EditAndTruncateHistory(ctx, chat, m3, "second, edited", &a);
  ASSERT_TRUE(edited) << edited.error().Text();
  EXPECT_EQ(edited->content, "second, edited");
  EXPECT_EQ(edited->id, m3);
  // m2 has the same timestamp as m3 and must survive. A cut by created alone would either drop m2
  // or keep m3.
  EXPECT_EQ(MessageIds(chat), (std::vector<std::string>{m1, m2}));
  auto fbs = store_->Query("SELECT id FROM agent_feedbacks WHERE chat_id = {:c}", {{"c", chat}});
  ASSERT_EQ(fbs->size(), 1u);
  // Feedback is cut by its time: f_late came after m3 and is gone, f_early came before and stays.
  EXPECT_EQ((*fbs)[0].Text(0), f_early);
}

TEST_F(ChatStoreTest, EditRefusals) {
  auto ctx = base::Context::Background();
  std::string chat = NewChat(A());
  std::string other_chat = NewChat(A());
  std::string user_msg = Msg(chat, "user", "hi", A());
  std::string answer = Msg(chat, "assistant", "hello", A());
  CallerInfo a = A(), b = B();
  // The owner may edit, but only messages with the user role.
  EXPECT_EQ(editor_->EditAndTruncateHistory(ctx, chat, answer, "x", &a).error().Text(),
            "validation_failed: can only edit user messages");
  EXPECT_EQ(CodeOf(editor_->EditAndTruncateHistory(ctx, chat, user_msg, "x", &b).error()),
            "chat_access_denied");
  // The caller owns both chats, so access is granted and the refusal comes from the message
  // belonging to a different chat.
  EXPECT_EQ(editor_->EditAndTruncateHistory(ctx, other_chat, user_msg, "x", &a).error().Text(),
            "message_not_found: message with id " + user_msg + " not found in chat " + other_chat);
  EXPECT_EQ(editor_->EditAndTruncateHistory(ctx, chat, std::string(), "x", &a).error().Text(),
            "validation_failed: edited_message_id cannot be empty");
  // None of the refused edits may have removed anything.
  EXPECT_EQ(MessageIds(chat).size(), 2u);
  // The only message of a chat: the chat is left empty.
  ASSERT_TRUE(
      editor_->EditAndTruncateHistory(ctx, other_chat, Msg(other_chat, "user", "x", A()), "y", &a));
  EXPECT_TRUE(MessageIds(other_chat).empty());
}

}  // namespace
}  // namespace tallowfen::agent
