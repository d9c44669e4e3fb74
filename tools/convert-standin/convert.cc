/*
 * Turns text formats held in memory into Markdown and cuts Markdown into chunks of a bounded
 * number of tokens. ToMarkdown chooses the path: text has its line ends unified, HTML passes
 * through a chain of pattern replacements, CSV is parsed into rows and written as a table, and
 * JSON is checked for size and depth, then pretty-printed inside a code fence. ChunkMarkdown
 * splits its input into blocks that carry their heading path and page, cuts the long ones and, if
 * asked, merges neighbours. The two halves meet in the page marker line, which PageMarker writes
 * and SplitBlocks reads. Calls share nothing but constant tables and compiled patterns.
 */
#include "convert-standin/convert.h"

#include <re2/re2.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace tallowfen::convert_standin {

namespace {

// The pair goes first: replacing lone carriage returns before it would turn one Windows line end
// into two.
std::string NormaliseLineEnds(std::string_view text) {
  std::string out = base::ReplaceAll(text, "\r\n", "\n");
  return base::ReplaceAll(out, "\r", "\n");
}

// ---- HTML -------------------------------------------------------------------------------------

void AppendEntity(std::string& out, std::string_view name) {
  // Takes the name without its ampersand and semicolon. Names are compared with case, and whatever
  // is not recognised is written back as it stood.
  static const std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp", "&"},  {"lt", "<"},    {"gt", ">"},    {"quot", "\""},  {"apos", "'"},
      {"nbsp", " "}, {"mdash", "—"}, {"ndash", "–"}, {"hellip", "…"}, {"copy", "©"}};
  for (const auto& [n, v] : kNamed) {
    if (name == n) {
      out += v;
      return;
    }
  }
  if (name.size() > 1 && name[0] == '#') {
    // "#65" is read as decimal and "#x41" as hexadecimal; both give "A".
    bool hex = name[1] == 'x' || name[1] == 'X';
    std::string digits(name.substr(hex ? 2 : 1));
    char* end = nullptr;
    unsigned long code = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
    // The digits must be used up to the last character. Zero and values above the highest code
    // point fall through and stay as text.
    if (!digits.empty() && end && *end == '\0' && code > 0 && code <= base::kMaxRune) {
      base::AppendRune(out, static_cast<char32_t>(code));
      return;
    }
  }
  out += '&';
  out += name;
  out += ';';
}

std::string DecodeEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      size_t semi = text.find(';', i + 1);
      // Allows at most nine characters between the two signs, so a lone ampersand does not reach
      // for a semicolon far away.
      if (semi != std::string_view::npos && semi - i <= 10) {
        AppendEntity(out, text.substr(i + 1, semi - i - 1));
        // Moves on to the semicolon, so decoded text is not decoded again: "&amp;lt;" ends as
        // "&lt;".
        i = semi;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Trims every line, drops blank runs longer than one line and blank lines at either end.
std::string TidyLines(std::string_view text) {
  std::string out;
  bool blank_pending = false;
  for (std::string_view line : base::Split(text, "\n")) {
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty()) {
      // Blank lines before the first text are forgotten because nothing has been written yet, and
      // those at the end because no later line asks for them. Three blank lines between "a" and
      // "b" come out as one.
      blank_pending = !out.empty();
      continue;
    }
    if (!out.empty()) out += blank_pending ? "\n\n" : "\n";
    blank_pending = false;
    out += trimmed;
  }
  return out;
}

