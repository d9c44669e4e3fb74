// Workflow definitions: the records a definition document is read into, the findings of its
// checks, and the error values of the workflow engine.
//
// A definition is one YAML document stored in the `yaml` field of a `wf_workflow_definitions`
// record. Keys not listed here are ignored when it is read. A loaded definition is shared
// read-only by everything that runs it; all types here are plain values without locks (safe to
// read from several threads, not to change while others read).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace tallowfen::workflow {

// Any YAML value (text, number, boolean, list, mapping or null) as it was read.
using Value = nlohmann::json;

// ---- Records of the document ---------------------------------------------------------------

struct ScheduleSpec {
  std::string cron_expression;
  std::string timezone;  // empty means "UTC"
};

struct EventPattern {
  std::string event_type;
  Value conditions;  // a mapping, or null when absent
};

struct TriggerConfig {
  std::string kind;  // "manual", "scheduled", "event", "webhook"
  std::vector<std::string> contexts;
  std::optional<ScheduleSpec> schedule;
  std::optional<EventPattern> event_pattern;
};

struct ValidationRule {
  std::optional<double> min;
  std::optional<double> max;
  std::optional<int64_t> min_length;
  std::optional<int64_t> max_length;
  std::string pattern;
  std::vector<Value> enum_values;  // the key `enum`
  Value schema;                    // a mapping, or null when absent
};

struct RetryPolicy {
  int64_t max_attempts = 0;
  std::string backoff;
  int64_t initial_delay = 0;
  int64_t max_delay = 0;
};

struct InputDefinition {
  std::string name;
  std::string type;
  bool required = false;
  Value default_value;  // the key `default`; null when absent
  std::string description;
  std::optional<ValidationRule> validation;
  std::optional<std::string> lookup;
  std::vector<std::string> allowed_values;
};

struct StepInputDefinition {
  std::string name;
  std::string type;
  std::string value_source;  // "provided" (also when empty) or "from_expression"
  std::string expression;
  bool required = false;
  Value default_value;  // the key `default`; null when absent
  std::string description;
  std::optional<ValidationRule> validation;
};

struct StepOutputDefinition {
  std::string name;
  std::string type;
  std::string format;
  std::string description;
  Value schema;  // a mapping, or null when absent
};

struct OutputDefinition {
  std::string name;
  std::string step_id;  // a step's name
  std::string field;    // one of that step's declared outputs
};

struct StepDefinition {
  std::string name;
  std::string description;
  std::string kind;
  Value config = Value::object();  // always a mapping once checked
  // Entries are empty where the document has a null entry.
  std::vector<std::optional<StepInputDefinition>> inputs;
  std::vector<std::optional<StepOutputDefinition>> outputs;
  std::string save_as;
  std::string on_error;
  std::optional<int64_t> timeout;
  std::optional<RetryPolicy> retry;
};

struct ErrorHandlingConfig {
  std::string mode;
};

struct WorkflowDefinition {
  std::string id;  // the record id; not read from the document
  std::string name;
  std::string description;
  std::string version;
  std::string account_id;  // the owning account; not read from the document
  std::string scope;
  std::optional<TriggerConfig> trigger;
  // Entries are empty where the document has a null entry.
  std::vector<std::optional<StepDefinition>> steps;
  std::vector<std::optional<InputDefinition>> workflow_inputs;
  std::vector<std::optional<OutputDefinition>> workflow_outputs;
  std::optional<ErrorHandlingConfig> error_handling;
  std::vector<std::string> tags;
  bool enabled = false;                  // an absent key disables the definition
  std::optional<base::Time> updated_at;  // the record's last update; not read from the document
};

// ---- Findings ------------------------------------------------------------------------------

// One problem of a definition: where (YAML keys joined by ".", list positions in brackets,
// "root" for the whole document) and what.
struct ValidationError {
  std::string path;
  std::string message;

  // "<path>: <message>"
  std::string Text() const;
  bool operator==(const ValidationError&) const = default;
};

struct ValidationErrors {
  std::vector<ValidationError> errors;

