// Reading a chat back: the timeline of messages and tool calls for the history route, the replay
// of recent messages for the model (repaired so that every tool call has its result), the
// message list of a send, the system prompt, and generated chat titles.
//
// All implementations are stateless over their collaborators and safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "framework/store/source.h"
#include "llm/provider.h"
#include "llm/types.h"

namespace tallowfen::agent {

class ChatTimelineLoader {
 public:
  virtual ~ChatTimelineLoader() = default;
  virtual base::Result<ChatHistory> LoadChatTimeline(const base::Context& ctx,
                                                     std::string_view chat_id,
                                                     const CallerInfo* caller) = 0;
};

class ChatReplayLoader {
 public:
  virtual ~ChatReplayLoader() = default;
  // Oldest first; a window of 0 or less means 10.
  virtual base::Result<std::vector<llm::Message>> LoadChatReplayMessages(
      const base::Context& ctx, std::string_view chat_id, int window, const CallerInfo* caller) = 0;
};

class ChatHistoryLoader final : public ChatTimelineLoader, public ChatReplayLoader {
 public:
  explicit ChatHistoryLoader(framework::store::StoreSource store) : store_(std::move(store)) {}
  base::Result<ChatHistory> LoadChatTimeline(const base::Context& ctx, std::string_view chat_id,
                                             const CallerInfo* caller) override;
  base::Result<std::vector<llm::Message>> LoadChatReplayMessages(const base::Context& ctx,
                                                                 std::string_view chat_id,
                                                                 int window,
                                                                 const CallerInfo* caller) override;

 private:
  base::Status CheckAccess(std::string_view chat_id, const CallerInfo* caller);
  framework::store::StoreSource store_;
};

class SystemMessageBuilder {
 public:
  virtual ~SystemMessageBuilder() = default;
  virtual std::string BuildSystemMessage(const Agent* agent, const CallerInfo* caller) const = 0;
};

class DefaultSystemMessageBuilder final : public SystemMessageBuilder {
 public:
  std::string BuildSystemMessage(const Agent* agent, const CallerInfo* caller) const override;
};

class LLMMessageBuilder {
 public:
  virtual ~LLMMessageBuilder() = default;
  // System prompt, replayed history (a failed replay sends none), the user message with its
  // references. Never fails.
  virtual std::vector<llm::Message> BuildLLMMessages(
      const base::Context& ctx, const Agent* agent, std::string_view chat_id,
      std::string_view content, const std::optional<AgentRequestOptions>& options,
      const std::optional<std::string>& edited_message_id, const CallerInfo* caller) = 0;
};

class LLMMessageBuilderImpl final : public LLMMessageBuilder {
 public:
  LLMMessageBuilderImpl(std::shared_ptr<SystemMessageBuilder> system,
                        std::shared_ptr<ChatReplayLoader> replay)
      : system_(std::move(system)), replay_(std::move(replay)) {}
  std::vector<llm::Message> BuildLLMMessages(const base::Context& ctx, const Agent* agent,
                                             std::string_view chat_id, std::string_view content,
                                             const std::optional<AgentRequestOptions>& options,
                                             const std::optional<std::string>& edited_message_id,
                                             const CallerInfo* caller) override;

 private:
  std::shared_ptr<SystemMessageBuilder> system_;
  std::shared_ptr<ChatReplayLoader> replay_;
};

class ChatTitleGenerator {
 public:
  virtual ~ChatTitleGenerator() = default;
  // A generated title, or "chat-YYYY-MM-DD-HH-MM" when the model gives none. Never fails.
  virtual std::string GenerateTitle(const base::Context& ctx, std::string_view content,
                                    const CallerInfo* caller, const AgentLLMConfig& config,
                                    std::string_view workspace_id) = 0;
};

class ChatTitleGeneratorImpl final : public ChatTitleGenerator {
 public:
  explicit ChatTitleGeneratorImpl(std::shared_ptr<llm::LLMServiceLocator> locator,
                                  const base::Clock* clock = nullptr)
      : locator_(std::move(locator)), clock_(clock ? *clock : base::Clock::Real()) {}
  std::string GenerateTitle(const base::Context& ctx, std::string_view content,
                            const CallerInfo* caller, const AgentLLMConfig& config,
                            std::string_view workspace_id) override;

 private:
  std::shared_ptr<llm::LLMServiceLocator> locator_;
  const base::Clock& clock_;
};

// Strips one pair of double quotes, then one pair of single quotes, then blanks.
std::string CleanGeneratedTitle(std::string_view raw);

}  // namespace tallowfen::agent
