// Rendering helpers of the log lines. Private to the logger.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"

namespace tallowfen::log::internal {

// Appends `text` as a JSON string. Control characters are escaped; every byte that is not part
// of valid UTF-8 becomes U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);
// Appends `,"key":` (no comma right after the opening brace).
void AppendKey(std::string& out, std::string_view key);
// A JSON number; NaN and infinities as the strings "NaN", "+Inf", "-Inf".
void AppendFloat(std::string& out, double value);
void AppendFloat32(std::string& out, float value);
// Milliseconds, as a JSON number.
void AppendDuration(std::string& out, base::Duration value);
// RFC 3339 in UTC with milliseconds: "2024-05-01T10:11:12.345Z".
std::string FormatTime(base::Time t);
// The part of a path after its last '/'.
std::string_view BaseName(std::string_view path);
// Lower-case hexadecimal digits of the bytes.
std::string HexText(std::string_view bytes);

}  // namespace tallowfen::log::internal
