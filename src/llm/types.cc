/*
 * Converts the language-model types to and from JSON through the overloads nlohmann::json finds by
 * argument type. Nested values follow by themselves: writing a Message writes its metadata, which
 * writes its tool calls and results. Writers leave out certain empty or zero fields, and readers
 * give a missing field the matching default, so the two sides must change together. Stream chunks,
 * chat responses and model descriptions are only written here.
 */
#include "llm/types.h"

#include "base/json.h"

namespace tallowfen::llm {
namespace {

std::string Text(const nlohmann::json& j, std::string_view key) {
  return base::StringFieldOr(j, key, "");
}
// Zero stands in for a missing number, which matches the counts the Usage writer leaves out.
int64_t Int(const nlohmann::json& j, std::string_view key) {
  return base::IntField(j, key).value_or(0);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ToolCall& v) {
  j = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // output.
  j["name"] = v.name;
  j["tool"] = v.tool;
  // The arguments are held as plain json, which sorts its keys: a call parsed with "b" before "a"
  // is written with "a" first. Null arguments are written as null, not left out.
  j["arguments"] = nlohmann::ordered_json(v.arguments);
  j["id"] = v.id;
  j["original_name"] = v.original_name;
}

void to_json(nlohmann::ordered_json& j, const ToolResultEntry& v) {
  j = nlohmann::ordered_json::object();
  j["tool_use_id"] = v.tool_use_id;
  j["content"] = v.content;
  // Written only when true; the reader takes absence as false.
  if (v.is_error) j["is_error"] = true;
}

void to_json(nlohmann::ordered_json& j, const MessageMetadata& v) {
  // Starting from an object makes fully empty metadata come out as {} rather than null.
  j = nlohmann::ordered_json::object();
  if (!v.tool_calls.empty()) j["tool_calls"] = v.tool_calls;
  if (!v.tool_results.empty()) j["tool_results"] = v.tool_results;
  // Tests presence, not content: an empty error text is still written, and reads back as present.
  if (v.error) j["error"] = *v.error;
  if (!v.ui_outcome.empty()) j["ui_outcome"] = v.ui_outcome;
}

void to_json(nlohmann::ordered_json& j, const Message& v) {
  j = nlohmann::ordered_json::object();
  j["role"] = v.role;
  j["content"] = v.content;
  if (!v.reasoning_content.empty()) j["reasoning_content"] = v.reasoning_content;
  // Present but empty metadata is written as {}, which keeps it distinct from none.
  if (v.metadata) j["metadata"] = *v.metadata;
}

void to_json(nlohmann::ordered_json& j, const Usage& v) {
  j = nlohmann::ordered_json::object();
  j["input_tokens"] = v.input_tokens;
  j["output_tokens"] = v.output_tokens;
  // Input and output counts stay even at zero, the other three do not: 12 in, 5 out and no more
  // gives just {"input_tokens":12,"output_tokens":5}.
  if (v.cache_read_input_tokens) j["cache_read_input_tokens"] = v.cache_read_input_tokens;
  if (v.cache_write_input_tokens) j["cache_write_input_tokens"] = v.cache_write_input_tokens;
  if (v.duration) j["duration"] = v.duration;
}

void to_json(nlohmann::ordered_json& j, const StreamChunk& v) {
  j = nlohmann::ordered_json::object();
  // Begins as an array so that a chunk without choices gives [] and not null.
  nlohmann::ordered_json choices = nlohmann::ordered_json::array();
  for (const StreamChoice& c : v.choices) {
    nlohmann::ordered_json item{{"index", c.index}, {"delta", c.delta}};
    if (!c.finish_reason.empty()) item["finish_reason"] = c.finish_reason;
    if (!c.tool_calls.empty()) item["tool_calls"] = c.tool_calls;
    choices.push_back(std::move(item));
  }
  j["choices"] = std::move(choices);
  j["model"] = v.model;
  if (v.usage) j["usage"] = *v.usage;
}

void to_json(nlohmann::ordered_json& j, const ChatResponse& v) {
  j = nlohmann::ordered_json::object();
  nlohmann::ordered_json choices = nlohmann::ordered_json::array();
  for (const Choice& c : v.choices) {
    // finish_reason is written here even when empty, unlike in a streamed choice.
    nlohmann::ordered_json item{
        {"index", c.index}, {"message", c.message}, {"finish_reason", c.finish_reason}};
    if (!c.reasoning_content.empty()) item["reasoning_content"] = c.reasoning_content;
    choices.push_back(std::move(item));
  }
  j["choices"] = std::move(choices);
  j["model"] = v.model;
  j["usage"] = v.usage;
}

void to_json(nlohmann::ordered_json& j, const ModelInfo& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["type"] = v.type;
  j["max_tokens"] = v.max_tokens;
  // Zero dimensions are left out, as for a model that reports no embedding width.
  if (v.dimensions) j["dimensions"] = v.dimensions;
  j["is_embedding"] = v.is_embedding;
  j["created_at"] = base::FormatTimestamp(v.created_at);
  j["updated_at"] = base::FormatTimestamp(v.updated_at);
}

void from_json(const nlohmann::json& j, ToolCall& v) {
  v.name = Text(j, "name");
  v.tool = Text(j, "tool");
  // A missing field leaves v.arguments as it was, which is null for a fresh ToolCall.
  if (const nlohmann::json* a = base::FindField(j, "arguments")) v.arguments = *a;
  v.id = Text(j, "id");
  v.original_name = Text(j, "original_name");
}

void from_json(const nlohmann::json& j, ToolResultEntry& v) {
  v.tool_use_id = Text(j, "tool_use_id");
  v.content = Text(j, "content");
  v.is_error = base::BoolField(j, "is_error").value_or(false);
}

void from_json(const nlohmann::json& j, MessageMetadata& v) {
  // A value that is not an array is skipped. Entries are appended, so v should start empty, as it
  // does when get<MessageMetadata>() creates it.
  if (const nlohmann::json* calls = base::FindField(j, "tool_calls"); calls && calls->is_array())
    for (const nlohmann::json& c : *calls) v.tool_calls.push_back(c.get<ToolCall>());
  if (const nlohmann::json* rs = base::FindField(j, "tool_results"); rs && rs->is_array())
    for (const nlohmann::json& r : *rs) v.tool_results.push_back(r.get<ToolResultEntry>());
  if (auto e = base::StringField(j, "error")) v.error = *e;
  v.ui_outcome = Text(j, "ui_outcome");
}

void from_json(const nlohmann::json& j, Message& v) {
  v.role = Text(j, "role");
  v.content = Text(j, "content");
  v.reasoning_content = Text(j, "reasoning_content");
  // Null or any other non-object leaves the metadata absent, while {} makes it present and empty,
  // mirroring the writer.
  if (const nlohmann::json* m = base::FindField(j, "metadata"); m && m->is_object())
    v.metadata = m->get<MessageMetadata>();
}

void from_json(const nlohmann::json& j, Usage& v) {
  v.input_tokens = Int(j, "input_tokens");
  v.output_tokens = Int(j, "output_tokens");
  v.cache_read_input_tokens = Int(j, "cache_read_input_tokens");
  v.cache_write_input_tokens = Int(j, "cache_write_input_tokens");
  v.duration = Int(j, "duration");
}

}  // namespace tallowfen::llm
