// The provider-neutral vocabulary of the language-model layer: messages, requests, responses,
// streamed chunks, token usage and the settings a provider service is built from.
//
// The JSON keys of Message, MessageMetadata, ToolCall, ToolResultEntry and Usage are also the
// stored form of chat messages.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/caller.h"
#include "base/clock.h"
#include "tools/tool.h"

namespace tallowfen::llm {

inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleTool = "tool";

inline constexpr std::string_view kFinishStop = "stop";
inline constexpr std::string_view kFinishLength = "length";
inline constexpr std::string_view kFinishToolCalls = "tool_calls";
inline constexpr std::string_view kFinishContentFilter = "content_filter";

inline constexpr std::string_view kModelTypeChat = "chat";
inline constexpr std::string_view kModelTypeEmbedding = "embedding";

inline constexpr std::string_view kIntentSearch = "search";
inline constexpr std::string_view kIntentQuestion = "question";
inline constexpr std::string_view kIntentFactChecking = "fact_checking";

inline constexpr std::string_view kProviderOllama = "ollama";
inline constexpr std::string_view kProviderOpenAI = "openai";
inline constexpr std::string_view kProviderBedrock = "bedrock";
inline constexpr std::string_view kProviderQuillmere = "quillmere";

struct ToolCall {
  std::string name;
  std::string tool;          // kept equal to name by the normalisation
  nlohmann::json arguments;  // object, or null
  std::string id;
  std::string original_name;  // set only when the name had to be repaired
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ToolResultEntry {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
  friend bool operator==(const ToolResultEntry&, const ToolResultEntry&) = default;
};

struct MessageMetadata {
  std::vector<ToolCall> tool_calls;
  std::vector<ToolResultEntry> tool_results;
  std::optional<std::string> error;  // absent and empty differ
  std::string ui_outcome;
  friend bool operator==(const MessageMetadata&, const MessageMetadata&) = default;
};

struct Message {
  std::string role;
  std::string content;
  std::string reasoning_content;
  std::optional<MessageMetadata> metadata;

  bool HasToolCalls() const { return metadata && !metadata->tool_calls.empty(); }
  bool HasToolResults() const { return metadata && !metadata->tool_results.empty(); }
  friend bool operator==(const Message&, const Message&) = default;
};

struct Usage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_write_input_tokens = 0;
  int64_t duration = 0;  // nanoseconds; the provider's own figure where it reports one
  friend bool operator==(const Usage&, const Usage&) = default;
};

using ToolList = std::vector<std::shared_ptr<const tools::Tool>>;

struct ChatRequest {
  std::vector<Message> messages;
  std::string model;  // empty: the service's default chat model
  double temperature = 0;
  int max_tokens = 0;
  bool stream = false;
  ToolList tools;
  std::optional<auth::CallerInfo> caller;  // never serialised
};

struct Choice {
  int index = 0;
  Message message;
  std::string finish_reason;
  std::string reasoning_content;
};

struct ChatResponse {
  std::vector<Choice> choices;
  std::string model;
  Usage usage;
};

struct StreamChoice {
  int index = 0;
  Message delta;  // role "assistant": the new text and reasoning of this piece
  std::string finish_reason;
  std::vector<ToolCall> tool_calls;
};

struct StreamChunk {
  std::vector<StreamChoice> choices;
  std::string model;
  std::optional<Usage> usage;
};

struct EmbeddingRequest {
  std::vector<std::string> texts;
  std::string model;  // empty: the service's default embedding model
  int batch_size = 0;
  std::optional<auth::CallerInfo> caller;  // never serialised
};

struct EmbeddingResponse {
  std::vector<std::vector<float>> embeddings;  // one per text, in text order
  std::string model;
  Usage usage;
};

struct ModelInfo {
  std::string id;
  std::string name;
  std::string type;  // "chat" or "embedding"
  int max_tokens = 0;
  int dimensions = 0;
  bool is_embedding = false;
  base::Time created_at{};
  base::Time updated_at{};
};

struct StreamingSessionConfig {
  std::string model;       // empty: the service's default chat model
  double temperature = 0;  // 0 or less: the provider's default
  int max_tokens = 0;      // 0 or less: the provider's default
};

struct AWSConfig {
  std::string region;
  std::string aws_profile;
  std::string access_key_id;
  std::string secret_access_key;  // never logged
  std::string endpoint;
  std::string role_arn;
  bool enable_debug_logging = false;
};

// The settings one provider service is built from; each provider reads the fields it needs.
struct Config {
  std::string api_key;  // never logged
  std::string url;
  std::vector<std::string> fallback_urls;
  std::string model;
  std::string embedding_model;
  int vector_dimensions = 0;
  int timeout = 0;                             // seconds
  std::map<std::string, std::string> headers;  // values never logged
  int max_retries = 0;
  int health_check_interval = 0;  // seconds
  std::string provider;
  std::string embedding_provider;
  std::optional<AWSConfig> aws;
  bool enable_prompt_cache = false;
  std::string chat_title_generator_model;
};

// JSON in the stored key order; empty optional fields left out as the stored form has it.
void to_json(nlohmann::ordered_json& j, const ToolCall& v);
void to_json(nlohmann::ordered_json& j, const ToolResultEntry& v);
void to_json(nlohmann::ordered_json& j, const MessageMetadata& v);
void to_json(nlohmann::ordered_json& j, const Message& v);
void to_json(nlohmann::ordered_json& j, const Usage& v);
void to_json(nlohmann::ordered_json& j, const StreamChunk& v);
void to_json(nlohmann::ordered_json& j, const ChatResponse& v);
void to_json(nlohmann::ordered_json& j, const ModelInfo& v);
void from_json(const nlohmann::json& j, ToolCall& v);
void from_json(const nlohmann::json& j, ToolResultEntry& v);
void from_json(const nlohmann::json& j, MessageMetadata& v);
void from_json(const nlohmann::json& j, Message& v);
void from_json(const nlohmann::json& j, Usage& v);

}  // namespace tallowfen::llm
