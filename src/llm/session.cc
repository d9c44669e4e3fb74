/*
 * Holds the state of one streamed conversation and passes input to whoever runs its turns. Senders
 * put tool results and user messages into queues without blocking, while the history, token usage
 * and stopped flag sit behind a reader-writer lock. The session ends through Stop or when its
 * context's lifetime runs out; only Stop sets the flag and closes the queues.
 */
#include "llm/session.h"

#include <mutex>

namespace tallowfen::llm {

LLMStreamingSession::LLMStreamingSession(std::string id_, std::string chat_id_,
                                         std::optional<auth::CallerInfo> caller_,
                                         std::vector<Message> messages,
                                         StreamingSessionConfig config, ToolList tools,
                                         ToolCallFunc on_tool_call_, StreamFunc on_stream_,
                                         UsageFunc on_usage_, TurnEndFunc on_turn_end_,
                                         base::Duration lifetime)
    : id(std::move(id_)),
      chat_id(std::move(chat_id_)),
      caller(std::move(caller_)),
      on_tool_call(std::move(on_tool_call_)),
      on_stream(std::move(on_stream_)),
      on_usage(std::move(on_usage_)),
      on_turn_end(std::move(on_turn_end_)),
      messages_(std::move(messages)),
      config_(std::move(config)),
      tools_(std::move(tools)) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), lifetime);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// Cancels the context even if Stop was never called; the queues are not closed here.
LLMStreamingSession::~LLMStreamingSession() {
  if (cancel_) cancel_();
}

void LLMStreamingSession::Stop() {
  // The exclusive lock waits for senders holding the shared one, so no queue closes between a
  // sender's check of stopped_ and its TrySend.
  std::unique_lock lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  cancel_();
  tool_results_.Close();
  user_messages_.Close();
}

base::Status LLMStreamingSession::SendToolResult(tools::ToolCallResult result) {
  std::shared_lock lock(mu_);
  if (stopped_) return base::Fail("session is stopped");
  // An expired lifetime leaves stopped_ false, so the context is asked separately.
  if (auto err = ctx_.Err()) return base::Fail(*err);
  // With a single slot, a second result sent before the first is taken is refused, not queued; the
  // caller must handle the error.
  if (!tool_results_.TrySend(std::move(result))) return base::Fail("tool result channel is full");
  return base::Ok();
}

base::Status LLMStreamingSession::SendMessage(std::string text) {
  std::shared_lock lock(mu_);
  if (stopped_) return base::Fail("session is stopped");
  if (auto err = ctx_.Err()) return base::Fail(*err);
  if (!user_messages_.TrySend(std::move(text))) return base::Fail("message channel is full");
  return base::Ok();
}

// Returns a copy, since a reference would outlive the lock and could dangle once AddMessage grows
// the vector.
std::vector<Message> LLMStreamingSession::GetMessages() const {
  std::shared_lock lock(mu_);
  return messages_;
}

void LLMStreamingSession::AddMessage(Message message) {
  std::unique_lock lock(mu_);
  messages_.push_back(std::move(message));
}

StreamingSessionConfig LLMStreamingSession::GetConfig() const {
  std::shared_lock lock(mu_);
  return config_;
}

ToolList LLMStreamingSession::GetTools() const {
  std::shared_lock lock(mu_);
  return tools_;
}

// Reports of 100 and then 40 input tokens give 140. Usage stays absent until a first report, which
// tells "nothing reported" from a total of zero.
void LLMStreamingSession::AccumulateUsage(const std::optional<Usage>& usage) {
  if (!usage) return;
  std::unique_lock lock(mu_);
  if (!usage_) {
    usage_ = *usage;
    return;
  }
  usage_->input_tokens += usage->input_tokens;
  usage_->output_tokens += usage->output_tokens;
  usage_->cache_read_input_tokens += usage->cache_read_input_tokens;
  usage_->cache_write_input_tokens += usage->cache_write_input_tokens;
  usage_->duration += usage->duration;
}

std::optional<Usage> LLMStreamingSession::GetAccumulatedUsage() const {
  std::shared_lock lock(mu_);
  return usage_;
}

// True only after Stop; a session whose lifetime ran out still gives false here, and its context
// shows the end.
bool LLMStreamingSession::IsStopped() const {
  std::shared_lock lock(mu_);
  return stopped_;
}

// Takes no lifetime, so these sessions get the constructor's default of ten minutes.
std::shared_ptr<LLMStreamingSession> NewLLMStreamingSession(
    std::string id, std::string chat_id, std::optional<auth::CallerInfo> caller,
    std::vector<Message> messages, StreamingSessionConfig config, ToolList tools,
    ToolCallFunc on_tool_call, StreamFunc on_stream, UsageFunc on_usage, TurnEndFunc on_turn_end) {
  return std::make_shared<LLMStreamingSession>(
      std::move(id), std::move(chat_id), std::move(caller), std::move(messages), std::move(config),
      std::move(tools), std::move(on_tool_call), std::move(on_stream), std::move(on_usage),
      std::move(on_turn_end));
}

}  // namespace tallowfen::llm
