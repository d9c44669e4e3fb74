// Decoders for checking what the mail builder wrote.
#pragma once

#include <string>
#include <string_view>

namespace tallowfen::testing {

std::string DecodeBase64(std::string_view in);  // ignores line breaks
std::string DecodeQuotedPrintable(std::string_view in);
// Joins "=?UTF-8?B?...?=" words (and plain text between them, minus folding) back into text.
std::string DecodeHeaderText(std::string_view in);
// The value of header `name` in `message` (unfolded, raw), or "".
std::string HeaderValue(std::string_view message, std::string_view name);

}  // namespace tallowfen::testing
