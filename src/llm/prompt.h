// Prompt templates: the texts that chunks and queries are turned into before they are embedded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/template.h"

namespace tallowfen::llm {

class PromptTemplate {
 public:
  // Compiles `text` under the name "prompt". With declared variables those are kept (a
  // difference to the variables found in the text is logged); without, the found ones. A text
  // that does not compile is logged and every Format of it fails.
  static PromptTemplate New(std::string_view text, std::vector<std::string> declared = {});

  // AppError "template_format_failed" "failed to format template: <cause>" on failure.
  base::Result<std::string> Format(const nlohmann::json& variables) const;
  const std::vector<std::string>& GetInputVariables() const { return variables_; }
  const std::string& GetTemplate() const { return text_; }

 private:
  std::vector<std::string> variables_;
  std::optional<base::Template> compiled_;
  std::optional<base::Error> parse_error_;
  std::string text_;
};

// The variables "{{.name}}" of a text, each once, in order of first appearance.
std::vector<std::string> ExtractTemplateVariables(std::string_view text);

const PromptTemplate& DocumentEmbeddingTemplate();  // title, content
const PromptTemplate& SearchQueryTemplate();        // content
const PromptTemplate& QuestionQueryTemplate();      // content
const PromptTemplate& FactCheckingQueryTemplate();  // content

}  // namespace tallowfen::llm
