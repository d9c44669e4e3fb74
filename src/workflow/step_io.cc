/*
 * Brings step inputs and outputs to their declared types, checks them, and maps finished steps'
 * outputs onto the execution. The work is split in two: the map-wide coercions are lenient and
 * leave a value they cannot convert as it was, while the validators are strict and stop at the
 * first mismatch. Coercion therefore has to run before validation, or JSON held in text fails its
 * type check. Output mapping indexes the steps by name, then either copies declared fields or
 * evaluates one expression. Sub-workflow and loop steps get their outputs built from the child
 * executions instead.
 */
#include "workflow/step_io.h"

#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json.h"
#include "base/strings.h"
#include "log/log.h"

namespace tallowfen::workflow {
namespace {

// Strict parse of the whole trimmed text: "12" gives 12, while "12abc" stops before the end and
// gives nothing, as do empty text and numbers out of a double's range.
std::optional<double> ParseDouble(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  // std::from_chars accepts a leading minus but no plus, so "+5" would be rejected without this.
  if (text.front() == '+') text.remove_prefix(1);
  double out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Tries the text as JSON of the wanted kind first, then unwraps one level of JSON string. For an
// array, the text "[1,2]" parses directly; the same list wrapped in an extra pair of JSON quotes
// parses to a string, whose content is parsed again. Valid JSON of another kind, such as 5, is an
// error just like malformed text.
base::Result<Value> ParseJsonOf(std::string_view text, bool array) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return array ? Value::array() : Value::object();
  auto is_kind = [array](const Value& v) { return array ? v.is_array() : v.is_object(); };
  auto direct = base::ParseJson(trimmed);
  if (direct && is_kind(*direct)) return *direct;
  if (direct && direct->is_string()) {
    auto inner = base::ParseJson(base::TrimSpace(direct->get_ref<const std::string&>()));
    if (inner && is_kind(*inner)) return *inner;
  }
  return base::Fail(
      fmt::format("invalid JSON {} {}", array ? "array" : "object", base::Quote(trimmed)));
}

// Numeric view of a number or a numeric text; booleans, null and containers have none.
std::optional<double> ToFloat64(const Value& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return ParseDouble(v.get_ref<const std::string&>());
  return std::nullopt;
}

bool SameKind(const Value& a, const Value& b) {
  return (a.is_string() && b.is_string()) || (a.is_number() && b.is_number()) ||
         (a.is_boolean() && b.is_boolean());
}

// Looser than JSON equality so that allowed values match across kinds. Two texts compare exactly,
// so "5" and "5.0" differ, but the number 5 and the text "5.0" both read as 5 and are equal. Pairs
// with no numeric reading on one side, and lists or objects, compare by their plain text.
bool ValuesEqual(const Value& a, const Value& b) {
  if (SameKind(a, b)) {
    if (a.is_number()) return a.get<double>() == b.get<double>();
    return a == b;
  }
  auto fa = ToFloat64(a);
  auto fb = ToFloat64(b);
  if (fa && fb) return *fa == *fb;
  return PlainText(a) == PlainText(b);
}

std::string Q(std::string_view s) { return base::Quote(s); }

// No conversion happens here: a numeric text for a "number" input fails, and so does a null, which
// has no matching type. An unknown declared type is an error whatever the value.
base::Status CheckInputType(const StepInputDefinition& d, const Value& v) {
  const std::string& t = d.type;
  bool ok = true;
  if (t == "string") {
    ok = v.is_string();
  } else if (t == "number") {
    ok = v.is_number();
  } else if (t == "boolean") {
    ok = v.is_boolean();
  } else if (t == "object") {
    ok = v.is_object();
  } else if (t == "array") {
    ok = v.is_array();
  } else {
    return base::Fail(fmt::format("input {}: unknown type {}", Q(d.name), Q(t)));
  }
  if (ok) return base::Ok();
  return base::Fail(fmt::format("input {}: expected {}, got {}", Q(d.name), t, TypeName(v)));
}

// The caller must have checked that `d.validation` is set, since it is dereferenced at once. Each
// rule applies only to values it makes sense for and is otherwise passed over.
base::Status CheckInputRules(const StepInputDefinition& d, const Value& v) {
  const ValidationRule& rule = *d.validation;
  if (rule.min || rule.max) {
    // Bounds are inclusive and also cover numeric texts: the text "12" under a minimum of 20
    // fails. A text that is no number skips the bounds rather than failing them.
    if (auto n = ToFloat64(v)) {
      if (rule.min && *n < *rule.min) {
        return base::Fail(fmt::format("input {}: value {} is less than minimum {}", Q(d.name),
                                      PlainText(v), FormatNumber(*rule.min)));
      }
      if (rule.max && *n > *rule.max) {
        return base::Fail(fmt::format("input {}: value {} is greater than maximum {}", Q(d.name),
                                      PlainText(v), FormatNumber(*rule.max)));
      }
    }
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // Length is the byte count of the stored string, so a character that takes two bytes in UTF-8
    // counts as two.
    auto len = static_cast<int64_t>(s.size());
    if (rule.min_length && len < *rule.min_length) {
      return base::Fail(fmt::format("input {}: length {} is less than minimum {}", Q(d.name), len,
                                    *rule.min_length));
    }
    if (rule.max_length && len > *rule.max_length) {
      return base::Fail(fmt::format("input {}: length {} is greater than maximum {}", Q(d.name),
                                    len, *rule.max_length));
    }
    if (!rule.pattern.empty()) {
      RE2::Options o;
      // A bad pattern is reported through the returned status below, so RE2's own logging is
      // turned off.
      o.set_log_errors(false);
      RE2 re(rule.pattern, o);
      if (!re.ok()) {
        return base::Fail(fmt::format("input {}: invalid pattern {}: {}", Q(d.name),
                                      Q(rule.pattern), re.error()));
      }
      // The match is unanchored: the pattern "[0-9]+" accepts "ab12". A rule for the whole text
      // needs ^ and $ in the pattern.
      if (!RE2::PartialMatch(s, re)) {
        return base::Fail(fmt::format("input {}: value {} does not match pattern {}", Q(d.name),
                                      Q(s), Q(rule.pattern)));
      }
    }
  }
  if (!rule.enum_values.empty()) {
    bool found = false;
    for (const Value& allowed : rule.enum_values) {
      if (ValuesEqual(v, allowed)) {
        found = true;
        break;
      }
    }
    if (!found) {
      return base::Fail(fmt::format("input {}: value {} is not in allowed values {}", Q(d.name),
                                    PlainText(v), PlainText(Value(rule.enum_values))));
    }
  }
  return base::Ok();
}

// `by_step` must hold only object outputs, as MapOutputs ensures, because the field is looked up
// by key. A field that is present but null counts as found. The value is returned as a copy, so
// the caller may move it without touching the step.
base::Result<Value> ExtractOutputValue(const OutputDefinition& d,
                                       const std::map<std::string, const Value*>& by_step) {
  if (d.step_id.empty()) return base::Fail("output definition must specify a step_id");
  if (d.field.empty()) return base::Fail("output definition must specify a field");
  auto it = by_step.find(d.step_id);
  if (it == by_step.end()) {
    return base::Fail(fmt::format("step {} not found in execution outputs", Q(d.step_id)));
  }
  auto field = it->second->find(d.field);
  if (field == it->second->end()) {
    return base::Fail(
        fmt::format("field {} not found in step {} outputs", Q(d.field), Q(d.step_id)));
  }
  return *field;
}

}  // namespace

// The coarse name, in the vocabulary of declared types plus "bytes" for binary values; integers
// and floats are both "number". ValidateStepOutputs uses it in its messages.
std::string DescribeValueType(const Value& v) {
  if (v.is_null()) return "null";
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "boolean";
  if (v.is_object()) return "object";
  if (v.is_binary()) return "bytes";
  if (v.is_array()) return "array";
  return "unknown";
}

// Finer than DescribeValueType: it separates integers from floats, which helps in input errors.
// Binary values fall through to "unknown".
std::string TypeName(const Value& v) {
  if (v.is_null()) return "null";
  if (v.is_string()) return "string";
  if (v.is_number_integer()) return "int64";
  if (v.is_number_float()) return "float64";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "unknown";
}

std::string PlainText(const Value& v) { return v.is_null() ? "null" : TextForm(v); }

base::Result<Value> ParseJSONArrayString(std::string_view text) { return ParseJsonOf(text, true); }
base::Result<Value> ParseJSONObjectString(std::string_view text) {
  return ParseJsonOf(text, false);
}

// Only texts are ever converted. A non-text value for "array" or "object" passes unchanged,
// leaving a wrong kind to validation. "number" and "boolean" inputs are not parsed from text,
// unlike in CoerceStepOutputValue.
base::Result<Value> CoerceStepInputValue(const Value& value, std::string_view type) {
  if (type == "array") {
    if (!value.is_string()) return value;
    auto list = ParseJSONArrayString(value.get_ref<const std::string&>());
    if (!list) return base::Fail(base::Wrap("expected array", list.error()));
    return *list;
  }
  if (type == "object") {
    if (!value.is_string()) return value;
    auto obj = ParseJSONObjectString(value.get_ref<const std::string&>());
    if (!obj) return base::Fail(base::Wrap("expected object", obj.error()));
    return *obj;
  }
  // Parsing here is best effort: a text such as "[draft] note" is not JSON, so it stays a text
  // instead of raising an error.
  if (type == "string" && value.is_string()) {
    std::string_view t = base::TrimSpace(value.get_ref<const std::string&>());
    if (t.starts_with("[")) {
      if (auto list = base::ParseJson(t); list && list->is_array()) return *list;
    } else if (t.starts_with("{")) {
      if (auto obj = base::ParseJson(t); obj && obj->is_object()) return *obj;
    }
  }
  return value;
}

// Declared inputs follow their type; undeclared ones are judged by their first character. Failures
// are swallowed, so a bad value surfaces later in Validate with its original text.
Value NormalizeStepInputsForDefinitions(const Value& inputs, const StepInputDefinitions& defs) {
  if (inputs.is_null()) return Value();
  Value out = inputs;
  if (!out.is_object()) return out;
  std::map<std::string, const StepInputDefinition*> by_name;
  for (const auto& d : defs) {
    // emplace keeps the first definition of a duplicated name, the same choice
    // CoerceConfigValueForStepInput makes. The pointers borrow from `defs`, which outlives the
    // map.
    if (d && !d->name.empty()) by_name.emplace(d->name, &*d);
  }
  // Only values are replaced, never keys, so the iterator stays valid through the loop.
  for (auto it = out.begin(); it != out.end(); ++it) {
    if (it->is_null()) continue;
    auto def = by_name.find(it.key());
    if (def != by_name.end()) {
      if (auto coerced = CoerceStepInputValue(*it, def->second->type)) *it = std::move(*coerced);
      // Skips the guess below even when coercion failed: a declared "number" holding the text
      // "[1]" must stay as given.
      continue;
    }
    if (!it->is_string()) continue;
    std::string_view t = base::TrimSpace(it->get_ref<const std::string&>());
    if (t.starts_with("[")) {
      if (auto list = ParseJSONArrayString(t)) *it = std::move(*list);
    } else if (t.starts_with("{")) {
      if (auto obj = ParseJSONObjectString(t)) *it = std::move(*obj);
    }
  }
  return out;
}

base::Result<Value> CoerceConfigValueForStepInput(const Value& value, std::string_view name,
                                                  const StepInputDefinitions& defs) {
  for (const auto& d : defs) {
    if (d && d->name == name) return CoerceStepInputValue(value, d->type);
  }
  return value;
}

// Lets Validate tell an expression still waiting for its value from a real input. The value source
// matters: the same text under another source is checked as an ordinary value.
bool IsUnresolvedExpressionValue(const StepInputDefinition* def, const Value& value) {
  if (def == nullptr || def->value_source != "from_expression") return false;
  return value.is_string() && IsExpression(value.get_ref<const std::string&>());
}

// Absence and null differ here: an absent optional input is skipped, while an input present as
// null goes on to the type check and fails. If `inputs` is not an object, every declared input
// counts as absent.
base::Status StepInputValidatorImpl::Validate(const Value& inputs,
                                              const StepInputDefinitions& defs) const {
  for (const auto& d : defs) {
    if (!d) continue;
    const Value* v = nullptr;
    if (inputs.is_object()) {
      auto it = inputs.find(d->name);
      if (it != inputs.end()) v = &*it;
    }
    if (v == nullptr) {
      if (d->required) {
        return base::Fail(fmt::format("required input {} not provided", Q(d->name)));
      }
      continue;
    }
    // Must come before the type check, since a placeholder text for a "number" input would
    // otherwise be rejected. It skips the rules as well.
    if (IsUnresolvedExpressionValue(&*d, *v)) continue;
    if (auto st = CheckInputType(*d, *v); !st) return st;
    if (d->validation) {
      if (auto st = CheckInputRules(*d, *v); !st) return st;
    }
  }
  return base::Ok();
}

// Unlike input coercion, this also parses numbers and booleans from text, so " 42 " declared as
// "number" becomes 42. An empty text is not a number and fails.
base::Result<Value> CoerceStepOutputValue(const Value& value, std::string_view type) {
  if (type == "number") {
    if (!value.is_string()) return value;
    const std::string& s = value.get_ref<const std::string&>();
    auto n = ParseDouble(s);
    if (!n) return base::Fail(fmt::format("expected number: invalid number {}", Q(s)));
    return Value(*n);
  }
  if (type == "boolean") {
    if (!value.is_string()) return value;
    std::string_view t = base::TrimSpace(value.get_ref<const std::string&>());
    // Only these exact spellings count, after trimming; "yes" or "tRUE" is an error.
    for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (t == yes) return Value(true);
    }
    for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (t == no) return Value(false);
    }
    return base::Fail(fmt::format("expected boolean: invalid boolean {}", Q(t)));
  }
  // JSON texts are read the same way for inputs and outputs, so an empty text becomes an empty
  // list or object.
  if (type == "object" || type == "array") return CoerceStepInputValue(value, type);
  if (type == "string") {
    if (value.is_string()) return value;
    return Value(TextForm(value));
  }
  return value;
}

