/*
 * Runs one chat send from request to stored reply, either in place or in a background task that
 * publishes its progress on a topic. Both kinds first go through SetUp, whose steps are ordered so
 * that later ones can read what earlier ones decided. The synchronous send then loops between
 * model and tools itself, while the streamed send registers a session whose callbacks store and
 * publish each step and hand tool results back to it. Both run tools through one approval path, so
 * a call that needs consent blocks its send until a decision, a timeout or a stop.
 */
#include "agent/orchestrator.h"

#include <chrono>

#include <fmt/format.h>

#include "agent/approval.h"
#include "agent/errors.h"
#include "base/json.h"
#include "base/strings.h"
#include "errors/user_facing.h"
#include "framework/store/store.h"
#include "llm/normalize.h"
#include "log/log.h"

namespace tallowfen::agent {

namespace store = framework::store;

namespace {

// Stands in for a reply that is empty after trimming, so that both kinds of send store an
// assistant message with some text in it.
constexpr std::string_view kShouldIContinue = "Should I continue?";

// Logs a failed step and returns the send's error.
base::Error StageFailure(std::string_view stage, std::string_view code, std::string_view message,
                         std::optional<base::Error> cause) {
  log::Event ev = log::Error();
  ev.Str("stage", stage);
  // The cause is optional: a model reply without choices, for example, fails with only a stage and
  // a message. It must be logged before the last line moves it into the returned error.
  if (cause) ev.Err(*cause);
  std::move(ev).Msg("Agent message send failed");
  return NewError(code, message, std::move(cause));
}

// Adds one model call to the running total. The total stays unset until the first call is added,
// which keeps "nothing reported" apart from zero. Two calls of 100 and 150 input tokens with 20
// and 30 output tokens give 250 and 50.
void AddUsage(std::optional<llm::Usage>& total, const llm::Usage& u) {
  if (!total) {
    total = u;
    return;
  }
  total->input_tokens += u.input_tokens;
  total->output_tokens += u.output_tokens;
  total->cache_read_input_tokens += u.cache_read_input_tokens;
  total->cache_write_input_tokens += u.cache_write_input_tokens;
  total->duration += u.duration;
}

// An answer whose counters and duration are all zero counts as having reported nothing.
// SendMessage then skips it, so the stored reply carries no usage instead of a row of zeros.
bool AnyUsage(const llm::Usage& u) {
  return u.input_tokens > 0 || u.output_tokens > 0 || u.cache_read_input_tokens > 0 ||
         u.cache_write_input_tokens > 0 || u.duration > 0;
}

std::vector<FollowUpAction> FollowUps(const tools::ToolResult& r) {
  std::vector<FollowUpAction> out;
  for (const auto& a : r.post_execute_actions) out.push_back({a.name, a.action_data});
  return out;
}

// Falls back to the current tool name when original_name is empty, so the error text built for the
// model has a name to work with in both cases.
std::string FirstSentName(const llm::ToolCall& call) {
  return !call.original_name.empty() ? call.original_name : call.tool;
}

}  // namespace

// ---- Workspace and model configuration

std::string StoreWorkspaceIDResolver::DocumentWorkspace(std::string_view document_id,
                                                        const CallerInfo* caller) {
  // The store is asked for on each call and may be absent. That counts as "no workspace", not as
  // an error, just like an empty id or a failed lookup below.
  store::Store* s = store_ ? store_() : nullptr;
  if (s == nullptr || document_id.empty()) return "";
  auto doc = s->FindRecordById("vq_documents", document_id);
  if (!doc) return "";
  // A document of another account never decides the workspace (nor its provider).
  if (caller == nullptr || doc->GetString("account") != caller->account_id) return "";
  return doc->GetString("workspace_id");
}

// Tries the sources in a fixed order and takes the first that yields a workspace: the document the
// chat is scoped to, the document scope of the request, then the document references. If the chat
// has no document scope and the first of two references belongs to another account, the second
// reference decides. An empty result means no workspace, which callers accept.
std::string StoreWorkspaceIDResolver::ResolveWorkspaceID(const base::Context&,
                                                         const SendAgentRequest& request,
                                                         const CallerInfo* caller) {
  store::Store* s = store_ ? store_() : nullptr;
  if (s == nullptr) return "";
  if (!request.chat_id.empty()) {
    // The chat's scope counts only if the caller may see the chat. A chat that is missing, hidden
    // or not scoped to a document is passed over without an error, and the request's own options
    // are tried next.
    if (auto chat = s->FindRecordById("agent_chats", request.chat_id);
        chat && caller && CallerMaySeeChat(*chat, *caller) &&
        chat->GetString("scope_type") == kScopeDocument && !chat->GetString("scope_id").empty()) {
      if (std::string ws = DocumentWorkspace(chat->GetString("scope_id"), caller); !ws.empty())
        return ws;
    }
  }
  if (!request.options) return "";
  const AgentRequestOptions& o = *request.options;
  if (o.scope && o.scope->type == kScopeDocument && !o.scope->id.empty()) {
    if (std::string ws = DocumentWorkspace(o.scope->id, caller); !ws.empty()) return ws;
  }
  // The order of the references matters, since the first one with a usable workspace wins. Null
  // entries, other reference types and empty values are skipped.
  for (const auto& ref : o.references) {
    if (!ref || ref->type != kReferenceDocumentID || ref->value.empty()) continue;
    if (std::string ws = DocumentWorkspace(ref->value, caller); !ws.empty()) return ws;
  }
  return "";
}

// Picks the provider first and the model names second, because the provider's defaults fill in
// what neither the request nor the agent sets. A provider id in the request beats the agent's;
// with neither, the resolver chooses from workspace and account.
base::Result<std::pair<AgentLLMConfig, llm::ProviderConfig>>
StoreAgentConfigProvider::GetAgentLLMConfig(const base::Context& ctx, const Agent* agent,
                                            const SendAgentRequest& request,
                                            const CallerInfo* caller,
                                            std::string_view workspace_id) {
  const std::string account = caller ? caller->account_id : "";
  std::string provider_id;
  if (request.options && !request.options->llm_provider_id.empty())
    provider_id = request.options->llm_provider_id;
  else if (agent != nullptr)
    provider_id = agent->llm_provider_id;
  if (!resolver_) return base::Fail("provider resolver is required");

  std::optional<llm::ProviderConfig> provider;
  if (!provider_id.empty()) {
    auto named = resolver_->GetProvider(ctx, provider_id, account);
    // A named provider that cannot be loaded does not end the send. The resolver then chooses as
    // if no id had been given, and only a failure of that choice is returned.
    if (!named) {
      log::Warn()
          .Err(named.error())
          .Str("provider_id", provider_id)
          .Msg("Failed to get provider by ID, falling back to ResolveProvider");
      auto resolved = resolver_->ResolveProvider(ctx, workspace_id, account);
      if (!resolved) return base::Fail(resolved.error());
      provider = std::move(*resolved);
    } else {
      provider = std::move(*named);
      // The lookup by id is not given the workspace, so the two are compared here. A workspace
      // flagged as holding private data together with a provider not marked for it fails the send
      // with "provider_privacy_mismatch".
      if (!workspace_id.empty()) {
        store::Store* s = store_ ? store_() : nullptr;
        auto ws = s ? s->FindRecordById("vq_workspaces", workspace_id)
                    : base::Result<store::Record>(base::Fail("record store is not open"));
        if (!ws) {
          log::Warn()
              .Err(ws.error())
              .Str("workspace_id", workspace_id)
              .Msg("Failed to fetch workspace for provider privacy check");
        } else if (ws->GetBool("contains_private_data") && !provider->safe_for_private_data) {
          return base::Fail(NewError(
              "provider_privacy_mismatch",
              "workspace contains private data but provider is not marked as safe for private "
              "data"));
        }
      }
    }
  } else {
    auto resolved = resolver_->ResolveProvider(ctx, workspace_id, account);
    if (!resolved) return base::Fail(resolved.error());
    provider = std::move(*resolved);
  }

  // The request's model wins over the agent's, and the agent's over the provider's default. If all
  // three are empty, config.model keeps the value AgentLLMConfig starts with.
  AgentLLMConfig config;
  if (request.options && !request.options->llm_model.empty())
    config.model = request.options->llm_model;
  else if (agent != nullptr && !agent->llm_model.empty())
    config.model = agent->llm_model;
  else if (!provider->default_agent_model.empty())
    config.model = provider->default_agent_model;
  // The title model has its own order: the provider's title model, the configured default, then a
  // choice by provider type. With neither of the first two set, a Bedrock or OpenAI provider
  // titles chats with the model chosen above, and other types use kDefaultTitleModel.
  if (!provider->default_chat_title_model.empty())
    config.chat_title_generator_model = provider->default_chat_title_model;
  else if (!default_title_model_.empty())
    config.chat_title_generator_model = default_title_model_;
  else if (provider->provider_type == llm::kProviderBedrock ||
           provider->provider_type == llm::kProviderOpenAI)
    config.chat_title_generator_model = config.model;
  else
    config.chat_title_generator_model = std::string(kDefaultTitleModel);
  // The provider is set by now, since each branch above either filled it or returned.
  return std::make_pair(std::move(config), std::move(*provider));
}

// ---- Set-up

struct CallOrchestratorImpl::Turn {
  // Empty when no agent was found and no prompt override was given. It is this turn's own value,
  // so SetUp can replace its system prompt for one send.
  std::optional<Agent> agent;
  std::string workspace_id;
  AgentLLMConfig config;
  llm::ProviderConfig provider;
  std::string chat_id;
  // True only when SetUp made the chat itself. Both senders generate a title for such chats alone,
  // so a chat that already existed keeps the title it has.
  bool created = false;
  // Set only after the edit went through. A missing edit target leaves it empty, and the message
  // list is then built as for a new message.
  std::optional<std::string> edited_id;
  // The messages the model starts from. A streamed send also keeps their number, to tell old
  // replies from new ones.
  std::vector<llm::Message> messages;
  std::shared_ptr<llm::LLMService> service;
  ResolvedToolSet tools;
  std::vector<Reference> refs;
  // Derived from the request's context and used for the whole synchronous send. A streamed send
  // uses it only to store the user message; its task builds a context of its own.
  base::Context ctx;
  std::string request_id;
};

// What the background task of one streamed send and its callbacks share.
struct CallOrchestratorImpl::Stream {
  // The session is kept by id and looked up at each use. A stop can remove it from the table at
  // any moment, and a failed lookup is how the callbacks find that out.
  std::string session_id;
  std::string topic;
  std::string chat_id;
  bool created = false;
  std::string request_id;
  CallerInfo caller;
  AgentLLMConfig config;
  std::string workspace_id;
  std::vector<Reference> refs;
  // Filled in after the session is registered but before the task starts, because RunStream
  // publishes it as its first notification.
  ChatMessage user_message;
  // A copy of the request's text for the title, since the task may run on after the request itself
  // is gone.
  std::string first_content;
  // How many messages the session was created with. OnTurnEnd searches only beyond this point, so
  // a reply from an earlier turn is not stored again as the new one.
  size_t initial_messages = 0;
  bool fatal = false;  // a fatal tool failure ended the session (not a user stop)
};

// The clock is taken from d_ because deps has been moved from by then. This needs d_ to be
// declared before clock_ in the class, as members are initialised in declaration order.
CallOrchestratorImpl::CallOrchestratorImpl(OrchestratorDeps deps, OrchestratorOptions options)
    : d_(std::move(deps)), options_(options), clock_(d_.clock ? *d_.clock : base::Clock::Real()) {}

// Fills a Turn or returns the first error that ends the send. It does not store the user message:
// both senders do that once it has returned, so the message list is built from the earlier history
// plus the request's text, passed in separately.
base::Result<CallOrchestratorImpl::Turn> CallOrchestratorImpl::SetUp(
    const base::Context& ctx, const SendAgentRequest& request, const CallerInfo* caller,
    bool streamed) {
  Turn t;
  // 1. Content.
  if (request.content.empty()) {
    log::Warn().Str("reason", "content is required").Msg("Agent message send validation failed");
    return base::Fail(NewError(kCodeValidationFailed, "content is required"));
  }
  // 2. Agent: the one the send names, else the one the chat was started with, else the account's
  // default.
  std::string agent_id = request.options ? request.options->agent_id : "";
  if (agent_id.empty() && !request.chat_id.empty() && d_.agents) {
    // A chat that cannot be read here fails at its own step below.
    if (auto chat = d_.chats->GetChat(ctx, request.chat_id, caller); chat) {
      // An agent found through the chat goes straight into t.agent and leaves agent_id empty, so
      // the load further down is skipped. If it cannot be loaded, both stay empty and the account
      // default gets its turn.
      std::string own = base::StringFieldOr(chat->context, "agent_id", "");
      if (!own.empty()) {
        if (auto found = d_.agents->GetAgent(ctx, own, caller); found)
          t.agent = std::move(*found);
        else
          log::Warn()
              .Err(found.error())
              .Str("agent_id", own)
              .Msg("The chat's agent is unavailable, using the account default agent");
      }
    }
  }
  // Asked only when neither the request nor the chat gave an agent. A failed lookup is logged and
  // the send goes on without an agent.
  if (agent_id.empty() && !t.agent && caller != nullptr && !caller->account_id.empty() &&
      d_.agents) {
    auto def = d_.agents->GetAccountDefaultAgentID(ctx, caller->account_id);
    if (!def)
      log::Warn().Err(def.error()).Msg("Failed to load account default agent");
    else
      agent_id = *def;
  }
  // Here the id comes from the request or the account default. Failing to load it ends the send,
  // whereas a chat's own agent that is unavailable only leads to the default.
  if (!agent_id.empty()) {
    auto agent = d_.agents ? d_.agents->GetAgent(ctx, agent_id, caller)
                           : base::Result<Agent>(base::Fail("agent provider is required"));
    if (!agent)
      return base::Fail(
          StageFailure("get_agent", kCodeMessageSendFailed, "failed to get agent", agent.error()));
    t.agent = std::move(*agent);
  }
  // The override replaces the prompt and keeps the agent's other settings. Without an agent a bare
  // one is made to carry the prompt, so the later steps need no special case.
  if (request.options && !request.options->system_prompt.empty()) {
    if (!t.agent) {
      t.agent = Agent{};
      t.agent->name = "override";
    }
    t.agent->system_prompt = request.options->system_prompt;
  }
  // Points into t.agent, so it has to be taken after the last change to it. Null means the send
  // has no agent, which the steps below allow for.
  const Agent* agent = t.agent ? &*t.agent : nullptr;
  // 3. Workspace.
  if (d_.workspace_resolver)
    t.workspace_id = d_.workspace_resolver->ResolveWorkspaceID(ctx, request, caller);
  // 4. Model configuration.
  if (!d_.config)
    return base::Fail(StageFailure("get_llm_config", kCodeMessageSendFailed,
                                   "failed to get LLM configuration",
                                   base::Error("agent configuration provider is required")));
  auto cfg = d_.config->GetAgentLLMConfig(ctx, agent, request, caller, t.workspace_id);
  if (!cfg)
    return base::Fail(StageFailure("get_llm_config", kCodeMessageSendFailed,
                                   "failed to get LLM configuration", cfg.error()));
  t.config = std::move(cfg->first);
  t.provider = std::move(cfg->second);
  // 5. Chat.
  if (!request.chat_id.empty()) {
    auto chat = d_.chats->GetChat(ctx, request.chat_id, caller);
    if (!chat)
      return base::Fail(StageFailure("validate_chat", kCodeChatValidationFailed, "invalid chat ID",
                                     chat.error()));
    t.chat_id = chat->id;
  } else {
    CreateChatRequest create;
    // A placeholder built from the time. It stays if no title generator is configured or the later
    // update fails.
    create.title = TimestampedChatTitle(clock_.Now());
    create.context = nlohmann::json::object();
    // The agent that answers, so that the chat list can tell chats of different agents apart
    // (its name as it was, for an agent deleted later).
    if (agent != nullptr && !agent->id.empty()) {
      create.context["agent_id"] = agent->id;
      create.context["agent_name"] = agent->name;
    }
    if (request.options) create.scope = request.options->scope;
    auto chat = d_.chats->CreateChat(ctx, create, caller);
    if (!chat)
      return base::Fail(StageFailure("create_chat", kCodeChatCreationFailed,
                                     "failed to create chat", chat.error()));
    t.chat_id = chat->id;
    t.created = true;
  }
  // Without a request id in the context the field stays empty, and the empty value is still
  // carried into the contexts and notifications.
  if (const std::string* rid = ctx.Value(log::RequestIdKey())) t.request_id = *rid;
  (void)streamed;  // both kinds of send set up the same turn
  // 6. Edit.
  if (request.edited_message_id && d_.editor) {
    // The edit has to come before the message list is built, because it cuts the history that the
    // list is made from.
    auto edited = d_.editor->EditAndTruncateHistory(ctx, t.chat_id, request.edited_message_id,
                                                    request.content, caller);
    if (!edited) {
      // Only a missing target is forgiven. Other edit failures end the send, so the model is not
      // asked to answer on top of a history that was not cut as requested.
      if (errors::OwnCodeOf(edited.error()) == kCodeMessageNotFound) {
        log::Warn()
            .Err(edited.error())
            .Msg("Edit target missing; treating request as a fresh user message send");
      } else {
        return base::Fail(StageFailure("edit_message", kCodeMessageSendFailed,
                                       "failed to edit message", edited.error()));
      }
    } else {
      t.edited_id = request.edited_message_id;
    }
  }
  // 7. Message list.
  if (d_.messages)
    t.messages = d_.messages->BuildLLMMessages(ctx, agent, t.chat_id, request.content,
                                               request.options, t.edited_id, caller);
  // 8. Model service.
  t.service = d_.default_service;
  // A service for the chosen provider is preferred, and an error or a null service falls back to
  // the default. The default may be null as well, so both senders check the service before they
  // call it.
  if (d_.factory && !t.provider.id.empty()) {
    auto svc = d_.factory->GetService(ctx, t.provider);
    if (!svc || !*svc)
      log::Warn()
          .Err(svc ? base::Error("no service") : svc.error())
          .Msg("Failed to get provider-specific service, using default");
    else
      t.service = *svc;
  }
  // 9. Context.
  base::Context c = ctx.WithValue(log::RequestIdKey(), t.request_id)
                        .WithValue(log::ChatSessionIdKey(), t.chat_id)
                        .WithValue(log::SectionKey(), std::string("agent"));
  // The caller joins the context before the tools are resolved, since that step and those after it
  // run on this context.
  if (caller != nullptr) c = auth::WithCaller(c, *caller);
  if (agent != nullptr && !agent->id.empty()) c = c.WithValue(log::AgentIdKey(), agent->id);
  // 10. Tools.
  auto set = ResolveToolsForAgent(c, agent, d_.registry.get(), caller);
  if (!set)
    return base::Fail(StageFailure("resolve_agent_tools", kCodeMessageSendFailed,
                                   "failed to resolve agent tools", set.error()));
  t.tools = std::move(*set);
  // The executor is handed the context, chat, caller, call and references but no policy argument,
  // so the policy travels in the context. It must be added before t.ctx is set, or the synchronous
  // send's tool calls would run without it.
  c = WithToolPolicy(c, t.tools.policy);
  if (request.options)
    for (const auto& ref : request.options->references)
      if (ref) t.refs.push_back(*ref);
  t.ctx = c;
  return t;
}

// ---- Approval path
//
// Every tool call of a send, synchronous or streamed, goes to the tool executor, which applies
// the agent's policy: the call runs at once, is refused (an error the model is told about), or
// comes back as an approval demand. A demanded call is recorded as pending (PendingToolStore),
// announced on the stream's topic ("pending_tool_approval"), and the send waits on the record
// until the user approves or rejects it through the pending-tool-call routes, the wait times out
// or the send's context ends (a stop, the stream's time limit); only an approval runs the call,
// once more through the executor with the call's grant in its context.

base::Result<ToolExecution> CallOrchestratorImpl::ExecuteToolCallResolvingApproval(
    const base::Context& ctx, std::string_view chat_id, const CallerInfo* caller,
    const llm::ToolCall& raw_call, const std::vector<Reference>& refs, std::string_view session_id,
    std::string_view topic, std::string_view request_id) {
  // Both senders pass in a call they have normalised already, so normalising a second time must
  // leave the call as it is.
  llm::ToolCall call = NormalizeToolCallForLLM(ctx, raw_call, d_.registry.get(), caller);
  // A send that was stopped (or has run out of time) runs no tool.
  if (auto ended = ctx.Err()) return base::Fail(*ended);
  // The first attempt carries no grant. A result comes back as it is, and so does an error that is
  // not a demand for approval.
  auto first = d_.executor->ExecuteToolCall(ctx, chat_id, caller, call, refs);
  if (first) return first;
  const ToolRequiresApprovalError* demand = AsApprovalError(first.error());
  if (demand == nullptr) return first;
  if (auto approved =
          AwaitApproval(ctx, chat_id, caller, demand->tool_call, session_id, topic, request_id);
      !approved)
    return base::Fail(approved.error());
  // The grant names the demanded call's id and lives in a separate context, so it covers this one
  // run and not later calls of the send. If the second attempt fails, its error is returned
  // without another wait.
  base::Context granted = WithToolApprovalGrant(ctx, demand->tool_call.id);
  return d_.executor->ExecuteToolCall(granted, chat_id, caller, call, refs);
}

base::Status CallOrchestratorImpl::AwaitApproval(const base::Context& ctx, std::string_view chat_id,
                                                 const CallerInfo* caller,
                                                 const llm::ToolCall& pending_call,
                                                 std::string_view session_id,
                                                 std::string_view topic,
                                                 std::string_view request_id) {
  // OnToolCall puts the id of the stored call message into the context. The synchronous send adds
  // none, so its pending record usually has an empty message id.
  std::string message_id;
  if (const std::string* mid = ctx.Value(log::MessageIdKey())) message_id = *mid;
  if (!d_.pending)
    return base::Fail(NewError(kCodeValidationFailed, "pending tool: missing dependencies"));
  // The record is created before the announcement, because the announcement carries its id and the
  // user's decision is made against it.
  auto pending_id = d_.pending->CreatePending(ctx, caller, chat_id, message_id, session_id,
                                              request_id, &pending_call);
  if (!pending_id) {
    log::Error().Err(pending_id.error()).Msg("Failed to create pending tool approval");
    return base::Fail(pending_id.error());
  }
  // A synchronous send passes an empty topic: nothing is announced, yet the send still waits on
  // the record. A failed announcement does not end the wait either, since the record exists and
  // can still be decided.
  if (!topic.empty() && caller != nullptr && !ctx.Done()) {
    AgentNotification n;
    n.type = std::string(kNotifyPendingToolApproval);
    n.pending_tool_approval = PendingToolApprovalPayload{*pending_id,
                                                         std::string(chat_id),
                                                         pending_call.tool,
                                                         pending_call.id,
                                                         pending_call.arguments,
                                                         std::string(session_id),
                                                         std::string(request_id)};
    if (auto st = PublishOn(topic, caller->user_id, request_id, std::move(n)); !st)
      log::Warn().Err(st.error()).Msg("failed to publish pending tool approval");
  }
  // Blocks until the record is settled and has three outcomes: true for an approval, false for a
  // rejection, or an error such as an ended context. Only the first leads to success.
  auto approved = d_.pending->WaitForApproval(ctx, *pending_id);
  // An approval that lands as the send ends does not run the call.
  if (approved && *approved && ctx.Done()) approved = base::Fail(*ctx.Err());
  if (approved && *approved) return base::Ok();
  // A plain rejection carries no error of its own, so err stays empty and the general text is
  // returned. After a failed wait the wait's own error goes back, which lets the caller tell the
  // cases apart.
  std::optional<base::Error> err;
  if (!approved) err = approved.error();
  log::Warn()
      .Str("chat_id", chat_id)
      .Str("pending_id", *pending_id)
      .Str("tool_name", pending_call.tool)
      .Str("tool_use_id", pending_call.id)
      .Bool("approved", false)
      .Err(err)
      .Msg("Tool approval wait ended without approval");
  return base::Fail(err.value_or(base::Error("tool approval not granted")));
}

// ---- Synchronous send

base::Result<MessageResponse> CallOrchestratorImpl::SendMessage(const base::Context& in_ctx,
                                                                const SendAgentRequest& request,
                                                                const CallerInfo* caller) {
  // From here on the turn's context replaces the caller's, as it holds the ids, the caller and the
  // tool policy.
  auto turn = SetUp(in_ctx, request, caller, false);
  if (!turn) return base::Fail(turn.error());
  Turn& t = *turn;
  const base::Context& ctx = t.ctx;
  // 11. The user message.
  if (auto um = d_.persister->PersistMessage(ctx, t.chat_id, llm::kRoleUser, request.content,
                                             std::nullopt, std::nullopt, "", caller);
      !um)
    return base::Fail(StageFailure("persist_user_message", kCodeMessageSendFailed,
                                   "failed to persist user message", um.error()));

  // A working list that grows by two messages per tool round, the assistant's calls and their
  // results. Starting from 5 messages, the third model call after two tool rounds sees 9.
  std::vector<llm::Message> messages = t.messages;
  std::optional<llm::Usage> usage;
  int iterations = 0;
  std::string text;
  // Counts model calls, not tool calls: one answer may ask for several tools and still uses up a
  // single iteration.
  while (iterations < options_.max_iterations) {
    llm::ChatRequest req;
    req.messages = messages;
    req.model = t.config.model;
    req.temperature = t.config.temperature;
    req.max_tokens = t.config.max_tokens;
    req.stream = false;
    req.tools = t.tools.for_llm;
    if (caller) req.caller = *caller;
    auto reply = t.service ? t.service->CompleteChat(ctx, req)
                           : base::Result<llm::ChatResponse>(base::Fail("no model service"));
    if (!reply)
      return base::Fail(StageFailure("complete_chat", kCodeMessageSendFailed,
                                     "failed to complete chat", reply.error()));
    if (reply->choices.empty())
      return base::Fail(StageFailure("empty_llm_response", kCodeMessageSendFailed,
                                     "no response from LLM", std::nullopt));
    const llm::Message& answer = reply->choices.front().message;
    // Overwritten in each round, so the stored reply is the text of the last answer. Text that
    // came along with earlier tool calls stays in the working list for the model.
    text = answer.content;
    if (AnyUsage(reply->usage)) AddUsage(usage, reply->usage);
    ++iterations;
    if (!answer.HasToolCalls()) break;

    // The assistant's message goes back to the model with its calls, because the results that
    // follow are matched to those calls by id. The calls are normalised first, so what the model
    // sees is what gets run.
    llm::Message assistant{std::string(llm::kRoleAssistant), text, "", llm::MessageMetadata{}};
    for (const llm::ToolCall& c : answer.metadata->tool_calls)
      assistant.metadata->tool_calls.push_back(
          NormalizeToolCallForLLM(ctx, c, d_.registry.get(), caller));
    std::vector<llm::ToolResultEntry> entries;
    // The calls run one after another in the model's order, and each may block on an approval
    // before the next begins.
    for (const llm::ToolCall& call : assistant.metadata->tool_calls) {
      // The tool's own titles go with its feedback record, as in a streamed send, so that the
      // chat's history shows them whichever kind of send made the call.
      std::shared_ptr<tools::Tool> tool;
      // A tool that is not found stays null and the call still goes to the executor. Only the
      // titles and the feedback update are left out.
      if (d_.registry && d_.notifier)
        if (auto found = d_.registry->GetTool(ctx, call.tool, caller); found) tool = *found;
      tools::ToolCallNotificationRequest shown{call.tool, call.arguments, tool, caller};
      const base::Context call_ctx =
          tool ? WithPreExecutionTitle(ctx, d_.notifier->BuildNotification(&shown).title) : ctx;
      auto done = ExecuteToolCallResolvingApproval(call_ctx, t.chat_id, caller, call, t.refs, "",
                                                   "", t.request_id);
      llm::ToolResultEntry entry;
      entry.tool_use_id = call.id;
      // Success here means the executor returned a result. The tool may still have reported a
      // failure of its own, so is_error is taken from call_succeeded.
      if (done) {
        entry.content = done->call_result.content;
        entry.is_error = !done->call_result.call_succeeded;
        if (tool && d_.feedback) {
          auto post = d_.notifier->BuildToolResultNotification(
              &done->call_result, &done->tool_result, tool.get(), &shown);
          if (auto st = d_.feedback->UpdateFeedbackWithPostExecutionTitle(ctx, t.chat_id, call.id,
                                                                          post.title, "");
              !st)
            log::Warn().Err(st.error()).Msg("Failed to update feedback with post-execution title");
        }
      } else {
        // In a synchronous send even an unrecoverable failure becomes an error entry and the loop
        // goes on, while a streamed send ends on it. Each call gets an entry either way, so no
        // call in the assistant message is left without a result.
        entry.is_error = true;
        entry.content =
            IsRecoverableToolError(done.error())
                ? BuildRecoverableErrorMessage(ctx, done.error(), call.tool, d_.registry.get(),
                                               caller, FirstSentName(call))
                : "Error executing tool: " + done.error().Text();
        log::Warn()
            .Err(done.error())
            .Str("tool", call.tool)
            .Msg("Tool execution failed, adding error result");
      }
      entries.push_back(std::move(entry));
    }
    messages.push_back(std::move(assistant));
    // The joined text must be built before the entries are moved into the metadata below.
    llm::Message tool_msg{std::string(llm::kRoleTool), llm::JoinToolResultContents(entries), "",
                          llm::MessageMetadata{}};
    tool_msg.metadata->tool_results = std::move(entries);
    messages.push_back(std::move(tool_msg));
  }
  // Running out of iterations is an error only when the last answer had no text. With a limit of 3
  // and tools requested in all three answers, an empty third answer fails the send, while one with
  // text has that text stored as the reply.
  if (iterations >= options_.max_iterations && text.empty())
    return base::Fail(StageFailure(
        "max_tool_iterations", kCodeMessageSendFailed, "maximum tool call iterations reached",
        base::Error(fmt::format("exceeded {} iterations", options_.max_iterations))));
  // A reply of only blanks or line breaks counts as empty and gets the default sentence.
  std::string reply_text(base::TrimSpace(text));
  if (reply_text.empty()) {
    log::Debug().Msg("Empty final content after tool execution, using default message");
    reply_text = std::string(kShouldIContinue);
  }
  auto stored = d_.persister->PersistMessage(ctx, t.chat_id, llm::kRoleAssistant, reply_text,
                                             std::nullopt, usage, t.config.model, caller);
  if (!stored)
    return base::Fail(StageFailure("persist_assistant_message", kCodeMessageSendFailed,
                                   "failed to persist assistant message", stored.error()));
  // The title comes after the reply is stored, so trouble with it cannot cost the user the answer.
  // A failed update is only logged.
  if (t.created && d_.titles) {
    std::string title =
        d_.titles->GenerateTitle(ctx, request.content, caller, t.config, t.workspace_id);
    ChatUpdate update;
    update.title = title;
    if (auto st = d_.chats->UpdateChat(ctx, t.chat_id, update, caller); !st)
      log::Warn().Err(st.error()).Msg("Failed to update chat title");
  }
  return MessageResponse{t.chat_id, std::move(*stored)};
}

// ---- Streamed send

base::Status CallOrchestratorImpl::PublishOn(std::string_view topic, std::string_view user_id,
                                             std::string_view request_id, AgentNotification n) {
  // With no publisher configured, publishing counts as done, so a send can run without anyone
  // listening.
  if (!d_.publisher) return base::Ok();
  n.timestamp = clock_.Now();
  // A request id already set on the notification is kept, and the send's id only fills a gap.
  if (n.request_id.empty()) n.request_id = std::string(request_id);
  nlohmann::ordered_json j = n;
  return d_.publisher->PublishToTopic(topic, user_id, ToPlain(j));
}

base::Status CallOrchestratorImpl::Publish(const Stream& stream, AgentNotification n) {
  return PublishOn(stream.topic, stream.caller.user_id, stream.request_id, std::move(n));
}

// The full error goes to the log, while the topic gets only the message, code and request id that
// UserFacingErrorFrom makes of it. The chunk is marked as the last one, so a listener does not
// keep waiting for more text.
void CallOrchestratorImpl::PublishError(const Stream& stream, const base::Error& err) {
  log::Error().Err(err).Msg("Publishing sanitized user-facing stream error");
  errors::UserFacingError uf = errors::UserFacingErrorFrom(err, "ORCH", stream.request_id);
  AgentNotification n;
  n.type = std::string(kNotifyMessageChunk);
  MessageChunk chunk;
  chunk.is_last = true;
  chunk.error = uf.message;
  chunk.error_code = uf.code;
  chunk.request_id = uf.request_id;
  n.message_chunk = chunk;
  if (auto st = Publish(stream, std::move(n)); !st)
    log::Error().Err(st.error()).Msg("Failed to publish error chunk");
}

// Stores the outcome under the call's id, so the history pairs it with the message
// PersistToolCallMessage wrote. A failed write is logged and does not end the call.
void CallOrchestratorImpl::PersistToolResultMessage(const base::Context& ctx, const Stream& stream,
                                                    const llm::ToolCall& call,
                                                    const tools::ToolCallResult& result,
                                                    std::string_view ui_outcome) {
  llm::MessageMetadata meta;
  // The last value is the error flag, so it is the opposite of call_succeeded.
  meta.tool_results.push_back({call.id, result.content, !result.call_succeeded});
  meta.ui_outcome = std::string(ui_outcome);
  if (auto st =
          d_.persister->PersistMessage(ctx, stream.chat_id, llm::kRoleTool, result.content, meta,
                                       std::nullopt, stream.config.model, &stream.caller);
      !st)
    log::Warn().Err(st.error()).Msg("Failed to persist tool result message for Bedrock replay");
}

// Writes the feedback record of a call that ended without a result. Calls that do return one only
// have their existing record updated with the closing title.
void CallOrchestratorImpl::PersistFailureFeedback(const base::Context& ctx, const Stream& stream,
                                                  const llm::ToolCall& call,
                                                  std::string_view error_text,
                                                  std::string_view ui_outcome,
                                                  std::string_view pre_title,
                                                  std::string_view post_title) {
  if (!d_.feedback) return;
  Feedback fb;
  fb.id = fmt::format("feedback_{}", clock_.Now().time_since_epoch().count());
  fb.account = stream.caller.account_id;
  fb.user = stream.caller.user_id;
  fb.chat_id = stream.chat_id;
  if (const std::string* mid = ctx.Value(log::MessageIdKey())) fb.message_id = *mid;
  fb.feedback_type = std::string(kFeedbackToolCall);
  fb.content = "Tool call for " + call.tool + " did not complete";
  // Arguments that are not a JSON object are replaced by an empty one, so readers of the metadata
  // can count on an object there.
  fb.metadata = {
      {"tool", call.tool},
      {"arguments", call.arguments.is_object() ? call.arguments : nlohmann::json::object()},
      {"result", {{"error", std::string(error_text)}}},
      {"id", call.id}};
  if (!ui_outcome.empty()) fb.metadata["ui_outcome"] = std::string(ui_outcome);
  fb.created = clock_.Now();
  if (auto st = d_.feedback->PersistFeedback(ctx, fb, pre_title, post_title, &stream.caller); !st)
    log::Warn().Err(st.error()).Msg("Failed to persist recoverable tool failure feedback");
}

// The last step of a call: the result goes to the session that the model's turn runs in. An error
// here is returned to the callback, while the log texts come from the caller so that the entry
// tells which path failed.
base::Status CallOrchestratorImpl::HandToSession(const Stream& stream, tools::ToolCallResult result,
                                                 std::string_view get_failure,
                                                 std::string_view send_failure) {
  auto session = d_.sessions->GetSession(stream.session_id);
  if (!session) {
    log::Error().Err(session.error()).Msg(get_failure);
    return base::Fail(session.error());
  }
  if (auto st = (*session)->SendToolResult(std::move(result)); !st) {
    log::Error().Err(st.error()).Msg(send_failure);
    return st;
  }
  return base::Ok();
}

// Publishes, stores, then hands over, in that order. The hand-over comes last because it moves the
// result that the storing step still reads. Failures to publish or store are only logged; the
// returned status is that of the hand-over, without which the model would get no result.
base::Status CallOrchestratorImpl::EndToolCall(const base::Context& ctx, const Stream& stream,
                                               const llm::ToolCall& call,
                                               tools::ToolCallResult result,
                                               ToolResultNotification shown,
                                               std::vector<FollowUpAction> follow_ups,
                                               std::string_view ui_outcome,
                                               const ToolCallEndLogs& logs) {
  AgentNotification n;
  n.type = std::string(kNotifyToolResult);
  n.tool_result_notification = std::move(shown);
  n.follow_up_actions = std::move(follow_ups);
  if (auto st = Publish(stream, std::move(n)); !st)
    log::Warn().Err(st.error()).Msg(logs.publish_failure);
  PersistToolResultMessage(ctx, stream, call, result, ui_outcome);
  return HandToSession(stream, std::move(result), logs.get_failure, logs.send_failure);
}

base::Status CallOrchestratorImpl::EndUncompletedToolCall(
    const base::Context& ctx, const Stream& stream, const llm::ToolCall& call,
    const tools::ToolCallNotificationRequest& req, std::string_view pre_title, std::string text,
    std::string ui_outcome, const ToolCallEndLogs& logs) {
  // The same text fills both text fields, so the model's view of the failure and the error message
  // agree. It is copied and not moved because the feedback record needs it again.
  tools::ToolCallResult result{call.tool, false, false, text, text};
  auto post = d_.notifier->BuildToolResultNotification(&result, nullptr, req.tool.get(), &req);
  PersistFailureFeedback(ctx, stream, call, text, ui_outcome, pre_title, post.title);
  ToolResultNotification shown{post.title, call.tool, post.details, true, ui_outcome};
  return EndToolCall(ctx, stream, call, std::move(result), std::move(shown), {}, ui_outcome, logs);
}

// Stores the call before it runs, as an assistant message with the text "Tool: " and the name.
// Empty means the write failed; the call then goes on with no message id for its feedback and
// pending record.
std::optional<std::string> CallOrchestratorImpl::PersistToolCallMessage(const base::Context& ctx,
                                                                        const Stream& stream,
                                                                        const llm::ToolCall& call) {
  llm::MessageMetadata call_meta;
  call_meta.tool_calls.push_back(call);
  auto stored =
      d_.persister->PersistMessage(ctx, stream.chat_id, llm::kRoleAssistant, "Tool: " + call.tool,
                                   call_meta, std::nullopt, stream.config.model, &stream.caller);
  if (!stored) {
    log::Warn().Err(stored.error()).Msg("Failed to persist tool call message");
    return std::nullopt;
  }
  return stored->id;
}

base::Result<ToolExecution> CallOrchestratorImpl::ExecuteUntilStopped(const base::Context& ctx,
                                                                      const Stream& stream,
                                                                      const llm::ToolCall& call) {
  // A user stop ends the call, whether it lands before the call runs, before its approval wait
  // begins or during the wait (which runs on the task context): the call's context is cancelled
  // when the session's own context ends, at once for a session stopped already, and a session
  // gone from the table was stopped before the call got here.
  auto [wait_ctx, cancel_wait] = base::WithCancel(ctx);
  base::CancelRegistration on_stop;
  if (auto session = d_.sessions->GetSession(stream.session_id); session) {
    on_stop = (*session)->GetContext().OnCancel(cancel_wait);
    // Checked after the callback is registered. A stop before the registration is caught here and
    // a later one by the callback, so no moment is left uncovered. Both may fire for the same
    // stop.
    if ((*session)->IsStopped()) cancel_wait();
  } else {
    // With the context cancelled up front, the approval path returns the context's error before it
    // reaches the executor, so the tool does not run.
    cancel_wait();
  }
  auto done =
      ExecuteToolCallResolvingApproval(wait_ctx, stream.chat_id, &stream.caller, call, stream.refs,
                                       stream.session_id, stream.topic, stream.request_id);
  // Dropping the registration first keeps a later stop from reaching a call that is over. The
  // cancel that follows ends the derived context on the normal path as well.
  on_stop.Reset();
  cancel_wait();
  return done;
}

base::Status CallOrchestratorImpl::AbortOnFatalToolError(const base::Context& ctx, Stream& stream,
                                                         const llm::ToolCall& call,
                                                         const base::Error& err) {
  // Stopped by the user while the call waited or ran: end quietly.
  auto session = d_.sessions->GetSession(stream.session_id);
  // A session gone from the table counts as stopped, since stopping is what removes it.
  bool stopped = !session || (*session)->IsStopped();
  log::Error().Err(err).Bool("stopped", stopped).Msg("Fatal tool execution error");
  tools::ToolCallResult aborted{call.tool, false, false, err.Text(),
                                "Tool execution aborted: " + err.Text()};
  // Stored even after a user stop, so the call message written earlier does not stay in the
  // history without a result.
  PersistToolResultMessage(ctx, stream, call, aborted, "");
  if (!stopped) {
    // Has to be set before the session is stopped below. RunStream would otherwise see a stopped
    // session and take the failure for a user's stop.
    stream.fatal = true;
    PublishError(stream, err);
  }
  // After a user stop the session may already be gone, so an error is expected then and is not
  // logged.
  if (auto st = d_.sessions->StopSession(stream.session_id); !st && !stopped)
    log::Error().Err(st.error()).Msg("Failed to stop session after fatal error");
  return base::Fail(err);
}

// A tool call of a streamed send, from the model's turn loop. The call is stored as an assistant
// message (its id goes with the call's feedback). A tool the registry does not know is told to
// the model as a recoverable failure. Otherwise the call is announced ("tool_call_details") and
// goes the approval path bound to the session's stop: the policy runs it at once, refuses it, or
// asks for the user's approval and waits. Its end goes to the browser ("tool_result") and to the
// model: the result; a failure the model can recover from (refused, rejected, expired, failed);
// or a fatal error, which ends the send.
base::Status CallOrchestratorImpl::OnToolCall(const base::Context& in_ctx, Stream& stream,
                                              const llm::ToolCall& raw_call) {
  const CallerInfo* caller = &stream.caller;
  log::Debug()
      .Str("tool", raw_call.tool)
      .Str("tool_call_id", raw_call.id)
      .Str("session_id", stream.session_id)
      .Msg("Handling tool call");
  llm::ToolCall call = NormalizeToolCallForLLM(in_ctx, raw_call, d_.registry.get(), caller);
  base::Context ctx = in_ctx;
  const std::optional<std::string> stored_id = PersistToolCallMessage(ctx, stream, call);
  // The id travels in the context to the pending record and the failure feedback, which read it
  // from there.
  if (stored_id) ctx = ctx.WithValue(log::MessageIdKey(), *stored_id);
  const std::string message_id = stored_id.value_or("");

  auto tool = d_.registry ? d_.registry->GetTool(ctx, call.tool, caller)
                          : base::Result<std::shared_ptr<tools::Tool>>(base::Fail("no registry"));
  // A failed lookup and a null tool are treated alike. The model gets an error result it can react
  // to, for example by choosing another tool, and the session goes on.
  if (!tool || !*tool) {
    log::Warn()
        .Str("tool", call.tool)
        .Msg("Tool not resolved from registry; returning recoverable tool result to model");
    tools::ToolCallNotificationRequest req{call.tool, call.arguments, nullptr, caller};
    std::string text =
        BuildRecoverableErrorMessage(ctx, base::Error(ErrToolNotFound(call.tool)), call.tool,
                                     d_.registry.get(), caller, FirstSentName(call));
    return EndUncompletedToolCall(ctx, stream, call, req,
                                  d_.notifier->BuildNotification(&req).title, std::move(text), "",
                                  {"Failed to publish tool-not-found result notification",
                                   "Failed to get session for tool not found error",
                                   "Failed to send tool not found error to session"});
  }

  tools::ToolCallNotificationRequest req{call.tool, call.arguments, *tool, caller};
  // The title and details are made before the call runs, so a user who is asked for approval has
  // already been shown what the call is about.
  auto pre = d_.notifier->BuildNotification(&req);
  {
    AgentNotification n;
    n.type = std::string(kNotifyToolCallDetails);
    n.tool_call_details = ToolCallDetails{pre.title, call.tool, call.arguments, pre.details};
    if (auto st = Publish(stream, std::move(n)); !st)
      log::Warn().Err(st.error()).Msg("Failed to publish tool call details");
  }
  ctx = WithPreExecutionTitle(ctx, pre.title);

  auto done = ExecuteUntilStopped(ctx, stream, call);
  if (done) {
    auto post = d_.notifier->BuildToolResultNotification(&done->call_result, &done->tool_result,
                                                         tool->get(), &req);
    if (d_.feedback) {
      if (auto st = d_.feedback->UpdateFeedbackWithPostExecutionTitle(ctx, stream.chat_id, call.id,
                                                                      post.title, message_id);
          !st)
        log::Warn().Err(st.error()).Msg("Failed to update feedback with post-execution title");
    }
    // Built before the result is moved into EndToolCall. The error flag follows the error message,
    // so a call that ran but reported a problem is shown as failed.
    ToolResultNotification shown{post.title, done->call_result.tool, post.details,
                                 !done->call_result.error_message.empty(), ""};
    return EndToolCall(
        ctx, stream, call, std::move(done->call_result), std::move(shown),
        FollowUps(done->tool_result), "",
        {"Failed to publish tool result notification", "Failed to get session for tool result",
         "Failed to send tool result to session"});
  }

  // Refers into done, which therefore has to stay alive until the function returns.
  const base::Error& err = done.error();
  // Only errors the model can react to go on below. The rest end the session and are returned to
  // its turn loop.
  if (!IsRecoverableToolError(err)) return AbortOnFatalToolError(ctx, stream, call, err);
  log::Warn().Err(err).Msg(
      "Recoverable tool execution failed (streaming), returning error result to model");
  return EndUncompletedToolCall(
      ctx, stream, call, req, pre.title,
      BuildRecoverableErrorMessage(ctx, err, call.tool, d_.registry.get(), caller,
                                   FirstSentName(call)),
      RecoverableToolFailureUIOutcome(err),
      {"Failed to publish recoverable tool error notification",
       "Failed to get session for tool result", "Failed to send tool result to session"});
}

base::Status CallOrchestratorImpl::OnTurnEnd(const base::Context& ctx, Stream& stream) {
  auto session = d_.sessions->GetSession(stream.session_id);
  if (!session) {
    log::Error().Err(session.error()).Msg("Failed to get session for turn end");
    return base::Fail(session.error());
  }
  std::vector<llm::Message> all = (*session)->GetMessages();
  std::string reply;
  // Walks back from the newest message and stops at those the session began with. With 10 messages
  // and 6 at the start it looks at indices 9 down to 6. Assistant messages without text, such as
  // pure tool calls, are passed over.
  for (size_t i = all.size(); i > stream.initial_messages; --i) {
    const llm::Message& m = all[i - 1];
    if (m.role == llm::kRoleAssistant && !m.content.empty()) {
      reply = std::string(base::TrimSpace(m.content));
      break;
    }
  }
  bool from_model = !reply.empty();
  if (!from_model) {
    log::Debug().Msg("Empty final content after tool execution, using default message");
    reply = std::string(kShouldIContinue);
  }
  // Stored before the closing chunk goes out, so the browser is told the reply is complete only
  // once it is in the history. The usage is the session's sum over the turn.
  auto stored = d_.persister->PersistMessage(ctx, stream.chat_id, llm::kRoleAssistant, reply,
                                             std::nullopt, (*session)->GetAccumulatedUsage(),
                                             stream.config.model, &stream.caller);
  if (!stored) {
    log::Error().Err(stored.error()).Msg("Failed to persist assistant message");
    return base::Fail(stored.error());
  }
  MessageChunk last;
  // The model's own text has already reached the browser in chunks, so repeating it here would
  // show it twice. The default sentence was not streamed and has to be sent now.
  last.content = from_model ? "" : std::string(kShouldIContinue);
  last.is_last = true;
  last.request_id = stream.request_id;
  log::Debug().Msg("Last chunk published - streaming complete");
  AgentNotification n;
  n.type = std::string(kNotifyMessageChunk);
  n.message_chunk = last;
  if (auto st = Publish(stream, std::move(n)); !st)
    log::Error().Err(st.error()).Msg("Failed to publish final chunk");
  return base::Ok();
}

// Returns as soon as the task is started; the reply itself arrives on the returned topic. Failures
// up to that point are returned to the caller, later ones are published on the topic.
base::Result<StreamingMessageResponse> CallOrchestratorImpl::SendMessageStream(
    const base::Context& ctx, const SendAgentRequest& request, const CallerInfo* caller) {
  if (caller == nullptr) return base::Fail(ErrInvalidAccountID("valid caller info is required"));
  // The cap comes before any work: no chat, message or model call for a send beyond it. The
  // send's task holds its place until it ends.
  auto slot = d_.sessions->ReserveSend(*caller);
  if (!slot) return base::Fail(slot.error());
  // Shared so that the task's lambda can hold the place beyond this function. The task gives it
  // back explicitly when it ends.
  auto held = std::make_shared<base::SlotLimiter::Slot>(std::move(*slot));
  auto turn = SetUp(ctx, request, caller, true);
  if (!turn) return base::Fail(turn.error());
  Turn& t = *turn;
  auto session_ids = realtime::CreateSession("agent_stream");
  if (!session_ids)
    return base::Fail(StageFailure("create_session", kCodeMessageSendFailed,
                                   "failed to create streaming session", session_ids.error()));
  auto stream = std::make_shared<Stream>();
  stream->session_id = session_ids->session_id;
  stream->topic = session_ids->topic;
  stream->chat_id = t.chat_id;
  stream->created = t.created;
  stream->request_id = t.request_id;
  stream->caller = *caller;
  stream->config = t.config;
  stream->workspace_id = t.workspace_id;
  stream->refs = t.refs;
  stream->first_content = request.content;
  stream->initial_messages = t.messages.size();

  // The session owns the callbacks, so strong pointers in them would let a session keep the
  // orchestrator and the stream state alive. During the run the task's lambda holds the strong
  // ones, which is why the locks below succeed.
  std::weak_ptr<CallOrchestratorImpl> weak = weak_from_this();
  std::weak_ptr<Stream> ws = stream;
  auto on_tool = [weak, ws](const base::Context& c, const llm::ToolCall& call) -> base::Status {
    auto self = weak.lock();
    auto st = ws.lock();
    if (!self || !st) return base::Fail("agent orchestrator is gone");
    return self->OnToolCall(c, *st, call);
  };
  auto on_stream = [weak, ws](const base::Context&, const llm::StreamChunk& chunk) -> base::Status {
    auto self = weak.lock();
    auto st = ws.lock();
    if (!self || !st) return base::Fail("agent orchestrator is gone");
    // A chunk without choices has no text to show, so it is accepted and nothing is published.
    if (chunk.choices.empty()) return base::Ok();
    MessageChunk m;
    m.content = chunk.choices.front().delta.content;
    m.reasoning_content = chunk.choices.front().delta.reasoning_content;
    m.request_id = st->request_id;
    AgentNotification n;
    n.type = std::string(kNotifyMessageChunk);
    n.message_chunk = std::move(m);
    // Unlike most other publish failures here, this one is returned to the session, since a lost
    // chunk would leave a gap in the text the user reads.
    if (auto pub = self->Publish(*st, std::move(n)); !pub) {
      log::Error().Err(pub.error()).Msg("Failed to publish chunk");
      return pub;
    }
    return base::Ok();
  };
  // Nothing to do per report, because OnTurnEnd reads the accumulated usage from the session.
  auto on_usage = [](const base::Context&, const llm::Usage&) -> base::Status {
    return base::Ok();
  };
  auto on_turn_end = [weak, ws](const base::Context& c) -> base::Status {
    auto self = weak.lock();
    auto st = ws.lock();
    if (!self || !st) return base::Fail("agent orchestrator is gone");
    return self->OnTurnEnd(c, *st);
  };
  llm::StreamingSessionConfig scfg{t.config.model, t.config.temperature, t.config.max_tokens};
  std::shared_ptr<llm::LLMStreamingSession> session =
      llm::NewLLMStreamingSession(stream->session_id, t.chat_id, *caller, t.messages, scfg,
                                  t.tools.for_llm, on_tool, on_stream, on_usage, on_turn_end);
  // Cannot fail: the session and its id are set just above.
  (void)d_.sessions->RegisterSession(session);

  auto user = d_.persister->PersistMessage(t.ctx, t.chat_id, llm::kRoleUser, request.content,
                                           std::nullopt, std::nullopt, "", caller);
  if (!user) {
    // The session is registered already, so it has to be taken out of the table before the error
    // is returned.
    if (auto st = d_.sessions->StopSession(stream->session_id); !st)
      log::Warn().Err(st.error()).Msg("Failed to stop session on error");
    return base::Fail(StageFailure("persist_user_message", kCodeMessageSendFailed,
                                   "failed to persist user message", user.error()));
  }
  stream->user_message = std::move(*user);

  // The task context: not the request's, bounded, cancelled by the group at shut-down.
  base::Context task_ctx = base::Context::Background()
                               .WithValue(log::RequestIdKey(), t.request_id)
                               .WithValue(log::ChatSessionIdKey(), t.chat_id)
                               .WithValue(log::SectionKey(), std::string("agent"));
  // The background context starts empty, so caller, agent id and tool policy are added again. A
  // value put into the context in SetUp that the task needs too must also be added here.
  task_ctx = auth::WithCaller(task_ctx, *caller);
  if (t.agent && !t.agent->id.empty())
    task_ctx = task_ctx.WithValue(log::AgentIdKey(), t.agent->id);
  task_ctx = WithToolPolicy(task_ctx, t.tools.policy);
  // One time limit covers the whole task: the title, the model calls, the tools and the waits for
  // approval.
  auto [bounded, cancel] = base::WithTimeout(task_ctx, options_.stream_timeout);
  auto self = shared_from_this();
  std::shared_ptr<llm::LLMService> service = t.service;
  bool started = d_.sessions->Tasks().GoWith(
      bounded, "agent_stream_" + stream->session_id,
      [self, stream, session, service, held, cancel = cancel](const base::Context& c) {
        // Exceptions are caught here so that the two calls after the block still run. Without them
        // the timeout would stay armed and the send's place would stay taken.
        try {
          self->RunStream(c, stream, session, service);
        } catch (const std::exception& e) {
          log::Error().Str("error", e.what()).Msg("Streaming task failed");
        } catch (...) {
          log::Error().Msg("Streaming task failed");
        }
        cancel();
        held->Release();
      });
  // The lambda does not run when the task is refused, so its clean-up has to be done here.
  if (!started) {
    cancel();
    // Best effort: at shut-down StopAllSessions may have removed the session already.
    (void)d_.sessions->StopSession(stream->session_id);
    return base::Fail(StageFailure("start_stream", kCodeMessageSendFailed,
                                   "failed to start streaming session",
                                   base::Error("agent streaming is shutting down")));
  }
  return StreamingMessageResponse{stream->session_id, stream->topic, t.chat_id};
}

void CallOrchestratorImpl::RunStream(const base::Context& ctx, std::shared_ptr<Stream> stream,
                                     std::shared_ptr<llm::LLMStreamingSession> session,
                                     std::shared_ptr<llm::LLMService> service) {
  std::vector<FollowUpAction> follow_ups;
  // Done before the user message is published, so that the request to reload the title can go out
  // with that notification. A chat that existed before skips this.
  if (stream->created && d_.titles) {
    // The title's model call ends with a stop too; the stopped send then ends without its reply.
    auto [title_ctx, cancel_title] = base::WithCancel(ctx);
    base::CancelRegistration on_stop = session->GetContext().OnCancel(cancel_title);
    std::string title = d_.titles->GenerateTitle(title_ctx, stream->first_content, &stream->caller,
                                                 stream->config, stream->workspace_id);
    // From here a stop no longer has to reach the title's context. The cancel releases that
    // context when no stop came.
    on_stop.Reset();
    cancel_title();
    ChatUpdate update;
    update.title = title;
    if (auto st = d_.chats->UpdateChat(ctx, stream->chat_id, update, &stream->caller); !st)
      log::Warn().Err(st.error()).Msg("Failed to update chat title");
    else
      follow_ups.push_back({"reload-chat-title", {{"title", title}}});
  }
  AgentNotification n;
  n.type = std::string(kNotifyUserMessage);
  n.user_message = stream->user_message;
  n.follow_up_actions = std::move(follow_ups);
  if (auto st = Publish(*stream, std::move(n)); !st)
    log::Warn().Err(st.error()).Msg("Failed to publish user message notification");

  // Holds the task until the session has ended. Text, tool calls and the end of the turn reach the
  // callbacks during this call.
  base::Status result = service ? service->StartStreamingSession(ctx, session.get())
                                : base::Status(base::Fail("no model service"));
  // A session that a fatal tool failure ended also reports itself as stopped, so the fatal flag is
  // needed to tell it from a user's stop. After a user's stop the error is logged as information
  // and nothing is published.
  if (!result && (stream->fatal || !session->IsStopped())) {
    log::Error().Err(result.error()).Msg("Streaming session failed");
    PublishError(*stream, result.error());
  } else if (!result) {
    log::Info().Err(result.error()).Msg("Streaming session ended after a stop");
  }
  // Removes the session after a normal end. After a stop or a fatal failure it is usually gone
  // already, so a missing session is logged only at debug level.
  if (auto st = d_.sessions->StopSession(stream->session_id); !st) {
    if (errors::OwnCodeOf(st.error()) == kCodeSessionNotFound)
      log::Debug().Msg("Session already stopped, skipping cleanup");
    else
      log::Warn().Err(st.error()).Msg("Failed to stop session on completion");
  }
}

}  // namespace tallowfen::agent
