// Conversion to Markdown and the splitting of Markdown into chunks.
#include "convert-standin/convert.h"

#include <gtest/gtest.h>

#include <string>

namespace tallowfen::convert_standin {
namespace {

// Only the last suffix counts and its case does not: "archive.md.zip" gives no format although
// ".md" occurs in it. The leading dot of ".profile" starts a name, not a suffix, and the dot in
// "dir.d/README" belongs to the directory, so both give nullopt.
TEST(FormatOfNameTest, ByExtension) {
  struct Case {
    const char* name;
    std::optional<Format> want;
  };
  const Case cases[] = {
      {"a.txt", Format::kText},      {"NOTES.TEXT", Format::kText},
      {"doc.md", Format::kMarkdown}, {"x.Markdown", Format::kMarkdown},
      {"page.HTM", Format::kHtml},   {"page.html", Format::kHtml},
      {"t.csv", Format::kCsv},       {"d.json", Format::kJson},
      {"scan.PDF", Format::kPdf},    {"r.docx", Format::kDocx},
      {"s.pptx", Format::kPptx},     {"b.epub", Format::kEpub},
      {"file", std::nullopt},        {"archive.md.zip", std::nullopt},
      {".profile", std::nullopt},    {"dir.d/README", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatOfName(c.name), c.want) << c.name;
}

// The wanted strings are the complete output, so line ends at the close count: text and Markdown
// keep their final newline, while the HTML, CSV and JSON results end without one.
TEST(ToMarkdownTest, Formats) {
  struct Case {
    const char* label;
    Format format;
    std::string input;
    std::string want;
  };
  // The widest CSV row sets the number of columns: "extra" makes three, so the header and the
  // Smith row each get an empty third cell. Inside a cell a pipe is escaped and a newline becomes
  // a space, since either would break the Markdown row. The JSON keys come out sorted, "a" before
  // "b", whatever their order in the input.
  const Case cases[] = {
      {"text keeps content, normalises line ends", Format::kText, "one\r\ntwo\rthree\n",
       "one\ntwo\nthree\n"},
      {"markdown as is", Format::kMarkdown, "# T\n\n* a\n", "# T\n\n* a\n"},
      {"html structure", Format::kHtml,
       "<html><head><title>x</title><style>p{}</style></head><body>"
       "<h1 class=t>Title</h1><p>Some <b>bold</b>\n  and   <em>soft</em> text.</p>"
       "<script>alert(1)</script><!-- note --><h3>Sub</h3>"
       "<ul><li>one</li><li>two &amp; three</li></ul><p>caf&#233; &lt;ok&gt;&nbsp;&#x41;</p>"
       "</body></html>",
       "# Title\n\nSome **bold** and *soft* text.\n\n### Sub\n\n- one\n- two & three\n\n"
       "café <ok> A"},
      {"html unknown entity kept", Format::kHtml, "<p>a &bogus; b</p>", "a &bogus; b"},
      {"csv table with quotes, ragged rows, pipes", Format::kCsv,
       "name,note\r\n\"Smith, J\",\"said \"\"hi\"\"\"\nx|y,\"two\nlines\",extra\n",
       "| name | note |  |\n| --- | --- | --- |\n| Smith, J | said \"hi\" |  |\n"
       "| x\\|y | two lines | extra |"},
      {"empty csv", Format::kCsv, "", ""},
      {"json pretty in a fence", Format::kJson, R"({"b":[1,2],"a":"x"})",
       "```json\n{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    2\n  ]\n}\n```"},
  };
  for (const Case& c : cases) {
    auto got = ToMarkdown(c.format, c.input);
    // Must be an ASSERT: the next line dereferences the result, which holds no text after a
    // failure.
    ASSERT_TRUE(got) << c.label << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.label;
  }
}

// Inputs whose conversion would crash the process or take it over are refused with a reason.
TEST(ToMarkdownTest, RefusesBrokenAndOversizedInput) {
  struct Case {
    const char* label;
    Format format;
    std::string input;
    const char* error_part;
  };
  // The pretty-printer recurses: a deep nesting would overflow the stack.
  std::string deep(100'000, '[');
  // The closing brackets make the document well formed, so its depth of 100,000 is the only ground
  // for refusal. At 200,000 bytes it is also far below the size limit.
  deep.append(100'000, ']');
  // One line of commas over many lines: every row would be padded to millions of cells.
  std::string huge(17 << 20, ' ');
  // Brackets at both ends of 17 MB of spaces form a valid empty array, so neither syntax nor depth
  // can be what stops it.
  huge.front() = '[';
  huge.back() = ']';
  // A million commas separate 1,000,001 cells. With the five short rows below padded to that
  // width, about one megabyte of input would grow to some six million cells.
  std::string wide(1'000'000, ',');
  for (int i = 0; i < 5; ++i) wide.append("\na");
  const std::vector<Case> cases = {
      {"broken json", Format::kJson, "{\"a\": ", "invalid JSON"},
      {"deep json", Format::kJson, deep, "nests deeper than 512 levels"},
      {"huge json", Format::kJson, huge, "the JSON document is larger than 16 MB"},
      {"wide and long csv", Format::kCsv, wide, "the CSV table is too large"},
      {"pdf is not plain", Format::kPdf, "%PDF-1.4", "not converted in process"},
  };
  for (const Case& c : cases) {
    auto got = ToMarkdown(c.format, c.input);
    ASSERT_FALSE(got) << c.label;
    EXPECT_NE(got.error().Text().find(c.error_part), std::string::npos)
        << c.label << ": " << got.error().Text();
  }
  // Nesting within the limit converts.
  EXPECT_TRUE(ToMarkdown(Format::kJson, std::string(400, '[') + std::string(400, ']')));
}

std::vector<std::string> Headings(const TextChunk& c) { return c.headings; }

TEST(ChunkMarkdownTest, HeadingPathsAndParagraphs) {
  const std::string md =
      "Intro line\n"
      "\n"
      "# Guide\n"
      "First para\nstill first.\n"
      "\n"
      "Second para.\n"
      "## Install ##\n"
      "Run it.\n"
      "### Linux\n"
      "apt\n"
      "## Use\n"
      "```sh\n"
      "# not a heading\n"
      "\n"
      "echo hi\n"
      "```\n"
      "# Other\n";
  // The chunks are the intro, Guide, Install, Linux and Use. "# Other" has no body below it and so
  // gives none.
  auto chunks = ChunkMarkdown(md);
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[0].text, "Intro line");
  EXPECT_TRUE(chunks[0].headings.empty());
  EXPECT_EQ(chunks[1].text, "First para\nstill first.\n\nSecond para.");
  EXPECT_EQ(Headings(chunks[1]), (std::vector<std::string>{"Guide"}));
  // Tokens here are words with their punctuation: four in the first paragraph and two in the
  // second. The line break and the blank line between them add nothing.
  EXPECT_EQ(chunks[1].num_tokens, 6);
  // The closing "##" of the heading line is not part of its title.
  EXPECT_EQ(Headings(chunks[2]), (std::vector<std::string>{"Guide", "Install"}));
  EXPECT_EQ(Headings(chunks[3]), (std::vector<std::string>{"Guide", "Install", "Linux"}));
  // A sibling heading replaces the deeper levels; code keeps its blank line and "#" line.
  EXPECT_EQ(Headings(chunks[4]), (std::vector<std::string>{"Guide", "Use"}));
  EXPECT_EQ(chunks[4].text, "```sh\n# not a heading\n\necho hi\n```");
}

TEST(ChunkMarkdownTest, SizeLimitsAndMerging) {
  const std::string md = "# H\none two three\n\nfour five\n\nsix seven eight nine\n";
  // The paragraphs have 3, 2 and 4 tokens. The first two fill the limit of 5 exactly and merge;
  // adding the third would make 9, so it starts a new chunk.
  auto merged = ChunkMarkdown(md, {.max_tokens = 5, .merge_peers = true});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].text, "one two three\n\nfour five");
  EXPECT_EQ(merged[1].text, "six seven eight nine");

  auto separate = ChunkMarkdown(md, {.max_tokens = 5, .merge_peers = false});
  EXPECT_EQ(separate.size(), 3u);

  // A paragraph over the limit is cut between tokens.
  auto cut = ChunkMarkdown("a b c d e f g", {.max_tokens = 3});
  // Seven tokens at three per piece give 3, 3 and 1; the remainder is kept as a short last chunk.
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[0].text, "a b c");
  EXPECT_EQ(cut[2].text, "g");
  EXPECT_EQ(cut[2].num_tokens, 1);
  // A cut never leaves a piece of nothing but spaces that are no blanks between tokens (a form
  // feed, a no-break space).
  auto spaces = ChunkMarkdown("a b \f \u00a0 c", {.max_tokens = 2});
  // "a" and "b" fill the first piece. The form feed and the no-break space at the cut are dropped,
  // neither forming a chunk of their own nor leading the text of the second.
  ASSERT_EQ(spaces.size(), 2u);
  EXPECT_EQ(spaces[0].text, "a b");
  EXPECT_EQ(spaces[1].text, "c");
  // The stored count has to match a recount of the final text, after the spaces at the cut are
  // gone.
  for (const TextChunk& c : spaces) EXPECT_EQ(c.num_tokens, CountTokens(c.text)) << c.text;