// A value that cannot be converted stays as it was, so ValidateStepOutputs can name the mismatch:
// "abc" declared as "number" ends as "expected number, got string". Absent outputs are not added
// and nulls are left alone.
Value CoerceStepOutputsForDefinitions(const Value& outputs, const StepOutputDefinitions& defs) {
  if (!outputs.is_object() || defs.empty()) return outputs;
  Value out = outputs;
  for (const auto& d : defs) {
    if (!d) continue;
    auto it = out.find(d->name);
    if (it == out.end() || it->is_null()) continue;
    if (auto coerced = CoerceStepOutputValue(*it, d->type)) *it = std::move(*coerced);
  }
  return out;
}

// There are no optional outputs: every definition that is set needs its key. A null satisfies
// presence but then fails the type check. Checks run in the order presence, type, format, schema,
// and the first failure is returned.
base::Status ValidateStepOutputs(const Value& outputs, const StepOutputDefinitions& defs) {
  for (const auto& d : defs) {
    if (!d) continue;
    const Value* v = nullptr;
    if (outputs.is_object()) {
      auto it = outputs.find(d->name);
      if (it != outputs.end()) v = &*it;
    }
    if (v == nullptr) {
      return base::Fail(fmt::format("required output {} not found in step results", Q(d->name)));
    }
    const std::string kind = DescribeValueType(*v);
    const std::string& t = d->type;
    bool ok = true;
    if (t == "string") {
      ok = v->is_string();
    } else if (t == "number") {
      ok = v->is_number();
    } else if (t == "boolean") {
      ok = v->is_boolean();
    } else if (t == "object") {
      ok = v->is_object();
    } else if (t == "array") {
      // Binary data passes as an array here, which lets an output of type "array" carry the
      // "bytes" format.
      ok = v->is_array() || v->is_binary();
    } else {
      return base::Fail(fmt::format("output {}: unknown type {}", Q(d->name), Q(t)));
    }
    if (!ok) return base::Fail(fmt::format("output {}: expected {}, got {}", Q(d->name), t, kind));
    const std::string& f = d->format;
    // "json" adds nothing to the type check. The other formats narrow it: an "object" output with
    // format "text" passes the type check and fails here.
    if (f == "json") {
    } else if (f == "text") {
      if (!v->is_string()) {
        return base::Fail(
            fmt::format("output {}: text format expects string, got {}", Q(d->name), kind));
      }
    } else if (f == "bytes") {
      if (!v->is_string() && !v->is_binary()) {
        return base::Fail(fmt::format("output {}: bytes format expects string or bytes, got {}",
                                      Q(d->name), kind));
      }
    } else if (f == "csv") {
      if (!v->is_array() && !v->is_string()) {
        return base::Fail(
            fmt::format("output {}: CSV format expects array or string, got {}", Q(d->name), kind));
      }
    } else {
      return base::Fail(fmt::format("output {}: unknown format {}", Q(d->name), Q(f)));
    }
    // Of the schema only its "required" list is read; other keywords have no effect. Once that
    // list exists, even empty, the value must be an object.
    if (d->schema.is_object() && !d->schema.empty()) {
      auto req = d->schema.find("required");
      if (req != d->schema.end() && req->is_array()) {
        if (!v->is_object()) {
          return base::Fail(fmt::format("output {}: schema validation requires object type, got {}",
                                        Q(d->name), kind));
        }
        for (const Value& key : *req) {
          if (!key.is_string()) continue;
          if (!v->contains(key.get<std::string>())) {
            return base::Fail(fmt::format("output {}: required field {} not found in schema",
                                          Q(d->name), Q(key.get<std::string>())));
          }
        }
      }
    }
  }
  return base::Ok();
}

