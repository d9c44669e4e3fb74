// The error values of the agent chat. Each is an errors::AppError; callers test codes with
// CodeOf (along the chain) or errors::OwnCodeOf (the error itself).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "errors/app_error.h"
#include "errors/status_table.h"

namespace tallowfen::agent {

inline constexpr std::string_view kCodeInvalidChatID = "invalid_chat_id";
inline constexpr std::string_view kCodeChatNotFound = "chat_not_found";
inline constexpr std::string_view kCodeChatAccessDenied = "chat_access_denied";
inline constexpr std::string_view kCodeMessageNotFound = "message_not_found";
inline constexpr std::string_view kCodeInvalidAccountID = "invalid_account_id";
inline constexpr std::string_view kCodeToolNotFound = "tool_not_found";
inline constexpr std::string_view kCodeToolAccessDenied = "tool_access_denied";
inline constexpr std::string_view kCodeToolExecutionFailed = "tool_execution_failed";
inline constexpr std::string_view kCodeAgentNotFound = "agent_not_found";
inline constexpr std::string_view kCodeInvalidAgentID = "invalid_agent_id";
inline constexpr std::string_view kCodeAgentAccessDenied = "agent_access_denied";
inline constexpr std::string_view kCodeSessionNotFound = "session_not_found";
inline constexpr std::string_view kCodeValidationFailed = "validation_failed";
inline constexpr std::string_view kCodeChatCreationFailed = "chat_creation_failed";
inline constexpr std::string_view kCodeChatUpdateFailed = "chat_update_failed";
inline constexpr std::string_view kCodeChatHistoryLoadFailed = "chat_history_load_failed";
inline constexpr std::string_view kCodeInvalidMetadata = "invalid_metadata";
inline constexpr std::string_view kCodeMessageSendFailed = "message_send_failed";
// A send naming a chat that the caller cannot have.
inline constexpr std::string_view kCodeChatValidationFailed = "chat_validation_failed";
inline constexpr std::string_view kCodeFeedbackPublishFailed = "feedback_publish_failed";
inline constexpr std::string_view kCodeToolApprovalExpired = "tool_approval_expired";
inline constexpr std::string_view kCodeToolApprovalTimedOut = "tool_approval_timed_out";
inline constexpr std::string_view kCodeToolCallRejectedByUser = "tool_call_rejected_by_user";
// A streamed send refused before it started: too many live streams (errors::ErrLimitReached, 429).
inline constexpr std::string_view kCodeStreamLimitReached = "stream_limit_reached";

errors::AppError ErrInvalidChatID(std::string_view detail);
errors::AppError ErrChatNotFound(std::string_view chat_id, std::optional<base::Error> cause);
errors::AppError ErrChatAccessDenied(std::string_view chat_id, std::string_view account_id);
errors::AppError ErrMessageNotFound(std::string_view message_id, std::string_view chat_id);
errors::AppError ErrInvalidAccountID(std::string_view detail);
errors::AppError ErrToolNotFound(std::string_view tool);
errors::AppError ErrToolAccessDenied(std::string_view tool);
errors::AppError ErrToolExecutionFailed(std::string_view tool, std::string_view detail,
                                        std::optional<base::Error> cause);
errors::AppError ErrAgentNotFound(std::string_view agent_id, std::optional<base::Error> cause);
errors::AppError ErrInvalidAgentID(std::string_view detail);
errors::AppError ErrAgentAccessDenied(std::string_view agent_id, std::string_view account_id);
errors::AppError ErrSessionNotFound(std::string_view session_id);
// An AppError built in place, of the kind its code names (errors::KindOfCode).
errors::AppError NewError(std::string_view code, std::string_view message,
                          std::optional<base::Error> cause = std::nullopt);

// The code of the first AppError along the chain (errors::CodeOf); errors::OwnCodeOf reads the
// error itself only.
using errors::CodeOf;

}  // namespace tallowfen::agent
