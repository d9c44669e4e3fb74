/*
 * Turns template text into reusable prompts: variable names are pulled out with a regular
 * expression, the text is compiled once, and Format renders it with JSON values. Building a
 * template does not report failure; a compile error is kept in the object and surfaces when Format
 * is called. The fixed templates at the end are shared statics built on first use.
 */
#include "llm/prompt.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "errors/app_error.h"
#include "log/log.h"

namespace tallowfen::llm {

std::vector<std::string> ExtractTemplateVariables(std::string_view text) {
  // Only a bare {{.name}} matches, so in {{if .title}}{{.title}} the first action is passed over
  // and the second yields title.
  static const RE2 kVariable(R"(\{\{\s*\.([a-zA-Z_][a-zA-Z0-9_]*)\s*\}\})");
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  std::string name;
  // Each hit moves input past the match, which is what lets the loop end.
  while (RE2::FindAndConsume(&input, kVariable, &name)) {
    std::string trimmed(base::TrimSpace(name));
    if (std::find(out.begin(), out.end(), trimmed) == out.end()) out.push_back(trimmed);
  }
  return out;
}

PromptTemplate PromptTemplate::New(std::string_view text, std::vector<std::string> declared) {
  PromptTemplate t;
  t.text_ = std::string(text);
  std::vector<std::string> extracted = ExtractTemplateVariables(text);
  if (!declared.empty()) {
    // Sets ignore order and repeats, so declaring content before title for a text that uses title
    // first is no mismatch.
    std::set<std::string> a(extracted.begin(), extracted.end());
    std::set<std::string> b(declared.begin(), declared.end());
    if (a != b) {
      log::Error().Msgf("template variables mismatch: extracted [{}], provided [{}]",
                        fmt::join(extracted, " "), fmt::join(declared, " "));
    }
    t.variables_ = std::move(declared);
  } else {
    t.variables_ = std::move(extracted);
  }
  auto compiled = base::Template::Parse("prompt", text);
  if (compiled) {
    t.compiled_ = std::move(*compiled);
  } else {
    log::Error().Err(compiled.error()).Msg("Failed to parse template");
    t.parse_error_ = compiled.error();
  }
  return t;
}

base::Result<std::string> PromptTemplate::Format(const nlohmann::json& variables) const {
  auto fail = [](const base::Error& cause) {
    return base::Fail(
        errors::NewAppError("template_format_failed",
                            fmt::format("failed to format template: {}", cause.Text()), cause));
  };
  // The second message covers an object that did not come from New, where neither a compiled
  // template nor an error is set.
  if (!compiled_) return fail(parse_error_ ? *parse_error_ : base::Error("template not compiled"));
  auto out = compiled_->Execute(variables);
  if (!out) return fail(out.error());
  return out;
}

const PromptTemplate& DocumentEmbeddingTemplate() {
  // Initialised once, even with concurrent first callers, so the returned reference stays valid
  // until static destruction.
  static const PromptTemplate t =
      PromptTemplate::New("title: {{if .title}}{{.title}}{{else}}none{{end}} | text: {{.content}}",
                          {"title", "content"});
  return t;
}
const PromptTemplate& SearchQueryTemplate() {
  static const PromptTemplate t =
      PromptTemplate::New("task: search result | query: {{.content}}", {"content"});
  return t;
}
const PromptTemplate& QuestionQueryTemplate() {
  static const PromptTemplate t =
      PromptTemplate::New("task: question answering | query: {{.content}}", {"content"});
  return t;
}
const PromptTemplate& FactCheckingQueryTemplate() {
  static const PromptTemplate t =
      PromptTemplate::New("task: fact checking | query: {{.content}}", {"content"});
  return t;
}

}  // namespace tallowfen::llm