// One missing source does not fail the mapping, so it can run while some steps have no outputs
// yet. Outputs already on the execution stay unless a definition of the same name yields a value;
// a skipped one leaves the old value in place.
base::Status OutputMapperImpl::MapOutputs(WorkflowExecution* execution,
                                          const WorkflowDefinition* definition,
                                          const std::vector<WorkflowExecutionStep>& steps) const {
  if (execution == nullptr) return base::Fail("execution cannot be nil");
  if (definition == nullptr) return base::Fail("workflow definition cannot be nil");
  if (definition->workflow_outputs.empty()) return base::Ok();
  std::map<std::string, const Value*> by_step;
  for (const auto& s : steps) {
    // Steps whose outputs are not an object are left out and later read as "not found". When a
    // step name occurs twice, the later record in `steps` wins. The pointers borrow from `steps`.
    if (s.outputs.is_object()) by_step[s.step_name] = &s.outputs;
  }
  if (!execution->outputs.is_object()) execution->outputs = Value::object();
  for (const auto& d : definition->workflow_outputs) {
    if (!d || d->name.empty()) continue;
    auto value = ExtractOutputValue(*d, by_step);
    if (!value) {
      log::Debug()
          .Str("workflow_output", d->name)
          .Str("step_id", d->step_id)
          .Str("field", d->field)
          .Err(value.error())
          .Msg("skipping workflow output mapping; source not available");
      continue;
    }
    execution->outputs[d->name] = std::move(*value);
  }
  return base::Ok();
}

