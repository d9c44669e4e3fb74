/*
 * Checks how the parts of a workflow definition fit together: unique names, configs that suit
 * their step kind, references that lead to declared inputs and outputs in step order, and a
 * schedule that can be read. Validate makes a Run for the call; it first indexes the definition
 * into Tables, then goes through the rules in a fixed order and gathers path and message pairs in
 * one list. Expression text is cut out of its braces by AllExpressions or WholeExpression and then
 * judged by ContentCheck, which looks names up in the Tables. A finding in one rule does not keep
 * the later rules from running, and null list entries are passed over.
 */
#include "workflow/semantic.h"

#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "framework/cron/schedule.h"
#include "workflow/cron_expression.h"
#include "workflow/expression.h"

namespace tallowfen::workflow {
namespace {

using base::Quote;

RE2::Options Options() {
  RE2::Options o;
  // Keeps RE2 from writing its own messages to the log.
  o.set_log_errors(false);
  return o;
}

// Works on the text form, so a value that is not a string can be compared too. Callers read an
// empty result as "not given" and then report it or take a default.
std::string Trimmed(const Value& v) { return std::string(base::TrimSpace(TextForm(v))); }
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Not null and, for a text, not blank.
bool Present(const Value& v) {
  // A literal 0, false or an empty list counts as present; null and a text of spaces do not. Loop
  // relies on this to tell a forbidden key that was set from one left blank.
  if (v.is_null()) return false;
  if (v.is_string()) return !Blank(v.get_ref<const std::string&>());
  return true;
}

const Value& Get(const Value& map, std::string_view key) {
  // Static because the function returns a reference: the null must outlive the call. A found value
  // is a reference into `map`, so `map` must stay alive and unchanged while the result is in use.
  static const Value kNull;
  if (!map.is_object()) return kNull;
  auto it = map.find(std::string(key));
  return it == map.end() ? kNull : *it;
}

// Stricter than Present: a number or a list fails here even though it is not null.
bool NonBlankText(const Value& map, std::string_view key) {
  const Value& v = Get(map, key);
  return v.is_string() && !Blank(v.get_ref<const std::string&>());
}

// ContentCheck reads the second piece of any path that starts with "workflow_inputs." without
// testing the count, so an empty piece after a trailing dot has to be kept.
std::vector<std::string> SplitDots(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view part : base::Split(s, ".")) out.emplace_back(part);
  return out;
}

struct StepOutputs {
  std::map<std::string, std::string> types;  // name -> type, first declaration
};

// Lookup tables by name. Where a name is declared twice the first declaration wins, which matches
// the position named in the duplicate findings. `step_pos` and `step_outputs` are filled together,
// so a name found in the first can be read from the second with at().
struct Tables {
  std::map<std::string, size_t> input_pos;
  std::map<std::string, std::string> input_type;
  std::map<std::string, size_t> step_pos;
  std::map<std::string, StepOutputs> step_outputs;
  std::map<std::string, std::set<std::string>> step_inputs;
};

Tables BuildTables(const WorkflowDefinition& d) {
  Tables t;
  for (size_t i = 0; i < d.workflow_inputs.size(); ++i) {
    const auto& in = d.workflow_inputs[i];
    // Testing for the name before storing is what makes the first declaration win. Position and
    // type therefore come from the same entry.
    if (!in || in->name.empty() || t.input_pos.contains(in->name)) continue;
    t.input_pos[in->name] = i;
    t.input_type[in->name] = in->type;
  }
  for (size_t i = 0; i < d.steps.size(); ++i) {
    const auto& s = d.steps[i];
    // A repeated step name is skipped whole, so the outputs of the second step are not merged into
    // those of the first.
    if (!s || s->name.empty() || t.step_pos.contains(s->name)) continue;
    t.step_pos[s->name] = i;
    StepOutputs& outs = t.step_outputs[s->name];
    for (const auto& o : s->outputs) {
      // emplace leaves an existing entry alone, so of two outputs with one name the type of the
      // first is kept.
      if (o && !o->name.empty()) outs.types.emplace(o->name, o->type);
    }
    std::set<std::string>& ins = t.step_inputs[s->name];
    for (const auto& in : s->inputs) {
      if (in && !in->name.empty()) ins.insert(in->name);
    }
  }
  return t;
}

// The state of one validation pass. It holds references to the validator and the definition, so
// both must outlive it.
class Run {
 public:
  Run(const SemanticValidator& v, const WorkflowDefinition& d) : v_(v), d_(d), t_(BuildTables(d)) {}

