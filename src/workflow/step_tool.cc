// Tool and MCP tool steps: one call of a registry tool, or of one MCP server's tool, with
// arguments from the step's configuration (and, for registry tools, its inputs), the result
// turned into the step's outputs.
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "log/log.h"
#include "metadata/metadata.h"
#include "workflow/run_context.h"
#include "workflow/step_kinds.h"

namespace tallowfen::workflow::internal {
namespace {

// Gathers the top-level key names for logging, so values never reach the log through it. Null, an
// array or a scalar gives an empty list.
std::vector<std::string> KeysOf(const Value& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Every configuration key but `skip` resolved into an argument.
base::Result<Value> ResolveArguments(const StepBuild& b, const std::set<std::string>& skip) {
  const StepDefinition& s = *b.step_definition;
  ConfigResolver resolver{*b.deps.interpolator, b.ctx, b.inputs, b.env, s.inputs};
  Value args = Value::object();
  // A step whose configuration is not an object has no arguments to resolve; the caller gets an
  // empty object, not an error.
  if (!s.config.is_object()) return args;
  for (auto it = s.config.begin(); it != s.config.end(); ++it) {
    if (skip.contains(it.key())) continue;
    // A string goes through ResolveText together with its key; any other kind goes through
    // DeepResolve. The first value that fails ends the whole call, and the arguments resolved so
    // far are dropped.
    if (it->is_string()) {
      auto v = resolver.ResolveText(it->get<std::string>(), it.key());
      if (!v) {
        return base::Fail(base::Wrap(fmt::format("failed to interpolate config value {} for step "
                                                 "'{}'",
                                                 base::Quote(it.key()), s.name),
                                     v.error()));
      }
      args[it.key()] = std::move(*v);
    } else {
      auto v = resolver.DeepResolve(*it);
      if (!v) {
        return base::Fail(base::Wrap(fmt::format("failed to resolve config value {} for step '{}'",
                                                 base::Quote(it.key()), s.name),
                                     v.error()));
      }
      args[it.key()] = std::move(*v);
    }
  }
  return args;
}

// Walks a configuration value depth first and appends each string found. Object keys are not
// collected, and numbers, booleans and null are passed over: {"a": ["x", {"b": "y"}], "n": 3} adds
// "x" and "y".
void CollectTexts(const Value& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_object() || v.is_array()) {
    for (const Value& e : v) CollectTexts(e, out);
  }
}

// Configuration arguments, then each resolved input that the configuration neither names nor
// consumes through a bare "{{ name }}".
Value MergeToolInputs(const StepDefinition& s, Value args, const Value& inputs) {
  // Names of the inputs the step declares, the only ones a placeholder is matched against. Empty
  // entries in the list are skipped here as elsewhere in these functions.
  std::set<std::string> declared;
  for (const auto& d : s.inputs) {
    if (d) declared.insert(d->name);
  }
  // The scan reads the raw configuration, not `args`: there the placeholders have already been
  // replaced, and it could no longer be seen which inputs they used.
  std::set<std::string> referenced;
  if (s.config.is_object()) {
    for (auto it = s.config.begin(); it != s.config.end(); ++it) {
      // The tool name is not an argument, so a placeholder inside it does not count as consuming
      // an input.
      if (it.key() == "tool_name") continue;
      std::vector<std::string> texts;
      CollectTexts(*it, texts);
      for (const auto& t : texts) {
        for (const auto& name : BareStepInputRefsInString(t, declared)) referenced.insert(name);
      }
    }
  }
  if (inputs.is_object()) {
    for (auto it = inputs.begin(); it != inputs.end(); ++it) {
      // An argument from the configuration wins over an input of the same name. With config
      // {"tool_name": "search", "q": "{{ query }}"} and declared inputs query and limit, `query`
      // is referenced and left out, so the tool gets only `q` and `limit`.
      if (referenced.contains(it.key()) || args.contains(it.key())) continue;
      args[it.key()] = *it;
    }
  }
  return args;
}

// Fills `outputs` in place, in the order of the declarations. On failure the entries written
// before the failing one stay in `outputs`, so a caller that goes on must reckon with a partly
// filled object.
base::Result<Value> MapByDefinition(const StepDefinition& s, const tools::ToolResult& r,
                                    Value& outputs) {
  for (const auto& o : s.outputs) {
    if (!o) continue;
    const std::string& n = o->name;
    // These five names are taken from the result itself and come before any field of the same name
    // in its data. Other names are looked up in the data.
    if (n == "data") {
      outputs[n] = r.data;
    } else if (n == "text") {
      outputs[n] = r.text;
    } else if (n == "error") {
      outputs[n] = r.error;
    } else if (n == "succeeded") {
      outputs[n] = r.succeeded;
    } else if (n == "has_result") {
      outputs[n] = r.has_result;
    } else {
      // Checked only once an output needs a data field, so a step that declares just "text" or
      // "succeeded" also works with a tool that returns no object.
      if (!r.data.is_object()) {
        return base::Fail(
            fmt::format("tool result has no data, cannot map output {}", base::Quote(n)));
      }
      auto it = r.data.find(n);
      // A field that is absent fails the mapping; one that is present with a null value is copied
      // as null.
      if (it == r.data.end()) {
        return base::Fail(
            fmt::format("output field {} not found in tool result data", base::Quote(n)));
      }
      outputs[n] = *it;
    }
  }
  return outputs;
}

}  // namespace

// Common last stage of both task classes. A result the tool itself marks as failed becomes a
// failed step without outputs; otherwise the outputs come from the declarations or, without any,
// from a copy of the data. Trouble with mapping or validation is only logged and does not fail the
// step.
StepTaskResult ConvertToolResult(const base::Context& ctx, const StepDefinition& s,
                                 const tools::ToolResult& r) {
  if (!r.succeeded) {
    // The first non-empty text wins: with an empty error and the text "quota exceeded", the step's
    // message is "quota exceeded". The fixed text keeps the message from being blank.
    std::string message = !r.error.empty()  ? r.error
                          : !r.text.empty() ? r.text
                                            : "tool execution failed";
    return StepTaskResult{Value(), std::string(kStateFailed), message};
  }
  Value outputs = Value::object();
  bool declared = false;
  // A list holding only empty entries counts as no declaration, so the data is then copied whole.
  for (const auto& o : s.outputs) declared = declared || o.has_value();
  auto copy_data = [&] {
    if (!r.data.is_object()) return;
    for (auto it = r.data.begin(); it != r.data.end(); ++it) outputs[it.key()] = *it;
  };
  if (declared) {
    if (auto mapped = MapByDefinition(s, r, outputs); !mapped) {
      log::Ctx(ctx)
          .Error()
          .Err(mapped.error())
          .Msg("Failed to map tool outputs by definition, falling back to default mapping");
      // Adds each data field on top of what the mapping had already written, replacing entries of
      // the same name.
      copy_data();
    } else if (auto st = ValidateStepOutputs(outputs, s.outputs); !st) {
      log::Ctx(ctx)
          .Warn()
          .Err(st.error())
          .Msg("Output validation failed, but continuing with mapped outputs");
    }
  } else {
    copy_data();
  }
  // Written last, so these four keys are there on success whatever was declared, and they replace
  // data fields of the same name. Such a field can still be read inside "data".
  outputs["text"] = r.text;
  // Arrays and scalars are published as null, so a reader of "data" finds either an object or
  // null.
  outputs["data"] = r.data.is_object() ? r.data : Value();
  outputs["has_result"] = r.has_result;
  outputs["succeeded"] = r.succeeded;
  return StepTaskResult{std::move(outputs), std::string(kStateSuccess), ""};
}

namespace {

// Runs a tool that was looked up when the task was built, with arguments already merged. Run does
// no lookup or interpolation of its own.
class ToolTask final : public StepTaskBase {
 public:
  ToolTask(const StepBuild& b, std::shared_ptr<tools::Tool> tool, Value args)
      : StepTaskBase(b),
        tool_(std::move(tool)),
        args_(std::move(args)),
        step_def_(b.step_definition),
        caller_(BuildCallerInfo(b.definition.get(), *b.execution)) {}