// An empty expression falls back to MapOutputs; otherwise the definition must still be non-null,
// but its declared outputs are not used. Parse and evaluation errors return before the execution's
// outputs are touched.
base::Status OutputMapperImpl::MapOutputsWithExpression(
    WorkflowExecution* execution, const WorkflowDefinition* definition,
    const std::vector<WorkflowExecutionStep>& steps, std::string_view expression) const {
  if (execution == nullptr) return base::Fail("execution cannot be nil");
  if (definition == nullptr) return base::Fail("workflow definition cannot be nil");
  if (expression.empty()) return MapOutputs(execution, definition, steps);
  ExecutionContext env{execution->inputs, Value::object(), Value::object()};
  for (const auto& s : steps) {
    // The extra "outputs" level means an expression reaches a step's field through the step's name
    // and then "outputs", not directly under the name.
    if (s.outputs.is_object()) env.steps[s.step_name] = Value{{"outputs", s.outputs}};
  }
  auto parsed = parser_->Parse(expression);
  if (!parsed) return base::Fail(base::Wrap("failed to parse output expression", parsed.error()));
  auto value = resolver_->Resolve(*parsed, env);
  if (!value) {
    return base::Fail(base::Wrap("failed to evaluate output expression", value.error()));
  }
  if (!execution->outputs.is_object()) execution->outputs = Value::object();
  execution->outputs["result"] = std::move(*value);
  return base::Ok();
}