  // Moves the list of findings out, so call it once per Run. The order of the calls sets the order
  // of the findings: conditions are reported for the whole definition before loops.
  ValidationErrors Go() {
    WorkflowInputs();
    StepNames();
    StepConfigs();
    StepTemplates();
    for (size_t i = 0; i < d_.steps.size(); ++i) {
      if (d_.steps[i] && d_.steps[i]->kind == "condition") Condition(i, *d_.steps[i]);
    }
    for (size_t i = 0; i < d_.steps.size(); ++i) {
      if (d_.steps[i] && d_.steps[i]->kind == "loop") Loop(i, *d_.steps[i]);
    }
    WorkflowOutputs();
    ScheduledTrigger();
    return std::move(out_);
  }

 private:
  void Add(std::string path, std::string message) { out_.Add(std::move(path), std::move(message)); }

  static std::string StepBase(size_t i) { return fmt::format("steps[{}]", i); }

  // Position by name, so a step that repeats an earlier name is placed where that earlier one
  // stands. The fallback serves steps without a name, which have no entry in the table.
  size_t PositionOf(const std::string& step, size_t fallback) const {
    auto it = t_.step_pos.find(step);
    return it == t_.step_pos.end() ? fallback : it->second;
  }

  // The shared check of one expression's content `c` at `path` for the step named `step`.
  void ContentCheck(const std::string& c, const std::string& path, const std::string& step,
                    size_t step_index, bool allow_steps, const std::set<std::string>* step_inputs) {
    // Content that does not parse gets the one syntax finding; its paths are not looked at.
    if (auto st = ValidateExpressionSyntax(c); !st) {
      Add(path, st.error().Text());
      return;
    }
    // `step_inputs` is null where bare names are not to be checked, as in input expressions,
    // conditions and loops. With a set given, "{{ topic }}" passes if the step declares an input
    // "topic"; the three root names pass without one.
    if (step_inputs != nullptr && IsSimpleExpressionIdentifier(c)) {
      std::string name(base::TrimSpace(c));
      if (name != "inputs" && name != "steps" && name != "context" &&
          !step_inputs->contains(name)) {
        Add(path, fmt::format("unknown step input {} in expression", Quote(name)));
        return;
      }
    }
    for (const std::string& p : ExtractPaths(c)) {
      std::vector<std::string> seg = SplitDots(p);
      if (p.starts_with("workflow_inputs.")) {
        const std::string& name = seg[1];
        if (name.empty()) continue;
        // In a step's config the name after "workflow_inputs." may also be one of the step's own
        // inputs. With a null set it has to be a workflow input.
        bool known =
            t_.input_pos.contains(name) || (step_inputs != nullptr && step_inputs->contains(name));
        if (!known) Add(path, fmt::format("unknown input {} in expression", Quote(name)));
      } else if (p.starts_with("steps.")) {
        // Comes before the shape and name checks, so a forbidden reference gets this finding
        // alone, whether or not the step it names exists.
        if (!allow_steps) {
          Add(path, "agent step config cannot reference other steps (steps.* is not allowed here)");
          continue;
        }
        // "steps.a.outputs" has three pieces and is refused. "steps.a.outputs.x.y" has five and is
        // accepted, but just "x" is looked up below.
        if (seg.size() < 4 || seg[2] != "outputs") {
          Add(path,
              fmt::format("invalid step output reference {} (expected steps.<step>.outputs.<name>)",
                          Quote(p)));
          continue;
        }
        const std::string& s = seg[1];
        const std::string& o = seg[3];
        if (s.empty()) continue;
        // Needed ahead of the order check, which compares positions with < and would let a step at
        // its own position through.
        if (s == step) {
          Add(path, "step cannot reference its own outputs");
          continue;
        }
        auto pos = t_.step_pos.find(s);
        if (pos == t_.step_pos.end()) {
          Add(path, fmt::format("unknown step {} in expression", Quote(s)));
          continue;
        }
        // at() cannot throw here, since the step was just found in `step_pos` and both tables get
        // their entries together.
        const auto& outs = t_.step_outputs.at(s).types;
        if (!o.empty() && !outs.contains(o)) {
          Add(path, fmt::format("unknown step output {} for step {} (step defined at steps[{}])",
                                Quote(o), Quote(s), pos->second));
          continue;
        }
        // The producing step must be listed first. If "b" at steps[0] uses steps.a.outputs.x and
        // "a" is at steps[1], then 0 < 1 gives the finding. An empty output name is not in `outs`,
        // so it draws no order finding.
        if (outs.contains(o) && PositionOf(step, step_index) < pos->second) {
          Add(path, fmt::format("step {} uses outputs of {} but {} is listed later; move step {} "
                                "after step {}",
                                Quote(step), Quote(s), Quote(s), Quote(step), Quote(s)));
        }
      }
    }
  }

