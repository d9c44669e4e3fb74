// One streamed conversation, shared between a provider's turn loop and the chat layer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "auth/caller.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "llm/types.h"
#include "tools/tool.h"

namespace tallowfen::llm {

// Each callback is optional; a returned error ends the turn loop.
using ToolCallFunc = std::function<base::Status(const base::Context&, const ToolCall&)>;
using StreamFunc = std::function<base::Status(const base::Context&, const StreamChunk&)>;
using UsageFunc = std::function<base::Status(const base::Context&, const Usage&)>;
using TurnEndFunc = std::function<base::Status(const base::Context&)>;

class LLMStreamingSession {
 public:
  // Running, with its own context (a fresh root ending `lifetime` after creation, not derived
  // from any caller's context) and both single-slot queues.
  LLMStreamingSession(std::string id, std::string chat_id, std::optional<auth::CallerInfo> caller,
                      std::vector<Message> messages, StreamingSessionConfig config, ToolList tools,
                      ToolCallFunc on_tool_call, StreamFunc on_stream, UsageFunc on_usage,
                      TurnEndFunc on_turn_end, base::Duration lifetime = std::chrono::minutes(10));
  ~LLMStreamingSession();
  LLMStreamingSession(const LLMStreamingSession&) = delete;
  LLMStreamingSession& operator=(const LLMStreamingSession&) = delete;

  const std::string id;
  const std::string chat_id;
  const std::optional<auth::CallerInfo> caller;
  const ToolCallFunc on_tool_call;
  const StreamFunc on_stream;
  const UsageFunc on_usage;
  const TurnEndFunc on_turn_end;

  // The first call marks the session stopped, cancels its context and closes both queues.
  void Stop();
  // Non-blocking hand-over: "session is stopped", the context's error, or "tool result channel
  // is full".
  base::Status SendToolResult(tools::ToolCallResult result);
  // The same for the user-message queue ("message channel is full"); no turn loop reads it.
  base::Status SendMessage(std::string text);

  std::vector<Message> GetMessages() const;
  void AddMessage(Message message);
  StreamingSessionConfig GetConfig() const;
  ToolList GetTools() const;
  const base::Context& GetContext() const { return ctx_; }
  base::Channel<tools::ToolCallResult>& GetToolResultChan() { return tool_results_; }
  base::Channel<std::string>& GetUserMessageChan() { return user_messages_; }

  // Absent usage adds nothing; the first report becomes the total; later ones add up.
  void AccumulateUsage(const std::optional<Usage>& usage);
  std::optional<Usage> GetAccumulatedUsage() const;
  bool IsStopped() const;

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Channel<tools::ToolCallResult> tool_results_;
  base::Channel<std::string> user_messages_;

  mutable std::shared_mutex mu_;
  std::vector<Message> messages_;
  StreamingSessionConfig config_;
  ToolList tools_;
  std::optional<Usage> usage_;
  bool stopped_ = false;
};

std::shared_ptr<LLMStreamingSession> NewLLMStreamingSession(
    std::string id, std::string chat_id, std::optional<auth::CallerInfo> caller,
    std::vector<Message> messages, StreamingSessionConfig config, ToolList tools,
    ToolCallFunc on_tool_call, StreamFunc on_stream, UsageFunc on_usage, TurnEndFunc on_turn_end);

}  // namespace tallowfen::llm