// Best effort by design of its signature: it returns nothing, so a failed read or mapping leaves
// only a log entry, and a null argument returns silently. A failed read leaves the execution's
// outputs as they were.
void MapAvailableWorkflowOutputs(const base::Context& ctx, WorkflowExecutionStepRepository* steps,
                                 const OutputMapper* mapper, WorkflowExecution* execution,
                                 const WorkflowDefinition* definition) {
  if (steps == nullptr || mapper == nullptr || execution == nullptr || definition == nullptr) {
    return;
  }
  auto list = steps->ListByExecution(ctx, execution->id);
  if (!list) {
    log::Ctx(ctx)
        .Error()
        .Err(list.error())
        .Str("execution_id", execution->id)
        .Msg("failed to refresh steps for output mapping");
    return;
  }
  if (auto st = mapper->MapOutputs(execution, definition, *list); !st) {
    log::Ctx(ctx)
        .Error()
        .Err(st.error())
        .Str("execution_id", execution->id)
        .Msg("failed to map workflow outputs");
  }
}

std::set<std::string> BareStepInputRefsInString(std::string_view text,
                                                const std::set<std::string>& names) {
  // Compiled once and shared; matching on a const RE2 is thread-safe. Only blanks may surround the
  // name, so "{{ steps.a }}" does not match because of the dot.
  static const RE2 kBare(R"(\{\{\s*([A-Za-z_][A-Za-z0-9_]*)\s*\}\})");
  std::set<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  std::string name;
  // Each call moves `input` past the match, which ends the loop. With names {a}, the text "{{ a }}
  // {{ b }} {{a}}" captures a, b and a, and gives the set {a}.
  while (RE2::FindAndConsume(&input, kBare, &name)) {
    if (names.contains(name)) out.insert(name);
  }
  return out;
}