  // Rule 1.
  void WorkflowInputs() {
    static const std::set<std::string> kLookups = {"workspace", "document", "agent", "llm_provider",
                                                   "mcp_server"};
    // Name to the index of its first declaration, which the duplicate message quotes.
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < d_.workflow_inputs.size(); ++i) {
      const auto& in = d_.workflow_inputs[i];
      if (!in || in->name.empty()) continue;
      std::string base = fmt::format("workflow_inputs[{}]", i);
      if (auto it = seen.find(in->name); it != seen.end()) {
        Add(base + ".name",
            fmt::format("duplicate workflow input name {} (already defined at workflow_inputs[{}])",
                        Quote(in->name), it->second));
        // A duplicate gets the name finding and nothing more; its lookup and allowed values are
        // not examined.
        continue;
      }
      seen[in->name] = i;
      // An empty lookup text is treated like an absent one, so it neither needs a known name nor
      // rules out allowed_values.
      bool has_lookup = in->lookup && !in->lookup->empty();
      if (has_lookup) {
        // An unknown lookup is reported without the type finding, as the type matters once the
        // lookup itself is known.
        if (!kLookups.contains(*in->lookup)) {
          Add(base + ".lookup",
              fmt::format("unknown lookup {} (allowed: workspace, document, agent, llm_provider, "
                          "mcp_server)",
                          Quote(*in->lookup)));
        } else if (in->type != "string") {
          Add(base + ".lookup",
              fmt::format("lookup {} requires input type {}", Quote(*in->lookup), Quote("string")));
        }
      }
      if (in->allowed_values.empty()) continue;
      std::string path = base + ".allowed_values";
      // A wrong type or a lookup ends the work on this input, so its single values and its default
      // are not checked against the list.
      if (in->type != "string") {
        Add(path, fmt::format("allowed_values requires input type {}", Quote("string")));
        continue;
      }
      if (has_lookup) {
        Add(path, "allowed_values cannot be used together with lookup");
        continue;
      }
      std::set<std::string> values;
      for (size_t j = 0; j < in->allowed_values.size(); ++j) {
        // Values are compared trimmed. With [" a ", "a"] the first stores "a" and the second is
        // reported as a duplicate at index 1.
        std::string v(base::TrimSpace(in->allowed_values[j]));
        std::string at = fmt::format("{}[{}]", path, j);
        if (v.empty()) {
          Add(at, "allowed value must be a non-empty string");
        } else if (!values.insert(v).second) {
          Add(at, fmt::format("duplicate allowed value {}", Quote(v)));
        }
      }
      if (!in->default_value.is_null()) {
        // The default is trimmed like the allowed values, so "a " matches an allowed "a". A blank
        // default passes as if none were given.
        std::string dv = Trimmed(in->default_value);
        if (!dv.empty() && !values.contains(dv)) {
          Add(base + ".default",
              fmt::format("default value {} must be one of allowed_values", Quote(dv)));
        }
      }
    }
  }