  base::Result<StepTaskResult> Run(const base::Context& parent) override {
    base::Context ctx = metadata::WithWorkflowDirectToolCall(WithCallerInfo(parent, caller_));
    // Arguments may carry credentials: only their keys are logged.
    log::Ctx(ctx)
        .Trace()
        .Str("tool", tool_->Name())
        .Strs("argument_keys", KeysOf(args_))
        .Msg("Executing tool");
    // The pointer refers to the member, so it is valid while this task lives; null stands for no
    // caller.
    auto result = tool_->Execute(ctx, args_, caller_ ? &*caller_ : nullptr, {});
    if (!result) {
      log::Ctx(ctx).Error().Err(result.error()).Msg("Tool execution failed");
      // A call that could not be carried out gets this prefix and a failed state, not an error of
      // the Result. A failure reported by the tool itself goes through ConvertToolResult and keeps
      // its own message.
      return StepTaskResult{Value(), std::string(kStateFailed),
                            "tool execution failed: " + result.error().Text()};
    }
    log::Ctx(ctx).Debug().Bool("call_succeeded", result->succeeded).Msg("Tool execution completed");
    return ConvertToolResult(ctx, *step_def_, *result);
  }

 private:
  std::shared_ptr<tools::Tool> tool_;
  Value args_;
  // Shared ownership keeps the definition alive after the StepBuild is gone, since Run still needs
  // the output declarations.
  std::shared_ptr<const StepDefinition> step_def_;
  std::optional<auth::CallerInfo> caller_;
};

// Holds the server and tool names and leaves the lookup to the executor, so a name that is unknown
// there shows up when the step runs, not when it is built.
class MCPToolTask final : public StepTaskBase {
 public:
  MCPToolTask(const StepBuild& b, std::string server_id, std::string tool_name, Value args)
      : StepTaskBase(b),
        server_id_(std::move(server_id)),
        tool_name_(std::move(tool_name)),
        args_(std::move(args)),
        step_def_(b.step_definition),
        caller_(BuildCallerInfo(b.definition.get(), *b.execution)),
        executor_(b.deps.mcp_executor) {}

