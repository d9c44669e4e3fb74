// Condition and human-approval steps. A condition step only reports what it chose (the runner
// moves the run accordingly); a human-approval step only announces the wait.
#include <fmt/format.h>

#include "base/strings.h"
#include "workflow/step_kinds.h"

namespace tallowfen::workflow::internal {
namespace {

// Counted in bytes, not characters.
constexpr size_t kMaxConditionReasonBytes = 500;

// A missing entry, a null and a blank string all give "", so callers need one emptiness test.
// Values that are not strings are turned into text, not refused.
std::string TrimmedText(const Value* v) {
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return std::string(base::TrimSpace(v->get_ref<const std::string&>()));
  return std::string(base::TrimSpace(TextForm(*v)));
}

// Keeps its own copy of the environment, so the conditions see the step outputs as they were when
// the task was created, not when it runs.
class ConditionTask final : public StepTaskBase {
 public:
  ConditionTask(const StepBuild& b)
      : StepTaskBase(b),
        step_def_(b.step_definition),
        parser_(b.deps.parser),
        resolver_(b.deps.resolver),
        env_(b.env) {}

  // The first choice that is true wins, and later ones are neither parsed nor evaluated. For
  // results false, true, true the matched index is 1 and evaluated_conditions holds two entries.
  // Configuration mistakes come back as base::Fail, not as a result in the failed state.
  base::Result<StepTaskResult> Run(const base::Context&) override {
    const StepDefinition& s = *step_def_;
    const std::string q = base::Quote(name_);
    if (!s.config.is_object() || s.config.empty()) {
      return base::Fail(fmt::format("condition step {} has no config", q));
    }
    const Value* choices = ConfigEntry(s, "choices");
    std::vector<const Value*> list;
    // Missing or null choices act like an empty list and lead straight to the else handling.
    if (choices != nullptr && !choices->is_null()) {
      if (!choices->is_array()) {
        return base::Fail(fmt::format("condition step {}: choices must be an array", q));
      }
      // The shape of all choices is checked before the first is evaluated, so a choice 2 that is
      // no object fails the step even if choice 0 would match. The collected pointers refer into
      // the step's config, which step_def_ keeps alive.
      for (const Value& c : *choices) {
        if (!c.is_object()) {
          return base::Fail(fmt::format("condition step {}: each choice must be an object", q));
        }
        list.push_back(&c);
      }
    }
    Value evaluated = Value::array();
    for (size_t i = 0; i < list.size(); ++i) {
      const Value& choice = *list[i];
      auto field = [&](const char* k) -> const Value* {
        auto it = choice.find(k);
        return it == choice.end() ? nullptr : &*it;
      };
      std::string condition = TrimmedText(field("condition"));
      std::string next = TrimmedText(field("next_step"));
      Value entry = {{"index", i}, {"next_step", next}};
      // An empty condition is an error and not a false, but only when the loop gets to it.
      if (condition.empty()) {
        return base::Fail(fmt::format("condition step {}: choice {} has empty condition", q, i));
      }
      auto parsed = parser_->Parse(condition);
      if (!parsed) {
        return base::Fail(
            base::Wrap(fmt::format("condition step {}: parse choice {}", q, i), parsed.error()));
      }
      auto value = resolver_->Resolve(*parsed, env_);
      if (!value) {
        return base::Fail(
            base::Wrap(fmt::format("condition step {}: evaluate choice {}", q, i), value.error()));
      }
      // There is no truthiness: a 1 or a string "true" is refused.
      if (!value->is_boolean()) {
        return base::Fail(
            fmt::format("condition step {}: choice {} must evaluate to a boolean, got {}", q, i,
                        TypeName(*value)));
      }
      // Recorded before the match is acted on, so the matching choice is part of
      // evaluated_conditions too.
      entry["result"] = value->get<bool>();
      evaluated.push_back(entry);
      if (value->get<bool>()) {
        // Only the matching choice needs a next_step; for the others an empty one is just
        // recorded.
        if (next.empty()) {
          return base::Fail(
              fmt::format("condition step {}: choice {} matched but next_step is empty", q, i));
        }
        return StepTaskResult{{{"action", "next"},
                               {"next_step", next},
                               {"matched_condition_index", i},
                               {"matched_condition", condition},
                               {"evaluated_conditions", evaluated}},
                              std::string(kStateSuccess),
                              ""};
      }
    }
    // Index 0 is a real match, so -1 stands for none.
    Value out = {{"matched_condition_index", -1},
                 {"matched_condition", ""},
                 {"evaluated_conditions", evaluated}};
    // The comparison is exact, so a missing else or any other text means "continue". The finish
    // block is checked only on this path; mistakes in it stay unnoticed as long as some choice
    // matches.
    if (TrimmedText(ConfigEntry(s, "else")) == "finish") {
      const Value* finish = ConfigEntry(s, "finish");
      if (finish == nullptr || !finish->is_object()) {
        return base::Fail(
            fmt::format("condition step {}: no choice matched and config.{} is missing or invalid",
                        q, "finish"));
      }
      auto it = finish->find("finish_state");
      std::string state = TrimmedText(it == finish->end() ? nullptr : &*it);
      if (state.empty()) {
        return base::Fail(fmt::format("condition step {}: config.{}.{} is required", q, "finish",
                                      "finish_state"));
      }
      if (state != "success" && state != "cancelled" && state != "failed") {
        return base::Fail(
            fmt::format("condition step {}: config.{}.{} must be one of success|cancelled|failed",
                        q, "finish", "finish_state"));
      }
      // This is the state chosen for the run. The step itself still reports success, even with
      // finish_state "failed".
      out["action"] = "finish";
      out["finish_state"] = state;
      auto reason_it = finish->find("reason");
      std::string reason = TrimmedText(reason_it == finish->end() ? nullptr : &*reason_it);
      // The reason is optional, and the key is left out when there is none.
      if (!reason.empty()) out["reason"] = CutText(reason, kMaxConditionReasonBytes);
    } else {
      out["action"] = "continue";
    }
    return StepTaskResult{std::move(out), std::string(kStateSuccess), ""};
  }