  // Rule 2.
  void StepNames() {
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < d_.steps.size(); ++i) {
      const auto& s = d_.steps[i];
      if (!s || s->name.empty()) continue;
      if (auto it = seen.find(s->name); it != seen.end()) {
        Add(StepBase(i) + ".name",
            fmt::format("duplicate step name {} (already defined at steps[{}])", Quote(s->name),
                        it->second));
        // The inputs and outputs of a repeated step name are not checked for duplicates among
        // themselves.
        continue;
      }
      seen[s->name] = i;
      // Output and input names are kept in separate sets, so a step may use one name for an input
      // and an output.
      std::set<std::string> outputs;
      for (size_t j = 0; j < s->outputs.size(); ++j) {
        const auto& o = s->outputs[j];
        if (!o || o->name.empty()) continue;
        if (!outputs.insert(o->name).second) {
          Add(fmt::format("{}.outputs[{}].name", StepBase(i), j),
              fmt::format("duplicate step output name {} in step {}", Quote(o->name),
                          Quote(s->name)));
        }
      }
      std::set<std::string> inputs;
      for (size_t j = 0; j < s->inputs.size(); ++j) {
        const auto& in = s->inputs[j];
        if (!in || in->name.empty()) continue;
        if (!inputs.insert(in->name).second) {
          Add(fmt::format("{}.inputs[{}].name", StepBase(i), j),
              fmt::format("duplicate step input name {} in step {}", Quote(in->name),
                          Quote(s->name)));
        }
      }
    }
  }

  // Rule 3.
  void StepConfigs() {
    static const std::set<std::string> kNeedConfig = {"tool", "agent", "mcp_tool", "subworkflow",
                                                      "loop"};
    for (size_t i = 0; i < d_.steps.size(); ++i) {
      const auto& s = d_.steps[i];
      if (!s) continue;
      std::string base = StepBase(i);
      const Value& cfg = s->config;
      // A config that is not an object counts as empty. NonBlankText and Get accept such a value
      // too, so the checks below need no guard of their own.
      bool empty = !cfg.is_object() || cfg.empty();
      if (kNeedConfig.contains(s->kind) && empty) {
        Add(base + ".config",
            fmt::format("step kind {} requires non-empty config", Quote(s->kind)));
      }
      // Either key is enough. A subworkflow or loop with an empty config gets this finding as well
      // as the one above, both at the same path.
      if ((s->kind == "subworkflow" || s->kind == "loop") && !NonBlankText(cfg, "workflow_id") &&
          !NonBlankText(cfg, "workflow_name")) {
        Add(base + ".config",
            fmt::format("{} step requires workflow_id or workflow_name", s->kind));
      }
      if (s->kind == "mcp_tool") {
        if (!NonBlankText(cfg, "mcp_server_id"))
          Add(base + ".config.mcp_server_id", "mcp_server_id must be a non-empty string");
        if (!NonBlankText(cfg, "mcp_tool_name"))
          Add(base + ".config.mcp_tool_name", "mcp_tool_name must be a non-empty string");
      }
      // The keys a step of the kind cannot start without, found here rather than at run time.
      if (s->kind == "tool" && !NonBlankText(cfg, "tool_name")) {
        Add(base + ".config.tool_name", "tool_name must be a non-empty string");
      }
      if (s->kind == "agent") {
        for (std::string_view key : {"agent_id", "prompt"}) {
          if (!NonBlankText(cfg, key)) {
            Add(fmt::format("{}.config.{}", base, key),
                fmt::format("{} must be a non-empty string", key));
          }
        }
        // Optional keys: absent or null passes, and so does a blank text. Just a value of another
        // type is reported.
        for (std::string_view key : {"system_prompt", "llm_provider_id", "llm_model"}) {
          const Value& v = Get(cfg, key);
          if (!v.is_null() && !v.is_string()) {
            Add(fmt::format("{}.config.{}", base, key), fmt::format("{} must be a string", key));
          }
        }
      }
      // Two text outputs pass, and so does a single JSON output; one JSON output next to any other
      // entry is the case reported.
      if (s->kind == "agent" && s->outputs.size() > 1) {
        bool json_output = false;
        for (const auto& o : s->outputs) json_output = json_output || (o && o->format == "json");
        if (json_output) {
          Add(base + ".outputs",
              "agent steps with a JSON output must declare exactly one output (the entire agent "
              "JSON response); ");
        }
      }
    }
  }

  // Rule 4.
  void StepTemplates() {
    for (size_t i = 0; i < d_.steps.size(); ++i) {
      const auto& s = d_.steps[i];
      if (!s) continue;
      std::string base = StepBase(i);
      // The names that a bare word in this step's config may refer to. They are gathered before
      // any config text is checked, so the order of the inputs does not matter.
      std::set<std::string> own_inputs;
      for (const auto& in : s->inputs) {
        if (in && !in->name.empty()) own_inputs.insert(in->name);
      }
      for (size_t j = 0; j < s->inputs.size(); ++j) {
        const auto& in = s->inputs[j];
        if (!in) continue;
        std::string b = fmt::format("{}.inputs[{}]", base, j);
        // The source decides which field may be filled: `expression` here, `default` for other
        // sources. The field that does not belong is reported too, so one input can give two
        // findings.
        if (in->value_source == "from_expression") {
          if (!in->default_value.is_null()) {
            Add(b + ".default", "default must not be set when value_source is from_expression");
          }
          std::string path = b + ".expression";
          if (Blank(in->expression)) {
            Add(path, "expression is required when value_source is from_expression");
          } else if (!IsExpression(in->expression)) {
            Add(path, "expression must be wrapped in {{ ... }}");
          } else if (auto c = v_.WholeExpression(in->expression); !c) {
            Add(path,
                "step input expression must be a single expression wrapped entirely (e.g. "
                "\"{{ workflow_inputs.x + 1 }}\")");
          } else {
            // The null set means a bare name in an input's expression is not compared with the
            // step's inputs. References to workflow inputs and to other steps are checked in full.
            ContentCheck(*c, path, s->name, i, true, nullptr);
          }
          continue;
        }
        if (!Blank(in->expression)) {
          Add(b + ".expression", "expression must not be set when value_source is provided");
        }
        // A plain default, or one that is not a string, is a literal and needs no check. A default
        // with an expression follows the same reference rules as `expression`.
        if (in->default_value.is_string() &&
            IsExpression(in->default_value.get_ref<const std::string&>())) {
          if (auto c = v_.WholeExpression(in->default_value.get_ref<const std::string&>())) {
            ContentCheck(*c, b + ".default", s->name, i, true, nullptr);
          } else {
            Add(b + ".default",
                "step input default containing {{ ... }} must be a single expression wrapped "
                "entirely (e.g. \"{{ workflow_inputs.x + 1 }}\")");
          }
        }
      }
      if (!s->config.is_object()) continue;
      for (auto it = s->config.begin(); it != s->config.end(); ++it) {
        // Just strings directly under config are read here. Those nested in `choices` and
        // `input_mappings` are left to the condition and loop rules.
        if (!it.value().is_string()) continue;
        const std::string& text = it.value().get_ref<const std::string&>();
        if (!IsExpression(text)) continue;
        const std::string& key = it.key();
        // An agent may name other steps in these three keys; in its other config keys a steps.*
        // path is a finding. Other step kinds have no such limit.
        bool allow_steps =
            s->kind != "agent" || key == "prompt" || key == "system_prompt" || key == "llm_model";
        // Config text may mix words and several expressions, as in "Sum {{ a }} and {{ b }}", so
        // the pieces are checked one by one.
        for (const std::string& c : v_.AllExpressions(text)) {
          ContentCheck(c, base + ".config." + key, s->name, i, allow_steps, &own_inputs);
        }
      }
    }
  }

  // Rule 5.
  void Condition(size_t i, const StepDefinition& s) {
    std::string base = StepBase(i) + ".config";
    const Value& cfg = s.config;
    const Value& choices = Get(cfg, "choices");
    constexpr std::string_view kNoChoice = "condition step requires at least one choice in choices";
    // A missing or empty list gives one finding at the config. A value of the wrong type gives
    // two, one for its shape and this one for the lack of choices.
    if (choices.is_null() || (choices.is_array() && choices.empty())) {
      Add(base, std::string(kNoChoice));
    } else if (!choices.is_array()) {
      Add(base + ".choices", "choices must be an array of objects with condition and next_step");
      Add(base, std::string(kNoChoice));
    } else {
      for (size_t k = 0; k < choices.size(); ++k) {
        const Value& choice = choices[k];
        std::string m = fmt::format("{}.choices[{}]", base, k);
        if (!choice.is_object()) {
          Add(m, "each choice must be an object with condition and next_step");
          continue;
        }
        std::string cond = Trimmed(Get(choice, "condition"));
        if (cond.empty()) {
          Add(m + ".condition", "condition must be a non-empty string");
        } else if (!IsExpression(cond)) {
          Add(m + ".condition", "condition must be wrapped in {{ and }}");
        } else {
          std::vector<std::string> exprs = v_.AllExpressions(cond);
          // Braces with nothing between them yield no piece, so the loop below would otherwise
          // accept a condition such as "{{ }}" without a word.
          if (exprs.empty()) Add(m + ".condition", "condition must contain a valid expression");
          for (const std::string& c : exprs)
            ContentCheck(c, m + ".condition", s.name, i, true, nullptr);
        }
        std::string next = Trimmed(Get(choice, "next_step"));
        if (next.empty()) {
          Add(m + ".next_step", "next_step must be a non-empty string");
        } else if (next == s.name) {
          Add(m + ".next_step", "next_step must not reference the condition step itself");
        } else if (!t_.step_pos.contains(next)) {
          Add(m + ".next_step", fmt::format("unknown step {}", Quote(next)));
        }
      }
    }
    std::string otherwise = Trimmed(Get(cfg, "else"));
    // A missing or blank `else` means "continue", which needs no `finish` object.
    if (otherwise.empty()) otherwise = "continue";
    if (otherwise != "continue" && otherwise != "finish") {
      Add(base + ".else", "else must be one of continue|finish");
    }
    // With "continue", or with an unknown value already reported above, `finish` is not looked at.
    if (otherwise != "finish") return;
    const Value& finish = Get(cfg, "finish");
    if (!finish.is_object()) {
      Add(base + ".finish", "finish is required and must be an object");
      return;
    }
    std::string fs_path = base + ".finish.finish_state";
    // Uses find rather than Get, which would give null for an absent key as well; the two cases
    // have different messages.
    auto fs = finish.find("finish_state");
    if (fs == finish.end()) {
      Add(fs_path, "finish_state is required");
    } else if (fs->is_null()) {
      Add(fs_path, "finish_state must be a non-empty string");
    } else if (!fs->is_string()) {
      Add(fs_path, "finish_state must be a string");
    } else {
      // Compared trimmed but case-sensitive: " failed " passes and "Failed" does not.
      std::string state(base::TrimSpace(fs->get_ref<const std::string&>()));
      if (state.empty()) {
        Add(fs_path, "finish_state must be a non-empty string");
      } else if (state != "success" && state != "cancelled" && state != "failed") {
        Add(fs_path, "finish_state must be one of success|cancelled|failed");
      }
    }
    auto reason = finish.find("reason");
    if (reason != finish.end() && !reason->is_null() && !reason->is_string()) {
      Add(base + ".finish.reason", "reason must be a string");
    }
  }

  // Rule 6.
  void Loop(size_t i, const StepDefinition& s) {
    const Value& cfg = s.config;
    std::string base = StepBase(i) + ".config";
    auto at = [&](std::string_view key) { return base + "." + std::string(key); };
    std::string mode = Trimmed(Get(cfg, "mode"));
    // Without a valid mode the other keys cannot be judged, since `items` and `count` are each
    // required in one mode and forbidden in the other. The check stops after this one finding.
    if (mode.empty()) {
      Add(at("mode"), "loop step requires mode \"foreach\" or \"times\"");
      return;
    }
    if (mode != "foreach" && mode != "times") {
      Add(at("mode"), "mode must be \"foreach\" or \"times\"");
      return;
    }
    bool usable = false;
    const Value& items = Get(cfg, "items");
    const Value& count = Get(cfg, "count");
    if (mode == "times") {
      if (Present(count)) {
        CountCheck(count, at("count"), i, s);
      } else {
        Add(at("count"), "count is required when mode is \"times\"");
      }
      // Present ignores null and blank text, so a key left empty for the other mode does no harm.
      if (Present(items)) Add(at("items"), "items must not be set when mode is \"times\"");
      // In this mode mappings are optional: a missing list gives no finding, but one that is given
      // is checked entry by entry.
      usable = MappingsCheck(cfg, at("input_mappings"), i, s);
    }
    std::string item_input = Trimmed(Get(cfg, "item_input"));
    if (mode == "foreach") {
      if (Present(items)) {
        // A literal list is accepted whatever its length or contents.
        if (items.is_array()) {
          // a literal list
        } else if (items.is_string()) {
          TypedExpressionCheck(items.get_ref<const std::string&>(), at("items"), "array", i, s);
        } else {
          Add(at("items"), "items must be an array or expression");
        }
      } else {
        Add(at("items"), "items is required when mode is \"foreach\"");
      }
      if (Present(count)) Add(at("count"), "count must not be set when mode is \"foreach\"");
      // A foreach loop must hand over the item in some way, either by a usable mapping or by
      // `item_input`. The branches below ask for `item_input` only when no mapping is usable.
      usable = MappingsCheck(cfg, at("input_mappings"), i, s);
      if (usable) {
        if (!item_input.empty() && !IsIdentifier(item_input))
          Add(at("item_input"), std::string(kIdentifierPhrase));
      } else if (item_input.empty()) {
        Add(at("input_mappings"),
            "input_mappings or item_input is required when mode is \"foreach\"");
      } else if (!IsIdentifier(item_input)) {
        Add(at("item_input"), std::string(kIdentifierPhrase));
      }
    }
    std::string index_input = Trimmed(Get(cfg, "index_input"));
    if (index_input.empty()) return;
    if (!IsIdentifier(index_input)) Add(at("index_input"), std::string(kIdentifierPhrase));
    // Both names would receive a value on the same pass, so they must differ. In "times" mode
    // `item_input` plays no part and is not compared.
    if (mode == "foreach" && !item_input.empty() && index_input == item_input) {
      Add(at("index_input"), "index_input must differ from item_input");
    }
    const Value& mappings = Get(cfg, "input_mappings");
    if (mappings.is_array()) {
      for (const Value& m : mappings) {
        // Compared after trimming, like the names in MappingsCheck. The break keeps it to one
        // finding when several mappings use the name.
        if (m.is_object() && Trimmed(Get(m, "input")) == index_input) {
          Add(at("index_input"), "index_input must differ from input_mappings input names");
          break;
        }
      }
    }
  }

  void CountCheck(const Value& count, const std::string& path, size_t i, const StepDefinition& s) {
    // Filled by the branches that yield a literal number; the others return first, so reading it
    // at the end is valid.
    std::optional<double> literal;
    if (count.is_number_integer() || count.is_number_unsigned()) {
      literal = count.get<double>();
    } else if (count.is_number_float()) {
      double d = count.get<double>();
      // 3.0 passes and 2.5 does not. NaN is caught as well, because it is unequal to anything,
      // itself included.
      if (d != std::trunc(d)) {
        Add(path, "count must be a whole number");
        return;
      }
      literal = d;
    } else if (count.is_string()) {
      const std::string& text = count.get_ref<const std::string&>();
      // One pair of braces is enough to treat the text as an expression. A half-written "{{ n" is
      // then told about its expression form and not that it is no whole number.
      if (text.find("{{") != std::string::npos || text.find("}}") != std::string::npos) {
        TypedExpressionCheck(text, path, "number", i, s);
        return;
      }
      std::string_view t = base::TrimSpace(text);
      double d = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), d);
      // The whole text must be consumed, so "5 times" fails although it starts with a number.
      // "3.0" and "1e2" pass as 3 and 100; "+5" fails because from_chars takes no leading plus
      // sign.
      bool whole = !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size() &&
                   std::isfinite(d) && d == std::trunc(d);
      if (!whole) {
        Add(path, "count must be a whole number");
        return;
      }
      literal = d;
    } else {
      Add(path, "count must be a number or expression");
      return;
    }
    // Both bounds are allowed values: 1 and 100 pass, 0 and 101 do not.
    if (*literal < 1) {
      Add(path, "count must be at least 1");
    } else if (*literal > 100) {
      Add(path, fmt::format("count must be at most {}", 100));
    }
  }

  void TypedExpressionCheck(const std::string& text, const std::string& path,
                            const std::string& expected, size_t i, const StepDefinition& s) {
    if (Blank(text)) {
      Add(path, "expression must not be empty");
      return;
    }
    if (!IsExpression(text)) {
      Add(path, "expression must be wrapped in {{ and }}");
      return;
    }
    auto c = v_.WholeExpression(text);
    if (!c) {
      Add(path,
          "config value must be a single expression wrapped entirely (e.g. \"{{ "
          "workflow_inputs.items }}\")");
      return;
    }
    // Unknown names and wrong order are reported here. The type checks below stay silent about a
    // name they cannot find, so it is not reported twice.
    ContentCheck(*c, path, s.name, i, true, nullptr);
    std::vector<std::string> seg = SplitDots(*c);
    // Types are compared just for a plain reference. "workflow_inputs.n + 1" also splits into two
    // pieces, but "n + 1" is no input name, so its type is not judged.
    if (seg.size() == 2 && seg[0] == "workflow_inputs") {
      auto it = t_.input_type.find(seg[1]);
      if (it != t_.input_type.end() && it->second != expected) {
        Add(path, fmt::format("workflow input {} must have type {} for this expression, got {}",
                              Quote(seg[1]), Quote(expected), Quote(it->second)));
      }
      return;
    }
    // Exactly four pieces are needed; a deeper path such as steps.a.outputs.x.list points inside
    // the output, whose declared type says nothing about that part.
    if (seg.size() == 4 && seg[0] == "steps" && seg[2] == "outputs") {
      auto step = t_.step_outputs.find(seg[1]);
      if (step != t_.step_outputs.end()) {
        auto it = step->second.types.find(seg[3]);
        if (it != step->second.types.end() && it->second != expected) {
          Add(path, fmt::format(
                        "step output {} for step {} must have type {} for this expression, got {}",
                        Quote(seg[3]), Quote(seg[1]), Quote(expected), Quote(it->second)));
        }
      }
      return;
    }
    if (IsSimpleExpressionIdentifier(*c)) {
      std::string name(base::TrimSpace(*c));
      for (const auto& in : s.inputs) {
        if (in && in->name == name) {
          if (in->type != expected) {
            Add(path, fmt::format("step input {} must have type {} for this expression, got {}",
                                  Quote(name), Quote(expected), Quote(in->type)));
          }
          // Stops at the first input with the name, in line with the rule that the first
          // declaration counts.
          break;
        }
      }
    }
  }

  // Returns whether at least one usable mapping was found.
  bool MappingsCheck(const Value& cfg, const std::string& path, size_t i, const StepDefinition& s) {
    const Value& mappings = Get(cfg, "input_mappings");
    if (mappings.is_null()) return false;
    if (!mappings.is_array()) {
      Add(path, "input_mappings must be an array");
      return false;
    }
    // One usable entry is enough, whatever is wrong with the others.
    bool usable = false;
    std::set<std::string> seen;
    for (size_t k = 0; k < mappings.size(); ++k) {
      const Value& entry = mappings[k];
      std::string m = fmt::format("{}[{}]", path, k);
      if (!entry.is_object()) {
        Add(m, "input_mappings entry must be an object");
        continue;
      }
      std::string input = Trimmed(Get(entry, "input"));
      if (input.empty()) {
        Add(m + ".input", "input is required");
      } else {
        if (!IsIdentifier(input)) Add(m + ".input", std::string(kIdentifierPhrase));
        // Names are compared trimmed, and a name that is no identifier still goes into the set, so
        // it can get both findings.
        if (!seen.insert(input).second)
          Add(m + ".input", fmt::format("duplicate input {}", Quote(input)));
      }
      bool provided = Trimmed(Get(entry, "value_source")) == "provided";
      bool entry_usable = false;
      if (provided) {
        // The key just has to be there; a null default counts as given.
        bool has_default = entry.contains("default");
        auto value = entry.find("value");
        // A literal may also stand in `value`. An expression there does not count as provided, so
        // such an entry still needs `default`.
        bool plain_value =
            value != entry.end() &&
            !(value->is_string() && IsExpression(value->get_ref<const std::string&>()));
        entry_usable = has_default || plain_value;
        if (!entry_usable) Add(m + ".default", "default is required when value_source is provided");
      } else {
        // Any other source, or none, means `value` must hold an expression.
        std::string value = TextForm(Get(entry, "value"));
        if (Blank(value)) {
          Add(m + ".value", "value is required");
        } else {
          // Set before the expression is judged: usable means filled in, not free of findings.
          // Otherwise a faulty expression in a foreach loop would also bring the finding that
          // mappings are missing.
          entry_usable = true;
          if (!IsExpression(value)) {
            Add(m + ".value", "expression must be wrapped in {{ and }}");
          } else if (auto c = v_.WholeExpression(value); !c) {
            Add(m + ".value",
                "config value must be a single expression wrapped entirely (e.g. \"{{ "
                "context.loop_item.id }}\")");
          } else {
            ContentCheck(*c, m + ".value", s.name, i, true, nullptr);
          }
        }
      }
      // An entry without an input name has no place to put its value, so it does not count.
      if (!input.empty() && entry_usable) usable = true;
    }
    return usable;
  }

  // Rule 7.
  void WorkflowOutputs() {
    for (size_t i = 0; i < d_.workflow_outputs.size(); ++i) {
      const auto& o = d_.workflow_outputs[i];
      // An output without a step has nothing to look up here.
      if (!o || o->step_id.empty()) continue;
      std::string base = fmt::format("workflow_outputs[{}]", i);
      auto pos = t_.step_pos.find(o->step_id);
      if (pos == t_.step_pos.end()) {
        Add(base + ".step_id", fmt::format("unknown step {}", Quote(o->step_id)));
        continue;
      }
      // The field is optional; an output may name just the step. at() is valid because the step
      // was found above.
      if (!o->field.empty() && !t_.step_outputs.at(o->step_id).types.contains(o->field)) {
        Add(base + ".field",
            fmt::format("unknown output field {} for step {} (step defined at steps[{}])",
                        Quote(o->field), Quote(o->step_id), pos->second));
      }
    }
  }

  // Rule 8.
  void ScheduledTrigger() {
    // Triggers of other kinds are not checked. For a scheduled one the steps below each return on
    // failure, so it gets at most one finding.
    if (!d_.trigger || d_.trigger->kind != "scheduled") return;
    if (!d_.trigger->schedule) {
      Add("trigger.schedule", "scheduled trigger requires schedule with cron_expression");
      return;
    }
    const ScheduleSpec& s = *d_.trigger->schedule;
    if (Blank(s.cron_expression)) {
      Add("trigger.schedule.cron_expression", "cron_expression is required for scheduled triggers");
      return;
    }
    std::string zone(base::TrimSpace(s.timezone));
    // A blank zone is read as UTC, so the zone may be left out.
    if (zone.empty()) zone = "UTC";
    if (auto z = framework::cron::LocateZone(zone); !z) {
      Add("trigger.schedule.timezone",
          fmt::format("invalid timezone {}: {}", Quote(zone), z.error().Text()));
      return;
    }
    if (auto st = CheckWorkflowCronExpression(s.cron_expression); !st) {
      Add("trigger.schedule.cron_expression",
          fmt::format("invalid cron expression: {}", st.error().Text()));
    }
  }

  const SemanticValidator& v_;
  const WorkflowDefinition& d_;
  Tables t_;
  ValidationErrors out_;
};

}  // namespace