// The three child fields are set whatever the child's state, so a child without object outputs
// still yields them.
Value MapSubworkflowStepOutputs(const WorkflowExecution& child, const StepDefinition* step) {
  Value out = {{"subworkflow_execution_id", child.id},
               {"subworkflow_workflow_id", child.workflow_id},
               {"subworkflow_state", child.state}};
  if (!child.outputs.is_object()) return out;
  bool declared = false;
  if (step != nullptr) {
    for (const auto& d : step->outputs) {
      if (!d) continue;
      // Set even when the child lacks this output. A step that declares only missing outputs thus
      // gets just the three child fields, not the copy of everything below, and the gap stays
      // visible to ValidateStepOutputs.
      declared = true;
      auto it = child.outputs.find(d->name);
      if (it != child.outputs.end()) out[d->name] = *it;
    }
  }
  if (!declared) {
    for (auto it = child.outputs.begin(); it != child.outputs.end(); ++it) out[it.key()] = *it;
  }
  return out;
}

// Returns two lists with one entry per child, in the order of `children`, so an index means the
// same child in both. With the output n, a successful child holding n = 3 and a failed one without
// a message, the results are {n: 3} and {n: null, subworkflow_error: "subworkflow execution
// failed"}.
std::pair<Value, Value> MapLoopStepResults(const std::vector<WorkflowExecution>& children,
                                           const WorkflowDefinition* child_definition,
                                           std::string_view child_workflow_id) {
  std::vector<std::string> names;
  if (child_definition != nullptr) {
    std::set<std::string> seen;
    // `seen` drops repeated names while `names` keeps the order of declaration. Without a child
    // definition there are no names, and a successful child's row is empty.
    for (const auto& o : child_definition->workflow_outputs) {
      if (o && !o->name.empty() && seen.insert(o->name).second) names.push_back(o->name);
    }
  }
  std::string recorded(base::TrimSpace(child_workflow_id));
  Value results = Value::array();
  Value executions = Value::array();
  for (size_t i = 0; i < children.size(); ++i) {
    const WorkflowExecution& c = children[i];
    Value row = Value::object();
    bool failed = c.state == kStateFailed || c.state == kStateCancelled;
    for (const auto& n : names) {
      // Starts as null, so every row has all the names. Outputs a failed or cancelled child may
      // have written are deliberately not copied.
      Value v;
      if (!failed && c.outputs.is_object()) {
        if (auto it = c.outputs.find(n); it != c.outputs.end()) v = *it;
      }
      row[n] = v;
    }
    if (failed) {
      std::string message(base::TrimSpace(c.error_message));
      // A blank message is replaced so that a failed row always carries a readable error.
      if (message.empty()) {
        message = c.state == kStateCancelled ? "subworkflow execution cancelled"
                                             : "subworkflow execution failed";
      }
      row["subworkflow_error"] = message;
    }
    results.push_back(std::move(row));
    // The workflow id passed in takes precedence; the child's own id is used only when that one is
    // blank after trimming.
    executions.push_back(
        {{"index", i},
         {"subworkflow_execution_id", c.id},
         {"subworkflow_state", c.state},
         {"subworkflow_workflow_id", recorded.empty() ? c.workflow_id : recorded}});
  }
  return {results, executions};
}

}  // namespace tallowfen::workflow
