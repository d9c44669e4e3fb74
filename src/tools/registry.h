// The process-wide tool registry. Every stored tool is the access guard around the registered one.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/caller.h"
#include "base/context.h"
#include "base/error.h"
#include "tools/tool.h"

namespace tallowfen::tools {

class ToolRegistry {
 public:
  virtual ~ToolRegistry() = default;
  // By name, else by the bare remote name of exactly one MCP tool.
  virtual base::Result<std::shared_ptr<Tool>> GetTool(std::string_view name) const = 0;
  // The same, where the bare remote-name lookup considers only MCP tools whose server the
  // caller's account may use (other accounts' servers make no name ambiguous).
  virtual base::Result<std::shared_ptr<Tool>> GetTool(const base::Context& ctx,
                                                      std::string_view name,
                                                      const auth::CallerInfo* caller) const = 0;
  // The tools the caller may use: every non-MCP tool, and the MCP tools whose server the
  // authorizer lets the caller's account use. No fixed order.
  virtual std::vector<std::shared_ptr<Tool>> ListTools(const base::Context& ctx,
                                                       const auth::CallerInfo* caller) const = 0;
  virtual base::Status RegisterTool(std::shared_ptr<Tool> tool) = 0;
  virtual size_t RemoveBy(std::string_view ns, std::string_view package) = 0;
  virtual bool RemoveTool(std::string_view id) = 0;
};

// Without an authorizer: the fatal log entry "ResourceAuthorizer is required for ToolRegistry".
std::unique_ptr<ToolRegistry> NewToolRegistry(
    std::shared_ptr<const auth::ResourceAuthorizer> authorizer);

}  // namespace tallowfen::tools
