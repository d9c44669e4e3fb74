/*
 * Converts the values that travel with a tool call to and from JSON, and builds the errors tools
 * report. The readers are tolerant: a key that is missing or of the wrong type is passed over
 * instead of throwing. ToolResult is written sparsely, while ToolCallResult is written in full and
 * can be read back.
 */
#include "tools/tool.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace tallowfen::tools {

void to_json(nlohmann::json& j, const Reference& r) {
  j = nlohmann::json{{"type", r.type}, {"value", r.value}};
}

// Fields without a usable string keep the value r already had, so reading into a reused Reference
// can leave old text behind.
void from_json(const nlohmann::json& j, Reference& r) {
  if (!j.is_object()) return;
  if (auto it = j.find("type"); it != j.end() && it->is_string()) r.type = it->get<std::string>();
  if (auto it = j.find("value"); it != j.end() && it->is_string()) r.value = it->get<std::string>();
}

void to_json(nlohmann::json& j, const ToolResult& r) {
  // Starting from an object makes a default ToolResult come out as {} and not as null.
  j = nlohmann::json::object();
  // Data that is not an object, such as an array, is dropped without an error.
  if (r.data.is_object() && !r.data.empty()) j["data"] = r.data;
  if (!r.text.empty()) j["text"] = r.text;
  if (!r.error.empty()) j["error"] = r.error;
  // False flags are not written, so a consumer has to take an absent key as false.
  if (r.has_result) j["has_result"] = true;
  if (r.succeeded) j["call_succeeded"] = true;
  if (!r.post_execute_actions.empty()) {
    nlohmann::json actions = nlohmann::json::array();
    for (const PostExecuteAction& a : r.post_execute_actions) {
      nlohmann::json item{{"name", a.name}};
      if (a.action_data.is_object() && !a.action_data.empty()) item["action_data"] = a.action_data;
      actions.push_back(std::move(item));
    }
    j["post_execute_actions"] = std::move(actions);
  }
}

void to_json(nlohmann::json& j, const ToolCallResult& r) {
  j = nlohmann::json{{"tool", r.tool},
                     {"has_result", r.has_result},
                     {"call_succeeded", r.call_succeeded},
                     {"error", r.error_message},
                     {"result", r.content}};
}

// Once j is an object, each field is overwritten: {"tool":"x","has_result":1} gives tool "x",
// has_result false because 1 is not a boolean, and empty texts.
void from_json(const nlohmann::json& j, ToolCallResult& r) {
  if (!j.is_object()) return;
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  r.tool = text("tool");
  r.has_result = flag("has_result");
  r.call_succeeded = flag("call_succeeded");
  r.error_message = text("error");
  r.content = text("result");
}

errors::AppError ErrToolNotFound(std::string_view name) {
  return errors::NewAppError("tool_not_found", fmt::format("tool not found: {}", name));
}

errors::AppError ErrToolExecutionFailed(std::string_view tool, std::string_view message,
                                        std::optional<base::Error> cause) {
  return errors::NewAppError("tool_execution_failed",
                             fmt::format("tool execution failed for {}: {}", tool, message),
                             std::move(cause));
}

errors::AppError ErrInvalidToolInput(std::string_view field, std::string_view message) {
  return errors::NewAppError("invalid_tool_input",
                             fmt::format("invalid tool input for {}: {}", field, message));
}

errors::AppError ErrSearchFailed(std::string_view message, std::optional<base::Error> cause) {
  return errors::NewAppError("search_failed", fmt::format("search failed: {}", message),
                             std::move(cause));
}

}  // namespace tallowfen::tools
