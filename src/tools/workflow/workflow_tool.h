// workflow_tool: read-only access to workflow definitions for language models and workflow tool
// steps. Three actions: read_definition (the stored YAML of one definition of the caller's
// account), info (its catalog summary with the latest run) and validate_yaml (the definition
// checks of a YAML text, without saving or touching any account's records). It never writes a
// record and never starts a run.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "tools/tool.h"
#include "workflow/definition_loader.h"
#include "workflow/schema_loader.h"

namespace tallowfen::tools::workflow {

inline constexpr std::string_view kWorkflowToolName = "workflow_tool";

// The one operation the tool needs of the framework: a record's fields (as the record API's
// JSON form, hidden fields left out) by collection and id.
class WorkflowToolApp {
 public:
  virtual ~WorkflowToolApp() = default;
  virtual base::Result<nlohmann::json> FindRecordById(std::string_view collection,
                                                      std::string_view id) const = 0;
};

// Over the record store. Thread-safe: stateless.
class StoreWorkflowToolApp final : public WorkflowToolApp {
 public:
  explicit StoreWorkflowToolApp(tallowfen::framework::store::StoreSource store)
      : store_(std::move(store)) {}
  base::Result<nlohmann::json> FindRecordById(std::string_view collection,
                                              std::string_view id) const override;

 private:
  tallowfen::framework::store::StoreSource store_;
};

// Thread-safe: immutable after construction; either collaborator may be absent.
class WorkflowTool final : public Tool, public AccountAccessPolicy {
 public:
  WorkflowTool(std::shared_ptr<const WorkflowToolApp> app,
               std::shared_ptr<const tallowfen::workflow::WorkflowSchemaLoader> schema_loader);

  std::string Description() const override;
  base::Result<ToolResult> Execute(const base::Context& ctx, const nlohmann::json& arguments,
                                   const auth::CallerInfo* caller,
                                   const std::vector<Reference>& references) const override;
  std::string ID() const override { return std::string(kWorkflowToolName); }
  nlohmann::json InputSchema() const override;
  std::string Name() const override { return std::string(kWorkflowToolName); }
  std::string Namespace() const override { return std::string(kNamespaceUser); }
  std::string Package() const override { return "workflow"; }
  std::string Title() const override { return "Workflow Tool"; }

  CallerRequirement RequiredCaller() const override { return CallerRequirement::kAccount; }
  std::vector<ResourceBinding> ResourceBindings() const override;

 private:
  base::Result<ToolResult> ReadDefinition(const base::Context& ctx, const nlohmann::json& args,
                                          const std::string& account) const;
  base::Result<ToolResult> Info(const base::Context& ctx, const nlohmann::json& args,
                                const std::string& account) const;
  ToolResult ValidateYAML(const nlohmann::json& args) const;

  std::shared_ptr<const WorkflowToolApp> app_;
  std::shared_ptr<const tallowfen::workflow::WorkflowSchemaLoader> schema_loader_;
};

}  // namespace tallowfen::tools::workflow
