// Reading a JSON value out of the free-text reply of a language model.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tallowfen::util::llmjson {

// Decodes the reply as one JSON value. Tried in order, the first that decodes wins: the whole
// reply, trimmed; the inside of its first Markdown code fence, trimmed. A reply that is a JSON
// string literal decodes to that string (its inner text is not decoded again).
// Fails with "llmjson: empty content" when there is nothing to try, otherwise with
// "llmjson: " and the decoding error of the last text tried.
base::Result<nlohmann::json> UnmarshalJSONValue(std::string_view content);

// The texts UnmarshalJSONValue tries, in order (at most two, none empty, no repeats).
std::vector<std::string> CandidateStrings(std::string_view content);

// The trimmed inside of the first code fence: from after the opening three backticks and their
// info line (or a language name written directly before the content) to before the last three
// backticks. Empty when there is no fence or it holds nothing.
std::string ExtractMarkdownCodeBlock(std::string_view content);

}  // namespace tallowfen::util::llmjson
