/*
 * Presents a tool offered by an MCP server as a tool of the registry. DescribeTool cuts the listed
 * tool down to what is published, Adapt checks the name, derives the registry id and wraps
 * everything in an MCPTool, and Execute runs the stored invoke function and converts its reply. A
 * call that brings no reply becomes a failed Result, while a reply the server marked as an error
 * becomes an ordinary ToolResult with succeeded set to false.
 */
#include "mcp/bridge.h"

#include "base/json.h"
#include "base/strings.h"
#include "log/log.h"
#include "tools/names.h"

namespace tallowfen::mcp {

using nlohmann::json;

// A null schema is written as {}, so the reader of the JSON does not meet null there.
void to_json(json& j, const RemoteToolInfo& info) {
  j = json{{"name", info.name},
           {"title", info.title},
           {"description", info.description},
           {"inputSchema", info.input_schema.is_null() ? json::object() : info.input_schema}};
}

// The schema is rebuilt from four known fields instead of being copied:
// {"type":"object","additionalProperties":false,"required":[]} becomes {"type":"object"}. A schema
// that is not an object becomes {}.
RemoteToolInfo DescribeTool(const RemoteTool& tool) {
  RemoteToolInfo info;
  info.name = tool.name;
  info.title = base::StringFieldOr(tool.annotations, "title", "");
  info.description = tool.description;
  json schema = json::object();
  const json& in = tool.input_schema;
  if (in.is_object()) {
    if (auto type = base::StringField(in, "type"); type && !type->empty()) schema["type"] = *type;
    if (const json* p = base::FindField(in, "properties")) schema["properties"] = *p;
    if (const json* r = base::FindField(in, "required"); r && r->is_array() && !r->empty())
      schema["required"] = *r;
    // Kept because "$ref" entries inside the properties may point into it.
    if (const json* d = base::FindField(in, "$defs")) schema["$defs"] = *d;
  }
  info.input_schema = std::move(schema);
  return info;
}

// Only non-empty text items survive, joined by newlines: the texts "a" and "b" with an image
// between them give "a\nb". The joined text goes to error when the server flagged an error and to
// text otherwise.
tools::ToolResult CallToolResultToToolResult(const CallToolResult& r) {
  std::vector<std::string> texts;
  for (const ContentItem& c : r.content) {
    if (c.type == "text" && !c.text.empty()) texts.push_back(c.text);
  }
  tools::ToolResult out;
  json data = json::object();
  if (r.has_structured_content) {
    // The result's data is kept an object: an array [1,2] is stored as
    // {"structuredContent":[1,2]}.
    if (r.structured_content.is_object()) {
      data = r.structured_content;
    } else {
      data["structuredContent"] = r.structured_content;
    }
  }
  // Structured content counts as a result even when it is {}, although the emptiness test further
  // down then leaves out.data unset.
  out.has_result = !texts.empty() || r.has_structured_content;
  if (r.is_error) {
    out.succeeded = false;
    out.error = texts.empty() ? "tool reported error" : base::Join(texts, "\n");
  } else {
    out.succeeded = true;
    out.text = base::Join(texts, "\n");
  }
  if (!data.empty()) out.data = std::move(data);
  return out;
}

namespace {

// Keeps its own copies of the names and the description, and no method changes them after
// construction. Two names must not be mixed up: id_ is what the registry uses, remote_ is what the
// server knows, so the call to the server has to pass remote_.
class MCPTool final : public tools::Tool,
                      public tools::MCPToolIdentity,
                      public tools::AccountAccessPolicy {
 public:
  MCPTool(std::string server_id, std::string server_name, std::string id, std::string remote,
          RemoteToolInfo info, InvokeToolFunc invoke)
      : server_id_(std::move(server_id)),
        server_name_(std::move(server_name)),
        id_(std::move(id)),
        remote_(std::move(remote)),
        info_(std::move(info)),
        invoke_(std::move(invoke)) {}

  std::string Description() const override { return info_.description; }
  std::string ID() const override { return id_; }
  json InputSchema() const override { return info_.input_schema; }
  std::string Name() const override { return id_; }
  std::string Namespace() const override { return std::string(tools::kNamespaceMCP); }
  std::string Package() const override { return server_id_; }
  std::string Title() const override { return info_.title; }
  std::string MCPServerRecordID() const override { return server_id_; }
  std::string RemoteToolName() const override { return remote_; }
  tools::CallerRequirement RequiredCaller() const override {
    return tools::CallerRequirement::kAccount;
  }
  std::vector<tools::ResourceBinding> ResourceBindings() const override { return {}; }

  base::Result<tools::ToolResult> Execute(const base::Context& ctx, const json& arguments,
                                          const auth::CallerInfo*,
                                          const std::vector<tools::Reference>&) const override {
    // Calling an empty std::function would throw std::bad_function_call, so this case is turned
    // into an error first.
    if (!invoke_)
      return base::Fail(
          tools::ErrToolExecutionFailed(remote_, "mcp tool invoker not initialized", std::nullopt));
    // Null arguments are reported inside a ToolResult, not as a failed Result, and the server is
    // not contacted. An empty object passes this test.
    if (arguments.is_null()) {
      tools::ToolResult r;
      r.error = "invalid input: arguments are required";
      return r;
    }
    auto result = invoke_(ctx, remote_, arguments);
    if (!result)
      return base::Fail(tools::ErrToolExecutionFailed(remote_, "mcp call failed", result.error()));
    tools::ToolResult out = CallToolResultToToolResult(*result);
    // text_parts counts empty text items too, so it can be higher than the number of texts that
    // the conversion joined.
    if (!result->is_error) {
      int text_parts = 0;
      for (const ContentItem& c : result->content) text_parts += c.type == "text" ? 1 : 0;
      log::Debug()
          .Str("mcp_tool_id", id_)
          .Str("mcp_tool", remote_)
          .Str("mcp_server", server_name_)
          .Bool("has_structured", result->has_structured_content)
          .Int("text_parts", text_parts)
          .Msg("MCP tool executed");
    }
    return out;
  }

 private:
  std::string server_id_, server_name_, id_, remote_;
  RemoteToolInfo info_;
  InvokeToolFunc invoke_;
};

}  // namespace

base::Result<std::shared_ptr<tools::Tool>> ToolAdapterImpl::Adapt(std::string_view remote_name,
                                                                  const RemoteToolInfo& info,
                                                                  std::string_view server_id,
                                                                  std::string_view server_name,
                                                                  InvokeToolFunc invoke) const {
  // Both name steps can fail, and they run before anything is built, so a rejected name yields the
  // error and no tool. The string views are copied into strings because the tool may outlive the
  // caller's buffers.
  if (auto st = tools::ValidateToolName(remote_name); !st) return base::Fail(st.error());
  auto id = tools::MCPToolRegistryNameValidated(remote_name, server_id);
  if (!id) return base::Fail(id.error());
  return std::shared_ptr<tools::Tool>(
      std::make_shared<MCPTool>(std::string(server_id), std::string(server_name), *id,
                                std::string(remote_name), info, std::move(invoke)));
}

}  // namespace tallowfen::mcp
