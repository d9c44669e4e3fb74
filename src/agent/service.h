// The agent package: the agent chat. A user's message in a chat becomes the agent's reply,
// produced by a model that may call tools (the tool registry's, MCP servers' among them), with
// the user's approval where the agent's policy asks for it; the reply comes back whole or
// streamed over the realtime topics.
//
// The main types, in the order a send meets them:
//   AgentRoutes            (routes.h)        the HTTP routes: sends, stop, history, approvals
//   AgentService           (this file)       the entry point below the routes
//   CallOrchestratorImpl   (orchestrator.h)  one send: agent, model, chat, messages, tools, loop
//   ToolExecutorImpl       (executor.h)      one tool call: lookup, policy, approval, execution
//   StreamingSessionManager (sessions.h)     the live streamed sends and their caps
//   PendingToolStore       (pending.h)       tool calls waiting for the user's decision
//   StoreChatManager, ChatHistoryLoader (chat_store.h, history.h)  the stored conversation
// The values (agents, requests, messages, notifications) are in types.h, the error codes in
// errors.h.
//
// Where a caller starts: NewAgentServiceWithDependencies below builds the whole chat over the
// record store, the model services and the tool registry (see app/factory.cc); then
// AgentService::SendMessage or SendMessageStream.
//
// AgentService: the agent chat's one entry point for the rest of the system: sends (synchronous
// and streamed), stops of streamed sends, and the chat and feedback operations. Its constructor
// wires every component of the agent chat. It holds no mutable state of its own; safe for
// concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/chat_store.h"
#include "agent/orchestrator.h"
#include "agent/pending.h"
#include "agent/sessions.h"
#include "agent/types.h"
#include "auth/caller.h"
#include "base/context.h"
#include "base/error.h"
#include "base/slots.h"
#include "framework/store/source.h"
#include "llm/provider.h"
#include "llm/service.h"
#include "realtime/realtime.h"
#include "tools/registry.h"

namespace tallowfen::agent {

class AgentService {
 public:
  virtual ~AgentService() = default;
  virtual base::Result<Chat> CreateChat(const base::Context& ctx, const CreateChatRequest& request,
                                        const CallerInfo* caller) = 0;
  virtual base::Result<Chat> GetChat(const base::Context& ctx, std::string_view chat_id,
                                     const CallerInfo* caller) = 0;
  virtual base::Status PersistFeedback(const base::Context& ctx, const Feedback& feedback,
                                       std::string_view pre_title, std::string_view post_title,
                                       const CallerInfo* caller) = 0;
  virtual base::Result<MessageResponse> SendMessage(const base::Context& ctx,
                                                    const SendAgentRequest& request,
                                                    const CallerInfo* caller) = 0;
  virtual base::Result<StreamingMessageResponse> SendMessageStream(const base::Context& ctx,
                                                                   const SendAgentRequest& request,
                                                                   const CallerInfo* caller) = 0;
  // A place under the send caps (those of streamed sends, shared with them) for one synchronous
  // send a client asked for, held until it has answered; "stream_limit_reached" beyond them.
  // Server code (a workflow's agent step) sends without one. This default takes no place.
  virtual base::Result<base::SlotLimiter::Slot> ReserveSend(const CallerInfo& caller) {
    (void)caller;
    return base::SlotLimiter::Slot();
  }
  // "session_not_found", or "chat_access_denied" when the chat id does not match the session or
  // the session's chat is not the caller's.
  virtual base::Status StopSession(const base::Context& ctx, std::string_view chat_id,
                                   std::string_view session_id, const CallerInfo* caller) = 0;
  virtual base::Status UpdateChat(const base::Context& ctx, std::string_view chat_id,
                                  const ChatUpdate& update, const CallerInfo* caller) = 0;
  virtual base::Status UpdateFeedbackWithPostExecutionTitle(const base::Context& ctx,
                                                            std::string_view chat_id,
                                                            std::string_view tool_call_id,
                                                            std::string_view post_title) = 0;
};

// The collaborators beyond the core ones.
struct AgentServiceBundle {
  std::shared_ptr<llm::LLMServiceLocator> locator;
  std::string default_title_model;
  std::shared_ptr<const auth::ResourceAuthorizer> authorizer;
  std::shared_ptr<realtime::RealtimePublisher> publisher;
  PendingToolOptions pending;
  OrchestratorOptions orchestrator;
  const base::Clock* clock = nullptr;  // default: the real clock
};

std::shared_ptr<AgentService> NewAgentServiceWithDependencies(
    framework::store::StoreSource store, std::shared_ptr<llm::LLMService> default_service,
    std::shared_ptr<tools::ToolRegistry> registry,
    std::shared_ptr<StreamingSessionManager> sessions,
    std::shared_ptr<llm::ProviderResolver> resolver,
    std::shared_ptr<llm::LLMServiceFactory> factory, AgentServiceBundle bundle);

}  // namespace tallowfen::agent
