// The call orchestrator: one user message of a chat turned into the agent's reply. It resolves the
// agent, the model and its provider, the chat, the message list and the tools, then either runs
// the model-and-tool loop on the caller's thread (SendMessage) or hands a streaming session to a
// task of the session manager's group and returns at once (SendMessageStream), publishing the
// send's progress on a realtime topic.
//
// The orchestrator keeps no state between sends; one instance serves every send concurrently.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent_provider.h"
#include "agent/chat_store.h"
#include "agent/executor.h"
#include "agent/history.h"
#include "agent/pending.h"
#include "agent/policy.h"
#include "agent/sessions.h"
#include "agent/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "framework/store/source.h"
#include "llm/provider.h"
#include "llm/service.h"
#include "realtime/realtime.h"
#include "tools/registry.h"

namespace tallowfen::agent {

// The workspace a send is about: from a document named by the chat's scope, the request's scope
// or a "document_id" reference, in that order; only documents of the caller's account count.
class WorkspaceIDResolver {
 public:
  virtual ~WorkspaceIDResolver() = default;
  virtual std::string ResolveWorkspaceID(const base::Context& ctx, const SendAgentRequest& request,
                                         const CallerInfo* caller) = 0;
};

class StoreWorkspaceIDResolver final : public WorkspaceIDResolver {
 public:
  explicit StoreWorkspaceIDResolver(framework::store::StoreSource store)
      : store_(std::move(store)) {}
  std::string ResolveWorkspaceID(const base::Context& ctx, const SendAgentRequest& request,
                                 const CallerInfo* caller) override;

 private:
  std::string DocumentWorkspace(std::string_view document_id, const CallerInfo* caller);
  framework::store::StoreSource store_;
};

// Which provider, model and title model a send uses.
class AgentConfigProvider {
 public:
  virtual ~AgentConfigProvider() = default;
  virtual base::Result<std::pair<AgentLLMConfig, llm::ProviderConfig>> GetAgentLLMConfig(
      const base::Context& ctx, const Agent* agent, const SendAgentRequest& request,
      const CallerInfo* caller, std::string_view workspace_id) = 0;
};

class StoreAgentConfigProvider final : public AgentConfigProvider {
 public:
  StoreAgentConfigProvider(framework::store::StoreSource store,
                           std::shared_ptr<llm::ProviderResolver> resolver,
                           std::string default_title_model)
      : store_(std::move(store)),
        resolver_(std::move(resolver)),
        default_title_model_(std::move(default_title_model)) {}
  base::Result<std::pair<AgentLLMConfig, llm::ProviderConfig>> GetAgentLLMConfig(
      const base::Context& ctx, const Agent* agent, const SendAgentRequest& request,
      const CallerInfo* caller, std::string_view workspace_id) override;