// The order of the steps carries the result. Whitespace is folded before any step adds line ends,
// leftover tags go after the useful ones are replaced, and entities are decoded last, so that an
// escaped "&lt;b&gt;" stays text instead of being taken for a tag.
std::string HtmlToMarkdown(std::string_view html) {
  std::string s(html);
  // Comments and elements whose content is not text.
  static const RE2* const kDrop[] = {new RE2(R"((?s)<!--.*?-->)"),
                                     new RE2(R"((?is)<script\b.*?</script\s*>)"),
                                     new RE2(R"((?is)<style\b.*?</style\s*>)"),
                                     new RE2(R"((?is)<head\b.*?</head\s*>)"),
                                     new RE2(R"((?is)<template\b.*?</template\s*>)"),
                                     new RE2(R"((?is)<noscript\b.*?</noscript\s*>)")};
  // Replaced by a space rather than nothing, so the words on either side do not run together.
  for (const RE2* drop : kDrop) RE2::GlobalReplace(&s, *drop, " ");
  static const RE2 kSpace(R"(\s+)");
  RE2::GlobalReplace(&s, kSpace, " ");
  static const RE2* const kHeadings[] = {
      new RE2(R"((?is)<h1\b[^>]*>(.*?)</h1\s*>)"), new RE2(R"((?is)<h2\b[^>]*>(.*?)</h2\s*>)"),
      new RE2(R"((?is)<h3\b[^>]*>(.*?)</h3\s*>)"), new RE2(R"((?is)<h4\b[^>]*>(.*?)</h4\s*>)"),
      new RE2(R"((?is)<h5\b[^>]*>(.*?)</h5\s*>)"), new RE2(R"((?is)<h6\b[^>]*>(.*?)</h6\s*>)")};
  for (int level = 0; level < 6; ++level) {
    // Level 0 stands for h1 and gets one hash. An h2 holding "Intro" becomes "## Intro" with blank
    // lines around it.
    std::string hashes(level + 1, '#');
    RE2::GlobalReplace(&s, *kHeadings[level], "\n\n" + hashes + " \\1\n\n");
  }
  static const RE2 kBold(R"((?i)</?(strong|b)\s*>)");
  RE2::GlobalReplace(&s, kBold, "**");
  static const RE2 kItalic(R"((?i)</?(em|i)\s*>)");
  RE2::GlobalReplace(&s, kItalic, "*");
  static const RE2 kItem(R"((?i)<li\b[^>]*>)");
  // Items of numbered and of plain lists both become dashes.
  RE2::GlobalReplace(&s, kItem, "\n- ");
  static const RE2 kCell(R"((?i)</t[dh]\s*>)");
  RE2::GlobalReplace(&s, kCell, " | ");
  static const RE2 kLine(R"((?i)<br\s*/?>|</?tr\b[^>]*>)");
  RE2::GlobalReplace(&s, kLine, "\n");
  static const RE2 kBlock(
      R"((?i)</?(p|div|section|article|header|footer|main|nav|aside|ul|ol|table|thead|tbody|blockquote|pre|hr|body|html|dl|dt|dd|figure|form)\b[^>]*>)");
  RE2::GlobalReplace(&s, kBlock, "\n\n");
  static const RE2 kTag(R"(<[^>]*>)");
  // Tags left by now are removed without a space, so markup inside a word does not split it.
  RE2::GlobalReplace(&s, kTag, "");
  return TidyLines(DecodeEntities(s));
}

// ---- CSV --------------------------------------------------------------------------------------

// Fields of a CSV table at most: beyond that the Markdown table would be unreasonably large (a
// line of commas alone would make millions of cells).
constexpr size_t kMaxCsvCells = 4'000'000;
// JSON nesting at most (the pretty-printer recurses), and its size (the parsed value takes many
// times the text's memory).
constexpr int kMaxJsonDepth = 512;
// A power of two, so that the error message can get its 16 by shifting back.
constexpr size_t kMaxJsonBytes = 16 << 20;

// A single pass with one state, inside or outside quotes. Inside, commas and line ends are data
// and a doubled quote stands for one. An unclosed quote is no error: the rest of the text becomes
// its field.
base::Result<std::vector<std::vector<std::string>>> ParseCsv(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  // Tells a blank line, which is skipped, from a line holding just a comma or an empty pair of
  // quotes, which makes a row.
  bool any = false;  // something on the current row
  size_t width = 0;
  // The clears after the moves bring the row and the field back to a known empty state.
  auto end_row = [&] {
    row.push_back(std::move(field));
    width = std::max(width, row.size());
    rows.push_back(std::move(row));
    row.clear();
    field.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      // Takes the pair as one line end.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (any || !field.empty()) end_row();
      row.clear();
      field.clear();
      any = false;
    } else {
      field += c;
      any = true;
    }
    // Every row is padded to the widest one.
    if (std::max(width, row.size() + 1) * (rows.size() + 1) > kMaxCsvCells) {
      return base::Failf(
          "the CSV table is too large ({} rows of up to {} columns; at most {} "
          "cells are converted)",
          rows.size() + 1, std::max(width, row.size() + 1), kMaxCsvCells);
    }
  }
  if (any || !field.empty()) end_row();
  return rows;
}

// A bare pipe or a line end would break the table row. The pair is replaced first, so it gives one
// space and not two.
std::string TableCell(std::string_view cell) {
  std::string out = base::ReplaceAll(base::TrimSpace(cell), "|", "\\|");
  out = base::ReplaceAll(out, "\r\n", " ");
  out = base::ReplaceAll(out, "\n", " ");
  out = base::ReplaceAll(out, "\r", " ");
  return out;
}

