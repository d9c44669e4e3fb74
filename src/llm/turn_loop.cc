#include "llm/turn_loop.h"

#include "errors/app_error.h"
#include "llm/normalize.h"

namespace tallowfen::llm {
namespace {

// The next tool result; nullopt when the queue was closed (the session stopped).
base::Result<std::optional<tools::ToolCallResult>> WaitForToolResult(const base::Context& ctx,
                                                                     LLMStreamingSession& session) {
  // One wait for three events: the caller's context, the session's own, a result.
  auto [wait_ctx, cancel] = base::WithCancel(ctx);
  base::CancelRegistration reg = session.GetContext().OnCancel(cancel);
  base::Result<tools::ToolCallResult> r = session.GetToolResultChan().Receive(wait_ctx);
  reg.Reset();
  cancel();
  if (r) return std::optional<tools::ToolCallResult>(std::move(*r));
  if (base::Is(r.error(), base::ErrChannelClosed()) || session.IsStopped())
    return std::optional<tools::ToolCallResult>();
  if (auto err = session.GetContext().Err()) return base::Fail(*err);
  if (auto err = ctx.Err()) return base::Fail(*err);
  return base::Fail(r.error());
}

// One model call, ended at once when the session's own context ends (a stop, or its lifetime) as
// well as with the caller's: the call does not hold its connection, its task and the send's place
// until the model answers.
base::Result<TurnReply> RunStoppableTurn(const base::Context& ctx, LLMStreamingSession& session,
                                         const TurnFunc& turn,
                                         const std::vector<Message>& messages) {
  auto [turn_ctx, cancel] = base::WithCancel(ctx);
  base::CancelRegistration reg = session.GetContext().OnCancel(cancel);
  base::Result<TurnReply> reply = turn(turn_ctx, messages);
  reg.Reset();
  cancel();
  // Ended by the session's own context (and not by the caller's): that context's error, as a
  // wait for a tool result gives it.
  if (!reply && !ctx.Err())
    if (auto err = session.GetContext().Err()) return base::Fail(*err);
  return reply;
}

}  // namespace

base::Status ReportUsage(const base::Context& ctx, LLMStreamingSession& session,
                         const Usage& usage) {
  session.AccumulateUsage(usage);
  if (session.on_usage) return session.on_usage(ctx, usage);
  return base::Ok();
}

base::Status CollectToolResults(const base::Context& ctx, LLMStreamingSession& session,
                                const std::vector<ToolCall>& calls) {
  std::vector<ToolResultEntry> entries;
  for (const ToolCall& call : calls) {
    if (session.on_tool_call) {
      if (auto st = session.on_tool_call(ctx, call); !st) return st;
    }
    auto result = WaitForToolResult(ctx, session);
    if (!result) return base::Fail(result.error());
    if (!*result) break;  // stopped: no entry, and no further call is handed out
    entries.push_back({call.id, (*result)->content, !(*result)->call_succeeded});
  }
  Message tool_message{std::string(kRoleTool), JoinToolResultContents(entries), "",
                       MessageMetadata{}};
  tool_message.metadata->tool_results = std::move(entries);
  session.AddMessage(std::move(tool_message));
  return base::Ok();
}

base::Status RunTurnLoop(const base::Context& ctx, LLMStreamingSession* session,
                         const TurnFunc& turn) {
  if (!session) return base::Fail(errors::NewAppError("invalid_session", "session is required"));
  for (;;) {
    if (session->IsStopped()) return base::Ok();
    std::vector<Message> messages = session->GetMessages();
    if (messages.empty())
      return base::Fail(
          errors::NewAppError("empty_messages", "messages are required for streaming session"));
    base::Result<TurnReply> reply = RunStoppableTurn(ctx, *session, turn, messages);
    if (session->IsStopped()) return base::Ok();  // stopped while the model answered
    if (!reply) return base::Fail(reply.error());

    if (!reply->tool_calls.empty()) {
      Message assistant{std::string(kRoleAssistant), reply->content, "", MessageMetadata{}};
      assistant.metadata->tool_calls = reply->tool_calls;
      session->AddMessage(std::move(assistant));
      if (reply->usage) {
        if (auto st = ReportUsage(ctx, *session, *reply->usage); !st) return st;
      }
      if (auto st = CollectToolResults(ctx, *session, reply->tool_calls); !st) return st;
      continue;
    }

    if (!reply->content.empty())
      session->AddMessage(Message{std::string(kRoleAssistant), reply->content, "", std::nullopt});
    if (reply->usage) {
      if (auto st = ReportUsage(ctx, *session, *reply->usage); !st) return st;
    }
    if (session->on_turn_end) return session->on_turn_end(ctx);
    return base::Ok();
  }
}

}  // namespace tallowfen::llm
