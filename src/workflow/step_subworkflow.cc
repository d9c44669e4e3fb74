// Sub-workflow and loop steps, and the starter of their child runs. The tasks only start the
// children; the runner completes the waiting step once they have ended.
#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "log/log.h"
#include "workflow/run_context.h"
#include "workflow/step_kinds.h"
#include "workflow/subworkflow.h"
#include "workflow/trigger.h"

namespace tallowfen::workflow {

// ---- Starter

SubworkflowStarter::SubworkflowStarter(
    std::shared_ptr<WorkflowExecutionRepository> executions,
    std::shared_ptr<WorkflowExecutionStepRepository> steps,
    std::shared_ptr<WorkflowExecutionStepInitializer> initializer,
    std::shared_ptr<ExecutionLocks> locks, std::shared_ptr<TaskContextManager> contexts,
    const base::Clock& clock, int64_t max_descendant_runs)
    : executions_(std::move(executions)),
      steps_(std::move(steps)),
      initializer_(std::move(initializer)),
      locks_(std::move(locks)),
      contexts_(std::move(contexts)),
      clock_(clock),
      max_descendant_runs_(max_descendant_runs > 0 ? max_descendant_runs
                                                   : kDefaultMaxDescendantRuns) {}

base::Status SubworkflowStarter::CheckDescendantRoom(const base::Context& ctx,
                                                     const WorkflowExecution& parent,
                                                     int64_t count) {
  if (count <= 0) return base::Ok();
  std::string root = parent.id;
  std::string up = parent.parent_execution_id;
  for (int hops = 0; !up.empty() && hops <= kMaxSubworkflowDepth; ++hops) {
    auto e = executions_->GetByID(ctx, up);
    if (!e) break;  // a parent that is gone: the topmost run found stands for the root
    root = e->id;
    up = e->parent_execution_id;
  }
  auto existing = executions_->CountDescendants(ctx, root, max_descendant_runs_ + 1);
  if (!existing) {
    return base::Fail(base::Wrap(
        "subworkflow execution starter: count the runs below the top-level run", existing.error()));
  }
  if (*existing + count > max_descendant_runs_) {
    return base::Failf(
        "starting {} more child runs would pass the limit of {} runs below one top-level run "
        "({} started already); start fewer iterations, or raise workflow.max_descendant_runs",
        count, max_descendant_runs_, *existing);
  }
  return base::Ok();
}

base::Status SubworkflowStarter::CheckChain(const base::Context& ctx,
                                            const WorkflowExecution& parent,
                                            const WorkflowDefinition& child) {
  std::vector<std::string> chain = {parent.workflow_id};
  std::string up = parent.parent_execution_id;
  while (!up.empty() && static_cast<int>(chain.size()) <= kMaxSubworkflowDepth) {
    auto e = executions_->GetByID(ctx, up);
    if (!e) {
      return base::Fail(
          base::Wrap("subworkflow execution starter: load parent execution", e.error()));
    }
    chain.push_back(e->workflow_id);
    up = e->parent_execution_id;
  }
  if (std::find(chain.begin(), chain.end(), child.id) != chain.end()) {
    return base::Fail(
        fmt::format("subworkflow execution starter: workflow {} already runs in the parent chain",
                    base::Quote(child.id)));
  }
  if (static_cast<int>(chain.size()) > kMaxSubworkflowDepth) {
    return base::Fail(
        fmt::format("subworkflow execution starter: nesting depth exceeds the maximum of {}",
                    kMaxSubworkflowDepth));
  }
  return base::Ok();
}

base::Result<WorkflowExecution> SubworkflowStarter::Start(const base::Context& ctx,
                                                          const WorkflowExecution* parent,
                                                          const WorkflowExecutionStep* parent_step,
                                                          const WorkflowDefinition* child,
                                                          const Value& inputs) {
  if (parent == nullptr) {
    return base::Fail("subworkflow execution starter: parent execution is required");
  }
  if (parent_step == nullptr) {
    return base::Fail("subworkflow execution starter: parent step is required");
  }
  if (child == nullptr) {
    return base::Fail("subworkflow execution starter: child definition is required");
  }
  if (auto st = CheckChain(ctx, *parent, *child); !st) return base::Fail(st.error());
  auto applied = ApplyWorkflowInputDefaults(*child, inputs);
  if (!applied) return base::Fail(base::Wrap("subworkflow execution starter", applied.error()));
  WorkflowExecution run;
  run.workflow_id = child->id;
  run.parent_execution_id = parent->id;
  run.parent_step_id = parent_step->id;
  run.state = std::string(kStatePreparing);
  run.inputs = std::move(*applied);
  CopyTriggeredByUserID(*parent, run);
  // The run and its step records are written together: a child is either absent or ready to
  // run, never left "preparing" by a stop between the two.
  ExecutionLocks::Guard guard;
  auto st = executions_->InTransaction([&]() -> base::Status {
    if (auto created = executions_->Create(ctx, run); !created) {
      return base::Fail(
          base::Wrap("subworkflow execution starter: create child execution", created.error()));
    }
    guard = locks_->Lock(run.id);
    if (auto init = initializer_->Initialize(ctx, run, *child); !init) {
      return base::Fail(
          base::Wrap("subworkflow execution starter: initialize child execution", init.error()));
    }
    // A step cancelled meanwhile would not wait for this child: it is not kept.
    if (auto ended = ctx.Err()) return base::Fail(*ended);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return run;
}

base::Result<std::vector<std::string>> UnfinishedChildIDs(const base::Context& ctx,
                                                          WorkflowExecutionRepository& executions,
                                                          std::string_view parent_execution_id,
                                                          std::string_view parent_step_id) {
  std::vector<std::string> out;
  std::string after;
  while (true) {
    auto page = executions.ListUnfinishedChildren(ctx, parent_execution_id, parent_step_id, after);
    if (!page) return base::Fail(page.error());
    for (const auto& c : *page) out.push_back(c.id);
    if (static_cast<int64_t>(page->size()) < kListLimit || page->empty()) break;
    after = page->back().id;
  }
  return out;
}

void SubworkflowStarter::CancelChildrenOf(const base::Context& ctx,
                                          std::string_view parent_execution_id,
                                          std::string_view parent_step_id,
                                          std::string_view reason) {
  if (base::TrimSpace(parent_step_id).empty()) return;
  auto ids = UnfinishedChildIDs(base::Context::Background(), *executions_, parent_execution_id,
                                parent_step_id);
  if (!ids) {
    log::Ctx(ctx)
        .Error()
        .Err(ids.error())
        .Str("execution_id", std::string(parent_execution_id))
        .Str("step_id", std::string(parent_step_id))
        .Msg("Failed to list the child executions of a step to cancel");
    return;
  }
  CancelExecutions(ctx, *ids, reason);
}

void SubworkflowStarter::CancelExecutions(const base::Context& ctx,
                                          const std::vector<std::string>& ids,
                                          std::string_view reason) {
  for (const auto& id : ids) CancelOne(ctx, id, reason, 0);
}

void SubworkflowStarter::CancelOne(const base::Context& parent_ctx, const std::string& id,
                                   std::string_view reason, int depth) {
  if (id.empty() || depth > kMaxSubworkflowDepth) return;
  // The writes must happen even when the caller's context has ended.
  base::Context ctx = base::Context::Background();
  std::vector<std::string> children;
  {
    ExecutionLocks::Guard guard = locks_->Lock(id);
    auto run = executions_->GetByID(ctx, id);
    if (!run) {
      log::Ctx(parent_ctx)
          .Error()
          .Err(run.error())
          .Str("execution_id", id)
          .Msg("Failed to load child execution to cancel");
      return;
    }
    if (IsEndedExecutionState(run->state)) return;
    base::Time now = clock_.Now();
    if (auto steps = steps_->ListByExecution(ctx, id)) {
      for (auto& s : *steps) {
        std::string was = s.state;
        if (was == kStatePending) {
          s.state = std::string(kStateSkipped);
        } else if (was == kStateRunning || was == kStateAwaitingApproval ||
                   was == kStateAwaitingSubworkflow || was == kStateAwaitingLoop) {
          // Best effort: a step whose task has not started has no context to cancel.
          if (was == kStateRunning && contexts_) (void)contexts_->CancelTask(s.id);
          s.state = std::string(kStateCancelled);
          s.error_message = std::string(reason);
        } else {
          continue;
        }
        if (!s.started_at) s.started_at = now;
        s.completed_at = now;
        if (auto st = steps_->UpdateIf(ctx, s, {was}); !st) {
          log::Ctx(parent_ctx)
              .Warn()
              .Err(st.error())
              .Str("step_id", s.id)
              .Msg("Failed to cancel step of child execution");
        }
      }
    }
    if (auto list = UnfinishedChildIDs(ctx, *executions_, id, "")) {
      children = std::move(*list);
    } else {
      log::Ctx(parent_ctx)
          .Error()
          .Err(list.error())
          .Str("execution_id", id)
          .Msg("Failed to list the child executions to cancel");
    }
    WorkflowExecution cancelled = *run;
    cancelled.state = std::string(kStateCancelled);
    cancelled.error_message = std::string(reason);
    cancelled.completed_at = now;
    if (auto st =
            executions_->UpdateIf(ctx, cancelled, {kStatePreparing, kStateRunning, kStatePaused});
        !st) {
      log::Ctx(parent_ctx)
          .Error()
          .Err(st.error())
          .Str("execution_id", id)
          .Msg("Failed to cancel child execution");
    }
  }
  for (const auto& c : children) CancelOne(parent_ctx, c, reason, depth + 1);
}

namespace internal {
namespace {

constexpr int kMaxIterations = 100;

std::string TrimmedConfigText(const StepDefinition& s, std::string_view key) {
  const Value* v = ConfigEntry(s, key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(base::TrimSpace(v->get_ref<const std::string&>()));
}

// The shared state of both tasks.
struct ChildRunner {
  std::shared_ptr<const WorkflowExecution> execution;
  // The task's own copy of the step record: the executor rewrites the shared one while a task
  // that a cancel or a stop has cut off may still be starting children on its worker.
  std::shared_ptr<WorkflowExecutionStep> step;
  std::shared_ptr<const StepDefinition> step_def;
  std::shared_ptr<const WorkflowDefinition> definition;
  std::shared_ptr<const WorkflowDefinitionLoader> loader;
  std::shared_ptr<SubworkflowExecutionStarter> starter;
};

class SubworkflowTask final : public StepTaskBase {
 public:
  SubworkflowTask(const StepBuild& b, ChildRunner runner)
      : StepTaskBase(b), runner_(std::move(runner)), inputs_(b.inputs) {}

  base::Result<StepTaskResult> Run(const base::Context& ctx) override {
    const std::string q = base::Quote(name_);
    if (!runner_.definition) {
      return base::Fail(
          fmt::format("subworkflow step {}: parent workflow definition is required", q));
    }
    if (!runner_.step_def) {
      return base::Fail(fmt::format("subworkflow step {}: step config is required", q));
    }
    std::string id = TrimmedConfigText(*runner_.step_def, "workflow_id");
    std::string name = TrimmedConfigText(*runner_.step_def, "workflow_name");
    if (id.empty() && name.empty()) {
      return base::Fail(fmt::format(
          "subworkflow step {}: workflow_id or workflow_name is required in config", q));
    }
    auto child = runner_.loader->ResolveDefinition(ctx, runner_.definition->account_id, id, name);
    if (!child) {
      return base::Fail(base::Wrap(fmt::format("subworkflow step {}", q), child.error()));
    }
    Value inputs = inputs_.is_object() ? inputs_ : Value::object();
    if (auto st = runner_.starter->CheckDescendantRoom(ctx, *runner_.execution, 1); !st) {
      return base::Fail(base::Wrap(fmt::format("subworkflow step {}", q), st.error()));
    }
    auto run = runner_.starter->Start(ctx, runner_.execution.get(), runner_.step.get(),
                                      child->get(), inputs);
    if (!run) return base::Fail(base::Wrap(fmt::format("subworkflow step {}", q), run.error()));
    if (auto ended = ctx.Err()) {
      // Cancelled while the child was being started: nothing would wait for it.
      runner_.starter->CancelExecutions(
          ctx, {run->id}, fmt::format("Cancelled: subworkflow step {} was cancelled", q));
      return base::Fail(*ended);
    }
    return StepTaskResult{{{"subworkflow_execution_id", run->id},
                           {"subworkflow_workflow_id", (*child)->id},
                           {"subworkflow_state", run->state}},
                          std::string(kStateAwaitingSubworkflow),
                          ""};
  }

 private:
  ChildRunner runner_;
  Value inputs_;
};

// ---- Loop

base::Result<Value> EvaluateLoopExpression(const StepBuild& b, const std::string& raw,
                                           const ExecutionContext& env) {
  std::string text(base::TrimSpace(raw));
  if (text.empty()) return base::Fail("expression must not be empty");
  if (!IsExpression(text)) {
    return base::Fail(
        fmt::format("expression must be wrapped in {} and {}", kDelimiterStart, kDelimiterEnd));
  }
  size_t last = text.rfind(kDelimiterEnd);
  std::string_view content =
      base::TrimSpace(std::string_view(text).substr(2, last >= 2 ? last - 2 : 0));
  if (!text.starts_with(kDelimiterStart) || last + kDelimiterEnd.size() != text.size() ||
      content.empty()) {
    return base::Fail(
        "config value must be a single expression wrapped entirely (e.g. \"{{ "
        "workflow_inputs.items }}\")");
  }
  auto parsed = b.deps.parser->Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  return b.deps.resolver->Resolve(*parsed, env);
}

base::Result<int64_t> CheckCountRange(int64_t n) {
  if (n < 1) return base::Fail(fmt::format("count must be at least 1, got {}", n));
  if (n > kMaxIterations) {
    return base::Fail(fmt::format("count must be at most {}, got {}", kMaxIterations, n));
  }
  return n;
}

// The range check on the number as it came: converting a double outside the range of int64_t
// (1e300) to an integer first would be undefined.
base::Result<int64_t> CheckCountRange(double d) {
  if (d < 1) {
    return base::Fail(fmt::format("count must be at least 1, got {}", PlainText(Value(d))));
  }
  if (d > kMaxIterations) {
    return base::Fail(
        fmt::format("count must be at most {}, got {}", kMaxIterations, PlainText(Value(d))));
  }
  return static_cast<int64_t>(d);
}

std::optional<double> WholeNumber(std::string_view text) {
  std::string t(base::TrimSpace(text));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

base::Result<int64_t> ResolveCount(const StepBuild& b, const Value* count) {
  if (count == nullptr || count->is_null()) {
    return base::Fail(fmt::format("count is required when mode is {}", base::Quote("times")));
  }
  if (count->is_number_unsigned()) return CheckCountRange(count->get<double>());
  if (count->is_number_integer()) return CheckCountRange(count->get<int64_t>());
  if (count->is_number_float()) {
    double d = count->get<double>();
    if (!std::isfinite(d) || std::floor(d) != d) return base::Fail("count must be a whole number");
    return CheckCountRange(d);
  }
  if (count->is_string()) {
    const std::string& s = count->get_ref<const std::string&>();
    if (s.find("{{") != std::string::npos || s.find("}}") != std::string::npos) {
      auto v = EvaluateLoopExpression(b, s, b.env);
      if (!v) return base::Fail(base::Wrap("evaluate count", v.error()));
      if (v->is_number_unsigned()) return CheckCountRange(v->get<double>());
      if (v->is_number_integer()) return CheckCountRange(v->get<int64_t>());
      if (v->is_number_float()) {
        double d = v->get<double>();
        if (!std::isfinite(d)) return base::Fail("count must be a finite number");
        if (std::floor(d) != d) {
          return base::Fail(fmt::format("count must be a whole number, got {}", PlainText(*v)));
        }
        return CheckCountRange(d);
      }
      return base::Fail(fmt::format("count must resolve to a number, got {}", TypeName(*v)));
    }
    auto d = WholeNumber(s);
    if (!d || std::floor(*d) != *d) return base::Fail("count must be a whole number");
    return CheckCountRange(*d);
  }
  return base::Fail(fmt::format("count must be a number or expression, got {}", TypeName(*count)));
}

base::Result<Value> ResolveItems(const StepBuild& b, const Value* items) {
  if (items == nullptr || items->is_null()) {
    return base::Fail(fmt::format("items is required when mode is {}", base::Quote("foreach")));
  }
  if (items->is_array()) return *items;
  if (items->is_string()) {
    auto v = EvaluateLoopExpression(b, items->get<std::string>(), b.env);
    if (!v) return base::Fail(base::Wrap("evaluate items", v.error()));
    if (!v->is_array()) {
      return base::Fail(fmt::format("items must resolve to an array, got {}", TypeName(*v)));
    }
    return v;
  }
  return base::Fail(fmt::format("items must be an array or expression, got {}", TypeName(*items)));
}

struct InputMapping {
  std::string input;
  bool provided = false;
  Value value;       // the provided value
  std::string expr;  // the expression of a "from_expression" mapping
};

base::Result<std::vector<InputMapping>> ParseInputMappings(const Value* list) {
  std::vector<InputMapping> out;
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return base::Fail("input_mappings must be an array");
  std::set<std::string> seen;
  for (size_t i = 0; i < list->size(); ++i) {
    const Value& m = (*list)[i];
    if (!m.is_object()) return base::Fail(fmt::format("input_mappings[{}] must be an object", i));
    InputMapping mapping;
    if (auto it = m.find("input"); it != m.end() && it->is_string()) {
      mapping.input = std::string(base::TrimSpace(it->get_ref<const std::string&>()));
    }
    if (mapping.input.empty()) {
      return base::Fail(fmt::format("input_mappings[{}].input is required", i));
    }
    std::string source;
    if (auto it = m.find("value_source"); it != m.end() && it->is_string()) {
      source = std::string(base::TrimSpace(it->get_ref<const std::string&>()));
    }
    auto value = m.find("value");
    if (source == "provided") {
      mapping.provided = true;
      if (auto d = m.find("default"); d != m.end()) {
        mapping.value = *d;
      } else if (value != m.end() &&
                 !(value->is_string() && IsExpression(value->get_ref<const std::string&>()))) {
        mapping.value = *value;
      } else {
        return base::Fail(
            fmt::format("input_mappings[{}].default is required when value_source is provided", i));
      }
    } else {
      if (value != m.end() && value->is_string()) {
        mapping.expr = std::string(base::TrimSpace(value->get_ref<const std::string&>()));
      }
      if (mapping.expr.empty()) {
        return base::Fail(fmt::format("input_mappings[{}].value is required", i));
      }
    }
    if (!seen.insert(mapping.input).second) {
      return base::Fail(
          fmt::format("input_mappings[{}]: duplicate input {}", i, base::Quote(mapping.input)));
    }
    out.push_back(std::move(mapping));
  }
  return out;
}

class LoopTask final : public StepTaskBase {
 public:
  LoopTask(const StepBuild& b, ChildRunner runner)
      : StepTaskBase(b),
        runner_(std::move(runner)),
        inputs_(b.inputs),
        env_(b.env),
        deps_(b.deps) {}

  base::Result<StepTaskResult> Run(const base::Context& ctx) override {
    const std::string q = base::Quote(name_);
    if (!runner_.definition) {
      return base::Fail(fmt::format("loop step {}: parent workflow definition is required", q));
    }
    if (!runner_.step_def)
      return base::Fail(fmt::format("loop step {}: step config is required", q));
    const StepDefinition& s = *runner_.step_def;
    std::string mode = TrimmedConfigText(s, "mode");
    if (mode != "foreach" && mode != "times") {
      return base::Fail(fmt::format("loop step {}: mode must be {} or {}", q,
                                    base::Quote("foreach"), base::Quote("times")));
    }
    std::string id = TrimmedConfigText(s, "workflow_id");
    std::string name = TrimmedConfigText(s, "workflow_name");
    if (id.empty() && name.empty()) {
      return base::Fail(
          fmt::format("loop step {}: workflow_id or workflow_name is required in config", q));
    }
    auto child = runner_.loader->ResolveDefinition(ctx, runner_.definition->account_id, id, name);
    if (!child) return base::Fail(base::Wrap(fmt::format("loop step {}", q), child.error()));

    // A build view over this task's own copies, for the expression helpers.
    StepBuild view{
        ctx,  runner_.execution, runner_.step, runner_.step_def, runner_.definition, inputs_, env_,
        deps_};
    Value items = Value::array();
    int64_t iterations = 0;
    if (mode == "times") {
      auto n = ResolveCount(view, ConfigEntry(s, "count"));
      if (!n) return base::Fail(base::Wrap(fmt::format("loop step {}", q), n.error()));
      iterations = *n;
    } else {
      auto list = ResolveItems(view, ConfigEntry(s, "items"));
      if (!list) return base::Fail(base::Wrap(fmt::format("loop step {}", q), list.error()));
      items = std::move(*list);
      iterations = static_cast<int64_t>(items.size());
    }
    if (iterations > kMaxIterations) {
      return base::Fail(fmt::format("loop step {}: iteration count {} exceeds maximum {}", q,
                                    iterations, kMaxIterations));
    }
    std::string item_input = TrimmedConfigText(s, "item_input");
    std::string index_input = TrimmedConfigText(s, "index_input");
    auto mappings = ParseInputMappings(ConfigEntry(s, "input_mappings"));
    if (!mappings) return base::Fail(base::Wrap(fmt::format("loop step {}", q), mappings.error()));

    // The bound on the runs below the top-level run is checked before any child starts.
    if (auto st = runner_.starter->CheckDescendantRoom(ctx, *runner_.execution, iterations); !st) {
      return base::Fail(base::Wrap(fmt::format("loop step {}", q), st.error()));
    }
    std::vector<std::string> started;
    auto abandon = [&](base::Error err) -> base::Result<StepTaskResult> {
      // Children already started would run on without a parent that waits for them.
      runner_.starter->CancelExecutions(
          ctx, started,
          ctx.Done() ? fmt::format("Cancelled: loop step {} was cancelled", q)
                     : fmt::format("Cancelled: loop step {} failed", q));
      return base::Fail(std::move(err));
    };
    for (int64_t i = 0; i < iterations; ++i) {
      if (auto ended = ctx.Err()) return abandon(*ended);
      Value child_inputs = inputs_.is_object() ? inputs_ : Value::object();
      ExecutionContext iteration = env_;
      if (!iteration.context.is_object()) iteration.context = Value::object();
      iteration.context["loop_index"] = i;
      iteration.context["loop_total"] = iterations;
      if (mode == "foreach") iteration.context["loop_item"] = items[static_cast<size_t>(i)];
      if (!mappings->empty()) {
        for (const auto& m : *mappings) {
          if (m.provided) {
            child_inputs[m.input] = m.value;
            continue;
          }
          auto v = EvaluateLoopExpression(view, m.expr, iteration);
          if (!v) {
            return abandon(
                base::Wrap(fmt::format("loop step {}: evaluate input_mappings[{}] at index {}", q,
                                       base::Quote(m.input), i),
                           v.error()));
          }
          child_inputs[m.input] = std::move(*v);
        }
      } else if (mode == "foreach" && !item_input.empty()) {
        child_inputs[item_input] = items[static_cast<size_t>(i)];
      }
      if (!index_input.empty()) child_inputs[index_input] = i;
      auto run = runner_.starter->Start(ctx, runner_.execution.get(), runner_.step.get(),
                                        child->get(), child_inputs);
      if (!run) {
        return abandon(base::Wrap(
            fmt::format("loop step {}: start child execution at index {}", q, i), run.error()));
      }
      started.push_back(run->id);
    }
    // A cancel or a stop that came while the last child started: the children would run on
    // without a step that waits for them.
    if (auto ended = ctx.Err()) return abandon(*ended);
    return StepTaskResult{{{"items_count", iterations},
                           {"subworkflow_execution_ids", started},
                           {"subworkflow_workflow_id", (*child)->id}},
                          std::string(kStateAwaitingLoop),
                          ""};
  }

 private:
  ChildRunner runner_;
  Value inputs_;
  ExecutionContext env_;
  StepTaskFactoryDeps deps_;
};

ChildRunner MakeRunner(const StepBuild& b) {
  return ChildRunner{b.execution,
                     std::make_shared<WorkflowExecutionStep>(*b.step),
                     b.step_definition,
                     b.definition,
                     b.deps.definition_loader,
                     b.deps.subworkflow_starter};
}

}  // namespace

TaskResult BuildSubworkflowTask(const StepBuild& b) {
  if (!b.deps.subworkflow_starter) {
    return base::Fail(fmt::format("subworkflow step {} requires SubworkflowExecutionStarter",
                                  base::Quote(b.step->step_name)));
  }
  return std::shared_ptr<StepTask>(std::make_shared<SubworkflowTask>(b, MakeRunner(b)));
}

TaskResult BuildLoopTask(const StepBuild& b) {
  if (!b.deps.subworkflow_starter) {
    return base::Fail(fmt::format("loop step {} requires SubworkflowExecutionStarter",
                                  base::Quote(b.step->step_name)));
  }
  return std::shared_ptr<StepTask>(std::make_shared<LoopTask>(b, MakeRunner(b)));
}

}  // namespace internal
}  // namespace tallowfen::workflow
