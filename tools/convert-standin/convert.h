// The stand-in's document handling: conversion of a few plain formats to Markdown and the
// splitting of Markdown into chunks at headings and paragraphs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tallowfen::convert_standin {

enum class Format { kText, kMarkdown, kHtml, kCsv, kJson };

// The format by file extension (case-insensitive): .txt .text, .md .markdown, .html .htm, .csv,
// .json. Nothing for any other name.
std::optional<Format> FormatOf(std::string_view filename);

// The document as Markdown: text and Markdown as they are (line ends normalised), HTML with its
// tags turned into Markdown-like text, CSV as a Markdown table (first row as the header), JSON
// pretty-printed in a fenced block. Fails on JSON that does not parse.
base::Result<std::string> ToMarkdown(Format format, std::string_view bytes);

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
};

// Splits Markdown at headings (ATX "#" lines outside fenced code) and blank lines. Heading lines
// are not part of the text; fenced code blocks are kept whole unless longer than max_tokens.
std::vector<TextChunk> ChunkMarkdown(std::string_view markdown, ChunkOptions options = {});

// Tokens as the stand-in counts them: runs of non-blank characters.
int CountTokens(std::string_view text);

}  // namespace tallowfen::convert_standin