SemanticValidator::SemanticValidator()
    : expr_in_template_(R"(\{\{\s*(.*?)\s*\}\})", Options()),
      whole_expr_(R"(^\s*\{\{\s*(.*?)\s*\}\}\s*$)", Options()) {}

std::vector<std::string> SemanticValidator::AllExpressions(std::string_view text) const {
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece piece;
  // FindAndConsume moves `input` past the match, and a match is at least four characters long, so
  // the loop ends. `piece` points into `text`, hence the copy into `out`.
  while (RE2::FindAndConsume(&input, expr_in_template_, &piece)) {
    std::string_view capture(piece.data(), piece.size());
    std::string_view c = base::TrimSpace(capture);
    // Empty braces are dropped without a finding; a caller that minds must test for an empty
    // result, as Condition does.
    if (!c.empty()) out.emplace_back(c);
  }
  return out;
}

std::optional<std::string> SemanticValidator::WholeExpression(std::string_view text) const {
  re2::StringPiece piece;
  // Nothing but white space may stand outside the braces: " {{ x }} " gives "x", while "n: {{ x
  // }}" gives nullopt. Callers use this where the result must keep its type and not become part of
  // a text.
  if (!RE2::FullMatch(text, whole_expr_, &piece)) return std::nullopt;
  std::string_view capture(piece.data(), piece.size());
  std::string_view c = base::TrimSpace(capture);
  // Empty braces give nullopt as well, so a caller that gets a value has some content to check.
  if (c.empty()) return std::nullopt;
  return std::string(c);
}

ValidationErrors SemanticValidator::Validate(const WorkflowDefinition& definition) const {
  // A fresh Run per call keeps the tables and findings of one definition apart from those of
  // another.
  return Run(*this, definition).Go();
}

}  // namespace tallowfen::workflow