  base::Result<StepTaskResult> Run(const base::Context& parent) override {
    base::Context ctx = WithCallerInfo(parent, caller_);
    log::Ctx(ctx)
        .Trace()
        .Str("mcp_server_id", server_id_)
        .Str("mcp_tool", tool_name_)
        .Strs("argument_keys", KeysOf(args_))
        .Msg("Executing MCP tool");
    // Read back from the context, so the executor's explicit argument agrees with the caller that
    // the context carries.
    auto caller = CallerInfoFromContext(ctx);
    auto result =
        executor_->ExecuteTool(ctx, caller ? &*caller : nullptr, server_id_, tool_name_, args_);
    if (!result) {
      log::Ctx(ctx).Error().Err(result.error()).Msg("MCP tool execution failed");
      return StepTaskResult{Value(), std::string(kStateFailed),
                            "mcp tool execution failed: " + result.error().Text()};
    }
    log::Ctx(ctx).Trace().Msg("MCP tool execution completed");
    return ConvertToolResult(ctx, *step_def_, *result);
  }

 private:
  std::string server_id_, tool_name_;
  Value args_;
  std::shared_ptr<const StepDefinition> step_def_;
  std::optional<auth::CallerInfo> caller_;
  std::shared_ptr<MCPToolExecutor> executor_;
};

}  // namespace

// Checks the name, resolves the arguments, then looks up the tool; each failure returns before a
// task exists. The name is used as configured, without passing through the resolver.
TaskResult BuildToolTask(const StepBuild& b) {
  const StepDefinition& s = *b.step_definition;
  const Value* name = ConfigEntry(s, "tool_name");
  if (name == nullptr) {
    return base::Fail(
        fmt::format("tool_name is required in config for tool-type step '{}'", s.name));
  }
  if (!name->is_string()) {
    return base::Fail(fmt::format("tool_name must be a string in config for step '{}'", s.name));
  }
  std::string tool_name = name->get<std::string>();
  if (tool_name.empty()) {
    return base::Fail(fmt::format("tool_name cannot be empty for step '{}'", s.name));
  }
  auto args = ResolveArguments(b, {"tool_name"});
  if (!args) return base::Fail(args.error());
  // Needs both forms of the configuration: the resolved arguments to extend, and the raw one in
  // `s` to find the inputs already used.
  Value merged = MergeToolInputs(s, std::move(*args), b.inputs);
  if (!b.deps.tool_registry) {
    return base::Fail(
        fmt::format("tool '{}' not found for step '{}': no tool registry", tool_name, s.name));
  }
  // The lookup is made on behalf of the caller, built from the same definition and execution as
  // the one ToolTask later passes to Execute.
  auto caller = BuildCallerInfo(b.definition.get(), *b.execution);
  auto tool = b.deps.tool_registry->GetTool(b.ctx, tool_name, caller ? &*caller : nullptr);
  if (!tool) {
    return base::Fail(base::Wrap(
        fmt::format("tool '{}' not found for step '{}'", tool_name, s.name), tool.error()));
  }
  return std::shared_ptr<StepTask>(std::make_shared<ToolTask>(b, *tool, std::move(merged)));
}

// Unlike a registry tool, an MCP tool gets no merged inputs: an input reaches it only where a
// configuration value refers to it.
TaskResult BuildMCPToolTask(const StepBuild& b) {
  const StepDefinition& s = *b.step_definition;
  const Value* server = ConfigEntry(s, "mcp_server_id");
  const Value* tool = ConfigEntry(s, "mcp_tool_name");
  if (server == nullptr || tool == nullptr) {
    return base::Fail(fmt::format(
        "mcp_tool step '{}' requires config.mcp_server_id and config.mcp_tool_name", s.name));
  }
  // The type test must come first: get_ref on a value that is not a string throws, and the short
  // circuit prevents that.
  if (!server->is_string() || server->get_ref<const std::string&>().empty()) {
    return base::Fail(
        fmt::format("mcp_server_id must be a non-empty string in config for step '{}'", s.name));
  }
  if (!tool->is_string() || tool->get_ref<const std::string&>().empty()) {
    return base::Fail(
        fmt::format("mcp_tool_name must be a non-empty string in config for step '{}'", s.name));
  }
  if (!b.deps.mcp_executor) {
    return base::Fail(fmt::format("mcp_tool step '{}' requires MCPToolExecutor", s.name));
  }
  // Both addressing keys are left out, so the server receives only the tool's own arguments.
  auto args = ResolveArguments(b, {"mcp_server_id", "mcp_tool_name"});
  if (!args) return base::Fail(args.error());
  return std::shared_ptr<StepTask>(std::make_shared<MCPToolTask>(
      b, server->get<std::string>(), tool->get<std::string>(), std::move(*args)));
}

}  // namespace tallowfen::workflow::internal
