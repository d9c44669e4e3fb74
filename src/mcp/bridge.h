// Tools of MCP servers as tools of the registry.
//
// A bridged tool is registered under the remote name, "__" and the server's record id, in the
// namespace "mcp" with the server's record id as its package, so that the tools of one server
// are removed together and servers that share a name never share tools.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "mcp/client.h"
#include "tools/tool.h"

namespace tallowfen::mcp {

struct RemoteToolInfo {
  std::string name;
  std::string title;  // from the annotations
  std::string description;
  nlohmann::json input_schema;  // "type", "properties", "required", "$defs" only
};
void to_json(nlohmann::json& j, const RemoteToolInfo& info);

RemoteToolInfo DescribeTool(const RemoteTool& tool);

// Calls the remote tool (its name on the server) with the arguments.
using InvokeToolFunc = std::function<base::Result<CallToolResult>(
    const base::Context& ctx, std::string_view remote_name, const nlohmann::json& arguments)>;

// Stateless; thread-safe.
class ToolAdapter {
 public:
  virtual ~ToolAdapter() = default;
  virtual base::Result<std::shared_ptr<tools::Tool>> Adapt(std::string_view remote_name,
                                                           const RemoteToolInfo& info,
                                                           std::string_view server_id,
                                                           std::string_view server_name,
                                                           InvokeToolFunc invoke) const = 0;
};

class ToolAdapterImpl final : public ToolAdapter {
 public:
  base::Result<std::shared_ptr<tools::Tool>> Adapt(std::string_view remote_name,
                                                   const RemoteToolInfo& info,
                                                   std::string_view server_id,
                                                   std::string_view server_name,
                                                   InvokeToolFunc invoke) const override;
};

tools::ToolResult CallToolResultToToolResult(const CallToolResult& result);

}  // namespace tallowfen::mcp
