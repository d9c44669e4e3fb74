/*
 * Renders the engine's error values and validation findings as text or JSON, and holds the shared
 * rules for identifiers and number text. The Text methods only format their own fields. ToError in
 * the header calls Text once while wrapping a value, so the message is fixed at that moment.
 * TextForm passes floating-point numbers on to FormatNumber.
 */
#include "workflow/definition.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"

namespace tallowfen::workflow {

std::string ValidationError::Text() const { return fmt::format("{}: {}", path, message); }

void ValidationErrors::Add(std::string path, std::string message) {
  errors.push_back(ValidationError{std::move(path), std::move(message)});
}

// Copies the findings to the end; order is kept and duplicates stay.
void ValidationErrors::Append(const ValidationErrors& other) {
  errors.insert(errors.end(), other.errors.begin(), other.errors.end());
}

std::string ValidationErrors::Text() const {
  if (errors.empty()) return "no validation errors";
  std::string out = "validation errors: ";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += "; ";
    out += errors[i].Text();
  }
  return out;
}

nlohmann::ordered_json ValidationErrors::ToJson() const {
  // Starting from an explicit array makes an empty list come out as [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ValidationError& e : errors) {
    out.push_back({{"path", e.path}, {"message", e.message}});
  }
  return out;
}

std::string WorkflowValidationError::Text() const {
  return fmt::format("workflow '{}' validation failed: {}", workflow_name, errors.Text());
}

std::string ExecutionNotFoundError::Text() const {
  return fmt::format("workflow execution '{}' not found", execution_id);
}

std::string InvalidExecutionStateTransitionError::Text() const {
  return fmt::format("cannot transition execution '{}' from '{}' to '{}'", execution_id, current,
                     next);
}

std::string StepExecutionNotFoundError::Text() const {
  return fmt::format("workflow step execution '{}' not found", step_id);
}

std::string InvalidStepStateTransitionError::Text() const {
  return fmt::format("cannot transition step '{}' from '{}' to '{}'", step_id, current, next);
}

std::string ExecutionMismatchError::Text() const {
  return fmt::format("execution '{}' does not belong to workflow '{}' (belongs to '{}')",
                     execution_id, workflow_id, actual_workflow_id);
}

std::string InsufficientPermissionsError::Text() const {
  return fmt::format("insufficient permissions to {} {}", operation, resource);
}

// The id wins when both are set.
std::string SubworkflowNotFoundError::Text() const {
  if (!workflow_id.empty()) {
    return fmt::format("sub-workflow with id {} not found", base::Quote(workflow_id));
  }
  return fmt::format("sub-workflow with name {} not found", base::Quote(workflow_name));
}

std::string SubworkflowDisabledError::Text() const {
  return fmt::format("sub-workflow {} is disabled", base::Quote(name));
}

// The route in `cycle_path` is not part of the text; callers that need it read the payload.
std::string SubworkflowCycleError::Text() const {
  return fmt::format("circular sub-workflow reference involving workflow {}",
                     base::Quote(workflow_id));
}

bool IsIdentifier(std::string_view text) {
  if (text.empty()) return false;
  // Plain ASCII ranges, independent of the locale, so a byte of a multi-byte character fails.
  // "step_1" passes, "1step" fails on its first character and "a-b" in the loop.
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(text[0])) return false;
  for (char c : text) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string FormatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Whole numbers below 1e21 are written out in full; the shortest form would turn 100000 into
  // "1e+05". At most 21 digits and a sign result, which fits the buffer.
  if (value == std::trunc(value) && std::fabs(value) < 1e21) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, 0);
    return std::string(buf, end);
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  // std::to_chars writes no terminating zero, so the string is built from the range up to `end`.
  return std::string(buf, end);
}

// Null and an empty text both give "", so callers cannot tell them apart from the result.
std::string TextForm(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "";
    case Value::value_t::string:
      return value.get<std::string>();
    case Value::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    // Unsigned values have their own case because they can exceed the int64_t range.
    case Value::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case Value::value_t::number_float:
      return FormatNumber(value.get<double>());
    default:
      return base::DumpJson(value);
  }
}

}  // namespace tallowfen::workflow