  EXPECT_TRUE(ChunkMarkdown("").empty());
  EXPECT_TRUE(ChunkMarkdown("# Only\n## Headings\n").empty());
}

TEST(ChunkMarkdownTest, PageMarkersGivePageNumbersAndStayOutOfTheText) {
  // The second marker stands between two paragraphs below "Intro". The third has only single
  // newlines around it, yet still ends the paragraph "Still two.", as the blank line in the wanted
  // text shows.
  const std::string md = PageMarker(1) + "\n\n# Intro\n\nFirst page text.\n\n" + PageMarker(2) +
                         "\n\nSecond page text.\n\n## Part\n\nStill two.\n" + PageMarker(3) +
                         "\nThird.\n";
  auto chunks = ChunkMarkdown(md);
  ASSERT_EQ(chunks.size(), 2u);
  // Merged across the page break below the same heading.
  EXPECT_EQ(chunks[0].text, "First page text.\n\nSecond page text.");
  EXPECT_EQ(chunks[0].page_numbers, (std::vector<int>{1, 2}));
  EXPECT_EQ(chunks[1].text, "Still two.\n\nThird.");
  // No marker follows the heading "Part" directly: its first paragraph is still on page 2, carried
  // over from the section before, and "Third." adds page 3.
  EXPECT_EQ(chunks[1].page_numbers, (std::vector<int>{2, 3}));
  EXPECT_EQ(Headings(chunks[1]), (std::vector<std::string>{"Intro", "Part"}));

  // Without markers there are no page numbers; a marker inside code is code.
  auto plain = ChunkMarkdown("text\n\n```\n<!-- page 4 -->\n```\n");
  // The paragraph and the fenced block merge into one chunk, with the marker line left in the code
  // as it was.
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_TRUE(plain[0].page_numbers.empty());
  EXPECT_EQ(plain[0].text, "text\n\n```\n<!-- page 4 -->\n```");
}

}  // namespace
}  // namespace tallowfen::convert_standin