  bool HasErrors() const { return !errors.empty(); }
  void Add(std::string path, std::string message);
  void Append(const ValidationErrors& other);
  // "validation errors: a: x; b: y", or "no validation errors".
  std::string Text() const;
  // [{"path": ..., "message": ...}, ...]
  nlohmann::ordered_json ToJson() const;
};

// ---- Error values --------------------------------------------------------------------------
//
// Each is the payload of a base::Error whose text is the one given below; callers tell them
// apart with base::As<T>(err).

// "workflow '<name>' validation failed: <errors>"
struct WorkflowValidationError {
  std::string workflow_name;
  ValidationErrors errors;
  std::string Text() const;
};
// "workflow execution '<id>' not found"
struct ExecutionNotFoundError {
  static constexpr base::ErrorKind kKind = base::ErrorKind::kNotFound;
  std::string execution_id;
  std::string Text() const;
};
// "cannot transition execution '<id>' from '<current>' to '<new>'"
struct InvalidExecutionStateTransitionError {
  std::string execution_id;
  std::string current;
  std::string next;
  std::string Text() const;
};
// "workflow step execution '<id>' not found"
struct StepExecutionNotFoundError {
  static constexpr base::ErrorKind kKind = base::ErrorKind::kNotFound;
  std::string step_id;
  std::string Text() const;
};
// "cannot transition step '<id>' from '<current>' to '<new>'"
struct InvalidStepStateTransitionError {
  static constexpr base::ErrorKind kKind = base::ErrorKind::kConflict;
  std::string step_id;
  std::string current;
  std::string next;
  std::string Text() const;
};
// "execution '<id>' does not belong to workflow '<id>' (belongs to '<id>')"
struct ExecutionMismatchError {
  static constexpr base::ErrorKind kKind = base::ErrorKind::kInvalid;
  std::string execution_id;
  std::string workflow_id;
  std::string actual_workflow_id;
  std::string Text() const;
};
// "insufficient permissions to <operation> <resource>"
struct InsufficientPermissionsError {
  static constexpr base::ErrorKind kKind = base::ErrorKind::kRefused;
  std::string operation;
  std::string resource;
  std::string Text() const;
};
// The warning itself.
struct CancellationWarningError {
  std::string warning;
  std::string Text() const { return warning; }
  const std::string& WarningMessage() const { return warning; }
};
// "sub-workflow with id "<id>" not found" when the id is set, else the name form.
struct SubworkflowNotFoundError {
  std::string workflow_id;
  std::string workflow_name;
  std::string Text() const;
};
// "sub-workflow "<name>" is disabled"
struct SubworkflowDisabledError {
  std::string workflow_id;
  std::string name;
  std::string Text() const;
};
// "circular sub-workflow reference involving workflow "<id>""
struct SubworkflowCycleError {
  std::string workflow_id;
  std::vector<std::string> cycle_path;
  std::string Text() const;
};

// The error carrying `value` as its payload, with the value's text and the kind the payload
// type names (its kKind; unset for a type without one).
template <class T>
base::Error ToError(T value) {
  std::string text = value.Text();
  if constexpr (requires { T::kKind; })
    return base::Error::WithPayload(std::move(text), std::move(value), T::kKind);
  else
    return base::Error::WithPayload(std::move(text), std::move(value));
}

// ---- Helpers shared by the checks ----------------------------------------------------------

// True for "^[a-zA-Z_][a-zA-Z0-9_]*$".
bool IsIdentifier(std::string_view text);
// "must start with a letter or underscore and contain only letters, digits, and underscores"
inline constexpr std::string_view kIdentifierPhrase =
    "must start with a letter or underscore and contain only letters, digits, and underscores";

// The text form of a value: empty for null, the text itself, else its default rendering (a
// number in its shortest decimal form, a boolean as true or false, a list or mapping as JSON).
std::string TextForm(const Value& value);
// A number in its shortest decimal form (3, 2.5, 1e+21).
std::string FormatNumber(double value);

// The longest definition text accepted anywhere (the `yaml` field's limit), in characters.
inline constexpr size_t kMaxDefinitionChars = 120000;

}  // namespace tallowfen::workflow
