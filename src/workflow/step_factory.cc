/*
 * Turns one step of a workflow run into a task ready to execute. Create gathers the run's inputs
 * and the outputs of its other successful steps into an environment, resolves the step's inputs
 * against it, validates and stores them, and then hands everything to the builder for the step's
 * kind. Builders fill "{{ ... }}" placeholders in configuration texts through the interpolator,
 * which sees the step's inputs at the top level and the environment under fixed names.
 * ConfigResolver does the same for whole configuration values but keeps the type of a lone input
 * reference.
 */
#include "workflow/step_factory.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "log/log.h"
#include "workflow/step_kinds.h"

namespace tallowfen::workflow {
namespace {

// With dot_nl off, the content of a placeholder cannot run across a line break, though breaks next
// to the braces are fine as they match \s. A placeholder broken in the middle is not matched and
// stays in the text as written.
RE2::Options PlaceholderOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_dot_nl(false);
  return o;
}

// Used for logging, so that the names of the inputs appear there but not their values. Anything
// but an object gives an empty list.
std::vector<std::string> KeysOf(const Value& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace

// ---- Interpolation

PromptTemplateInterpolatorImpl::PromptTemplateInterpolatorImpl(
    std::shared_ptr<const ExpressionParser> parser,
    std::shared_ptr<const ExpressionResolver> resolver)
    : parser_(std::move(parser)),
      resolver_(std::move(resolver)),
      expr_regex_(R"(\{\{\s*(.*?)\s*\}\})", PlaceholderOptions()) {}

std::shared_ptr<PromptTemplateInterpolatorImpl> NewPromptTemplateInterpolator(
    std::shared_ptr<const ExpressionParser> parser,
    std::shared_ptr<const ExpressionResolver> resolver) {
  return std::make_shared<PromptTemplateInterpolatorImpl>(std::move(parser), std::move(resolver));
}

base::Result<std::string> PromptTemplateInterpolatorImpl::Interpolate(
    const base::Context& ctx, std::string_view tmpl, const Value& step_inputs,
    const ExecutionContext* env) const {
  if (tmpl.empty()) return std::string();
  // The step's inputs form the top level of the scope. The three fixed names are set afterwards,
  // so they replace an input called workflow_inputs, steps or context.
  Value scope = step_inputs.is_object() ? step_inputs : Value::object();
  // A missing environment or a part that is no object becomes {}, so the fixed names are defined
  // in every case.
  auto root = [](const Value* v) { return v != nullptr && v->is_object() ? *v : Value::object(); };
  scope["workflow_inputs"] = root(env ? &env->inputs : nullptr);
  scope["steps"] = root(env ? &env->steps : nullptr);
  scope["context"] = root(env ? &env->context : nullptr);

  re2::StringPiece text(tmpl.data(), tmpl.size());
  re2::StringPiece match[2];
  size_t pos = 0;
  bool any = false;
  std::string out;
  // For "Hi {{ name }}!" the match starts at 3 and ends at 13: "Hi " is copied, the value follows,
  // and the rest from 13, "!", is added after the loop.
  while (pos <= tmpl.size() &&
         expr_regex_.Match(text, pos, tmpl.size(), RE2::UNANCHORED, match, 2)) {
    any = true;
    // The match points into tmpl itself, so the pointer difference is the offset.
    size_t start = static_cast<size_t>(match[0].data() - tmpl.data());
    size_t end = start + match[0].size();
    out.append(tmpl.substr(pos, start - pos));
    std::string_view placeholder(match[0].data(), match[0].size());
    std::string expr(base::TrimSpace(std::string_view(match[1].data(), match[1].size())));
    // The parser gets the placeholder with its braces. The trimmed content serves the identifier
    // check and the error messages.
    auto parsed = parser_->Parse(placeholder);
    if (!parsed) {
      return base::Fail(base::Wrap(
          fmt::format("failed to parse expression {} in prompt template", base::Quote(expr)),
          parsed.error()));
    }
    base::Result<Value> value = base::Fail("unset");
    // A bare name that is not in the scope is refused here by name. Longer expressions go to
    // EvaluateExpression, which decides about their missing parts.
    if (IsSimpleExpressionIdentifier(expr) && !scope.contains(expr)) {
      value = base::Fail(
          fmt::format("variable {} is not defined in the environment", base::Quote(expr)));
    } else {
      value = EvaluateExpression(*parsed, scope);
    }
    if (!value) {
      return base::Fail(base::Wrap(
          fmt::format("failed to resolve expression {} in prompt template", base::Quote(expr)),
          value.error()));
    }
    // Strings go in without quotes, a null adds nothing, and other values go in as their TextForm.
    if (value->is_string()) {
      out += value->get_ref<const std::string&>();
    } else if (!value->is_null()) {
      out += TextForm(*value);
    }
    pos = end;
    if (start == end) ++pos;  // never loops on an empty match
  }
  if (!any) return std::string(tmpl);
  if (pos < tmpl.size()) out.append(tmpl.substr(pos));
  // Templates and their results may carry credentials: only their sizes are logged.
  log::Ctx(ctx)
      .Debug()
      .Int64("template_bytes", static_cast<int64_t>(tmpl.size()))
      .Int64("result_bytes", static_cast<int64_t>(out.size()))
      .Msg("Prompt template interpolated");
  return out;
}

// ---- Configuration values

base::Result<Value> ConfigResolver::ResolveText(const std::string& text,
                                                std::string_view key) const {
  // A text that is nothing but the name of a step input yields that input's value with its type.
  // With the input n = 5, "{{ n }}" gives the number 5, while "n={{ n }}" goes through Interpolate
  // and gives a string.
  Value resolved;
  auto whole = ExtractWholeExpressionContent(text);
  if (whole && IsSimpleExpressionIdentifier(*whole) && inputs.is_object() &&
      inputs.contains(*whole)) {
    resolved = inputs[*whole];
  } else {
    auto filled = interpolator.Interpolate(ctx, text, inputs, &env);
    if (!filled) return base::Fail(filled.error());
    resolved = std::move(*filled);
  }
  // The key selects the input definition to coerce to; an empty key means the value is returned as
  // resolved.
  if (key.empty()) return resolved;
  return CoerceConfigValueForStepInput(resolved, key, defs);
}

// Rebuilds objects and arrays with each string inside them resolved; object keys are not
// interpolated, and numbers, booleans and nulls are copied. Nested strings are resolved without a
// key, so they are not coerced. The first failure ends the walk.
base::Result<Value> ConfigResolver::DeepResolve(const Value& value) const {
  if (value.is_string()) return ResolveText(value.get_ref<const std::string&>(), "");
  if (value.is_object()) {
    Value out = Value::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto v = DeepResolve(*it);
      if (!v) return v;
      out[it.key()] = std::move(*v);
    }
    return out;
  }
  if (value.is_array()) {
    Value out = Value::array();
    for (const Value& e : value) {
      auto v = DeepResolve(e);
      if (!v) return v;
      out.push_back(std::move(*v));
    }
    return out;
  }
  return value;
}

// ---- Inputs

base::Result<Value> StepTaskFactoryImpl::ResolveStepInputs(const base::Context& ctx,
                                                           const WorkflowExecutionStep& step,
                                                           const StepDefinition& step_definition,
                                                           const ExecutionContext& env) const {
  // An input without a candidate value is left out, not set to null, so that the later validation
  // can tell that it is missing.
  Value out = Value::object();
  for (const auto& d : step_definition.inputs) {
    if (!d) continue;
    const std::string source = d->value_source.empty() ? "provided" : d->value_source;
    const bool from_expression = source == "from_expression";
    std::optional<Value> candidate;
    // A value already recorded on the step wins over the definition, even if it is null. After
    // that a from_expression input has only its expression, while others try the default and, if
    // "provided", the workflow input of the same name.
    if (step.inputs.is_object() && step.inputs.contains(d->name)) {
      candidate = step.inputs[d->name];
    } else if (from_expression) {
      if (!d->expression.empty()) candidate = Value(d->expression);
    } else if (!d->default_value.is_null()) {
      candidate = d->default_value;
    } else if (source == "provided" && env.inputs.is_object() && env.inputs.contains(d->name)) {
      candidate = env.inputs[d->name];
    }
    if (!candidate) continue;
    log::Ctx(ctx).Debug().Str("input", d->name).Str("source", source).Msg("Resolving value");

    // Evaluates the text as one expression and keeps the type of the result, unlike Interpolate,
    // which builds a string.
    auto evaluate = [&](const std::string& text) -> base::Result<Value> {
      auto parsed = deps_.parser->Parse(text);
      if (!parsed) {
        return base::Fail(base::Wrap(
            fmt::format("failed to parse expression {}", base::Quote(text)), parsed.error()));
      }
      auto value = deps_.resolver->Resolve(*parsed, env);
      if (!value) {
        return base::Fail(base::Wrap(
            fmt::format("failed to resolve expression {}", base::Quote(text)), value.error()));
      }
      return value;
    };
    base::Result<Value> resolved = *candidate;
    bool is_expr_text =
        candidate->is_string() && IsExpression(candidate->get_ref<const std::string&>());
    if (from_expression) {
      // A candidate that is no expression is taken as a literal and goes straight to the coercion.
      // That runs only on success, so an evaluation error survives to the check below.
      if (is_expr_text) resolved = evaluate(candidate->get<std::string>());
      if (resolved) resolved = CoerceStepInputValue(*resolved, d->type);
    } else if (d->type == "array" || d->type == "object") {
      // The candidate is coerced as it stands; an expression text is not evaluated on this branch.
      resolved = CoerceStepInputValue(*candidate, d->type);
    } else if (is_expr_text) {
      // The result is not coerced here; only the normalization of the whole set on return still
      // sees it.
      resolved = evaluate(candidate->get<std::string>());
    }
    if (!resolved) {
      return base::Fail(base::Wrap(fmt::format("failed to resolve input {}", base::Quote(d->name)),
                                   resolved.error()));
    }
    out[d->name] = std::move(*resolved);
    log::Ctx(ctx).Debug().Str("input", d->name).Msg("resolved input value");
  }
  return NormalizeStepInputsForDefinitions(out, step_definition.inputs);
}

// ---- Creation

base::Result<std::shared_ptr<StepTask>> StepTaskFactoryImpl::Create(
    const base::Context& ctx, std::shared_ptr<const WorkflowExecution> execution,
    std::shared_ptr<WorkflowExecutionStep> step, const StepDefinition& step_definition,
    std::shared_ptr<const WorkflowDefinition> definition) {
  if (!execution || !step || !definition) return base::Fail("step task factory: missing run");
  // This validator and the input validator further down are optional; when one is null, its check
  // is skipped.
  if (deps_.resource_validator) {
    ValidationErrors findings = deps_.resource_validator->ValidateDefinition(ctx, *definition);
    if (findings.HasErrors()) {
      return base::Fail(
          base::Wrap("workflow resource validation failed", base::Error(findings.Text())));
    }
  }
  auto records = deps_.step_repo->ListByExecution(ctx, execution->id);
  if (!records) {
    return base::Fail(base::Wrap("failed to load steps for execution", records.error()));
  }
  // The context part starts empty and is not filled here.
  ExecutionContext env{execution->inputs.is_object() ? execution->inputs : Value::object(),
                       Value::object(), Value::object()};
  for (const auto& r : *records) {
    // The step's own record is skipped, so its inputs cannot refer to its own earlier outputs.
    if (r.id == step->id) continue;
    if (r.state != kStateSuccess || !r.outputs.is_object()) continue;
    // A step fetch with outputs {"id": 7} is stored under steps as fetch: {"outputs": {"id": 7}}.
    // If two records share a name, the later one in the list replaces the earlier.
    env.steps[r.step_name] = Value{{"outputs", r.outputs}};
  }

  auto inputs = ResolveStepInputs(ctx, *step, step_definition, env);
  if (!inputs) return base::Fail(base::Wrap("failed to resolve step inputs", inputs.error()));
  bool declares_inputs = false;
  // Empty slots in the list do not count as declared inputs.
  for (const auto& d : step_definition.inputs) declares_inputs = declares_inputs || d.has_value();
  if (declares_inputs && deps_.validator) {
    if (auto st = deps_.validator->Validate(*inputs, step_definition.inputs); !st) {
      return base::Fail(base::Wrap(
          fmt::format("step input validation failed for inputs of step '{}'", step->step_name),
          st.error()));
    }
  }
  // The record keeps its earlier inputs until the resolved ones are stored, so that a step
  // whose inputs cannot be stored can still be failed.
  if (!FitsJsonField(*inputs)) {
    return base::Fail(fmt::format(
        "the resolved inputs of step '{}' are larger than {} bytes; pass less data into the step",
        step->step_name, kMaxStepInputBytes));
  }
  // Works on a copy, so that *step stays unchanged if the update fails. The state the step holds
  // now is passed along as the condition of the update.
  WorkflowExecutionStep resolved = *step;
  resolved.inputs = *inputs;
  if (auto st = deps_.step_repo->UpdateIf(ctx, resolved, {step->state}); !st) {
    return base::Fail(base::Wrap(
        fmt::format("failed to save resolved inputs for step '{}'", step->step_name), st.error()));
  }
  // Set only after the update went through, so the shared step does not show inputs that were not
  // stored.
  step->inputs = *inputs;
  log::Ctx(ctx).Debug().Strs("input_keys", KeysOf(*inputs)).Msg("Step inputs resolved");

  // The execution, definition, inputs and environment are moved from here on and must not be used
  // below. The step definition is copied into shared ownership because the task outlives the
  // reference passed in.
  internal::StepBuild build{ctx,
                            std::move(execution),
                            step,
                            std::make_shared<const StepDefinition>(step_definition),
                            std::move(definition),
                            std::move(*inputs),
                            std::move(env),
                            deps_};
  // A kind that matches none of these gets the placeholder task and is not refused.
  const std::string& kind = step_definition.kind;
  if (kind == "tool") return internal::BuildToolTask(build);
  if (kind == "mcp_tool") return internal::BuildMCPToolTask(build);
  if (kind == "agent") return internal::BuildAgentTask(build);
  if (kind == "condition") return internal::BuildConditionTask(build);
  if (kind == "human_approval") return internal::BuildHumanApprovalTask(build);
  if (kind == "subworkflow") return internal::BuildSubworkflowTask(build);
  if (kind == "loop") return internal::BuildLoopTask(build);
  return internal::BuildPlaceholderTask(build);
}

namespace internal {

// Null means that the key is missing or the config is no object. An entry holding a JSON null
// gives a valid pointer, so callers have to test is_null themselves. The pointer refers into
// step.config and lives only as long as that does.
const Value* ConfigEntry(const StepDefinition& step, std::string_view key) {
  if (!step.config.is_object()) return nullptr;
  auto it = step.config.find(std::string(key));
  return it == step.config.end() ? nullptr : &*it;
}

std::string CutText(std::string_view text, size_t max) {
  return std::string(base::ValidPrefix(text, max));
}

namespace {

// Does no work: it echoes the resolved inputs and reports success, so a step of an unknown kind
// does not fail the run by itself.
class PlaceholderTask final : public StepTaskBase {
 public:
  PlaceholderTask(const StepBuild& b, Value inputs) : StepTaskBase(b), inputs_(std::move(inputs)) {}
  base::Result<StepTaskResult> Run(const base::Context&) override {
    return StepTaskResult{
        {{"message", "placeholder output for step " + name_}, {"inputs", inputs_}},
        std::string(kStateSuccess),
        ""};
  }

 private:
  Value inputs_;
};

}  // namespace

// The inputs are copied, since the build is const here and is gone once the task runs.
TaskResult BuildPlaceholderTask(const StepBuild& b) {
  return std::shared_ptr<StepTask>(std::make_shared<PlaceholderTask>(b, b.inputs));
}

}  // namespace internal
}  // namespace tallowfen::workflow
