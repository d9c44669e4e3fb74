// Query intent by fixed word lists and patterns; shared by every provider.
#pragma once

#include <string>
#include <string_view>

namespace tallowfen::llm {

class HeuristicQueryIntentRecognizer {
 public:
  // "search", "question" or "fact_checking"; never fails.
  std::string RecognizeQueryIntent(std::string_view query) const;
};

}  // namespace tallowfen::llm
