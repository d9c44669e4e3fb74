// The line model of the document tool and the error values of its package.
//
// A text is split at every line feed; a line keeps a carriage return it ends with, an empty text
// is one empty line, and a text ending in a line feed has an empty last line, so that joining
// the lines with line feeds gives the text back. Lines are numbered from 1 and ranges include
// both ends. Lengths are bytes.
//
// Pure functions over values; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tallowfen::tools::edit {

// Bytes of selected text one request may cover (the messages call them characters).
inline constexpr int64_t kRangeLimit = 32768;

// ---- Error values

// "failed to fetch document", "failed to update document", "invalid line number" and "invalid
// line range". The errors made below are recognised with IsDocumentToolError.
const base::Error& ErrDocumentFetchFailed();
const base::Error& ErrDocumentUpdateFailed();
const base::Error& ErrInvalidLineNumber();
const base::Error& ErrInvalidLineRange();

// "failed to fetch document: <id>: <cause>", the cause kept reachable.
base::Error NewDocumentFetchFailedError(std::string_view document_id, const base::Error& cause);
// "failed to update document: <id>: <cause>", the cause kept reachable.
base::Error NewDocumentUpdateFailedError(std::string_view document_id, const base::Error& cause);
// "invalid line number: line number <line> exceeds document length (<length>)"
base::Error NewLineNumberOutOfRangeError(int64_t line, int64_t length);
// "invalid line number: line number must be at least 1, got <line>"
base::Error NewLineNumberTooSmallError(int64_t line);
// "invalid line range: from_line (<from>) must be less than or equal to to_line (<to>)"
base::Error NewInvalidRangeError(int64_t from, int64_t to);

// True when `err` was made from `value` (one of the four values above) by a constructor above.
bool IsDocumentToolError(const base::Error& err, const base::Error& value);

// ---- Lines

using Lines = std::vector<std::string>;

Lines SplitIntoLines(std::string_view text);
std::string JoinLines(const Lines& lines);

// The content (one line, whatever it holds) before line `from_line`, or after the last line
// when `from_line` lies beyond it.
Lines InsertContent(const Lines& lines, int64_t from_line, std::string_view content);
// Without lines `from`..`to` (`to` cut to the last line).
base::Result<Lines> DeleteLines(const Lines& lines, int64_t from, int64_t to);
// DeleteLines, then the content as one line at position `from` (InsertContent's rule).
base::Result<Lines> ReplaceLines(const Lines& lines, int64_t from, int64_t to,
                                 std::string_view content);
// Lines `from`..`to` (`to` cut to the last line), with DeleteLines' failures.
base::Result<Lines> ExtractLineRange(const Lines& lines, int64_t from, int64_t to);
// "L<n>: <text>" for each line, numbered from `from`, joined by line feeds.
std::string FormatLineRange(const Lines& range, int64_t from);

// The bytes of lines `from`..min(`to`, last) plus one per line feed between them; 0 when
// `from` < 1, `to` < `from` or `from` lies beyond the last line.
int64_t CalculateRangeCharacters(const Lines& lines, int64_t from, int64_t to);
// The last line from `from` on whose running total (lines and joining line feeds) stays within
// kRangeLimit; `from` - 1 when line `from` alone exceeds it.
int64_t CalculateSuggestedToLine(const Lines& lines, int64_t from);

struct ImageDetection {
  bool detected = false;
  std::string reason;
};
// Embedded "data:image/...;base64," data, or base64 runs of at least 100 characters on two or
// more lines (or on one line with 500 or more such characters).
ImageDetection DetectImageContent(std::string_view text);

// One hit of a case-insensitive search: the first occurrence in a line.
struct ContentMatch {
  int64_t line_number = 0;
  std::string content;    // the whole line as stored
  int64_t start_pos = 0;  // byte offset in the lower-cased line
  int64_t end_pos = 0;
};
void to_json(nlohmann::json& j, const ContentMatch& m);
std::vector<ContentMatch> FindContentMatches(const Lines& lines, std::string_view search);

}  // namespace tallowfen::tools::edit