// The deepest nesting of arrays and objects, counted outside strings.
int JsonDepth(std::string_view text) {
  // A cheap scan that runs before the parser and does not validate anything. For {"a":["]"]} it
  // finds 2, since the bracket inside the string does not count.
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so an escaped quote does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// ---- Chunking ---------------------------------------------------------------------------------

struct Block {
  std::string text;
  // Titles of the headings above the block, outermost first.
  std::vector<std::string> headings;
  int page = 0;  // 0 when the Markdown has no page markers
};

// A line opening or closing fenced code ("```" or "~~~" after at most three blanks).
bool IsFence(std::string_view line, std::string_view* marker) {
  // Only the marker itself is compared, so a language name after it makes no difference.
  size_t indent = 0;
  while (indent < line.size() && indent < 3 && line[indent] == ' ') ++indent;
  std::string_view rest = line.substr(indent);
  for (std::string_view m : {std::string_view("```"), std::string_view("~~~")}) {
    if (rest.starts_with(m)) {
      *marker = m;
      return true;
    }
  }
  return false;
}

// Goes line by line and ends a block at a blank line, a heading, a page marker or the edge of a
// code fence. Heading and marker lines do not enter the text; they set what the following blocks
// carry. A heading with nothing below it therefore leaves no block.
std::vector<Block> SplitBlocks(std::string_view markdown) {
  static const RE2 kHeading(R"(^ {0,3}(#{1,6})(?:[ \t]+(.*?))?[ \t]*$)");
  static const RE2 kClosing(R"([ \t]+#+$)");
  static const RE2 kPage(R"(^<!-- page (\d{1,9}) -->[ \t]*$)");
  std::vector<Block> blocks;
  int page = 0;
  // The open headings as level and title, with levels strictly rising from front to back.
  std::vector<std::pair<int, std::string>> path;
  std::string current;
  auto headings = [&] {
    std::vector<std::string> out;
    for (const auto& [level, title] : path) out.push_back(title);
    return out;
  };
  // Stamps the block with the headings and the page in force now, so it must run before either of
  // them changes.
  auto flush = [&] {
    std::string_view trimmed = base::TrimSpace(current);
    if (!trimmed.empty()) blocks.push_back({std::string(trimmed), headings(), page});
    current.clear();
  };
  std::string text = NormaliseLineEnds(markdown);
  std::string_view fence;  // the open fence's marker, empty outside code
  for (std::string_view line : base::Split(text, "\n")) {
    std::string_view marker;
    // Inside a fence, blank lines and lines starting with a hash are plain content. Just a fence
    // line with the same marker closes it; if none comes, the code runs to the end and the last
    // flush keeps it.
    if (!fence.empty()) {
      current += line;
      current += '\n';
      if (IsFence(line, &marker) && marker == fence) {
        fence = {};
        flush();
      }
      continue;
    }
    if (IsFence(line, &marker)) {
      flush();
      fence = marker;
      current += line;
      current += '\n';
      continue;
    }
    // The pattern allows at most nine digits, so the number fits an int.
    if (int n = 0; RE2::FullMatch(line, kPage, &n)) {
      flush();
      page = n;
      continue;
    }
    std::string hashes, title;
    if (RE2::FullMatch(line, kHeading, &hashes, &title)) {
      flush();
      // Removes closing hashes: "## Setup ##" yields the title "Setup". A title of nothing but
      // hashes has no blank before them and is emptied by the next line.
      RE2::Replace(&title, kClosing, "");
      if (title.size() > 0 && title.find_first_not_of('#') == std::string::npos) title.clear();
      // Headings of the same or a deeper level end here. With A at 1, B at 2 and C at 3 open, a
      // new D at level 2 leaves A and D.
      int level = static_cast<int>(hashes.size());
      while (!path.empty() && path.back().first >= level) path.pop_back();
      path.emplace_back(level, std::string(base::TrimSpace(title)));
      continue;
    }
    if (base::TrimSpace(line).empty()) {
      flush();
      continue;
    }
    current += line;
    current += '\n';
  }
  flush();
  return blocks;
}

// Adds a piece of text, trimmed; a piece of nothing but spaces (form feeds, no-break spaces…:
// tokens to CountTokens) is left out, so that no chunk is empty.
void KeepPiece(std::vector<std::string>& pieces, std::string_view piece) {
  std::string_view trimmed = base::TrimSpace(piece);
  if (!trimmed.empty()) pieces.emplace_back(trimmed);
}

// Pieces of at most `max_tokens` tokens, cut between tokens (line structure is kept inside a
// piece).
std::vector<std::string> SplitLong(std::string_view text, int max_tokens) {
  std::vector<std::string> pieces;
  std::string piece;
  int count = 0;
  size_t i = 0;
  while (i < text.size()) {
    // Carriage returns are missing from this set, unlike in CountTokens, because SplitBlocks has
    // already turned them into line ends.
    size_t start = text.find_first_not_of(" \t\n", i);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(" \t\n", start);
    if (end == std::string_view::npos) end = text.size();
    // Checked when a further token turns up, so a text of exactly max_tokens stays whole. The
    // blanks at a cut are dropped: with a limit of 2, "a b c" gives "a b" and "c".
    if (count == max_tokens) {
      KeepPiece(pieces, piece);
      piece.clear();
      count = 0;
    } else if (!piece.empty()) {
      // Copies the original blanks between two tokens, which is what keeps the lines of code or
      // tables apart.
      piece += text.substr(i, start - i);
    }
    piece += text.substr(start, end - start);
    ++count;
    i = end;
  }
  if (count > 0) KeepPiece(pieces, piece);
  return pieces;
}

}  // namespace