 private:
  framework::store::StoreSource store_;
  std::shared_ptr<llm::ProviderResolver> resolver_;
  std::string default_title_model_;
};

class CallOrchestrator {
 public:
  virtual ~CallOrchestrator() = default;
  virtual base::Result<MessageResponse> SendMessage(const base::Context& ctx,
                                                    const SendAgentRequest& request,
                                                    const CallerInfo* caller) = 0;
  virtual base::Result<StreamingMessageResponse> SendMessageStream(const base::Context& ctx,
                                                                   const SendAgentRequest& request,
                                                                   const CallerInfo* caller) = 0;
};

struct OrchestratorDeps {
  std::shared_ptr<WorkspaceIDResolver> workspace_resolver;
  std::shared_ptr<ChatManager> chats;
  std::shared_ptr<llm::LLMService> default_service;
  std::shared_ptr<llm::LLMServiceFactory> factory;  // may be null
  std::shared_ptr<llm::ProviderResolver> resolver;
  std::shared_ptr<LLMMessageBuilder> messages;
  std::shared_ptr<ToolExecutor> executor;
  std::shared_ptr<MessagePersister> persister;
  std::shared_ptr<AgentConfigProvider> config;
  std::shared_ptr<ChatTitleGenerator> titles;
  std::shared_ptr<realtime::RealtimePublisher> publisher;
  std::shared_ptr<AgentProvider> agents;
  std::shared_ptr<tools::ToolRegistry> registry;
  std::shared_ptr<ToolCallNotificationBuilder> notifier;
  std::shared_ptr<StreamingSessionManager> sessions;
  std::shared_ptr<MessageEditor> editor;
  std::shared_ptr<FeedbackPersister> feedback;
  std::shared_ptr<PendingToolStore> pending;
  const base::Clock* clock = nullptr;  // default: the real clock
};

struct OrchestratorOptions {
  int max_iterations = 50;
  base::Duration stream_timeout = std::chrono::minutes(10);
};

class CallOrchestratorImpl final : public CallOrchestrator,
                                   public std::enable_shared_from_this<CallOrchestratorImpl> {
 public:
  explicit CallOrchestratorImpl(OrchestratorDeps deps, OrchestratorOptions options = {});

  base::Result<MessageResponse> SendMessage(const base::Context& ctx,
                                            const SendAgentRequest& request,
                                            const CallerInfo* caller) override;
  base::Result<StreamingMessageResponse> SendMessageStream(const base::Context& ctx,
                                                           const SendAgentRequest& request,
                                                           const CallerInfo* caller) override;

  // The approval path: runs the call under the agent's policy, which runs it at once, refuses
  // it, or demands approval; a demanded call waits in AwaitApproval and runs again, with its
  // grant, once approved.
  base::Result<ToolExecution> ExecuteToolCallResolvingApproval(
      const base::Context& ctx, std::string_view chat_id, const CallerInfo* caller,
      const llm::ToolCall& call, const std::vector<Reference>& refs, std::string_view session_id,
      std::string_view topic, std::string_view request_id);

  struct Turn;
  struct Stream;

 private:
  base::Result<Turn> SetUp(const base::Context& ctx, const SendAgentRequest& request,
                           const CallerInfo* caller, bool streamed);
  void RunStream(const base::Context& task_ctx, std::shared_ptr<Stream> stream,
                 std::shared_ptr<llm::LLMStreamingSession> session,
                 std::shared_ptr<llm::LLMService> service);
  // Records the demanded call as pending, announces it on `topic` (when given) and waits for the
  // user's decision; Ok only for an approval that lands while `ctx` lasts, otherwise the
  // rejection, expiry, time-out or the context's error.
  base::Status AwaitApproval(const base::Context& ctx, std::string_view chat_id,
                             const CallerInfo* caller, const llm::ToolCall& pending_call,
                             std::string_view session_id, std::string_view topic,
                             std::string_view request_id);
  base::Status OnToolCall(const base::Context& ctx, Stream& stream, const llm::ToolCall& call);
  // The streamed call's assistant message; its id, or nullopt when it could not be stored.
  std::optional<std::string> PersistToolCallMessage(const base::Context& ctx, const Stream& stream,
                                                    const llm::ToolCall& call);
  // The approval path on a context that also ends when the session is stopped.
  base::Result<ToolExecution> ExecuteUntilStopped(const base::Context& ctx, const Stream& stream,
                                                  const llm::ToolCall& call);
  // A failure the model cannot recover from: the call's aborted result is stored, the send's
  // error published (unless the user stopped it) and the session stopped.
  base::Status AbortOnFatalToolError(const base::Context& ctx, Stream& stream,
                                     const llm::ToolCall& call, const base::Error& err);
  base::Status OnTurnEnd(const base::Context& ctx, Stream& stream);
  // Publishes `n` on `topic` for `user_id`, dated now, with `request_id` unless it names one.
  base::Status PublishOn(std::string_view topic, std::string_view user_id,
                         std::string_view request_id, AgentNotification n);
  base::Status Publish(const Stream& stream, AgentNotification n);
  void PublishError(const Stream& stream, const base::Error& err);
  void PersistToolResultMessage(const base::Context& ctx, const Stream& stream,
                                const llm::ToolCall& call, const tools::ToolCallResult& result,
                                std::string_view ui_outcome);
  void PersistFailureFeedback(const base::Context& ctx, const Stream& stream,
                              const llm::ToolCall& call, std::string_view error_text,
                              std::string_view ui_outcome, std::string_view pre_title,
                              std::string_view post_title);
  base::Status HandToSession(const Stream& stream, tools::ToolCallResult result,
                             std::string_view get_failure, std::string_view send_failure);
  // What is logged when a step of ending a call fails.
  struct ToolCallEndLogs {
    std::string_view publish_failure, get_failure, send_failure;
  };
  // Publishes how a call ended ("tool_result"), stores its result message for the replay and
  // hands the result to the model.
  base::Status EndToolCall(const base::Context& ctx, const Stream& stream,
                           const llm::ToolCall& call, tools::ToolCallResult result,
                           ToolResultNotification shown, std::vector<FollowUpAction> follow_ups,
                           std::string_view ui_outcome, const ToolCallEndLogs& logs);
  // A call that did not complete and that the model is told about in `text` (a tool missing
  // from the registry, a refused or expired approval, a recoverable failure): its failure
  // feedback, then EndToolCall.
  base::Status EndUncompletedToolCall(const base::Context& ctx, const Stream& stream,
                                      const llm::ToolCall& call,
                                      const tools::ToolCallNotificationRequest& req,
                                      std::string_view pre_title, std::string text,
                                      std::string ui_outcome, const ToolCallEndLogs& logs);

  OrchestratorDeps d_;
  OrchestratorOptions options_;
  const base::Clock& clock_;
};

}  // namespace tallowfen::agent
