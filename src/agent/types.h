// The values of the agent chat: agents and their tool policy as stored, the records that carry a
// send in and its answer out, stored chats, messages and feedback, the chat timeline and the
// realtime notifications of streamed sends. Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/caller.h"
#include "base/clock.h"
#include "llm/types.h"
#include "tools/tool.h"

namespace tallowfen::agent {

using auth::CallerInfo;
using tools::Reference;

// ---- Tool policy as stored in agents.tool_config

inline constexpr std::string_view kModeWhitelisted = "whitelisted";
inline constexpr std::string_view kModeRequiresApproval = "requires_approval";
inline constexpr std::string_view kModeExcluded = "excluded";
inline constexpr std::string_view kDefaultAllow = "allow";
inline constexpr std::string_view kDefaultDeny = "deny";

using ToolAccessMode = std::string;

struct AgentToolActionEntry {
  std::string name;
  ToolAccessMode mode;
};

struct AgentToolConfigEntry {
  std::string kind;  // "internal" or "mcp"
  std::string tool_name;
  std::vector<AgentToolActionEntry> actions;
  std::string server_id;
  std::vector<AgentToolActionEntry> tools;
};

struct AgentToolConfig {
  bool allow_all = false;
  std::string default_for_unlisted;
  std::vector<AgentToolConfigEntry> entries;
};

void to_json(nlohmann::ordered_json& j, const AgentToolConfig& c);
// Lenient: members of the wrong type read as empty. Throws only on a non-object value.
void from_json(const nlohmann::json& j, AgentToolConfig& c);
// What is wrong with a tool policy about to be stored, naming the member
// ("tool_config.allow_all must be true or false"); empty when it may be stored. Null (no policy)
// may be. Members must have their types (null counts as absent), and `default_for_unlisted` and
// each `mode` must be one of their values or empty: a value the reader does not know would
// silently mean "allow". Unknown keys are left alone.
std::string ToolConfigProblem(const nlohmann::json& value);

// ---- Agents

struct Agent {
  std::string id;
  std::string account;
  std::string name;
  std::string system_prompt;
  std::string llm_provider_id;
  std::string llm_model;
  std::optional<AgentToolConfig> tool_config;
  base::Time created{};
  base::Time updated{};
};
void to_json(nlohmann::ordered_json& j, const Agent& a);

// ---- Sends

inline constexpr std::string_view kReferenceDocumentID = "document_id";
inline constexpr std::string_view kReferenceWorkspaceID = "workspace_id";
inline constexpr std::string_view kReferenceSelectedText = "selected_text";

inline constexpr std::string_view kScopeDocument = "document";
inline constexpr std::string_view kScopeWorkflow = "workflow";

struct ChatScope {
  std::string type;
  std::string id;
};

struct AgentRequestOptions {
  std::string agent_id;
  std::string system_prompt;
  std::string llm_provider_id;  // JSON "provider_id"
  std::string llm_model;
  std::vector<std::optional<Reference>> references;  // entries may be absent (JSON null)
  std::optional<ChatScope> scope;
};

struct SendAgentRequest {
  std::string chat_id;
  std::string content;
  std::optional<AgentRequestOptions> options;
  bool stream = false;
  std::optional<std::string> edited_message_id;  // present but possibly empty
};
// Throws nlohmann exceptions for members of the wrong type (the route answers 400).
void from_json(const nlohmann::json& j, SendAgentRequest& r);
void to_json(nlohmann::ordered_json& j, const SendAgentRequest& r);

// ---- Stored chats, messages and feedback

inline constexpr std::string_view kChatActive = "active";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kFeedbackToolCall = "tool_call";

struct Chat {
  std::string id;
  std::string account;
  std::string user;
  std::optional<bool> system;
  std::string title;
  std::string status;
  std::string scope_type;
  std::string scope_id;
  nlohmann::json context;  // object or null
  base::Time created{};
  base::Time updated{};
};
void to_json(nlohmann::ordered_json& j, const Chat& c);

struct CreateChatRequest {
  std::string title;
  nlohmann::json context = nlohmann::json::object();
  std::optional<ChatScope> scope;
};

struct ChatUpdate {
  std::optional<std::string> title;
  std::optional<std::string> status;
  nlohmann::json context;  // null: unchanged
};

// A stored chat message (the LLM layer's Message is the model's form).
struct ChatMessage {
  std::string id;
  std::string chat_id;
  std::string user;
  std::optional<bool> system;
  std::string role;
  std::string content;
  std::optional<llm::MessageMetadata> metadata;
  std::string status;
  std::optional<std::string> model;
  std::optional<int64_t> usage_input_tokens;
  std::optional<int64_t> usage_output_tokens;
  std::optional<int64_t> usage_duration_ms;
  base::Time created{};
  base::Time updated{};
};
void to_json(nlohmann::ordered_json& j, const ChatMessage& m);

struct Feedback {
  std::string id;
  std::string account;
  std::string user;
  std::string chat_id;
  std::string message_id;
  std::string task_id;
  std::string feedback_type;
  std::string content;
  nlohmann::json metadata;  // object or null
  base::Time created{};
};

// The model settings of one send.
inline constexpr std::string_view kDefaultAgentModel = "qwen3:4b-instruct-2507-q4_K_M";
inline constexpr std::string_view kDefaultTitleModel = "qwen3:0.6b";
inline constexpr double kAgentTemperature = 0.7;
inline constexpr int kAgentMaxTokens = 5000;

struct AgentLLMConfig {
  std::string model = std::string(kDefaultAgentModel);
  double temperature = kAgentTemperature;
  int max_tokens = kAgentMaxTokens;
  std::string chat_title_generator_model;
};

// ---- Results of sends

struct MessageResponse {
  std::string chat_id;
  ChatMessage message;
};
void to_json(nlohmann::ordered_json& j, const MessageResponse& r);

struct StreamingMessageResponse {
  std::string session_id;
  std::string topic;
  std::string chat_id;
};
void to_json(nlohmann::ordered_json& j, const StreamingMessageResponse& r);

// ---- Timeline and notifications

struct FollowUpAction {
  std::string name;
  nlohmann::json action_data;  // object or null
};
void to_json(nlohmann::ordered_json& j, const FollowUpAction& a);

struct ToolResultNotification {
  std::string title;
  std::string tool_name;
  std::string details;
  bool error = false;
  std::string ui_outcome;
};
void to_json(nlohmann::ordered_json& j, const ToolResultNotification& n);

inline constexpr std::string_view kToolStatusPending = "pending";
inline constexpr std::string_view kToolStatusCompleted = "completed";
inline constexpr std::string_view kToolStatusError = "error";

struct ToolExecutionEvent {
  std::string title;
  std::string tool_name;
  nlohmann::json arguments;  // object or null
  std::string details;
  std::optional<ToolResultNotification> result;
  std::string status;
  std::vector<FollowUpAction> follow_up_actions;
  std::string ui_outcome;
};
void to_json(nlohmann::ordered_json& j, const ToolExecutionEvent& e);

inline constexpr std::string_view kEventMessage = "message";
inline constexpr std::string_view kEventToolExecution = "tool_execution";

struct ChatEvent {
  std::string type;
  base::Time timestamp{};
  std::optional<ChatMessage> message;
  std::optional<ToolExecutionEvent> tool_execution;
};
void to_json(nlohmann::ordered_json& j, const ChatEvent& e);

struct ChatHistory {
  std::string chat_id;
  std::vector<ChatEvent> events;
};
void to_json(nlohmann::ordered_json& j, const ChatHistory& h);

struct MessageChunk {
  std::string content;
  std::string reasoning_content;
  bool is_last = false;
  std::string error;
  std::string error_code;
  std::string request_id;
};
void to_json(nlohmann::ordered_json& j, const MessageChunk& c);

struct ToolCallDetails {
  std::string title;
  std::string tool_name;
  nlohmann::json arguments;
  std::string details;
};
void to_json(nlohmann::ordered_json& j, const ToolCallDetails& d);

struct PendingToolApprovalPayload {
  std::string pending_id;
  std::string chat_id;
  std::string tool_name;
  std::string tool_use_id;
  nlohmann::json arguments;
  std::string session_id;
  std::string request_id;
};
void to_json(nlohmann::ordered_json& j, const PendingToolApprovalPayload& p);

inline constexpr std::string_view kNotifyUserMessage = "user_message";
inline constexpr std::string_view kNotifyMessageChunk = "message_chunk";
inline constexpr std::string_view kNotifyToolCallDetails = "tool_call_details";
inline constexpr std::string_view kNotifyPendingToolApproval = "pending_tool_approval";
inline constexpr std::string_view kNotifyToolResult = "tool_result";

struct AgentNotification {
  std::string type;
  std::optional<MessageChunk> message_chunk;
  std::optional<ToolCallDetails> tool_call_details;
  std::optional<ToolResultNotification> tool_result_notification;
  std::optional<ChatMessage> user_message;
  std::optional<PendingToolApprovalPayload> pending_tool_approval;
  std::vector<FollowUpAction> follow_up_actions;
  std::string request_id;
  base::Time timestamp{};
};
void to_json(nlohmann::ordered_json& j, const AgentNotification& n);

// ---- Helpers

// RFC 3339 in UTC with milliseconds: "2024-05-01T12:00:00.000Z".
std::string FormatRFC3339(base::Time t);
// A plain json value of an ordered one (and back).
nlohmann::json ToPlain(const nlohmann::ordered_json& j);
// The tool's display name: first letter upper-cased, "_" as blanks ("search_tool" -> "Search
// tool").
std::string ToolDisplayName(std::string_view name);
// "chat-YYYY-MM-DD-HH-MM" in the server's local time.
std::string TimestampedChatTitle(base::Time now);
// Up to two non-empty text arguments as "Key: value", values over 30 bytes cut (on a code-point
// boundary) to 27 bytes and "..."; sorted and joined by ", ".
std::string SummarizeArguments(const nlohmann::json& arguments);
// The text cut to at most `max_bytes` bytes on a code-point boundary.
std::string CutUtf8(std::string_view text, size_t max_bytes);

}  // namespace tallowfen::agent
