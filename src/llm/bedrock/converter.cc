/*
 * Turns a neutral chat history into the JSON that Converse takes, and maps tools and tool calls
 * between the two forms. ConvertMessages walks the normalized history once, front to back, with a
 * ToolState that remembers the last assistant turn's tool call ids; HandleToolMessage uses them to
 * label results that arrive one per message. FlushPending has to run before a new user or
 * assistant turn is added, because results belong directly behind the calls they answer. Cache
 * points go in last, when the final order of the turns is known. The tool adapter functions keep
 * no state between calls.
 */
#include "llm/bedrock/converter.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "llm/normalize.h"
#include "log/log.h"
#include "tools/names.h"

namespace tallowfen::llm::bedrock {
namespace {

using nlohmann::json;

// Used for log fields: text of up to 100 bytes passes whole, anything longer is cut by ValidPrefix
// and gains "...".
std::string Preview(std::string_view text) {
  if (text.size() <= 100) return std::string(text);
  return std::string(base::ValidPrefix(text, 100)) + "...";
}

// Marks the end of a cacheable prefix, so its position matters: the service can reuse what stands
// before it.
json CachePoint() { return {{"cachePoint", {{"type", "default"}}}}; }

bool HasBlock(const json& message, std::string_view kind) {
  const json* content = base::FindField(message, "content");
  if (!content || !content->is_array()) return false;
  for (const json& b : *content)
    if (b.is_object() && b.contains(kind)) return true;
  return false;
}

size_t CountBlocks(const json& message, std::string_view kind) {
  size_t n = 0;
  if (const json* content = base::FindField(message, "content"); content && content->is_array())
    for (const json& b : *content)
      if (b.is_object() && b.contains(kind)) ++n;
  return n;
}

// A fresh object through an encode and decode round trip; the object itself when that fails.
json NormalizeDocumentMap(const json& object) {
  // dump() throws when a string is not valid UTF-8. Catching that here keeps one bad argument from
  // aborting the conversion; the object then goes on as it came.
  try {
    auto decoded = base::ParseJson(object.dump());
    if (decoded) return *decoded;
  } catch (const std::exception&) {
  }
  return object;
}

// The per-run state of pairing tool results with the tool uses they answer.
struct ToolState {
  // toolResult blocks built from single tool messages and not yet placed in a user message.
  json pending = json::array();
  // Ids of the last assistant turn's calls, in call order. The result at index i of pending takes
  // the id at index i.
  std::vector<std::string> tool_use_ids;
  // Becomes true only with a non-empty tool_use_ids; while it is false, tool messages are skipped.
  bool expecting = false;
};

json UserMessage(json blocks) { return {{"role", "user"}, {"content", std::move(blocks)}}; }

// All or nothing: the pending blocks become one user message only when there are as many as
// recorded ids. With ids for two calls and one result, the result is dropped with a warning.
// Pending is empty afterwards in either case.
std::optional<json> FlushPending(ToolState& s) {
  if (s.pending.empty()) return std::nullopt;
  json blocks = std::move(s.pending);
  // Moving from a json value leaves it null, so the array is set up again for the next results.
  s.pending = json::array();
  if (s.expecting && blocks.size() == s.tool_use_ids.size()) return UserMessage(std::move(blocks));
  if (s.expecting) {
    log::Warn()
        .Uint64("tool_result_count", blocks.size())
        .Uint64("tool_use_count", s.tool_use_ids.size())
        .Msg("Tool result count does not match tool use block count - dropping tool results");
  } else {
    log::Warn().Msg(
        "Dropping pending tool results - previous assistant message had no tool use "
        "blocks");
  }
  return std::nullopt;
}

json ToolResultBlock(std::string_view id, std::string_view content, std::string_view status) {
  // json::array is spelled out because a braced list holding a single json value may be read as a
  // copy of that value, while "content" has to be a list.
  return {{"toolResult",
           {{"toolUseId", id},
            {"content", json::array({CreateToolResultContent(content)})},
            {"status", status}}}};
}

// Returns the user message to append, or nullopt when the result was queued or skipped. The
// converted turns are passed in only to look at the last one.
std::optional<json> HandleToolMessage(const Message& m, ToolState& s, const json& converted) {
  if (!s.expecting) {
    log::Warn().Msg("Skipping tool result - previous assistant message had no tool use blocks");
    return std::nullopt;
  }
  // Batched entries carry their own tool use ids, so they need neither the pairing by position
  // below nor the count check in FlushPending. Their status comes from is_error, not from the
  // wording of the text.
  if (m.HasToolResults()) {
    json blocks = json::array();
    for (const ToolResultEntry& r : m.metadata->tool_results) {
      std::string status = r.is_error ? "error" : "success";
      log::Debug()
          .Str("tool_use_id", r.tool_use_id)
          .Str("status", status)
          .Bool("is_error", r.is_error)
          .Str("content_preview", Preview(r.content))
          .Msg("Created tool result block for batched response");
      blocks.push_back(ToolResultBlock(r.tool_use_id, r.content, status));
    }
    log::Debug().Msg("Created batched tool results message");
    return UserMessage(std::move(blocks));
  }
  if (m.content.empty()) return std::nullopt;
  if (s.tool_use_ids.empty()) {
    log::Warn().Msg("Tool result found but no tool use IDs available - skipping tool result");
    return std::nullopt;
  }
  // Keeps the index into tool_use_ids below in range: with two ids, the first two results take ids
  // 0 and 1 and a third is skipped.
  if (s.pending.size() >= s.tool_use_ids.size()) {
    log::Warn()
        .Uint64("pending_results", s.pending.size())
        .Uint64("tool_use_count", s.tool_use_ids.size())
        .Msg("Tool result count exceeds tool use block count - skipping tool result");
    return std::nullopt;
  }
  const std::string& id = s.tool_use_ids[s.pending.size()];
  std::string status = DetermineToolResultStatus(m.content);
  s.pending.push_back(ToolResultBlock(id, m.content, status));
  const json* last = converted.empty() ? nullptr : &converted.back();
  // A lone call can be answered at once: this is the first pending result and the turn just before
  // it is an assistant message with exactly one toolUse block. With two or more calls the results
  // wait for FlushPending, so that they share one user message.
  if (s.pending.size() == 1 && last && base::StringFieldOr(*last, "role", "") == "assistant" &&
      CountBlocks(*last, "toolUse") == s.pending.size()) {
    log::Debug()
        .Str("tool_use_id", id)
        .Str("status", status)
        .Str("content_preview", Preview(m.content))
        .Msg("Converted tool result from completed turn to Bedrock format (immediate flush)");
    json blocks = std::move(s.pending);
    s.pending = json::array();
    return UserMessage(std::move(blocks));
  }
  log::Debug()
      .Str("tool_use_id", id)
      .Str("status", status)
      .Str("content_preview", Preview(m.content))
      .Msg("Converted tool result to Bedrock format (pending flush)");
  return std::nullopt;
}

// A toolUse block for a call. Works on its own copy of the call: the caller's message (which
// other threads may read) is never written to.
std::optional<json> CreateToolUseBlock(ToolCall call) {
  // Without an id no result could refer to the call, and without a name there is no tool to state,
  // so no block is made.
  if (call.id.empty() || call.name.empty()) return std::nullopt;
  if (!tools::IsValidToolName(call.name)) {
    // The tool list is empty here, so the name is cleaned without known names to compare it with.
    std::string sanitized = SanitizeToolName(call.name, {}).first;
    log::Warn()
        .Str("original_name", call.name)
        .Str("sanitized_name", sanitized)
        .Str("tool_use_id", call.id)
        .Msg("Sanitized invalid tool name before sending to Bedrock");
    call.name = sanitized;
  }
  json input;
  // Null arguments and {} both go out as {}; a null "input" is thus not sent for a call without
  // arguments.
  if (call.arguments.is_null() || (call.arguments.is_object() && call.arguments.empty())) {
    log::Trace().Str("tool_use_id", call.id).Msg("Creating ToolUseBlock with empty arguments");
    input = json::object();
  } else {
    input = NormalizeDocumentMap(call.arguments);
  }
  return json{{"toolUse", {{"toolUseId", call.id}, {"name", call.name}, {"input", input}}}};
}

// The blocks of a user or assistant message and the number of toolUse blocks among them.
std::pair<json, size_t> CreateContentBlocks(const Message& m, std::string_view role) {
  json blocks = json::array();
  // An assistant message with tool calls yields toolUse blocks only; its text is used just when it
  // has no calls. If no call gives a block, the list is empty and ConvertMessages leaves the
  // message out.
  if (role == "assistant" && m.HasToolCalls()) {
    size_t n = 0;
    for (const ToolCall& c : m.metadata->tool_calls) {
      if (auto b = CreateToolUseBlock(c)) {
        blocks.push_back(std::move(*b));
        ++n;
      }
    }
    return {std::move(blocks), n};
  }
  if (!m.content.empty()) blocks.push_back({{"text", m.content}});
  return {std::move(blocks), 0};
}

// Starts a new round of pairing from an assistant turn; other roles leave the state alone.
// FlushPending must come first, since it compares the pending results with the ids cleared here.
void UpdateToolState(ToolState& s, const Message& m, std::string_view role, size_t tool_uses) {
  if (role != "assistant") return;
  s.tool_use_ids.clear();
  s.expecting = false;
  if (tool_uses == 0 || !m.metadata) return;
  for (const ToolCall& c : m.metadata->tool_calls) {
    // CreateToolUseBlock made no block for a call without an id, so it gets no position for a
    // result either.
    if (c.id.empty()) {
      log::Error().Str("tool_call", c.name).Msg("Tool ID not found in tool call or is empty");
      continue;
    }
    s.tool_use_ids.push_back(c.id);
  }
  if (!s.tool_use_ids.empty()) {
    s.expecting = true;
    log::Trace()
        .Strs("extracted_tool_ids", s.tool_use_ids)
        .Uint64("tool_use_block_count", tool_uses)
        .Msg("Extracted tool IDs from metadata after adding tool use blocks");
  }
}

}  // namespace

bool IsPromptCachingSupported(std::string_view model, std::string_view provider) {
  if (provider != "bedrock") return false;
  std::string lower = base::AsciiLower(model);
  return lower.find("nova") != std::string::npos || lower.find("claude") != std::string::npos;
}

MessageConverter::MessageConverter(const Config& config, std::string model)
    : model_(std::move(model)) {
  // The parameter has already been moved into model_, so the body must read the member. Caching is
  // settled here once, and ConvertMessages only tests the flag.
  const bool supported = IsPromptCachingSupported(model_, "bedrock");
  enable_caching_ = supported && config.enable_prompt_cache;
  log::Trace()
      .Str("model", model_)
      .Bool("config_enable_prompt_cache", config.enable_prompt_cache)
      .Bool("is_prompt_caching_supported", supported)
      .Bool("enable_caching", enable_caching_)
      .Msg("Creating message converter");
}

base::Result<ConvertedMessages> MessageConverter::ConvertMessages(
    const std::vector<Message>& input) const {
  std::vector<Message> messages = NormalizeInterleavedAssistantToolMessages(input);
  log::Trace()
      .Uint64("message_count", messages.size())
      .Msg("Converting messages to Bedrock format");
  ConvertedMessages out;
  ToolState state;
  for (const Message& m : messages) {
    // System text is collected apart from the turns, wherever it stands in the history. Pending
    // results are not flushed, so a system message between two tool results does not break their
    // pairing.
    if (m.role == kRoleSystem) {
      if (!m.content.empty()) out.system.push_back({{"text", m.content}});
      continue;
    }
    if (m.role == kRoleTool) {
      if (auto u = HandleToolMessage(m, state, out.messages)) {
        out.messages.push_back(std::move(*u));
        // Results queued singly before a batch are discarded here, so they cannot follow it as a
        // second message.
        state.pending = json::array();
      }
      continue;
    }
    // Comes before the state is touched below: the reset for a user turn clears the ids and the
    // flag that decide whether the pending results may be sent.
    if (auto u = FlushPending(state)) out.messages.push_back(std::move(*u));
    if (m.role != kRoleUser && m.role != kRoleAssistant)
      return base::Failf("unsupported role: {}", m.role);
    // A user turn closes the round: tool messages after it are skipped until another assistant
    // turn records ids.
    if (m.role == kRoleUser) {
      state.tool_use_ids.clear();
      state.expecting = false;
    }
    auto [blocks, tool_uses] = CreateContentBlocks(m, m.role);
    UpdateToolState(state, m, m.role, tool_uses);
    // A message without blocks, such as a user turn with empty content, is left out rather than
    // sent with an empty list.
    if (!blocks.empty()) out.messages.push_back({{"role", m.role}, {"content", std::move(blocks)}});
  }
  // A history may end in tool results, with no later turn to trigger the flush.
  if (auto u = FlushPending(state)) out.messages.push_back(std::move(*u));
  // System messages do not count, so a history made only of them fails here.
  if (out.messages.empty()) return base::Fail("no valid messages after conversion");

  if (enable_caching_) {
    // The service allows only a few cache points per request: one after the system blocks and
    // one on the latest user turn that can carry it (tool results cannot).
    if (!out.system.empty()) {
      out.system.push_back(CachePoint());
      log::Trace()
          .Uint64("system_blocks_count", out.system.size())
          .Msg("Added cache point to system message");
    }
    // The test reads i before lowering it, so the unsigned index reaches 0 and stops without
    // wrapping. For a user text, an assistant toolUse and a user toolResult, index 2 is skipped,
    // index 1 is not a user turn, and the cache point lands on index 0.
    for (size_t i = out.messages.size(); i-- > 0;) {
      json& msg = out.messages[i];
      if (base::StringFieldOr(msg, "role", "") != "user") continue;
      if (HasBlock(msg, "toolResult")) {
        log::Trace()
            .Uint64("message_index", i)
            .Msg(
                "Skipped cache point - message contains toolResult blocks (not supported by AWS "
                "API)");
        continue;
      }
      if (!HasBlock(msg, "cachePoint")) {
        msg["content"].push_back(CachePoint());
        log::Trace()
            .Uint64("message_index", i)
            .Uint64("content_blocks", msg["content"].size())
            .Msg("Added cache point to user message");
      }
      break;
    }
  }
  return out;
}

json ConvertToolsToBedrockAPI(const ToolList& tools, const auth::CallerInfo*) {
  json out = json::array();
  for (const auto& t : tools) {
    // A null entry gives no toolSpec, so the result can be shorter than the list.
    if (!t) continue;
    json schema = t->InputSchema();
    // The service refuses a tool without a schema.
    if (!schema.is_object()) schema = {{"type", "object"}, {"properties", json::object()}};
    out.push_back({{"toolSpec",
                    {{"name", t->Name()},
                     {"description", t->Description()},
                     {"inputSchema", {{"json", std::move(schema)}}}}}});
  }
  return out;
}

std::optional<ToolCall> ConvertBedrockToolUseToInternalWithInput(const json* block,
                                                                 const json* input,
                                                                 const ToolList& tools) {
  if (!block || !block->is_object()) return std::nullopt;
  std::string id = base::StringFieldOr(*block, "toolUseId", "");
  std::string received = base::StringFieldOr(*block, "name", "");
  json args = json::object();
  // Three cases: a given input replaces the block's own, a given JSON null means no arguments, and
  // a null pointer falls back to the block. The block's own input must be an object; otherwise the
  // call is kept with empty arguments and a warning.
  if (input) {
    args = input->is_null() ? json::object() : NormalizeDocumentMap(*input);
  } else if (const json* doc = base::FindField(*block, "input"); doc && !doc->is_null()) {
    if (doc->is_object()) {
      args = NormalizeDocumentMap(*doc);
    } else {
      log::Warn()
          .Str("error", "tool input is not an object")
          .Str("tool_name", received)
          .Str("tool_use_id", id)
          .Msg("Failed to unmarshal tool use input from document.Interface");
    }
  }
  auto [name, changed] = SanitizeToolName(received, tools);
  if (changed) {
    log::Warn()
        .Str("original_name", received)
        .Str("sanitized_name", name)
        .Str("tool_use_id", id)
        .Msg("Sanitized invalid tool name from Bedrock response");
  }
  // The repaired name fills the first two fields and the name as received the last, so the model's
  // own spelling stays available.
  return ToolCall{name, name, std::move(args), std::move(id), std::move(received)};
}

std::pair<std::string, bool> SanitizeToolName(std::string_view name, const ToolList& tools) {
  // Null tools and empty names are left out, so they cannot become candidates for the repair.
  std::vector<std::string> known;
  for (const auto& t : tools)
    if (t && !t->Name().empty()) known.push_back(t->Name());
  tools::SanitizedToolName r = tools::SanitizeToolName(name, known);
  return {r.name, r.changed};
}

// Judges single results, which bring no error flag. Markers match anywhere in the text: "2 tests
// failed" gives "error", while "error count 0" lacks the colon and gives "success".
std::string DetermineToolResultStatus(std::string_view text) {
  std::string lower = base::AsciiLower(text);
  for (const char* marker : {"**error:**", "error:", "failed", "invalid"})
    if (lower.find(marker) != std::string::npos) return "error";
  return "success";
}

// "{}", "[1,2]" and "42" parse as JSON but still go out as text, unchanged, because only an object
// with members takes the "json" form.
json CreateToolResultContent(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (parsed && parsed->is_object() && !parsed->empty()) return {{"json", std::move(*parsed)}};
  return {{"text", text}};
}

}  // namespace tallowfen::llm::bedrock
