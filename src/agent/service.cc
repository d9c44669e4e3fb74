/*
 * Puts one AgentService object in front of the agent chat's components and builds the graph behind
 * it. Most calls pass straight through: chats to the chat manager, feedback to the persister,
 * sends to the orchestrator, send places to the session manager. Stopping a session is the
 * exception, since it combines the session table with the chat lookup to check who may stop it.
 * The factory creates one instance of the chat manager and of the feedback persister, and hands
 * both to the orchestrator and to the service. The session manager comes from outside and is
 * shared the same way, so a stop finds the sessions that the sends register there.
 */
#include "agent/service.h"

#include "agent/agent_provider.h"
#include "agent/errors.h"
#include "agent/executor.h"
#include "agent/history.h"

namespace tallowfen::agent {

namespace {

class AgentServiceImpl final : public AgentService {
 public:
  AgentServiceImpl(std::shared_ptr<ChatManager> chats, std::shared_ptr<FeedbackPersister> feedback,
                   std::shared_ptr<CallOrchestrator> orchestrator,
                   std::shared_ptr<StreamingSessionManager> sessions)
      : chats_(std::move(chats)),
        feedback_(std::move(feedback)),
        orchestrator_(std::move(orchestrator)),
        sessions_(std::move(sessions)) {}

  base::Result<Chat> CreateChat(const base::Context& ctx, const CreateChatRequest& request,
                                const CallerInfo* caller) override {
    return chats_->CreateChat(ctx, request, caller);
  }
  base::Result<Chat> GetChat(const base::Context& ctx, std::string_view chat_id,
                             const CallerInfo* caller) override {
    return chats_->GetChat(ctx, chat_id, caller);
  }
  base::Status PersistFeedback(const base::Context& ctx, const Feedback& feedback,
                               std::string_view pre_title, std::string_view post_title,
                               const CallerInfo* caller) override {
    return feedback_->PersistFeedback(ctx, feedback, pre_title, post_title, caller);
  }
  base::Result<MessageResponse> SendMessage(const base::Context& ctx,
                                            const SendAgentRequest& request,
                                            const CallerInfo* caller) override {
    return orchestrator_->SendMessage(ctx, request, caller);
  }
  base::Result<StreamingMessageResponse> SendMessageStream(const base::Context& ctx,
                                                           const SendAgentRequest& request,
                                                           const CallerInfo* caller) override {
    return orchestrator_->SendMessageStream(ctx, request, caller);
  }
  // Replaces the base class's default, which hands out an empty slot, with a real place from the
  // session manager's limiter. The caller must keep the returned slot until the send has answered,
  // because the place is counted only while the slot is held.
  base::Result<base::SlotLimiter::Slot> ReserveSend(const CallerInfo& caller) override {
    return sessions_->ReserveSend(caller);
  }
  // Finds the session first, since its own chat id, not the one passed in, decides which chat is
  // checked. The stop itself comes last, so a refused caller leaves the session running.
  base::Status StopSession(const base::Context& ctx, std::string_view chat_id,
                           std::string_view session_id, const CallerInfo* caller) override {
    auto session = sessions_->GetSession(session_id);
    if (!session) return base::Fail(ErrSessionNotFound(session_id));
    // Used only in the error values. Without a caller it stays empty, and the chat lookup below
    // still runs with the null caller.
    const std::string account = caller ? caller->account_id : "";
    // A reference into the session, valid here because `session` holds a shared pointer to it
    // until the function returns.
    const std::string& session_chat = (*session)->chat_id;
    // An empty id or "new" means the client has no chat id to compare, as with a chat just being
    // created, so only the ownership check below applies. For a session of chat "c1", the ids "",
    // "new" and "c1" pass, while "c2" is refused.
    if (!chat_id.empty() && chat_id != "new" && chat_id != session_chat)
      return base::Fail(ErrChatAccessDenied(session_chat, account));
    // The lookup with the caller serves as the ownership check. Whatever its error, the answer is
    // access denied, so the caller can't tell a missing chat from one that belongs to somebody
    // else.
    if (auto chat = chats_->GetChat(ctx, session_chat, caller); !chat)
      return base::Fail(ErrChatAccessDenied(session_chat, account));
    // The session manager looks the id up again, so a session that ended and was removed during
    // the checks gives "session_not_found" here.
    return sessions_->StopSession(session_id);
  }
  base::Status UpdateChat(const base::Context& ctx, std::string_view chat_id,
                          const ChatUpdate& update, const CallerInfo* caller) override {
    return chats_->UpdateChat(ctx, chat_id, update, caller);
  }
  base::Status UpdateFeedbackWithPostExecutionTitle(const base::Context& ctx,
                                                    std::string_view chat_id,
                                                    std::string_view tool_call_id,
                                                    std::string_view post_title) override {
    return feedback_->UpdateFeedbackWithPostExecutionTitle(ctx, chat_id, tool_call_id, post_title,
                                                           "");
  }

