// The semantic check of a definition that passed the structural check: unique names,
// references between inputs, steps and outputs, the expressions inside values, the
// configuration each step kind needs, and a usable schedule for a scheduled trigger.
#pragma once

#include <re2/re2.h>

#include "workflow/definition.h"

namespace tallowfen::workflow {

// Thread-safe: immutable after construction (the compiled patterns are read-only).
class SemanticValidator {
 public:
  SemanticValidator();

  // The findings, in the order of the rules: workflow inputs, step names, step configuration,
  // step inputs and configuration templates, condition steps, loop steps, workflow outputs, the
  // scheduled trigger.
  ValidationErrors Validate(const WorkflowDefinition& definition) const;

  // The trimmed, non-empty contents of every "{{ ... }}" in a text.
  std::vector<std::string> AllExpressions(std::string_view text) const;
  // The trimmed content when the whole text is one expression.
  std::optional<std::string> WholeExpression(std::string_view text) const;

 private:
  RE2 expr_in_template_;
  RE2 whole_expr_;
};

}  // namespace tallowfen::workflow
