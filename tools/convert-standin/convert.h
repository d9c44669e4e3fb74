// The stand-in's document handling: the formats it reads, conversion of the plain ones to
// Markdown (the others are converted by confined child processes, see rich.h), and the
// splitting of Markdown into chunks at headings and paragraphs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tallowfen::convert_standin {

enum class Format {
  // Plain formats, converted in the stand-in's own process.
  kText,
  kMarkdown,
  kHtml,
  kCsv,
  kJson,
  // Formats read by outside libraries and programs, each in a child process of its own.
  kPdf,
  kDocx,
  kOdt,
  kPptx,
  kEpub,
  kRtf,
};

// "PDF", "DOCX", …, "plain text", "Markdown".
std::string_view FormatName(Format format);
bool IsPlain(Format format);
// The formats a user may upload, for messages ("PDF, DOCX, ODT, …").
std::string_view SupportedFormatsText();

// The format by file extension (case-insensitive): .txt .text, .md .markdown, .html .htm
// .xhtml, .csv, .json, .pdf, .docx, .odt, .pptx, .epub, .rtf. Nothing for any other name.
std::optional<Format> FormatOfName(std::string_view filename);

// The document of a plain format as Markdown: text and Markdown as they are (line ends
// normalised), HTML with its tags turned into Markdown-like text, CSV as a Markdown table (first
// row as the header), JSON pretty-printed in a fenced block. Fails on JSON that does not parse,
// nests deeper than 512 levels or is larger than 16 MB, on a CSV whose table would be
// unreasonably large, and on a format that is not plain.
base::Result<std::string> ToMarkdown(Format format, std::string_view bytes);

// A Markdown table of `rows` (the first is the header), padded to the widest row; "|" in cells
// is escaped and line breaks become blanks. Empty for no rows.
std::string MarkdownTable(const std::vector<std::vector<std::string>>& rows);

// The line that marks the start of a page in converted Markdown ("<!-- page 3 -->"); the chunker
// takes it as a page boundary and leaves it out of the chunks.
std::string PageMarker(int page);

struct ChunkOptions {
  // Largest chunk, in tokens (words, see CountTokens); <= 0 means 512.
  int max_tokens = 512;
  // Whether paragraphs below the same headings are merged up to max_tokens (otherwise each
  // paragraph is one chunk, split further only when too long).
  bool merge_peers = true;
};

struct TextChunk {
  std::string text;
  // The titles of the headings the chunk lies below, outermost first.
  std::vector<std::string> headings;
  int num_tokens = 0;
  // The pages the chunk's text lies on, when the Markdown has page markers.
  std::vector<int> page_numbers;
};

// Splits Markdown at headings (ATX "#" lines outside fenced code), page markers and blank lines.
// Heading lines and page markers are not part of the text; fenced code blocks are kept whole
// unless longer than max_tokens.
std::vector<TextChunk> ChunkMarkdown(std::string_view markdown, ChunkOptions options = {});

// Tokens as the stand-in counts them: runs of non-blank characters.
int CountTokens(std::string_view text);

}  // namespace tallowfen::convert_standin
