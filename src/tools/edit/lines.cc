/*
 * Splits text into lines, edits, measures and searches those lines, spots embedded image data, and
 * builds the errors that report a bad range. SplitIntoLines produces the vector that the range
 * functions take, and JoinLines turns an edited one back into text. Edits return a new vector and
 * leave their input alone, so a failed call changes nothing. Line numbers start at 1 and become
 * vector indexes by subtracting one.
 */
#include "tools/edit/lines.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace tallowfen::tools::edit {

namespace {

// Marks an error made from one of the package's values.
struct ValueRef {
  // Not owned: the address of one of the statics behind the Err functions below.
  // IsDocumentToolError compares this address, not the text.
  const base::Error* value;
};

base::Error FromValue(const base::Error& value, std::string detail) {
  return base::Error::WithPayload(value.Text() + ": " + detail, ValueRef{&value});
}

base::Error FromValue(const base::Error& value, std::string detail, const base::Error& cause) {
  return base::Error::WithPayload(value.Text() + ": " + detail, ValueRef{&value}, cause);
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "data:image/" + letters + ";base64,", in any case.
bool HasDataImage(std::string_view text) {
  std::string lower = base::AsciiLower(text);
  constexpr std::string_view kHead = "data:image/";
  constexpr std::string_view kTail = ";base64,";
  // Restarting one byte after a failed head lets a later one still match. In
  // "data:image/png;base64," the scan passes "png" and stops at ';', where the tail must begin. At
  // least one letter is required.
  for (size_t at = lower.find(kHead); at != std::string::npos; at = lower.find(kHead, at + 1)) {
    size_t i = at + kHead.size();
    size_t letters = i;
    while (i < lower.size() && IsAsciiLetter(lower[i])) ++i;
    if (i > letters && std::string_view(lower).substr(i, kTail.size()) == kTail) return true;
  }
  return false;
}

// A line of a read ("L12: ...") without its prefix.
std::string_view WithoutLinePrefix(std::string_view line) {
  if (line.empty() || line.front() != 'L') return line;
  size_t i = 1;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  // Without a digit and a colon the line comes back whole, as for "L: x" or "L12"; "L12: abc"
  // gives "abc".
  if (i == 1 || i >= line.size() || line[i] != ':') return line;
  return base::TrimSpace(line.substr(i + 1));
}

}  // namespace

// The static gives every call the same object. Returning a copy would break the address comparison
// in IsDocumentToolError.
const base::Error& ErrDocumentFetchFailed() {
  static const base::Error e("failed to fetch document");
  return e;
}
const base::Error& ErrDocumentUpdateFailed() {
  static const base::Error e("failed to update document");
  return e;
}
const base::Error& ErrInvalidLineNumber() {
  static const base::Error e("invalid line number");
  return e;
}
const base::Error& ErrInvalidLineRange() {
  static const base::Error e("invalid line range");
  return e;
}

base::Error NewDocumentFetchFailedError(std::string_view document_id, const base::Error& cause) {
  return FromValue(ErrDocumentFetchFailed(), fmt::format("{}: {}", document_id, cause.Text()),
                   cause);
}
base::Error NewDocumentUpdateFailedError(std::string_view document_id, const base::Error& cause) {
  return FromValue(ErrDocumentUpdateFailed(), fmt::format("{}: {}", document_id, cause.Text()),
                   cause);
}
base::Error NewLineNumberOutOfRangeError(int64_t line, int64_t length) {
  return FromValue(ErrInvalidLineNumber(),
                   fmt::format("line number {} exceeds document length ({})", line, length));
}
base::Error NewLineNumberTooSmallError(int64_t line) {
  return FromValue(ErrInvalidLineNumber(),
                   fmt::format("line number must be at least 1, got {}", line));
}
base::Error NewInvalidRangeError(int64_t from, int64_t to) {
  return FromValue(
      ErrInvalidLineRange(),
      fmt::format("from_line ({}) must be less than or equal to to_line ({})", from, to));
}

// Besides what base::Is accepts, an error matches when its ValueRef points at `value` itself, so
// pass the accessor's reference and not a copy.
bool IsDocumentToolError(const base::Error& err, const base::Error& value) {
  if (base::Is(err, value)) return true;
  const ValueRef* ref = base::As<ValueRef>(err);
  return ref != nullptr && ref->value == &value;
}

Lines SplitIntoLines(std::string_view text) {
  Lines out;
  for (std::string_view piece : base::Split(text, "\n")) out.emplace_back(piece);
  return out;
}

std::string JoinLines(const Lines& lines) { return base::Join(lines, "\n"); }

Lines InsertContent(const Lines& lines, int64_t from_line, std::string_view content) {
  Lines out;
  out.reserve(lines.size() + 1);
  // `before` counts the lines that stay ahead of the content: from_line 3 of 5 lines gives 2. A
  // from_line below 1 puts the content first.
  int64_t before = from_line - 1;
  if (before >= 0 && before < static_cast<int64_t>(lines.size())) {
    out.insert(out.end(), lines.begin(), lines.begin() + before);
    out.emplace_back(content);
    out.insert(out.end(), lines.begin() + before, lines.end());
  } else if (before < 0) {
    out.emplace_back(content);
    out.insert(out.end(), lines.begin(), lines.end());
  } else {
    out = lines;
    out.emplace_back(content);
  }
  return out;
}

base::Result<Lines> DeleteLines(const Lines& lines, int64_t from, int64_t to) {
  auto n = static_cast<int64_t>(lines.size());
  if (from < 1) return base::Fail(NewLineNumberTooSmallError(from));
  if (to < from) return base::Fail(NewInvalidRangeError(from, to));
  if (from > n) return base::Fail(NewLineNumberOutOfRangeError(from, n));
  // Cut only after the checks, so `to` may pass the end but `from` may not. With 5 lines, 4..9
  // becomes 4..5 and the first 3 lines remain.
  to = std::min(to, n);
  Lines out(lines.begin(), lines.begin() + (from - 1));
  out.insert(out.end(), lines.begin() + to, lines.end());
  return out;
}

base::Result<Lines> ReplaceLines(const Lines& lines, int64_t from, int64_t to,
                                 std::string_view content) {
  auto rest = DeleteLines(lines, from, to);
  if (!rest) return base::Fail(rest.error());
  return InsertContent(*rest, from, content);
}

base::Result<Lines> ExtractLineRange(const Lines& lines, int64_t from, int64_t to) {
  auto n = static_cast<int64_t>(lines.size());
  if (from < 1) return base::Fail(NewLineNumberTooSmallError(from));
  if (to < from) return base::Fail(NewInvalidRangeError(from, to));
  if (from > n) return base::Fail(NewLineNumberOutOfRangeError(from, n));
  to = std::min(to, n);
  return Lines(lines.begin() + (from - 1), lines.begin() + to);
}

std::string FormatLineRange(const Lines& range, int64_t from) {
  std::string out;
  for (size_t i = 0; i < range.size(); ++i) {
    if (i) out += '\n';
    // `from` only sets the labels, so `range` must already be the extracted lines. With `from` 7,
    // the second element is labelled L8.
    out += fmt::format("L{}: {}", from + static_cast<int64_t>(i), range[i]);
  }
  return out;
}

int64_t CalculateRangeCharacters(const Lines& lines, int64_t from, int64_t to) {
  auto n = static_cast<int64_t>(lines.size());
  if (from < 1 || to < from || from > n) return 0;
  int64_t end = std::min(to, n);
  int64_t total = 0;
  for (int64_t i = from; i <= end; ++i) total += static_cast<int64_t>(lines[i - 1].size());
  // `end - from` is the number of joining line feeds: lines of 3, 4 and 5 bytes give 12 + 2 = 14.
  return total + (end - from);
}

int64_t CalculateSuggestedToLine(const Lines& lines, int64_t from) {
  auto n = static_cast<int64_t>(lines.size());
  if (from < 1) return 0;
  int64_t total = 0;
  for (int64_t i = from; i <= n; ++i) {
    total += static_cast<int64_t>(lines[i - 1].size()) + (i > from ? 1 : 0);
    if (total > kRangeLimit) return i - 1;
  }
  return n;
}

ImageDetection DetectImageContent(std::string_view text) {
  if (HasDataImage(text)) return {true, "contains embedded image data (data:image/*;base64,...)"};
  int image_lines = 0;
  int64_t total = 0;
  for (std::string_view raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line == "![Image]") continue;
    line = WithoutLinePrefix(line);
    for (size_t i = 0; i < line.size();) {
      if (!IsBase64Char(line[i])) {
        ++i;
        continue;
      }
      size_t start = i;
      while (i < line.size() && IsBase64Char(line[i])) ++i;
      // Only the first long run of a line is counted, so `image_lines` counts lines and not runs.
      // Shorter runs are passed over and the scan goes on.
      if (i - start >= 100) {
        ++image_lines;
        total += static_cast<int64_t>(i - start);
        break;
      }
    }
  }
  // A single line with a run of 499 is not reported and one of 500 is; two lines of 100 are enough
  // together.
  if (image_lines == 0 || (image_lines == 1 && total < 500)) return {};
  return {true, fmt::format("contains base64-encoded image data ({} image line(s) detected, {} "
                            "total base64 chars)",
                            image_lines, total)};
}

void to_json(nlohmann::json& j, const ContentMatch& m) {
  j = nlohmann::json{{"line_number", m.line_number},
                     {"content", m.content},
                     {"start_pos", m.start_pos},
                     {"end_pos", m.end_pos}};
}

std::vector<ContentMatch> FindContentMatches(const Lines& lines, std::string_view search) {
  std::vector<ContentMatch> out;
  std::string needle = base::ToLower(search);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string lower = base::ToLower(lines[i]);
    // An empty search is found at offset 0 of each line. Otherwise the end is exclusive: "b" in
    // "abc" gives 1 and 2.
    size_t at = lower.find(needle);
    if (at == std::string::npos) continue;
    out.push_back({static_cast<int64_t>(i) + 1, lines[i], static_cast<int64_t>(at),
                   static_cast<int64_t>(at + needle.size())});
  }
  return out;
}

}  // namespace tallowfen::tools::edit