 private:
  std::shared_ptr<ChatManager> chats_;
  std::shared_ptr<FeedbackPersister> feedback_;
  std::shared_ptr<CallOrchestrator> orchestrator_;
  std::shared_ptr<StreamingSessionManager> sessions_;
};

}  // namespace

// Takes the bundle by value and copies its shared pointers into the components. `default_service`
// and `factory` are moved because each has one user, while `resolver`, `registry` and `sessions`
// are copied since they are needed again further down.
std::shared_ptr<AgentService> NewAgentServiceWithDependencies(
    framework::store::StoreSource store, std::shared_ptr<llm::LLMService> default_service,
    std::shared_ptr<tools::ToolRegistry> registry,
    std::shared_ptr<StreamingSessionManager> sessions,
    std::shared_ptr<llm::ProviderResolver> resolver,
    std::shared_ptr<llm::LLMServiceFactory> factory, AgentServiceBundle bundle) {
  auto chats = std::make_shared<StoreChatManager>(store);
  auto feedback = std::make_shared<StoreFeedbackPersister>(store);
  auto system = std::make_shared<DefaultSystemMessageBuilder>();
  auto history = std::make_shared<ChatHistoryLoader>(store);
  OrchestratorDeps d;
  d.workspace_resolver = std::make_shared<StoreWorkspaceIDResolver>(store);
  d.chats = chats;
  d.default_service = std::move(default_service);
  d.factory = std::move(factory);
  d.resolver = resolver;
  d.messages = std::make_shared<LLMMessageBuilderImpl>(system, history);
  // The executor writes through the same feedback persister that the service and the orchestrator
  // use.
  d.executor = std::make_shared<ToolExecutorImpl>(registry, feedback, bundle.clock);
  d.persister = std::make_shared<StoreMessagePersister>(store);
  d.config =
      std::make_shared<StoreAgentConfigProvider>(store, resolver, bundle.default_title_model);
  d.titles = std::make_shared<ChatTitleGeneratorImpl>(bundle.locator, bundle.clock);
  d.publisher = bundle.publisher;
  d.agents = std::make_shared<AgentProviderImpl>(store, bundle.authorizer);
  d.registry = registry;
  d.notifier = std::make_shared<ToolCallNotificationBuilder>();
  d.sessions = sessions;
  d.editor = std::make_shared<StoreMessageEditor>(store);
  d.feedback = feedback;
  d.pending = std::make_shared<PendingToolStore>(store, bundle.pending, bundle.clock);
  // A plain pointer that the bundle doesn't own, also given to the executor, the title generator
  // and the pending store. A clock passed in must outlive them all.
  d.clock = bundle.clock;
  // Moves the dependencies away, so every field of `d` has to be set before this line.
  auto orchestrator = std::make_shared<CallOrchestratorImpl>(std::move(d), bundle.orchestrator);
  return std::make_shared<AgentServiceImpl>(chats, feedback, orchestrator, std::move(sessions));
}

}  // namespace tallowfen::agent
