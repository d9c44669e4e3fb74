/*
 * Prepares tools and chat history for a model: tool definitions become Ollama function entries,
 * tool-call names are repaired, and runs of tool rounds are folded into one. The history steps are
 * separate: NormalizeMessagesToolCalls edits messages in place, while
 * NormalizeInterleavedAssistantToolMessages returns a new list. Name validity and repair come from
 * the tools namespace; the code here decides which of a call's two name fields to use and what to
 * keep of the original.
 */
#include "llm/normalize.h"

#include "tools/names.h"

namespace tallowfen::llm {

nlohmann::json ConvertToolsToOllamaAPI(const ToolList& tools) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& tool : tools) {
    // Null entries are skipped, so the result can be shorter than the list.
    if (!tool) continue;
    nlohmann::json schema = tool->InputSchema();
    nlohmann::json required = nlohmann::json::array();
    nlohmann::json properties = nlohmann::json::object();
    if (schema.is_object()) {
      if (auto it = schema.find("required"); it != schema.end() && it->is_array()) {
        for (const auto& r : *it)
          if (r.is_string()) required.push_back(r);
      }
      if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) {
        for (const auto& [key, value] : it->items()) {
          if (!value.is_object()) continue;
          nlohmann::json prop = nlohmann::json::object();
          if (auto t = value.find("type"); t != value.end()) {
            // A type may be one string or a list: ["string"] is sent as "string",
            // ["string","null"] stays a list, and a list with no strings leaves the type out.
            std::vector<std::string> types;
            if (t->is_string()) types.push_back(t->get<std::string>());
            if (t->is_array())
              for (const auto& e : *t)
                if (e.is_string()) types.push_back(e.get<std::string>());
            // The Ollama API writes a single type as a plain string.
            if (types.size() == 1) {
              prop["type"] = types.front();
            } else if (!types.empty()) {
              prop["type"] = types;
            }
          }
          if (auto d = value.find("description"); d != value.end() && d->is_string())
            prop["description"] = *d;
          if (auto e = value.find("enum"); e != value.end() && e->is_array()) prop["enum"] = *e;
          if (auto i = value.find("items"); i != value.end()) prop["items"] = *i;
          properties[key] = std::move(prop);
        }
      }
    }
    out.push_back({{"type", "function"},
                   {"function",
                    {{"name", tool->Name()},
                     {"description", tool->Description()},
                     {"parameters",
                      {{"type", "object"}, {"required", required}, {"properties", properties}}}}}});
  }
  return out;
}

std::string OutboundToolName(const ToolCall& call) {
  // The name field comes first here, whereas NormalizeToolCall prefers the tool field.
  const std::string& name = call.name.empty() ? call.tool : call.name;
  if (tools::IsValidToolName(name)) return name;
  return tools::SanitizeToolName(name, {}).name;
}

ToolCall NormalizeToolCall(const ToolCall& call, const std::vector<std::string>& known_names) {
  const std::string received = call.tool.empty() ? call.name : call.tool;
  if (received.empty()) return call;
  ToolCall out = call;
  if (tools::IsValidToolName(received)) {
    out.name = out.tool = received;
    return out;
  }
  tools::SanitizedToolName s = tools::SanitizeToolName(received, known_names);
  // Without a usable repair the call goes back untouched, so an invalid name can remain after this
  // step.
  if (!s.changed || s.name.empty()) return call;
  // Set by the first repair only, so a second pass does not overwrite the name first received.
  if (out.original_name.empty()) out.original_name = received;
  out.name = out.tool = s.name;
  return out;
}

void NormalizeMessagesToolCalls(std::vector<Message>& messages,
                                const std::vector<std::string>& known_names) {
  for (Message& m : messages) {
    if (!m.metadata) continue;
    for (ToolCall& c : m.metadata->tool_calls) c = NormalizeToolCall(c, known_names);
  }
}

std::string JoinToolResultContents(const std::vector<ToolResultEntry>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += "\n---\n";
    out += entries[i].content;
  }
  return out;
}

// Folds call, result, call, result into one assistant message with all the calls and one tool
// message with all the results, both in their original order. The new assistant message has no
// text or reasoning, even when the run is a single round.
std::vector<Message> NormalizeInterleavedAssistantToolMessages(
    const std::vector<Message>& messages) {
  if (messages.empty()) return messages;
  auto is_call = [](const Message& m) { return m.role == kRoleAssistant && m.HasToolCalls(); };
  auto is_result = [](const Message& m) { return m.role == kRoleTool && m.HasToolResults(); };
  std::vector<Message> out;
  size_t i = 0;
  while (i < messages.size()) {
    if (!is_call(messages[i])) {
      out.push_back(messages[i]);
      ++i;
      continue;
    }
    std::vector<ToolCall> calls;
    std::vector<ToolResultEntry> results;
    std::string ui_outcome;
    size_t j = i;
    bool complete = true;
    while (j < messages.size() && is_call(messages[j])) {
      if (j + 1 >= messages.size() || !is_result(messages[j + 1])) {
        // A call without a result directly after it leaves its whole run unmerged: for call,
        // result, call, the outer loop copies one message at a time and all three come out as they
        // were.
        complete = false;
        break;
      }
      const auto& c = messages[j].metadata->tool_calls;
      const auto& r = messages[j + 1].metadata->tool_results;
      calls.insert(calls.end(), c.begin(), c.end());
      results.insert(results.end(), r.begin(), r.end());
      // The first non-empty outcome of the run wins.
      if (ui_outcome.empty()) ui_outcome = messages[j + 1].metadata->ui_outcome;
      j += 2;
    }
    if (!complete) {
      out.push_back(messages[i]);
      ++i;
      continue;
    }
    Message assistant{std::string(kRoleAssistant), "", "", MessageMetadata{}};
    assistant.metadata->tool_calls = std::move(calls);
    Message tool{std::string(kRoleTool), JoinToolResultContents(results), "", MessageMetadata{}};
    tool.metadata->tool_results = std::move(results);
    tool.metadata->ui_outcome = std::move(ui_outcome);
    out.push_back(std::move(assistant));
    out.push_back(std::move(tool));
    i = j;
  }
  return out;
}

std::pair<base::Context, base::CancelFunc> WithDefaultTimeoutIfNoDeadline(const base::Context& ctx,
                                                                          int seconds) {
  // The no-op cancel function lets callers cancel in the same way on both paths.
  if (seconds <= 0 || ctx.Deadline()) return {ctx, [] {}};
  return base::WithTimeout(ctx, std::chrono::seconds(seconds));
}

}  // namespace tallowfen::llm
