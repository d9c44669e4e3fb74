/*
 * Builds two matching JSON values: a schema made from small declarative helpers, and the rendering
 * of a definition that is checked against it. Each helper yields a named property, Record gathers
 * properties into an object schema, and larger records nest smaller ones. The instance side
 * mirrors that nesting with one function per record. Both sides spell the keys by hand and must
 * change together: the schema tolerates unknown keys, so an optional key renamed on one side only
 * would go unchecked without an error.
 */
#include "workflow/definition_schema.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace tallowfen::workflow {
namespace {

using json = nlohmann::json;

// ---- Declarations --------------------------------------------------------------------------

struct TextRule {
  // Acts in two places: Text adds minLength 1 to the property, and Record lists the name among the
  // parent's required keys.
  bool required = false;
  // JSON Schema counts characters here, not bytes.
  size_t max = 0;  // 0: no limit
  std::vector<std::string> values;
  // JSON Schema patterns match anywhere in the text, so a rule for the whole text needs its own ^
  // and $.
  std::string pattern;
};

// A property on its way into Record. The required flag travels beside the schema because JSON
// Schema lists required names on the enclosing object, not on the property.
struct Field {
  std::string name;
  json schema;
  bool required = false;
};

// Writes only the keywords whose rule is set. For example {.required = true, .max = 100} gives
// type string, minLength 1 and maxLength 100, with no enum or pattern.
Field Text(std::string name, TextRule rule = {}) {
  json s = {{"type", "string"}};
  if (rule.required) s["minLength"] = 1;
  if (rule.max > 0) s["maxLength"] = rule.max;
  if (!rule.values.empty()) s["enum"] = rule.values;
  if (!rule.pattern.empty()) s["pattern"] = rule.pattern;
  return Field{std::move(name), std::move(s), rule.required};
}

// Both bounds are inclusive, and an empty optional leaves that side open. The field is never
// required, so an absent number passes while a present one must be in range.
Field Integer(std::string name, std::optional<int64_t> min, std::optional<int64_t> max) {
  json s = {{"type", "integer"}};
  if (min) s["minimum"] = *min;
  if (max) s["maximum"] = *max;
  return Field{std::move(name), std::move(s), false};
}

Field Number(std::string name, std::optional<double> min) {
  json s = {{"type", "number"}};
  if (min) s["minimum"] = *min;
  return Field{std::move(name), std::move(s), false};
}

Field Boolean(std::string name) { return Field{std::move(name), {{"type", "boolean"}}, false}; }
Field Mapping(std::string name) { return Field{std::move(name), {{"type", "object"}}, false}; }
// An empty object is the schema that accepts any value; a default-constructed json would be null,
// which is not a schema.
Field AnyValue(std::string name) { return Field{std::move(name), json::object(), false}; }

struct ListRule {
  size_t min = 0;
  size_t max = 0;  // 0: no limit
  bool unique = false;
};

// The items schema applies to each entry. The list itself is never required, so a minimum length
// takes effect only when the key is present, which the instance side ensures by writing its lists
// even when empty.
Field List(std::string name, json items, ListRule rule = {}) {
  json s = {{"type", "array"}, {"items", std::move(items)}};
  if (rule.min > 0) s["minItems"] = rule.min;
  if (rule.max > 0) s["maxItems"] = rule.max;
  if (rule.unique) s["uniqueItems"] = true;
  return Field{std::move(name), std::move(s), false};
}

// Turns the fields into an object schema, splitting each into its property and, if flagged, its
// entry in the required list.
json Record(std::initializer_list<Field> fields) {
  json s = {{"type", "object"}, {"properties", json::object()}};
  json required = json::array();
  for (const Field& f : fields) {
    s["properties"][f.name] = f.schema;
    if (f.required) required.push_back(f.name);
  }
  // Left out when nothing is required, since draft 4 of JSON Schema does not allow an empty
  // required list.
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

// The flag says whether the record itself must be present. A trigger without Schedule passes, but
// once Schedule is there its own required CronExpression must be too.
Field RecordField(std::string name, json record, bool required) {
  return Field{std::move(name), std::move(record), required};
}

// Shared by workflow inputs, step inputs and step outputs, so the three accept the same types. It
// is built during static initialization, so DefinitionSchemaDocument must not be called from
// another file's static initializer.
const std::vector<std::string> kValueTypes = {"string", "number", "boolean", "object", "array"};

// Each limit is checked by itself; no relation between a minimum and its maximum is expressed
// here.
json ValidationRuleSchema() {
  return Record({Number("Min", 0.0), Number("Max", std::nullopt), Integer("MinLength", 0, {}),
                 Integer("MaxLength", 0, {}), Text("Pattern"), List("Enum", json::object()),
                 Mapping("Schema")});
}

// ---- Instance ------------------------------------------------------------------------------

void PutText(json& o, const char* key, const std::string& value) {
  // Leaving out empty text matters for optional fields too: an empty ValueSource written as ""
  // would fail its enum, while a missing key passes.
  if (!value.empty()) o[key] = value;
}

void PutValue(json& o, const char* key, const Value& value) {
  // A null written under a Mapping key would fail the object type, so an unset value has to be a
  // missing key.
  if (!value.is_null()) o[key] = value;
}

// Always an array, with empty strings kept, so length rules see the real number of entries.
json TextList(const std::vector<std::string>& values) {
  json out = json::array();
  for (const std::string& v : values) out.push_back(v);
  return out;
}

json RuleInstance(const ValidationRule& r) {
  json o = json::object();
  // These test for presence, not for zero: a minimum of 0 is written out, and only an unset one is
  // left out.
  if (r.min) o["Min"] = *r.min;
  if (r.max) o["Max"] = *r.max;
  if (r.min_length) o["MinLength"] = *r.min_length;
  if (r.max_length) o["MaxLength"] = *r.max_length;
  PutText(o, "Pattern", r.pattern);
  o["Enum"] = json(r.enum_values);
  PutValue(o, "Schema", r.schema);
  return o;
}

// Renders a list whose entries may be null. A null entry stays in place and fails the object type
// of the items, and the entries after it keep their index in any reported location.
template <class T, class Fn>
json Entries(const std::vector<std::optional<T>>& list, Fn fn) {
  json out = json::array();
  for (const std::optional<T>& e : list) out.push_back(e ? fn(*e) : json());
  return out;
}

json InputInstance(const InputDefinition& in) {
  json o = json::object();
  PutText(o, "Name", in.name);
  PutText(o, "Type", in.type);
  o["Required"] = in.required;
  PutValue(o, "Default", in.default_value);
  PutText(o, "Description", in.description);
  if (in.validation) o["Validation"] = RuleInstance(*in.validation);
  // An unset lookup and an empty one look the same to the schema: both leave the key out.
  if (in.lookup && !in.lookup->empty()) o["Lookup"] = *in.lookup;
  o["AllowedValues"] = TextList(in.allowed_values);
  return o;
}

json StepInputInstance(const StepInputDefinition& in) {
  json o = json::object();
  PutText(o, "Name", in.name);
  PutText(o, "Type", in.type);
  PutText(o, "ValueSource", in.value_source);
  PutText(o, "Expression", in.expression);
  o["Required"] = in.required;
  PutValue(o, "Default", in.default_value);
  PutText(o, "Description", in.description);
  if (in.validation) o["Validation"] = RuleInstance(*in.validation);
  return o;
}

json StepOutputInstance(const StepOutputDefinition& out) {
  json o = json::object();
  PutText(o, "Name", out.name);
  PutText(o, "Type", out.type);
  PutText(o, "Format", out.format);
  PutText(o, "Description", out.description);
  PutValue(o, "Schema", out.schema);
  return o;
}

json OutputInstance(const OutputDefinition& out) {
  json o = json::object();
  PutText(o, "Name", out.name);
  PutText(o, "StepID", out.step_id);
  PutText(o, "Field", out.field);
  return o;
}

json StepInstance(const StepDefinition& s) {
  json o = json::object();
  PutText(o, "Name", s.name);
  PutText(o, "Description", s.description);
  PutText(o, "Kind", s.kind);
  // Anything but an object is shown as an empty object, so this check does not report a config of
  // the wrong type.
  o["Config"] = s.config.is_object() ? s.config : json::object();
  o["Inputs"] = Entries(s.inputs, StepInputInstance);
  o["Outputs"] = Entries(s.outputs, StepOutputInstance);
  PutText(o, "SaveAs", s.save_as);
  PutText(o, "OnError", s.on_error);
  if (s.timeout) o["Timeout"] = *s.timeout;
  // The three numbers are written even when zero, so a retry with max_attempts 0 fails the minimum
  // of 1 instead of passing as absent. An empty backoff is left out and reported as missing.
  if (s.retry) {
    o["Retry"] = {{"MaxAttempts", s.retry->max_attempts},
                  {"InitialDelay", s.retry->initial_delay},
                  {"MaxDelay", s.retry->max_delay}};
    PutText(o["Retry"], "Backoff", s.retry->backoff);
  }
  return o;
}

}  // namespace

// Assembled from the inside out, since Record copies the finished schemas of its fields. It
// depends on constants alone, so each call yields the same document.
json DefinitionSchemaDocument() {
  json schedule = Record(
      {Text("CronExpression", {.required = true, .max = 100}), Text("Timezone", {.max = 50})});
  json event_pattern =
      Record({Text("EventType", {.required = true, .max = 100}), Mapping("Conditions")});
  // Kind is not tied to the other fields: a scheduled trigger without Schedule passes this schema.
  // An empty Contexts list fails its minimum of 1, because the instance always writes the list.
  json trigger = Record({
      Text("Kind", {.required = true, .values = {"manual", "scheduled", "event", "webhook"}}),
      List("Contexts", {{"type", "string"}}, {.min = 1, .unique = true}),
      RecordField("Schedule", schedule, false),
      RecordField("EventPattern", event_pattern, false),
  });
  // The two delays are limited separately, so an InitialDelay of 300 with a MaxDelay of 1 passes
  // here.
  json retry = Record({
      Integer("MaxAttempts", 1, 10),
      Text("Backoff", {.required = true, .values = {"linear", "exponential"}}),
      Integer("InitialDelay", 1, 300),
      Integer("MaxDelay", 1, 3600),
  });
  json input = Record({
      Text("Name", {.required = true, .max = 100}),
      Text("Type", {.required = true, .values = kValueTypes}),
      Boolean("Required"),
      AnyValue("Default"),
      Text("Description", {.max = 500}),
      RecordField("Validation", ValidationRuleSchema(), false),
      Text("Lookup"),
      List("AllowedValues", {{"type", "string"}}, {.max = 50}),
  });
  json step_input = Record({
      Text("Name", {.required = true, .max = 100}),
      Text("Type", {.required = true, .values = kValueTypes}),
      Text("ValueSource", {.values = {"provided", "from_expression"}}),
      Text("Expression"),
      Boolean("Required"),
      AnyValue("Default"),
      Text("Description", {.max = 500}),
      RecordField("Validation", ValidationRuleSchema(), false),
  });
  json step_output = Record({
      Text("Name", {.required = true, .max = 100}),
      Text("Type", {.required = true, .values = kValueTypes}),
      Text("Format", {.required = true, .values = {"json", "csv", "text", "bytes"}}),
      Text("Description", {.max = 500}),
      Mapping("Schema"),
  });
  // StepID need only be non-empty text of at most 100 characters; whether it names a step of the
  // workflow is not tested here.
  json output = Record({
      Text("Name", {.required = true, .max = 100}),
      Text("StepID", {.required = true, .max = 100}),
      Text("Field", {.required = true, .max = 100}),
  });
  json step = Record({
      Text("Name", {.required = true, .max = 200}),
      Text("Description", {.max = 1000}),
      Text("Kind", {.required = true,
                    .values = {"tool", "agent", "subworkflow", "human_approval", "mcp_tool",
                               "condition", "loop"}}),
      Mapping("Config"),
      List("Inputs", step_input),
      List("Outputs", step_output),
      Text("SaveAs", {.max = 100}),
      Text("OnError", {.required = true, .values = {"fail", "skip", "default_value"}}),
      Integer("Timeout", 1, 3600),
      RecordField("Retry", retry, false),
  });
  json error_handling = Record({Text("Mode", {.required = true})});
  // Version must be three dot-separated numbers: "1.2.3" passes, while "1.2" and "v1.2.3" fail.
  return Record({
      Text("Name"),
      Text("Description"),
      Text("Version", {.required = true, .pattern = R"(^[0-9]+\.[0-9]+\.[0-9]+$)"}),
      Text("Scope", {.required = true, .values = {"account", "workspace", "document"}}),
      RecordField("Trigger", trigger, true),
      List("Steps", step, {.min = 1}),
      List("WorkflowInputs", input),
      List("WorkflowOutputs", output),
      RecordField("ErrorHandling", error_handling, true),
      List("Tags", {{"type", "string"}}),
      Boolean("Enabled"),
  });
}

// Mirrors DefinitionSchemaDocument key by key. It never rejects anything itself: problems in the
// definition show up as missing, null or out-of-range values for the schema to report.
json DefinitionSchemaInstance(const WorkflowDefinition& d) {
  json o = json::object();
  PutText(o, "Name", d.name);
  PutText(o, "Description", d.description);
  PutText(o, "Version", d.version);
  PutText(o, "Scope", d.scope);
  // An absent trigger leaves out the key and is reported as one missing record. A present but
  // empty one becomes an object with an empty Contexts list, so the findings point inside it.
  if (d.trigger) {
    json t = json::object();
    PutText(t, "Kind", d.trigger->kind);
    t["Contexts"] = TextList(d.trigger->contexts);
    if (d.trigger->schedule) {
      json s = json::object();
      PutText(s, "CronExpression", d.trigger->schedule->cron_expression);
      PutText(s, "Timezone", d.trigger->schedule->timezone);
      t["Schedule"] = std::move(s);
    }
    if (d.trigger->event_pattern) {
      json e = json::object();
      PutText(e, "EventType", d.trigger->event_pattern->event_type);
      PutValue(e, "Conditions", d.trigger->event_pattern->conditions);
      t["EventPattern"] = std::move(e);
    }
    o["Trigger"] = std::move(t);
  }
  // A workflow without steps yields an empty list, which fails the minimum of one entry.
  o["Steps"] = Entries(d.steps, StepInstance);
  o["WorkflowInputs"] = Entries(d.workflow_inputs, InputInstance);
  o["WorkflowOutputs"] = Entries(d.workflow_outputs, OutputInstance);
  if (d.error_handling) {
    json e = json::object();
    PutText(e, "Mode", d.error_handling->mode);
    o["ErrorHandling"] = std::move(e);
  }
  o["Tags"] = TextList(d.tags);
  o["Enabled"] = d.enabled;
  return o;
}

}  // namespace tallowfen::workflow
