// The records of a conversation: chats (agent_chats), their messages (agent_messages) and
// tool-call feedback (agent_feedbacks), and the edit of an earlier user message that cuts the
// history behind it.
//
// A chat belongs to its user: a caller sees and drives a chat of its account only when it is the
// chat's user or the chat is a system chat; a system caller only system chats. Every
// implementation here is stateless over the record store and safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/types.h"
#include "base/context.h"
#include "base/error.h"
#include "framework/store/record.h"
#include "framework/store/source.h"
#include "llm/types.h"

namespace tallowfen::agent {

// The owner-or-system rule over a loaded agent_chats record.
bool CallerMaySeeChat(const framework::store::Record& chat, const CallerInfo& caller);
Chat ChatFromRecord(const framework::store::Record& r);

class ChatManager {
 public:
  virtual ~ChatManager() = default;
  virtual base::Result<Chat> CreateChat(const base::Context& ctx, const CreateChatRequest& request,
                                        const CallerInfo* caller) = 0;
  virtual base::Result<Chat> GetChat(const base::Context& ctx, std::string_view chat_id,
                                     const CallerInfo* caller) = 0;
  virtual base::Status UpdateChat(const base::Context& ctx, std::string_view chat_id,
                                  const ChatUpdate& update, const CallerInfo* caller) = 0;
};

class MessagePersister {
 public:
  virtual ~MessagePersister() = default;
  virtual base::Result<ChatMessage> PersistMessage(
      const base::Context& ctx, std::string_view chat_id, std::string_view role,
      std::string_view content, const std::optional<llm::MessageMetadata>& metadata,
      const std::optional<llm::Usage>& usage, std::string_view model, const CallerInfo* caller) = 0;
};

class FeedbackPersister {
 public:
  virtual ~FeedbackPersister() = default;
  virtual base::Status PersistFeedback(const base::Context& ctx, const Feedback& feedback,
                                       std::string_view pre_title, std::string_view post_title,
                                       const CallerInfo* caller) = 0;
  // Sets post_notification_title on the newest tool-call feedback of the chat for the call id
  // (created, then insertion order), restricted to `message_id` when it is not empty.
  virtual base::Status UpdateFeedbackWithPostExecutionTitle(const base::Context& ctx,
                                                            std::string_view chat_id,
                                                            std::string_view tool_call_id,
                                                            std::string_view post_title,
                                                            std::string_view message_id = {}) = 0;
};

class MessageEditor {
 public:
  virtual ~MessageEditor() = default;
  virtual base::Result<ChatMessage> EditAndTruncateHistory(
      const base::Context& ctx, std::string_view chat_id,
      const std::optional<std::string>& edited_message_id, std::string_view content,
      const CallerInfo* caller) = 0;
};

class StoreChatManager final : public ChatManager {
 public:
  explicit StoreChatManager(framework::store::StoreSource store) : store_(std::move(store)) {}
  base::Result<Chat> CreateChat(const base::Context& ctx, const CreateChatRequest& request,
                                const CallerInfo* caller) override;
  base::Result<Chat> GetChat(const base::Context& ctx, std::string_view chat_id,
                             const CallerInfo* caller) override;
  base::Status UpdateChat(const base::Context& ctx, std::string_view chat_id,
                          const ChatUpdate& update, const CallerInfo* caller) override;

 private:
  base::Result<framework::store::Record> Load(std::string_view chat_id, const CallerInfo* caller);
  framework::store::StoreSource store_;
};

class StoreMessagePersister final : public MessagePersister {
 public:
  explicit StoreMessagePersister(framework::store::StoreSource store) : store_(std::move(store)) {}
  base::Result<ChatMessage> PersistMessage(const base::Context& ctx, std::string_view chat_id,
                                           std::string_view role, std::string_view content,
                                           const std::optional<llm::MessageMetadata>& metadata,
                                           const std::optional<llm::Usage>& usage,
                                           std::string_view model,
                                           const CallerInfo* caller) override;

 private:
  framework::store::StoreSource store_;
};

class StoreFeedbackPersister final : public FeedbackPersister {
 public:
  explicit StoreFeedbackPersister(framework::store::StoreSource store) : store_(std::move(store)) {}
  base::Status PersistFeedback(const base::Context& ctx, const Feedback& feedback,
                               std::string_view pre_title, std::string_view post_title,
                               const CallerInfo* caller) override;
  base::Status UpdateFeedbackWithPostExecutionTitle(const base::Context& ctx,
                                                    std::string_view chat_id,
                                                    std::string_view tool_call_id,
                                                    std::string_view post_title,
                                                    std::string_view message_id) override;

 private:
  framework::store::StoreSource store_;
};

class StoreMessageEditor final : public MessageEditor {
 public:
  explicit StoreMessageEditor(framework::store::StoreSource store) : store_(std::move(store)) {}
  base::Result<ChatMessage> EditAndTruncateHistory(
      const base::Context& ctx, std::string_view chat_id,
      const std::optional<std::string>& edited_message_id, std::string_view content,
      const CallerInfo* caller) override;

 private:
  framework::store::StoreSource store_;
};

// The rowid of a record (insertion order), or 0.
int64_t RowIdOf(framework::store::Store& store, std::string_view table, std::string_view id);

}  // namespace tallowfen::agent
