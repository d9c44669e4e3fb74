// What every provider service answers the same way: prompt templates are rendered locally and
// query intent comes from the shared heuristic, never from a model call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "llm/intent.h"
#include "llm/prompt.h"
#include "llm/service.h"

namespace tallowfen::llm {

class ProviderBase : public Provider {
 public:
  base::Result<std::string> FormatEmbeddingTemplate(const PromptTemplate& tmpl,
                                                    const nlohmann::json& variables) override {
    return tmpl.Format(variables);
  }

  std::pair<std::string, std::optional<base::Error>> RecognizeQueryIntent(
      std::string_view query, const base::Context&) override {
    return {intent_.RecognizeQueryIntent(query), std::nullopt};
  }

 private:
  HeuristicQueryIntentRecognizer intent_;
};

}  // namespace tallowfen::llm