 private:
  std::shared_ptr<const StepDefinition> step_def_;
  std::shared_ptr<const ExpressionParser> parser_;
  std::shared_ptr<const ExpressionResolver> resolver_;
  ExecutionContext env_;
};

// Both texts are final when the task is built, so Run has nothing left that can fail. An empty
// text is left out of the outputs.
class HumanApprovalTask final : public StepTaskBase {
 public:
  HumanApprovalTask(const StepBuild& b, std::string message, std::string instructions)
      : StepTaskBase(b), message_(std::move(message)), instructions_(std::move(instructions)) {}

  base::Result<StepTaskResult> Run(const base::Context&) override {
    Value out = Value::object();
    if (!message_.empty()) out["message"] = message_;
    if (!instructions_.empty()) out["instructions"] = instructions_;
    return StepTaskResult{std::move(out), std::string(kStateAwaitingApproval), ""};
  }

 private:
  std::string message_, instructions_;
};

}  // namespace

// Checks nothing in the configuration; mistakes in it surface when the task runs.
TaskResult BuildConditionTask(const StepBuild& b) {
  return std::shared_ptr<StepTask>(std::make_shared<ConditionTask>(b));
}

TaskResult BuildHumanApprovalTask(const StepBuild& b) {
  const StepDefinition& s = *b.step_definition;
  // Interpolates while the task is being built, so a bad placeholder fails the creation and the
  // run never starts waiting on a broken announcement. A missing or null entry gives "".
  auto text = [&](const char* key) -> base::Result<std::string> {
    const Value* v = ConfigEntry(s, key);
    if (v == nullptr || v->is_null()) return std::string();
    if (!v->is_string()) {
      return base::Fail(fmt::format("{} must be a string in config for step '{}'", key, s.name));
    }
    auto filled = b.deps.interpolator->Interpolate(b.ctx, v->get<std::string>(), b.inputs, &b.env);
    if (!filled) {
      return base::Fail(base::Wrap(
          fmt::format("failed to interpolate {} for step '{}'", key, s.name), filled.error()));
    }
    return filled;
  };
  auto message = text("message");
  if (!message) return base::Fail(message.error());
  auto instructions = text("instructions");
  if (!instructions) return base::Fail(instructions.error());
  return std::shared_ptr<StepTask>(
      std::make_shared<HumanApprovalTask>(b, std::move(*message), std::move(*instructions)));
}

}  // namespace tallowfen::workflow::internal