// Serves error messages; a value outside the enumeration gives "unknown".
std::string_view FormatName(Format format) {
  switch (format) {
    case Format::kText:
      return "plain text";
    case Format::kMarkdown:
      return "Markdown";
    case Format::kHtml:
      return "HTML";
    case Format::kCsv:
      return "CSV";
    case Format::kJson:
      return "JSON";
    case Format::kPdf:
      return "PDF";
    case Format::kDocx:
      return "DOCX";
    case Format::kOdt:
      return "ODT";
    case Format::kPptx:
      return "PPTX";
    case Format::kEpub:
      return "EPUB";
    case Format::kRtf:
      return "RTF";
  }
  return "unknown";
}

// True for the formats that ToMarkdown converts itself. The two switches have to change together.
bool IsPlain(Format format) {
  switch (format) {
    case Format::kText:
    case Format::kMarkdown:
    case Format::kHtml:
    case Format::kCsv:
    case Format::kJson:
      return true;
    default:
      return false;
  }
}

// Written by hand, so a new format has to be added here as well as to the extension table below.
std::string_view SupportedFormatsText() {
  return "PDF, DOCX, ODT, PPTX, EPUB, RTF, HTML, Markdown, plain text, CSV, JSON";
}

std::optional<Format> FormatOfName(std::string_view filename) {
  size_t slash = filename.find_last_of("/\\");
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  size_t dot = filename.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".txt" has no format. The path is cut off
  // first, so a dot in a directory name does not count either.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  static const std::pair<std::string_view, Format> kExtensions[] = {
      {"txt", Format::kText},          {"text", Format::kText}, {"md", Format::kMarkdown},
      {"markdown", Format::kMarkdown}, {"html", Format::kHtml}, {"htm", Format::kHtml},
      {"xhtml", Format::kHtml},        {"csv", Format::kCsv},   {"json", Format::kJson},
      {"pdf", Format::kPdf},           {"docx", Format::kDocx}, {"odt", Format::kOdt},
      {"pptx", Format::kPptx},         {"epub", Format::kEpub}, {"rtf", Format::kRtf},
  };
  // Just the last extension counts, in any case: "Report.PDF" is a PDF, while "a.tar.gz" is looked
  // up as "gz" and gives nothing.
  std::string ext = base::AsciiLower(filename.substr(dot + 1));
  for (const auto& [e, f] : kExtensions) {
    if (ext == e) return f;
  }
  return std::nullopt;
}

// The first row becomes the header, and shorter rows are padded with empty cells to the widest
// one. Rows {a, b} and {1} give a header, a separator line and a last row whose second cell is
// empty.
std::string MarkdownTable(const std::vector<std::vector<std::string>>& rows) {
  if (rows.empty()) return {};
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.size());
  if (width == 0) return {};
  std::string out;
  auto append_row = [&](const std::vector<std::string>& r) {
    out += "|";
    for (size_t i = 0; i < width; ++i) {
      out += " ";
      out += i < r.size() ? TableCell(r[i]) : std::string();
      out += " |";
    }
    out += "\n";
  };
  append_row(rows[0]);
  out += "|";
  for (size_t i = 0; i < width; ++i) out += " --- |";
  out += "\n";
  for (size_t i = 1; i < rows.size(); ++i) append_row(rows[i]);
  // Drops the line end after the last row; there is one, since at least the header was written.
  out.pop_back();
  return out;
}

