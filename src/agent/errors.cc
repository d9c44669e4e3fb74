/*
 * Turns the agent chat's error cases into errors::AppError values. The specific builders format a
 * fixed message around the ids or detail they are given and pass it with its code to NewError, the
 * one place where the AppError is made.
 */
#include "agent/errors.h"

#include <fmt/format.h>

namespace tallowfen::agent {

// The views are copied into strings, so a message formatted as a temporary need not outlive this
// call.
errors::AppError NewError(std::string_view code, std::string_view message,
                          std::optional<base::Error> cause) {
  return errors::NewAppError(std::string(code), std::string(message), std::move(cause));
}

errors::AppError ErrInvalidChatID(std::string_view detail) {
  return NewError(kCodeInvalidChatID, fmt::format("invalid chat ID: {}", detail));
}
// The cause has no default in the header, so a caller without one passes std::nullopt.
errors::AppError ErrChatNotFound(std::string_view chat_id, std::optional<base::Error> cause) {
  return NewError(kCodeChatNotFound, fmt::format("chat not found: {}", chat_id), std::move(cause));
}
errors::AppError ErrChatAccessDenied(std::string_view chat_id, std::string_view account_id) {
  return NewError(kCodeChatAccessDenied,
                  fmt::format("access denied to chat {} for account {}", chat_id, account_id));
}
// Both ids are string views, so swapped arguments would still compile; message "m1" in chat "c1"
// reads "message with id m1 not found in chat c1".
errors::AppError ErrMessageNotFound(std::string_view message_id, std::string_view chat_id) {
  return NewError(kCodeMessageNotFound,
                  fmt::format("message with id {} not found in chat {}", message_id, chat_id));
}
errors::AppError ErrInvalidAccountID(std::string_view detail) {
  return NewError(kCodeInvalidAccountID, fmt::format("invalid account ID: {}", detail));
}
errors::AppError ErrToolNotFound(std::string_view tool) {
  return NewError(kCodeToolNotFound, fmt::format("tool not found: {}", tool));
}
errors::AppError ErrToolAccessDenied(std::string_view tool) {
  return NewError(kCodeToolAccessDenied, fmt::format("tool access denied: {}", tool));
}
// The text holds just the detail; the cause travels beside it, where IsRecoverableToolError looks
// for the underlying code.
errors::AppError ErrToolExecutionFailed(std::string_view tool, std::string_view detail,
                                        std::optional<base::Error> cause) {
  return NewError(kCodeToolExecutionFailed,
                  fmt::format("tool execution failed for {}: {}", tool, detail), std::move(cause));
}
errors::AppError ErrAgentNotFound(std::string_view agent_id, std::optional<base::Error> cause) {
  return NewError(kCodeAgentNotFound, fmt::format("agent not found: {}", agent_id),
                  std::move(cause));
}
errors::AppError ErrInvalidAgentID(std::string_view detail) {
  return NewError(kCodeInvalidAgentID, fmt::format("invalid agent ID: {}", detail));
}
errors::AppError ErrAgentAccessDenied(std::string_view agent_id, std::string_view account_id) {
  return NewError(kCodeAgentAccessDenied,
                  fmt::format("access denied to agent {} for account {}", agent_id, account_id));
}
errors::AppError ErrSessionNotFound(std::string_view session_id) {
  return NewError(kCodeSessionNotFound, fmt::format("session not found: {}", session_id));
}

}  // namespace tallowfen::agent
