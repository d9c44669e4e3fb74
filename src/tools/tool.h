// The contract every tool fulfils, the values that travel with a tool call, and the tool errors.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/caller.h"
#include "base/context.h"
#include "base/error.h"
#include "errors/app_error.h"

namespace tallowfen::tools {

// "user" for the built-in tools, "mcp" for tools of MCP servers.
inline constexpr std::string_view kNamespaceUser = "user";
inline constexpr std::string_view kNamespaceMCP = "mcp";

// Resource kinds a binding may name.
inline constexpr std::string_view kResourceAgent = "agent";
inline constexpr std::string_view kResourceDocument = "document";
inline constexpr std::string_view kResourceWorkflow = "workflow";
inline constexpr std::string_view kResourceWorkspace = "workspace";
inline constexpr std::string_view kResourceMCPServer = "mcp_server";
inline constexpr std::string_view kResourceLLMProvider = "llm_provider";

enum class CallerRequirement : int {
  kAccount = 0,  // a non-blank account id
  kUser = 1,     // as kAccount, and a system caller or a non-blank user id
};

struct ResourceBinding {
  std::vector<std::string> input_fields;
  std::vector<std::string> reference_types;
  std::string resource_kind;
  bool required = false;  // declared by tools; the guard does not consult it
};

struct ResourceRef {
  std::string kind;
  std::string id;
  friend bool operator==(const ResourceRef&, const ResourceRef&) = default;
};

// One reference attached to a chat request ("document_id", "workspace_id").
struct Reference {
  std::string type;
  std::string value;
};
void to_json(nlohmann::json& j, const Reference& r);
void from_json(const nlohmann::json& j, Reference& r);

struct PostExecuteAction {
  std::string name;            // "reload-content", "reload-document"
  nlohmann::json action_data;  // object or null
};

struct ToolResult {
  nlohmann::json data;  // object or null
  std::string text;
  std::string error;
  bool has_result = false;
  bool succeeded = false;
  std::vector<PostExecuteAction> post_execute_actions;
};
// Every key is left out when empty.
void to_json(nlohmann::json& j, const ToolResult& r);

// The outcome of one executed call, handed back to a streaming session. All keys always written.
struct ToolCallResult {
  std::string tool;
  bool has_result = false;
  bool call_succeeded = false;
  std::string error_message;  // "error"
  std::string content;        // "result"
};
void to_json(nlohmann::json& j, const ToolCallResult& r);
void from_json(const nlohmann::json& j, ToolCallResult& r);

class Tool;

struct ToolCallNotificationRequest {
  std::string tool_name;
  nlohmann::json arguments;  // object or null
  std::shared_ptr<const Tool> tool;
  const auth::CallerInfo* caller = nullptr;
};

struct ToolCallNotificationResponse {
  std::string title;
  std::string details;
};

class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string Description() const = 0;
  // `arguments` is the JSON object decoded from the model's call (null when none was sent).
  virtual base::Result<ToolResult> Execute(const base::Context& ctx,
                                           const nlohmann::json& arguments,
                                           const auth::CallerInfo* caller,
                                           const std::vector<Reference>& references) const = 0;
  virtual std::string ID() const = 0;
  virtual nlohmann::json InputSchema() const = 0;  // object, or null for none
  virtual std::string Name() const = 0;
  virtual std::string Namespace() const = 0;
  virtual std::string Package() const = 0;
  virtual std::string Title() const = 0;
};

// The access declaration every registered tool implements beside Tool.
class AccountAccessPolicy {
 public:
  virtual ~AccountAccessPolicy() = default;
  virtual CallerRequirement RequiredCaller() const = 0;
  virtual std::vector<ResourceBinding> ResourceBindings() const = 0;
};

// Optional: progress titles of a tool's own; an empty text means none.
class ToolNotificationBuilder {
 public:
  virtual ~ToolNotificationBuilder() = default;
  virtual std::string BuildPostExecutionNotification(
      const ToolResult& result, const ToolCallNotificationRequest& request) const = 0;
  virtual std::string BuildPreExecutionNotification(
      const ToolCallNotificationRequest& request) const = 0;
};

// A tool of an MCP server.
class MCPToolIdentity {
 public:
  virtual ~MCPToolIdentity() = default;
  virtual std::string MCPServerRecordID() const = 0;
  virtual std::string RemoteToolName() const = 0;
};

// Error constructors.
errors::AppError ErrToolNotFound(std::string_view name);  // "tool_not_found"
errors::AppError ErrToolExecutionFailed(std::string_view tool, std::string_view message,
                                        std::optional<base::Error> cause);
errors::AppError ErrInvalidToolInput(std::string_view field, std::string_view message);
errors::AppError ErrSearchFailed(std::string_view message, std::optional<base::Error> cause);

}  // namespace tallowfen::tools