// Must keep matching the page pattern in SplitBlocks, or chunks lose their page numbers.
std::string PageMarker(int page) { return fmt::format("<!-- page {} -->", page); }

base::Result<std::string> ToMarkdown(Format format, std::string_view bytes) {
  switch (format) {
    case Format::kText:
    case Format::kMarkdown:
      return NormaliseLineEnds(bytes);
    case Format::kHtml:
      return HtmlToMarkdown(bytes);
    case Format::kCsv: {
      auto rows = ParseCsv(bytes);
      if (!rows) return base::Fail(rows.error());
      return MarkdownTable(*rows);
    }
    case Format::kJson: {
      // The size and depth checks come before parsing because the parser would already build the
      // whole value.
      if (bytes.size() > kMaxJsonBytes) {
        return base::Failf("the JSON document is larger than {} MB", kMaxJsonBytes >> 20);
      }
      if (JsonDepth(bytes) > kMaxJsonDepth) {
        return base::Failf("the JSON document nests deeper than {} levels", kMaxJsonDepth);
      }
      // With exceptions turned off, a syntax error comes back as a discarded value.
      nlohmann::json value = nlohmann::json::parse(bytes, nullptr, false);
      if (value.is_discarded()) return base::Fail("invalid JSON document");
      return "```json\n" + value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
             "\n```";
    }
    default:
      break;
  }
  return base::Failf("{} is not converted in process", FormatName(format));
}

// A token is a run of characters other than space, tab and line ends, so "a  b" on one line and
// "c" on the next count 3. A form feed or no-break space is part of a token.
int CountTokens(std::string_view text) {
  int count = 0;
  bool in_token = false;
  for (char c : text) {
    bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!blank && !in_token) ++count;
    in_token = !blank;
  }
  return count;
}

// Returns chunks in document order. Cutting and merging happen within single blocks and between
// neighbours, so a chunk never mixes text from under different heading paths.
std::vector<TextChunk> ChunkMarkdown(std::string_view markdown, ChunkOptions options) {
  // Zero and negative limits fall back to 512.
  const int max_tokens = options.max_tokens > 0 ? options.max_tokens : 512;
  std::vector<TextChunk> chunks;
  auto pages_of = [](int page) { return page > 0 ? std::vector<int>{page} : std::vector<int>{}; };
  // Counts again, because a trimmed piece can hold fewer tokens than were put into it.
  auto emit = [&](std::string text, const std::vector<std::string>& headings, int page) {
    int tokens = CountTokens(text);
    chunks.push_back({std::move(text), headings, tokens, pages_of(page)});
  };
  TextChunk open;  // the merged chunk being filled
  bool is_open = false;
  auto close = [&] {
    // After the move the content of the open chunk is not to be relied on; is_open guards it until
    // a new one is assigned.
    if (is_open) chunks.push_back(std::move(open));
    is_open = false;
  };
  for (Block& block : SplitBlocks(markdown)) {
    int tokens = CountTokens(block.text);
    if (tokens > max_tokens) {
      // The open chunk comes earlier in the document, so it has to be stored before the pieces of
      // this block.
      close();
      for (std::string& piece : SplitLong(block.text, max_tokens))
        emit(piece, block.headings, block.page);
      continue;
    }
    if (!options.merge_peers) {
      emit(std::move(block.text), block.headings, block.page);
      continue;
    }
    // With a limit of 512, blocks of 300 and 200 tokens join to 500; a further 20 would make 520
    // and starts a new chunk.
    if (is_open && open.headings == block.headings && open.num_tokens + tokens <= max_tokens) {
      open.text += "\n\n" + block.text;
      // The sum stays exact because the blank line between the texts keeps their outer tokens
      // apart.
      open.num_tokens += tokens;
      // Pages are listed without repeats in a row: blocks from pages 1, 1 and 2 give 1 and 2.
      if (block.page > 0 && (open.page_numbers.empty() || open.page_numbers.back() != block.page))
        open.page_numbers.push_back(block.page);
      continue;
    }
    close();
    open =
        TextChunk{std::move(block.text), std::move(block.headings), tokens, pages_of(block.page)};
    is_open = true;
  }
  // Stores the last merged chunk, which no later block has closed.
  close();
  return chunks;
}

}  // namespace tallowfen::convert_standin
